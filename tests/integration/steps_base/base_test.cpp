// The base system steps against the simulated host over a real SSH client:
// each step on a fresh host and then again (the second run makes no
// changing call and changes no file), the files they leave byte for byte, a
// package manager that fails once, a key download that fails, and a sudo
// password that reaches sudo on standard input only. MachineGuard checks
// that this machine was left alone.
#include "steps/base.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "core/strings.h"
#include "remote/detect.h"
#include "remote/logger.h"
#include "support/simhost.h"
#include "support/simhost_client.h"
#include "support/sshd.h"
#include "support/step_log.h"

namespace vorl::steps {
namespace {

using simhost::Host;
using simhost::HostClient;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

[[maybe_unused]] ::testing::Environment* const g_guard =
    ::testing::AddGlobalTestEnvironment(new simhost::MachineGuard);

constexpr const char* kKeyUrl = "https://deb.nodesource.com/gpgkey/nodesource-repo.gpg.key";
// An armored block whose payload is the four bytes "vorl".
constexpr const char* kArmoredKey =
    "-----BEGIN PGP ARMORED FILE-----\n\ndm9ybA==\n=ncuA\n-----END PGP ARMORED FILE-----\n";

const core::Context& bg() {
  static const core::Context ctx = core::Context::Background();
  return ctx;
}

using Log = vorl::test::StepLog;

// What the host's processes changed, with each changed file's identity
// (inode, size, modification time) and content digest: a rewrite with the
// same bytes counts as a change too.
std::string snapshot(const Host& h) {
  std::string paths;
  for (const auto& c : h.ChangedFiles()) {
    paths += " '" + c.path + "'";
  }
  auto r = h.Exec("for f in" + paths +
                  "; do if [ -f \"$f\" ] && [ ! -L \"$f\" ]; then "
                  "printf '%s %s\\n' \"$(stat -c '%n %i %s %y %a %U:%G' \"$f\")\" \"$(md5sum < \"$f\")\"; "
                  "else printf '%s -\\n' \"$f\"; fi; done");
  EXPECT_TRUE(r && r->exitCode == 0);
  return r ? r->out : "";
}

// Stub calls that change something: everything but the probes.
std::vector<std::string> changingCalls(const Host& h) {
  std::vector<std::string> out;
  for (const auto& c : h.StubCalls()) {
    const std::string first = c.args.empty() ? "" : c.args[0];
    const bool probe = (c.tool == "node" && first == "--version") || (c.tool == "dpkg" && first == "-s") ||
                       (c.tool == "systemctl" && (first == "is-enabled" || first == "is-active")) ||
                       (c.tool == "apt" && first == "list");
    if (!probe) out.push_back(c.Line());
  }
  return out;
}

std::string fileOf(const Host& h, const std::string& path) { return h.ReadFile(path).value_or("<missing>"); }

std::string modeOf(const Host& h, const std::string& path) {
  auto r = h.Exec("stat -c '%a %U:%G' " + path);
  return r && r->exitCode == 0 ? std::string(core::TrimSpace(r->out)) : "<missing>";
}

TEST(BaseSteps, EachStepTwiceOnAFreshHost) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost({.upgradable = 3});
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  ASSERT_TRUE(host->ServeUrl(kKeyUrl, kArmoredKey));
  // Ubuntu's default range for root: too small for isolated id maps.
  simhost::MustExec(*host, "echo root:100000:65536 >> /etc/subuid && echo root:100000:65536 >> /etc/subgid");
  Log log;
  const auto onLine = [&](std::string_view line) { log.log.Output(line); };

