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
core::Result<Direction> DetectDirection(const std::vector<std::string>& sources, const std::string& destination);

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

/// The paths, relative to `root`, of every entry below it that is not a
/// directory, walking each directory's names in byte order, depth first.
/// Any error aborts the walk and is returned.
core::Result<std::vector<std::string>> EnumerateDirectory(const std::string& root);

/// A local file's whole content.
core::Result<std::string> ReadFile(const std::string& path);

/// Writes `content` to `path`, first creating missing parent directories
/// with mode 0755 ("creating directories: ..."). A new file is created with
/// the permission bits of `mode` (subject to the umask); an existing file is
/// truncated and keeps its mode.
core::Status WriteFileWithMode(const std::string& path, std::string_view content, mode_t mode);

}  // namespace vorl::transfer
