// The simulated host itself: it starts fast, answers SSH as the three
// accounts, reads as the chosen OS, logs and fails its stubs on request,
// keeps every change (files, firewall rules, users, host name) inside its
// namespaces, and leaves nothing behind. MachineGuard checks at the end of
// the program that the real machine is as it was at the start.
#include "support/simhost.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "support/sshd.h"

namespace vorl::simhost {
namespace {

// Registered while globals are initialized, because GoogleTest takes environments only before
// RUN_ALL_TESTS starts. GoogleTest owns and deletes the object; the pointer exists just to give
// the call a place at namespace scope.
[[maybe_unused]] ::testing::Environment* const g_guard =
    ::testing::AddGlobalTestEnvironment(new MachineGuard);

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in:
// inside a helper it would end the helper and let the test run on. An empty string from
// Unavailable means hosts can be started; other text is the reason shown for the skip.
#define SKIP_WITHOUT_HOSTS()                                               \
  do {                                                                     \
    if (auto why = Host::Unavailable(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// A failed start is reported here and comes back as nullptr, so callers check the pointer with
// ASSERT_TRUE before using it. ASSERT_TRUE cannot stand in here: it returns without a value, which
// needs a void function.
std::unique_ptr<Host> startHost(const Options& opts = {}) {
  auto h = Host::Start(opts);
  EXPECT_TRUE(h) << (h ? "" : h.error().message());
  return h ? std::move(*h) : nullptr;
}

// A test failure is recorded only when the command could not be run at all. A nonzero exit code is
// an ordinary result that the caller judges. This way in does not depend on sshd, so it still
// works after a test has stopped the SSH service.
Result exec(const Host& h, const std::string& cmd) {
  auto r = h.Exec(cmd);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : Result{};
}

// Like exec, but through a real login, so the result also covers sshd, the account and its shell.
// An exit code of 255 is ssh's own way to report a connection that failed or was cut. `input`
// becomes the command's standard input, for example a password for sudo.
Result ssh(const Host& h, const std::string& user, const std::string& cmd,
           std::optional<std::string> input = std::nullopt) {
  auto r = h.Ssh(user, cmd, std::move(input));
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : Result{};
}

// Runs on the machine under the tests, not in a host. Output, error output and a failure to start
// all end up in one string, which suits comparing text taken before and after but does not show
// the exit code.
std::string realCommand(const std::vector<std::string>& argv) {
  auto r = sshtest::RunProgram(argv);
  return r ? r->out + r->err : "failed: " + r.error().message();
}

// Path and kind must both match: a file that was modified does not count when kAdded is asked for.
bool hasChange(const std::vector<Change>& changes, const std::string& path, Change::Kind kind) {
  return std::find(changes.begin(), changes.end(), Change{path, kind}) != changes.end();
}

// The link's text identifies the namespace: two processes share one exactly when their texts are
// equal. The link goes away with the process, so read it while `pid` is alive; an unreadable link
// gives an empty string.
std::string nsInode(pid_t pid, const std::string& ns) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + ns, ec);
  return ec ? "" : target.string();
}

// Pids of this machine whose namespace `ns` is `inode` ("net:[4026532...]").
std::vector<std::string> processesIn(const std::string& ns, const std::string& inode) {
  std::vector<std::string> out;
  std::error_code ec;
  // Processes may end between the listing and the read of their link. The error code turns that
  // into a skipped entry instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename();
    // Only names made of digits are processes: "1234" passes, while "self" or "meminfo" holds
    // another character and is skipped.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto t = std::filesystem::read_symlink(e.path() / "ns" / ns, ec);
    if (!ec && t.string() == inode) out.push_back(pid);
  }
  return out;
}

TEST(SimHost, StartsQuicklyAndAdmitsTheTestKeyForItsThreeAccounts) {
  SKIP_WITHOUT_HOSTS();
  // The clock covers startHost alone and is read again before any check or login.
  const auto t0 = std::chrono::steady_clock::now();
  auto host = startHost();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_TRUE(host);
  std::cout << "[ simhost ] host up in " << ms.count() << " ms\n";
  // Goes into the test report as a figure to follow. No limit is asserted, so a slow machine does
  // not fail the test.
  RecordProperty("start_ms", static_cast<int>(ms.count()));

  struct Case {
    std::string user;
    bool passwordlessSudo;
  };
  // Each account logs in three times, and the check of ChangedFiles after the loop relies on those
  // logins having happened.
  for (const Case& c : {Case{"root", true}, Case{Host::kSudoUser, true}, Case{Host::kPlainUser, false}}) {
    SCOPED_TRACE(c.user);
    auto who = ssh(*host, c.user, "id -un");
    EXPECT_EQ(who.exitCode, 0) << who.err << host->SshdLog();
    EXPECT_EQ(who.out, c.user + "\n");
    // With -n sudo fails instead of asking for a password, so the plain user's call ends with an
    // error rather than waiting for input.
    auto sudo = ssh(*host, c.user, "sudo -n true");
    // Compares two booleans, so the plain user's sudo must fail just as firmly as the others' must
    // succeed.
    EXPECT_EQ(sudo.exitCode == 0, c.passwordlessSudo) << sudo.err;
    // Ubuntu's PATH, with the administrator's directories, for every account.
    EXPECT_EQ(ssh(*host, c.user, "echo $PATH").out,
              "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/usr/games:/usr/local/games:/"
              "snap/bin\n");
  }
  EXPECT_EQ(host->ChangedFiles(), std::vector<Change>{}) << "logging in changes nothing but bookkeeping";
  // The plain user's sudo works with the password on standard input.
  auto withPassword =
      ssh(*host, Host::kPlainUser, "sudo -S -p '' id -u", std::string(Host::kPlainPassword) + "\n");
  // -S makes sudo read the password from standard input and -p '' empties its prompt. The output
  // "0" is root's user id, which shows that the command really ran as root.
  EXPECT_EQ(withPassword.exitCode, 0) << withPassword.err;
  EXPECT_EQ(withPassword.out, "0\n");
  // Another key is refused.
  sshtest::TempDir keys;
  ASSERT_TRUE(sshtest::GenerateKey(keys.file("other")));
  auto args = host->SshArgs("root");
  // Relies on SshArgs placing the IdentityFile option at index 3. The replacement comes before
  // "ssh" is inserted at the front, which moves it to index 4; a new order in SshArgs has to be
  // followed here.
  args[3] = "IdentityFile=" + keys.file("other");
  args.insert(args.begin(), "ssh");
  args.push_back("true");
  auto other = sshtest::RunProgram(host->InClient(args));
  // Separates an ssh program that could not be started from a login that was refused: only the
  // second is what the next line is about.
  ASSERT_TRUE(other);
  EXPECT_NE(other->status.code, 0);
}

TEST(SimHost, ReadsAsTheChosenOperatingSystem) {
  SKIP_WITHOUT_HOSTS();
  // versionId keeps the quotes it has in /etc/os-release, because the test looks at the value both
  // as the shell reads it and as the file spells it.
  struct Case {
    Os os;
    std::string id, versionId;
    bool lsbRelease;
  };
  for (const Case& c :
       {Case{Os::kUbuntu2404, "ubuntu", "\"24.04\"", true},
        Case{Os::kUbuntu2204, "ubuntu", "\"22.04\"", true},
        Case{Os::kUbuntu2110, "ubuntu", "\"21.10\"", true}, Case{Os::kDebian12, "debian", "\"12\"", false}}) {
    SCOPED_TRACE(c.id + " " + c.versionId);
    // Each system gets a host of its own, which is destroyed at the end of its pass.
    auto host = startHost({.os = c.os});
    ASSERT_TRUE(host);
    auto r = ssh(*host, "root",
                 ". /etc/os-release && echo \"$ID $VERSION_ID\" && test -f /etc/lsb-release && echo lsb");
    // Drops the first and last character: "24.04" with its quotes has 7 characters, and substr(1,
    // 5) leaves 24.04, which is what the shell prints after sourcing the file.
    std::string versionId = c.versionId.substr(1, c.versionId.size() - 2);
    // Without /etc/lsb-release the && chain stops at `test -f`, so no "lsb" line follows and the
    // command ends with a nonzero code. That is why the output is compared and the exit code is
    // not.
    EXPECT_EQ(r.out, c.id + " " + versionId + "\n" + (c.lsbRelease ? "lsb\n" : ""));
    EXPECT_NE(host->ReadFile("/etc/os-release").value_or("").find("VERSION_ID=" + c.versionId),
              std::string::npos);
  }
}

TEST(SimHost, StubCallsAreLoggedAndAForcedFailureHitsOnlyTheNextMatchingCall) {
  SKIP_WITHOUT_HOSTS();
  auto host = startHost();
  ASSERT_TRUE(host);

  auto enable =
      ssh(*host, Host::kSudoUser, "sudo systemctl enable --now fail2ban && systemctl is-active fail2ban");
  EXPECT_EQ(enable.exitCode, 0) << enable.err;
  EXPECT_EQ(enable.out, "active\n");
  auto calls = host->StubCalls();
  // Two calls, not three: sudo itself is not among the logged tools. The count is asserted because
  // the lines below index into the list.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tool, "systemctl");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"enable", "--now", "fail2ban"}));
  // The first call ran under sudo and is logged as root, while the second, after the &&, ran as
  // the login account. The log records who ran the tool, not who logged in.
  EXPECT_EQ(calls[0].user, "root");
  EXPECT_EQ(calls[1].Line(), "systemctl is-active fail2ban");
  EXPECT_EQ(calls[1].user, Host::kSudoUser);

  ASSERT_TRUE(
      host->FailNext("systemctl", {.exitCode = 5, .stderrText = "Job failed", .argsContain = "restart"}));
  // Placed between arming the failure and the restart on purpose: a call without "restart" in its
  // arguments must neither fail nor use the failure up.
  auto other = ssh(*host, "root", "systemctl is-active fail2ban");
  EXPECT_EQ(other.exitCode, 0) << "a call that does not match keeps working";
  auto failed = ssh(*host, "root", "systemctl restart fail2ban");
  EXPECT_EQ(failed.exitCode, 5);
  EXPECT_EQ(failed.err, "Job failed\n");
  auto again = ssh(*host, "root", "systemctl restart fail2ban");
  EXPECT_EQ(again.exitCode, 0) << "the failure is used up: " << again.err;

  calls = host->StubCalls();
  // Indexes by now: 0 and 1 are the enable and its is-active, 2 is the unmatched is-active, 3 the
  // restart that was made to fail, 4 the restart that worked. A failed call is logged like the
  // others.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_TRUE(calls[3].failed);
  EXPECT_FALSE(calls[4].failed);
  // An argument with a newline and quotes stays one argument.
  ASSERT_TRUE(ssh(*host, "root", "modprobe \"$(printf 'a\\nb \"c\"')\"").exitCode == 0);
  // The remote printf turns \n into a real newline, so modprobe receives one argument of seven
  // characters that spans two lines. The log has to keep it apart from a list of several
  // arguments.
  EXPECT_EQ(host->StubCalls().back().args, (std::vector<std::string>{"a\nb \"c\""}));
}

TEST(SimHost, StubsKeepTheirStateAndProgramsAppearWhenInstalled) {
  SKIP_WITHOUT_HOSTS();
  // Caddy and node have to be named to be missing. Incus is missing without being named, as the
  // empty output of the first probe shows.
  auto host = startHost({.absent = {"caddy", "node"}});
  ASSERT_TRUE(host);
  // Prints the names it finds in the order of the loop, which is the order expected after the
  // install. The final `true` hides the failed lookup of a missing program.
  const std::string probe = "for t in incus caddy node; do which $t >/dev/null && echo $t; done; true";
  EXPECT_EQ(ssh(*host, "root", probe).out, "");
  // The package is called nodejs but the program it brings is node, so the stub has to map package
  // names to programs.
  auto install = ssh(*host, "root", "DEBIAN_FRONTEND=noninteractive apt-get install -y incus caddy nodejs");
  EXPECT_EQ(install.exitCode, 0) << install.err;
  EXPECT_EQ(ssh(*host, "root", probe).out, "incus\ncaddy\nnode\n");
  EXPECT_EQ(ssh(*host, "root", "node --version").out, "v24.11.1\n");
  // In dpkg's listing "ii" marks a package that is wanted and installed, so the count of 1 means
  // that the package database agrees with the programs on disk.
  EXPECT_EQ(ssh(*host, "root", "dpkg -l incus | grep -c '^ii'").out, "1\n");
  EXPECT_EQ(ssh(*host, "root", "getent group incus-admin >/dev/null && echo yes").out, "yes\n");
  // The restored caddy is the real one: it validates a Caddyfile.
  ASSERT_TRUE(host->WriteFile("/tmp/Caddyfile", "localhost:8080 {\n\trespond \"hi\"\n}\n"));
  auto validate = ssh(*host, "root", "caddy validate --adapter caddyfile --config /tmp/Caddyfile");
  EXPECT_EQ(validate.exitCode, 0) << validate.err;

  // Host name: kernel and /etc/hostname, as the real tool sets them.
  EXPECT_EQ(ssh(*host, "root", "hostnamectl set-hostname vorl-prod && hostname && cat /etc/hostname").out,
            "vorl-prod\nvorl-prod\n");
  // Units of the incus package are running; a unit without a file is not.
  EXPECT_EQ(ssh(*host, "root", "systemctl is-active incus").out, "active\n");
  auto missing = ssh(*host, "root", "systemctl start nosuch");
  // Code 5 is how systemctl reports a unit that is not loaded. The full message is compared below
  // because callers may show it to the user.
  EXPECT_EQ(missing.exitCode, 5);
  EXPECT_EQ(missing.err, "Failed to start nosuch.service: Unit nosuch.service not found.\n");

  // A bridge made through incus is a real interface of the host.
  auto net =
      ssh(*host, "root",
          "incus network create vorlbr0 ipv4.address=10.0.4.1/24 ipv4.nat=false && "
          "incus network get vorlbr0 ipv4.address && sysctl -w net.ipv4.conf.vorlbr0.route_localnet=1");
  // The kernel has a net.ipv4.conf entry per existing interface, so the sysctl at the end of the
  // chain depends on the bridge having been created. Exit code 0 covers all three commands because
  // && joins them.
  EXPECT_EQ(net.exitCode, 0) << net.err;
  EXPECT_EQ(net.out, "10.0.4.1/24\nnet.ipv4.conf.vorlbr0.route_localnet = 1\n");

  // The web: served URLs answer, others do not resolve.
  ASSERT_TRUE(host->ServeUrl("https://github.com/octocat.keys", "ssh-ed25519 AAAA octocat\n"));
  EXPECT_EQ(ssh(*host, "root", "curl -sf --max-time 5 \"https://github.com/octocat.keys\"").out,
            "ssh-ed25519 AAAA octocat\n");
  auto unknown = ssh(*host, "root", "curl -sfI --connect-timeout 5 --max-time 10 https://example.org");
  // Curl's code 6 means that the host name could not be resolved, as opposed to a refused
  // connection or a timeout.
  EXPECT_EQ(unknown.exitCode, 6);
  // Once one URL of a host name is served the name resolves, so another path below it gets a real
  // 404. A name with nothing served gets no answer at all, for which curl prints 000.
  EXPECT_EQ(ssh(*host, "root", "curl -s -o /dev/null -w '%{http_code}' https://github.com/nobody.keys").out,
            "404");
  EXPECT_EQ(ssh(*host, "root", "curl -s -o /dev/null -w '%{http_code}' https://example.org/").out, "000");
}

TEST(SimHost, StoppingSshRefusesNewLoginsAndARebootCanCutSessions) {
  SKIP_WITHOUT_HOSTS();
  auto host = startHost();
  ASSERT_TRUE(host);
  // The session that stops sshd keeps running: the stop happens inside it.
  auto stop = ssh(*host, "root", "systemctl stop ssh.service && echo still-here");
  EXPECT_EQ(stop.out, "still-here\n") << stop.err;
  EXPECT_NE(ssh(*host, "root", "true").exitCode, 0);
  // Has to go through exec: with sshd stopped there is no login that could start it again.
  EXPECT_EQ(exec(*host, "systemctl start ssh.service").exitCode, 0);
  EXPECT_EQ(ssh(*host, "root", "systemctl is-active ssh").out, "active\n");

  // A reboot that cuts the connection, as a real one does, when asked to.
  EXPECT_EQ(ssh(*host, "root", "reboot; echo after").out, "after\n");
  // The presence of this file switches the reboot stub from returning normally to cutting the
  // session. It is written after the first reboot so that both behaviours are seen on one host.
  ASSERT_TRUE(host->WriteFile("/run/simhost/state/reboot-disconnects", ""));
  // The sleep keeps the session open while the cut takes effect; without it "after" might be
  // printed first.
  auto cut = ssh(*host, Host::kSudoUser, "sudo reboot; sleep 5; echo after");
  EXPECT_EQ(cut.exitCode, 255);
  EXPECT_EQ(cut.out, "");
  // Both reboots are recorded, the one that returned and the one that cut its session.
  EXPECT_EQ(host->ReadFile("/run/simhost/state/power").value_or(""), "reboot \nreboot \n");
  // The host is not really restarted: it stays up with its state, and new logins work straight
  // away.
  EXPECT_EQ(ssh(*host, "root", "echo back").out, "back\n");
}

TEST(SimHost, FirewallRulesAndKernelSettingsStayInTheHost) {
  SKIP_WITHOUT_HOSTS();
  auto host = startHost();
  ASSERT_TRUE(host);
  auto add = exec(*host,
                  "iptables -t nat -A PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2200 && "
                  "iptables -t nat -C PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2200 && "
                  "sysctl -qw net.ipv4.ip_forward=1 && cat /proc/sys/net/ipv4/ip_forward");
  // iptables -C fails when the rule is absent, so exit code 0 shows that the rule was really added
  // and not merely accepted.
  EXPECT_EQ(add.exitCode, 0) << add.err;
  EXPECT_EQ(add.out, "1\n");
  EXPECT_EQ(realCommand({"iptables-save", "-t", "nat"}).find("2200"), std::string::npos);
  // The comparison is with 0, not with a value read earlier, so the test needs a machine that has
  // IP forwarding switched off itself.
  EXPECT_EQ(sshtest::ReadText("/proc/sys/net/ipv4/ip_forward").value_or("?"), "0\n");

  // What reaches past the namespaces is refused to the host's root. The
  // probes would change nothing even if they were let through: the current
  // value written back, a device node in the host's own /tmp; the clock and
  // the rest only through the capability bounding set.
  EXPECT_NE(exec(*host, "cat /proc/sys/vm/swappiness > /proc/sys/vm/swappiness").exitCode, 0);
  EXPECT_NE(exec(*host, "mknod /tmp/disk b 254 0").exitCode, 0);
  // CapBnd is the upper limit of the capabilities a process can gain through execve, root
  // included, written as a hexadecimal mask.
  auto caps = exec(*host, "sed -n 's/^CapBnd:[[:space:]]*//p' /proc/self/status");
  // Parsed in base 16; parsing stops at the trailing newline. std::stoull throws on an empty
  // string, so "0" replaces it.
  const unsigned long long bounding = std::stoull(caps.out.empty() ? "0" : caps.out, nullptr, 16);
  // The numbers are bit positions in the mask: for 16 the test looks at 1 << 16, which is 0x10000.
  // A bit of 0 means the capability is out of reach.
  for (int cap : {2 /*dac_read_search*/, 16 /*sys_module*/, 17 /*sys_rawio*/, 22 /*sys_boot*/,
                  25 /*sys_time*/, 27 /*mknod*/})
    EXPECT_EQ(bounding & (1ULL << cap), 0u) << "capability " << cap;
  auto sshCaps = ssh(*host, "root", "sed -n 's/^CapBnd:[[:space:]]*//p' /proc/self/status");
  EXPECT_EQ(sshCaps.out, caps.out) << "SSH sessions have the same limits";
  // The list is exact, so a device added to the host's /dev has to be added here in sorted order.
  // The trailing space is the last newline turned into a space by tr.
  EXPECT_EQ(exec(*host, "ls /dev | tr '\\n' ' '").out,
            "fd full null ptmx pts random shm stderr stdin stdout tty urandom zero ");
}

TEST(SimHost, UseraddChangesOnlyTheWritableLayer) {
  SKIP_WITHOUT_HOSTS();
  // Read before the host starts, so that the comparison near the end covers the start as well as
  // useradd.
  const std::string passwdBefore = sshtest::ReadText("/etc/passwd").value_or("");
  auto host = startHost();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->ChangedFiles(), std::vector<Change>{}) << "a fresh host has changed nothing";

