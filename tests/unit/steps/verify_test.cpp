// Post-install verification on the recording fake: which checks each mode
// runs and in which order, how an answer turns into a pass or a failure
// (outputs compared trimmed, the firewall fallback chain, the health code,
// commands that cannot run), Livepatch as advice, the log lines, and the
// formatter's layout byte for byte.
#include "steps/verify.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "core/strings.h"
#include "support/fake_remote_runner.h"
#include "support/sshd.h"

namespace vorl::steps {
namespace {

using sshtest::FakeRemoteRunner;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::Not;

// Every check of a public install, in order.
const std::vector<std::string> kPublicChecks = {
    "vorl service running",
    "health endpoint responds",
    "vorlbr0 network exists",
    "vorlbr0 IP is 10.0.4.1/24",
    "vorl Incus profile exists",
    "subuid range for idmap isolation",
    "NAT PREROUTING proxy redirect",
    "NAT PREROUTING DNS redirect (53->5353)",
    "NAT PREROUTING SSH redirect (22->2200)",
    "FORWARD DROP for vorl subnet",
    "admin-github-user file exists",
    "admin-keys-cache exists and non-empty",
    "admin-keys-cache permissions (600:vorl)",
    "vorl-auth returns keys for admin user",
    "sshd_config_vorl allows system user fallthrough",
    "libnss-extrausers installed",
    "nsswitch.conf has extrausers",
    "/var/lib/extrausers/passwd owned by vorl",
    "vorl-auth exists and executable",
    "vorl-connect exists and executable",
    "vorl-sshd service active",
    "vorl-sshd listening on port 2200",
    "br_netfilter active",
    "net.ipv4.ip_forward = 1",
    "net.bridge.bridge-nf-call-iptables = 1",
    ".env file exists (mode 600)",
    "/opt/vorl owned by vorl",
    ".data directory exists",
    "unattended-upgrades enabled",
    "fail2ban running",
    "Caddy service running",
    "Ubuntu Livepatch",
};

// The public list without twelve entries: the service and health checks, the SSH redirect, the key
// cache, vorl-auth, vorl-connect and vorl-sshd checks, and Caddy. What remains keeps its relative
// order, and the order matters because the result names are compared element by element.
const std::vector<std::string> kCIChecks = {
    "vorlbr0 network exists",
    "vorlbr0 IP is 10.0.4.1/24",
    "vorl Incus profile exists",
    "subuid range for idmap isolation",
    "NAT PREROUTING proxy redirect",
    "NAT PREROUTING DNS redirect (53->5353)",
    "FORWARD DROP for vorl subnet",
    "admin-github-user file exists",
    "libnss-extrausers installed",
    "nsswitch.conf has extrausers",
    "/var/lib/extrausers/passwd owned by vorl",
    "br_netfilter active",
    "net.ipv4.ip_forward = 1",
    "net.bridge.bridge-nf-call-iptables = 1",
    ".env file exists (mode 600)",
    "/opt/vorl owned by vorl",
    ".data directory exists",
    "unattended-upgrades enabled",
    "fail2ban running",
    "Ubuntu Livepatch",
};

// Answers of a finished host (every other command exits 0 with no output).
void finishedHost(FakeRemoteRunner& f) {
  // Matches on the curl format text rather than the whole command, so the rule holds whatever URL
  // the command asks for.
  f.OnContains("-w '%{http_code}'", {"200", "", 0});
  f.On("sudo incus network get vorlbr0 ipv4.address", {"10.0.4.1/24\n", "", 0});
  // The '\'' runs are part of the recorded text: this stat travels inside sh -c '...', so its own
  // quotes arrive escaped. The ownership stat below is sent with plain quotes and needs its own
  // rule.
  f.OnContains("stat -c '\\''%a:%U'\\'' /home/vorl/.cache/vorl/admin-keys-cache", {"600:vorl\n", "", 0});
  f.OnContains("stat -c '%U'", {"vorl\n", "", 0});
  // One prefix serves both the ip_forward and the bridge-nf-call-iptables checks. The trailing
  // newline is deliberate here and above: it only passes if outputs are trimmed before they are
  // compared.
  f.OnPrefix("sudo sysctl -n ", {"1\n", "", 0});
  // Each line reads user:first id:count, so root is given 1000000000 ids starting at 100000.
  f.SetFile("/etc/subuid", "root:100000:1000000000\n");
  f.SetFile("/etc/subgid", "root:100000:1000000000\n");
}

std::vector<std::string> names(const std::vector<VerificationResult>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.Name);
  return out;
}

// Looks at Passed alone, so an advisory result that did not pass is in the set too. An empty set
// therefore also proves that Livepatch passed and was not merely noted.
std::set<std::string> failed(const std::vector<VerificationResult>& rs) {
  std::set<std::string> out;
  for (const auto& r : rs)
    if (!r.Passed) out.insert(r.Name);
  return out;
}

TEST(Verify, EachModeRunsItsChecksInOrderAndAFinishedHostPassesThemAll) {
  std::vector<std::string> tailscale = kPublicChecks;
  // Index 30 is "Caddy service running", the last entry before Livepatch. A check added or removed
  // above it in the public list shifts this index, which must then be changed with it.
  tailscale[30] = "Tailscale connected";
  struct Case {
    Mode mode;
    // A reference, so the vectors must outlive the loop; the two constants and the local copy all
    // do.
    const std::vector<std::string>& want;
  };
  for (const auto& c :
       {Case{Mode::Public, kPublicChecks}, Case{Mode::Tailscale, tailscale}, Case{Mode::CI, kCIChecks}}) {
    SCOPED_TRACE(ModeName(c.mode));
    // A new fake for each mode, so that neither rules nor recorded commands carry over from the
    // one before.
    FakeRemoteRunner f;
    finishedHost(f);
    auto rs = VerifyInstallation(core::Context::Background(), f, remote::Logger(), c.mode);
    EXPECT_THAT(names(rs), ElementsAreArray(c.want));
    EXPECT_THAT(failed(rs), ::testing::IsEmpty());
    // A passing Livepatch check must look like any other pass: the advisory flag and its hint
    // belong only to the result that did not pass.
    for (const auto& r : rs) {
      EXPECT_FALSE(r.Advisory) << r.Name;
      EXPECT_EQ(r.Detail, "") << r.Name;
    }
  }
  // Pins the lists themselves: a check dropped from both the code and the expected names would
  // still match above, but not here.
  EXPECT_EQ(kPublicChecks.size(), 32u);
  EXPECT_EQ(kCIChecks.size(), 20u);
}

// Each case spoils one or two answers on an otherwise finished host and compares the whole set of
// failures, so it shows both that the right check fails and that no other check is affected.
TEST(Verify, AnswersThatFailACheck) {
  using Rule = std::function<void(FakeRemoteRunner&)>;
  // Captures by copy because the rule is stored in the case table and runs after this call's
  // parameters are gone.
  auto answer = [](std::string needle, ssh::CommandOutput out) -> Rule {
    return [=](FakeRemoteRunner& f) { f.OnContains(needle, out); };
  };
  // Yields an error in place of an exit status, which is how a command that never ran differs from
  // one that ran and failed. The check must count it as a failure rather than abort the run.
  auto broken = [](std::string needle) -> Rule {
    return [=](FakeRemoteRunner& f) {
      f.When([=](const std::string& c) { return c.find(needle) != std::string::npos; },
             {ssh::CommandOutput{}, core::Error("the SSH master is gone"), false});
    };
  };
  struct Case {
    const char* what;
    std::vector<Rule> rules;
    std::set<std::string> want;  // the checks that fail
  };
  // The needle decides how many checks a case reaches: the localhost URL occurs in both the
  // service and the health commands, so two checks fail, while the http_code text occurs only in
  // the health command. In the case with DROP only in ufw's chain, the FORWARD query exits 1, the
  // ufw query gets the fake's default exit 0, and so nothing fails.
  const Case cases[] = {
      {"the health endpoint answers no status code",
       {answer("-w '%{http_code}'", {"000", "", 0})},
       {"health endpoint responds"}},
      {"the health endpoint answers an error status",
       {answer("-w '%{http_code}'", {"500", "", 22})},
       {"health endpoint responds"}},
      {"the platform does not answer at all",
       {answer("http://localhost:31225/", {"000", "", 7})},
       {"vorl service running", "health endpoint responds"}},
      {"the bridge has another address",
       {answer("ipv4.address", {"10.0.4.1/16\n", "", 0})},
       {"vorlbr0 IP is 10.0.4.1/24"}},
      {"the right address from a command that failed",
       {answer("ipv4.address", {"10.0.4.1/24\n", "", 1})},
       {"vorlbr0 IP is 10.0.4.1/24"}},
      {"a command that cannot run", {broken("ipv4.address")}, {"vorlbr0 IP is 10.0.4.1/24"}},
      {"the subnet's DROP rule only in ufw's forward chain",
       {answer("iptables -C FORWARD ", {"", "", 1})},
       {}},
      {"the subnet's DROP rule in neither chain",
       {answer("iptables -C FORWARD ", {"", "", 1}), answer("iptables -C ufw-before-forward ", {"", "", 1})},
       {"FORWARD DROP for vorl subnet"}},
      {"the key cache readable by others",
       {answer("%a:%U", {"644:vorl\n", "", 0})},
       {"admin-keys-cache permissions (600:vorl)"}},
      {"the key cache owned by root",
       {answer("%a:%U", {"600:root\n", "", 0})},
       {"admin-keys-cache permissions (600:vorl)"}},
      {"extrausers owned by root",
       {answer("/var/lib/extrausers/passwd", {"root\n", "", 0})},
       {"/var/lib/extrausers/passwd owned by vorl"}},
      {"forwarding off", {answer("net.ipv4.ip_forward", {"0\n", "", 0})}, {"net.ipv4.ip_forward = 1"}},
      {"bridge filtering unknown",
       {answer("sysctl -n net.bridge.bridge-nf-call-iptables", {"", "sysctl: cannot stat\n", 255})},
       {"net.bridge.bridge-nf-call-iptables = 1"}},
      {"Caddy inactive",
       {answer("systemctl is-active caddy", {"inactive\n", "", 3})},
       {"Caddy service running"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRemoteRunner f;
    for (const auto& rule : c.rules) rule(f);  // the case's rules win over the finished host's
    finishedHost(f);
    auto rs = VerifyInstallation(core::Context::Background(), f, remote::Logger(), Mode::Public);
    // A failure does not cut the run short: the checks after it still report.
    EXPECT_EQ(rs.size(), 32u);
    EXPECT_EQ(failed(rs), c.want);
  }
}

// Looks at the recorded commands instead of the results, because the fake answers an unknown
// command with exit 0: a lost sudo or a looser pattern could still pass in the tests above.
TEST(Verify, FilesPrivateToVorlAreExaminedAsRootAndTheGatewayPortExactly) {
  FakeRemoteRunner f;
  finishedHost(f);
  VerifyInstallation(core::Context::Background(), f, remote::Logger(), Mode::Public);
  const auto cmds = f.Commands();
  // /home/vorl/.cache/vorl is 0700: a sudo user other than root could not
  // see into it, so these run through sudo.
  EXPECT_THAT(cmds, Contains("sudo test -s /home/vorl/.cache/vorl/admin-keys-cache"));
  // Once the shell has undone the quoting, root runs stat -c '%a:%U' on the cache file.
  EXPECT_THAT(cmds, Contains("sudo sh -c 'stat -c '\\''%a:%U'\\'' /home/vorl/.cache/vorl/admin-keys-cache "
                             "2>/dev/null'"));
  // The space after the port is part of the pattern: ":2200 " does not match a listener on 22001.
  // Wrapping the pipeline in sh -c puts both ss and grep under sudo.
  EXPECT_THAT(cmds, Contains("sudo sh -c 'ss -tlnp | grep -q '\\'':2200 '\\'''"));
  EXPECT_THAT(cmds,
              Contains("sudo sh -c 'test -f /opt/vorl/.env && stat -c '\\''%a'\\'' /opt/vorl/.env | grep "
                       "-qx '\\''600'\\'''"));
  // The ufw chain is only asked when the FORWARD chain has no rule.
  EXPECT_THAT(cmds, Not(Contains(::testing::HasSubstr("ufw-before-forward"))));
}

// One real failure, fail2ban, stands beside the missing Livepatch so that the two outcomes can be
// told apart: 20 results give 18 passed and 1 failed, and the note is the one left over.
TEST(Verify, WithoutLivepatchANoteThatCountsNeitherWay) {
  sshtest::TempDir dir;
  const std::string path = dir.file("log");
  std::vector<VerificationResult> rs;
  {
    FakeRemoteRunner f;
    f.On("snap list canonical-livepatch 2>/dev/null", {"", "error: no matching snaps installed\n", 1});
    f.OnContains("pro status", {"", "", 1});
    f.On("sudo systemctl is-active fail2ban", {"inactive\n", "", 3});
    finishedHost(f);
    // Declared inside the block so that the logger is destroyed, and its trailer written, before
    // the file is read below.
    remote::Logger log(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600), path, false);
    rs = VerifyInstallation(core::Context::Background(), f, log, Mode::CI);
  }
  ASSERT_EQ(rs.size(), 20u);
  // The detail begins with a space because it is appended straight to the name, both in the log
  // and in the formatted text.
  EXPECT_EQ(rs.back(),
            (VerificationResult{.Name = "Ubuntu Livepatch",
                                .Passed = false,
                                .Advisory = true,
                                .Detail = " (advisory: enable via 'sudo pro attach <token> && sudo pro "
                                          "enable livepatch')"}));
  EXPECT_EQ(TallyVerification(rs), (VerificationTally{.Passed = 18, .Failed = 1}));

  // Strips the leading HH:MM:SS so that the lines can be compared whatever the time of the run.
  static const std::regex stamp("^[0-9]{2}:[0-9]{2}:[0-9]{2} ");
  std::vector<std::string> lines;
  for (const auto& l : core::Lines(*sshtest::ReadText(path)))
    lines.push_back(std::regex_replace(l, stamp, ""));
  // The logger's trailer (an empty line and "Finished: ...") ends the file.
  ASSERT_EQ(lines.size(), 1 + 20 + 1 + 2u);
  EXPECT_EQ(lines[0], "[STEP] Verify installation");
  EXPECT_EQ(lines[1], "[INFO]   PASS: vorlbr0 network exists");
  EXPECT_EQ(lines[19], "[INFO]   FAIL: fail2ban running");
  EXPECT_EQ(
      lines[20],
      "[INFO]   NOTE: Ubuntu Livepatch (advisory: enable via 'sudo pro attach <token> && sudo pro enable "
      "livepatch')");
  EXPECT_EQ(lines[21], "[INFO] Verification: 18 passed, 1 failed");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("[INFO]   PASS: "); }),
            18);
}

