// The ingress steps against the simulated host over a real SSH client:
// Caddy installed from its (served) repository and configured for a domain,
// Tailscale installed, joined through the login URL that `tailscale up`
// prints on its pseudo-terminal, given its operator and serve; each step run
// twice changes nothing the second time. A cancelled login and a serve that
// asks for HTTPS consent leave no process behind on the host and no thread
// behind here. MachineGuard checks that this machine was left alone.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/strings.h"
#include "remote/detect.h"
#include "remote/logger.h"
#include "steps/caddy.h"
#include "steps/tailscale.h"
#include "support/simhost.h"
#include "support/simhost_client.h"
#include "support/sshd.h"
#include "support/step_log.h"

namespace vorl::steps {
namespace {

using namespace std::chrono_literals;
using simhost::Host;
using simhost::HostClient;
using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

[[maybe_unused]] ::testing::Environment* const g_guard =
    ::testing::AddGlobalTestEnvironment(new simhost::MachineGuard);

// An armored block as the repository serves its key (gpg only dearmors it).
constexpr const char* kArmoredKey =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\ndm9ybCB0ZXN0IGtleSBieXRlcwo=\n=Hzgt\n-----END PGP PUBLIC KEY "
    "BLOCK-----\n";

const TailscaleTimings kQuick{.settle = 100ms, .authPoll = 100ms};

using Log = vorl::test::StepLog;

int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Processes on the host whose command line holds `text`.
std::string hostProcesses(const Host& h, const std::string& text) {
  auto r = h.Exec("ps -eo pid,args | grep -F -- '" + text + "' | grep -v grep || true");
  return r ? std::string(core::TrimSpace(r->out)) : "ps failed";
}

// Runs `step` a second time and checks that it changed no file and made no
// call other than the read-only ones named.
template <class Step>
void secondRunChangesNothing(const Host& h, Step step, const std::vector<std::string>& readOnlyPrefixes) {
  const auto before = h.ChangedFiles();
  h.ClearStubCalls();
  auto st = step();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(h.ChangedFiles(), before);
  for (const auto& call : h.StubCalls()) {
    bool readOnly = false;
    for (const auto& p : readOnlyPrefixes) readOnly = readOnly || call.Line().starts_with(p);
    EXPECT_TRUE(readOnly) << "changing call on the second run: " << call.Line();
  }
}

TEST(Caddy, InstallConfigureAndRunAgain) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost({.absent = {"node", "caddy"}});
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  Log l;
  auto noLines = [](std::string_view) {};

  // Without the repository the key download fails, and nothing is left.
  auto failed = InstallCaddy({}, *c, l.log, noLines);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "installing Caddy: exit code 6");
  for (const auto& ch : host->ChangedFiles()) {
    EXPECT_THAT(ch.path, Not(HasSubstr("caddy-stable")));
  }

