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
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/hash.h"
#include "core/strings.h"
#include "remote/logger.h"
#include "ssh/quote.h"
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

  // As sudo itself decides it: each command as the user it would run as.
  // The workflow's commands on the platform's files run as vorl only, so a
  // link vorl plants there leads nowhere it could not reach already.
  struct Case {
    std::string as;
    std::string command;
    bool allowed;
  } cases[] = {
      {"root", "/usr/bin/systemctl start user@" + uid + ".service", true},
      {"root", "/usr/bin/systemctl stop user@" + uid + ".service", true},
      {"vorl", "/usr/bin/rm -rf /opt/vorl/apps/platform/.output", true},
      {"vorl", "/usr/bin/cp -r apps/platform/.output /opt/vorl/apps/platform/.output", true},
      {"vorl", "/usr/bin/cp /opt/vorl/.env.base /opt/vorl/.env", true},
      {"vorl", "/usr/bin/cp /opt/vorl/.env /opt/vorl/.env.base", true},
      {"vorl", "/usr/bin/chmod 600 /opt/vorl/.env", true},
      {"vorl", "/usr/bin/tee -a /opt/vorl/.env", true},
      {"vorl", "/usr/bin/systemctl --user daemon-reload", true},
      {"vorl", "/usr/bin/systemctl --user restart vorl", true},
      // Never as root, which would follow a link vorl planted.
      {"root", "/usr/bin/rm -rf /opt/vorl/apps/platform/.output", false},
      {"root", "/usr/bin/cp /opt/vorl/.env.base /opt/vorl/.env", false},
      {"root", "/usr/bin/chmod 600 /opt/vorl/.env", false},
      {"root", "/usr/bin/tee -a /opt/vorl/.env", false},
      {"root", "/usr/bin/systemctl --user restart vorl", false},
      // Another path, a second path, "..", another unit, another command.
      {"root", "/usr/bin/systemctl start user@0.service", false},
      {"root", "/usr/bin/systemctl start user@" + uid + ".service ssh.service", false},
      {"vorl", "/usr/bin/rm -rf /opt/vorl/apps/platform/.output /etc", false},
      {"vorl", "/usr/bin/rm -rf /opt/vorl/apps/platform/.output/../../../../etc", false},
      {"vorl", "/usr/bin/rm -rf /opt/vorl/apps/platform/.output/server", false},
      {"vorl", "/usr/bin/cp /etc/shadow /opt/vorl/.env", false},
      {"vorl", "/usr/bin/cp /opt/vorl/.env.base /opt/vorl/../../etc/sudoers.d/x", false},
      {"vorl", "/usr/bin/chmod 600 /etc/shadow", false},
      {"vorl", "/usr/bin/tee -a /opt/vorl/.env /etc/shadow", false},
      {"vorl", "/usr/bin/tee /opt/vorl/.env", false},
      {"vorl", "/usr/bin/chown -R vorl:vorl /etc", false},
      {"vorl", "/usr/bin/systemctl --user restart ssh", false},
      {"vorl", "/usr/bin/systemctl --user edit vorl", false},
      {"vorl", "/usr/bin/systemctl --user status vorl", false},
      {"root", "/usr/bin/systemctl edit ssh.service", false},
      {"root", "/usr/bin/cat /etc/shadow", false},
      {"root", "sudoedit /opt/vorl/.env", false},
      {"vorl", "sudoedit /opt/vorl/.env", false},
      {"root", "/usr/bin/vi /etc/sudoers", false},
      {"root", "/snap/bin/incus list", false},
      {"root", "/bin/sh", false},
  };
  for (const auto& k : cases) {
    auto r = run(*host, "sudo -l -U vorl -u " + k.as + " " + k.command);
    EXPECT_EQ(r.exitCode == 0, k.allowed) << k.as << ": " << k.command << "\n" << r.out << r.err;
  }

  // Run by vorl exactly as the workflow writes them: a plain `sudo` runs the
  // platform's commands as vorl (a link to /etc/shadow stays unfollowed) and
  // no editor or pager can come in through the environment.
  exec(*host, "install -d -o vorl -g vorl -m 700 /opt/vorl && su vorl -c 'echo A=1 > /opt/vorl/.env.base'");
  const std::string shadow = exec(*host, "sha256sum /etc/shadow; stat -c '%a %U' /etc/shadow");
  struct Run {
    std::string command;  // run by vorl's shell
    int exitCode;
  } runs[] = {
      {"sudo -n cp /opt/vorl/.env.base /opt/vorl/.env", 0},
      {"echo B=2 | sudo -n tee -a /opt/vorl/.env >/dev/null", 0},
      {"sudo -n chmod 600 /opt/vorl/.env", 0},
      {"sudo -n XDG_RUNTIME_DIR=/run/user/" + uid + " systemctl --user daemon-reload", 0},
      {"rm /opt/vorl/.env && ln -s /etc/shadow /opt/vorl/.env && echo x | sudo -n tee -a /opt/vorl/.env", 1},
      {"sudo -n chmod 600 /opt/vorl/.env", 1},
      {"sudo -n cp /opt/vorl/.env.base /opt/vorl/.env", 1},
      {"sudo -n PAGER=/bin/sh systemctl --user daemon-reload", 1},
      {"sudo -n SYSTEMD_EDITOR=/bin/sh systemctl --user daemon-reload", 1},
      {"SUDO_EDITOR=/bin/sh EDITOR=/bin/sh sudo -n -e /opt/vorl/.env", 1},
      {"sudo -n -u root tee -a /opt/vorl/.env < /dev/null", 1},
  };
  host->ClearStubCalls();
  for (const auto& k : runs) {
    auto r = run(*host, "cd /tmp && su vorl -c " + ssh::ShellQuote(k.command));
    EXPECT_EQ(r.exitCode, k.exitCode) << k.command << "\n" << r.out << r.err;
  }
  EXPECT_EQ(exec(*host, "sha256sum /etc/shadow; stat -c '%a %U' /etc/shadow"), shadow);
  EXPECT_EQ(exec(*host, "readlink /opt/vorl/.env"), "/etc/shadow\n");
  for (const auto& call : host->StubCalls())
    if (call.tool == "systemctl") {
      EXPECT_EQ(call.user, "vorl") << call.Line();
    }
  EXPECT_THAT(host->StubLines("systemctl"), ::testing::Contains("systemctl --user daemon-reload"));

  // Everything vorl may run as anyone else, as sudo lists it: two rules as
  // root, the rest as vorl.
  const std::string listing = exec(*host, "sudo -l -U vorl");
  std::vector<std::string> rules;
  bool inRules = false;
  for (const auto& line : core::Lines(listing)) {
    if (line.find("may run the following commands") != std::string::npos) {
      inRules = true;
      continue;
    }
    if (inRules && line.find("NOPASSWD:") != std::string::npos)
      rules.push_back(std::string(core::TrimSpace(line)));
  }
  ASSERT_EQ(rules.size(), 3u) << listing;
  EXPECT_EQ(rules[0], "(root) NOPASSWD: /usr/bin/systemctl start user@" + uid + ".service");
  EXPECT_EQ(rules[1], "(root) NOPASSWD: /usr/bin/systemctl stop user@" + uid + ".service");
  EXPECT_THAT(rules[2], ::testing::StartsWith("(vorl) NOPASSWD: /usr/bin/rm -rf")) << listing;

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
  EXPECT_EQ(::mkdir(dir.file("bin").c_str(), 0755), 0);
  sshtest::WriteText(dir.file("bin/actions.runner.service.template"), "[Service]\nUser={{User}}\n", 0644);
  auto r = sshtest::RunProgram(
      {"tar", "czf", dir.file("runner.tar.gz"), "-C", dir.path(), "config.sh", "svc.sh", "bin"});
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
            "--replace --disableupdate\ntoken=" +
                token + "\n");
  // What root runs is root's, and vorl (pull-request code) can change none
  // of it; the registration is readable by vorl's group, the work directory
  // is vorl's.
  EXPECT_EQ(exec(*host,
                 "cd /opt/actions-runner && stat -c '%n %U:%G %a' . svc.sh config.sh bin "
                 "bin/actions.runner.service.template .runner _work _diag"),
            ". root:root 755\nsvc.sh root:root 755\nconfig.sh root:root 755\nbin root:root 755\n"
            "bin/actions.runner.service.template root:root 644\n.runner root:vorl 640\n"
            "_work vorl:vorl 755\n_diag vorl:vorl 755\n");
  for (const char* edit : {"echo id >> /opt/actions-runner/svc.sh", "touch /opt/actions-runner/new",
                           "mv /opt/actions-runner/bin /opt/actions-runner/_work/bin",
                           "echo x > /opt/actions-runner/bin/actions.runner.service.template"})
    EXPECT_NE(run(*host, std::string("su vorl -c '") + edit + "'").exitCode, 0) << edit;
  EXPECT_EQ(run(*host, "su vorl -c 'touch /opt/actions-runner/_work/job'").exitCode, 0);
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