// Passed is considered first, then Advisory; a result with neither is a FAIL. In the mixed case
// four results give 1 passed and 2 failed, since the note is printed but not counted. An empty
// list still prints the blank line and the totals.
TEST(Verify, FormatResults) {
  const VerificationResult note{
      .Name = "Ubuntu Livepatch",
      .Advisory = true,
      .Detail = " (advisory: enable via 'sudo pro attach <token> && sudo pro enable livepatch')"};
  struct Case {
    const char* what;
    std::vector<VerificationResult> in;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", {}, "\n  0 passed, 0 failed\n"},
      {"all passed",
       {{.Name = "vorl service running", .Passed = true}, {.Name = "fail2ban running", .Passed = true}},
       "  OK vorl service running\n"
       "  OK fail2ban running\n"
       "\n"
       "  2 passed, 0 failed\n"},
      {"a failure and a note, neither counted as passed; the note not counted as failed",
       {{.Name = "vorl service running", .Passed = true},
        {.Name = "fail2ban running"},
        note,
        {.Name = "custom", .Detail = " (why)"}},
       "  OK vorl service running\n"
       "  FAIL fail2ban running\n"
       "  NOTE Ubuntu Livepatch (advisory: enable via 'sudo pro attach <token> && sudo pro enable "
       "livepatch')\n"
       "  FAIL custom (why)\n"
       "\n"
       "  1 passed, 2 failed\n"},
      {"a passed result shows no detail",
       {{.Name = "Ubuntu Livepatch", .Passed = true, .Detail = " (ignored)"}},
       "  OK Ubuntu Livepatch\n"
       "\n"
       "  1 passed, 0 failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FormatVerificationResults(c.in), c.want);
  }
}

}  // namespace
}  // namespace vorl::steps
