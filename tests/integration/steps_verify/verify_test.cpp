// Pre-install checks and post-install verification against the simulated
// host over a real SSH client. Preflight: real df and meminfo output,
// a small disk, small memory, blocked and reachable endpoints, a lost
// connection. Verification: a host prepared to look finished passes every
// check in each mode, without changing a file or making a changing stub
// call; each check fails when its fact is taken away. MachineGuard checks
// that this machine was left alone.
#include "steps/verify.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "steps/preflight.h"
#include "support/simhost.h"
#include "support/simhost_client.h"
#include "support/sshd.h"

namespace vorl::steps {
namespace {

using simhost::Host;
using simhost::HostClient;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// googletest takes ownership of the guard and deletes it, so the pointer is kept only to run this
// registration before main starts the tests. The guard's set-up then precedes the first test and
// its tear-down follows the last one.
[[maybe_unused]] ::testing::Environment* const g_guard =
    ::testing::AddGlobalTestEnvironment(new simhost::MachineGuard);

// One background context serves all tests of this program. It is created at the first call and
// lives until exit, so the returned reference stays valid wherever a check or a client call holds
// it.
const core::Context& bg() {
  static const core::Context ctx = core::Context::Background();
  return ctx;
}

// Reduces results to the names that did not pass, so a test can compare them without regard to
// order. Advisory results are not filtered out: a missing Livepatch would show up here too, which
// is why finishedHost starts with livepatch on.
std::set<std::string> failedChecks(const std::vector<VerificationResult>& rs) {
  std::set<std::string> out;
  for (const auto& r : rs)
    if (!r.Passed) out.insert(r.Name);
  return out;
}

// ---- Preflight ---------------------------------------------------------------

// A df that reports `bytes` free, first on the host's PATH.
void fakeFreeDisk(const Host& h, const std::string& bytes) {
  // The output copies df's own shape, a heading line followed by the figure, because the check has
  // to skip the heading. The ASSERT leaves only this helper when the write fails; the calling test
  // goes on with the failure recorded. A second call overwrites the script, so the latest figure
  // counts.
  ASSERT_TRUE(
      h.WriteFile("/usr/local/sbin/df", "#!/bin/sh\necho '       Avail'\necho '" + bytes + "'\n", 0755));
}

// /proc/meminfo as a machine with `kb` kilobytes would show it: a file
// mounted over it inside the host's own mount namespace.
void fakeMemory(const Host& h, const std::string& kb) {
  // The leading umount removes the mount of an earlier call and is followed by a semicolon, so its
  // failure on the first call does not matter. It keeps at most one file mounted over
  // /proc/meminfo, and a single umount is then enough to bring the real one back.
  simhost::MustExec(h, "umount /proc/meminfo 2>/dev/null; printf 'MemTotal:       " + kb +
                           " kB\\nMemFree:         100000 kB\\n' > /run/meminfo && "
                           "mount --bind /run/meminfo /proc/meminfo");
}

// Runs against the real df and /proc/meminfo, whose figures depend on the machine under the host.
// Only the wording and the presence of a number are compared, never whether the check passed.
TEST(Preflight, RealDiskAndMemoryFiguresParse) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost();
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  auto res = RunCommonPreflight(bg(), *c);
  ASSERT_TRUE(res) << res.error().message();
  // Two system checks and four endpoints make six. Stopping here on a shorter list keeps the
  // indexing below within bounds.
  ASSERT_EQ(res->size(), 6u);
  EXPECT_THAT((*res)[0].Detail, MatchesRegex("[0-9]+ GB free \\(minimum: 20 GB\\)"));
  EXPECT_THAT((*res)[1].Detail, MatchesRegex("[0-9]+ GB \\(minimum: 2 GB\\)"));
}

// Three rounds on one host, each with its own client. The fakes outlive a round, so the order
// counts: the first round needs no address served yet, the second replaces both figures and serves
// addresses, and the third removes the memory mount and breaks the commands themselves.
TEST(Preflight, EachFailureKind) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost();
  ASSERT_TRUE(host);
  const std::string fw = "Check outbound firewall rules or DNS resolution.";
  // Builds the expected result for one endpoint. A reachable endpoint carries an empty hint; an
  // unreachable one carries the advice that goes with its check, which differs between the common
  // endpoints and Tailscale.
  auto conn = [](std::string h, bool ok, std::string detail, std::string hint) {
    return PreflightResult{.Name = std::move(h),
                           .Category = kCategoryConnectivity,
                           .Passed = ok,
                           .Detail = std::move(detail),
                           .Hint = std::move(hint)};
  };

