// vorl server list, logs, remove, ssh, status and switch: the local registry
// of servers and the commands that reach one of them.
#include "cmd/server_registry.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "cli/json_output.h"
#include "cmd/commands.h"
#include "config/config.h"
#include "core/attached.h"
#include "core/strings.h"
#include "releases/http.h"
#include "serversync/serversync.h"
#include "ssh/args.h"
#include "ssh/known_hosts.h"
#include "tui/forms.h"
#include "ui/palette.h"
#include "ui/spinner.h"
#include "ui/widgets.h"

namespace vorl::cmd {

// Every failure path returns a default-constructed result, so a refused connection, a bad status
// and an undecodable answer look the same to the caller: offline, with no reason given.
healthResult checkServerHealth(const std::string& url, std::chrono::milliseconds timeout) {
  releases::HttpRequest req;
  req.url = std::string(core::TrimRight(url, "/")) + "/api/v1/health";
  req.timeout = timeout;
  req.maxBody = kHealthMaxBody;
  auto res = releases::Perform(req);
  // Exactly 200 is required; another success code such as 204 counts as offline too.
  if (!res.ok || res.status != 200) return {};
  // The first JSON value of what was read counts; what follows it does not.
  nlohmann::json body;
  // Extraction from a stream stops after one JSON value, whereas json::parse on the string would
  // reject trailing text.
  std::istringstream in(res.body);
  try {
    in >> body;
  } catch (const nlohmann::json::exception&) {
    // An empty body also ends here, because the parser throws when it finds no value.
    return {};
  }
  // These type checks have to come before the lookups. The try block has ended, and indexing a
  // non-object by key would throw out of a function that promises not to fail.
  if (!body.is_object() || !body.contains("data") || !body["data"].is_object()) return {};
  const auto& data = body["data"];
  // Separates three cases: a missing or null field reads as an empty string, a string as itself,
  // and another type as nullopt. So {"status":"ok"} is online with an empty version, while
  // {"status":"ok","version":7} is offline.
  auto text = [&](const char* key) -> std::optional<std::string> {
    // The contains test must stay first: data is const, and looking up an absent key in a const
    // JSON object is undefined behaviour.
    if (!data.contains(key) || data[key].is_null()) return std::string();
    if (!data[key].is_string()) return std::nullopt;  // a record that does not decode
    return data[key].get<std::string>();
  };
  auto status = text("status");
  auto version = text("version");
  if (!status || !version || *status != "ok") return {};
  return {true, *version};
}

// Each worker stores its own result under its host name, so the map ends up with one entry per
// input host, whatever order the answers arrive in. An empty input starts no threads and returns
// an empty map.
std::map<std::string, healthResult> checkAllServers(const std::map<std::string, std::string>& urls,
                                                    std::chrono::milliseconds timeout) {
  // The map and the mutex are declared outside the inner block because the workers use them by
  // reference and must be joined before either is destroyed or the map is returned.
  std::map<std::string, healthResult> results;
  std::mutex mu;
  {
    std::vector<std::jthread> workers;
    workers.reserve(urls.size());
    for (const auto& [host, url] : urls) {
      // The host and URL are copied into the closure, so a worker does not depend on the loop's
      // bindings, which change while it runs. The rest is shared by reference.
      workers.emplace_back([&, host = host, url = url] {
        // The request runs before the lock is taken. Holding the mutex across it would make the
        // checks run one after another.
        auto r = checkServerHealth(url, timeout);
        std::lock_guard l(mu);
        results[host] = std::move(r);
      });
    }
  }  // joins every worker
  return results;
}

// For 50 lines with following on, this gives "journalctl --user -u vorl --no-pager -n 50 -f". The
// pager is turned off so that the output goes straight through the SSH session.
std::string serverLogsCommand(int lines, bool follow) {
  return fmt::format("journalctl --user -u vorl --no-pager -n {}{}", lines, follow ? " -f" : "");
}

namespace {

struct ServerLogsOptions {
  bool follow = false;
  int lines = 30;
};

// Shared as a type by list and status; each command creates its own instance when it is
// registered.
struct JSONOptions {
  bool json = false;
};

constexpr std::string_view kNoServers = "No servers configured. Run 'vorl login <url>' to add a server.";
constexpr std::string_view kPickHint = "the hostname as an argument";

void printNoServers(core::Output& out) { out.Printf("{}\n", ui::MutedStyle().Render(kNoServers)); }

// An empty string stands for "no active server", so callers that compare against it must allow for
// that value.
std::string activeHost() { return config::GetActiveServerHostname().value_or(""); }

// The registry for list and status: nullopt (and the empty-registry message,
// or "[]" for JSON) when there is nothing to show.
core::Result<std::optional<config::Config>> loadRegistry(core::Output& out, bool json) {
  auto cfg = config::Load();
  // A missing configuration file is treated like an empty registry. Other load errors are passed
  // on, so an unreadable configuration is not reported as having no servers.
  if (!cfg && !cfg.error().Is(config::ErrConfigNotFound())) return std::unexpected(cfg.error());
  if (!cfg || cfg->Servers.empty()) {
    // JSON output stays parseable with nothing configured: a script receives an empty array
    // instead of the hint meant for people.
    if (json)
      cli::PrintJSON(out, nlohmann::json::array());
    else
      printNoServers(out);
    // The empty optional is a success value: the output is already written, and the caller just
    // returns Ok.
    return std::nullopt;
  }
  return std::move(*cfg);
}

std::string activeCell(bool active) { return active ? ui::SuccessStyle().Render("*") : ""; }

// A server picker; nullopt when the user abandons it.
core::Result<std::optional<std::string>> pickServer(std::string_view title,
                                                    const std::vector<std::string>& hosts,
                                                    const std::string& markActive) {
  std::vector<tui::Option<std::string>> options;
  options.reserve(hosts.size());
  // The label and the value differ: the active host is shown as "a.example (active)" but still
  // yields "a.example". An empty markActive marks nothing.
  for (const auto& h : hosts) options.push_back({h == markActive && !h.empty() ? h + " (active)" : h, h});
  tui::ProgramOptions opts;
  opts.terminalHint = kPickHint;
  auto chosen =
      tui::Select<std::string>().Title(std::string(title)).Options(std::move(options)).RunValue(opts);
  if (!chosen) {
    // Abandoning the picker is not an error, so the calling commands end quietly with success;
    // other picker failures are passed on.
    if (chosen.error().Is(tui::ErrUserAborted())) return std::nullopt;
    return std::unexpected(chosen.error());
  }
  return std::optional<std::string>(std::move(*chosen));
}

// The host of logs and ssh: the argument, or a pick among all servers;
// nullopt when there is none to pick or the picker was abandoned.
core::Result<std::optional<std::string>> targetHost(Invocation& ctx) {
  // The argument is taken as typed and not looked up in the registry, so logs and ssh also accept
  // a host that was never added.
  if (!ctx.args.empty()) return std::optional<std::string>(ctx.args[0]);
  auto cfg = config::Load();
  if (!cfg && !cfg.error().Is(config::ErrConfigNotFound())) return std::unexpected(cfg.error());
  if (!cfg || cfg->Servers.empty()) {
    printNoServers(ctx.out);
    return std::nullopt;
  }
  std::vector<std::string> hosts;
  for (const auto& [h, _] : cfg->Servers) hosts.push_back(h);
  return pickServer("Select a server", hosts, cfg->ActiveServer);
}

// `ssh` to the server host as the administrator on port 22, attached to the
// terminal.
core::Status runServerSSH(const std::string& host, const std::vector<std::string>& extra,
                          const std::vector<std::string>& remote) {
  // Host names also arrive through the synchronised server list: one that
  // OpenSSH could take for an option or split apart never reaches it.
  VORL_CHECK(ssh::ValidateDestinationPart("host", host));
  auto known = VORL_TRY_CTX(ssh::KnownHostsOptions(), "preparing SSH known_hosts file");
  // The order is ssh, known-hosts options, port, extra options, destination, remote command. For
  // the ssh command that gives "-p 22 -A vorl@<host>" after the known-hosts options.
  std::vector<std::string> argv{"ssh"};
  argv.insert(argv.end(), known.begin(), known.end());
  argv.insert(argv.end(), {"-p", "22"});
  // Extra options go ahead of the destination, so they cannot become part of the remote command.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("vorl@" + host);
  // With no remote words, ssh opens a login shell; logs passes its journal command here.
  argv.insert(argv.end(), remote.begin(), remote.end());
  return core::runAttached(argv);
}

// Builds the table rows and the JSON array in the same pass, then prints one of them, so both
// forms describe the same servers in the same order.
core::Status runList(Invocation& ctx, bool json) {
  auto cfg = VORL_TRY(loadRegistry(ctx.out, json));
  if (!cfg) return core::Ok();
  std::vector<std::vector<std::string>> rows;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [host, server] : cfg->Servers) {  // std::map: ascending
    bool active = host == cfg->ActiveServer;
    // Guards the dereference of User below. A server without a user and one with an empty login
    // are shown alike: null in JSON, "-" in the table.
    bool hasUser = server.User && !server.User->Login.empty();
    // A braced list of string-keyed pairs becomes a JSON object, so each server is appended to the
    // array as one object.
    list.push_back({{"server", host},
                    {"url", server.URL},
                    {"user", hasUser ? nlohmann::json(server.User->Login) : nlohmann::json(nullptr)},
                    {"active", active}});
    rows.push_back(
        {host, server.URL, hasUser ? server.User->Login : ui::MutedStyle().Render("-"), activeCell(active)});
  }
  if (json)
    cli::PrintJSON(ctx.out, list);
  else
    ctx.out.Print(ui::RenderTable({"SERVER", "URL", "USER", "ACTIVE"}, rows));
  return core::Ok();
}

// An unreachable server is a normal row and does not fail the command; errors come from loading
// the registry or from the spinner run.
core::Status runStatus(Invocation& ctx, bool json) {
  auto cfg = VORL_TRY(loadRegistry(ctx.out, json));
  if (!cfg) return core::Ok();
  std::map<std::string, std::string> urls;
  for (const auto& [host, server] : cfg->Servers) urls[host] = server.URL;
  std::map<std::string, healthResult> health;
  VORL_CHECK(ui::RunWithSpinner(
      "Checking server status...",
      [&] {
        // Uses the default limit of 5000 ms per request. As the checks run in parallel, ten silent
        // servers cost about 5 seconds, not 50.
        health = checkAllServers(urls);
        return core::Ok();
      },
      cli::SpinnerOutput(ctx.out, json)));

  std::vector<std::vector<std::string>> rows;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [host, _] : urls) {
    // checkAllServers stored an entry for each key of urls, so this lookup finds an existing
    // result.
    const auto& h = health[host];
    bool active = host == cfg->ActiveServer;
    // For an offline server JSON carries an empty version string, where the table shows "-".
    list.push_back({{"server", host}, {"online", h.online}, {"version", h.version}, {"active", active}});
    rows.push_back({host, h.online ? ui::SuccessStyle().Render("online") : ui::ErrorStyle().Render("offline"),
                    h.online ? h.version : ui::MutedStyle().Render("-"), activeCell(active)});
  }
  if (json)
    cli::PrintJSON(ctx.out, list);
  else
    ctx.out.Print(ui::RenderTable({"SERVER", "STATUS", "VERSION", "ACTIVE"}, rows));
  return core::Ok();
}