  auto add =
      ssh(*host, Host::kSudoUser,
          "sudo useradd --system --shell /bin/bash --home-dir /home/vorl --create-home vorl && id -un vorl");
  EXPECT_EQ(add.exitCode, 0) << add.err;
  EXPECT_EQ(add.out, "vorl\n");

  auto changes = host->ChangedFiles();
  // /etc/passwd and /etc/shadow exist before the call and count as modified, while the home
  // directory and what useradd copies into it count as added.
  EXPECT_TRUE(hasChange(changes, "/etc/passwd", Change::Kind::kModified));
  EXPECT_TRUE(hasChange(changes, "/etc/shadow", Change::Kind::kModified));
  EXPECT_TRUE(hasChange(changes, "/home/vorl", Change::Kind::kAdded));
  EXPECT_TRUE(hasChange(changes, "/home/vorl/.bashrc", Change::Kind::kAdded));
  // Guards against side effects elsewhere: a path outside these three prefixes fails the test.
  // /var/log/ is allowed because logins and useradd may write there.
  for (const auto& c : changes)
    EXPECT_TRUE(c.path.starts_with("/etc/") || c.path.starts_with("/home/vorl") ||
                c.path.starts_with("/var/log/"))
        << "unexpected change " << c.path;
  // The leading newline ties the match to the start of a line, so a longer name ending in "vorl"
  // does not count.
  EXPECT_NE(host->ReadFile("/etc/passwd").value_or("").find("\nvorl:x:"), std::string::npos);

