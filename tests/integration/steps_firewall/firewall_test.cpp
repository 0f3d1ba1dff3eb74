// The firewall steps on the simulated host with its real iptables and ufw,
// reached over a real SSH client from a client namespace whose connections
// cross the host's PREROUTING chain: port 22 keeps reaching the system sshd
// until the gateway serves, then reaches the gateway; re-runs add no rule
// and leave before.rules byte-identical; the real iptables-restore (both
// backends) accepts what the steps write, and UFW loads it.
#include "steps/firewall.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/strings.h"
#include "remote/logger.h"
#include "support/simhost.h"
#include "support/simhost_client.h"
#include "support/sshd.h"

namespace vorl::steps {
namespace {

using simhost::Host;
using simhost::HostClient;
using ::testing::HasSubstr;
using ::testing::Not;

[[maybe_unused]] ::testing::Environment* const g_guard =
    ::testing::AddGlobalTestEnvironment(new simhost::MachineGuard);

const core::Context& bg() {
  static const core::Context ctx = core::Context::Background();
  return ctx;
}

// A logger writing to a file of its own, so a test can see which commands
// a run made ("[DONE]" / "[FAIL]" lines are commands that change something;
// checks are not logged).
class LogFile {
 public:
  LogFile()
      : log_(::open(dir_.file("install.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600),
             dir_.file("install.log"), false) {}
  const remote::Logger& operator*() const { return log_; }
  /// The command lines logged since the last call.
  std::vector<std::string> NewCommands() {
    const std::string text = sshtest::ReadText(log_.Path()).value_or("");
    std::vector<std::string> out;
    for (const auto& line : core::Lines(text.substr(seen_)))
      if (line.find("[DONE]") != std::string::npos || line.find("[FAIL]") != std::string::npos)
        out.push_back(line.substr(9));
    seen_ = text.size();
    return out;
  }

 private:
  sshtest::TempDir dir_{"vorl-fw-log-"};
  remote::Logger log_;
  size_t seen_ = 0;
};

std::string exec(const Host& h, const std::string& cmd) {
  auto r = h.Exec(cmd);
  EXPECT_TRUE(r) << cmd;
  if (!r) return "";
  EXPECT_EQ(r->exitCode, 0) << cmd << ": " << r->err;
  return r->out;
}

// The rules of a table without counters.
std::string rules(const Host& h, const std::string& table) { return exec(h, "iptables -t " + table + " -S"); }

// What a new SSH login on port 22 (from the client namespace) sees as $VIA:
// empty from the system sshd, "gateway" from the stub gateway.
std::string loginVia(const Host& h) {
  auto r = h.Ssh("root", "echo \"via:$VIA\"");
  EXPECT_TRUE(r);
  if (!r) return "no connection";
  if (r->exitCode != 0) return "login failed: " + r->err;
  return r->out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// before.rules as UFW will load it is accepted by iptables-restore in test
// mode, on the nft backend and on the legacy one (which also checks that
// every chain a rule jumps to exists).
void expectRestorable(const Host& h, const std::string& rulesText) {
  ASSERT_TRUE(h.WriteFile("/tmp/before.rules.test", beforeRulesTestInput(rulesText), 0600));
  for (const char* tool : {"iptables-nft-restore", "iptables-legacy-restore"}) {
    auto r = h.Exec(std::string("command -v ") + tool + " >/dev/null || exit 0; " + tool +
                    " --test < /tmp/before.rules.test");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 0) << tool << ": " << r->err;
  }
}

// A stub of the platform's SSH gateway: a second real sshd on port 2200
// whose sessions see VIA=gateway, and a key program that prints a key.
void startGateway(const Host& h) {
  exec(h,
       "mkdir -p /usr/local/lib/vorl && printf '#!/bin/sh\\necho ssh-ed25519 "
       "AAAAC3NzaC1lZDI1NTE5AAAAIEf6cqQ5oNBGUFNDyFlSBgZ3Udi02sULLSIUmM2qqvp1 admin\\n' > "
       "/usr/local/lib/vorl/vorl-auth && chmod 755 /usr/local/lib/vorl/vorl-auth");
  exec(h,
       "sed -e 's/^Port .*/Port 2200/' -e 's/^SetEnv /SetEnv VIA=gateway /' /etc/ssh/sshd_config > "
       "/etc/ssh/sshd_config_gateway && /usr/sbin/sshd -f /etc/ssh/sshd_config_gateway -o "
       "PidFile=/run/sshd-gateway.pid -E /run/sshd-gateway.log");
  exec(h, "for i in $(seq 200); do ss -Hltn 'sport = :2200' | grep -q . && exit 0; sleep 0.01; done; exit 1");
}

TEST(FirewallSteps, Port22ReachesTheGatewayOnlyOnceItServesAndReRunsChangeNothing) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost({.network = simhost::Network::kVeth});
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  LogFile log;
  const std::string stock = host->ReadFile("/etc/ufw/before.rules").value_or("");
  ASSERT_THAT(stock, HasSubstr(":ufw-before-forward - [0:0]"));

  // "Firewall rules" and "Firewall persistence": the system sshd still
  // answers on port 22.
  ASSERT_TRUE(SetupIptables(bg(), *c, *log));
  ASSERT_TRUE(WriteUFWBeforeRules(bg(), *c, *log, Mode::Public));
  EXPECT_EQ(loginVia(*host), "via:\n");
  EXPECT_THAT(rules(*host, "nat"), Not(HasSubstr("2200")));
  const std::string persisted = host->ReadFile("/etc/ufw/before.rules").value_or("");
  EXPECT_EQ(persisted, buildBeforeRules(stock, Mode::Public, false));
  EXPECT_EQ(exec(*host, "stat -c '%a %U:%G' /etc/ufw/before.rules"), "640 root:root\n");
  expectRestorable(*host, persisted);
  EXPECT_EQ(exec(*host, "ls -a /etc/ufw | grep -c vorl-write || true"), "0\n") << "no temporary file left";
  EXPECT_EQ(log.NewCommands().size(), 19u) << "17 rules, validation, installation";

  // A second run: every rule is found, nothing is added or written.
  const std::string nat = rules(*host, "nat"), filter = rules(*host, "filter");
  const auto changed = host->ChangedFiles();
  ASSERT_TRUE(SetupIptables(bg(), *c, *log));
  ASSERT_TRUE(WriteUFWBeforeRules(bg(), *c, *log, Mode::Public));
  EXPECT_THAT(log.NewCommands(), ::testing::IsEmpty());
  EXPECT_EQ(rules(*host, "nat"), nat);
  EXPECT_EQ(rules(*host, "filter"), filter);
  EXPECT_EQ(host->ReadFile("/etc/ufw/before.rules").value_or(""), persisted);
  EXPECT_EQ(host->ChangedFiles(), changed);

  // Nothing serves on 2200 yet: the redirect is refused and nothing changes.
  auto refused = SetupSshRedirect(bg(), *c, *log, Mode::Public);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("SSH gateway not serving (sshd=false, auth=false)"));
  EXPECT_EQ(rules(*host, "nat"), nat);
  EXPECT_EQ(host->ReadFile("/etc/ufw/before.rules").value_or(""), persisted);
  EXPECT_EQ(loginVia(*host), "via:\n");

