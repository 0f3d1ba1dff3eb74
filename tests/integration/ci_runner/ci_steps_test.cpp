// The CI runner's steps on the simulated host over a real SSH client: the
// sudoers drop-in as the host's own sudo reads it (the commands the CI
// workflow runs are allowed, every escape is refused), the administrator's
// keys merged once, and the Actions runner downloaded from a served release,
// verified, registered with a token that shows in no process's arguments or
// environment outside the configuring program, and left alone by a second run.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/hash.h"
#include "core/strings.h"
#include "remote/logger.h"
#include "steps/ci.h"
#include "steps/deploy.h"
#include "support/process_watcher.h"
#include "support/simhost.h"
#include "support/simhost_client.h"
#include "support/sshd.h"
#include "support/step_log.h"

namespace vorl::steps {
namespace {

using simhost::Host;
using simhost::HostClient;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

[[maybe_unused]] ::testing::Environment* const g_guard =
    ::testing::AddGlobalTestEnvironment(new simhost::MachineGuard);

const core::Context bg = core::Context::Background();

simhost::Result run(const Host& h, const std::string& cmd) {
  auto r = h.Exec(cmd);
  EXPECT_TRUE(r) << cmd << ": " << r.error().message();
  return r ? *r : simhost::Result{};
}

std::string exec(const Host& h, const std::string& cmd) {
  auto r = run(h, cmd);
  EXPECT_EQ(r.exitCode, 0) << cmd << ": " << r.err;
  return r.out;
}

using TestLog = vorl::test::StepLog;

// A vorl user as the install leaves it: a member of the sudo group.
void addVorl(const Host& h) {
  simhost::MustExec(h, "useradd --create-home --shell /bin/bash vorl && usermod -aG sudo vorl");
}

TEST(CISudoers, OnlyTheWorkflowsCommandsReachRoot) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost();
  ASSERT_TRUE(host);
  addVorl(*host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  TestLog tl;
  ASSERT_TRUE(WriteCISudoers(bg, *c, tl.log)) << tl.Text();

  const std::string uid = std::string(core::TrimSpace(exec(*host, "id -u vorl")));
  EXPECT_EQ(exec(*host, "stat -c '%U:%G %a' /etc/sudoers.d/vorl-ci"), "root:root 440\n");
  EXPECT_EQ(run(*host, "visudo -cf /etc/sudoers.d/vorl-ci").exitCode, 0);
  EXPECT_EQ(run(*host, "ls /etc/sudoers.d/.vorl-ci.new").exitCode, 2);  // nothing staged is left behind
  EXPECT_THAT(exec(*host, "id -nG vorl"), Not(HasSubstr("sudo")));

  struct Case {
    std::string command;
    bool allowed;
  } cases[] = {
      {"/usr/bin/systemctl start user@" + uid + ".service", true},
      {"/usr/bin/systemctl stop user@" + uid + ".service", true},
      {"/usr/bin/systemctl start user@0.service", false},
      {"/usr/bin/systemctl start user@" + uid + ".service ssh.service", false},
      {"/usr/bin/systemctl --user edit vorl.service", false},
      {"/usr/bin/systemctl edit ssh.service", false},
      {"/usr/bin/cat /etc/shadow", false},
      {"/usr/bin/chown -R vorl:vorl /etc", false},
      {"/usr/bin/rm -rf /opt/vorl/apps/platform/.output /etc", false},
      {"/usr/bin/tee -a /opt/vorl/.env", false},
      {"/usr/bin/vi /etc/sudoers", false},
      {"/snap/bin/incus list", false},
      {"/bin/sh", false},
  };
  for (const auto& k : cases) {
    auto r = run(*host, "sudo -l -U vorl " + k.command);
    EXPECT_EQ(r.exitCode == 0, k.allowed) << k.command << "\n" << r.out << r.err;
  }
  // Everything vorl may run as anyone else, as sudo lists it.
  const std::string listing = exec(*host, "sudo -l -U vorl");
  std::vector<std::string> rules;
  bool inRules = false;
  for (const auto& line : core::Lines(listing)) {
    if (line.find("may run the following commands") != std::string::npos) {
      inRules = true;
      continue;
    }
    if (inRules && !core::TrimSpace(line).empty()) rules.push_back(std::string(core::TrimSpace(line)));
  }
  EXPECT_EQ(rules, (std::vector<std::string>{
                       "(root) NOPASSWD: /usr/bin/systemctl start user@" + uid + ".service",
                       "(root) NOPASSWD: /usr/bin/systemctl stop user@" + uid + ".service",
                   }))
      << listing;

  // A second run changes nothing on the host.
  const auto before = host->ChangedFiles();
  const std::string sums = exec(*host, "sha256sum /etc/sudoers.d/vorl-ci /etc/group");
  ASSERT_TRUE(WriteCISudoers(bg, *c, tl.log)) << tl.Text();
  EXPECT_EQ(exec(*host, "sha256sum /etc/sudoers.d/vorl-ci /etc/group"), sums);
  EXPECT_EQ(host->ChangedFiles().size(), before.size());
}

TEST(CIAdminKeys, MergedIntoTheLoginUsersKeysOnce) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost();
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  const std::string keyA = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAdminKeyA admin@a";
  const std::string keyB = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAdminKeyB admin@b";
  ASSERT_TRUE(host->ServeUrl("https://github.com/octo-admin.keys", keyA + "\n" + keyB + "\n"));
  const std::string home = std::string(core::TrimSpace(exec(*host, "getent passwd ubuntu | cut -d: -f6")));
  const std::string keys = home + "/.ssh/authorized_keys";
  const std::string existing = exec(*host, "cat " + keys + " 2>/dev/null || true");