  EXPECT_EQ(sshtest::ReadText("/etc/passwd").value_or(""), passwdBefore);
  EXPECT_FALSE(std::filesystem::exists("/home/vorl"));

  // Removing a file that the host did not create has to show up as a deletion in its own layer.
  // The last check needs a machine that has /etc/motd.
  auto del = exec(*host, "rm /etc/motd");
  EXPECT_EQ(del.exitCode, 0) << del.err;
  EXPECT_TRUE(hasChange(host->ChangedFiles(), "/etc/motd", Change::Kind::kDeleted));
  EXPECT_TRUE(std::filesystem::exists("/etc/motd"));
}

TEST(SimHost, VethClientReachesTheHostThroughItsPreroutingChain) {
  SKIP_WITHOUT_HOSTS();
  // Nat PREROUTING sees packets that arrive from outside; connections a host opens to itself skip
  // it. The veth network gives the client a separate side to connect from, so the redirect can be
  // tested.
  auto host = startHost({.network = Network::kVeth});
  ASSERT_TRUE(host);
  EXPECT_EQ(host->address(), "203.0.113.10");
  EXPECT_EQ(ssh(*host, "root", "ip -4 -o addr show scope global | awk '{print $4}'").out,
            "203.0.113.10/24\n");

  // A redirect in nat PREROUTING applies to the client's connections.
  ASSERT_EQ(
      exec(*host, "iptables -t nat -A PREROUTING -p tcp --dport 2200 -j REDIRECT --to-ports 22").exitCode, 0);
  auto args = host->SshArgs("root");
  // The port is the argument after "-p". It is looked up by name, and the assertion keeps the
  // write below from going past the end.
  auto port = std::find(args.begin(), args.end(), "-p");
  ASSERT_NE(port, args.end());
  *(port + 1) = "2200";
  // Comes after the port was changed, because inserting into the vector invalidates the iterator
  // `port`.
  args.insert(args.begin(), "ssh");
  args.push_back("echo via-2200");
  auto r = sshtest::RunProgram(host->InClient(args));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "via-2200\n") << r->err;
}

