// vorl daemon and vorl status: the local tunnel daemon and its reader.
#include <httplib.h>

#include "api/client.h"
#include "cli/json_output.h"
#include "cmd/commands.h"
#include "config/config.h"
#include "daemon/server.h"
#include "ui/palette.h"
#include "ui/printable.h"

namespace vorl::cmd {

namespace {

using daemon::Out;

// Builds one API client per logged-in server, hands them to a Daemon and returns what its Run
// gives back.
core::Status runDaemon(Out& out) {
  daemon::discoverSSHAgentSocket(out);
  auto cfg = VORL_TRY_CTX(config::Load(), "loading config");
  std::vector<daemon::ServerClient> servers;
  for (const auto& [host, sc] : cfg.Servers) {
    // A server without an access token is left out and does not stop the others. If every entry is
    // skipped, the login hint below is returned, as for a config with no servers.
    if (sc.AccessToken.empty()) continue;
    servers.push_back({host, std::make_shared<api::Client>(api::buildBaseURL(sc.URL), sc.AccessToken,
                                                           daemon::kPollRequestTimeout)});
  }
  if (servers.empty()) return core::Fail("no authenticated servers found. Run 'vorl login' first");

  out.Printf("{} Starting vorl daemon on http://127.0.0.1:{}\n", ui::SuccessStyle().Render("✓"),
             daemon::kDaemonPort);
  out.Printf("{} Polling {} server(s) every 3s\n", ui::MutedStyle().Render("i"), servers.size());
  for (const auto& s : servers) out.Printf("  {} {}\n", ui::MutedStyle().Render("•"), ui::Printable(s.Host));
  out.Print("\n");

  // The list is moved into the daemon, so whatever reads it, like the count and host lines above,
  // has to come first.
  daemon::Daemon d(std::move(servers), daemon::Options{}, out);
  return d.Run();
}

// Pads to `width` runes, counting every rune of `s` (escape sequences
// included) the way the table's format verbs do.
std::string padRunes(const std::string& s, size_t width) {
  // Each byte that is not a UTF-8 continuation byte (10xxxxxx) starts a rune. The header rule
  // "────" is 12 bytes but 4 runes, so in the 6-wide PORT column it gets 2 spaces; counting bytes
  // would give it none.
  size_t runes = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++runes;
  return runes >= width ? s : s + std::string(width - runes, ' ');
}

std::string tableRow(const std::vector<std::string>& cells) {
  // One width per column: a row may have fewer than five cells, but a sixth would read past the
  // array.
  static const size_t widths[] = {30, 6, 12, 8, 6};
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) line += "  ";
    line += padRunes(cells[i], widths[i]);
  }
  return line + "\n";
}