  // 19 GiB free, 1.9 GiB of memory, no outbound HTTPS at all.
  fakeFreeDisk(*host, "20401094656");
  // Figures are cut to whole units, not rounded. 20401094656 bytes are 19 times 1073741824, so 19
  // GB; 1992294 kB divided by 1048576 is about 1.9 and shows as 1 GB, below the minimum of 2.
  fakeMemory(*host, "1992294");
  {
    HostClient c(*host, Host::kSudoUser);
    ASSERT_TRUE(c);
    auto res = RunCommonPreflight(bg(), *c);
    // Too little disk or memory and blocked endpoints are findings, not errors: the call still
    // succeeds and carries them all in its list. Only a command that cannot be run over the
    // connection makes it fail, as the second round shows.
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_THAT(
        *res, ElementsAre(PreflightResult{.Name = "Disk space",
                                          .Category = kCategorySystem,
                                          .Detail = "19 GB free (minimum: 20 GB)",
                                          .Hint = "Free up space or expand the volume before proceeding."},
                          PreflightResult{.Name = "Memory",
                                          .Category = kCategorySystem,
                                          .Detail = "1 GB (minimum: 2 GB)",
                                          .Hint = "Add more RAM or use a larger instance type."},
                          conn("github.com", false, "Unreachable — GitHub (releases, SSH keys)", fw),
                          conn("archive.ubuntu.com", false, "Unreachable — Ubuntu packages", fw),
                          conn("deb.nodesource.com", false, "Unreachable — Node.js repository", fw),
                          conn("images.linuxcontainers.org", false, "Unreachable — Incus base images", fw)));
    // The text keeps the order of the results and prints a heading where the category changes.
    // Names are padded to 26 columns: github.com has 10 characters and gets 16 spaces, while
    // images.linuxcontainers.org has exactly 26 and gets none. The hints are not part of this
    // text.
    EXPECT_EQ(FormatPreflightResults(*res),
              "Pre-flight checks\n"
              "\n"
              "  System\n"
              "  ✗ Disk space                19 GB free (minimum: 20 GB)\n"
              "  ✗ Memory                    1 GB (minimum: 2 GB)\n"
              "\n"
              "  Connectivity\n"
              "  ✗ github.com                Unreachable — GitHub (releases, SSH keys)\n"
              "  ✗ archive.ubuntu.com        Unreachable — Ubuntu packages\n"
              "  ✗ deb.nodesource.com        Unreachable — Node.js repository\n"
              "  ✗ images.linuxcontainers.orgUnreachable — Incus base images\n");
    // The Tailscale probe returns a plain list instead of a value or an error, so whatever goes
    // wrong has to appear inside its single result.
    EXPECT_THAT(RunTailscaleModePreflight(bg(), *c),
                ElementsAre(conn("login.tailscale.com", false, "Unreachable",
                                 "Tailscale requires outbound HTTPS to its coordination server.")));
  }