// The provisioning engine runs each step as one SSH command, privileged ones
// as "sudo <command>", or "sudo sh -c '<command>'" when the command holds
// one of & | ; < >.
std::string sudoWrap(const std::string& cmd) {
  // Without one of these characters the words go to sudo as they are. With one, a plain prefix
  // would cover too little: in "sudo a && b" the login shell runs b without privileges, and a >
  // would open its file as the login user. A $(...) alone does not cause wrapping, so the login
  // shell expands it.
  if (cmd.find_first_of("&|;<>") == std::string::npos) return "sudo " + cmd;
  std::string quoted;
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s' once the outer quotes are added.
  for (char c : cmd) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "sudo sh -c '" + quoted + "'";
}

TEST(SimHost, ProvisioningCommandsRunAsOnARealHost) {
  SKIP_WITHOUT_HOSTS();
  auto host = startHost();
  ASSERT_TRUE(host);
  // An empty `out` means that the output is not compared, so a step that must print nothing cannot
  // be expressed here.
  struct Step {
    std::string command;
    bool sudo;
    int exitCode;
    std::string out = "";  // expected standard output, when not empty
  };
  // The order matters, since all steps share one host and build on each other. The subuid check
  // gives 1 before the ranges are rewritten and 0 after, and the storage check changes the same
  // way around `incus admin init`. Expected failures are part of the contract: curl gives 7 for a
  // refused connection, systemctl is-active gives 3 for an inactive unit, and a pipeline reports
  // the code of its last command.
  const std::vector<Step> steps = {
      // Detection before anything changes.
      {"which incus", false, 1},
      {"systemctl list-unit-files ssh.socket 2>/dev/null | grep -q ssh.socket", false, 0},
      {"snap list canonical-livepatch 2>/dev/null", false, 1},
      {"pro status 2>/dev/null | grep -q 'livepatch.*enabled'", false, 1},
      {"curl -sf -o /dev/null http://localhost:31225/ 2>/dev/null", false, 7},
      {"apt list --upgradable 2>/dev/null | tail -n +2 | wc -l", false, 0, "0\n"},
      // Base system.
      {"hostnamectl set-hostname vorl-prod", true, 0},
      {"sed -i 's/\\bsimhost\\b/vorl-prod/g' /etc/hosts", true, 0},
      {"hostname && grep -c vorl-prod /etc/hosts", false, 0, "vorl-prod\n1\n"},
      {"DEBIAN_FRONTEND=noninteractive apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y "
       "curl git "
       "jq build-essential iptables ca-certificates gnupg incus ufw unattended-upgrades fail2ban "
       "libnss-extrausers "
       "zfsutils-linux",
       true, 0},
      {"systemctl enable --now fail2ban", true, 0},
      {"systemctl is-active fail2ban", false, 0, "active\n"},
      {"awk -F: '$1 == \"root\" && $2 <= 100000 && $3 >= 1000000 { found=1 } END { exit !found }' "
       "/etc/subuid",
       false, 1},
      {"sed -i '/^root:/d' /etc/subuid && echo 'root:100000:1000000000' >> /etc/subuid && sed -i '/^root:/d' "
       "/etc/subgid && echo 'root:100000:1000000000' >> /etc/subgid && systemctl restart incus.socket "
       "incus.service",
       true, 0},
      {"awk -F: '$1 == \"root\" && $2 <= 100000 && $3 >= 1000000 { found=1 } END { exit !found }' "
       "/etc/subuid",
       false, 0},
      // Incus and the bridge.
      {"systemctl start incus.socket", true, 0},
      {"incus storage list --format csv | grep -q default", true, 1},
      {"incus admin init --minimal", true, 0},
      {"incus storage list --format csv | grep -q default", true, 0},
      {"modprobe br_netfilter", true, 0},
      {"sysctl -w net.ipv4.ip_forward=1", true, 0, "net.ipv4.ip_forward = 1\n"},
      {"sysctl -w net.bridge.bridge-nf-call-iptables=1", true, 0},
      {"incus network create vorlbr0 ipv4.address=10.0.4.1/24 ipv4.nat=false ipv6.address=none "
       "dns.mode=managed",
       true, 0},
      {"incus network set vorlbr0 raw.dnsmasq \"$(printf 'port=0\\ndhcp-option=6,10.0.4.1')\"", true, 0},
      {"incus network get vorlbr0 raw.dnsmasq", true, 0, "port=0\ndhcp-option=6,10.0.4.1\n"},
      {"sysctl -w net.ipv4.conf.vorlbr0.route_localnet=1", true, 0},
      {"incus profile create vorl", true, 0},
      {"incus profile device add vorl eth0 nic network=vorlbr0 name=eth0 security.mac_filtering=true "
       "security.ipv4_filtering=true security.ipv6_filtering=true",
       true, 0},
      {"incus profile device get vorl eth0 security.ipv6_filtering 2>/dev/null", true, 0, "true\n"},
      {"incus image copy images:ubuntu/24.04 local: --alias 'ubuntu:24.04'", true, 0},
      {"incus image list --format json 2>/dev/null | jq -r '.[] | select(.aliases[]?.name == "
       "\"ubuntu:24.04\") | "
       ".fingerprint // empty' 2>/dev/null | tr -d '\\n' | wc -c",
       true, 0, "64\n"},
      // Tailscale, with the login approved by the test.
      {"DEBIAN_FRONTEND=noninteractive apt-get install -y tailscale", true, 0},
      {"tailscale status --json 2>/dev/null | grep -c '\"BackendState\": \"Running\"'", false, 1, "0\n"},
      {"tailscale up --force-reauth --accept-risk=lose-ssh | grep -c https://login.tailscale.com/", true, 0,
       "1\n"},
      {"tailscale status --json 2>/dev/null | grep -c '\"BackendState\": \"Running\"'", false, 0, "1\n"},
      {"tailscale set --operator=ubuntu --auto-update && tailscale debug prefs | grep -c '\"OperatorUser\": "
       "\"ubuntu\"'",
       true, 0, "1\n"},
      // Firewall.
      {"iptables -t nat -I PREROUTING -s 10.0.4.0/24 -d 10.0.4.1 -p tcp --dport 31225 -j DNAT "
       "--to-destination "
       "127.0.0.1:31225",
       true, 0},
      {"iptables -A FORWARD -s 10.0.4.0/24 -m state --state ESTABLISHED,RELATED -j ACCEPT", true, 0},
      {"iptables -C FORWARD -s 10.0.4.0/24 -m state --state ESTABLISHED,RELATED -j ACCEPT", true, 0},
      {"ufw allow in on vorlbr0 to any port 67 proto udp", true, 0},
      {"ufw default deny incoming", true, 0},
      {"ufw --force enable", true, 0},
      {"ufw status | grep -q 'Status: active'", true, 0},
      // Users and the platform's user services.
      {"useradd --system --shell /bin/bash --home-dir /home/vorl --create-home vorl", true, 0},
      {"printf '%s:%s\\n' vorl 'pa'\\''ss' | chpasswd", true, 0},
      {"usermod -aG sudo,incus-admin,systemd-journal vorl", true, 0},
      {"mkdir -p /home/vorl/.config/systemd/user && printf '[Service]\\nExecStart=/bin/true\\n' > "
       "/home/vorl/.config/systemd/user/vorl.service && chown -R vorl:vorl /home/vorl/.config && loginctl "
       "enable-linger vorl && systemctl start user@$(id -u vorl).service",
       true, 0},
      {"sudo -u vorl XDG_RUNTIME_DIR=/run/user/$(id -u vorl) systemctl --user daemon-reload && sudo -u vorl "
       "XDG_RUNTIME_DIR=/run/user/$(id -u vorl) systemctl --user enable vorl && sudo -u vorl "
       "XDG_RUNTIME_DIR=/run/user/$(id -u vorl) systemctl --user start vorl",
       true, 0},
      {"su - vorl -c 'XDG_RUNTIME_DIR=/run/user/$(id -u) systemctl --user is-active vorl' 2>/dev/null", true,
       0, "active\n"},
      {"systemctl --user is-active vorl", false, 3, "inactive\n"},
      {"ss -tlnp | grep -q ':2200'", true, 1},
      {"reboot", true, 0},
  };
  // Has to exist before the loop reaches `tailscale up`, because the status step after it expects
  // the state to be Running.
  ASSERT_TRUE(host->WriteFile("/run/simhost/state/tailscale/approve-login", ""));
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command);
    auto r = ssh(*host, Host::kSudoUser, s.sudo ? sudoWrap(s.command) : s.command);
    // Each step is a login of its own, so nothing but the host's state carries over: a shell
    // variable or directory set in one step is gone in the next. A mismatch is recorded and the
    // loop goes on, with the trace naming the command.
    EXPECT_EQ(r.exitCode, s.exitCode) << r.err;
    if (!s.out.empty()) {
      EXPECT_EQ(r.out, s.out);
    }
  }

  // One line, from the last step of the list. Reading it over the finished host also shows that
  // the reboot left the files in place for the checks below.
  EXPECT_EQ(host->ReadFile("/run/simhost/state/power").value_or(""), "reboot \n");
  EXPECT_EQ(host->StubLines("hostnamectl"), std::vector<std::string>{"hostnamectl set-hostname vorl-prod"});
  auto changes = host->ChangedFiles();
  for (const char* path : {"/etc/hostname", "/etc/hosts", "/etc/subuid", "/etc/passwd", "/etc/ufw/ufw.conf"})
    EXPECT_TRUE(hasChange(changes, path, Change::Kind::kModified)) << path;
  for (const char* path :
       {"/usr/bin/incus", "/var/lib/systemd/linger/vorl", "/home/vorl/.config/systemd/user/vorl.service"})
    EXPECT_TRUE(hasChange(changes, path, Change::Kind::kAdded)) << path;
}

