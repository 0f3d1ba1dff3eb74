/*
 * Tells the user about a newer CLI version and, on request, replaces the running binary with a
 * given release. CheckWith goes through a chain of conditions (terminal, kind of build, time since
 * the last attempt) before it asks the active server for its version and compares that with
 * IsNewer. SelfUpdate finds the real executable, downloads the new one, matches its checksum and
 * only then swaps it in by rename. Ordinary failures end the check silently, while the update
 * returns them with context. The time of the last attempt is kept in a small JSON file between
 * runs.
 */
#include "update/update.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/env.h"
#include "core/fs.h"
#include "core/hash.h"
#include "releases/http.h"
#include "ui/palette.h"
#include "ui/printable.h"

namespace vorl::update {
namespace {

using core::Error;
using core::Fail;
using core::Result;
using core::Status;

// A build with no version counts as a development build, which gets no notices and is never
// replaced.
bool isDevBuild(std::string_view running) { return running.empty() || running == "dev"; }

// Runs a callable when the scope ends, on every way out.
template <class F>
struct Finally {
  F f;
  // The callable must not throw: destructors are noexcept by default, so an exception leaving it
  // would end the program.
  ~Finally() { f(); }
};
// Deduces the lambda's type from the braces, since a lambda's type has no name to write out.
template <class F>
Finally(F) -> Finally<F>;

Result<std::string> activeServerURLFromConfig() {
  auto active = VORL_TRY(config::GetActiveServer());
  return active.Server.URL;
}

// The running executable as the kernel knows it.
Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(core::OsErr("readlink", "/proc/self/exe", errno));
  // readlink adds no terminating zero, so the string is built from the returned length.
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> resolveSymlinks(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return Fail(core::OsErr("realpath", path, errno));
  return std::string(buf);
}

// Base-10 integer of the whole text, or 0 (a piece that does not parse).
long toNumber(std::string_view s) {
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text and overflow both give 0, so "3rc1" is 0 and not 3.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

bool noticeAllowed(bool stderrIsTerminal, bool ci, bool optedOut) {
  return stderrIsTerminal && !ci && !optedOut;
}

void Check(std::string_view running) { Check(running, core::Output::Std()); }

void Check(std::string_view running, core::Output& out) {
  CheckOptions opts;
  opts.out = &out;
  // Presence is what counts, not the value: CI=false silences the notice too.
  opts.ci = core::Getenv("CI").has_value();
  opts.optedOut = core::Getenv("VORL_NO_UPDATE_NOTIFIER").has_value();
  CheckWith(running, opts);
}

void CheckWith(std::string_view running, const CheckOptions& opts) {
  core::Output& out = opts.out ? *opts.out : core::Output::Std();
  // Scripts and pipelines never see the notice, and then no request is made
  // and no file written either.
  if (!noticeAllowed(out.ErrIsTerminal(), opts.ci, opts.optedOut)) return;
  if (isDevBuild(running) || IsBundled(opts.executablePath)) return;
  const std::string path = opts.checkFile.empty() ? checkFilePath() : opts.checkFile;
  std::function<std::chrono::system_clock::time_point()> nowFn = opts.now;
  // The clock is read once to decide and again when the scope ends, so the stored time is that of
  // the end of the attempt.
  if (!nowFn) nowFn = [] { return std::chrono::system_clock::now(); };
  if (!shouldCheck(path, nowFn())) return;

  // The attempt is recorded whatever happens next, so an unreachable server
  // costs its time limit at most once a day.
  Finally record{[&] { saveCheckTime(path, nowFn()); }};

  auto url = opts.activeServerURL ? opts.activeServerURL() : activeServerURLFromConfig();
  // The recorder is already armed here, so a run without a usable server URL also counts as an
  // attempt.
  if (!url) return;
  std::string base = *url;
  while (base.ends_with('/')) base.pop_back();

  releases::HttpRequest req;
  req.url = base + "/api/v1/apps/info";
  req.timeout = opts.timeout;
  req.maxBody = 1 << 20;
  auto res = releases::Perform(req);
  if (!res.ok || res.status != 200) return;

  std::string version, installCommand;
  // A value of the wrong type makes get throw, and the handler below treats that like malformed
  // JSON. An absent or null field leaves its string empty: without a version there is no notice,
  // without installCommand only the second line is dropped.
  try {
    auto j = nlohmann::json::parse(res.body);
    if (!j.is_object()) return;
    if (auto it = j.find("version"); it != j.end() && !it->is_null()) version = it->get<std::string>();
    if (auto it = j.find("installCommand"); it != j.end() && !it->is_null())
      installCommand = it->get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  if (version.empty() || !IsNewer(version, running)) return;

  // Both texts are the server's: shown, never obeyed by the terminal.
  std::string notice = "\n";
  notice += ui::WarningStyle().Render(
      fmt::format("A new version of Vorl CLI is available: {} \u2192 {}", running, ui::Printable(version)));
  notice += "\n";
  if (!installCommand.empty()) {
    notice += ui::MutedStyle().Render("Update with: " + ui::Printable(installCommand));
    notice += "\n";
  }
  out.Error(notice);
}

std::string checkFilePath() {
  auto home = core::HomeDir();
  // The empty path means there is no place for the file; shouldCheck then answers no and
  // saveCheckTime does nothing.
  if (!home || home->empty()) return "";
  return core::JoinPath({*home, ".config", "vorl", "last-update-check.json"});
}

// A missing, unreadable or malformed file means a check is due, so damage to it heals at the next
// save. A JSON object without a timestamp leaves ts at 0, which is long past due.
bool shouldCheck(const std::string& path, std::chrono::system_clock::time_point now) {
  if (path.empty()) return false;
  auto data = core::ReadFile(path);
  if (!data) return true;
  long long ts = 0;
  try {
    auto j = nlohmann::json::parse(*data);
    if (!j.is_object()) return true;
    if (auto it = j.find("timestamp"); it != j.end() && !it->is_null()) {
      if (!it->is_number_integer()) return true;
      ts = it->get<long long>();
    }
  } catch (const nlohmann::json::exception&) {
    return true;
  }
  const long long nowSec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return nowSec - ts >= kCheckInterval.count();
}

bool shouldCheck() { return shouldCheck(checkFilePath(), std::chrono::system_clock::now()); }

void saveCheckTime(const std::string& path, std::chrono::system_clock::time_point now) {
  if (path.empty()) return;
  // Saving is best effort: if the directory or the file cannot be written, the next run simply
  // checks again. The modes keep both private to the user.
  if (!core::MkdirAll(core::DirName(path), 0700)) return;
  nlohmann::json j;
  j["timestamp"] = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  (void)core::AtomicWriteFile(path, j.dump(), 0600);
}

void saveCheckTime() { saveCheckTime(checkFilePath(), std::chrono::system_clock::now()); }

bool IsBundled(const std::string& exe) {
  std::string path = exe;
  if (path.empty()) {
    auto p = executablePath();
    if (!p) return false;
    path = *p;
  }
  // Links are resolved first, so a symlink elsewhere that points into an app bundle is still
  // recognised. A path that cannot be resolved counts as not bundled.
  auto resolved = resolveSymlinks(path);
  if (!resolved) return false;
  return resolved->find(".app/Contents/") != std::string::npos;
}

// Splits at the first two dots only. "v1.4.0-beta.3" loses its v and becomes "1", "4" and
// "0-beta.3"; the dash then divides the last piece into patch 0 and prerelease "beta.3".
Semver parseSemver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  std::string_view parts[3];
  int count = 0;
  while (count < 2) {
    auto dot = text.find('.');
    if (dot == std::string_view::npos) break;
    parts[count++] = text.substr(0, dot);
    text.remove_prefix(dot + 1);
  }
  parts[count++] = text;  // the last piece keeps any further dots

  Semver v;
  if (count == 3) {
    if (auto dash = parts[2].find('-'); dash != std::string_view::npos) {
      v.prerelease = std::string(parts[2].substr(dash + 1));
      parts[2] = parts[2].substr(0, dash);
    }
  }
  v.major = toNumber(parts[0]);
  if (count > 1) v.minor = toNumber(parts[1]);
  if (count > 2) v.patch = toNumber(parts[2]);
  return v;
}

long parsePrerelaseNumber(std::string_view prerelease) {
  auto dot = prerelease.rfind('.');
  // A prerelease without a dot has number 0, so "beta" ranks below "beta.1".
  if (dot == std::string_view::npos) return 0;
  return toNumber(prerelease.substr(dot + 1));
}

bool IsNewer(std::string_view a, std::string_view b) {
  const Semver x = parseSemver(a), y = parseSemver(b);
  if (x.major != y.major) return x.major > y.major;
  if (x.minor != y.minor) return x.minor > y.minor;
  if (x.patch != y.patch) return x.patch > y.patch;
  // The numbers are equal from here on. If b is a release, a is at best the same version, so it is
  // not newer.
  if (y.prerelease.empty()) return false;
  if (x.prerelease.empty()) return true;  // a release is newer than its pre-releases
  // Compared as numbers, "beta.10" is newer than "beta.9", which text order would reverse.
  return parsePrerelaseNumber(x.prerelease) > parsePrerelaseNumber(y.prerelease);
}

Status verifyChecksum(std::string_view data, const std::string& url, const std::string& token,
                      std::chrono::milliseconds timeout) {
  auto text = VORL_TRY_CTX(releases::FetchURLWithTimeout(url, token, timeout), "downloading checksum");
  const std::string_view ws = " \t\n\r\v\f";
  // Takes the first whitespace-delimited word, so a file with a hash followed by a file name works
  // as well as a bare hash. The comparison below is exact, including the case of the hex digits.
  const auto start = text.find_first_not_of(ws);
  if (start == std::string::npos) return Fail("checksum file is empty");
  const auto end = text.find_first_of(ws, start);
  const std::string expected = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const std::string actual = core::Sha256Hex(data);
  if (actual != expected) return Fail(core::NewError("expected {}, got {}", expected, actual));
  return core::Ok();
}

Status atomicReplace(const std::string& path, std::string_view data) {
  // The temporary file sits beside the target because rename cannot move a file across
  // filesystems.
  std::string tmpl = core::JoinPath({core::DirName(path), ".vorl-update-XXXXXX"});
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return Fail(core::Wrap("creating temp file", core::OsErr("open", tmpl, errno)));
  // Copied after mkstemp, which has replaced the X's with the real name by now.
  const std::string tmp = tmpl;
  // These flags tell the cleanup what is left to undo on an early return: close the descriptor,
  // remove the temporary file, or both.
  bool open = true, done = false;
  Finally cleanup{[&] {
    if (open) close(fd);
    if (!done) unlink(tmp.c_str());
  }};

  for (size_t off = 0; off < data.size();) {
    // write may accept fewer bytes than asked, so the loop goes on from the new offset; an
    // interrupted call is retried.
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(core::Wrap("writing binary data", core::OsErr("write", tmp, errno)));
    }
    off += static_cast<size_t>(n);
  }
  // The new binary must be on disk before it can replace the old one.
  if (fsync(fd) != 0) return Fail(core::Wrap("writing binary data", core::OsErr("fsync", tmp, errno)));
  // Cleared before close, even if that fails, because a second close could hit a descriptor number
  // already reused elsewhere.
  open = false;
  if (close(fd) != 0) return Fail(core::Wrap("closing temp file", core::OsErr("close", tmp, errno)));
  // mkstemp creates the file readable and writable by its owner only. The mode is set before the
  // rename so that the target path never holds a file that cannot be run.
  if (chmod(tmp.c_str(), 0755) != 0) {
    return Fail(core::Wrap("setting executable permissions", core::OsErr("chmod", tmp, errno)));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(core::Wrap("replacing binary", core::OsErr("rename", tmp, errno)));
  }
  done = true;
  // Make the rename itself durable; failing here changes nothing already done.
  if (int dfd = ::open(core::DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return core::Ok();
}

Status SelfUpdate(const releases::Release& release, const std::string& token, std::string_view running,
                  const SelfUpdateOptions& opts) {
  if (isDevBuild(running)) return core::Ok();
  if (IsBundled(opts.executablePath)) return Fail("CLI updates are managed by the Vorl Companion App");
  // Any other version is installed, older ones included, since IsNewer is not consulted here.
  if (running == release.Version) return core::Ok();

  std::string exe = opts.executablePath;
  if (exe.empty()) {
    auto p = VORL_TRY_CTX(executablePath(), "resolving executable path");
    exe = p;
  }
  // Renaming onto a symlink would replace the link and leave the real binary as it was, so the
  // target is the resolved path.
  auto target = VORL_TRY_CTX(resolveSymlinks(exe), "resolving symlinks for executable");

  auto binary =
      releases::FetchURLWithTimeout(releases::CLIAssetURL(release, opts.baseURL), token, opts.timeout);
  if (!binary) return Fail(core::Wrap("downloading CLI binary", binary.error()));
  // The check runs on the bytes in memory before anything is written, so a mismatch leaves the
  // installed binary untouched.
  if (auto ok = verifyChecksum(*binary, releases::CLIChecksumURL(release, opts.baseURL), token, opts.timeout);
      !ok) {
    return Fail(core::Wrap("checksum verification failed", ok.error()));
  }
  if (auto ok = atomicReplace(target, *binary); !ok)
    return Fail(core::Wrap("replacing CLI binary", ok.error()));
  return core::Ok();
}

}  // namespace vorl::update