  // Exactly the minimums; three of the four hosts and Tailscale answer.
  fakeFreeDisk(*host, "21474836480");
  // 2097152 kB is exactly 2 times 1048576, and the disk figure above is 20 times 1073741824. Both
  // checks pass below, which pins the comparison as at least the minimum, not more than it.
  fakeMemory(*host, "2097152");
  // Leaving images.linuxcontainers.org out puts a failed endpoint next to passed ones in the same
  // category, so the marks are shown to be set per result and not per category.
  for (const char* url : {"https://github.com/", "https://archive.ubuntu.com/", "https://deb.nodesource.com/",
                          "https://login.tailscale.com/"})
    ASSERT_TRUE(host->ServeUrl(url, "ok\n"));
  {
    // A client of its own for this round, because the round ends by closing the connection. The
    // next round opens another one.
    HostClient c(*host, Host::kSudoUser);
    ASSERT_TRUE(c);
    auto res = RunCommonPreflight(bg(), *c);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(FormatPreflightResults(*res),
              "Pre-flight checks\n"
              "\n"
              "  System\n"
              "  ✓ Disk space                20 GB free (minimum: 20 GB)\n"
              "  ✓ Memory                    2 GB (minimum: 2 GB)\n"
              "\n"
              "  Connectivity\n"
              "  ✓ github.com                Reachable\n"
              "  ✓ archive.ubuntu.com        Reachable\n"
              "  ✓ deb.nodesource.com        Reachable\n"
              "  ✗ images.linuxcontainers.orgUnreachable — Incus base images\n");
    EXPECT_THAT(RunTailscaleModePreflight(bg(), *c),
                ElementsAre(conn("login.tailscale.com", true, "Reachable", "")));

    // The connection is lost: the disk check cannot run, which stops the
    // checks with an error; the Tailscale probe reports it as its outcome.
    ASSERT_TRUE(c->Close());
    auto lost = RunCommonPreflight(bg(), *c);
    ASSERT_FALSE(lost);
    EXPECT_THAT(lost.error().message(), StartsWith("checking disk space: "));
    auto ts = RunTailscaleModePreflight(bg(), *c);
    // The size is asserted first since the next lines read element 0.
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_FALSE(ts[0].Passed);
    // The wording separates a probe that could not run from one that ran and got no answer. The
    // first round got Unreachable with advice about outbound HTTPS; here the detail begins
    // differently and the hint points at the SSH connection.
    EXPECT_THAT(ts[0].Detail, StartsWith("Check failed — "));
    EXPECT_EQ(ts[0].Hint, "SSH connection to the host may have been interrupted.");
  }

  // The memory command fails; df prints something that is no number.
  ASSERT_TRUE(host->WriteFile("/usr/local/sbin/df", "#!/bin/sh\necho '       Avail'\necho '-'\n", 0755));
  // Brings the real /proc/meminfo back, so the memory failure below comes from the replaced awk
  // and not from the faked file.
  simhost::MustExec(*host, "umount /proc/meminfo");
  // Shadows the system's awk in the same way as the fake df: it prints nothing and exits with 2.
  // The memory check therefore meets a failing command, while the disk check meets a command that
  // succeeds with unusable output.
  ASSERT_TRUE(host->WriteFile("/usr/local/sbin/awk", "#!/bin/sh\nexit 2\n", 0755));
  {
    HostClient c(*host, Host::kSudoUser);
    ASSERT_TRUE(c);
    auto res = RunCommonPreflight(bg(), *c);
    // With the connection intact, neither a failing command nor unreadable output stops the run.
    // Each becomes a result with its own detail, could not parse against could not check, and a
    // hint naming the command to try by hand.
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ((*res)[0].Detail, "Could not parse available disk space");
    EXPECT_EQ((*res)[0].Hint, "Check disk space manually with: df -h /");
    EXPECT_EQ((*res)[1].Detail, "Could not check total memory");
    EXPECT_EQ((*res)[1].Hint, "Check memory manually with: free -h");
  }
}

// ---- Verification ------------------------------------------------------------