core::Status runStatus(Out& out, bool asJSON) {
  httplib::Client cli("127.0.0.1", daemon::kDaemonPort);
  // The three limits are separate, so a daemon that accepts the connection and then stays silent
  // also ends in the not-running message.
  cli.set_connection_timeout(std::chrono::seconds(5));
  cli.set_read_timeout(std::chrono::seconds(5));
  cli.set_write_timeout(std::chrono::seconds(5));
  auto res = cli.Get("/vorls");
  if (!res) {
    out.Printf("{} Daemon is not running.\n", ui::ErrorStyle().Render("!"));
    out.Printf("  Start it with {} or launch the Vorl Companion App.\n",
               ui::HighlightStyle().Render("vorl daemon"));
    return core::Ok();
  }
  std::vector<daemon::VorlEntry> vorls;
  // Malformed JSON makes parse throw; it is turned into a returned error here, since the command
  // reports failures through Status.
  try {
    vorls = daemon::VorlEntriesFromJSON(nlohmann::json::parse(res->body));
  } catch (const std::exception& e) {
    return core::Fail(core::NewError("parsing daemon response: {}", e.what()));
  }
  // Tested before the empty list, so a script asking for JSON does not get the sentence meant for
  // people when there are no vorls.
  if (asJSON) {
    cli::PrintJSON(out, daemon::ToJSON(vorls));
    return core::Ok();
  }
  if (vorls.empty()) {
    out.Printf("{} No vorls with open ports.\n", ui::MutedStyle().Render("i"));
    return core::Ok();
  }
  out.Print(tableRow({"VORL", "PORT", "PROCESS", "TUNNEL", "LOCAL"}));
  out.Print(tableRow({"────", "────", "───────", "──────", "─────"}));
  for (const auto& v : vorls) {
    // Marks the row that carries the vorl's name. With ports 3000 and 8080 the second row starts
    // with 30 blanks, and a vorl without ports prints no row.
    bool first = true;
    for (const auto& p : v.Ports) {
      std::string name;
      if (first) {
        // Names and process names come from the servers the daemon polls.
        name = ui::Printable(v.DisplayName && !v.DisplayName->empty() ? *v.DisplayName : v.VorlName);
        // The size is in bytes. A 31-letter ASCII name becomes 27 letters plus three dots, the
        // column's 30; if byte 27 ends a three-byte character, the cut moves back to 25 and the
        // result is 28 bytes.
        if (name.size() > 30) {
          // 27 bytes, backed up to a character boundary: a cut through a
          // multi-byte character would print an invalid sequence.
          size_t cut = 27;
          while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
          name = name.substr(0, cut) + "...";
        }
      }
      first = false;
      const std::string process =
          p.Process.empty() ? ui::MutedStyle().Render("unknown") : ui::Printable(p.Process);
      std::string tunnel, local;
      // A missing tunnel and an inactive one look alike: a dash in both columns.
      if (p.Tunnel && p.Tunnel->Active) {
        tunnel = ui::SuccessStyle().Render("active");
        local = ui::HighlightStyle().Render(std::to_string(p.Tunnel->LocalPort));
      } else {
        tunnel = local = ui::MutedStyle().Render("—");
      }
      out.Print(tableRow({name, std::to_string(p.Port), process, tunnel, local}));
    }
  }
  return core::Ok();
}

struct StatusOptions {
  bool json = false;
};

}  // namespace

void registerDaemon(Command& root) {
  root
      .AddCommand({
          .usage = "daemon",
          .shortHelp = "Run the tunnel daemon with an HTTP API",
          .longHelp = "Start a long-running background process that polls for open ports across\nall "
                      "configured vorl servers and manages SSH tunnels on demand.\n\nThe daemon exposes an "
                      "HTTP API on localhost:41222 for clients (the\nCompanion App, vorl status, or the Vorl "
                      "Web UI) to query vorl/port\nstate and request tunnels.\n\n  vorl daemon    Start the "
                      "daemon (foreground, blocks until Ctrl+C)\n\nThe daemon reads authentication from the "
                      "standard CLI config and polls\nall servers the user is authenticated with.",
          .args = NoArgs(),
      })
      .SetAction([](Invocation& ctx) { return runDaemon(ctx.out); });
}

void registerStatus(Command& root) {
  auto& cmd = root.AddCommand({
      .usage = "status",
      .shortHelp = "Show vorls with open ports and active tunnels",
      .longHelp = "Query the running vorl daemon for vorls with open ports and active tunnel "
                  "state.\n\nRequires the daemon to be running (vorl daemon or the Companion "
                  "App).\n\nOutput shows each vorl's open ports, the process listening on them, "
                  "and\nwhether a tunnel is active with its local port mapping.",
      .args = NoArgs(),
  });
  // The flag writes to this object and the action reads it when the command runs, so it has to
  // outlive this function.
  auto& opts = cmd.NewOptions<StatusOptions>();
  cmd.BoolFlag(&opts.json, "json", 0, "Output as JSON");
  cmd.SetAction([&opts](Invocation& ctx) { return runStatus(ctx.out, opts.json); });
}

}  // namespace vorl::cmd
