#include "cli/help.h"

#include "cmd/commands.h"
#include "core/gofmt.h"

namespace vorl::cmd {

// vorl help [command]: the help of any command, hidden ones included. A path
// that names no command at its first word is an error; words after the
// deepest command found are ignored.
void registerHelp(Command& root) {
  root
      .AddCommand({
          .usage = "help [command]",
          .shortHelp = "Help about any command",
          .longHelp = "Help provides help for any command in the application.\nSimply type vorl help "
                      "[path to command] for full details.",
      })
      .SetAction([](Invocation& ctx) -> core::Status {
        const Command* target = &ctx.command.Root();
        for (const auto& word : ctx.args) {
          const Command* next = target->FindChild(word);
          if (!next) {
            if (target == &ctx.command.Root())
              return core::Fail(core::NewError("unknown help topic {}", core::Quote(word)));
            break;
          }
          target = next;
        }
        ctx.out.Print(cli::HelpText(*target));
        return core::Ok();
      });
}

}  // namespace vorl::cmd