// Everything the checks look for on a finished public install.
constexpr const char* kFinishedHost = R"SH(set -e
useradd --system --shell /bin/bash --home-dir /home/vorl --create-home vorl
chmod 755 /home/vorl
incus admin init --minimal
incus network create vorlbr0 ipv4.address=10.0.4.1/24
incus profile create vorl
for f in /etc/subuid /etc/subgid; do sed -i '/^root:/d' $f; echo root:100000:1000000000 >> $f; done
iptables -t nat -A PREROUTING -s 10.0.4.0/24 -p tcp -j REDIRECT --to-ports 3128
iptables -t nat -A PREROUTING -s 10.0.4.0/24 -p udp --dport 53 -j REDIRECT --to-ports 5353
iptables -t nat -A PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2200
iptables -A FORWARD -s 10.0.4.0/24 -j DROP
mkdir -p /usr/local/lib/vorl
echo octocat > /usr/local/lib/vorl/admin-github-user
printf '#!/bin/sh\n[ "$1" = vorl ] && echo "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGFkbWlu admin"\n' > /usr/local/lib/vorl/vorl-auth
printf '#!/bin/sh\nexit 0\n' > /usr/local/lib/vorl/vorl-connect
chmod 755 /usr/local/lib/vorl/vorl-auth /usr/local/lib/vorl/vorl-connect
mkdir -p /home/vorl/.cache/vorl
echo 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGFkbWlu admin' > /home/vorl/.cache/vorl/admin-keys-cache
chown -R vorl:vorl /home/vorl/.cache
chmod 700 /home/vorl/.cache/vorl
chmod 600 /home/vorl/.cache/vorl/admin-keys-cache
printf 'Port 2200\nAuthorizedKeysFile .ssh/authorized_keys\nAuthorizedKeysCommand /usr/local/lib/vorl/vorl-auth %%u\n' > /etc/ssh/sshd_config_vorl
sed -i 's/^passwd:.*/passwd:         files extrausers systemd/' /etc/nsswitch.conf
mkdir -p /var/lib/extrausers
touch /var/lib/extrausers/passwd /var/lib/extrausers/group
chown vorl:vorl /var/lib/extrausers /var/lib/extrausers/passwd /var/lib/extrausers/group
mkdir -p /home/vorl/.config/systemd/user
printf '[Service]\nExecStart=/usr/sbin/sshd -D -f /etc/ssh/sshd_config_vorl\n' > /home/vorl/.config/systemd/user/vorl-sshd.service
chown -R vorl:vorl /home/vorl/.config
su - vorl -c 'systemctl --user enable --now vorl-sshd' >/dev/null
sysctl -qw net.ipv4.ip_forward=1 net.bridge.bridge-nf-call-iptables=1
mkdir -p /opt/vorl/apps/platform/.data
echo 'SESSION_SECRET=x' > /opt/vorl/.env
chmod 600 /opt/vorl/.env
chown vorl /opt/vorl
printf 'APT::Periodic::Update-Package-Lists "1";\nAPT::Periodic::Unattended-Upgrade "1";\n' > /etc/apt/apt.conf.d/20auto-upgrades
mkdir -p /run/simhost/state/tailscale
touch /run/simhost/state/tailscale/connected
)SH";

// A listener on a TCP port (the platform's web port, the gateway's port),
// its process id kept in /run/listen-<port>.pid; returns once it accepts.
std::string listenCommand(int port) {
  // The server gets its own session and no inherited output, so it outlives the command that
  // starts it. The outer parentheses confine exit to a subshell, which lets table rows join these
  // commands with &&. The wait makes up to 100 tries 0.05 seconds apart, about five seconds, then
  // returns 1. The space after the port in the grep matters: without it, a listener on 22000 would
  // count as one on 2200.
  const std::string p = std::to_string(port);
  return "(mkdir -p /run/www && cd /run/www && (setsid python3 -m http.server " + p +
         " --bind 0.0.0.0 >/dev/null 2>&1 & echo $! > /run/listen-" + p +
         ".pid) && for i in $(seq 100); do ss -tln | grep -q ':" + p +
         " ' && exit 0; sleep 0.05; done; exit 1)";
}
std::string stopListenCommand(int port) {
  // Needs the pid file that listenCommand wrote for the same port; if kill fails, the loop is
  // skipped and the result is 1. Waiting until the port no longer shows as listening keeps a check
  // that follows at once from still finding it, and lets a later listenCommand bind it again.
  const std::string p = std::to_string(port);
  return "(kill $(cat /run/listen-" + p + ".pid) && for i in $(seq 100); do ss -tln | grep -q ':" + p +
         " ' || exit 0; sleep 0.05; done; exit 1)";
}

// Builds the state from which both verification tests start. The script runs before the listeners
// and stops at its first failing command, because it sets -e. Null means that some part is
// missing, and callers must test for it.
std::unique_ptr<Host> finishedHost() {
  auto host = simhost::StartHost(
      {.packages = {"incus", "libnss-extrausers", "fail2ban", "caddy", "tailscale"}, .livepatch = true});
  if (!host) return nullptr;
  simhost::MustExec(*host, kFinishedHost);
  simhost::MustExec(*host, listenCommand(31225));
  // The gateway's port is held by a plain web server, apart from the vorl-sshd unit that the
  // script has started in the simulated systemd. The table below can thus take away the unit and
  // the listener one at a time, and each loss fails a different check.
  simhost::MustExec(*host, listenCommand(2200));
  // The set-up steps report trouble as recorded test failures, and this turns them into a null
  // result. A failure recorded earlier in the same test counts as well, so call this function
  // before other expectations.
  if (::testing::Test::HasFailure()) return nullptr;
  return host;
}