// Needs no host, so it runs without the skip macro even where hosts cannot be started.
TEST(SimHost, MachineFingerprintNamesWhatDiffers) {
  MachineFingerprint before{{{"/etc/passwd", "root:x:0:0\n"}, {"hostname", "vm"}, {"iptables rules", ""}}};
  MachineFingerprint after = before;
  EXPECT_EQ(before.Diff(after), std::vector<std::string>{});
  // Two kinds of difference are made: the value of the second item changes and the third item
  // disappears. A missing item has to be reported like a changed one, and the results follow the
  // order of the items.
  after.items[1].second = "vorl-prod";
  after.items.pop_back();
  auto diff = before.Diff(after);
  ASSERT_EQ(diff.size(), 2u);
  EXPECT_TRUE(diff[0].starts_with("hostname changed")) << diff[0];
  EXPECT_NE(diff[0].find("vorl-prod"), std::string::npos);
  EXPECT_TRUE(diff[1].starts_with("iptables rules changed")) << diff[1];
  // The real machine, taken twice in a row, is the same, and each item was
  // actually read.
  auto machine = MachineFingerprint::Take();
  EXPECT_EQ(machine.Diff(MachineFingerprint::Take()), std::vector<std::string>{});
  // A map allows lookup by name. An absent name yields an empty string through operator[], and the
  // searches below then fail as they should.
  std::map<std::string, std::string> items(machine.items.begin(), machine.items.end());
  EXPECT_NE(items["/etc/passwd"].find("root:x:0:0:"), std::string::npos);
  EXPECT_NE(items["network interfaces"].find(": lo:"), std::string::npos) << items["network interfaces"];
  // Reading the firewall rules and /etc/shadow takes root, so their content is checked only then.
  if (::geteuid() == 0) {
    EXPECT_FALSE(items["iptables rules"].starts_with("failed")) << items["iptables rules"];
    EXPECT_NE(items["/etc/shadow"].find("root:"), std::string::npos);
  }
}