void printSwitched(core::Output& out, const std::string& host) {
  out.Printf("{} Switched to {}\n", ui::SuccessStyle().Render("Done!"), ui::BoldStyle().Render(host));
}

core::Status runSwitch(Invocation& ctx) {
  if (!ctx.args.empty()) {
    // A named host goes straight to SetActiveServer, even if it is already active; the "No
    // change." message belongs to the picker path.
    VORL_CHECK(config::SetActiveServer(ctx.args[0]));
    printSwitched(ctx.out, ctx.args[0]);
    return core::Ok();
  }
  auto hosts = VORL_TRY(config::ListServers());
  if (hosts.empty()) {
    printNoServers(ctx.out);
    return core::Ok();
  }
  std::string active = activeHost();
  auto chosen = VORL_TRY(pickServer("Select a server", hosts, active));
  if (!chosen) return core::Ok();
  if (*chosen == active) {
    ctx.out.Printf("{} Already on {}\n", ui::MutedStyle().Render("No change."),
                   ui::BoldStyle().Render(*chosen));
    return core::Ok();
  }
  VORL_CHECK(config::SetActiveServer(*chosen));
  printSwitched(ctx.out, *chosen);
  return core::Ok();
}

// The active server is protected on both paths: a matching argument is refused, and the picker
// does not offer it.
core::Status runRemove(Invocation& ctx) {
  std::string active = activeHost();
  std::string host;
  if (!ctx.args.empty()) {
    // The emptiness test keeps an empty argument from being mistaken for the active server when
    // none is set.
    if (!active.empty() && ctx.args[0] == active)
      return core::Fail("cannot remove the active server; switch to another server first");
    host = ctx.args[0];
  } else {
    auto hosts = VORL_TRY(config::ListServers());
    // If the active server is the sole entry, this leaves the list empty and the command ends with
    // a message, not an error.
    std::erase(hosts, active);
    if (hosts.empty()) {
      ctx.out.Printf("{}\n",
                     ui::MutedStyle().Render("No removable servers. The active server cannot be removed."));
      return core::Ok();
    }
    // No host is marked as active, since the active one has just been taken out of the list.
    auto chosen = VORL_TRY(pickServer("Select a server to remove", hosts, ""));
    if (!chosen) return core::Ok();
    host = *chosen;
  }
  std::string url;
  // The URL has to be read before RemoveServer drops the entry, because the sync below identifies
  // the server by it. A failed lookup leaves it empty and skips the sync.
  if (auto sc = config::GetServerConfig(host)) url = sc->URL;
  VORL_CHECK(config::RemoveServer(host));
  ctx.out.Printf("{} Removed {}\n", ui::SuccessStyle().Render("Done!"), ui::BoldStyle().Render(host));
  // Runs after the local removal has succeeded, so a failed removal is never passed on to the
  // synchronised list.
  if (!url.empty()) serversync::syncRemoveServer(url);
  return core::Ok();
}