// Every changed file of the host with its identity and content digest, so
// that a rewrite with the same bytes shows too.
std::string snapshot(const Host& h) {
  // A regular file yields its path, inode, size, modification time, mode, owner and digest;
  // directories, links and missing paths yield the path and a dash. The list of paths comes from
  // the host's changed files, so a newly touched file adds a line even when its content is not
  // compared.
  std::string paths;
  for (const auto& c : h.ChangedFiles()) paths += " '" + c.path + "'";
  auto r = h.Exec("for f in" + paths +
                  "; do if [ -f \"$f\" ] && [ ! -L \"$f\" ]; then "
                  "printf '%s %s\\n' \"$(stat -c '%n %i %s %y %a %U:%G' \"$f\")\" \"$(md5sum < \"$f\")\"; "
                  "else printf '%s -\\n' \"$f\"; fi; done");
  EXPECT_TRUE(r && r->exitCode == 0);
  return r ? r->out : "";
}

// Stub calls that could change something: all but the read-only queries
// the checks make.
std::vector<std::string> changingCalls(const Host& h) {
  // Works as a list of permitted queries: a call that matches none of them is reported, so a check
  // that starts using a new tool or verb shows up here until it is added. Missing arguments are
  // read as empty words, which match nothing.
  std::vector<std::string> out;
  for (const auto& c : h.StubCalls()) {
    const std::string verb = c.args.empty() ? "" : c.args[0];
    const std::string verb2 = c.args.size() > 1 ? c.args[1] : "";
    // For incus the deciding word is the second one: in "incus network show vorlbr0" the first
    // only names the kind of object. A curl call counts as a query when /dev/null is among its
    // arguments.
    const bool query =
        (c.tool == "systemctl" && (verb == "is-active" || verb == "--user")) ||
        (c.tool == "incus" && (verb2 == "show" || verb2 == "get")) || (c.tool == "dpkg" && verb == "-l") ||
        (c.tool == "tailscale" && verb == "status") || (c.tool == "snap" && verb == "list") ||
        (c.tool == "pro" && verb == "status") ||
        (c.tool == "curl" && std::find(c.args.begin(), c.args.end(), "/dev/null") != c.args.end());
    if (!query) out.push_back(c.Line());
  }
  return out;
}

TEST(Verify, AFinishedHostPassesEveryCheckInEachModeAndNothingChanges) {
  SKIP_WITHOUT_HOSTS();
  auto host = finishedHost();
  ASSERT_TRUE(host);
  // As a sudo user, not root: the install may log in either way.
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  // Preparing the host created a network, a profile and more through the same stubs. Those calls
  // are dropped here so that the list read after the three runs holds the checks' calls alone.
  host->ClearStubCalls();
  const std::string before = snapshot(*host);

  sshtest::TempDir dir;
  // The log is written by the test process on its own machine, not inside the simulated host, so
  // it cannot disturb the comparison of the two snapshots.
  const std::string path = dir.file("install.log");
  {
    // The logger lives only in this block and is gone before the file is read back. All three runs
    // append to the same file.
    remote::Logger log(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600), path, false);
    // The expected number of checks per mode and the name of the last check before Livepatch. CI
    // asks 12 fewer than the other two and ends with fail2ban, a check that Public has as well.
    struct Case {
      Mode mode;
      size_t checks;
      const char* modeCheck;
    };
    for (const auto& m :
         {Case{Mode::Public, 32, "Caddy service running"}, Case{Mode::Tailscale, 32, "Tailscale connected"},
          Case{Mode::CI, 20, "fail2ban running"}}) {
      SCOPED_TRACE(ModeName(m.mode));
      auto rs = VerifyInstallation(bg(), *c, log, m.mode);
      // Must hold before the second-to-last result is read: with fewer than two results that index
      // would wrap around.
      ASSERT_EQ(rs.size(), m.checks);
      EXPECT_THAT(failedChecks(rs), IsEmpty());
      EXPECT_EQ(rs[rs.size() - 2].Name, m.modeCheck);
      EXPECT_EQ(rs.back(), (VerificationResult{.Name = "Ubuntu Livepatch", .Passed = true}));
      EXPECT_THAT(FormatVerificationResults(rs), HasSubstr("  OK Ubuntu Livepatch\n\n  " +
                                                           std::to_string(m.checks) + " passed, 0 failed\n"));
    }
  }
  // Read once after the loop, so it covers the calls of all three modes together, as does the
  // snapshot that follows.
  EXPECT_THAT(changingCalls(*host), IsEmpty());
  EXPECT_EQ(snapshot(*host), before);
  const std::string text = sshtest::ReadText(path).value_or("");
  EXPECT_THAT(text, HasSubstr("[STEP] Verify installation\n"));
  EXPECT_THAT(text, HasSubstr("[INFO]   PASS: vorl-sshd listening on port 2200\n"));
  // Only the CI run has 20 checks, so this line proves that the last run's summary reached the
  // file too.
  EXPECT_THAT(text, HasSubstr("[INFO] Verification: 20 passed, 0 failed\n"));
}

