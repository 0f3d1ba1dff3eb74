/*
 * Keeps a generated SSH configuration with one Host block per vorl and one per platform gateway,
 * and an Include line in the user's ~/.ssh/config that pulls it in. The managed file is also the
 * data store: each change parses it back into entries, alters the map and regenerates the whole
 * text. UpsertVorlEntry and RemoveVorlEntry do this under a lock file, first moving entries out of
 * a legacy block in the user's file. Both files are replaced through writeFileAtomic.
 */
#include "sshconfig/sshconfig.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "config/config.h"
#include "core/env.h"
#include "core/fs.h"
#include "core/gofmt.h"
#include "core/output.h"
#include "core/strings.h"
#include "ssh/known_hosts.h"

namespace vorl::sshconfig {

namespace {

using core::Error;
using core::Fail;

Error errnoError(int err) { return Error(std::strerror(err)); }

// substr clamps to the length of `s`, so a text shorter than the prefix just compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The configuration directory, created with mode 0700 when missing.
Result<std::string> configDir() {
  auto dir = VORL_TRY_CTX(config::Dir(), "resolving Vorl config directory");
  VORL_CHECK_CTX(core::MkdirAll(dir, 0700), "creating Vorl config directory");
  return dir;
}

// Serialises changes of the managed file and ~/.ssh/config between
// processes (two `vorl enter` runs must not lose each other's entry).
Result<core::FileLock> lockConfig(const std::string& dir) {
  return core::FileLock::Acquire(dir + "/vorl_config.lock");
}

// Where a write to `path` must land: the final target when `path` is a
// symbolic link (relative links resolve against the link's directory).
std::string writeTarget(const std::string& path) {
  std::filesystem::path p = path;
  // The hop limit ends a cycle of links, such as a pointing to b and b back to a; the path reached
  // by then is returned.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(p, ec)) return p.string();
    std::filesystem::path next = std::filesystem::read_symlink(p, ec);
    if (ec) return p.string();
    // A link ~/.ssh/config to "../dot/ssh" resolves to ~/.ssh/../dot/ssh, whatever the working
    // directory is.
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p.string();
}

Result<std::string> sshDirEnsured() {
  auto home = VORL_TRY_CTX(core::HomeDir(), "resolving home directory");
  std::string dir = home + "/.ssh";
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    // EEXIST is accepted because another process may create the directory between the check and
    // this call.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return Fail(core::Wrap("creating ~/.ssh directory", errnoError(errno)));
  }
  return dir;
}

// Removes a file; a missing file is no error.
Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Fail(core::Errorf(errnoError(errno), "removing {}: {}", path, std::strerror(errno)));
  return core::Ok();
}

}  // namespace

// ---- Building blocks --------------------------------------------------------

std::string sshConfigValue(std::string_view value) {
  // Quotes keep a path with spaces together as one argument, and an inner quote gets a backslash:
  // a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string includeLine(std::string_view managedPath) { return "Include " + sshConfigValue(managedPath); }

// The allowed set holds no blank, newline, quote or shell metacharacter, which matters because
// buildVorlConfig writes these values unquoted. The colon admits IPv6 addresses.
Status validateValue(std::string_view what, std::string_view value) {
  if (value.empty()) return Fail(core::NewError("invalid {}: must not be empty", what));
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_' || c == ':';
    if (!ok)
      return Fail(core::NewError("invalid {} {}: only letters, digits, '.', '-', '_' and ':' are allowed",
                                 what, core::Quote(value)));
  }
  return core::Ok();
}

namespace {

// The line without a trailing comment: like OpenSSH (and the shell that runs
// a ProxyCommand), a "#" that begins a word starts a comment.
std::string_view withoutComment(std::string_view line) {
  for (size_t i = 1; i < line.size(); ++i)
    if (line[i] == '#' && (line[i - 1] == ' ' || line[i - 1] == '\t'))
      return core::TrimSpace(line.substr(0, i));
  return line;
}

// Why an entry read back cannot be written again; OK when it can. Read
// values get the same check as new ones: the writer puts them unquoted into
// Host, HostName and ProxyCommand lines, and the proxy command runs through
// a shell.
Status checkEntry(const VorlEntry& e) {
  VORL_CHECK(validateValue("vorl name", e.VorlName));
  VORL_CHECK(validateValue("platform host", e.PlatformHost));
  return validateValue("container address", e.ContainerIp);
}

}  // namespace

