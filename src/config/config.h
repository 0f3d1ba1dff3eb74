// The client configuration store: one JSON file listing the platform servers
// this user knows, which one is active, and each one's URL, token and user.
//
// Every operation is a whole load-modify-save cycle; nothing is cached.
// Saves go through a temporary file renamed over config.json, and every
// load-modify-save holds an advisory lock so concurrent invocations never
// lose each other's changes. A file that holds a token is always written
// with mode 0600 in a directory of mode 0700, also when an earlier setup
// left wider modes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace vorl::config {

using core::Error;
using core::Result;
using core::Status;

struct User {
  std::string Login;
  std::optional<std::string> Name;
  std::optional<std::string> Email;
  bool operator==(const User&) const = default;
};

struct ServerConfig {
  std::string URL;
  std::string AccessToken;  // empty: not authenticated
  std::optional<config::User> User;
  bool operator==(const ServerConfig&) const = default;
};

struct Config {
  std::string ActiveServer;
  std::map<std::string, ServerConfig> Servers;  // keyed by host name
  bool operator==(const Config&) const = default;
};

// Sentinels, compared with Error::Is through any wrapping.
const Error& ErrConfigNotFound();      // "config not found"
const Error& ErrInvalidConfig();       // "invalid config"
const Error& ErrNoActiveServer();      // "no active server configured. Run 'vorl login <url>' ..."
const Error& ErrServerNotFound();      // "server not found"
const Error& ErrCannotRemoveActive();  // "cannot remove the active server. Switch to another server first"
const Error& ErrNotAuthenticated();    // "not authenticated on the active server. Run 'vorl login' ..."

/// The configuration directory ($XDG_CONFIG_HOME/vorl or ~/.config/vorl).
Result<std::string> Dir();
/// The log directory ($XDG_STATE_HOME/vorl/logs or ~/.local/state/vorl/logs).
Result<std::string> LogDir();
/// The configuration file, config.json in Dir().
Result<std::string> Path();

Result<Config> Load();
Status Save(const Config& cfg);

struct ActiveServer {
  std::string Host;
  ServerConfig Server;
};
Result<ActiveServer> GetActiveServer();
Result<std::string> GetActiveServerHostname();
Result<std::string> GetActiveToken();
Result<User> GetActiveUser();
Result<ServerConfig> GetServerConfig(const std::string& host);
Result<std::vector<std::string>> ListServers();
Status AddServer(const std::string& host, const std::string& url);
/// Replaces the entry's token and user; its URL stays.
Status SetServerAuth(const std::string& host, const std::string& token, const std::string& login,
                     const std::optional<std::string>& name, const std::optional<std::string>& email);
/// Stores a token obtained from the server at `url` in the entry for `host`
/// together with that URL, so the token is only ever sent to the server that
/// issued it, whatever URL the entry held before (a stale one, or one a
/// server-list sync brought in). Fails like SetServerAuth when the entry is
/// missing.
Status SetServerLogin(const std::string& host, const std::string& url, const std::string& token,
                      const User& user);
Status SetActiveServer(const std::string& host);
Status RemoveServer(const std::string& host);
Status ClearServerAuth(const std::string& host);
Status ClearAllAuth();

/// Runs `change` on the loaded configuration under the store's lock and saves
/// the result when `change` returns true. A missing file starts an empty
/// Config when `allowMissing` is set. This is the one way to edit the file
/// outside this module (the server-list sync uses it), so edits never race.
/// The lock is held while `change` runs: keep it short (no network calls).
/// `change` may call Load and Save (this thread already holds the lock) but
/// must not start another Update, whose save the outer one would overwrite.
Status Update(const std::function<Result<bool>(Config&)>& change, bool allowMissing = false);

}  // namespace vorl::config

namespace vorl::auth {
/// Clears the active server's authentication; succeeds doing nothing when no
/// server is active.
core::Status Clear();
}  // namespace vorl::auth
