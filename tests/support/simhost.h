// A disposable "Ubuntu host" for provisioning tests, the only ground the
// provisioning engine is ever run on: it sets host names, enables firewalls,
// stops sshd, adds users and reboots, none of which may reach the machine
// the tests run on.
//
// Host::Start() (root only) starts, in well under a second, a host in fresh
// mount, network, PID, UTS and IPC namespaces:
//   - its root is an overlay: the real root as the read-only lower layer, an
//     image layer with the test's users, keys, os-release and stub programs,
//     and a writable layer on a tmpfs that records exactly what the host's
//     own processes changed (ChangedFiles());
//   - fresh /proc (kernel settings outside net.* read-only), /sys
//     (read-only), /dev (null, zero, random, tty, pts only), /run and /tmp;
//   - a real OpenSSH sshd on port 22 (and Options::extraSshPorts) that accepts the test's key for root,
//     for kSudoUser (password-less sudo) and for kPlainUser (sudo only with
//     kPlainPassword);
//   - real iptables, ufw, sudo, useradd, sysctl (net.* only) and caddy; stub
//     programs, at the real programs' own paths so that absolute paths reach
//     them too, for what must not or cannot run: systemctl (system and
//     --user), hostnamectl, loginctl, reboot/poweroff/shutdown/halt,
//     modprobe, apt-get/apt/dpkg, snap, pro, curl/wget (loopback URLs pass
//     through to the real program), and, once "installed", incus, tailscale
//     and node. Stubs log every call (StubCalls()), keep their state in
//     /run/simhost/state, and fail once on request (FailNext());
//   - processes of the host have no capability that reaches past the
//     namespaces (module loading, reboot, clock, device nodes, raw I/O).
// Every SSH session gets Ubuntu's PATH (/usr/local/sbin first). Destruction
// kills the host's PID 1, which takes every process of the host and its
// namespaces (mounts, interfaces) with it, and removes its files. A test
// process that dies takes its hosts with it too (call Start() from the
// thread that outlives the host, normally the test's own: the parent-death
// signal follows the starting thread); only its work directory in $TMPDIR
// stays behind then.
//
// Stub state, for tests that set or read it directly (WriteFile/ReadFile),
// lives in /run/simhost/state on the host; each stub's header comment in
// tests/support/simhost-stubs says which files it keeps there (for example
// systemd/system/active, systemd/user/<name>/enabled, hostname, packages,
// power, reboot-disconnects, incus/..., tailscale/approve-login).
//
// The client side: the vorl under test (or ssh) runs in a network namespace
// that reaches only the host: InClient() prefixes a command so that it runs
// there. With Network::kLoopback the client shares the host's network
// namespace (the host is 127.0.0.1); with Network::kVeth the client has its
// own namespace joined to the host's by a veth pair, so its traffic crosses
// the host's PREROUTING chain (e.g. a 22 -> 2200 redirect).
//
// Typical use:
//   if (auto why = simhost::Host::Unavailable(); !why.empty()) GTEST_SKIP() << why;
//   auto host = simhost::Host::Start({.os = simhost::Os::kUbuntu2204});
//   ASSERT_TRUE(host) << host.error().message();
//   auto r = (*host)->Ssh("root", "hostname");
//   auto calls = (*host)->StubCalls();
//
// That the real machine was left as it was is checked by MachineGuard (one
// test program, registered in it) and by the machine_guard fixture of
// tests/CMakeLists.txt (the whole integration tier, under ctest).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"
#include "support/sshd.h"

