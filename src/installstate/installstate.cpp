/*
 * Keeps the progress of an install per host as a JSON file, so that a later run can read which
 * steps are done. The public functions come in pairs, one for servers and one for CI runners, and
 * hand the matching Tree to the same load, save and clear. Encode and Decode convert between the
 * state and its text. Marking or unmarking a step changes only the object in memory; nothing
 * reaches the disk until it is saved.
 */
#include "installstate/installstate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/fs.h"
#include "core/strings.h"

namespace vorl::installstate {
namespace {

using ojson = nlohmann::ordered_json;

// One of the two trees of state files, with the words its errors use.
struct Tree {
  const char* dir;   // below the configuration directory
  const char* noun;  // "install state" / "CI install state"
  const char* stateDirNoun;
};
// Separate directories keep a server's state and a CI runner's state apart even when both are for
// the same host.
constexpr Tree kServers{"servers", "install state", "state directory"};
constexpr Tree kRunners{"ci-runners", "CI install state", "CI state directory"};

constexpr const char* kFileName = "install.json";

// Every load, save and clear gets its path here, so they agree on the file. In the servers tree,
// host "db:22" gives "servers/db_22/install.json" below the configuration directory.
core::Result<std::string> pathIn(const Tree& t, const std::string& host) {
  auto dir = VORL_TRY(config::Dir());
  return core::JoinPath({dir, t.dir, SanitizeHost(host), kFileName});
}

std::string timeText(const core::Time& t) { return core::FormatRFC3339Nano(t, false); }

// Strings are taken when present and not null; anything else is an error
// of the kind a typed decoder reports.
void readString(const ojson& obj, const char* key, std::string& out) {
  // An absent or null key leaves out as it was, which for a new state is its default. The
  // exceptions thrown here and in readTime are caught in Decode.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string())
    throw std::runtime_error(fmt::format("cannot read {} from a {}", key, it->type_name()));
  out = it->get<std::string>();
}

void readTime(const ojson& obj, const char* key, core::Time& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string())
    throw std::runtime_error(fmt::format("cannot read {} from a {}", key, it->type_name()));
  auto t = core::ParseRFC3339(it->get<std::string>());
  if (!t) throw std::runtime_error(t.error().message());
  out = *t;
}

core::Result<InstallState> load(const Tree& t, const std::string& host) {
  auto path = VORL_TRY(pathIn(t, host));
  auto text = core::ReadFile(path);
  if (!text) {
    // Only a missing file means a new install. Any other read error is reported, so that an
    // unreadable state is not mistaken for an empty one and overwritten by the next save. The
    // fresh state is not written here.
    if (text.error().Is(core::ErrNotExist())) {
      InstallState fresh;
      fresh.Host = host;
      fresh.StartedAt = fresh.UpdatedAt = core::Time::Now();
      return fresh;
    }
    return core::Fail(core::Wrap(fmt::format("reading {}", t.noun), text.error()));
  }
  auto s = VORL_TRY_CTX(Decode(*text), fmt::format("parsing {}", t.noun));
  return s;
}

// Writes the complete text to a temporary file, syncs it and renames it over the old one, so a
// reader finds either the old state or the new one, not a part of it.
core::Status save(const Tree& t, const InstallState& s) {
  // The path follows s.Host, so that field must still name the host the state belongs to.
  auto path = VORL_TRY(pathIn(t, s.Host));
  if (auto st = core::MkdirAll(core::DirName(path), 0700); !st)
    return core::Fail(core::Wrap(fmt::format("creating {}", t.stateDirNoun), st.error()));
  auto data = VORL_TRY_CTX(Encode(s), fmt::format("marshaling {}", t.noun));

  // In the same directory as the target, because rename cannot move a file to another filesystem.
  const std::string tmp = path + ".tmp";
  auto writeTmp = [&]() -> core::Status {
    // O_NOFOLLOW makes the open fail if a symbolic link stands at this name, instead of writing to
    // wherever it points. The mode 0600 applies only when the file is created.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return core::Fail(core::OsErr("open", tmp, errno));
    // A stale temporary file keeps its old bits through O_TRUNC.
    if (::fchmod(fd, 0600) != 0) {
      // close may change errno, so the value is kept before the descriptor is released. The error
      // paths below do the same.
      int e = errno;
      ::close(fd);
      return core::Fail(core::OsErr("chmod", tmp, e));
    }
    std::string_view rest = data;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        return core::Fail(core::OsErr("write", tmp, e));
      }
      // write may take fewer bytes than asked; the loop goes on with the remainder.
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // Must come before the rename: otherwise a crash could leave the final name pointing at a file
    // whose content had not reached the disk.
    if (::fsync(fd) != 0) {
      int e = errno;
      ::close(fd);
      return core::Fail(core::OsErr("sync", tmp, e));
    }
    if (::close(fd) != 0) return core::Fail(core::OsErr("close", tmp, errno));
    return core::Ok();
  };
  // On failure here the previous install.json is untouched. A partly written temporary file may
  // remain; the next save truncates it.
  if (auto st = writeTmp(); !st) return core::Fail(core::Wrap(fmt::format("writing {}", t.noun), st.error()));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return core::Fail(core::Wrap(fmt::format("saving {}", t.noun), core::OsErr("rename", tmp, e)));
  }
  // The rename itself survives a crash only once the directory is synced.
  if (int dfd = ::open(core::DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return core::Ok();
}

core::Status clear(const Tree& t, const std::string& host) {
  auto path = VORL_TRY(pathIn(t, host));
  // A file that is already gone counts as cleared. Only the file is removed; the host's directory
  // stays, which is why ListHosts looks for the file itself.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return core::Fail(core::Wrap(fmt::format("removing {}", t.noun), core::OsErr("remove", path, errno)));
  return core::Ok();
}

}  // namespace