core::Status runLogs(Invocation& ctx, const ServerLogsOptions& o) {
  auto host = VORL_TRY(targetHost(ctx));
  if (!host) return core::Ok();
  std::string arrow = ui::AccentStyle().Render("->"), name = ui::BoldStyle().Render(*host);
  if (o.follow)
    ctx.out.Printf("{} Streaming logs from {} (Ctrl+C to stop)...\n\n", arrow, name);
  else
    ctx.out.Printf("{} Fetching logs from {}...\n\n", arrow, name);
  // The journal command travels as a single argument, and the remote shell splits it into words.
  return runServerSSH(*host, {}, {serverLogsCommand(o.lines, o.follow)});
}

core::Status runSSH(Invocation& ctx) {
  auto host = VORL_TRY(targetHost(ctx));
  if (!host) return core::Ok();
  ctx.out.Printf("{} Connecting to {} (port 22)...\n", ui::AccentStyle().Render("->"),
                 ui::BoldStyle().Render("vorl@" + *host));
  // "-A" turns on agent forwarding for this session; the logs command does not request it.
  return runServerSSH(*host, {"-A"}, {});
}

}  // namespace

void registerServerList(Command& server) {
  auto& c = server.AddCommand(
      {.usage = "list", .aliases = {"ls"}, .shortHelp = "Show all configured servers", .args = NoArgs()});
  // The action keeps this reference and uses it after the function has returned, so the options
  // must live with the command and cannot be a local variable.
  auto& o = c.NewOptions<JSONOptions>();
  c.BoolFlag(&o.json, "json", 0, cli::kJSONFlagUsage);
  c.SetAction([&o](Invocation& ctx) { return runList(ctx, o.json); });
}

