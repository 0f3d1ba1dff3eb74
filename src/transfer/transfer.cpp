/*
 * Works out what a copy command means and does its local file work. DetectDirection classifies the
 * paths with ParsePath and settles on push or pull; EnumerateDirectory lists what lies below a
 * local directory through a recursive Walker; WriteFileWithMode stores received content, by atomic
 * replacement for regular files and directly for devices and FIFOs. The small helpers for names,
 * sizes and modes fall back to a fixed answer instead of reporting an error. No state is kept
 * between calls.
 */
#include "transfer/transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <utility>

#include "core/fs.h"

namespace vorl::transfer {

ParsedPath ParsePath(std::string_view text) {
  ParsedPath local{std::string(kLocal), "", std::string(text)};
  // Gives the user a way to name a local file with a colon in it: "./ab:c" is local, while "ab:c"
  // is remote.
  if (text.starts_with("/") || text.starts_with("./")) return local;
  auto colon = text.find(':');
  // Only the first colon splits, so "ab:x:y" is the path "x:y" on "ab". Requiring two characters
  // before it keeps drive letters such as "C:" local.
  if (colon == std::string_view::npos || colon < 2 || colon + 1 == text.size()) return local;
  std::string_view before = text.substr(0, colon);
  if (before.find('/') != std::string_view::npos) return local;
  return {std::string(kRemote), std::string(before), std::string(text.substr(colon + 1))};
}

// The mixed-source test comes first, so that error wins whatever the destination is.
core::Result<Direction> DetectDirection(const std::vector<std::string>& sources,
                                        const std::string& destination) {
  bool anyLocal = false, anyRemote = false;
  std::vector<ParsedPath> parsed;
  for (const auto& s : sources) {
    parsed.push_back(ParsePath(s));
    (parsed.back().IsRemote() ? anyRemote : anyLocal) = true;
  }
  ParsedPath dest = ParsePath(destination);
  if (anyLocal && anyRemote) return core::Fail("cannot mix local and remote source paths");
  if (anyRemote) {
    if (dest.IsRemote()) return core::Fail("vorl-to-vorl transfers are not supported");
    // Identifiers are compared as typed: the same vorl given once by name and once by id counts as
    // two and is refused.
    const std::string& vorl = parsed.front().VorlID;
    for (const auto& p : parsed)
      if (p.VorlID != vorl) return core::Fail("all remote sources must be from the same vorl");
    if (vorl.empty()) return core::Fail("invalid remote path format");
    return Direction{std::string(kPull), vorl};
  }
  // Without the test for empty sources, a remote destination alone would pass as a push of
  // nothing.
  if (!parsed.empty() && dest.IsRemote()) {
    if (dest.VorlID.empty()) return core::Fail("invalid remote path format");
    return Direction{std::string(kPush), dest.VorlID};
  }
  return core::Fail("at least one path must be a remote vorl path (e.g., myvorl:/path/to/file)");
}

// A relative path is put below the working directory before cleaning: "../x" in /home/a becomes
// "/home/x". Links are not resolved.
std::string NormalizePath(const std::string& path) {
  if (path.starts_with("/")) return core::JoinPath({path});
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return path;
  return core::JoinPath({buf, path});
}

// "/home" and "/home/" both give "/home/x" for the name "x"; an empty dir gives "/x".
std::string JoinRemotePath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

std::string Basename(std::string_view path) {
  if (path.empty()) return ".";
  if (path.find('/') == std::string_view::npos) return std::string(path);
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path == "/") return "/";
  // After trimming, "dir/" holds no slash any more: rfind returns npos, npos + 1 wraps to 0 and
  // the whole "dir" is returned.
  return std::string(path.substr(path.rfind('/') + 1));
}

std::string FormatSize(std::int64_t bytes) {
  if (bytes == 0) return "0B";
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  // The unit index is found with integer comparisons: a floating logarithm
  // puts exact powers such as 1048576 just below their unit.
  int unit = 0;
  double limit = 1024;
  // 1536 passes the first limit only and prints as "1.5KB"; 1048576 also reaches the second and
  // prints as "1.0MB". Stopping at 4 keeps the index inside kUnits, so larger sizes stay in TB.
  while (unit < 4 && static_cast<double>(bytes) >= limit) {
    ++unit;
    limit *= 1024;
  }
  double value = static_cast<double>(bytes);
  for (int i = 0; i < unit; ++i) value /= 1024;
  if (unit == 0) return fmt::format("{:.0f}{}", value, kUnits[0]);
  return fmt::format("{:.1f}{}", value, kUnits[unit]);
}

std::string FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "0644";
  // The mask removes the file type and the set-id and sticky bits: 0100755 becomes "0755".
  return fmt::format("0{:o}", st.st_mode & 0777);
}

mode_t ParseFileMode(std::string_view text) {
  std::uint32_t v = 0;
  // from_chars stops at the first character that is not an octal digit, so the end must be
  // compared too: "0789" would otherwise be read as 07.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 8);
  // Signs, prefixes, stray characters and values over 32 bits all fail here.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0644;
  return static_cast<mode_t>(v);
}

