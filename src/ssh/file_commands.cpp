#include "ssh/file_commands.h"

#include <fmt/format.h>

#include "ssh/quote.h"

namespace vorl::ssh {

namespace {

// The directory part of a path as the remote shell should see it: "." for a
// bare name, "/" for a name in the root, and "./" before a relative
// directory, so that a name starting with "-" never reads as an option.
std::string parentDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  std::string dir(path.substr(0, slash));
  if (dir.front() != '/') dir.insert(0, "./");
  return dir;
}

}  // namespace

std::string UploadCommand(std::string_view remotePath) { return "cat > " + ShellQuote(remotePath); }

std::string ReadFileCommand(std::string_view remotePath) { return "cat " + ShellQuote(remotePath); }

std::string WriteFileCommand(std::string_view remotePath, size_t size, mode_t mode, std::string_view owner) {
  std::string dir = parentDir(remotePath);
  if (dir.back() != '/') dir += '/';
  const std::string temp = ShellQuote(dir + ".vorl-write.XXXXXXXXXX");
  return fmt::format(
      "umask 077 && t=$(mktemp {0}) || exit; "
      "if head -c {1} > \"$t\" && [ \"$(wc -c < \"$t\")\" -eq {1} ] && {4}chmod {2:o} \"$t\" && mv -fT -- "
      "\"$t\" {3}; "
      "then exit 0; fi; rm -f -- \"$t\"; exit 1",
      temp, size, static_cast<unsigned>(mode), ShellQuote(remotePath),
      owner.empty() ? std::string() : "chown -- " + ShellQuote(owner) + " \"$t\" && ");
}

}  // namespace vorl::ssh
