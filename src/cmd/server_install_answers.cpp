/*
 * Turns a JSON answers file into an install configuration, and a finished configuration back into
 * such a file. Loading stops at once only when the file cannot be read or is not a JSON object.
 * From then on each finding goes into one shared list while the configuration is still being
 * filled, and the result is handed out only if that list is empty at the end. Relative paths and
 * secrets are resolved during loading, so the configuration holds the secret values themselves,
 * while writing puts only environment variable names in their place.
 */
#include "cmd/server_install_answers.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "core/fs.h"
#include "githubapp/setup.h"

namespace vorl::cmd {

namespace {

using json = nlohmann::json;

// The environment variables --print-answers names for the secrets.
constexpr const char* kPasswordEnv = "VORL_PASSWORD";
constexpr const char* kClientSecretEnv = "VORL_APP_CLIENT_SECRET";

// Gathers problems instead of returning at the first one, so a caller may go on after a failed
// check. A value obtained from here is therefore not proof of a valid answer: problems() must be
// empty before the configuration is used.
class checker {
 public:
  checker(const std::filesystem::path& dir, const envLookup& env) : dir_(dir.string()), env_(env) {}

  void problem(const std::string& field, const std::string& msg) { problems_.push_back(field + ": " + msg); }
  const std::vector<std::string>& problems() const { return problems_; }

  // Only the keys named may appear: a misspelt key must not silently leave
  // an answer at its default.
  void onlyKeys(const json& obj, const std::string& where, std::initializer_list<const char*> keys) {
    const std::set<std::string> known(keys.begin(), keys.end());
    for (const auto& [k, v] : obj.items())
      if (!known.contains(k)) problem(where.empty() ? k : where + "." + k, "unknown answer");
  }

  // An absent key and an explicit null count as the same thing, reported only when the answer is
  // required. A wrong type is reported even for an optional answer. An empty string is returned as
  // a value, so callers that need content must test for it.
  std::optional<std::string> text(const json& obj, const char* key, const std::string& field, bool required) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
      if (required) problem(field, "is required");
      return std::nullopt;
    }
    if (!it->is_string()) {
      problem(field, "must be a string");
      return std::nullopt;
    }
    return it->get<std::string>();
  }

  void check(const std::string& field, const core::Status& st) {
    if (!st) problem(field, st.error().message());
  }

  // A path from the answers file: "~/" is the home directory, a relative
  // path is taken from the answers file's directory.
  std::string path(const std::string& p) const {
    // The tilde is expanded first, because "~/app.pem" does not start with "/" and would otherwise
    // be joined to dir_. With dir_ "/srv/vorl", "app.pem" becomes "/srv/vorl/app.pem", while
    // "/etc/app.pem" stays as it is. An empty path stays empty instead of turning into the
    // directory.
    std::string e = githubapp::expandTilde(p);
    if (!e.empty() && e.front() != '/') e = dir_ + "/" + e;
    return e;
  }

