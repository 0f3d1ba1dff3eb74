#include "cli/completion.h"

#include <httplib.h>

#include "api/client.h"
#include "api/globals.h"
#include "cli/help.h"
#include "cmd/commands.h"
#include "cmd/completion_candidates.h"
#include "config/config.h"
#include "core/gofmt.h"
#include "daemon/server.h"

namespace vorl::cmd {

namespace {

// Every source below swallows its failures: a completion request that cannot
// reach its source simply offers nothing.

std::vector<std::string> serverNames() {
  auto hosts = config::ListServers();
  return hosts ? *hosts : std::vector<std::string>{};
}

std::vector<std::string> vorlNames() {
  auto client = api::NewClient();
  if (!client) return {};
  client->SetTimeout(complete::kRequestLimit);
  auto list = client->ListVorls();
  return list ? complete::VorlNames(list->Data) : std::vector<std::string>{};
}

std::vector<std::string> daemonPorts(const std::string& vorl) {
  if (vorl.empty()) return {};
  // Connecting to loopback is immediate or refused; the rest of the limit
  // is for the answer.
  httplib::Client cli("127.0.0.1", daemon::kDaemonPort);
  cli.set_connection_timeout(std::chrono::milliseconds(200));
  cli.set_read_timeout(complete::kRequestLimit - std::chrono::milliseconds(200));
  cli.set_write_timeout(std::chrono::milliseconds(200));
  auto res = cli.Get("/vorls");
  if (!res || res->status != 200) return {};
  try {
    return complete::DaemonPorts(daemon::VorlEntriesFromJSON(nlohmann::json::parse(res->body)), vorl,
                                 api::ServerOverride());
  } catch (const std::exception&) {
    return {};
  }
}

/// The words for `kind` that start with `word`; `context` is what the
/// kind needs besides (the vorl named before, for ports).
std::vector<std::string> candidates(std::string_view kind, const std::string& word,
                                    const std::vector<std::string>& context) {
  if (kind == cli::CandidatesName(cli::Candidates::Servers)) return complete::Offerable(serverNames(), word);
  if (kind == cli::CandidatesName(cli::Candidates::Editors))
    return complete::Offerable(complete::Editors(), word);
  if (kind == cli::CandidatesName(cli::Candidates::Vorls)) return complete::Offerable(vorlNames(), word);
  if (kind == cli::CandidatesName(cli::Candidates::CopyPaths)) {
    if (complete::CopyWordIsSettled(word)) return {};
    return complete::CopyPathWords(vorlNames(), word);
  }
  if (kind == cli::CandidatesName(cli::Candidates::Ports))
    return complete::Offerable(daemonPorts(context.empty() ? "" : context[0]), word);
  return {};
}

}  // namespace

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

  // vorl __complete <kind> <word> [<context>...]: the candidates of one kind
  // for the word under the cursor, one per line. Called by the scripts only;
  // it always succeeds, printing nothing when it has nothing to offer.
  root.AddCommand({
                      .usage = "__complete <kind> <word> [context...]",
                      .shortHelp = "Candidates for the completion scripts",
                      .args = ArbitraryArgs(),
                      .hidden = true,
                  })
      .SetAction([](Invocation& ctx) -> core::Status {
        if (ctx.args.size() < 2) return core::Ok();
        api::SetWarningSink([](std::string_view) {});
        const std::vector<std::string> context(ctx.args.begin() + 2, ctx.args.end());
        for (const auto& w : candidates(ctx.args[0], ctx.args[1], context)) ctx.out.Print(w + "\n");
        return core::Ok();
      });
}

}  // namespace vorl::cmd
