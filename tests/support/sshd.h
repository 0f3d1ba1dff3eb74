// SSH test fixtures: a real OpenSSH sshd on 127.0.0.1 (a free high port, run
// as the current user, root or not, with a throwaway host key), an ssh-agent
// holding the client key, and small helpers for private homes: a temporary
// directory, a scoped environment override and a private HOME with XDG
// directories, so no test ever reads or writes the real user's files.
//
// Typical use:
//   sshtest::TempHome home;                    // HOME, XDG_* -> temp dir
//   auto sshd = sshtest::Sshd::Start();        // sshd + agent with the key
//   ASSERT_TRUE(sshd) << sshd.error().message();
//   home.Set("SSH_AUTH_SOCK", (*sshd)->agentSocket());
//   auto c = ssh::Client::Connect((*sshd)->host(), (*sshd)->port(), (*sshd)->user());
//
// OpenSSH's `ssh` takes its home (~/.ssh) from the password database, not
// from $HOME; the fixture therefore authenticates through the agent (or
// through TestSshArgs(), which names the key and an empty known-hosts file),
// never through files in the real ~/.ssh.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace vorl::sshtest {

/// A fresh directory under $TMPDIR (or /tmp), removed recursively on
/// destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vorl-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  /// path() + "/" + rel
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

/// Sets (or, with nullopt, unsets) environment variables and restores the
/// previous values on destruction. Not thread-safe: use it in set-up code.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void Set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// A private home: HOME, XDG_CONFIG_HOME and XDG_STATE_HOME point into a
/// temporary directory for the object's lifetime.
class TempHome {
 public:
  TempHome();
  const std::string& home() const { return dir_.path(); }
  std::string configDir() const { return dir_.path() + "/.config/vorl"; }  // config::Dir()
  std::string sshDir() const { return dir_.path() + "/.ssh"; }
  /// Extra variables, restored with the rest.
  void Set(const std::string& name, const std::optional<std::string>& value) { env_.Set(name, value); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

/// Reads a whole file; nullopt when it cannot be opened.
std::optional<std::string> ReadText(const std::string& path);
/// Writes a whole file (truncating), creating it with `mode`.
void WriteText(const std::string& path, const std::string& text, unsigned mode = 0600);
/// The permission bits of a file, or -1.
int FileMode(const std::string& path);

/// A fresh key pair (ed25519, no passphrase) at `path` / `path`.pub; returns
/// the public key line without its newline.
core::Result<std::string> GenerateKey(const std::string& path, const std::string& comment = "vorl-test");

/// An ssh-agent on a socket in its own temporary directory, stopped on
/// destruction.
class SshAgent {
 public:
  static core::Result<std::unique_ptr<SshAgent>> Start();
  ~SshAgent();
  const std::string& socket() const { return socket_; }
  /// Adds a private key file ("ssh-add <path>").
  core::Status Add(const std::string& keyPath) const;
  /// Removes all keys ("ssh-add -D").
  core::Status Clear() const;
  void Stop();

 private:
  SshAgent() = default;
  std::unique_ptr<TempDir> dir_;
  std::string socket_;
  std::optional<core::Process> proc_;
};

/// A real sshd on 127.0.0.1, logging into `log()`, that accepts the client
/// key for the current user. The agent started with it holds that key.
class Sshd {
 public:
  struct Options {
    /// Extra sshd_config lines, appended as given.
    std::vector<std::string> extraConfig;
    /// Start an ssh-agent holding the client key.
    bool withAgent = true;
    /// A fixed port (e.g. 22 inside a private network namespace); 0 picks
    /// a free high port.
    int port = 0;
  };
  static core::Result<std::unique_ptr<Sshd>> Start(const Options& opts);
  static core::Result<std::unique_ptr<Sshd>> Start() { return Start(Options{}); }
  ~Sshd();

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  /// The current user's login name.
  const std::string& user() const { return user_; }
  /// The fixture's directory: keys, sshd_config, authorized_keys, log.
  const std::string& dir() const { return dir_->path(); }
  const std::string& clientKey() const { return clientKey_; }        // private key path
  const std::string& clientPublicKey() const { return clientPub_; }  // "ssh-ed25519 AAAA... vorl-test"
  const std::string& hostPublicKey() const { return hostPub_; }
  /// The agent's socket (empty without agent); set SSH_AUTH_SOCK to it.
  std::string agentSocket() const { return agent_ ? agent_->socket() : ""; }
  const SshAgent* agent() const { return agent_.get(); }
  /// Options for an `ssh` the test runs itself (TestClientArgs with this
  /// fixture's key, port and user).
  std::vector<std::string> TestSshArgs() const;
  /// sshd's log so far (for failure messages).
  std::string log() const;
  /// Stops sshd (and the agent); idempotent.
  void Stop();

 private:
  Sshd() = default;
  std::unique_ptr<TempDir> dir_;
  int port_ = 0;
  std::string user_, clientKey_, clientPub_, hostPub_;
  std::unique_ptr<SshAgent> agent_;
  std::optional<core::Process> proc_;
};

/// Runs a program to completion (no shell), returning its output; used by
/// tests for `ssh -G`, `ssh-keygen` and the like.
core::Result<core::RunResult> RunProgram(const std::vector<std::string>& argv,
                                         const std::vector<std::pair<std::string, std::string>>& env = {});

/// Options for an `ssh` a test runs itself against a host of its own: the
/// client key `key` only, no agent, no known-hosts file, batch mode, a
/// connect limit, the port, and `destination` ("user@host") last.
std::vector<std::string> TestClientArgs(const std::string& key, int port, const std::string& destination);

}  // namespace vorl::sshtest