  // A file holding a secret: a regular file that group and others cannot read.
  bool privateFile(const std::string& field, const std::string& p) {
    // stat follows symbolic links, so the type and mode tested below are those of the target, not
    // of the link.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      problem(field, fmt::format("cannot read {}: {}", p, std::strerror(errno)));
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      problem(field, fmt::format("{} is not a regular file", p));
      return false;
    }
    // The mask covers all six group and other bits, including write and execute. Mode 0640 leaves
    // 040 and is refused; 0600 and 0400 leave 0 and pass.
    if (st.st_mode & 077) {
      problem(field, fmt::format("{} is readable by group or others (mode {:o}); run: chmod 600 {}", p,
                                 st.st_mode & 07777, p));
      return false;
    }
    return true;
  }

  // {"env": "NAME"} or {"file": "PATH"}; never the secret itself.
  std::optional<std::string> secret(const json& obj, const char* key, const std::string& field) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
      problem(field, "is required");
      return std::nullopt;
    }
    // A secret typed directly as a string ends here. The message does not repeat the value, so it
    // cannot reach the terminal or a log through the error.
    if (!it->is_object()) {
      problem(field,
              R"(a secret is never written in the answers file; give {"env": "NAME"} or {"file": "PATH"})");
      return std::nullopt;
    }
    onlyKeys(*it, field, {"env", "file"});
    const bool hasEnv = it->contains("env"), hasFile = it->contains("file");
    // Equal flags mean both keys or neither: {} gives false == false, and a object with both gives
    // true == true. A key set to null still counts as present and is then reported by text() as
    // required.
    if (hasEnv == hasFile) {
      problem(field, R"(give exactly one of "env" and "file")");
      return std::nullopt;
    }
    if (hasEnv) {
      auto name = text(*it, "env", field + ".env", true);
      if (!name) return std::nullopt;
      auto value = env_(*name);
      // A variable that is set but empty is treated like an unset one.
      if (!value || value->empty()) {
        problem(field, fmt::format("environment variable {} is not set", *name));
        return std::nullopt;
      }
      return value;
    }
    auto file = text(*it, "file", field + ".file", true);
    if (!file) return std::nullopt;
    const std::string p = path(*file);
    if (!privateFile(field, p)) return std::nullopt;
    auto content = core::ReadFile(p);
    if (!content) {
      problem(field, content.error().message());
      return std::nullopt;
    }
    std::string s = *content;
    // One trailing line break is the file's, not the secret's.
    if (s.ends_with("\r\n"))
      s.resize(s.size() - 2);
    else if (s.ends_with("\n"))
      s.pop_back();
    // A file holding just "\n" is empty after the trim. The empty string is still returned; it is
    // the recorded problem that makes the load fail.
    if (s.empty()) problem(field, fmt::format("{} is empty", p));
    return s;
  }

 private:
  std::string dir_;
  const envLookup& env_;
  std::vector<std::string> problems_;
};

// The empty case needs its own test, since searching an empty string also yields npos and would
// pass as all digits.
bool allDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::optional<std::string> processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