void registerServerLogs(Command& server) {
  auto& c = server.AddCommand({
      .usage = "logs [hostname]",
      .shortHelp = "Stream logs from a Vorl Server",
      .longHelp =
          "Show recent log output from the vorl systemd service on a Vorl Server.\n\nConnects via SSH as "
          "the 'vorl' user (port 22) and reads the systemd\njournal for the vorl service.\n\nWithout "
          "arguments, an interactive picker lists all configured servers.\nWith a hostname argument, "
          "connects directly to that server.\n\nExamples:\n  vorl server logs\n"
          "  vorl server logs vorl.example.com\n"
          "  vorl server logs -f\n"
          "  vorl server logs vorl.example.com -f -n 50",
      .args = MaximumNArgs(1),
  });
  c.CompleteArgs({cli::Candidates::Servers});
  auto& o = c.NewOptions<ServerLogsOptions>();
  c.BoolFlag(&o.follow, "follow", 'f', "Follow log output");
  c.IntFlag(&o.lines, "lines", 'n', "Number of lines to show initially");
  // Captures the options by reference, so the action sees the values the flags wrote during
  // parsing, not those at registration.
  c.SetAction([&o](Invocation& ctx) { return runLogs(ctx, o); });
}

void registerServerRemove(Command& server) {
  server
      .AddCommand({
          .usage = "remove [hostname]",
          .aliases = {"rm"},
          .shortHelp = "Remove a server from your local configuration",
          .longHelp = "Remove a server from the configuration and the centralized config. Cannot remove the "
                      "active server. Without arguments, shows an interactive picker.",
          .args = MaximumNArgs(1),
      })
      .CompleteArgs({cli::Candidates::Servers})
      .SetAction(runRemove);
}

