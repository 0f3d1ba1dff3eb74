// Path syntax and local file helpers of `vorl cp`: telling a vorl path
// ("my-vorl:/home/user/x") from a local one, the direction of a copy, remote
// path joining, human-readable sizes, permission text and the local file
// operations the copy needs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vorl::transfer {

inline constexpr std::string_view kLocal = "local";
inline constexpr std::string_view kRemote = "remote";

/// One command-line path, split into its kind, vorl text and path proper.
struct ParsedPath {
  std::string Type;    // "local" or "remote"
  std::string VorlID;  // the text before the colon of a remote path (name or id); empty when local
  std::string Path;
  bool IsRemote() const { return Type == kRemote; }
  bool operator==(const ParsedPath&) const = default;
};

/// "push" (local to vorl) or "pull" (vorl to local).
using TransferDirection = std::string;
inline constexpr std::string_view kPush = "push";
inline constexpr std::string_view kPull = "pull";

/// Local when the text starts with "/" or "./". Otherwise remote when the
/// first colon has at least two characters before it, none of them "/", and
/// is not the last character; everything else is local with the whole text
/// as path. So "C:/x", "a/b:c" and "ab:" are local, "ab:/x" is remote.
ParsedPath ParsePath(std::string_view text);

struct Direction {
  TransferDirection direction;
  std::string vorl;  // the vorl name or id as typed
};

/// The direction of a copy and the vorl it involves: remote sources with a
/// local destination pull, local sources with a remote destination push.
/// Mixed sources, vorl-to-vorl copies, sources from several vorls and copies
/// with no remote path at all are errors.
core::Result<Direction> DetectDirection(const std::vector<std::string>& sources,
                                        const std::string& destination);

/// The absolute, lexically cleaned form of a local path; the path unchanged
/// when the working directory cannot be found.
std::string NormalizePath(const std::string& path);

/// dir + name, with one "/" between them unless dir already ends in "/".
std::string JoinRemotePath(std::string_view dir, std::string_view name);

/// The last non-empty "/"-separated segment ("dir/" gives "dir"); "/" for a
/// path of slashes only; a path without "/" unchanged, "." for an empty one.
std::string Basename(std::string_view path);

/// "0B", "512B", "1.5KB", "1.0MB" ...: the largest unit of B, KB, MB, GB, TB
/// (powers of 1024) that the size reaches, one decimal above bytes.
std::string FormatSize(std::int64_t bytes);

/// "0" and the octal permission bits of a local file ("0755"); "0644" when
/// it cannot be examined.
std::string FileMode(const std::string& path);

/// Octal permission text ("0755", "644") as a mode; 0644 for empty or
/// invalid text or values over 32 bits.
mode_t ParseFileMode(std::string_view text);

/// Size in bytes of a local file (following symlinks); -1 when it cannot be
/// examined.
std::int64_t FileSize(const std::string& path);
/// Whether a local path exists (following symlinks).
bool Exists(const std::string& path);
/// Whether a local path is a directory (following symlinks).
bool IsDirectory(const std::string& path);

/// An entry EnumerateDirectory leaves out, and why.
struct SkippedEntry {
  std::string path;    // relative to the root
  std::string reason;  // e.g. "broken symbolic link"
  bool operator==(const SkippedEntry&) const = default;
};

/// The paths, relative to `root`, of every regular file below it, walking
/// each directory's names in byte order, depth first. Symbolic links are
/// followed: a link to a file is listed under its own name (the copy sends
/// the content), a link to a directory is walked under its own name. What
/// cannot be copied as a file is left out and reported in `skipped` (when
/// given) instead of failing the walk: a link back into a directory the walk
/// is inside (a loop), a broken link, sockets, FIFOs and devices. Any other
/// error (an unreadable directory) aborts the walk and is returned.
core::Result<std::vector<std::string>> EnumerateDirectory(const std::string& root,
                                                          std::vector<SkippedEntry>* skipped = nullptr);

/// A local file's whole content.
core::Result<std::string> ReadFile(const std::string& path);

/// Writes `content` to `path`, first creating missing parent directories
/// with mode 0755 ("creating directories: ..."). A new file is created with
/// the permission bits of `mode` (subject to the umask); an existing file
/// keeps its mode. A regular file is replaced whole: the content goes to a
/// temporary file beside it, is flushed to disk and renamed over it, so a
/// failed write (disk full, file-size limit) leaves the old file as it was
/// and no temporary file behind. An existing file this user may not write is
/// refused as before, and other targets (a device such as /dev/null, a FIFO)
/// are written in place.
core::Status WriteFileWithMode(const std::string& path, std::string_view content, mode_t mode);

}  // namespace vorl::transfer