bool InstallState::IsCompleted(const std::string& step) const {
  return std::find(CompletedSteps.begin(), CompletedSteps.end(), step) != CompletedSteps.end();
}

// Marking a step twice keeps its first position and adds no duplicate, but still moves UpdatedAt.
// Recorded answers are left alone.
void InstallState::MarkCompleted(const std::string& step) {
  if (!IsCompleted(step)) CompletedSteps.push_back(step);
  UpdatedAt = core::Time::Now();
}

// Drops the answers along with the step, so that none remain for a step that is to run again.
void InstallState::Unmark(const std::string& step) {
  std::erase(CompletedSteps, step);
  StepAnswers.erase(step);
  UpdatedAt = core::Time::Now();
}

// Empty answers erase those of an earlier run instead of storing an empty string, so an entry in
// StepAnswers always comes with text when it is set here.
void InstallState::MarkCompleted(const std::string& step, const std::string& answers) {
  MarkCompleted(step);
  if (answers.empty())
    StepAnswers.erase(step);
  else
    StepAnswers[step] = answers;
}

// Replaces the characters that would split or confuse a path: "[::1]:22" becomes "[__1]_22". The
// result cannot be turned back into the host, so the original is stored in the file.
std::string SanitizeHost(const std::string& host) {
  std::string out = host;
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == ':' || c == '/' || c == '\\'; }, '_');
  return out;
}

core::Result<std::string> Encode(const InstallState& s) {
  ojson cfg = ojson::object();
  // Empty settings are left out. Decode leaves an absent key's field at its default, so an empty
  // value reads back as empty.
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) cfg[key] = v;
  };
  const SavedConfig& c = s.Config;
  put("mode", c.Mode);
  put("domain", c.Domain);
  put("tailscaleFQDN", c.TailscaleFQDN);
  put("gitHubAppID", c.GitHubAppID);
  put("gitHubAppClientID", c.GitHubAppClientID);
  put("adminGitHubUser", c.AdminGitHubUser);
  put("oauthRedirectURL", c.OAuthRedirectURL);
  put("platformHost", c.PlatformHost);
  put("newHostname", c.NewHostname);
  put("baseImageAlias", c.BaseImageAlias);
  put("runnerRepo", c.RunnerRepo);
  put("runnerLabel", c.RunnerLabel);

  ojson doc = ojson::object();
  doc["host"] = s.Host;
  doc["releaseTag"] = s.ReleaseTag;
  doc["config"] = std::move(cfg);
  // No completed steps are written as null, not as an empty array; Decode reads both as an empty
  // list.
  doc["completedSteps"] = s.CompletedSteps.empty() ? ojson(nullptr) : ojson(s.CompletedSteps);
  doc["startedAt"] = timeText(s.StartedAt);
  doc["updatedAt"] = timeText(s.UpdatedAt);
  if (!s.StepAnswers.empty()) {
    ojson answers = ojson::object();
    for (const auto& [step, fp] : s.StepAnswers) answers[step] = fp;
    doc["stepAnswers"] = std::move(answers);
  }
  try {
    // Bytes that are not UTF-8 become U+FFFD, as Go's encoder writes them.
    return core::EscapeHTMLInJSON(doc.dump(2, ' ', false, ojson::error_handler_t::replace)) + "\n";
  } catch (const std::exception& e) {
    return core::Fail(core::Error(e.what()));
  }
}

