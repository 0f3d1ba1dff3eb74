// The remote shell commands behind the file operations of RemoteRunner. The
// real client runs them and the test fake records them, so both always show
// the same command text.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vorl::ssh {

/// "cat > 'path'": the content arrives on standard input.
std::string UploadCommand(std::string_view remotePath);

/// "cat 'path'".
std::string ReadFileCommand(std::string_view remotePath);

/// Replaces `remotePath` with the `size` bytes that arrive on standard input
/// and gives it `mode` (printed in octal without a leading zero):
///
///   umask 077 && t=$(mktemp '<dir>/.vorl-write.XXXXXXXXXX') || exit; if head -c <size> > "$t" &&
///   [ "$(wc -c < "$t")" -eq <size> ] && chmod <mode> "$t" && mv -fT -- "$t" '<path>'; then exit 0; fi;
///   rm -f -- "$t"; exit 1
///
/// The content goes into a fresh temporary file beside the target, which
/// mktemp creates readable by its owner only, whatever the remote umask; it
/// gets `mode` only once it is complete and then replaces the target in one
/// rename. So the content is never readable by group or others unless `mode`
/// says so, a reader of the old file never sees the new content with the old
/// bits, and input cut short (cancelled, connection lost) leaves the target
/// untouched. The target itself is replaced, not written through: a
/// symbolic link at `remotePath` becomes a plain file. With `owner`
/// ("user" or "user:group") the temporary file is also given to that owner
/// before its mode is set, which takes a shell running as root.
std::string WriteFileCommand(std::string_view remotePath, size_t size, mode_t mode,
                             std::string_view owner = {});

}  // namespace vorl::ssh