// Reads back what buildVorlConfig writes, line by line, with at most one entry open. A Host line
// closes the open entry, and `store` keeps it only if checkEntry accepts all three values, so an
// entry lacking its HostName or ProxyCommand is dropped. When a name occurs twice, the last valid
// entry wins. `dropped` may be null; otherwise it receives one reason per rejected entry.
VorlEntries parseVorlEntries(std::string_view text, std::vector<std::string>* dropped) {
  VorlEntries entries;
  std::optional<VorlEntry> open;
  auto store = [&] {
    if (!open) return;
    if (auto ok = checkEntry(*open); ok)
      entries[open->VorlName] = *open;
    else if (dropped)
      dropped->push_back(
          fmt::format("entry {}: {}", core::Quote("vorl-" + open->VorlName), ok.error().message()));
    open.reset();
  };
  for (std::string_view raw : core::Split(text, "\n")) {
    std::string_view line = withoutComment(core::TrimSpace(raw));
    // Gateway blocks share the "Host vorl-" prefix and must be told apart here, or each would be
    // read as a vorl named "gw-<host>".
    if (startsWith(line, "Host vorl-") && !startsWith(line, "Host vorl-gw-")) {
      store();
      std::string_view name = line.substr(std::string_view("Host vorl-").size());
      // With an empty name no entry is opened, and the lines of that block are skipped.
      if (!name.empty()) open = VorlEntry{std::string(name), "", ""};
      continue;
    }
    if (!open) continue;
    if (startsWith(line, "HostName ")) {
      open->ContainerIp = std::string(line.substr(std::string_view("HostName ").size()));
    } else if (startsWith(line, "ProxyCommand ")) {
      auto f = core::Fields(line);
      // The generated line has seven fields, ending in "vorl-gw-<host>"; the last one yields the
      // platform host. With fewer than five the host stays empty and checkEntry rejects the entry.
      if (f.size() >= 5) {
        std::string_view last = f.back();
        if (startsWith(last, "vorl-gw-")) last.remove_prefix(std::string_view("vorl-gw-").size());
        open->PlatformHost = std::string(last);
      }
    } else if (startsWith(line, "Host ")) {
      // Closing the entry here keeps the HostName of a following gateway block from overwriting
      // the vorl's address.
      store();
    }
  }
  // The last entry has no later Host line to close it.
  store();
  return entries;
}

std::string buildVorlConfig(const VorlEntries& entries, std::string_view identityPath,
                            std::string_view knownHostsPath) {
  if (entries.empty()) return "";
  const std::string identity = sshConfigValue(identityPath);
  const std::string known = sshConfigValue(knownHostsPath);
  std::string out;
  out += kHeader;
  out += "\n\n";
  // The set merges equal hosts: three vorls on two platforms give two gateway blocks and three
  // vorl blocks.
  std::set<std::string> hosts;  // ascending byte order
  for (const auto& [name, e] : entries) hosts.insert(e.PlatformHost);
  for (const auto& host : hosts) {
    out += "Host vorl-gw-" + host + "\n";
    out += "  HostName " + host + "\n";
    out += "  IdentityFile " + identity + "\n";
    out += "  IdentitiesOnly yes\n";
    out += "  StrictHostKeyChecking accept-new\n";
    out += "  UserKnownHostsFile " + known + "\n";
    out += "\n";
  }
  for (const auto& [name, e] : entries) {
    out += "Host vorl-" + e.VorlName + "\n";
    out += "  HostName " + e.ContainerIp + "\n";
    out += "  User vorl\n";
    // ssh replaces %h:%p with the container's address and port, and -W connects the proxy's
    // standard streams to it through the gateway. The vorl's name is the login name there, and
    // "vorl-gw-<host>" selects the gateway block above.
    out += "  ProxyCommand ssh -W %h:%p -l " + e.VorlName + " vorl-gw-" + e.PlatformHost + "\n";
    out += "  IdentityFile " + identity + "\n";
    out += "  IdentitiesOnly yes\n";
    out += "  StrictHostKeyChecking accept-new\n";
    out += "  UserKnownHostsFile " + known + "\n";
    out += "\n";
  }
  return out;
}