  // Once the gateway serves, port 22 reaches it, live and in before.rules;
  // and the redirect can be taken back, which gives port 22 to the system
  // sshd again (what a failed hand-over does).
  startGateway(*host);
  log.NewCommands();
  ASSERT_TRUE(SetupSshRedirect(bg(), *c, *log, Mode::Public));
  EXPECT_EQ(loginVia(*host), "via:gateway\n");
  // IPv6 as IPv4: the gateway listens there too, so port 22 goes to it, live
  // and in before6.rules (checked by ip6tables-restore before it was written).
  ASSERT_THAT(exec(*host, "ss -6 -tln"), HasSubstr(":2200 "));
  EXPECT_THAT(exec(*host, "ip6tables -t nat -S PREROUTING"),
              HasSubstr("--dport 22 -j REDIRECT --to-ports 2200"));
  const std::string v6 = host->ReadFile("/etc/ufw/before6.rules").value_or("");
  EXPECT_THAT(v6, HasSubstr("-A PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2200"));
  ASSERT_TRUE(RemoveSshRedirect(bg(), *c, *log, Mode::Public));
  EXPECT_EQ(loginVia(*host), "via:\n");
  EXPECT_EQ(host->ReadFile("/etc/ufw/before.rules").value_or(""), persisted);
  EXPECT_THAT(rules(*host, "nat"), Not(HasSubstr("--to-ports 2200")));
  EXPECT_THAT(exec(*host, "ip6tables -t nat -S PREROUTING"), Not(HasSubstr("2200")));
  EXPECT_THAT(host->ReadFile("/etc/ufw/before6.rules").value_or(""), Not(HasSubstr("2200")));
  log.NewCommands();
  ASSERT_TRUE(SetupSshRedirect(bg(), *c, *log, Mode::Public));
  EXPECT_EQ(loginVia(*host), "via:gateway\n");
  const std::string redirected = host->ReadFile("/etc/ufw/before.rules").value_or("");
  EXPECT_EQ(redirected, buildBeforeRules(stock, Mode::Public, true));
  expectRestorable(*host, redirected);
  EXPECT_EQ(count(rules(*host, "nat"), "--to-ports 2200"), 1u);