TEST(Verify, EachCheckFailsWithoutItsFact) {
  SKIP_WITHOUT_HOSTS();
  auto host = finishedHost();
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  EXPECT_THAT(failedChecks(VerifyInstallation(bg(), *c, remote::Logger(), Mode::Public)), IsEmpty());
  const std::string cache = "/home/vorl/.cache/vorl/admin-keys-cache";
  // All cases share one host and run in table order, so each restore must undo its take completely
  // or later rows start from a damaged state. The two sets must not overlap: names in fails have
  // to fail, names in ask have to pass.
  struct Case {
    const char* what;
    std::string take;                // run as root before verifying
    std::string restore;             // run as root afterwards
    std::set<std::string> fails;     // of the checks asked
    std::set<std::string> ask = {};  // more checks to ask, that must pass
    Mode mode = Mode::Public;
  };
  // Some facts feed two checks: without the vorlbr0 network both its existence and its address
  // fail, while a /16 fails the address alone. Other rows guard against loose matching, such as
  // port 22000 standing in for 2200, or mode 1600 for 600. Restored firewall rules go to the end
  // of their chain, so the checks may depend on a rule being present but not on its position.
  const Case cases[] = {
      {"the platform does not answer",
       stopListenCommand(31225),
       listenCommand(31225),
       {"vorl service running", "health endpoint responds"}},
      {"no vorlbr0 network",
       "mv /run/simhost/state/incus/networks/vorlbr0 /run/vorlbr0",
       "mv /run/vorlbr0 /run/simhost/state/incus/networks/vorlbr0",
       {"vorlbr0 network exists", "vorlbr0 IP is 10.0.4.1/24"}},
      {"vorlbr0 on a /16",
       "incus network set vorlbr0 ipv4.address=10.0.4.1/16",
       "incus network set vorlbr0 ipv4.address=10.0.4.1/24",
       {"vorlbr0 IP is 10.0.4.1/24"}},
      {"no vorl profile",
       "mv /run/simhost/state/incus/profiles/vorl /run/vorl-profile",
       "mv /run/vorl-profile /run/simhost/state/incus/profiles/vorl",
       {"vorl Incus profile exists"}},
      {"root's subordinate range too small",
       "sed -i 's/^root:.*/root:100000:65536/' /etc/subuid",
       "sed -i 's/^root:.*/root:100000:1000000000/' /etc/subuid",
       {"subuid range for idmap isolation"}},
      {"no proxy redirect",
       "iptables -t nat -D PREROUTING -s 10.0.4.0/24 -p tcp -j REDIRECT --to-ports 3128",
       "iptables -t nat -A PREROUTING -s 10.0.4.0/24 -p tcp -j REDIRECT --to-ports 3128",
       {"NAT PREROUTING proxy redirect"}},
      {"no DNS redirect",
       "iptables -t nat -D PREROUTING -s 10.0.4.0/24 -p udp --dport 53 -j REDIRECT --to-ports 5353",
       "iptables -t nat -A PREROUTING -s 10.0.4.0/24 -p udp --dport 53 -j REDIRECT --to-ports 5353",
       {"NAT PREROUTING DNS redirect (53->5353)"}},
      {"no SSH redirect",
       "iptables -t nat -D PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2200",
       "iptables -t nat -A PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2200",
       {"NAT PREROUTING SSH redirect (22->2200)"}},
      {"no FORWARD drop",
       "iptables -D FORWARD -s 10.0.4.0/24 -j DROP",
       "iptables -A FORWARD -s 10.0.4.0/24 -j DROP",
       {"FORWARD DROP for vorl subnet"}},
      {"the drop rule in ufw's forward chain instead",
       "iptables -D FORWARD -s 10.0.4.0/24 -j DROP && iptables -N ufw-before-forward && "
       "iptables -A ufw-before-forward -s 10.0.4.0/24 -j DROP",
       "iptables -F ufw-before-forward && iptables -X ufw-before-forward && "
       "iptables -A FORWARD -s 10.0.4.0/24 -j DROP",
       {},
       {"FORWARD DROP for vorl subnet"}},
      {"no admin-github-user",
       "mv /usr/local/lib/vorl/admin-github-user /run/agu",
       "mv /run/agu /usr/local/lib/vorl/admin-github-user",
       {"admin-github-user file exists"}},
      {"an empty key cache",
       "cp -p " + cache + " /run/akc && : > " + cache,
       "cp -p /run/akc " + cache,
       {"admin-keys-cache exists and non-empty"}},
      {"a key cache others can read",
       "chmod 644 " + cache,
       "chmod 600 " + cache,
       {"admin-keys-cache permissions (600:vorl)"}},
      {"a key cache owned by root",
       "chown root " + cache,
       "chown vorl " + cache,
       {"admin-keys-cache permissions (600:vorl)"}},
      {"vorl-auth prints no key",
       "sed -i 's/ssh-ed25519/ecdsa/' /usr/local/lib/vorl/vorl-auth",
       "sed -i 's/ecdsa/ssh-ed25519/' /usr/local/lib/vorl/vorl-auth",
       {"vorl-auth returns keys for admin user"}},
      {"vorl-auth not executable",
       "chmod 644 /usr/local/lib/vorl/vorl-auth",
       "chmod 755 /usr/local/lib/vorl/vorl-auth",
       {"vorl-auth returns keys for admin user", "vorl-auth exists and executable"}},
      {"the gateway's configuration without a fallthrough",
       "sed -i '/^AuthorizedKeysFile/d' /etc/ssh/sshd_config_vorl",
       "echo 'AuthorizedKeysFile .ssh/authorized_keys' >> /etc/ssh/sshd_config_vorl",
       {"sshd_config_vorl allows system user fallthrough"}},
      {"libnss-extrausers removed",
       "apt-get remove -y libnss-extrausers >/dev/null",
       "apt-get install -y libnss-extrausers >/dev/null",
       {"libnss-extrausers installed"}},
      {"nsswitch without extrausers",
       "sed -i 's/ extrausers//' /etc/nsswitch.conf",
       "sed -i 's/^passwd:.*/passwd:         files extrausers systemd/' /etc/nsswitch.conf",
       {"nsswitch.conf has extrausers"}},
      {"extrausers owned by root",
       "chown root /var/lib/extrausers/passwd",
       "chown vorl /var/lib/extrausers/passwd",
       {"/var/lib/extrausers/passwd owned by vorl"}},
      {"vorl-connect missing",
       "mv /usr/local/lib/vorl/vorl-connect /run/vc",
       "mv /run/vc /usr/local/lib/vorl/vorl-connect",
       {"vorl-connect exists and executable"}},
      {"vorl-sshd stopped",
       "su - vorl -c 'systemctl --user stop vorl-sshd'",
       "su - vorl -c 'systemctl --user start vorl-sshd'",
       {"vorl-sshd service active"}},
      {"nothing on port 2200",
       stopListenCommand(2200),
       listenCommand(2200),
       {"vorl-sshd listening on port 2200"}},
      {"a listener on port 22000 only",
       stopListenCommand(2200) + " && " + listenCommand(22000),
       stopListenCommand(22000) + " && " + listenCommand(2200),
       {"vorl-sshd listening on port 2200"}},
      {"no bridge netfilter",
       "mount -t tmpfs none /proc/sys/net/bridge",
       "umount /proc/sys/net/bridge",
       {"br_netfilter active", "net.bridge.bridge-nf-call-iptables = 1"}},
      {"forwarding off",
       "sysctl -qw net.ipv4.ip_forward=0",
       "sysctl -qw net.ipv4.ip_forward=1",
       {"net.ipv4.ip_forward = 1"}},
      {"bridged traffic not filtered",
       "sysctl -qw net.bridge.bridge-nf-call-iptables=0",
       "sysctl -qw net.bridge.bridge-nf-call-iptables=1",
       {"net.bridge.bridge-nf-call-iptables = 1"}},
      {"no .env",
       "mv /opt/vorl/.env /run/env",
       "mv /run/env /opt/vorl/.env",
       {".env file exists (mode 600)"}},
      {"a .env the group can read",
       "chmod 640 /opt/vorl/.env",
       "chmod 600 /opt/vorl/.env",
       {".env file exists (mode 600)"}},
      {"a .env with the sticky bit",
       "chmod 1600 /opt/vorl/.env",
       "chmod 600 /opt/vorl/.env",
       {".env file exists (mode 600)"}},
      {"/opt/vorl owned by root",
       "chown root /opt/vorl",
       "chown vorl /opt/vorl",
       {"/opt/vorl owned by vorl"}},
      {"no .data",
       "rmdir /opt/vorl/apps/platform/.data",
       "mkdir /opt/vorl/apps/platform/.data",
       {".data directory exists"}},
      {"no automatic upgrades",
       "mv /etc/apt/apt.conf.d/20auto-upgrades /run/au",
       "mv /run/au /etc/apt/apt.conf.d/20auto-upgrades",
       {"unattended-upgrades enabled"}},
      {"fail2ban stopped", "systemctl stop fail2ban", "systemctl start fail2ban", {"fail2ban running"}},
      {"Caddy stopped", "systemctl stop caddy", "systemctl start caddy", {"Caddy service running"}},
      {"Tailscale logged out",
       "rm /run/simhost/state/tailscale/connected",
       "touch /run/simhost/state/tailscale/connected",
       {"Tailscale connected"},
       {},
       Mode::Tailscale},
  };
  // Each case asks only the checks it names (a whole run takes seconds);
  // whole runs before and after show that every other fact is in place.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    simhost::MustExec(*host, k.take);
    std::set<std::string> asked, failed;
    // The checks come as a list of names with functions, which makes it possible to run a few of
    // them without the rest of the verification.
    for (const auto& check : VerificationChecks(k.mode)) {
      if (!k.fails.contains(check.Name) && !k.ask.contains(check.Name)) continue;
      asked.insert(check.Name);
      auto res = check.Run(bg(), *c);
      // Failures are collected under the result's name and compared with names from the table, so
      // a result must carry the name of the check that produced it.
      EXPECT_EQ(res.Name, check.Name);
      if (!res.Passed) failed.insert(res.Name);
    }
    std::set<std::string> named = k.fails;
    named.insert(k.ask.begin(), k.ask.end());
    // Catches a name in the table that matches no check. In the ufw row fails is empty, so after a
    // renaming nothing would run, nothing would fail, and the row would still pass without this
    // comparison.
    EXPECT_EQ(asked, named) << "a check named by the case does not exist in mode " << ModeName(k.mode);
    // Equality works in both directions: a check that should fail but passes is missing from the
    // set, and one from ask that fails is extra in it.
    EXPECT_EQ(failed, k.fails);
    // Reached even when the comparisons above fail, because they are EXPECTs and do not leave the
    // test. The next case then still starts from the finished host.
    simhost::MustExec(*host, k.restore);
  }
  // Everything is back: the table's restorations are complete.
  EXPECT_THAT(failedChecks(VerifyInstallation(bg(), *c, remote::Logger(), Mode::Public)), IsEmpty());

  // Livepatch is advice: without it the result is a note, not a failure.
  simhost::MustExec(*host, "snap remove canonical-livepatch >/dev/null && pro disable livepatch");
  // Livepatch is not put back, since this is the last use of the host in this test.
  auto rs = VerifyInstallation(bg(), *c, remote::Logger(), Mode::Public);
  EXPECT_EQ(rs.back(),
            (VerificationResult{.Name = "Ubuntu Livepatch",
                                .Passed = false,
                                .Advisory = true,
                                .Detail = " (advisory: enable via 'sudo pro attach <token> && sudo pro "
                                          "enable livepatch')"}));
  // 32 results give 31 passed and 0 failed: an advisory result that did not pass is counted on
  // neither side.
  EXPECT_EQ(TallyVerification(rs), (VerificationTally{.Passed = 31, .Failed = 0}));
}

}  // namespace
}  // namespace vorl::steps