  ASSERT_TRUE(host->ServeUrl("https://dl.cloudsmith.io/public/caddy/stable/gpg.key", kArmoredKey));
  ASSERT_TRUE(host->ServeUrl("https://dl.cloudsmith.io/public/caddy/stable/debian.deb.txt",
                             "deb [signed-by=/usr/share/keyrings/caddy-stable-archive-keyring.gpg] "
                             "https://dl.cloudsmith.io/public/caddy/stable/deb/debian any-version main\n"));
  std::vector<std::string> lines;
  std::mutex mu;  // the two stream readers call at once
  auto st = InstallCaddy({}, *c, l.log, [&](std::string_view s) {
    std::lock_guard lock(mu);
    lines.emplace_back(s);
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(lines, Contains(HasSubstr("Setting up caddy")));
  EXPECT_EQ(host->ReadFile("/usr/share/keyrings/caddy-stable-archive-keyring.gpg"), "vorl test key bytes\n");
  EXPECT_THAT(host->ReadFile("/etc/apt/sources.list.d/caddy-stable.list").value_or(""),
              HasSubstr("caddy-stable-archive-keyring.gpg"));
  secondRunChangesNothing(*host, [&] { return InstallCaddy({}, *c, l.log, noLines); }, {});

  ASSERT_TRUE(host->ServeUrl("https://vorl.example.test/", "platform"));
  host->ClearStubCalls();
  st = ConfigureCaddy({}, *c, l.log, "vorl.example.test", 31225);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(host->ReadFile("/etc/caddy/Caddyfile"), CaddyfileText("vorl.example.test", 31225));
  EXPECT_THAT(host->StubLines("systemctl"), Contains("systemctl restart caddy"));
  EXPECT_THAT(l.Text(), ContainsRegex(R"(\[INFO\] Certificate ready after [0-9]+s)"));
  auto mode = host->Exec("stat -c '%a %U:%G' /etc/caddy/Caddyfile");
  ASSERT_TRUE(mode);
  EXPECT_EQ(core::TrimSpace(mode->out), "644 root:root");

  secondRunChangesNothing(*host, [&] { return ConfigureCaddy({}, *c, l.log, "vorl.example.test", 31225); },
                          {"systemctl is-enabled", "systemctl is-active", "curl "});
  EXPECT_THAT(l.Text(), HasSubstr("Caddyfile unchanged and Caddy running, skipping restart"));
}

TEST(Tailscale, InstallJoinOperatorServeAndRunAgain) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost();
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  Log l;
  auto noLines = [](std::string_view) {};

  // The list cannot be downloaded: the step fails, and neither the key nor
  // the list is left for apt to read.
  ASSERT_TRUE(host->ServeUrl("https://pkgs.tailscale.com/stable/ubuntu/noble.noarmor.gpg", "key bytes"));
  auto failed = InstallTailscale({}, *c, l.log, noLines);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "installing Tailscale: exit code 22");
  for (const auto& ch : host->ChangedFiles()) EXPECT_THAT(ch.path, Not(HasSubstr("tailscale")));

  ASSERT_TRUE(host->ServeUrl("https://pkgs.tailscale.com/stable/ubuntu/noble.tailscale-keyring.list",
                             "deb [signed-by=/usr/share/keyrings/tailscale-archive-keyring.gpg] "
                             "https://pkgs.tailscale.com/stable/ubuntu noble main\n"));
  auto st = InstallTailscale({}, *c, l.log, noLines);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(host->ReadFile("/usr/share/keyrings/tailscale-archive-keyring.gpg"), "key bytes");
  secondRunChangesNothing(*host, [&] { return InstallTailscale({}, *c, l.log, noLines); }, {});

  // The login URL comes from `tailscale up` on its terminal; the user
  // "opens" it, and the wait sees the node connected.
  std::vector<std::string> urls;
  st = ConnectTailscale(
      {}, *c, l.log,
      [&](const std::string& url) {
        urls.push_back(url);
        ASSERT_TRUE(host->WriteFile("/run/simhost/state/tailscale/approve-login", "yes\n"));
      },
      kQuick);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(urls, ElementsAre("https://login.tailscale.com/a/5imh057"));
  EXPECT_THAT(host->StubLines("tailscale"), Contains("tailscale up --force-reauth --accept-risk=lose-ssh"));
  EXPECT_THAT(l.Text(), HasSubstr("[INFO] Tailscale authenticated and connected"));
  EXPECT_TRUE(CheckTailscaleConnected({}, *c));
  auto fqdn = GetTailscaleFQDN({}, *c);
  ASSERT_TRUE(fqdn) << fqdn.error().message();
  EXPECT_EQ(*fqdn, "simhost.tail0a1b2.ts.net");
  secondRunChangesNothing(*host,
                          [&] {
                            return ConnectTailscale(
                                {}, *c, l.log, [](const std::string&) {}, kQuick);
                          },
                          {"tailscale status"});