  struct Case {
    const char* step;
    std::function<core::Status()> run;
    // The calls of the first run (all of them changing).
    std::vector<std::string> calls;
    // The calls a second run makes, when it repeats the operation by design.
    std::vector<std::string> again = {};
  };
  const std::string keep = "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold";
  const Case cases[] = {
      {"host name",
       [&] { return SetHostname(bg(), *c, log.log, remote::DetectHostname(*c), "vorl-1"); },
       {"hostnamectl set-hostname vorl-1"}},
      {"system packages",
       [&] { return InstallSystemDeps(bg(), *c, log.log, onLine); },
       {"apt-get update", "apt-get install -y " + keep + " " + core::Join(SystemPackages(), " ")}},
      // An upgrade always asks for what is new; repeating it is the
      // operation itself and leaves the host as it was.
      {"upgrades",
       [&] { return UpgradeSystemPackages(bg(), *c, log.log, onLine, ""); },
       {"apt-get update", "apt-get dist-upgrade -y " + keep},
       {"apt-get update", "apt-get dist-upgrade -y " + keep}},
      {"Node.js",
       [&] { return InstallNode(bg(), *c, log.log, onLine); },
       {"curl -fsSL " + std::string(kKeyUrl) + " -o /tmp/tmp.X", "apt-get update",
        "apt-get install -y " + keep + " nodejs"}},
      {"unattended upgrades", [&] { return ConfigureUnattendedUpgrades(bg(), *c, log.log); }, {}},
      {"fail2ban",
       [&] { return ConfigureFail2ban(bg(), *c, log.log); },
       {"systemctl enable fail2ban", "systemctl restart fail2ban"}},
      {"id ranges",
       [&] { return ConfigureSubuidRange(bg(), *c, log.log, ""); },
       {"systemctl restart incus.socket incus.service"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.step);
    host->ClearStubCalls();
    auto first = tc.run();
    ASSERT_TRUE(first) << first.error().message() << "\n" << log.Text();
    std::vector<std::string> calls = changingCalls(*host);
    // mktemp's name differs on every run.
    for (auto& l : calls) {
      if (l.starts_with("curl ")) l = l.substr(0, l.rfind(' ')) + " /tmp/tmp.X";
    }
    EXPECT_EQ(calls, tc.calls);

    const std::string before = snapshot(*host);
    host->ClearStubCalls();
    auto second = tc.run();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(changingCalls(*host), tc.again);
    EXPECT_EQ(snapshot(*host), before);
  }

  // What the steps leave, byte for byte.
  EXPECT_EQ(fileOf(*host, "/etc/hostname"), "vorl-1\n");
  EXPECT_EQ(remote::DetectHostname(*c), "vorl-1");
  EXPECT_EQ(fileOf(*host, "/etc/hosts"),
            "127.0.0.1 localhost\n127.0.1.1 vorl-1\n\n"
            "::1 ip6-localhost ip6-loopback\nff02::1 ip6-allnodes\nff02::2 ip6-allrouters\n");
  EXPECT_EQ(fileOf(*host, "/etc/apt/keyrings/nodesource.gpg"), "vorl");
  EXPECT_EQ(modeOf(*host, "/etc/apt/keyrings/nodesource.gpg"), "644 root:root");
  EXPECT_EQ(fileOf(*host, "/etc/apt/sources.list.d/nodesource.list"),
            "deb [signed-by=/etc/apt/keyrings/nodesource.gpg] https://deb.nodesource.com/node_24.x nodistro "
            "main\n");
  EXPECT_EQ(modeOf(*host, "/etc/apt/sources.list.d/nodesource.list"), "644 root:root");
  EXPECT_EQ(fileOf(*host, "/etc/apt/apt.conf.d/20auto-upgrades"), AutoUpgradesConfig());
  EXPECT_EQ(modeOf(*host, "/etc/apt/apt.conf.d/20auto-upgrades"), "644 root:root");
  EXPECT_EQ(fileOf(*host, "/etc/fail2ban/jail.local"), JailLocal());
  EXPECT_EQ(modeOf(*host, "/etc/fail2ban/jail.local"), "644 root:root");
  for (const char* f : {"/etc/subuid", "/etc/subgid"}) {
    const std::string text = fileOf(*host, f);
    EXPECT_THAT(text, HasSubstr("ubuntu:100000:65536\n")) << f;
    EXPECT_THAT(text, Not(HasSubstr("root:100000:65536"))) << f;
    EXPECT_TRUE(text.ends_with("\nroot:100000:1000000000\n")) << f << ": " << text;
    EXPECT_EQ(modeOf(*host, f), "644 root:root");
  }
  EXPECT_TRUE(CheckSubuidRange(bg(), *c));
  // Nothing was left beside the files written.
  auto leftovers = host->Exec(
      "ls -a /etc/apt/keyrings /etc/apt/sources.list.d /etc/apt/apt.conf.d /etc/fail2ban /etc | "
      "grep -E 'vorl-write|\\.new$|vorl-' || true");
  ASSERT_TRUE(leftovers);
  EXPECT_EQ(leftovers->out, "");
  auto tmp = host->Exec("ls -A /tmp");
  ASSERT_TRUE(tmp);
  EXPECT_EQ(tmp->out, "") << "the downloaded key stayed behind";
  EXPECT_THAT(log.Text(), HasSubstr("[INFO] Node.js v24.11.1 already installed, skipping"));
  EXPECT_THAT(log.Text(), HasSubstr("[INFO] Auto-upgrades already configured, skipping"));
}

TEST(BaseSteps, ProbesReadTheHost) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost({.rebootRequired = true, .upgradable = 4});
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  EXPECT_TRUE(CheckRebootRequired(bg(), *c));
  EXPECT_EQ(CheckSystemUpdates(bg(), *c), 4);
  EXPECT_FALSE(CheckSubuidRange(bg(), *c));
  Log log;
  ASSERT_TRUE(UpgradeSystemPackages(bg(), *c, log.log, nullptr, ""));
  EXPECT_EQ(CheckSystemUpdates(bg(), *c), 0) << "only apt's header line is left";
  simhost::MustExec(*host, "rm /var/run/reboot-required");
  EXPECT_FALSE(CheckRebootRequired(bg(), *c));
  // An administrator's own auto-upgrades file stays as it is.
  simhost::MustExec(*host,
                    "echo 'APT::Periodic::Unattended-Upgrade \"0\";' > /etc/apt/apt.conf.d/20auto-upgrades");
  ASSERT_TRUE(ConfigureUnattendedUpgrades(bg(), *c, log.log));
  EXPECT_EQ(fileOf(*host, "/etc/apt/apt.conf.d/20auto-upgrades"),
            "APT::Periodic::Unattended-Upgrade \"0\";\n");
}

TEST(BaseSteps, AFailureOnceFailsTheStepAndTheNextRunSucceeds) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost();
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  Log log;
  struct Case {
    const char* step;
    std::function<void()> breakIt;
    std::function<core::Status()> run;
    std::string err;
    std::function<void()> check = [] {};
  };
  const Case cases[] = {
      {"system packages",
       [&] {
         ASSERT_TRUE(
             host->FailNext("apt-get", {.exitCode = 100,
                                        .stderrText = "E: Could not get lock /var/lib/dpkg/lock-frontend",
                                        .argsContain = "install"}));
       },
       [&] { return InstallSystemDeps(bg(), *c, log.log, nullptr); },
       "installing system dependencies: exit code 100"},
      {"upgrades",
       [&] { ASSERT_TRUE(host->FailNext("apt-get", {.exitCode = 100, .argsContain = "dist-upgrade"})); },
       [&] { return UpgradeSystemPackages(bg(), *c, log.log, nullptr, ""); },
       "upgrading system packages: exit code 100"},
      // Nothing is served for the key yet: the download fails and no key,
      // empty or otherwise, is installed.
      {"Node.js key download", [] {}, [&] { return InstallNode(bg(), *c, log.log, nullptr); },
       "installing Node.js: exit code 6",
       [&] {
         EXPECT_FALSE(host->ReadFile("/etc/apt/keyrings/nodesource.gpg"));
         EXPECT_FALSE(host->ReadFile("/etc/apt/sources.list.d/nodesource.list"));
         ASSERT_TRUE(host->ServeUrl(kKeyUrl, kArmoredKey));
       }},
      {"Node.js package",
       [&] {
         simhost::MustExec(*host, "rm /usr/bin/node");  // as if the last install had not finished
         ASSERT_TRUE(host->FailNext("apt-get", {.exitCode = 100, .argsContain = "nodejs"}));
       },
       [&] { return InstallNode(bg(), *c, log.log, nullptr); }, "installing Node.js: exit code 100"},
      {"fail2ban",
       [&] {
         ASSERT_TRUE(host->FailNext(
             "systemctl",
             {.exitCode = 1, .stderrText = "Job for fail2ban.service failed.", .argsContain = "restart"}));
       },
       [&] { return ConfigureFail2ban(bg(), *c, log.log); },
       "enabling fail2ban: exit code 1: Job for fail2ban.service failed."},
      {"host name",
       [&] {
         ASSERT_TRUE(
             host->FailNext("hostnamectl", {.exitCode = 1, .stderrText = "Could not set static hostname"}));
       },
       [&] { return SetHostname(bg(), *c, log.log, "simhost", "vorl-2"); },
       "setting hostname: exit code 1: Could not set static hostname"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.step);
    tc.breakIt();
    auto failed = tc.run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), tc.err);
    tc.check();
    auto again = tc.run();
    EXPECT_TRUE(again) << again.error().message() << "\n" << log.Text();
  }
  EXPECT_EQ(fileOf(*host, "/etc/apt/keyrings/nodesource.gpg"), "vorl");
  EXPECT_EQ(fileOf(*host, "/etc/hostname"), "vorl-2\n");
}