TEST(SimHost, MachineFingerprintSurvivesAFile) {
  sshtest::TempDir dir;
  // The newlines and quotes in the value test the escaping: the items must come back equal,
  // character for character and in the same order.
  MachineFingerprint fp{{{"/etc/hosts", "127.0.0.1 localhost\n\"quoted\"\n"}, {"hostname", "vm"}}};
  ASSERT_TRUE(fp.Save(dir.file("fp.json")));
  auto back = MachineFingerprint::Load(dir.file("fp.json"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->items, fp.items);
  // Valid JSON that does not have the saved form has to be an error, as a missing file is.
  // Otherwise the Check test at the end could compare the machine with an empty fingerprint.
  sshtest::WriteText(dir.file("bad.json"), "{\"hostname\": \"vm\"}");
  EXPECT_FALSE(MachineFingerprint::Load(dir.file("bad.json")));
  EXPECT_FALSE(MachineFingerprint::Load(dir.file("missing.json")));
}

TEST(SimHost, StopLeavesNoProcessMountInterfaceOrFile) {
  SKIP_WITHOUT_HOSTS();
  // Taken before the host exists, to be compared with the same listing after the stop.
  const std::string linksBefore = realCommand({"ip", "-o", "link", "show"});
  auto host = startHost({.network = Network::kVeth});
  ASSERT_TRUE(host);
  // Something running in the host that would outlive a careless stop.
  ASSERT_EQ(ssh(*host, "root", "setsid sleep 1000 </dev/null >/dev/null 2>&1 &").exitCode, 0);
  // Process id, directory and namespace links are collected while the host runs, since they cannot
  // be asked for once init is gone. The pid is the one this machine sees, which is why /proc can
  // be used.
  const pid_t init = host->initPid();
  const std::string dir = host->workDir();
  const std::string net = nsInode(init, "net"), mnt = nsInode(init, "mnt"), pid = nsInode(init, "pid");
  // An empty text would match no process, and the check after the stop would then pass without
  // having looked for anything.
  ASSERT_FALSE(net.empty());
  // Shows that the search does find the host's processes, which gives the empty results after the
  // stop their meaning.
  ASSERT_GE(processesIn("pid", pid).size(), 3u) << "init, sshd, sleep";

  host->Stop();
  // An ended process keeps its /proc entry until its parent has waited for it, so a missing entry
  // means that Stop also collected init.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(init))) << "not even a zombie";
  EXPECT_EQ(processesIn("net", net), std::vector<std::string>{});
  EXPECT_EQ(processesIn("mnt", mnt), std::vector<std::string>{});
  EXPECT_EQ(processesIn("pid", pid), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(dir));
  // The work directory's path must not appear in this process's mount table, where a mount left
  // below it would be listed.
  EXPECT_EQ(sshtest::ReadText("/proc/self/mountinfo").value_or("").find(dir), std::string::npos);
  EXPECT_EQ(realCommand({"ip", "-o", "link", "show"}), linksBefore);
}

}  // namespace