namespace vorl::simhost {

/// The operating system the host reads as (/etc/os-release, and
/// /etc/lsb-release on Ubuntu).
enum class Os { kUbuntu2404, kUbuntu2204, kUbuntu2110, kDebian12 };

/// The os-release text of a preset.
std::string OsReleaseText(Os os);

enum class Network {
  kLoopback,  ///< client in the host's network namespace; host address 127.0.0.1
  kVeth,      ///< client in its own namespace; host 203.0.113.10, client 203.0.113.1
};

struct Options {
  Os os = Os::kUbuntu2404;
  /// Replaces the preset's /etc/os-release when not empty.
  std::string osReleaseText = "";
  std::string hostname = "simhost";
  Network network = Network::kLoopback;
  /// Packages installed from the start through the simulated package
  /// manager, e.g. "incus", "tailscale", "nodejs" (see simhost-stubs/packages).
  std::vector<std::string> packages = {};
  /// Programs of the real machine the host does not have, by name; a
  /// simulated `apt-get install` of their package brings them back (caddy,
  /// ufw and fail2ban as the real programs, node as a stub). A fresh Ubuntu
  /// server has no Node.js; caddy, ufw and fail2ban are present unless named.
  std::vector<std::string> absent = {"node"};
  /// Further ports the host's sshd listens on besides 22 (a `Port` line
  /// each in its sshd_config), as on a host reached with --port. Start()
  /// returns once all of them accept.
  std::vector<int> extraSshPorts = {};
  /// Whether OpenSSH's socket unit exists (ssh.socket), as on Ubuntu 22.04+.
  bool sshSocket = true;
  /// Canonical Livepatch reported as enabled by `pro status`.
  bool livepatch = false;
  /// /var/run/reboot-required exists.
  bool rebootRequired = false;
  /// Lines `apt list --upgradable` prints after its header.
  int upgradable = 0;
};

/// One call of a stub program, in the order the calls were made.
struct StubCall {
  std::string tool;               ///< "systemctl"
  std::vector<std::string> args;  ///< {"enable", "--now", "fail2ban"}
  std::string user;               ///< the user the stub ran as
  bool failed = false;            ///< a FailNext() failure was used by this call
  /// tool and arguments joined by spaces: "systemctl enable --now fail2ban".
  std::string Line() const;
};

/// A path the host's processes changed, from the writable layer.
struct Change {
  enum class Kind { kAdded, kModified, kDeleted };
  std::string path;  ///< absolute path on the host
  Kind kind;
  bool operator==(const Change&) const = default;
};

struct Result {
  int exitCode = -1;  ///< exit code; 128+signal when killed
  std::string out;
  std::string err;
};

/// Makes the next matching call of a stub fail once.
struct Failure {
  int exitCode = 1;
  std::string stderrText = "simulated failure";
  /// Only a call whose arguments, joined by spaces, contain this text.
  std::string argsContain = "";
};

class Host {
 public:
  static constexpr const char* kSudoUser = "ubuntu";  ///< password-less sudo
  static constexpr const char* kPlainUser = "dev";    ///< sudo only with the password
  static constexpr const char* kPlainPassword = "dev-password";
  static constexpr int kSshPort = 22;

  /// Empty when this process can start hosts; otherwise why not (tests skip
  /// with it): not root, or namespaces, overlay or a needed program missing.
  static std::string Unavailable();

  /// Starts a host; the error says which part failed.
  static core::Result<std::unique_ptr<Host>> Start(const Options& opts = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  /// Kills every process of the host and removes its files; idempotent.
  void Stop();

  // ---- Reaching the host ------------------------------------------------------

  /// The host's address as the client sees it.
  std::string address() const;
  int port() const { return kSshPort; }
  /// The private key the host accepts for root, kSudoUser and kPlainUser.
  std::string clientKey() const;
  /// "ssh-ed25519 AAAA... root@<hostname>"
  const std::string& hostPublicKey() const { return hostPub_; }
  /// Options for `ssh`: the client key, no agent, no known-hosts file, batch
  /// mode, the port; the destination user@address last.
  std::vector<std::string> SshArgs(const std::string& user) const;
  /// `argv` prefixed so that it runs in the client's network namespace (with
  /// this machine's file system and environment).
  std::vector<std::string> InClient(const std::vector<std::string>& argv) const;
  /// Runs `command` on the host over SSH as `user`, from the client side.
  core::Result<Result> Ssh(const std::string& user, const std::string& command,
                           std::optional<std::string> input = std::nullopt) const;

  // ---- On the host ------------------------------------------------------------

  /// Runs `sh -c command` on the host as root, inside all its namespaces,
  /// with the host's capability limits and a login-like environment.
  core::Result<Result> Exec(const std::string& command,
                            std::optional<std::string> input = std::nullopt) const;
  /// The content of a file on the host; nullopt when it cannot be read.
  std::optional<std::string> ReadFile(const std::string& path) const;
  /// Writes a file on the host (mode as given, owned by root).
  core::Status WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644) const;
  /// The host's PID 1, as this process sees it.
  pid_t initPid() const { return initPid_; }
  /// The host's directory on this machine (keys, configuration, init.log);
  /// removed by Stop().
  std::string workDir() const { return dir_ ? dir_->path() : ""; }