  TestLog tl;
  ASSERT_TRUE(DeployAdminSSHKeys(bg, *c, tl.log, Host::kSudoUser, "octo-admin")) << tl.Text();
  ASSERT_TRUE(DeployAdminSSHKeys(bg, *c, tl.log, Host::kSudoUser, "octo-admin")) << tl.Text();
  EXPECT_EQ(exec(*host, "cat " + keys), existing + keyA + "\n" + keyB + "\n");
  EXPECT_EQ(exec(*host, "stat -c '%U %a' " + keys), "ubuntu 600\n");
  EXPECT_THAT(tl.Text(), HasSubstr("Fetched 2 SSH key(s) for octo-admin"));

  auto st = DeployAdminSSHKeys(bg, *c, tl.log, Host::kSudoUser, "nobody-here");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("failed to fetch SSH keys for GitHub user \"nobody-here\""));
}

// A runner release for the host's architecture: config.sh records its
// arguments and the token it was given in .runner; svc.sh records its calls.
struct RunnerRelease {
  std::string tarball;
  std::string sha256;
};

RunnerRelease buildRunnerTarball() {
  sshtest::TempDir dir{"vorl-runner-"};
  sshtest::WriteText(dir.file("config.sh"),
                     "#!/bin/sh\n"
                     "printf 'args=%s\\ntoken=%s\\n' \"$*\" \"$ACTIONS_RUNNER_INPUT_TOKEN\" > .runner\n",
                     0755);
  sshtest::WriteText(dir.file("svc.sh"),
                     "#!/bin/sh\n"
                     "echo \"$*\" >> svc.calls\n"
                     "[ \"$1\" = install ] && touch .service\n"
                     "exit 0\n",
                     0755);
  auto r =
      sshtest::RunProgram({"tar", "czf", dir.file("runner.tar.gz"), "-C", dir.path(), "config.sh", "svc.sh"});
  EXPECT_TRUE(r && r->status.code == 0);
  RunnerRelease rel;
  rel.tarball = sshtest::ReadText(dir.file("runner.tar.gz")).value_or("");
  rel.sha256 = core::Sha256Hex(rel.tarball);
  return rel;
}

