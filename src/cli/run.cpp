// The order of steps of one invocation: parse, help/version, positional
// check, pre-command hook, flag groups, action, post-command hook.
#include "cli/run.h"

#include "cli/help.h"
#include "cli/parse.h"
#include "cli/version.h"
#include "core/signals.h"

namespace vorl::cli {

core::Status Run(Command& root, const std::vector<std::string>& args, core::Output& out,
                 const HookPlugs& plugs) {
  // 1. Find the command and parse its flags.
  Found found = FindCommand(root, args);
  Command& c = *found.command;
  int argsLenAtDash = -1;
  std::vector<std::string> positional = VORL_TRY(ParseFlags(c, found.rest, &argsLenAtDash));

  // The root takes no arguments: a first word that names no command is an
  // unknown command, whatever else was given.
  if (&c == &root && !positional.empty()) return core::Fail(UnknownCommand(root, positional[0]));

  // 2. --help, then the root's --version, print and stop.
  if (c.HelpRequested()) {
    out.Print(HelpText(c));
    return core::Ok();
  }
  if (&c == &root && root.Changed("version")) {
    out.Print(VersionLine());
    return core::Ok();
  }
  // 3. A command without an action of its own shows its help.
  if (!c.Runnable()) {
    out.Print(HelpText(c));
    return core::Ok();
  }
  // 4. Positional arguments.
  VORL_CHECK(ValidateArgs(c, positional));
  // 5. Pre-command hook; it runs even when the flag groups then conflict.
  const Flag* server = c.FindFlag("server");
  PreCommandHook(c, server ? *std::get<std::string*>(server->target) : std::string(), out, plugs);
  // 6. Mutually exclusive flag groups.
  VORL_CHECK(ValidateExclusiveGroups(c));
  // 7. The action, and the post-command hook only after a success. An
  // interruptible command ends in order on the first signal.
  Invocation inv{out, std::move(positional), c, argsLenAtDash};
  std::unique_ptr<core::InterruptScope> interrupt;
  if (auto it = c.Annotations().find("interruptible"); it != c.Annotations().end() && it->second == "true") {
    interrupt = VORL_TRY(core::InterruptScope::Start([&out] { out.Errorf("\n! Force exit\n"); }));
    inv.ctx = interrupt->ctx();
  }
  VORL_CHECK(c.GetAction()(inv));
  interrupt.reset();
  PostCommandHook(c, out, plugs);
  return core::Ok();
}

}  // namespace vorl::cli
