// `vorl dev ci-runner install` on a booted host (support/booted_host.h): the
// built binary under a pseudo-terminal provisions the host, which is then
// rebooted. After the boot the runner's service is enabled and running
// again, and the CI sudoers drop-in lets vorl, in a real login session under
// the real sudo, run exactly its rules and nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/hash.h"
#include "core/process.h"
#include "core/strings.h"
#include "support/booted_host.h"
#include "support/pty.h"
#include "support/simhost.h"
#include "support/sshd.h"
#include "support/vorl_runner.h"

namespace vorl {
namespace {

using booted::Host;
using ::testing::HasSubstr;
using testsupport::PtyProcess;

[[maybe_unused]] ::testing::Environment* const g_guard =
    ::testing::AddGlobalTestEnvironment(new simhost::MachineGuard);

constexpr const char* kEnter = "\r";
constexpr const char* kToken = "AREGTOKEN-booted-1";
constexpr const char* kArmoredKey =
    "-----BEGIN PGP ARMORED FILE-----\n\ndm9ybA==\n=ncuA\n-----END PGP ARMORED FILE-----\n";
constexpr const char* kRunnerUnit = "actions.runner.octo-org-platform.vorl-ci.service";

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string onHost(const Host& h, const std::string& cmd) {
  auto r = h.Exec(cmd);
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->out : "";
}

// The Actions runner release, a download from outside that the host's curl
// is answered with. Its scripts do on the host what the real ones do that
// the host can see: config.sh registers (it checks the token it is handed),
// svc.sh installs a system unit for the runner as the given user, enables,
// starts and reports it, and the runner itself stays up until stopped.
std::string runnerTarball(const std::string& dir) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"config.sh", std::string("#!/bin/sh\n[ \"$ACTIONS_RUNNER_INPUT_TOKEN\" = '") + kToken +
                        "' ] || { echo 'bad token' >&2; exit 1; }\necho \"$*\" > .runner\n"},
      {"run.sh", "#!/bin/sh\nexec sleep infinity\n"},
      {"svc.sh", std::string("#!/bin/sh\nunit=") + kRunnerUnit +
                     "\ncase $1 in\n"
                     "install)\n"
                     "  printf '[Unit]\\nDescription=Actions runner\\nAfter=network.target\\n\\n"
                     "[Service]\\nExecStart=%s/run.sh\\nUser=%s\\nWorkingDirectory=%s\\n\\n"
                     "[Install]\\nWantedBy=multi-user.target\\n' \"$PWD\" \"$2\" \"$PWD\" "
                     "> /etc/systemd/system/$unit\n"
                     "  systemctl daemon-reload && systemctl enable $unit && echo $unit > .service ;;\n"
                     "start) systemctl start $unit ;;\n"
                     "status) systemctl is-active $unit ;;\n"
                     "*) exit 2 ;;\n"
                     "esac\n"},
  };
  for (const auto& [name, text] : files) sshtest::WriteText(dir + "/" + name, text, 0755);
  auto r = core::Run(
      core::Context::Background(),
      core::Command{.argv = {"tar", "czf", dir + "/r.tar.gz", "-C", dir, "config.sh", "run.sh", "svc.sh"}});
  EXPECT_TRUE(r && r->status.Success());
  return slurp(dir + "/r.tar.gz");
}

void answer(PtyProcess& p, const std::string& text, const std::string& keys) {
  ASSERT_TRUE(p.WaitFor(text, std::chrono::seconds(60))) << "waiting for " << text << "\n" << p.Text();
  p.Mark();
  p.Write(keys);
}