// Returns the whole file, or an empty string when it does not exist, so callers treat a missing
// configuration like an empty one. Other failures are errors.
Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return std::string();  // also a dangling link: the write goes through it
    return Fail(core::Errorf(errnoError(err), "reading {}: {}", path, std::strerror(err)));
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept because close may change errno before the message is built.
      int err = errno;
      ::close(fd);
      return Fail(core::Errorf(errnoError(err), "reading {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes a temporary file beside the target and renames it over the target, so a reader sees
// either the old text or the new, never a part. A symbolic link at `path` survives, because the
// file it leads to is the one replaced. The result has mode 0600, whatever the old file had.
Status writeFileAtomic(const std::string& path, std::string_view text) {
  const std::string target = writeTarget(path);
  std::filesystem::path dir = std::filesystem::path(target).parent_path();
  if (dir.empty()) dir = ".";
  // It has to be in the target's directory, since rename cannot cross file systems.
  std::string tmpl = (dir / ".ssh_config_tmp_XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(core::Wrap("creating temp file", errnoError(errno)));
  const std::string tmp = tmpl;
  bool renamed = false;
  // Holds references, so it acts on the values at the time of return: on each early exit it closes
  // a descriptor still open and removes the temporary file unless the rename has happened.
  struct Cleanup {
    const std::string& tmp;
    int& fd;
    bool& renamed;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!renamed) ::unlink(tmp.c_str());
    }
  } cleanup{tmp, fd, renamed};

  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(core::Wrap("writing temp file", errnoError(errno)));
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (::fsync(fd) != 0) return Fail(core::Wrap("writing temp file", errnoError(errno)));
  if (::fchmod(fd, 0600) != 0) return Fail(core::Wrap("setting permissions on temp file", errnoError(errno)));
  // Set to -1 before closing so that Cleanup does not close the same descriptor again, even when
  // close reports an error.
  int cfd = std::exchange(fd, -1);
  if (::close(cfd) != 0) return Fail(core::Wrap("closing temp file", errnoError(errno)));
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return Fail(core::Wrap(fmt::format("renaming temp file to {}", target), errnoError(errno)));
  renamed = true;
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return core::Ok();
}

// Takes the marked block out of the user's file and returns the entries it held; text before and
// after the block stays. Without both markers in the right order the file is not touched and the
// result is empty.
Result<VorlEntries> migrateLegacyBlock(const std::string& userConfig, std::vector<std::string>* dropped) {
  std::string text = VORL_TRY(readFile(userConfig));
  size_t start = text.find(kLegacyStartMarker);
  size_t end = text.find(kLegacyEndMarker);
  if (start == std::string::npos || end == std::string::npos || start >= end) return VorlEntries{};

  size_t innerBegin = start + kLegacyStartMarker.size();
  VorlEntries entries =
      parseVorlEntries(std::string_view(text).substr(innerBegin, end - innerBegin), dropped);

  // Newlines around the block are trimmed so that no gap remains: "A\n\n", the block and "\n\nB\n"
  // become "A\nB\n".
  std::string before = text.substr(0, start);
  while (!before.empty() && before.back() == '\n') before.pop_back();
  std::string after = text.substr(end + kLegacyEndMarker.size());
  size_t lead = after.find_first_not_of('\n');
  after = lead == std::string::npos ? "" : after.substr(lead);

  std::string result;
  if (!before.empty() && !after.empty())
    result = before + "\n" + after;
  else
    result = before.empty() ? after : before;
  if (!result.empty() && result.back() != '\n') result += '\n';

  VORL_CHECK_CTX(writeFileAtomic(userConfig, result), "removing legacy block");
  return entries;
}

// Makes sure the user's file includes the managed one, and writes only when the current Include
// line is absent. A legacy Include line is rewritten where it stands.
Status ensureIncludeDirective(const std::string& userConfig, const std::string& managedPath) {
  const std::string include = includeLine(managedPath);
  std::string text = VORL_TRY(readFile(userConfig));
  auto lines = core::Split(text, "\n");
  bool hasLegacy = false;
  for (std::string_view l : lines) {
    std::string_view t = core::TrimSpace(l);
    if (t == include) return core::Ok();
    if (t == kLegacyInclude) hasLegacy = true;
  }
  std::string out;
  if (hasLegacy) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) out += '\n';
      if (core::TrimSpace(lines[i]) == kLegacyInclude)
        out += include;
      else
        out += lines[i];
    }
  } else if (!text.empty()) {
    // The line goes to the top because OpenSSH would treat an Include after a Host line as part of
    // that Host block and apply it only to matching hosts.
    out = include + "\n\n" + text;
  } else {
    out = include + "\n";
  }
  return writeFileAtomic(userConfig, out);
}

// Drops both the current and the legacy Include line wherever they occur, then the empty lines
// left at the top. A file with nothing but whitespace left becomes empty but is not deleted.
Status removeIncludeDirective(const std::string& userConfig, const std::string& managedPath) {
  const std::string include = includeLine(managedPath);
  std::string text = VORL_TRY(readFile(userConfig));
  std::string out;
  bool first = true;
  for (std::string_view l : core::Split(text, "\n")) {
    std::string_view t = core::TrimSpace(l);
    if (t == include || t == kLegacyInclude) continue;
    // Separators go between kept lines only, and Split's empty last piece restores the final
    // newline, so a file without an Include line or leading blank lines comes out unchanged.
    if (!first) out += '\n';
    out += l;
    first = false;
  }
  size_t lead = out.find_first_not_of('\n');
  out = lead == std::string::npos ? "" : out.substr(lead);
  if (core::TrimSpace(out).empty()) out.clear();
  if (out == text) return core::Ok();  // nothing to drop: leave the file (or its absence) alone
  return writeFileAtomic(userConfig, out);
}