void serveRunner(const Host& h, const std::string& arch, const RunnerRelease& rel, const std::string& sum) {
  const std::string base =
      "https://github.com/actions/runner/releases/download/v2.321.0/actions-runner-linux-" + arch +
      "-2.321.0";
  ASSERT_TRUE(h.ServeUrl("https://api.github.com/repos/actions/runner/releases/latest",
                         R"({"tag_name":"v2.321.0","name":"v2.321.0"})"));
  ASSERT_TRUE(h.ServeUrl(base + ".tar.gz", rel.tarball));
  ASSERT_TRUE(
      h.ServeUrl(base + "-sha256sum.txt", sum + "  actions-runner-linux-" + arch + "-2.321.0.tar.gz\n"));
}

TEST(CIRunner, InstalledVerifiedRegisteredAndLeftAloneByASecondRun) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost();
  ASSERT_TRUE(host);
  addVorl(*host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  auto arch = RunnerArch(exec(*host, "uname -m"));
  if (!arch) GTEST_SKIP() << arch.error().message();
  const auto rel = buildRunnerTarball();
  TestLog tl;
  const std::string token = "AAT0KEN'$(touch /tmp/pwned)\"x";

  // A tarball that does not match its published digest is never unpacked.
  serveRunner(*host, *arch, rel, std::string(64, '0'));
  auto bad = InstallActionsRunner(bg, *c, "ostrel/codebase", token, "", tl.log, [](std::string_view) {});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("downloading runner: exit code 3"));
  EXPECT_EQ(exec(*host, "ls -A /opt/actions-runner"), "");

  serveRunner(*host, *arch, rel, rel.sha256);
  // The token shows in no process's arguments, nor in the environment of any
  // process but the runner's configuring program, which takes it from there.
  vorl::test::ProcessWatcher watcher({token}, {.environ = true, .environExemptIf = "config.sh"});
  auto st = InstallActionsRunner(bg, *c, "ostrel/codebase", token, "", tl.log, [](std::string_view) {});
  watcher.Stop();
  ASSERT_TRUE(st) << st.error().message() << "\n" << tl.Text();
  EXPECT_THAT(watcher.Seen(), IsEmpty());
  EXPECT_THAT(tl.Text(), Not(HasSubstr("AAT0KEN")));
  EXPECT_EQ(run(*host, "test -e /tmp/pwned").exitCode, 1);

  EXPECT_EQ(*host->ReadFile("/opt/actions-runner/.runner"),
            "args=--url https://github.com/ostrel/codebase --labels vorl-test --name vorl-ci --unattended "
            "--replace\ntoken=" +
                token + "\n");
  EXPECT_EQ(exec(*host, "stat -c %U /opt/actions-runner/.runner /opt/actions-runner/config.sh"),
            "vorl\nvorl\n");
  EXPECT_EQ(*host->ReadFile("/opt/actions-runner/svc.calls"), "install vorl\nstart\nstatus\n");
  EXPECT_EQ(exec(*host, "ls -A /opt/actions-runner | grep -c download || true"), "0\n");

  // Registered already: nothing is downloaded, registered or installed again.
  const std::string runnerFile = *host->ReadFile("/opt/actions-runner/.runner");
  host->ClearStubCalls();
  ASSERT_TRUE(
      InstallActionsRunner(bg, *c, "ostrel/codebase", "another-token", "", tl.log, [](std::string_view) {}));
  EXPECT_EQ(*host->ReadFile("/opt/actions-runner/.runner"), runnerFile);
  EXPECT_EQ(*host->ReadFile("/opt/actions-runner/svc.calls"), "install vorl\nstart\nstatus\nstart\nstatus\n");
  for (const auto& call : host->StubCalls()) EXPECT_NE(call.tool, "curl") << call.Line();
}

}  // namespace
}  // namespace vorl::steps