  // ---- What happened ------------------------------------------------------------

  /// What the host's processes changed on its file system, sorted by path:
  /// files and links added, modified or deleted, and directories added.
  /// Login bookkeeping (wtmp, btmp, lastlog, sudo's lecture and timestamp
  /// files, shell history) is left out.
  std::vector<Change> ChangedFiles() const;
  /// Stub calls so far, in order.
  std::vector<StubCall> StubCalls() const;
  /// StubCalls() of one tool, as Line() texts.
  std::vector<std::string> StubLines(const std::string& tool) const;
  /// Forgets the calls so far.
  void ClearStubCalls() const;
  /// sshd's log so far (for failure messages).
  std::string SshdLog() const;

  // ---- Steering the stubs ---------------------------------------------------------

  /// The next call of `tool` (matching f.argsContain) exits with f.exitCode
  /// and prints f.stderrText on standard error, without doing anything.
  core::Status FailNext(const std::string& tool, const Failure& f = {}) const;
  /// What curl and wget answer for `url` (http or https, any host): the body
  /// with status 200. URLs not served fail as an unresolvable host would.
  core::Status ServeUrl(const std::string& url, const std::string& body) const;
  /// A shell script run in the background, as the user who called
  /// systemctl, when the stub systemctl starts `unit` ("caddy.service"; user
  /// units as "user/<name>/<unit>"), e.g. to start a listener the unit
  /// would have started. Its output goes to /run/simhost/hooks.log.
  core::Status OnUnitStart(const std::string& unit, const std::string& script) const;
  /// The same when the stub systemctl stops `unit`.
  core::Status OnUnitStop(const std::string& unit, const std::string& script) const;

 private:
  Host() = default;
  std::string hostPath(const std::string& path) const;  // the path through /proc/<pid>/root
  core::Status checkIsolated() const;                   // initPid_ is still the host's PID 1

  std::unique_ptr<sshtest::TempDir> dir_;
  std::optional<core::Process> unshare_, clientHolder_;
  pid_t initPid_ = -1;
  Network network_ = Network::kLoopback;
  std::string hostPub_;
  std::string bounding_;
};

/// A record of what provisioning must never change on the machine the tests
/// run on: users and groups, host name, /etc/hosts, sudoers, sshd's
/// configuration, iptables and ip6tables rules, network interfaces, the
/// services enabled for boot, the service daemons running, and the clock.
struct MachineFingerprint {
  std::vector<std::pair<std::string, std::string>> items;  ///< (what, digest or text)
  static MachineFingerprint Take();
  /// One line per item that differs; empty when none does.
  std::vector<std::string> Diff(const MachineFingerprint& later) const;
  /// Keeps a fingerprint in a file (JSON) for a later process to compare:
  /// the integration tier records one before its first test and checks it
  /// after its last (tests/CMakeLists.txt, the machine_guard fixture).
  core::Status Save(const std::string& path) const;
  static core::Result<MachineFingerprint> Load(const std::string& path);
};

/// The guard of a test program that uses Host: register it in the program
/// (`::testing::AddGlobalTestEnvironment(new simhost::MachineGuard)`, at
/// namespace scope) and it takes a MachineFingerprint before the first test
/// and fails the program after the last one if anything differs.
class MachineGuard : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  std::optional<MachineFingerprint> before_;
};

}  // namespace vorl::simhost
