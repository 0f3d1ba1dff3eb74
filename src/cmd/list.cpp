// vorl list, describe, start and stop.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "cli/json_output.h"
#include "cli/timescale.h"
#include "cmd/commands.h"
#include "config/config.h"
#include "resolve/resolve.h"
#include "ui/palette.h"
#include "ui/printable.h"
#include "ui/spinner.h"
#include "ui/widgets.h"

namespace vorl::cmd {

namespace {

struct JSONOptions {
  bool json = false;
};

struct ListOptions {
  bool json = false;
  bool allServers = false;
};

// How long one server may take to answer `list --all-servers`, in the
// seconds of cli::scaledSecond(); the servers are asked at once, so this is
// also about the longest the whole listing takes.
constexpr int kServerAnswerSeconds = 10;

constexpr std::string_view kNoVorlsHint = "No vorls found. Create one with: vorl create <owner/repo>";

// Everything below comes from the server and is printed through
// ui::Printable; --json prints the records themselves.
std::string repoOf(const api::Vorl& v) { return ui::Printable(v.GithubRepoOwner + "/" + v.GithubRepo); }

bool hasDisplayName(const api::Vorl& v) { return v.DisplayName && !v.DisplayName->empty(); }

// The cells of one vorl's row after any leading ones.
std::vector<std::string> vorlCells(const api::Vorl& v) {
  std::string display = hasDisplayName(v) ? ui::Printable(*v.DisplayName) : ui::MutedStyle().Render("--");
  return {ui::Printable(v.Name), std::move(display), ui::FormatStatus(v.Status),
          ui::MutedStyle().Render(repoOf(v))};
}

core::Status runList(Invocation& ctx, bool json) {
  auto client = VORL_TRY(api::NewClient());
  auto list = VORL_TRY(ui::RunWithSpinnerResult<api::PaginatedVorls>(
      "Loading vorls...", [&] { return client.ListVorls(); }, cli::SpinnerOutput(ctx.out, json)));
  if (json) {
    cli::PrintJSON(ctx.out, list.Data);
    return core::Ok();
  }
  if (list.Data.empty()) {
    ctx.out.Print(ui::MutedStyle().Render(kNoVorlsHint) + "\n");
    return core::Ok();
  }
  std::vector<std::vector<std::string>> rows;
  rows.reserve(list.Data.size());
  for (const auto& v : list.Data) rows.push_back(vorlCells(v));
  // On a narrow terminal the repository gives way first, then the display
  // name; the name, which commands take, stays whole.
  ctx.out.Print(ui::RenderTable({"NAME", "DISPLAY NAME", "STATUS", "REPO"}, rows,
                                ui::TableFit{.width = ctx.out.OutWidth(), .shrinkFirst = {3, 1}}));
  return core::Ok();
}

// ---- --all-servers -----------------------------------------------------------

// Every server with credentials: the configuration's logged-in servers in
// host order and the environment's token server, which takes the place of a
// configured login to the same host (its token never goes anywhere else).
core::Result<std::vector<api::ServerInUse>> loggedInServers() {
  auto env = VORL_TRY(api::EnvironmentToken());
  config::Config cfg;
  if (auto loaded = config::Load()) {
    cfg = std::move(*loaded);
  } else if (!loaded.error().Is(config::ErrConfigNotFound())) {
    return core::Fail(core::Wrap("loading config", loaded.error()));
  }
  std::vector<api::ServerInUse> servers;
  if (env)
    servers.push_back({.Host = env->Host, .URL = env->URL, .Token = env->Token, .FromEnvironment = true});
  for (const auto& [host, server] : cfg.Servers) {
    if (server.AccessToken.empty() || (env && host == env->Host)) continue;
    servers.push_back({.Host = host, .URL = api::buildBaseURL(server.URL), .Token = server.AccessToken});
  }
  std::sort(servers.begin(), servers.end(), [](const auto& a, const auto& b) { return a.Host < b.Host; });
  return servers;
}

struct ServerListing {
  std::string host;
  core::Result<api::PaginatedVorls> vorls;
};

// Asks every server at once; each answer has `limit`, so the whole takes
// about as long as the slowest server, at most the limit.
std::vector<ServerListing> listEverywhere(const std::vector<api::ServerInUse>& servers,
                                          std::chrono::milliseconds limit) {
  std::vector<std::future<core::Result<api::PaginatedVorls>>> pending;
  pending.reserve(servers.size());
  for (const auto& s : servers) {
    pending.push_back(std::async(std::launch::async, [s, limit]() -> core::Result<api::PaginatedVorls> {
      api::Client client(s.URL, s.Token, limit);
      const auto start = std::chrono::steady_clock::now();
      auto list = client.ListVorls();
      if (!list && list.error().As<api::ApiError>() && list.error().As<api::ApiError>()->StatusCode == 0 &&
          std::chrono::steady_clock::now() - start >= limit)
        return core::Fail(core::NewError("no answer within {}s",
                                         std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
      return list;
    }));
  }
  std::vector<ServerListing> out;
  out.reserve(servers.size());
  for (size_t i = 0; i < servers.size(); ++i) out.push_back({servers[i].Host, pending[i].get()});
  return out;
}

core::Status runListAllServers(Invocation& ctx, bool json) {
  auto servers = VORL_TRY(loggedInServers());
  if (servers.empty())
    return core::Fail("not logged in to any server. Run 'vorl login <url>' to authenticate with a server");
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(cli::scaledSecond() * kServerAnswerSeconds);
  auto listings = VORL_TRY(ui::RunWithSpinnerResult<std::vector<ServerListing>>(
      "Loading vorls from every server...",
      [&]() -> core::Result<std::vector<ServerListing>> { return listEverywhere(servers, limit); },
      cli::SpinnerOutput(ctx.out, json)));

  // One line per server that gave no list; the others are still shown.
  size_t failed = 0;
  for (const auto& l : listings) {
    if (l.vorls) continue;
    ++failed;
    const std::string& message = l.vorls.error().message();
    std::string why = message.substr(0, message.find('\n'));
    ctx.out.Error(ui::WarningStyle().Render(fmt::format("Warning: could not list the vorls of {}: {}",
                                                        ui::Printable(l.host), ui::Printable(why))) +
                  "\n");
  }
  if (failed == listings.size()) return core::Fail("no server answered with its vorls");

  if (json) {
    nlohmann::json records = nlohmann::json::array();
    for (const auto& l : listings) {
      if (!l.vorls) continue;
      for (const auto& v : l.vorls->Data) {
        nlohmann::json r = v;
        r["server"] = l.host;
        records.push_back(std::move(r));
      }
    }
    cli::PrintJSON(ctx.out, records);
    return core::Ok();
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& l : listings) {
    if (!l.vorls) continue;
    for (const auto& v : l.vorls->Data) {
      auto cells = vorlCells(v);
      cells.insert(cells.begin(), ui::Printable(l.host));
      rows.push_back(std::move(cells));
    }
  }
  if (rows.empty()) {
    ctx.out.Print(ui::MutedStyle().Render(kNoVorlsHint) + "\n");
    return core::Ok();
  }
  ctx.out.Print(ui::RenderTable({"SERVER", "NAME", "DISPLAY NAME", "STATUS", "REPO"}, rows,
                                ui::TableFit{.width = ctx.out.OutWidth(), .shrinkFirst = {4, 2, 0}}));
  return core::Ok();
}

core::Status runDescribe(Invocation& ctx, bool json) {
  auto client = VORL_TRY(api::NewClient());
  auto& spin = cli::SpinnerOutput(ctx.out, json);
  auto v = VORL_TRY(resolve::resolveOrPickVorl(client, ctx.args, {}, spin));
  auto d = VORL_TRY(ui::RunWithSpinnerResult<api::VorlDetail>(
      "Loading details...", [&] { return client.GetVorl(v.ID); }, spin));
  if (json) {
    cli::PrintJSON(ctx.out, d);
    return core::Ok();
  }
  const std::string name = ui::Printable(d.Name);
  ui::PrintKeyValue("Name", name, ctx.out);
  if (hasDisplayName(d)) ui::PrintKeyValue("Display Name", ui::Printable(*d.DisplayName), ctx.out);
  ui::PrintKeyValue("Status", ui::FormatStatus(d.Status), ctx.out);
  ui::PrintKeyValue("Repository", repoOf(d), ctx.out);
  if (d.Status == "running") {
    ctx.out.Print("\n");
    ui::PrintKeyValue("Web UI", "vorl enter " + name, ctx.out);
    ui::PrintKeyValue("SSH", "vorl enter --ssh " + name, ctx.out);
    ui::PrintKeyValue("VS Code", "vorl enter --editor vscode " + name, ctx.out);
    ui::PrintKeyValue("Zed", "vorl enter --editor zed " + name, ctx.out);
  }
  return core::Ok();
}

// start and stop: the picker offers only vorls in `from`; a named vorl is
// sent whatever its state, and the server's answer is reported as is.
struct Switch {
  const char* action;    // "start" / "stop"
  const char* from;      // picker filter
  const char* progress;  // spinner title prefix
  const char* done;      // result word
};
constexpr Switch kStart{"start", "stopped", "Starting", "Started"};
constexpr Switch kStop{"stop", "running", "Stopping", "Stopped"};

core::Status runSwitch(Invocation& ctx, const Switch& s) {
  auto client = VORL_TRY(api::NewClient());
  auto v = VORL_TRY(resolve::resolveOrPickVorl(client, ctx.args, {s.from}, ctx.out));
  auto resp = VORL_TRY(ui::RunWithSpinnerResult<api::VorlActionResponse>(
      fmt::format("{} {}...", s.progress, v.Name), [&] { return client.VorlAction(v.ID, s.action); },
      ctx.out));
  ctx.out.Printf("{} {} ({})\n", ui::SuccessStyle().Render(s.done), ui::Printable(resp.Name),
                 ui::FormatStatus(resp.Status));
  return core::Ok();
}

}  // namespace

void registerList(Command& root) {
  // No long help: the short one says it all, and the flags are in the flag table.
  auto& c =
      root.AddCommand({.usage = "list", .aliases = {"ls"}, .shortHelp = "List all vorls", .args = NoArgs()});
  auto& o = c.NewOptions<ListOptions>();
  c.BoolFlag(&o.json, "json", 0, cli::kJSONFlagUsage);
  c.BoolFlag(&o.allServers, "all-servers", 0,
             "List the vorls of every server you are logged in to, with a SERVER column");
  c.MarkFlagsMutuallyExclusive({"all-servers", "server"});
  c.SetAction(
      [&o](Invocation& ctx) { return o.allServers ? runListAllServers(ctx, o.json) : runList(ctx, o.json); });
}

void registerDescribe(Command& root) {
  auto& c = root.AddCommand({
      .usage = "describe [vorl]",
      .aliases = {"info"},
      .shortHelp = "Show detailed vorl information",
      .longHelp = "Show detailed vorl information. If no vorl is specified, an interactive "
                  "picker is shown.\n\nUse --json to print the vorl's full record as JSON.",
      .args = MaximumNArgs(1),
  });
  auto& o = c.NewOptions<JSONOptions>();
  c.BoolFlag(&o.json, "json", 0, cli::kJSONFlagUsage);
  c.CompleteArgs({cli::Candidates::Vorls});
  c.SetAction([&o](Invocation& ctx) { return runDescribe(ctx, o.json); });
}

void registerStart(Command& root) {
  root
      .AddCommand({
          .usage = "start [vorl]",
          .shortHelp = "Start a stopped vorl",
          .longHelp = "Start a stopped vorl. If no vorl is specified, an interactive picker is shown.",
          .args = MaximumNArgs(1),
      })
      .CompleteArgs({cli::Candidates::Vorls})
      .SetAction([](Invocation& ctx) { return runSwitch(ctx, kStart); });
}

void registerStop(Command& root) {
  root
      .AddCommand({
          .usage = "stop [vorl]",
          .shortHelp = "Stop a running vorl",
          .longHelp = "Stop a running vorl. If no vorl is specified, an interactive picker is shown.",
          .args = MaximumNArgs(1),
      })
      .CompleteArgs({cli::Candidates::Vorls})
      .SetAction([](Invocation& ctx) { return runSwitch(ctx, kStop); });
}

}  // namespace vorl::cmd