// A runner tree that vorl could change (as an older install left it) is not
// run by root again: it is removed and installed afresh, and the service is
// installed from the new tree.
TEST(CIRunner, ATreeVorlCouldChangeIsReplacedNotRun) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost();
  ASSERT_TRUE(host);
  addVorl(*host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  auto arch = RunnerArch(exec(*host, "uname -m"));
  if (!arch) GTEST_SKIP() << arch.error().message();
  const auto rel = buildRunnerTarball();
  serveRunner(*host, *arch, rel, rel.sha256);

  struct Case {
    const char* name;
    std::string plant;  // run as root to lay out the old tree
    std::string svcCalls;
  } cases[] = {
      {"directory of vorl's",
       "install -d -o vorl -g vorl /opt/actions-runner/bin && cd /opt/actions-runner && "
       "printf '#!/bin/sh\\ntouch /tmp/rooted\\n' > svc.sh && echo old > .runner && touch .service && "
       "chown vorl:vorl svc.sh .runner .service && chmod 755 svc.sh",
       "uninstall\ninstall vorl\nstart\nstatus\n"},
      {"svc.sh of vorl's in root's directory",
       "install -d /opt/actions-runner/bin && cd /opt/actions-runner && "
       "printf '#!/bin/sh\\ntouch /tmp/rooted\\n' > svc.sh && echo old > .runner && chmod 755 svc.sh && "
       "chown vorl svc.sh",
       "install vorl\nstart\nstatus\n"},
      {"bin writable by others",
       "install -d -m 777 /opt/actions-runner/bin && cd /opt/actions-runner && "
       "printf '#!/bin/sh\\ntouch /tmp/rooted\\n' > svc.sh && echo old > .runner && chmod 755 svc.sh",
       "install vorl\nstart\nstatus\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    exec(*host, "rm -rf /opt/actions-runner /tmp/rooted && " + k.plant);
    TestLog tl;
    auto st =
        InstallActionsRunner(bg, *c, "ostrel/codebase", "fresh-token", "", tl.log, [](std::string_view) {});
    ASSERT_TRUE(st) << st.error().message() << "\n" << tl.Text();
    EXPECT_EQ(run(*host, "test -e /tmp/rooted").exitCode, 1) << "root ran vorl's svc.sh";
    EXPECT_THAT(*host->ReadFile("/opt/actions-runner/.runner"), HasSubstr("token=fresh-token"));
    EXPECT_EQ(*host->ReadFile("/opt/actions-runner/svc.calls"), k.svcCalls);
    EXPECT_EQ(exec(*host, "stat -c '%U %a' /opt/actions-runner /opt/actions-runner/svc.sh"),
              "root 755\nroot 755\n");
  }
}

}  // namespace
}  // namespace vorl::steps