core::Result<remote::InstallConfig> loadInstallAnswers(const std::string& path, const envLookup& env) {
  auto data = core::ReadFile(path);
  if (!data)
    return core::Fail(core::Errorf(data.error(), "reading answers file: {}", data.error().message()));
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // test catches along with arrays and plain values.
  json doc = json::parse(*data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return core::Fail(core::NewError("answers file {} is not a JSON object", path));

  // A bare name such as "answers.json" has an empty parent. Without the "." fallback, path() would
  // turn "app.pem" into "/app.pem" at the root instead of "./app.pem".
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  checker c(parent.empty() ? std::filesystem::path(".") : parent, env);
  c.onlyKeys(doc, "",
             {"mode", "hostname", "domain", "adminGitHubUser", "baseImage", "githubApp", "vorlPassword"});

  remote::InstallConfig cfg;
  if (auto mode = c.text(doc, "mode", "mode", true)) {
    if (*mode != "public" && *mode != "tailscale") c.problem("mode", R"(must be "public" or "tailscale")");
    // An unknown mode is stored too and then takes the branch for modes other than public, so a
    // domain given beside it is reported as well.
    cfg.Mode = *mode;
  }
  if (auto h = c.text(doc, "hostname", "hostname", false)) {
    c.check("hostname", remote::ValidateHostname(*h));
    cfg.NewHostname = *h;
  }
  if (cfg.Mode == remote::kModePublic) {
    if (auto d = c.text(doc, "domain", "domain", true)) {
      c.check("domain", remote::ValidateDomain(*d));
      cfg.Domain = cfg.PlatformHost = *d;
      cfg.OAuthRedirectURL = "https://" + *d + "/auth/github";
    }
  } else if (doc.contains("domain")) {
    c.problem("domain", R"(is only used in mode "public")");
  }
  if (auto u = c.text(doc, "adminGitHubUser", "adminGitHubUser", true)) {
    c.check("adminGitHubUser", remote::ValidateGitHubUser(*u));
    cfg.AdminGitHubUser = *u;
  }

  const auto& images = remote::IncusBaseImages();
  // The first image is the default and stays in place when the answer is absent. This relies on
  // the image list not being empty.
  cfg.BaseImages = {images.front()};
  if (auto alias = c.text(doc, "baseImage", "baseImage", false)) {
    bool found = false;
    for (const auto& img : images)
      if (img.Alias == *alias) {
        cfg.BaseImages = {img};
        found = true;
      }
    if (!found) {
      std::string known;
      for (const auto& img : images) known += (known.empty() ? "" : ", ") + img.Alias;
      c.problem("baseImage", fmt::format("unknown base image {:?} (one of: {})", *alias, known));
    }
  }

  if (auto it = doc.find("githubApp"); it == doc.end() || !it->is_object()) {
    c.problem("githubApp", it == doc.end()
                               ? "is required (an existing GitHub App: creating one needs a browser)"
                               : "must be an object");
  } else {
    const json& app = *it;
    c.onlyKeys(app, "githubApp", {"appId", "clientId", "privateKeyFile", "clientSecret"});
    if (auto id = c.text(app, "appId", "githubApp.appId", true)) {
      // The ID has to be a JSON string: "123456" passes, while a bare 123456 is already turned
      // down by text().
      if (!allDigits(*id)) c.problem("githubApp.appId", "must be the app's numeric id");
      cfg.GitHubAppID = *id;
    }
    if (auto id = c.text(app, "clientId", "githubApp.clientId", true)) {
      if (id->empty()) c.problem("githubApp.clientId", "client ID is required");
      cfg.GitHubAppClientID = *id;
    }
    if (auto key = c.text(app, "privateKeyFile", "githubApp.privateKeyFile", true)) {
      // Only the resolved path is stored; the key's content is not read here. The result of the
      // permission check can be dropped because the check records its own problem.
      cfg.GitHubAppKeyPath = c.path(*key);
      (void)c.privateFile("githubApp.privateKeyFile", cfg.GitHubAppKeyPath);
    }
    if (auto s = c.secret(app, "clientSecret", "githubApp.clientSecret")) cfg.GitHubAppClientSecret = *s;
  }
  if (auto pw = c.secret(doc, "vorlPassword", "vorlPassword")) {
    c.check("vorlPassword", remote::ValidateVorlPassword(*pw));
    cfg.VorlUserPassword = *pw;
  }

  if (!c.problems().empty()) {
    std::string msg = fmt::format("answers file {} has {} problem{}:", path, c.problems().size(),
                                  c.problems().size() == 1 ? "" : "s");
    for (const auto& p : c.problems()) msg += "\n  " + p;
    return core::Fail(core::Error(msg));
  }
  return cfg;
}

// Writes the keys that loadInstallAnswers accepts. The hostname and base image are left out when
// empty, and the domain appears only in public mode, because the loader refuses it in the other
// mode.
std::string formatInstallAnswers(const remote::InstallConfig& cfg) {
  using ojson = nlohmann::ordered_json;  // the documented order, not alphabetical
  ojson doc = ojson::object();
  doc["mode"] = cfg.Mode;
  if (!cfg.NewHostname.empty()) doc["hostname"] = cfg.NewHostname;
  if (cfg.Mode == remote::kModePublic) doc["domain"] = cfg.Domain;
  doc["adminGitHubUser"] = cfg.AdminGitHubUser;
  if (!cfg.BaseImages.empty()) doc["baseImage"] = cfg.BaseImages.front().Alias;
  ojson app = ojson::object();
  app["appId"] = cfg.GitHubAppID;
  app["clientId"] = cfg.GitHubAppClientID;
  // A new app's key lives in a temporary file that the install removes:
  // the operator keeps a copy and names it here.
  app["privateKeyFile"] = cfg.GitHubAppKeyIsTemp ? "PATH-OF-THE-APP-PRIVATE-KEY.pem" : cfg.GitHubAppKeyPath;
  app["clientSecret"] = {{"env", kClientSecretEnv}};
  doc["githubApp"] = app;
  doc["vorlPassword"] = {{"env", kPasswordEnv}};
  return doc.dump(2) + "\n";
}

}  // namespace vorl::cmd
