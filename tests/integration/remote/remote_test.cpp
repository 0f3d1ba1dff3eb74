// The engine's lowest layer against the simulated host, over a real
// ssh::Client: every detection probe in the host's variants (tools present
// and absent, services active and inactive, public and private addresses,
// Tailscale connected and absent), and the install log of a short run of
// named steps. MachineGuard checks that this machine was left alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "core/fs.h"
#include "core/strings.h"
#include "remote/detect.h"
#include "remote/logger.h"
#include "remote/run_step.h"
#include "ssh/client.h"
#include "support/simhost.h"
#include "support/simhost_client.h"
#include "support/sshd.h"

namespace vorl::remote {
namespace {

using simhost::Host;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Setting this variable registers the environment during static initialisation, before any test
// runs. GoogleTest takes ownership of the object and deletes it, so nothing here may free it.
[[maybe_unused]] ::testing::Environment* const g_guard =
    ::testing::AddGlobalTestEnvironment(new simhost::MachineGuard);

using simhost::HostClient;

// The caller owns the host. Each test declares it before its HostClient, so the client is
// destroyed first, while the host is still there.
std::unique_ptr<Host> startHost(const simhost::Options& opts = {}) { return simhost::StartHost(opts); }

void exec(const Host& h, const std::string& cmd) { simhost::MustExec(h, cmd); }

TEST(Detect, AFreshUbuntuHost) {
  SKIP_WITHOUT_HOSTS();
  auto host = startHost();
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);

  auto os = DetectOS(*c);
  ASSERT_TRUE(os) << os.error().message();
  EXPECT_EQ(os->ID, "ubuntu");
  EXPECT_EQ(os->VersionID, "24.04");
  // The parts are numbers: "24.04" gives 24 and 4, so the leading zero survives only in VersionID.
  EXPECT_EQ(os->Major, 24);
  EXPECT_EQ(os->Minor, 4);
  EXPECT_THAT(os->PrettyName, HasSubstr("Ubuntu 24.04"));

  auto p = DetectPackages(*c);
  EXPECT_TRUE(p.Curl);
  EXPECT_TRUE(p.UFW);
  EXPECT_TRUE(p.Caddy);
  EXPECT_FALSE(p.Incus);
  EXPECT_FALSE(p.Tailscale);
  EXPECT_FALSE(p.Node);
  EXPECT_EQ(p.NodeVersion, "");

  EXPECT_EQ(DetectServices(*c), ServiceInfo{});
  auto ips = DetectPublicIPs(*c);
  ASSERT_TRUE(ips) << ips.error().message();
  EXPECT_THAT(*ips, IsEmpty());  // loopback only
  auto ts = DetectTailscale(*c);
  // The result has two layers. The outer one says whether the probe itself worked, the inner one
  // whether Tailscale is installed, so a host without it gives a success holding no value, not an
  // error.
  ASSERT_TRUE(ts);
  EXPECT_FALSE(ts->has_value());
  auto net = DetectInternet(*c);
  // Unlike the yes-or-no probes, this one returns an error that carries the advice for the user.
  // It is compared whole, so a change of wording must be made here too.
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().message(),
            "no internet connectivity — the host cannot reach github.com. Check DNS and firewall settings");
  EXPECT_EQ(DetectHostname(*c), "simhost");
  EXPECT_FALSE(DetectLivepatch(*c));
  EXPECT_TRUE(DetectSSHSocket(*c));
  // Probing changed nothing on the host.
  EXPECT_THAT(host->StubLines("systemctl"), Not(::testing::Contains(HasSubstr("start"))));
}

