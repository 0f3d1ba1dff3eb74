/*
 * Turns failed POSIX file calls into Error values through OsErr and builds whole-file reads,
 * replacing writes, directory creation and locks on top. Path joining is purely lexical: JoinPath
 * and DirName both end in Clean, while ResolveLinks asks the file system about links.
 * AtomicWriteFile ties these together: it resolves the target, fills a temporary file through
 * WriteAll and renames it into place. Fd closes descriptors on early returns, whereas FileLock
 * owns its descriptor itself because that must outlive Acquire.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace vorl::core {

// Error::Is compares node addresses, not text, so each sentinel is a function-local static: every
// call has to hand out the same object.
const Error& ErrNotExist() {
  static const Error e = Error::Sentinel("file does not exist");
  return e;
}
const Error& ErrExist() {
  static const Error e = Error::Sentinel("file already exists");
  return e;
}
const Error& ErrPermission() {
  static const Error e = Error::Sentinel("permission denied");
  return e;
}
const Error& ErrLockTimeout() {
  static const Error e = Error::Sentinel("timed out waiting for lock");
  return e;
}

// Lowers the first letter only when the second is not upper case too: "No such file" becomes "no
// such file", while a leading acronym stays as it is.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // The C library capitalises its messages; ours are lower case mid-sentence.
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      (s.size() < 2 || !std::isupper(static_cast<unsigned char>(s[1]))))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The sentinel becomes the cause and the OsError the payload, so one error answers both Is() and
// As(). Codes outside the switch carry the payload alone.
Error OsErr(std::string_view op, std::string_view path, int err) {
  std::string msg = fmt::format("{} {}: {}", op, path, ErrnoText(err));
  OsError payload{std::string(op), std::string(path), err};
  switch (err) {
    case ENOENT:
      return Error::Typed(std::move(msg), std::move(payload), ErrNotExist());
    case EEXIST:
      return Error::Typed(std::move(msg), std::move(payload), ErrExist());
    case EACCES:
    case EPERM:
      return Error::Typed(std::move(msg), std::move(payload), ErrPermission());
    default:
      return Error::Typed(std::move(msg), std::move(payload));
  }
}

int ErrnoOf(const Error& err) {
  const OsError* e = err.As<OsError>();
  return e ? e->code : 0;
}

namespace {

// Closes a descriptor on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close error (a delayed write error on some
  // file systems).
  int Close() {
    // The member is cleared before closing, so the destructor can't close the same number again
    // after another thread has been given it.
    int fd = fd_;
    fd_ = -1;
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_;
};

// Returns 0 or the errno itself, not -1. A write may take only part of the data: if 4 of 10 bytes
// go out, the loop continues with the other 6.
int WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// Follows a chain of symbolic links to the path that a write should replace.
// A dangling link resolves to the missing file it names.
Result<std::string> ResolveLinks(const std::string& path) {
  std::string cur = path;
  // The hop limit ends cycles such as a -> b -> a, which then fail with ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return cur;
      return Fail(OsErr("lstat", cur, errno));
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    // Some file systems report size 0 for a link, so the buffer holds at least 256 bytes.
    std::vector<char> buf(static_cast<size_t>(std::max<off_t>(st.st_size, 255)) + 1);
    ssize_t n = ::readlink(cur.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(OsErr("readlink", cur, errno));
    std::string target(buf.data(), static_cast<size_t>(n));
    // A relative target counts from the link's own directory, not the working directory: /etc/a ->
    // ../b resolves to /b.
    cur = (!target.empty() && target[0] == '/') ? JoinPath({target}) : JoinPath({DirName(cur), target});
  }
  return Fail(OsErr("open", path, ELOOP));
}

// Works on the text alone, with a stack of elements: "/a/./b/../c" pushes a and b, pops b at "..",
// pushes c and gives "/a/c".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." with nothing left to cancel is kept in a relative path ("../../x" stays) but
      // dropped at the root ("/.." is "/").
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '/';
    s += out[k];
  }
  // A relative path that cancels out entirely, like "a/..", names the current directory.
  if (s.empty()) return ".";
  return s;
}

}  // namespace

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  // Clean would turn an empty string into "."; joining nothing gives "" instead.
  if (joined.empty()) return "";
  return Clean(joined);
}

std::string DirName(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The slash is kept in the substring so that "/b" yields "/" and not ".". With a trailing slash
  // the last element is empty, so "/a/b/" gives "/a/b".
  return Clean(path.substr(0, i + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t i = path.rfind('/');
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

Result<std::string> ReadFile(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Fail(OsErr("open", path, errno));
  Fd fd(raw);
  std::string out;
  // The size is only a hint for reserving memory. Reading goes on until read returns 0, so files
  // that grow or report size 0 are still read to their end.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsErr("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<bool> Exists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(OsErr("lstat", path, errno));
}

Status AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode,
                       ExistingMode existingMode) {
  // Links must be resolved first, because rename would replace the link itself rather than the
  // file behind it.
  std::string target = VORL_TRY(ResolveLinks(path));

  struct stat existing {};
  bool exists = ::stat(target.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) return Fail(OsErr("stat", target, errno));
  // Renaming over a device or FIFO would put a plain file in its place, so such targets are
  // refused before anything is created.
  if (exists && !S_ISREG(existing.st_mode)) return Fail(NewError("open {}: not a regular file", target));
  // The mask drops the file type bits and keeps permissions with setuid, setgid and sticky:
  // 0100644 becomes 0644.
  mode_t finalMode =
      exists && existingMode == ExistingMode::kKeep ? (existing.st_mode & 07777) : (mode & 07777);

  // The temporary file has to share the target's directory, since rename can't cross file systems.
  std::string dir = DirName(target);
  // A dot-name keeps the temporary file out of casual listings and globs.
  std::string tmpl = JoinPath({dir, "." + BaseName(target) + ".tmp-XXXXXX"});
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkostemp overwrites the X's in place, hence the writable, terminated copy. It creates the file
  // with mode 0600, so other users can't open it before fchmod sets the final mode.
  int raw = ::mkostemp(name.data(), O_CLOEXEC);
  if (raw < 0) return Fail(OsErr("open", tmpl, errno));
  std::string tmp(name.data());
  Fd fd(raw);

  // Takes the error code by value because the close and unlink here may change errno.
  auto fail = [&](std::string_view op, const std::string& p, int err) -> Status {
    fd.Close();
    ::unlink(tmp.c_str());
    return Fail(OsErr(op, p, err));
  };

  if (exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
    // Only a privileged writer can keep another owner; otherwise the file
    // becomes ours, which is what any rewrite by this user would do.
    (void)::fchown(fd.get(), existing.st_uid, existing.st_gid);
  }
  // Must follow fchown, since changing the owner can clear the setuid and setgid bits.
  if (::fchmod(fd.get(), finalMode) != 0) return fail("chmod", tmp, errno);
  if (int err = WriteAll(fd.get(), data); err != 0) return fail("write", tmp, err);
  // The data must reach the disk before the rename does; otherwise a crash could leave the target
  // name pointing at an incomplete file.
  if (::fsync(fd.get()) != 0) return fail("sync", tmp, errno);
  if (fd.Close() != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(OsErr("close", tmp, err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(OsErr("rename", target, err));
  }

  // Make the rename itself durable.
  int draw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (draw < 0) return Fail(OsErr("open", dir, errno));
  Fd dfd(draw);
  // Some file systems can't sync a directory and answer EINVAL or EROFS, which is tolerated. An
  // error returned from here on comes after the rename, so the new contents are already visible.
  if (::fsync(dfd.get()) != 0 && errno != EINVAL && errno != EROFS) return Fail(OsErr("sync", dir, errno));
  return Ok();
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(OsErr("mkdir", path, ENOTDIR));
  }
  std::string parent = DirName(path);
  // Recurses up to the nearest existing ancestor and creates directories on the way back: with
  // only /a present, "/a/b/c" makes /a/b, then /a/b/c.
  if (parent != path && parent != "." && parent != "/") VORL_CHECK(MkdirAll(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno.
    int err = errno;
    // Another process may have created it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(OsErr("mkdir", path, err));
  }
  return Ok();
}

Result<FileLock> FileLock::Acquire(const std::string& path, std::optional<std::chrono::milliseconds> timeout,
                                   mode_t mode) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode & 07777);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0 && (errno == EACCES || errno == EROFS)) {
    // A lock file we may not write (or a read-only mount) can still be locked.
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (raw < 0) return Fail(OsErr("open", path, errno));
  // From here the FileLock owns the descriptor, so each failing return below closes it.
  FileLock lock(raw, path);

  if (!timeout) {
    while (::flock(raw, LOCK_EX) != 0) {
      if (errno != EINTR) return Fail(OsErr("flock", path, errno));
    }
    return lock;
  }

  // flock has no timed wait: poll with a short, growing back-off.
  auto deadline = std::chrono::steady_clock::now() + *timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(raw, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) return Fail(OsErr("flock", path, errno));
    auto now = std::chrono::steady_clock::now();
    // Checked after the attempt, so a zero timeout still tries the lock once.
    if (now >= deadline) return Fail(Wrap(fmt::format("locking {}", path), ErrLockTimeout()));
    // The pauses run 1, 2, 4, 8, 16, then 25 ms, each cut to the time left so that the last sleep
    // doesn't overrun the deadline.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // The source must give up the descriptor, or its destructor would drop the lock the new object
  // now holds.
  other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this test, self-assignment would release the very lock it is meant to keep.
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  if (fd_ >= 0) {
    // Closing the only descriptor of this open file description drops the lock.
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace vorl::core
