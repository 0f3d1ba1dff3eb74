// Local file helpers: whole-file reads, crash-safe whole-file writes,
// directory creation, advisory lock files and path joining.
//
// Operating-system failures come back as errors that read like
// "open /path: no such file or directory", carry an OsError payload with the
// errno, and wrap ErrNotExist / ErrExist / ErrPermission where one applies,
// so callers can test `err.Is(core::ErrNotExist())` through any wrapping.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vorl::core {

/// Sentinels for the common errno classes.
const Error& ErrNotExist();    // "file does not exist" (ENOENT)
const Error& ErrExist();       // "file already exists" (EEXIST)
const Error& ErrPermission();  // "permission denied" (EACCES, EPERM)
/// FileLock::Acquire gave up after its timeout.
const Error& ErrLockTimeout();  // "timed out waiting for lock"

/// Payload of every operating-system error made here (Error::As<OsError>()).
struct OsError {
  std::string op;  // "open", "read", "write", "rename", "mkdir", ...
  std::string path;
  int code = 0;  // errno
};

/// errno text in lower case, e.g. "no such file or directory".
std::string ErrnoText(int err);
/// "op path: errno text", with an OsError payload and the matching sentinel
/// as cause (when there is one).
Error OsErr(std::string_view op, std::string_view path, int err);
/// The errno carried by an error made by OsErr anywhere along its chain, or 0.
int ErrnoOf(const Error& err);

/// The whole contents of a file.
Result<std::string> ReadFile(const std::string& path);

/// Whether something exists at `path` (lstat; a dangling symlink exists).
/// Fails only on errors other than "does not exist".
Result<bool> Exists(const std::string& path);

/// What AtomicWriteFile does with the permission bits of a file it replaces.
enum class ExistingMode {
  kKeep,     ///< the file keeps the mode it had
  kReplace,  ///< the file gets `mode` like a new one (a file that holds a secret)
};

/// Replaces the file at `path` with `data` so that readers see either the
/// old or the new contents, never a mix, even if the process dies mid-way:
/// a temporary file in the same directory is written, fsynced, given its
/// mode and renamed over the target, then the directory is fsynced.
/// A new file gets `mode` exactly (no umask); an existing file keeps its
/// mode unless `existing` says otherwise (and, where permitted, its owner).
/// The data is never readable under a wider mode than the final one. When
/// `path` is a symbolic link the link is kept and its final target is
/// replaced. The temporary file never survives a failure. The directory must
/// exist.
Status AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode = 0600,
                       ExistingMode existing = ExistingMode::kKeep);

/// Creates `path` and any missing parents with `mode` (minus the umask).
/// An existing directory is fine; an existing non-directory is an error.
Status MkdirAll(const std::string& path, mode_t mode);

/// Joins path elements with "/" and cleans the result lexically (no "//",
/// "." or "x/.." left), like a shell user expects: JoinPath({"/a/", "b"}) is
/// "/a/b". Empty elements are skipped.
std::string JoinPath(std::initializer_list<std::string_view> parts);
/// The directory part of a path ("/a/b" -> "/a", "b" -> ".", "/" -> "/").
std::string DirName(std::string_view path);
/// The last element of a path ("/a/b/" -> "b").
std::string BaseName(std::string_view path);

/// An exclusive advisory lock (flock) on a lock file that is created when
/// missing and never deleted (deleting it would let two holders lock two
/// different inodes). The lock is released when the FileLock is destroyed or
/// Release() is called, and by the kernel if the process dies. Locks taken
/// through separate Acquire calls exclude each other also between threads of
/// one process; the descriptor is close-on-exec, so child programs never
/// inherit the lock.
class FileLock {
 public:
  /// Takes the lock, waiting as long as needed, or at most `timeout` (then
  /// fails with ErrLockTimeout wrapped as "locking <path>: ..."). A new lock
  /// file is created with `mode`. The directory must exist.
  static Result<FileLock> Acquire(const std::string& path,
                                  std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                  mode_t mode = 0600);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  /// Releases the lock now; harmless when not held.
  void Release();
  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace vorl::core
