#include "cli/completion.h"

#include "cli/help.h"
#include "cmd/commands.h"
#include "core/gofmt.h"

namespace vorl::cmd {

// vorl completion [bash|zsh|fish]: prints the script for the shell; without a
// shell it shows its help.
void registerCompletion(Command& root) {
  root.AddCommand({
                      .usage = "completion [bash|zsh|fish]",
                      .shortHelp = "Generate the autocompletion script for the specified shell",
                      .longHelp = "Generate the autocompletion script for vorl for the specified shell.\n\n"
                                  "bash:\n  source <(vorl completion bash)\n\n"
                                  "zsh:\n  vorl completion zsh > \"${fpath[1]}/_vorl\"\n\n"
                                  "fish:\n  vorl completion fish | source",
                      .args = MaximumNArgs(1),
                  })
      .SetAction([](Invocation& ctx) -> core::Status {
        if (ctx.args.empty()) {
          ctx.out.Print(cli::HelpText(ctx.command));
          return core::Ok();
        }
        const Command& top = ctx.command.Root();
        const std::string& shell = ctx.args[0];
        if (shell == "bash")
          ctx.out.Print(cli::BashCompletion(top));
        else if (shell == "zsh")
          ctx.out.Print(cli::ZshCompletion(top));
        else if (shell == "fish")
          ctx.out.Print(cli::FishCompletion(top));
        else
          return core::Fail(
              core::NewError("unsupported shell {}: want bash, zsh or fish", core::Quote(shell)));
        return core::Ok();
      });
}

}  // namespace vorl::cmd