// The "dev" user's sudo asks for a password: the steps reach root only
// because the password arrives on standard input, and it shows up in no
// command line the host recorded and in no log line.
TEST(BaseSteps, ASudoPasswordTravelsOnStandardInputOnly) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost({.packages = {"incus"}, .upgradable = 2});
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kPlainUser);
  ASSERT_TRUE(c);
  Log log;
  const std::string password = Host::kPlainPassword;

  // Without the password the same upgrade cannot become root.
  auto denied = UpgradeSystemPackages(bg(), *c, log.log, nullptr, "");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "upgrading system packages: exit code 1");
  EXPECT_THAT(host->StubCalls(), IsEmpty());

  // Every process's command line, sampled while the steps run.
  simhost::MustExec(*host,
                    "(setsid sh -c 'while :; do ps -eo args >> /run/argv.log; sleep 0.005; done' "
                    "</dev/null >/dev/null 2>&1 &)");
  std::vector<std::string> lines;
  std::mutex mu;
  auto onLine = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  ASSERT_TRUE(UpgradeSystemPackages(bg(), *c, log.log, onLine, password));
  EXPECT_THAT(lines, ::testing::Contains("Reading package lists... Done"));
  ASSERT_TRUE(ConfigureSubuidRange(bg(), *c, log.log, password));
  EXPECT_TRUE(CheckSubuidRange(bg(), *c));
  ASSERT_TRUE(ConfigureSubuidRange(bg(), *c, log.log, password));  // skips
  RebootServer(bg(), *c, log.log, password);
  EXPECT_EQ(fileOf(*host, "/run/simhost/state/power"), "reboot \n");

  std::vector<std::string> calls;
  for (const auto& call : host->StubCalls()) {
    calls.push_back(call.user + ": " + call.Line());
  }
  EXPECT_THAT(calls, ElementsAre("root: apt-get update",
                                 "root: apt-get dist-upgrade -y -o Dpkg::Options::=--force-confdef -o "
                                 "Dpkg::Options::=--force-confold",
                                 "root: systemctl restart incus.socket incus.service", "root: reboot"));
  const std::string argv = fileOf(*host, "/run/argv.log");
  EXPECT_THAT(argv, HasSubstr("sudo -S -p")) << "the sampler saw none of the commands";
  EXPECT_THAT(argv, Not(HasSubstr(password)));
  EXPECT_THAT(fileOf(*host, "/run/simhost/calls.log"), Not(HasSubstr(password)));
  EXPECT_THAT(host->SshdLog(), Not(HasSubstr(password)));
  EXPECT_THAT(log.Text(), Not(HasSubstr(password)));
  for (const auto& l : lines) EXPECT_THAT(l, Not(HasSubstr(password)));
  EXPECT_THAT(log.Text(), HasSubstr("[DONE] Upgrade system packages"));
  EXPECT_THAT(log.Text(), HasSubstr("[INFO] subuid/subgid ranges already sufficient, skipping"));
}

TEST(BaseSteps, RebootReturnsWhenTheConnectionDrops) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost();
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->WriteFile("/run/simhost/state/reboot-disconnects", ""));
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  Log log;
  RebootServer(bg(), *c, log.log, "");
  EXPECT_EQ(fileOf(*host, "/run/simhost/state/power"), "reboot \n");
  EXPECT_THAT(log.Text(), HasSubstr("[STEP] Reboot server"));
}

}  // namespace
}  // namespace vorl::steps