// ---- Paths ------------------------------------------------------------------

Result<std::string> ManagedConfigPath() {
  std::string dir = VORL_TRY(configDir());
  return dir + "/vorl_config";
}

Result<std::string> IdentityPath() {
  std::string dir = VORL_TRY(configDir());
  return dir + "/vorl_identity.pub";
}

Result<std::string> UserConfigPath() {
  auto home = VORL_TRY_CTX(core::HomeDir(), "resolving home directory");
  return home + "/.ssh/config";
}

// ---- Operations -------------------------------------------------------------

namespace {

// Reads the managed file merged with a migrated legacy block (the managed
// file wins). An entry that fails validation is left out, and so disappears
// at the next write, with one warning each: one bad entry must not make
// OpenSSH refuse the whole configuration. Runs under the lock.
Result<VorlEntries> loadEntries(const std::string& userConfig, const std::string& managed,
                                const WarningSink& warn) {
  std::vector<std::string> dropped;
  auto migrated = VORL_TRY_CTX(migrateLegacyBlock(userConfig, &dropped), "migrating legacy SSH config");
  for (const auto& d : dropped) warn(fmt::format("Warning: {} (legacy block): dropping {}", userConfig, d));
  // The list is reused; without clearing it, legacy drops would be reported again under the
  // managed file's name.
  dropped.clear();
  std::string text = VORL_TRY(readFile(managed));
  VorlEntries entries = parseVorlEntries(text, &dropped);
  for (const auto& d : dropped) warn(fmt::format("Warning: {}: dropping {}", managed, d));
  // try_emplace does nothing for a name that is already there, which is how the managed file wins.
  for (auto& [name, e] : migrated) entries.try_emplace(name, e);
  return entries;
}

// Warnings go to standard error unless the caller takes them.
WarningSink orStderr(const WarningSink& warn) {
  if (warn) return warn;
  return [](std::string_view line) { core::Output::Std().Error(std::string(line) + "\n"); };
}

Status writeEntries(const VorlEntries& entries, const std::string& managed) {
  std::string identity = VORL_TRY(IdentityPath());
  // Besides giving the path, this call creates the known-hosts file when it is missing.
  std::string known = VORL_TRY(ssh::KnownHostsPath());
  return writeFileAtomic(managed, buildVorlConfig(entries, identity, known));
}

}  // namespace

Status UpsertVorlEntry(const std::string& vorlName, const std::string& platformHost,
                       const std::string& containerIp, const WarningSink& warn) {
  // Checked before anything is touched: a value refused here would also be dropped when the
  // managed file is next read.
  VORL_CHECK(validateValue("vorl name", vorlName));
  VORL_CHECK(validateValue("platform host", platformHost));
  VORL_CHECK(validateValue("container address", containerIp));

  std::string dir = VORL_TRY(configDir());
  std::string managed = dir + "/vorl_config";
  VORL_CHECK(sshDirEnsured());
  std::string userConfig = VORL_TRY(UserConfigPath());
  // Held until the function returns, so that reading, changing and writing back form one step for
  // other processes taking the same lock.
  auto lock = VORL_TRY(lockConfig(dir));

  VorlEntries entries = VORL_TRY(loadEntries(userConfig, managed, orStderr(warn)));
  // Replaces an existing entry of that name, as when a vorl comes back with a new address.
  entries[vorlName] = VorlEntry{vorlName, platformHost, containerIp};
  VORL_CHECK(writeEntries(entries, managed));
  // Comes after the managed file is written, so the Include line is added only once its target
  // exists.
  return ensureIncludeDirective(userConfig, managed);
}

Status RemoveVorlEntry(const std::string& vorlName, const WarningSink& warn) {
  std::string dir = VORL_TRY(configDir());
  std::string managed = dir + "/vorl_config";
  std::string userConfig = VORL_TRY(UserConfigPath());
  auto lock = VORL_TRY(lockConfig(dir));

  VorlEntries entries = VORL_TRY(loadEntries(userConfig, managed, orStderr(warn)));
  // Erasing an unknown name is no error; the remaining entries are still written back, including
  // any just migrated.
  entries.erase(vorlName);
  if (!entries.empty()) return writeEntries(entries, managed);
  // With the last entry gone, the managed file and the Include line that refers to it both go.
  VORL_CHECK(removeFile(managed));
  return removeIncludeDirective(userConfig, managed);
}

}  // namespace vorl::sshconfig
