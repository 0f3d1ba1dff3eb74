// The root command, the one place that assembles the tree, and the entry
// point that runs it with the real hooks.
//
// Adding a command's action: the command's file (e.g. list.cpp) registers it
// with its usage line, help texts, argument rule and flags, and attaches
// `SetAction(...)`. Flag values go into an options struct made with
// `c.NewOptions<FooOptions>()`; the action captures that struct by reference
// and receives an Invocation (output, validated positional arguments, the command
// for `Changed("flag")`). To build a feature, replace the `NotImplemented()`
// action in the command's file, e.g.
//     c.SetAction([&o](Invocation& ctx) { return RunHosts(ctx, o); });
// A new command gets a `register...` function in commands.h, defined in its
// own file and called below. Actions never print errors: they return them,
// and main prints "Error: ..." once.
#include "api/client.h"
#include "api/globals.h"
#include "cli/run.h"
#include "cli/version.h"
#include "cmd/commands.h"
#include "core/build_info.h"
#include "serversync/serversync.h"
#include "update/update.h"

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
  root->PersistentStringFlag(&o.server, "server", 0,
                             "Override the active server for this command (hostname)");
  root->CompleteFlag("server", cli::Candidates::Servers);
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
  registerExec(*root);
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

namespace {

// The hooks' real work: the silent server-list sync (never fails the command,
// reports nothing) and the daily update check for the running version (may
// print a notice on standard error, never fails the command). A command run
// with the environment's token syncs nothing: it writes no configuration.
cli::HookPlugs DefaultHookPlugs() {
  return {
      .syncServers =
          [](core::Output&) {
            if (auto env = api::EnvironmentToken(); env && *env) return;
            serversync::transparentSync();
          },
      .checkForUpdate = [](core::Output& out) { update::Check(cli::Version(), out); },
  };
}

}  // namespace

core::Status Execute(int argc, char** argv) {
  cli::SetVersion(std::string(core::BuildVersion()));
  api::SetClientVersion(std::string(core::BuildVersion()));
  auto root = NewRootCommand();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return cli::Run(*root, args, core::Output::Std(), DefaultHookPlugs());
}

}  // namespace vorl::cmd