  st = SetupTailscaleOperator({}, *c, l.log, "vorl");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(host->ReadFile("/run/simhost/state/tailscale/operator"), "vorl\n");
  secondRunChangesNothing(*host, [&] { return SetupTailscaleOperator({}, *c, l.log, "vorl"); },
                          {"tailscale debug prefs"});

  st = SetupTailscaleServe({}, *c, l.log, 31225);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(host->ReadFile("/run/simhost/state/tailscale/serve"), "31225\n");
  secondRunChangesNothing(*host, [&] { return SetupTailscaleServe({}, *c, l.log, 31225); },
                          {"tailscale serve status"});
}

// Ctrl+C while the user has not logged in yet: the step returns with the
// interruption, and `tailscale up` is gone from the host and its task from
// this process by then.
TEST(Tailscale, CancelledLoginLeavesNothingRunning) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost({.packages = {"tailscale"}});
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  Log l;

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread canceller;
  const int threadsBefore = threadCount();
  auto st = ConnectTailscale(
      ctx, *c, l.log,
      [&, cancel = cancel](const std::string&) {
        // The login command is running on the host now.
        EXPECT_THAT(hostProcesses(*host, "tailscale up"), HasSubstr("tailscale up"));
        canceller = std::thread([cancel] {
          std::this_thread::sleep_for(300ms);
          cancel();
        });
      },
      kQuick);
  const std::string left = hostProcesses(*host, "tailscale up");
  ASSERT_TRUE(canceller.joinable());
  canceller.join();
  const int threadsAfter = threadCount();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Tailscale authentication interrupted — re-run 'vorl server install' to continue");
  EXPECT_EQ(left, "");
  EXPECT_EQ(threadsAfter, threadsBefore);
  // Nothing writes to the log after the step returned.
  const std::string logged = l.Text();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(l.Text(), logged);
}

// The node counts as connected only once it runs and has its name; a
// status document alone (as tailscaled prints while starting) is not enough.
TEST(Tailscale, ConnectedMeansRunningWithAName) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost({.packages = {"tailscale"}});
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  struct Case {
    const char* what;
    std::string status;
    bool connected;
  };
  for (const auto& k : {
           Case{"starting", R"({"BackendState": "Starting", "Self": {"DNSName": "simhost.ts.net."}})", false},
           Case{"running, no name yet", R"({"BackendState": "Running", "Self": {"DNSName": ""}})", false},
           Case{"running with a name", R"({"BackendState":"Running","Self":{"DNSName":"simhost.ts.net."}})",
                true},
       }) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(host->WriteFile("/run/simhost/state/tailscale/status-json", k.status));
    EXPECT_EQ(CheckTailscaleConnected({}, *c), k.connected);
    auto detected = remote::DetectTailscale(*c);
    ASSERT_TRUE(detected && detected->has_value());
    EXPECT_EQ((*detected)->Connected, k.connected);
  }
}

TEST(Tailscale, ServeConsentStopsAtOnce) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost({.packages = {"tailscale"}});
  ASSERT_TRUE(host);
  simhost::MustExec(
      *host,
      "mkdir -p /run/simhost/state/tailscale && echo yes > /run/simhost/state/tailscale/connected && "
      "touch /run/simhost/state/tailscale/serve-consent");
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  Log l;
  const auto start = std::chrono::steady_clock::now();
  auto st = SetupTailscaleServe({}, *c, l.log, 31225);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      "Tailscale Serve needs HTTPS consent before it can continue. Open "
      "https://login.tailscale.com/f/serve?node=5imh057, enable MagicDNS and HTTPS certificates for the "
      "tailnet, then re-run 'vorl server install'");
  // Reported, not asserted strictly: the command is stopped on the consent
  // line, far sooner than its 30-second limit.
  std::cout << "consent detected after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_LT(took, 15s);
  EXPECT_EQ(hostProcesses(*host, "tailscale serve"), "");
  EXPECT_FALSE(host->ReadFile("/run/simhost/state/tailscale/serve"));
}

}  // namespace
}  // namespace vorl::steps
