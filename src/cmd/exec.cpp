// vorl exec: one command in a vorl over the managed SSH connection, with the
// command's standard streams and exit status as vorl's own.
#include "cmd/exec.h"

#include <optional>

#include "api/client.h"
#include "cli/json_output.h"
#include "cmd/commands.h"
#include "cmd/enter.h"
#include "core/attached.h"
#include "resolve/resolve.h"
#include "ssh/quote.h"
#include "ui/spinner.h"

namespace vorl::cmd {

namespace exec {

namespace {
constexpr std::string_view kUsageHint = "vorl exec NAME -- COMMAND [ARGS...]";
}  // namespace

core::Result<Target> splitArgs(const std::vector<std::string>& args, int argsLenAtDash) {
  if (argsLenAtDash > 1)
    return core::Fail(core::NewError(
        "only the vorl name goes before \"--\", the command and its arguments after it: {}", kUsageHint));
  Target t;
  size_t first = 0;
  if (argsLenAtDash != 0 && !args.empty()) {
    t.vorl = args.front();
    first = 1;
  }
  if (t.vorl && t.vorl->empty()) return core::Fail(core::NewError("the vorl name is empty: {}", kUsageHint));
  t.command.assign(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
  if (t.command.empty()) return core::Fail(core::NewError("no command given: {}", kUsageHint));
  return t;
}

std::string remoteCommandLine(const std::vector<std::string>& command) {
  std::string words;
  for (const auto& word : command) {
    if (!words.empty()) words += ' ';
    words += ssh::ShellQuote(word);
  }
  // The login shell moves its own standard error to /dev/null for good, so
  // a notice it would print about the command ("Killed", "Terminated")
  // never mixes with the command's; a subshell takes the session's standard
  // error back from descriptor 3 (not inherited further) and becomes the
  // command. The login shell then exits with the command's status: a signal
  // N comes back as 128+N. On a terminal Ctrl+C interrupts the login shell
  // too; its trap (a handler, which the command does not inherit, unlike an
  // ignored signal) keeps it alive to report 130.
  return "trap : INT; exec 3>&2 2>/dev/null; (exec 2>&3 3>&-; exec " + words + "); exit $?";
}

std::vector<std::string> terminalOptions(const TerminalFlags& f, bool inIsTerminal, bool outIsTerminal) {
  const bool allocate = f.tty || (!f.noTty && inIsTerminal && outIsTerminal);
  std::vector<std::string> opts;
  if (!allocate)
    opts.push_back("-T");
  else
    opts.push_back(f.tty ? "-tt" : "-t");
  if (!(allocate && inIsTerminal)) {
    opts.push_back("-e");
    opts.push_back("none");
  }
  return opts;
}

}  // namespace exec

namespace {

core::Status runExec(Invocation& ctx, const exec::TerminalFlags& flags) {
  auto target = VORL_TRY(exec::splitArgs(ctx.args, ctx.argsLenAtDash));
  // Standard output and error belong to the remote command: spinners go to
  // standard error, and only where it is a terminal (they are erased there).
  std::optional<core::Output> onStderr;
  if (ctx.out.ErrFd() >= 0) onStderr.emplace(ctx.out.ErrFd(), ctx.out.ErrFd());
  core::Output& progress = onStderr ? *onStderr : cli::SpinnerOutput(ctx.out, /*json=*/true);
  if (!target.vorl && !ctx.out.CanAsk())
    return core::Fail(
        core::NewError("no vorl given and no terminal to pick one: pass the vorl name before "
                       "\"--\" (vorl exec NAME -- COMMAND [ARGS...])"));

  auto client = VORL_TRY(api::NewClient());
  std::vector<std::string> named;
  if (target.vorl) named.push_back(*target.vorl);
  auto picked = VORL_TRY(resolve::resolveOrPickVorl(client, named, {}, ctx.out));
  auto detail = VORL_TRY(ui::RunWithSpinnerResult<api::VorlDetail>(
      "Loading vorl details...", [&] { return client.GetVorl(picked.ID); }, progress));
  // A stopped vorl is started without a question: the command line already
  // says what to do with it, and scripts have nobody to answer.
  if (detail.Status == "stopped") detail = VORL_TRY(resolve::startVorlAndWait(client, detail, progress));

  auto options = exec::terminalOptions(flags, ctx.out.InIsTerminal(), ctx.out.OutIsTerminal());
  // OpenSSH's own notices ("Permanently added ...", "Connection ... closed")
  // would mix with the command's standard error; its errors still show.
  options.insert(options.end(), {"-o", "LogLevel=ERROR", "--"});
  auto session = VORL_TRY(enter::sshSession(client, detail, options));
  enter::RemoveOnExit tempIdentity(session.tempIdentity);
  session.argv.push_back(exec::remoteCommandLine(target.command));

  auto ended = VORL_TRY(core::runAttachedStatus(session.argv, [&] { tempIdentity.Remove(); }));
  if (ended.signal != 0) return core::Fail(cli::ExitWith(128 + ended.signal));
  if (ended.code != 0) return core::Fail(cli::ExitWith(ended.code));
  return core::Ok();
}

}  // namespace

void registerExec(Command& root) {
  auto& c = root.AddCommand({
      .usage = "exec [vorl] -- command [args...]",
      .shortHelp = "Run a command in a vorl",
      .longHelp = "Run one command in a vorl over SSH and exit with its exit status.\n\n"
                  "Standard input, output and error are the command's. The command is a\n"
                  "program (shell syntax needs \"sh -c '...'\"); its arguments arrive exactly as\n"
                  "given. A terminal is allocated when standard input and output are both\n"
                  "terminals; -t forces one, -T prevents it.\n"
                  "A stopped vorl is started first.\n\n"
                  "The exit status is the command's; 128+N when a signal N ended it; 255 when\n"
                  "the SSH connection failed. If no vorl is specified (nothing before \"--\"), an\n"
                  "interactive picker is shown.\n\n"
                  "Examples:\n"
                  "  vorl exec webapp-a1b2 -- git status\n"
                  "  tar c src | vorl exec webapp-a1b2 -- tar x -C /workspace",
      .args = ArbitraryArgs(),
  });
  auto& o = c.NewOptions<exec::TerminalFlags>();
  c.BoolFlag(&o.tty, "tty", 't', "Allocate a terminal even when not on one");
  c.BoolFlag(&o.noTty, "no-tty", 'T', "Never allocate a terminal");
  c.MarkFlagsMutuallyExclusive({"tty", "no-tty"});
  c.CompleteArgs({cli::Candidates::Vorls});
  c.SetAction([&o](Invocation& ctx) { return runExec(ctx, o); });
}

}  // namespace vorl::cmd