  // Re-running any of the three keeps the redirect and changes nothing.
  log.NewCommands();
  const std::string natAfter = rules(*host, "nat");
  ASSERT_TRUE(SetupIptables(bg(), *c, *log));
  ASSERT_TRUE(WriteUFWBeforeRules(bg(), *c, *log, Mode::Public));
  ASSERT_TRUE(SetupSshRedirect(bg(), *c, *log, Mode::Public));
  EXPECT_THAT(log.NewCommands(), ::testing::IsEmpty());
  EXPECT_EQ(rules(*host, "nat"), natAfter);
  EXPECT_EQ(host->ReadFile("/etc/ufw/before.rules").value_or(""), redirected);

  // UFW enabled: it loads the written file (the forward rules appear in its
  // chain) and port 22 still reaches the gateway through the opened 2200.
  ASSERT_TRUE(SetupUFW(bg(), *c, *log, Mode::Public));
  EXPECT_THAT(exec(*host, "ufw status"), HasSubstr("Status: active"));
  EXPECT_THAT(rules(*host, "filter"), HasSubstr("-A ufw-before-forward -s 10.0.4.0/24 -j DROP"));
  EXPECT_EQ(loginVia(*host), "via:gateway\n");
  // Enabling UFW loaded the nat section on top of the live rules; one copy
  // of each is left, and enabling again changes nothing.
  const std::string natEnabled = rules(*host, "nat");
  std::vector<std::string> lines = core::Lines(natEnabled);
  EXPECT_EQ(lines.size(), 4 + 12u) << "policies and the vorl rules: " << natEnabled;
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(std::adjacent_find(lines.begin(), lines.end()), lines.end()) << natEnabled;
  ASSERT_TRUE(SetupUFW(bg(), *c, *log, Mode::Public));
  EXPECT_EQ(rules(*host, "nat"), natEnabled);
  // What the verification at the end of an install checks.
  EXPECT_TRUE(checkIptablesRule(bg(), *c, kSshRedirectRule));
}

TEST(FirewallSteps, CiKeepsPort22AndRulesUfwLoadedAreNotAddedAgain) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost({.network = simhost::Network::kVeth});
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  LogFile log;

  // UFW first: it loads the rules from before.rules, after which "Firewall
  // rules" finds every one of them (the filter rules in ufw-before-forward)
  // and adds nothing.
  ASSERT_TRUE(WriteUFWBeforeRules(bg(), *c, *log, Mode::CI));
  ASSERT_TRUE(SetupSshRedirect(bg(), *c, *log, Mode::CI));
  ASSERT_TRUE(SetupUFW(bg(), *c, *log, Mode::CI));
  log.NewCommands();
  ASSERT_TRUE(SetupIptables(bg(), *c, *log));
  EXPECT_THAT(log.NewCommands(), ::testing::IsEmpty());
  EXPECT_THAT(exec(*host, "iptables -S FORWARD"), Not(HasSubstr("10.0.4.0/24")));

  const std::string written = host->ReadFile("/etc/ufw/before.rules").value_or("");
  EXPECT_THAT(written, Not(HasSubstr("2200")));
  EXPECT_THAT(rules(*host, "nat"), Not(HasSubstr("2200")));
  EXPECT_THAT(exec(*host, "ufw status"), ::testing::ContainsRegex("\n22/tcp +LIMIT"));
  expectRestorable(*host, written);
  EXPECT_EQ(loginVia(*host), "via:\n");
}

}  // namespace
}  // namespace vorl::steps