std::int64_t FileSize(const std::string& path) {
  struct stat st {};
  // -1 keeps a failed lookup apart from an empty file, whose size is 0.
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

bool Exists(const std::string& path) {
  struct stat st {};
  // A broken link counts as missing, and so does a path that cannot be reached for lack of
  // permission.
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

core::Result<std::vector<std::string>> sortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return core::Fail(core::OsErr("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return core::Fail(core::OsErr("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

// One directory walk. A directory is identified by device and inode, so a
// link back into a directory the walk is inside is recognised however the
// link spells its target.
class Walker {
 public:
  Walker(std::string root, std::vector<SkippedEntry>* skipped) : root_(std::move(root)), skipped_(skipped) {}

  // `dirStat` must describe the directory itself, or the target when `rel` is a link, because its
  // device and inode are what loops are recognised by. An error returns without popping `inside_`;
  // the walk ends there and the Walker is not used again.
  core::Status Walk(const std::string& rel, const struct stat& dirStat) {
    inside_.emplace_back(dirStat.st_dev, dirStat.st_ino);
    const std::string dir = rel.empty() ? root_ : root_ + "/" + rel;
    auto names = VORL_TRY(sortedNames(dir));
    for (const auto& name : names) {
      std::string childRel = rel.empty() ? name : rel + "/" + name;
      std::string full = root_ + "/" + childRel;
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) return core::Fail(core::OsErr("lstat", full, errno));
      // Remembered now because the stat below replaces `st` with the data of the link's target.
      const bool link = S_ISLNK(st.st_mode);
      if (link && ::stat(full.c_str(), &st) != 0) {
        skip(std::move(childRel), errno == ENOENT ? std::string("broken symbolic link")
                                                  : "symbolic link: " + core::ErrnoText(errno));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        // Only directories on the current path count. With a link "b" to its sibling "a", the
        // files of "a" are listed under both names; a link inside "a" back to the root is skipped.
        if (isInside(st)) {
          skip(std::move(childRel), "symbolic link to a directory that contains it (a loop)");
          continue;
        }
        VORL_CHECK(Walk(childRel, st));
      } else if (S_ISREG(st.st_mode)) {
        files_.push_back(std::move(childRel));
      } else {
        skip(std::move(childRel),
             link ? "symbolic link to something that is not a regular file" : "not a regular file");
      }
    }
    // Leaving the directory lets another link to it be walked later.
    inside_.pop_back();
    return core::Ok();
  }

  // Empties the walker, so call it once, after Walk has succeeded.
  std::vector<std::string> TakeFiles() { return std::move(files_); }

 private:
  bool isInside(const struct stat& st) const {
    return std::find(inside_.begin(), inside_.end(), std::pair{st.st_dev, st.st_ino}) != inside_.end();
  }
  void skip(std::string rel, std::string reason) {
    if (skipped_) skipped_->push_back({std::move(rel), std::move(reason)});
  }

  std::string root_;
  std::vector<SkippedEntry>* skipped_;
  std::vector<std::pair<dev_t, ino_t>> inside_;  // the directories from the root down to the current one
  std::vector<std::string> files_;
};

// The process's file-creation mask, read without changing it (changing it,
// even briefly, would race with other threads creating files).
mode_t currentUmask() {
  if (auto status = core::ReadFile("/proc/self/status")) {
    // The newline ties the match to the start of a line; the 7 below is the length of "\nUmask:".
    auto at = status->find("\nUmask:");
    if (at != std::string::npos) {
      std::string_view rest = std::string_view(*status).substr(at + 7);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      unsigned v = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v, 8);
      if (ec == std::errc() && end != rest.data()) return static_cast<mode_t>(v & 0777);
    }
  }
  // Fallback when the status file gives no mask: umask() reveals the old value only by setting a
  // new one, so it is put back at once.
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

// Writes into an existing file that is not a regular one (a device, a FIFO):
// there is no content to protect and nothing to rename over.
core::Status writeInPlace(const std::string& path, std::string_view content) {
  int fd;
  do {
    // Without O_CREAT, a target that has vanished since the caller's stat is an error and not
    // created anew.
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::Fail(core::OsErr("open", path, errno));
  size_t done = 0;
  // write may take only part of the data; if 4 of 10 bytes go out, the next round sends the
  // remaining 6. A call interrupted by a signal is repeated.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return core::Fail(core::OsErr("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return core::Fail(core::OsErr("close", path, errno));
  return core::Ok();
}

}  // namespace

core::Result<std::vector<std::string>> EnumerateDirectory(const std::string& root,
                                                          std::vector<SkippedEntry>* skipped) {
  // The root itself may be a link to a directory: that directory is walked.
  struct stat st {};
  // Follows links, so `st` holds the real directory's device and inode, and a link below that
  // leads back to it is recognised.
  if (::stat(root.c_str(), &st) != 0) return core::Fail(core::OsErr("stat", root, errno));
  if (!S_ISDIR(st.st_mode)) {
    // A lone file is its own only entry.
    return std::vector<std::string>{"."};
  }
  Walker w(root, skipped);
  VORL_CHECK(w.Walk("", st));
  return w.TakeFiles();
}

core::Result<std::string> ReadFile(const std::string& path) { return core::ReadFile(path); }

core::Status WriteFileWithMode(const std::string& path, std::string_view content, mode_t mode) {
  std::string parent = core::DirName(path);
  if (parent != "." && parent != "/") VORL_CHECK_CTX(core::MkdirAll(parent, 0755), "creating directories");
  struct stat st {};
  // A target that cannot be examined, usually because it does not exist yet, goes on to the atomic
  // write.
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return writeInPlace(path, content);
    // Replacing by rename needs only the directory's permission; a file its
    // owner made read-only stays refused, as a write into it would be.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
      return core::Fail(core::OsErr("open", path, errno));
  }
  // Only permission bits are passed on, with the umask already taken off: 0777 under a umask of
  // 027 gives 0750.
  auto written = core::AtomicWriteFile(path, content, mode & 0777 & ~currentUmask());
  if (!written) {
    // Name the target, not the temporary file that no longer exists.
    if (const auto* os = written.error().As<core::OsError>())
      return core::Fail(core::OsErr(os->op, path, os->code));
    return written;
  }
  return core::Ok();
}

}  // namespace vorl::transfer
