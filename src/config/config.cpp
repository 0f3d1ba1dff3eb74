#include "config/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/env.h"
#include "core/fs.h"

namespace vorl::config {

using json = nlohmann::json;

const Error& ErrConfigNotFound() {
  static const Error e = Error::Sentinel("config not found");
  return e;
}
const Error& ErrInvalidConfig() {
  static const Error e = Error::Sentinel("invalid config");
  return e;
}
const Error& ErrNoActiveServer() {
  static const Error e =
      Error::Sentinel("no active server configured. Run 'vorl login <url>' to authenticate with a server");
  return e;
}
const Error& ErrServerNotFound() {
  static const Error e = Error::Sentinel("server not found");
  return e;
}
const Error& ErrCannotRemoveActive() {
  static const Error e = Error::Sentinel("cannot remove the active server. Switch to another server first");
  return e;
}
const Error& ErrNotAuthenticated() {
  static const Error e =
      Error::Sentinel("not authenticated on the active server. Run 'vorl login' to authenticate");
  return e;
}

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
// Holders of the lock only read, edit and rewrite a small file; a wait this
// long means a stuck process, which is better reported than waited on.
constexpr std::chrono::milliseconds kLockTimeout{30000};

Error serverNotFound(const std::string& host) {
  return core::Errorf(ErrServerNotFound(), "{}: {}", ErrServerNotFound().message(), host);
}

// ---- decoding -------------------------------------------------------------
//
// The decoder is lenient the way hand-edited files need: unknown keys are
// ignored, null leaves a field at its zero value, and a key matches its field
// case-insensitively when no exact match exists. A value of the wrong type
// makes the whole file invalid.

struct DecodeError {};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

const json* field(const json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (equalFold(it.key(), key)) return &*it;
  return nullptr;
}

void decodeString(const json& obj, std::string_view key, std::string& out) {
  const json* v = field(obj, key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) throw DecodeError{};
  out = v->get<std::string>();
}

void decodeOptString(const json& obj, std::string_view key, std::optional<std::string>& out) {
  const json* v = field(obj, key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  if (!v->is_string()) throw DecodeError{};
  out = v->get<std::string>();
}

User decodeUser(const json& j) {
  User u;
  decodeString(j, "login", u.Login);
  decodeOptString(j, "name", u.Name);
  decodeOptString(j, "email", u.Email);
  return u;
}

ServerConfig decodeServer(const json& j) {
  ServerConfig s;
  if (j.is_null()) return s;
  if (!j.is_object()) throw DecodeError{};
  decodeString(j, "url", s.URL);
  decodeString(j, "accessToken", s.AccessToken);
  if (const json* u = field(j, "user"); u != nullptr && !u->is_null()) {
    if (!u->is_object()) throw DecodeError{};
    s.User = decodeUser(*u);
  }
  return s;
}

Config decodeConfig(const json& j) {
  Config c;
  if (j.is_null()) return c;
  if (!j.is_object()) throw DecodeError{};
  decodeString(j, "activeServer", c.ActiveServer);
  if (const json* servers = field(j, "servers"); servers != nullptr && !servers->is_null()) {
    if (!servers->is_object()) throw DecodeError{};
    for (auto it = servers->begin(); it != servers->end(); ++it)
      c.Servers[it.key()] = decodeServer(it.value());
  }
  return c;
}

// The host of an old single-server file ({"host": H}), or empty.
std::string decodeLegacyHost(const json& j) {
  std::string host;
  try {
    if (j.is_object()) decodeString(j, "host", host);
  } catch (const DecodeError&) {
    return "";
  }
  return host;
}

// Reads and decodes the file, migrating a legacy file in memory. `legacy`
// tells the caller that the record must be saved in the current format.
Result<Config> readConfig(const std::string& path, bool& legacy) {
  legacy = false;
  auto data = core::ReadFile(path);
  if (!data) {
    if (data.error().Is(core::ErrNotExist()))
      return core::Fail(core::Wrap("reading config", ErrConfigNotFound()));
    return core::Fail(core::Wrap("reading config", data.error()));
  }
  json j;
  Config cfg;
  try {
    j = json::parse(*data);
    cfg = decodeConfig(j);
  } catch (const json::exception&) {
    return core::Fail(core::Wrap("parsing config", ErrInvalidConfig()));
  } catch (const DecodeError&) {
    return core::Fail(core::Wrap("parsing config", ErrInvalidConfig()));
  }
  if (cfg.ActiveServer.empty() && cfg.Servers.empty()) {
    std::string host = decodeLegacyHost(j);
    if (!host.empty()) {
      // Only the host survives: the user logs in again.
      cfg.ActiveServer = host;
      cfg.Servers[host] = ServerConfig{.URL = "https://" + host, .AccessToken = "", .User = std::nullopt};
      legacy = true;
    }
  }
  return cfg;
}

// ---- encoding -------------------------------------------------------------

json encodeOptString(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

json encodeConfig(const Config& cfg) {
  json servers = json::object();
  for (const auto& [host, s] : cfg.Servers) {
    json e = json::object();
    e["url"] = s.URL;
    if (!s.AccessToken.empty()) e["accessToken"] = s.AccessToken;
    if (s.User) {
      e["user"] = json{{"login", s.User->Login},
                       {"name", encodeOptString(s.User->Name)},
                       {"email", encodeOptString(s.User->Email)}};
    }
    servers[host] = std::move(e);
  }
  // json (not ordered_json) keeps keys in ascending byte order.
  return json{{"activeServer", cfg.ActiveServer}, {"servers", std::move(servers)}};
}

// ---- locking --------------------------------------------------------------

std::string lockPathFor(const std::string& configPath) { return configPath + ".lock"; }

// The lock file this thread holds inside an Update cycle. flock excludes
// separate descriptors even within one process, so code running under the
// lock (the legacy migration, Save called from a change) must not take it
// again; it checks this instead.
thread_local std::string tHeldLock;

// Holds the store lock for one cycle, or nothing when this thread already
// holds it.
class StoreLock {
 public:
  static Result<StoreLock> Take(const std::string& configPath) {
    std::string lp = lockPathFor(configPath);
    StoreLock s;
    if (tHeldLock == lp) return s;
    s.lock_ = VORL_TRY(core::FileLock::Acquire(lp, kLockTimeout, kFileMode));
    s.path_ = lp;
    tHeldLock = lp;
    return s;
  }
  StoreLock(StoreLock&& o) noexcept : lock_(std::move(o.lock_)), path_(std::exchange(o.path_, {})) {}
  StoreLock& operator=(StoreLock&&) = delete;
  ~StoreLock() {
    if (!path_.empty()) tHeldLock.clear();
  }

 private:
  StoreLock() = default;
  core::FileLock lock_;
  std::string path_;  // non-empty when this object took the lock
};

// ---- load and save at a given path ---------------------------------------

bool holdsToken(const Config& cfg) {
  return std::any_of(cfg.Servers.begin(), cfg.Servers.end(),
                     [](const auto& entry) { return !entry.second.AccessToken.empty(); });
}

// A directory that others may enter would expose the file's name and let
// them watch it change; one that holds a token is kept private however it
// was made (an older version, a hand-made directory, a restrictive umask
// turned loose).
Status makePrivate(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return core::Fail(core::OsErr("stat", dir, errno));
  if ((st.st_mode & 07777) == kDirMode) return core::Ok();
  if (::chmod(dir.c_str(), kDirMode) != 0) return core::Fail(core::OsErr("chmod", dir, errno));
  return core::Ok();
}

Status saveAt(const std::string& path, const Config& cfg) {
  const std::string dir = core::DirName(path);
  VORL_CHECK_CTX(core::MkdirAll(dir, kDirMode), "creating config directory");
  // A file that holds a token is 0600 in a 0700 directory whatever modes an
  // earlier setup left; without a token an existing file keeps its mode.
  const bool secret = holdsToken(cfg);
  if (secret) VORL_CHECK_CTX(makePrivate(dir), "securing config directory");
  std::string data;
  try {
    data = encodeConfig(cfg).dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception& e) {
    return core::Fail(core::Wrap("marshaling config", Error(e.what())));
  }
  data += '\n';
  VORL_CHECK_CTX(core::AtomicWriteFile(path, data, kFileMode,
                                       secret ? core::ExistingMode::kReplace : core::ExistingMode::kKeep),
                 "writing config");
  return core::Ok();
}

Result<Config> loadAt(const std::string& path) {
  bool legacy = false;
  Config cfg = VORL_TRY(readConfig(path, legacy));
  if (!legacy) return cfg;

  // Persist the migration under the lock, re-reading first so that a file
  // another process rewrote meanwhile is not replaced by the old record.
  // A failure to lock or save is ignored: the migrated record is still good.
  auto lock = StoreLock::Take(path);
  if (!lock) return cfg;
  auto again = readConfig(path, legacy);
  if (!again) return again;
  if (legacy) (void)saveAt(path, *again);
  return again;
}

}  // namespace

Result<std::string> Dir() {
  auto home = VORL_TRY_CTX(core::HomeDir(), "determining home directory");
  if (auto xdg = core::GetenvNonEmpty("XDG_CONFIG_HOME")) return core::JoinPath({*xdg, "vorl"});
  return core::JoinPath({home, ".config", "vorl"});
}

Result<std::string> LogDir() {
  auto home = VORL_TRY_CTX(core::HomeDir(), "determining home directory");
  if (auto xdg = core::GetenvNonEmpty("XDG_STATE_HOME")) return core::JoinPath({*xdg, "vorl", "logs"});
  return core::JoinPath({home, ".local", "state", "vorl", "logs"});
}

Result<std::string> Path() {
  std::string dir = VORL_TRY(Dir());
  return core::JoinPath({dir, "config.json"});
}

Result<Config> Load() {
  std::string path = VORL_TRY(Path());
  return loadAt(path);
}

Status Save(const Config& cfg) {
  std::string path = VORL_TRY(Path());
  VORL_CHECK_CTX(core::MkdirAll(core::DirName(path), kDirMode), "creating config directory");
  auto lock = VORL_TRY_CTX(StoreLock::Take(path), "locking config");
  return saveAt(path, cfg);
}

Status Update(const std::function<Result<bool>(Config&)>& change, bool allowMissing) {
  std::string path = VORL_TRY(Path());
  if (allowMissing)
    VORL_CHECK_CTX(core::MkdirAll(core::DirName(path), kDirMode), "creating config directory");
  auto lock = StoreLock::Take(path);
  if (!lock) {
    // No directory means no file: report it the way a load would.
    if (!allowMissing && lock.error().Is(core::ErrNotExist()))
      return core::Fail(core::Wrap("reading config", ErrConfigNotFound()));
    return core::Fail(core::Wrap("locking config", lock.error()));
  }
  Config cfg;
  if (auto loaded = loadAt(path)) {
    cfg = std::move(*loaded);
  } else if (!(allowMissing && loaded.error().Is(ErrConfigNotFound()))) {
    return core::Fail(loaded.error());
  }
  bool changed = VORL_TRY(change(cfg));
  if (!changed) return core::Ok();
  return saveAt(path, cfg);
}

Result<ActiveServer> GetActiveServer() {
  auto cfg = Load();
  if (!cfg) {
    if (cfg.error().Is(ErrConfigNotFound())) return core::Fail(ErrNoActiveServer());
    return core::Fail(cfg.error());
  }
  if (cfg->ActiveServer.empty()) return core::Fail(ErrNoActiveServer());
  auto it = cfg->Servers.find(cfg->ActiveServer);
  if (it == cfg->Servers.end()) return core::Fail(ErrNoActiveServer());
  return ActiveServer{.Host = it->first, .Server = it->second};
}

Result<std::string> GetActiveServerHostname() {
  auto cfg = Load();
  if (!cfg) {
    if (cfg.error().Is(ErrConfigNotFound())) return core::Fail(ErrNoActiveServer());
    return core::Fail(cfg.error());
  }
  if (cfg->ActiveServer.empty()) return core::Fail(ErrNoActiveServer());
  return cfg->ActiveServer;
}

Result<std::string> GetActiveToken() {
  ActiveServer active = VORL_TRY(GetActiveServer());
  if (active.Server.AccessToken.empty()) return core::Fail(ErrNotAuthenticated());
  return active.Server.AccessToken;
}

Result<User> GetActiveUser() {
  ActiveServer active = VORL_TRY(GetActiveServer());
  if (!active.Server.User) return core::Fail(ErrNotAuthenticated());
  return *active.Server.User;
}

Result<ServerConfig> GetServerConfig(const std::string& host) {
  Config cfg = VORL_TRY(Load());
  auto it = cfg.Servers.find(host);
  if (it == cfg.Servers.end()) return core::Fail(serverNotFound(host));
  return it->second;
}

Result<std::vector<std::string>> ListServers() {
  auto cfg = Load();
  if (!cfg) {
    if (cfg.error().Is(ErrConfigNotFound())) return std::vector<std::string>{};
    return core::Fail(cfg.error());
  }
  std::vector<std::string> hosts;
  hosts.reserve(cfg->Servers.size());
  for (const auto& [host, _] : cfg->Servers) hosts.push_back(host);  // std::map: already ascending
  return hosts;
}

Status AddServer(const std::string& host, const std::string& url) {
  return Update(
      [&](Config& cfg) -> Result<bool> {
        if (!cfg.Servers.contains(host))
          cfg.Servers[host] = ServerConfig{.URL = url, .AccessToken = "", .User = std::nullopt};
        cfg.ActiveServer = host;
        return true;
      },
      /*allowMissing=*/true);
}

Status SetServerAuth(const std::string& host, const std::string& token, const std::string& login,
                     const std::optional<std::string>& name, const std::optional<std::string>& email) {
  return Update([&](Config& cfg) -> Result<bool> {
    auto it = cfg.Servers.find(host);
    if (it == cfg.Servers.end()) return core::Fail(serverNotFound(host));
    it->second.AccessToken = token;
    it->second.User = User{.Login = login, .Name = name, .Email = email};
    return true;
  });
}

Status SetServerLogin(const std::string& host, const std::string& url, const std::string& token,
                      const User& user) {
  return Update([&](Config& cfg) -> Result<bool> {
    auto it = cfg.Servers.find(host);
    if (it == cfg.Servers.end()) return core::Fail(serverNotFound(host));
    it->second = ServerConfig{.URL = url, .AccessToken = token, .User = user};
    return true;
  });
}

Status SetActiveServer(const std::string& host) {
  return Update([&](Config& cfg) -> Result<bool> {
    if (!cfg.Servers.contains(host)) return core::Fail(serverNotFound(host));
    cfg.ActiveServer = host;
    return true;
  });
}

Status RemoveServer(const std::string& host) {
  return Update([&](Config& cfg) -> Result<bool> {
    if (!cfg.ActiveServer.empty() && cfg.ActiveServer == host) return core::Fail(ErrCannotRemoveActive());
    if (cfg.Servers.erase(host) == 0) return core::Fail(serverNotFound(host));
    return true;
  });
}

Status ClearServerAuth(const std::string& host) {
  return Update([&](Config& cfg) -> Result<bool> {
    auto it = cfg.Servers.find(host);
    if (it == cfg.Servers.end()) return false;  // unknown host: nothing to clear, nothing written
    it->second.AccessToken.clear();
    it->second.User.reset();
    return true;
  });
}

Status ClearAllAuth() {
  return Update([](Config& cfg) -> Result<bool> {
    for (auto& [_, s] : cfg.Servers) {
      s.AccessToken.clear();
      s.User.reset();
    }
    return true;
  });
}

}  // namespace vorl::config

namespace vorl::auth {

core::Status Clear() {
  auto host = config::GetActiveServerHostname();
  if (!host) return core::Ok();  // nobody is logged in anywhere we know of
  return config::ClearServerAuth(*host);
}

}  // namespace vorl::auth