TEST(BootedCIRunner, InstallThenRebootKeepsTheRunnerAndTheSudoRules) {
  SKIP_WITHOUT_BOOTED_HOSTS();
  auto started = Host::Start();
  ASSERT_TRUE(started) << started.error().message();
  Host& h = **started;
  testsupport::TempHome home;

  for (const char* url :
       {"https://github.com/", "https://archive.ubuntu.com/", "https://deb.nodesource.com/",
        "https://deb.nodesource.com/gpgkey/nodesource-repo.gpg.key", "https://images.linuxcontainers.org/"})
    ASSERT_TRUE(h.ServeUrl(url, kArmoredKey));
  const std::string adminKey(core::TrimSpace(slurp(h.clientKey() + ".pub")));
  ASSERT_TRUE(h.ServeUrl("https://github.com/octocat.keys", adminKey + "\n"));
  const std::string arch = core::TrimSpace(onHost(h, "uname -m")) == "aarch64" ? "arm64" : "x64";
  const std::string base =
      "https://github.com/actions/runner/releases/download/v2.321.0/actions-runner-linux-" + arch +
      "-2.321.0";
  const std::string tarball = runnerTarball(home.Home());
  ASSERT_TRUE(h.ServeUrl("https://api.github.com/repos/actions/runner/releases/latest",
                         R"({"tag_name":"v2.321.0"})"));
  ASSERT_TRUE(h.ServeUrl(base + ".tar.gz", tarball));
  ASSERT_TRUE(h.ServeUrl(base + "-sha256sum.txt", core::Sha256Hex(tarball) + "  runner.tar.gz\n"));

  const std::string bin = home.Home() + "/bin";
  std::filesystem::create_directories(bin);
  sshtest::WriteText(bin + "/ssh",
                     "#!/bin/sh\nexec /usr/bin/ssh -o IdentityFile=" + h.clientKey() +
                         " -o IdentitiesOnly=yes -o IdentityAgent=none -o LogLevel=ERROR \"$@\"\n",
                     0700);
  const std::string keyPath = home.Home() + "/app.pem";
  ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + keyPath +
                         " 2>/dev/null")
                            .c_str()),
            0);
  {
    const std::string path = bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
    PtyProcess p(testsupport::PtyOptions{
        .argv = h.InClient({VORL_BIN, "dev", "ci-runner", "install", "root@" + h.address()}),
        .env = home.Env({{"PATH", path}, {"VORL_NO_UPDATE_NOTIFIER", "1"}, {"TERM", "xterm-256color"}}),
        .rows = 60,
        .cols = 140,
        .cwd = ""});
    ASSERT_NO_FATAL_FAILURE(answer(p, "┃ App ID", std::string("4242") + kEnter));
    ASSERT_NO_FATAL_FAILURE(answer(p, "┃ Client ID", std::string("Iv1.ci42") + kEnter));
    ASSERT_NO_FATAL_FAILURE(answer(p, "┃ Client Secret", std::string("client-secret-booted") + kEnter));
    ASSERT_NO_FATAL_FAILURE(answer(p, "┃ Private key file path", keyPath + kEnter));
    ASSERT_NO_FATAL_FAILURE(answer(p, "┃ Admin GitHub username", std::string("octocat") + kEnter));
    ASSERT_NO_FATAL_FAILURE(answer(p, "┃ Vorl user password", std::string("ci-password-1") + kEnter));
    ASSERT_NO_FATAL_FAILURE(
        answer(p, "┃ Runner repository", std::string(20, '\x7f') + "octo-org/platform" + kEnter));
    ASSERT_NO_FATAL_FAILURE(answer(p, "┃ Runner registration token", std::string(kToken) + kEnter));
    ASSERT_NO_FATAL_FAILURE(answer(p, "Proceed with CI runner installation?", kEnter));
    const auto st = p.Wait(std::chrono::seconds(600));
    ASSERT_TRUE(st.has_value()) << p.Text();
    ASSERT_EQ(*st, 0) << p.Text() << home.Logs() << h.Diagnostics();
    EXPECT_THAT(p.Text(), HasSubstr("CI runner provisioned successfully"));
  }

  // The operator's reboot of the provisioned host.
  ASSERT_TRUE(h.Exec("systemctl reboot"));
  ASSERT_TRUE(h.WaitForBoot(1)) << h.Diagnostics();
  EXPECT_EQ(onHost(h, std::string("systemctl is-enabled ") + kRunnerUnit), "enabled\n");
  EXPECT_EQ(onHost(h, std::string("systemctl is-active ") + kRunnerUnit), "active\n") << h.Diagnostics();
  EXPECT_EQ(onHost(h, std::string("systemctl show -p User --value ") + kRunnerUnit), "vorl\n");

  // vorl logs in over SSH (a logind session: the runner's user) and runs
  // sudo without a password: each command is allowed exactly when a rule of
  // the drop-in names it whole. The CI install admits the administrator as
  // root only; the test gives vorl the same key for its own login.
  ASSERT_EQ(onHost(h,
                   "install -o vorl -g vorl -m 600 /root/.ssh/authorized_keys "
                   "/home/vorl/.ssh/authorized_keys && echo ok"),
            "ok\n");
  const std::string uid(core::TrimSpace(onHost(h, "id -u vorl")));
  auto session = h.Ssh("vorl", "loginctl show-session \"$XDG_SESSION_ID\" -p Remote -p Active --value", 22);
  ASSERT_TRUE(session);
  ASSERT_EQ(session->exitCode, 0) << session->err << h.Diagnostics();
  EXPECT_EQ(session->out, "yes\nyes\n");
  struct Case {
    std::string command;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/systemctl stop user@" + uid + ".service", true},
      {"/usr/bin/systemctl start user@" + uid + ".service", true},
      {"systemctl start user@" + uid + ".service", true},  // sudo finds it on PATH
      {"/usr/bin/systemctl restart user@" + uid + ".service", false},
      {"/usr/bin/systemctl start user@0.service", false},
      {"/usr/bin/systemctl start user@" + uid + ".service --no-block", false},
      {"/usr/bin/systemctl start ssh.service", false},
      {"/usr/bin/true", false},
      {"/bin/sh -c id", false},
  };
  // All in one login: the firewall limits new connections to port 22.
  std::string script;
  for (const auto& c : cases)
    script += "if sudo -n " + c.command + " </dev/null >/dev/null 2>/tmp/sudo.err; then echo allowed; " +
              "elif grep -q 'a password is required' /tmp/sudo.err; then echo refused; else echo other; fi; ";
  auto r = h.Ssh("vorl", script, 22);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exitCode, 0) << r->err;
  const auto got = core::Split(std::string(core::TrimSpace(r->out)), "\n");
  ASSERT_EQ(got.size(), cases.size()) << r->out;
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(got[i], cases[i].allowed ? "allowed" : "refused") << cases[i].command;
  // The rules did what they say: vorl's manager, stopped and started again.
  EXPECT_EQ(onHost(h, "systemctl is-active user@" + uid + ".service"), "active\n");
}

}  // namespace
}  // namespace vorl
