#include "cmd/version.h"

#include "cmd/commands.h"

namespace vorl::cmd {

namespace {
std::string& versionStorage() {
  static std::string v = "dev";
  return v;
}
}  // namespace

const std::string& Version() { return versionStorage(); }
void SetVersion(std::string version) { versionStorage() = std::move(version); }
std::string VersionLine() { return "Vorl CLI v" + Version() + "\n"; }

// `vorl version` writes to standard error; `vorl --version` (root.cpp) writes
// the same line to standard output.
void registerVersion(Command& root) {
  root.AddCommand({.usage = "version", .shortHelp = "Print the CLI version", .args = NoArgs()})
      .SetAction([](Context& ctx) -> core::Status {
        ctx.out.Error(VersionLine());
        return core::Ok();
      });
}

}  // namespace vorl::cmd
