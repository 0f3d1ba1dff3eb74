#include "cli/version.h"

#include "cmd/commands.h"

namespace vorl::cmd {

// `vorl version` writes to standard error; `vorl --version` (root.cpp) writes
// the same line to standard output.
void registerVersion(Command& root) {
  root.AddCommand({.usage = "version", .shortHelp = "Print the CLI version", .args = NoArgs()})
      .SetAction([](Invocation& ctx) -> core::Status {
        ctx.out.Error(cli::VersionLine());
        return core::Ok();
      });
}

}  // namespace vorl::cmd