void registerServerSSH(Command& server) {
  server
      .AddCommand({
          .usage = "ssh [hostname]",
          .shortHelp = "Connect to a Vorl Server via SSH",
          .longHelp =
              "Open an interactive SSH session to a Vorl Server on port 22 as the\nvorl user. SSH agent "
              "forwarding is enabled automatically.\n\nWithout arguments, an interactive picker lists all "
              "configured servers.\nWith a hostname argument, connects directly to that server.",
          .args = MaximumNArgs(1),
      })
      .CompleteArgs({cli::Candidates::Servers})
      .SetAction(runSSH);
}

void registerServerStatus(Command& server) {
  auto& c = server.AddCommand({
      .usage = "status",
      .shortHelp = "Show server online status, version, and available updates",
      .longHelp = "Check whether all configured Vorl Servers are reachable, display\ntheir running versions, "
                  "and report if newer releases are available.\n\nDoes not require authentication \u2014 the "
                  "health endpoint is public.",
      .args = NoArgs(),
  });
  auto& o = c.NewOptions<JSONOptions>();
  c.BoolFlag(&o.json, "json", 0, cli::kJSONFlagUsage);
  c.SetAction([&o](Invocation& ctx) { return runStatus(ctx, o.json); });
}

void registerServerSwitch(Command& server) {
  server
      .AddCommand({
          .usage = "switch [hostname]",
          .shortHelp = "Set the active server for CLI commands",
          .longHelp =
              "Switch to a different vorl platform server. Without arguments, shows an interactive picker.",
          .args = MaximumNArgs(1),
      })
      .CompleteArgs({cli::Candidates::Servers})
      .SetAction(runSwitch);
}

}  // namespace vorl::cmd