// Errors of the parser and of the checks below are all thrown, and the single catch turns them
// into a failed Result. Unknown keys are ignored, so they are gone after the next save.
core::Result<InstallState> Decode(const std::string& text) {
  try {
    const ojson doc = ojson::parse(text);
    if (!doc.is_object())
      throw std::runtime_error(fmt::format("cannot read a state from a {}", doc.type_name()));
    InstallState s;
    readString(doc, "host", s.Host);
    readString(doc, "releaseTag", s.ReleaseTag);
    if (auto it = doc.find("config"); it != doc.end() && !it->is_null()) {
      if (!it->is_object())
        throw std::runtime_error(fmt::format("cannot read config from a {}", it->type_name()));
      SavedConfig& c = s.Config;
      readString(*it, "mode", c.Mode);
      readString(*it, "domain", c.Domain);
      readString(*it, "tailscaleFQDN", c.TailscaleFQDN);
      readString(*it, "gitHubAppID", c.GitHubAppID);
      readString(*it, "gitHubAppClientID", c.GitHubAppClientID);
      readString(*it, "adminGitHubUser", c.AdminGitHubUser);
      readString(*it, "oauthRedirectURL", c.OAuthRedirectURL);
      readString(*it, "platformHost", c.PlatformHost);
      readString(*it, "newHostname", c.NewHostname);
      readString(*it, "baseImageAlias", c.BaseImageAlias);
      readString(*it, "runnerRepo", c.RunnerRepo);
      readString(*it, "runnerLabel", c.RunnerLabel);
    }
    if (auto it = doc.find("completedSteps"); it != doc.end() && !it->is_null()) {
      if (!it->is_array())
        throw std::runtime_error(fmt::format("cannot read completedSteps from a {}", it->type_name()));
      for (const auto& step : *it) {
        if (!step.is_string())
          throw std::runtime_error(fmt::format("cannot read a completed step from a {}", step.type_name()));
        s.CompletedSteps.push_back(step.get<std::string>());
      }
    }
    readTime(doc, "startedAt", s.StartedAt);
    readTime(doc, "updatedAt", s.UpdatedAt);
    if (auto it = doc.find("stepAnswers"); it != doc.end() && !it->is_null()) {
      if (!it->is_object())
        throw std::runtime_error(fmt::format("cannot read stepAnswers from a {}", it->type_name()));
      for (const auto& [step, fp] : it->items()) {
        if (!fp.is_string())
          throw std::runtime_error(fmt::format("cannot read a step's answers from a {}", fp.type_name()));
        s.StepAnswers[step] = fp.get<std::string>();
      }
    }
    return s;
  } catch (const std::exception& e) {
    return core::Fail(core::Error(e.what()));
  }
}

// The functions without a suffix work on the servers tree, those ending in CI on the ci-runners
// tree. A state must be saved through the same family it was loaded from.
core::Result<std::string> StatePath(const std::string& host) { return pathIn(kServers, host); }
core::Result<InstallState> Load(const std::string& host) { return load(kServers, host); }
core::Status Save(const InstallState& s) { return save(kServers, s); }
core::Status Clear(const std::string& host) { return clear(kServers, host); }

core::Result<std::string> StatePathCI(const std::string& host) { return pathIn(kRunners, host); }
core::Result<InstallState> LoadCI(const std::string& host) { return load(kRunners, host); }
core::Status SaveCI(const InstallState& s) { return save(kRunners, s); }
core::Status ClearCI(const std::string& host) { return clear(kRunners, host); }

core::Result<std::vector<std::string>> ListHosts() {
  auto base = VORL_TRY(config::Dir());
  const std::string dir = core::JoinPath({base, kServers.dir});
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // The directory first appears with the first save, so its absence means no hosts, not an
    // error.
    if (errno == ENOENT) return std::vector<std::string>{};
    return core::Fail(core::Wrap("reading servers directory", core::OsErr("open", dir, errno)));
  }
  std::vector<std::string> hosts;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that is itself a directory (a link to one does not count).
    if (::lstat(core::JoinPath({dir, name}).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // A directory without a state file, such as one left after Clear, is not listed. The file's
    // content is not checked.
    if (::lstat(core::JoinPath({dir, name, kFileName}).c_str(), &st) != 0) continue;
    // These are directory names as SanitizeHost made them: a state for "db:22" is listed as
    // "db_22".
    hosts.push_back(name);
  }
  ::closedir(d);
  // readdir returns entries in no particular order; sorting makes the result repeatable.
  std::sort(hosts.begin(), hosts.end());
  return hosts;
}

}  // namespace vorl::installstate
