// A booted test host: a Debian 12 root with a real systemd as its init,
// reading as Ubuntu 24.04, for what the simulated host (support/simhost.h)
// cannot tell because its service manager is a stub: which units really
// start, what comes back after a reboot, what user managers and logind do.
//
// Host::Start() (root only):
//   - takes the cached root (tests/support/booted-root/ensure builds it with
//     debootstrap on first use, outside the repository, once per package
//     list) as the read-only bottom of an overlay; above it an image layer
//     of this host (os-release, host key, the test's key for root, the
//     stubs) and a writable layer on a tmpfs, fresh for each host;
//   - boots it with `systemd-nspawn --boot`, not registered with any machine
//     or service manager of this machine, in a network namespace of its own
//     joined by a veth pair to a client namespace: the host is 203.0.113.10,
//     the client 203.0.113.1, and neither reaches anything else;
//   - when the host reboots, its init really ends and the same root (with
//     what the host wrote) boots again; boots() counts the boots.
// Real: systemd, journald, logind, user managers under linger, dbus with the
// user session bus, sshd, sudo, the shadow tools, iptables, ufw, fail2ban,
// unattended-upgrades and Caddy. Stubs, only for what cannot exist here (the
// reason of each is beside it, in booted-root/build and booted-stubs/):
// Incus and ZFS, Node.js from its third-party repository, the public
// certificate authority, and downloads from outside, which the stub curl
// answers from what the test serves (ServeUrl) while every other URL goes to
// the real curl.
//
// Everything the host runs is in a PID namespace whose first process dies
// with the test process (call Start() from the thread that outlives the
// host); Stop() and the destructor end it at once. The host never runs
// anything in this machine's namespaces; the simulated host's MachineGuard
// checks that the machine was left as it was.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"
#include "support/simhost.h"
#include "support/sshd.h"

namespace vorl::booted {

struct Options {
  std::string hostname = "vorlhost";
  /// /etc/os-release of the host.
  std::string osRelease = simhost::OsReleaseText(simhost::Os::kUbuntu2404);
  /// Lines added to /etc/hosts, e.g. "127.0.0.1 vorl.example.test" for a
  /// domain whose address is the host's own.
  std::vector<std::string> hosts = {};
};

class Host {
 public:
  static constexpr const char* kAddress = "203.0.113.10";
  static constexpr const char* kClientAddress = "203.0.113.1";

  /// Empty when this process can boot hosts; otherwise why not (tests skip
  /// with it): not root, or a program or kernel feature missing.
  static std::string Unavailable();
  /// The cached root, built first when there is none for this package list.
  static core::Result<std::string> Root();

  /// Boots a host and waits until its system manager is up (running or
  /// degraded) and sshd answers; the error says which part failed.
  static core::Result<std::unique_ptr<Host>> Start(const Options& opts = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  /// Ends every process of the host and removes its files; idempotent.
  void Stop();

  // ---- Reaching the host ------------------------------------------------------

  std::string address() const { return kAddress; }
  /// The private key the host accepts for root.
  std::string clientKey() const { return dir_->file("client_ed25519"); }
  /// "ssh-ed25519 AAAA... root@<hostname>"
  const std::string& hostPublicKey() const { return hostPub_; }
  /// `argv` prefixed so that it runs in the client's network namespace.
  std::vector<std::string> InClient(const std::vector<std::string>& argv) const;
  /// The network namespaces, as /proc/<pid>/ns/net paths.
  std::string clientNetns() const;
  std::string hostNetns() const;
  /// Runs `command` over SSH from the client as `user`, with `key` (the
  /// client key when empty), on `port`.
  core::Result<simhost::Result> Ssh(const std::string& user, const std::string& command, int port = 22,
                                    const std::string& key = "") const;

  // ---- On the host ------------------------------------------------------------

  /// Runs `sh -c command` as root in all the host's namespaces, with a
  /// login-like environment.
  core::Result<simhost::Result> Exec(const std::string& command,
                                     std::optional<std::string> input = std::nullopt) const;
  std::optional<std::string> ReadFile(const std::string& path) const;
  core::Status WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644) const;
  /// What curl on the host answers for `url` (any host but this one's own):
  /// the body with status 200. Kept across reboots.
  core::Status ServeUrl(const std::string& url, const std::string& body) const;

  /// The host's init as this process sees it; -1 between two boots.
  pid_t initPid() const;
  /// How many times the host has booted (1 after Start()).
  int boots() const;
  /// Waits until the host has booted more than `after` times and its system
  /// manager is up again (and, for the first boot, sshd listens).
  core::Status WaitForBoot(int after, std::chrono::seconds limit = std::chrono::seconds(120)) const;
  /// The console and the current boot's warnings, for failure messages.
  std::string Diagnostics() const;

 private:
  Host() = default;
  core::Status waitUp(std::chrono::steady_clock::time_point deadline, bool sshd) const;

  std::unique_ptr<sshtest::TempDir> dir_;
  std::optional<core::Process> launcher_, hostNet_, clientNet_;
  std::string hostPub_;
};

/// Skips the test unless the booted tier was asked for (VORL_TEST_BOOTED=1,
/// as scripts/test-booted sets) and hosts can boot here.
#define SKIP_WITHOUT_BOOTED_HOSTS()                                                                         \
  do {                                                                                                      \
    if (std::getenv("VORL_TEST_BOOTED") == nullptr) GTEST_SKIP() << "the booted tier: scripts/test-booted"; \
    if (auto why = ::vorl::booted::Host::Unavailable(); !why.empty()) GTEST_SKIP() << why;                  \
  } while (0)

}  // namespace vorl::booted