TEST(Detect, AHostWithEverythingInstalledAndRunning) {
  SKIP_WITHOUT_HOSTS();
  auto host = startHost({.hostname = "vorl-1",
                         .network = simhost::Network::kVeth,
                         .packages = {"incus", "tailscale", "nodejs"},
                         .absent = {},
                         .sshSocket = false,
                         .livepatch = true});
  ASSERT_TRUE(host);
  // The simulated node takes its version from this file, and the text comes back unchanged,
  // leading "v" included, as NodeVersion below.
  exec(*host, "echo v22.11.0 > /run/simhost/state/node-version");
  // caddy is not among the packages asked for above; the default host already has it, as the first
  // test shows.
  exec(*host, "systemctl start incus tailscaled caddy");
  // Port 22 is allowed before the firewall goes up, the order that keeps SSH reachable on a real
  // host. --force skips the question ufw would otherwise ask.
  exec(*host, "ufw allow 22/tcp && ufw --force enable");
  exec(*host,
       "tailscale set --operator=vorl && mkdir -p /run/simhost/state/tailscale && "
       "echo yes > /run/simhost/state/tailscale/connected");
  exec(*host,
       "ip addr add 10.1.2.3/8 dev eth0 && ip addr add 192.168.7.7/24 dev eth0 && "
       "ip addr add 198.51.100.9/32 dev eth0 && ip addr add 169.254.1.1/16 dev eth0");
  // With this URL served the connectivity probe succeeds; the default host in the first test has
  // nothing answering there and gets the error.
  ASSERT_TRUE(host->ServeUrl("https://github.com/", ""));
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);

  // Git is filled in from a second probe, so either value passes; the other fields are pinned.
  // NodeVersion must match the state file written above.
  EXPECT_EQ(DetectPackages(*c), (PackageInfo{.Git = DetectPackages(*c).Git,
                                             .Curl = true,
                                             .Incus = true,
                                             .Node = true,
                                             .NodeVersion = "v22.11.0",
                                             .Tailscale = true,
                                             .Caddy = true,
                                             .UFW = true}));
  EXPECT_EQ(DetectServices(*c), (ServiceInfo{.PlatformRunning = false,
                                             .IncusActive = true,
                                             .TailscaledActive = true,
                                             .CaddyActive = true,
                                             .UFWActive = true}));
  auto ips = DetectPublicIPs(*c);
  ASSERT_TRUE(ips) << ips.error().message();
  EXPECT_THAT(*ips, ElementsAre("203.0.113.10", "198.51.100.9"));
  auto ts = DetectTailscale(*c);
  ASSERT_TRUE(ts);
  ASSERT_TRUE(ts->has_value());
  EXPECT_EQ(**ts, (TailscaleInfo{"vorl-1.tail0a1b2.ts.net", true, "vorl"}));
  EXPECT_TRUE(DetectInternet(*c)) << "github.com is served";
  EXPECT_EQ(DetectHostname(*c), "vorl-1");
  EXPECT_TRUE(DetectLivepatch(*c));
  EXPECT_FALSE(DetectSSHSocket(*c));
}

TEST(Detect, TailscaleInstalledButLoggedOutAndThePlatformAnswering) {
  SKIP_WITHOUT_HOSTS();
  // The package is installed but the "connected" state file is never written, which makes the host
  // logged out.
  auto host = startHost({.packages = {"tailscale"}});
  ASSERT_TRUE(host);
  // Something answers on the platform's local port.
  exec(*host,
       "mkdir -p /tmp/www && (cd /tmp/www && setsid python3 -m http.server 31225 --bind 127.0.0.1 "
       ">/dev/null 2>&1 &) && for i in $(seq 50); do curl -sf -o /dev/null http://localhost:31225/ && "
       "break; sleep 0.1; done");
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  auto ts = DetectTailscale(*c);
  ASSERT_TRUE(ts);
  // Installed is enough for a value to be present; being logged out shows only in the fields
  // inside it.
  ASSERT_TRUE(ts->has_value());
  // "status --json" prints a document while logged out too; that is not a
  // connection.
  EXPECT_FALSE((*ts)->Connected);
  EXPECT_EQ((*ts)->FQDN, "");
  EXPECT_EQ((*ts)->Operator, "");
  // The wait loop above gives the Python server up to 50 tries, 0.1 seconds apart, so the probe
  // does not run before the port answers.
  EXPECT_TRUE(DetectServices(*c).PlatformRunning);
}

TEST(Detect, OperatingSystemsReadAsChosen) {
  SKIP_WITHOUT_HOSTS();
  struct Case {
    simhost::Os os;
    std::string id;
    int major, minor;
  };
  // The rows cover the ways a version splits: 22.04 gives minor 4, 21.10 gives 10 and not 1, and
  // Debian's plain 12 has no second part and gives 0. DetectOS reports all three without an error.
  for (const auto& c :
       {Case{simhost::Os::kUbuntu2204, "ubuntu", 22, 4}, Case{simhost::Os::kUbuntu2110, "ubuntu", 21, 10},
        Case{simhost::Os::kDebian12, "debian", 12, 0}}) {
    auto host = startHost({.os = c.os});
    ASSERT_TRUE(host);
    HostClient client(*host, "root");
    ASSERT_TRUE(client);
    auto os = DetectOS(*client);
    ASSERT_TRUE(os) << os.error().message();
    EXPECT_EQ(os->ID, c.id);
    EXPECT_EQ(os->Major, c.major);
    EXPECT_EQ(os->Minor, c.minor);
  }
}

