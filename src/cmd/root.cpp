// The root command, the one place that assembles the tree, and the order of
// steps of one invocation.
//
// Adding a command's action: the command's file (e.g. list.cpp) registers it
// with its usage line, help texts, argument rule and flags, and attaches
// `SetAction(...)`. Flag values go into an options struct made with
// `c.NewOptions<FooOptions>()`; the action captures that struct by reference
// and receives a Context (output, validated positional arguments, the command
// for `Changed("flag")`). To build a feature, replace the `NotImplemented()`
// action in the command's file, e.g.
//     c.SetAction([&o](Context& ctx) { return RunHosts(ctx, o); });
// A new command gets a `register...` function in commands.h, defined in its
// own file and called below. Actions never print errors: they return them,
// and main prints "Error: ..." once.
#include "cmd/root.h"

#include "api/globals.h"
#include "cmd/commands.h"
#include "cmd/help.h"
#include "cmd/parse.h"
#include "cmd/version.h"
#include "core/build_info.h"

namespace vorl::cmd {

namespace {

/// Values of the root's own flags.
struct RootOptions {
  std::string server;  // persistent: inherited by every command
  bool version = false;
};

}  // namespace

std::unique_ptr<Command> NewRootCommand() {
  auto root = std::make_unique<Command>(CommandSpec{
      .usage = "vorl",
      .shortHelp = "Isolated sandboxes for AI coding agents",
      .longHelp = "Secure sandboxes for AI coding agents.",
  });
  auto& o = root->NewOptions<RootOptions>();
  root->PersistentStringFlag(&o.server, "server", 0, "Override the active server for this command (hostname)");
  root->BoolFlag(&o.version, "version", 'v', "version for vorl");

  // In help order (help lists sub-commands by name whatever the order here).
  registerCompletion(*root);
  registerCp(*root);
  registerCreate(*root);
  registerDaemon(*root);
  registerDescribe(*root);
  registerDestroy(*root);
  {
    Command& dev = registerDev(*root);
    Command& ciRunner = registerDevCIRunner(dev);
    registerDevCIRunnerInstall(ciRunner);
  }
  registerEnter(*root);
  registerHelp(*root);
  registerHosts(*root);
  registerList(*root);
  registerLogin(*root);
  registerLogout(*root);
  {
    Command& server = registerServer(*root);
    registerServerInstall(server);
    registerServerList(server);
    registerServerLogs(server);
    registerServerRemove(server);
    registerServerSSH(server);
    registerServerStatus(server);
    registerServerSwitch(server);
    registerServerSync(server);
    registerServerUpdate(server);
  }
  registerStart(*root);
  registerStatus(*root);
  registerStop(*root);
  registerTunnel(*root);
  registerVersion(*root);
  registerWhoami(*root);
  return root;
}

core::Status Run(Command& root, const std::vector<std::string>& args, core::Output& out, const HookPlugs& plugs) {
  // 1. Find the command and parse its flags.
  Found found = FindCommand(root, args);
  Command& c = *found.command;
  std::vector<std::string> positional = VORL_TRY(ParseFlags(c, found.rest));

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
  // 7. The action, and the post-command hook only after a success.
  Context ctx{out, std::move(positional), c};
  VORL_CHECK(c.GetAction()(ctx));
  PostCommandHook(c, out, plugs);
  return core::Ok();
}

core::Status Execute(int argc, char** argv) {
  SetVersion(std::string(core::BuildVersion()));
  api::SetClientVersion(std::string(core::BuildVersion()));
  auto root = NewRootCommand();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return Run(*root, args, core::Output::Std(), HookPlugs::Default());
}

}  // namespace vorl::cmd