// The integration tier's guard (the machine_guard fixture of
// tests/CMakeLists.txt): Record runs before the first integration test and
// Check after the last, both with VORL_MACHINE_FINGERPRINT naming the file
// between them; without it (a run of this program alone) they skip.
TEST(MachineGuardTier, Record) {
  const char* path = std::getenv("VORL_MACHINE_FINGERPRINT");
  // An empty value counts as unset. Skipping keeps a run of this program alone from failing or
  // writing a file.
  if (!path || !*path) GTEST_SKIP() << "VORL_MACHINE_FINGERPRINT is not set";
  ASSERT_TRUE(MachineFingerprint::Take().Save(path));
}

TEST(MachineGuardTier, Check) {
  const char* path = std::getenv("VORL_MACHINE_FINGERPRINT");
  if (!path || !*path) GTEST_SKIP() << "VORL_MACHINE_FINGERPRINT is not set";
  auto before = MachineFingerprint::Load(path);
  // Without a readable record there is nothing to compare with, so Check fails here instead of
  // passing.
  ASSERT_TRUE(before) << before.error().message();
  // Each difference becomes a failure of its own, so one run names all the items that changed.
  for (const auto& d : before->Diff(MachineFingerprint::Take()))
    ADD_FAILURE() << "the real machine was changed: " << d;
}

}  // namespace vorl::simhost