// A short run of named steps, logged the way the install steps log them.
TEST(InstallLog, AShortRunOfNamedSteps) {
  SKIP_WITHOUT_HOSTS();
  auto host = startHost();
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  const std::string target = host->address();
  auto log = NewInstallLogger(target, false);
  ASSERT_TRUE(log) << log.error().message();
  const std::string path = log->Path();
  // Passes each streamed line to the log. It captures the log by reference, so it may only be used
  // while the log exists.
  const auto out = [&](std::string_view line) { log->Output(line); };

  log->Step("Create data directory");
  log->StepResult(RunStep(*c, "Create .data directory",
                          "mkdir -p /opt/vorl/.data && chmod 700 /opt/vorl/.data", {.sudo = true}));
  log->Step("System dependencies");
  log->StepResult(RunStepStream(*c, "Update package lists", "apt-get update", {.sudo = true}, out));
  log->Step("Incus");
  // The default host has no incus, so this step fails with exit=1. The result is logged and then
  // also read to choose "missing" for the Info line; a failed step does not end the run.
  auto which = RunStep(*c, "Check incus", "which incus");
  log->StepResult(which);
  log->Info("Incus {}", which.Succeeded() ? "present" : "missing");
  // The failure must be set up before the step that meets it. Its stderr text should turn up in
  // the log as a [STDERR] entry after the [FAIL] line.
  ASSERT_TRUE(host->FailNext("hostnamectl", {.exitCode = 1, .stderrText = "Could not set hostname"}));
  log->StepResult(RunStep(*c, "Set hostname", "hostnamectl set-hostname vorl-1", {.sudo = true}));
  // allowFailure is what makes this step end as [DONE]: no unit called vorl-old was set up on the
  // host, yet stopping it must not read as a failure.
  log->StepResult(
      RunStep(*c, "Stop old service", "systemctl stop vorl-old", {.sudo = true, .allowFailure = true}));
  // The "user:password" line goes in through standard input, so it is part of neither the command
  // nor the step name. The search for "s3cr3t" below checks that it stays out of the log.
  std::istringstream secret(std::string(Host::kPlainUser) + ":s3cr3t-pa55\n");
  log->StepResult(RunStepStreamWithStdin(*c, "Set password", "chpasswd", {.sudo = true}, secret, out));
  (void)c->Close();
  // The connection was closed just before, so the command cannot run. The step still returns a
  // result, logged as exit=-1 with an [ERROR] line giving the reason.
  log->StepResult(RunStep(*c, "Verify", "true"));
  log->Close();

  auto content = sshtest::ReadText(path);
  ASSERT_TRUE(content);
  std::vector<std::string> lines;
  // Drops the nine-character prefix of each line. Shorter lines are kept as they are, because
  // substr(9) would throw on them; a line of exactly nine characters becomes empty.
  for (const auto& l : core::Lines(*content)) lines.push_back(l.size() >= 9 ? l.substr(9) : l);
  // Durations differ from run to run and come in three shapes, such as (85ms), (1.2s) and (2m5s).
  // Each is replaced by (T) so that the lines can be compared exactly.
  const std::regex dur(R"(\((\d+ms|\d+\.\ds|\d+m\d+s)\))");
  auto norm = [&](const std::string& s) { return std::regex_replace(s, dur, "(T)"); };
  // Streamed output lines ("  ...") are checked apart from the rest.
  std::vector<std::string> got, streamed;
  for (const auto& l : lines) (l.starts_with("  ") ? streamed : got).push_back(norm(l));
  // Erasing four header lines from a shorter vector would be undefined behaviour, so a truncated
  // log has to stop the test here.
  ASSERT_GE(got.size(), 4u);
  got.erase(got.begin(), got.begin() + 4);  // the header
  ASSERT_FALSE(got.empty());
  EXPECT_THAT(got.back(), ::testing::StartsWith("Finished: "));
  got.pop_back();
  // ElementsAre needs every remaining line in this order, so an extra log line fails the test just
  // as a missing one does.
  EXPECT_THAT(got, ElementsAre("[STEP] Create data directory", "[DONE] Create .data directory (T)",
                               "[STEP] System dependencies", "[DONE] Update package lists (T)",
                               "[STEP] Incus", "[FAIL] Check incus (T) exit=1", "[INFO] Incus missing",
                               "[FAIL] Set hostname (T) exit=1", "[STDERR] Could not set hostname",
                               "",  // stderr's own final newline, written as it is
                               "[DONE] Stop old service (T)", "[DONE] Set password (T)",
                               "[FAIL] Verify (T) exit=-1", ::testing::StartsWith("[ERROR] "), ""));
  EXPECT_THAT(streamed, Not(IsEmpty())) << "apt-get update printed nothing";
  EXPECT_THAT(*content, HasSubstr("connection to " + target + " closed: the SSH master is gone"));
  EXPECT_THAT(*content, Not(HasSubstr("s3cr3t")));
  // Only the owner may read the log or enter its directory, which is named after the address of
  // the host.
  EXPECT_EQ(sshtest::FileMode(path), 0600);
  EXPECT_EQ(sshtest::FileMode(core::DirName(path)), 0700);
  EXPECT_EQ(core::DirName(path), c.home().home() + "/.local/state/vorl/logs/servers/" + target);
  // The steps reached the host.
  auto made = host->Exec("test -d /opt/vorl/.data");
  EXPECT_TRUE(made && made->exitCode == 0);
  // The stub's own record shows that the command ran on the host exactly once, which the log alone
  // could not prove.
  EXPECT_THAT(host->StubLines("apt-get"), ElementsAre("apt-get update"));
}

}  // namespace
}  // namespace vorl::remote
