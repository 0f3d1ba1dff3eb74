// vorl tunnel: tunnel a local TCP port to a port inside a vorl.
#include "cmd/tunnel.h"

#include <csignal>
#include <cstdlib>

#include "api/client.h"
#include "cmd/commands.h"
#include "core/gofmt.h"
#include "core/strings.h"
#include "resolve/resolve.h"
#include "tui/forms.h"
#include "ui/palette.h"
#include "ui/spinner.h"
// After the headers above: core/process.h (included by these) declares a
// function named like core::Output, which would hide the class from them.
#include "core/signals.h"
#include "daemon/server.h"
#include "daemon/tunnel.h"

namespace vorl::cmd {

namespace {

using daemon::Out;

// Opens a local TCP port and forwards its connections to a port inside a running vorl.
// tunnelAction fills in what the arguments leave out, by detecting open ports and asking, then
// loads the vorl's details to learn its platform host. runTunnel connects over SSH first, listens
// second and then stays in Serve until the tunnel is stopped. The SSH master is shared by the
// serving code and a guard that closes it, and the signal watcher stays active through that
// closing so that a second signal can still force the exit.
constexpr std::string_view kPortHint = "the port as an argument: vorl tunnel <vorl> <port>";

// A running vorl with at least one detected port. pickVorlAndPort adds no entry with an empty port
// list, and later takes the front port relying on that.
struct Candidate {
  api::Vorl vorl;
  std::vector<api::ListeningPort> ports;
};

std::string portList(const std::vector<api::ListeningPort>& ports) {
  std::vector<std::string> parts;
  for (const auto& p : ports) parts.push_back(std::to_string(p.Port));
  return core::Join(parts, ", ");
}

core::Result<int> pickPortFromList(const std::vector<api::ListeningPort>& ports) {
  std::vector<tui::Option<int>> opts;
  for (const auto& p : ports) opts.push_back({std::to_string(p.Port), p.Port});
  tui::ProgramOptions po;
  // Names the way to give the port without a picker, for use where no terminal can show one.
  po.terminalHint = std::string(kPortHint);
  return tui::Select<int>().Title("Select a port").Options(std::move(opts)).RunValue(std::move(po));
}

// Finds the port when only the vorl was named. No open port is an error, a single one is taken
// without asking, and several lead to the picker.
core::Result<int> pickPort(api::Client& client, const api::Vorl& v, Out& out) {
  auto ports = ui::RunWithSpinnerResult<std::vector<api::ListeningPort>>(
      "Detecting open ports...", [&] { return client.ListPorts(v.ID); }, out);
  // The hint works because a port given as an argument goes straight to parsePortArg and skips
  // detection altogether.
  if (!ports)
    return core::Fail(core::Errorf(ports.error(),
                                   "detecting ports in {}: {}\n\nhint: you can specify the port "
                                   "directly: vorl tunnel {} <port>",
                                   v.Name, ports.error().message(), v.Name));
  if (ports->empty()) return core::Fail(core::NewError("no open ports detected in {}", v.Name));
  if (ports->size() == 1) return ports->front().Port;
  return pickPortFromList(*ports);
}

// The result of the fully interactive path. There is one port because tunnelAction uses it for
// both the local and the remote end.
struct VorlAndPort {
  api::Vorl vorl;
  int port = 0;
};

// Lists the vorls, detects ports on the running ones and asks only where there is a real choice.
// With one vorl and one open port it therefore returns without a question.
core::Result<VorlAndPort> pickVorlAndPort(api::Client& client, Out& out) {
  auto list = ui::RunWithSpinnerResult<api::PaginatedVorls>(
      "Loading vorls...", [&] { return client.ListVorls(); }, out);
  if (!list) return std::unexpected(list.error());
  std::vector<api::Vorl> running;
  for (const auto& v : list->Data)
    if (v.Status == "running") running.push_back(v);
  if (running.empty()) return core::Fail("no running vorls found");

  std::vector<Candidate> candidates;
  std::vector<std::string> failures;
  VORL_CHECK(ui::RunWithSpinner(
      "Detecting open ports...",
      [&]() -> core::Status {
        // The vorls are queried one after another. A failure is noted and the loop goes on, so one
        // unreachable vorl does not stop the others from being offered.
        for (const auto& v : running) {
          auto ports = client.ListPorts(v.ID);
          if (!ports)
            failures.push_back(fmt::format("{}: {}", v.Name, ports.error().message()));
          else if (!ports->empty())
            candidates.push_back({v, *ports});
        }
        // Success even if some queries failed: an error here would make the surrounding check
        // return before the failures could be listed.
        return core::Ok();
      },
      out));

  // The collected failures are shown only when there is nothing to choose from, since they may
  // explain the empty result. A vorl without open ports adds no failure, so the list can be empty
  // here too.
  if (candidates.empty()) {
    if (!failures.empty()) {
      out.Errorf("\n{} Port detection failed for {} vorl(s):\n", ui::WarningStyle().Render("!"),
                 failures.size());
      for (const auto& f : failures) out.Errorf("  {}\n", f);
      out.Errorf("\n{} You can bypass port detection: {}\n\n", ui::MutedStyle().Render("hint:"),
                 ui::HighlightStyle().Render("vorl tunnel <vorl-name> <port>"));
    }
    return core::Fail("no running vorls have open ports");
  }

  // Index 0 stands when there is a single candidate. The options carry indices, so the chosen
  // entry's ports can be looked up without another request.
  size_t chosen = 0;
  if (candidates.size() > 1) {
    std::vector<tui::Option<size_t>> opts;
    for (size_t i = 0; i < candidates.size(); ++i)
      opts.push_back({fmt::format("{}  [{}]", candidates[i].vorl.Name, portList(candidates[i].ports)), i});
    tui::ProgramOptions po;
    po.terminalHint = "the vorl and port as arguments: vorl tunnel <vorl> <port>";
    chosen = VORL_TRY(
        tui::Select<size_t>().Title("Select a vorl").Options(std::move(opts)).RunValue(std::move(po)));
  }
  const auto& c = candidates[chosen];
  if (c.ports.size() == 1) return VorlAndPort{c.vorl, c.ports.front().Port};
  int port = VORL_TRY(pickPortFromList(c.ports));
  return VorlAndPort{c.vorl, port};
}

core::Status runTunnel(const api::VorlDetail& v, int localPort, int remotePort, Out& out) {
  const std::string host = v.Connection.PlatformHost;
  out.Printf("Establishing SSH connection to {}...\n", ui::HighlightStyle().Render(v.Name + "@" + host));
  // The first connection is made before the local port is opened, so an SSH failure is reported
  // before anything is listening.
  auto client = VORL_TRY_CTX(daemon::ConnectVorl(host, v.Name), "SSH connection failed");
  // The master takes over the client and also gets a function that opens a new connection to the
  // same vorl. That function owns copies of the host and name, while the note callback refers to
  // `out`, which must outlive the master's use of it.
  auto master = std::make_shared<daemon::Master>(
      std::move(client), [host, name = v.Name] { return daemon::ConnectVorl(host, name); },
      [&out](std::string_view note) { out.Printf("{} {}\n", ui::WarningStyle().Render("!"), note); });
  // The master is closed on every way out from here on.
  struct CloseMaster {
    std::shared_ptr<daemon::Master> m;
    // Makes Close safe to repeat: it is called explicitly at the end of a normal run and again by
    // the destructor, and the master must be closed once.
    bool done = false;
    void Close() {
      if (!done) (void)m->Close();
      done = true;
    }
    ~CloseMaster() { Close(); }
  } closeMaster{master};

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Listening comes before the success message, so a local port that is already taken is reported
  // as an error and no tunnel is announced.
  auto tunnel = daemon::Tunnel::Listen(ctx, localPort);
  if (!tunnel) {
    cancel();
    return core::Fail(core::Errorf(tunnel.error(), "failed to listen on localhost:{}: {}", localPort,
                                   tunnel.error().message()));
  }
  auto t = *tunnel;

  // Atomic because the handler may run while this thread is busy inside Serve.
  std::atomic<int> signals{0};
  auto watcher = core::SignalWatcher::Start({SIGINT, SIGTERM}, [&, t](int) {
    // fetch_add returns the count before the increment: 0 for the first signal, which starts an
    // orderly shutdown, and 1 or more for later ones, which fall through to the forced exit.
    if (signals.fetch_add(1) == 0) {
      out.Printf("\n{} Shutting down tunnel...\n", ui::WarningStyle().Render("!"));
      cancel();
      t->Stop();
      return;
    }
    out.Errorf("\n{} Force exit\n", ui::ErrorStyle().Render("!"));
    // _Exit ends the process at once, without destructors or exit handlers, so it works even if
    // closing the master hangs. The master is not closed on this path.
    std::_Exit(1);
  });
  if (!watcher) {
    cancel();
    return core::Fail(watcher.error());
  }

  // Shows the port the tunnel reports, not the one requested, so the printed address is the one
  // really in use.
  out.Printf("{} Tunnel open: {} → {}\n", ui::SuccessStyle().Render("✓"),
             ui::HighlightStyle().Render(fmt::format("localhost:{}", t->LocalPort())),
             ui::HighlightStyle().Render(fmt::format("{}:{}", v.Name, remotePort)));
  out.Printf("{} {}\n", ui::MutedStyle().Render("↳"),
             ui::HighlightStyle().Render(fmt::format("http://localhost:{}", t->LocalPort())));
  out.Printf("{} Press Ctrl+C to stop\n\n", ui::MutedStyle().Render("i"));

  // The number passed to each callback identifies a connection, so its opening, failure and
  // closing lines can be matched up when several overlap. The callbacks hold `out` by reference.
  daemon::ConnectionEvents ev;
  ev.opened = [&out](int n, const std::string& peer) {
    out.Printf("{} [{}] Connection from {}\n", ui::MutedStyle().Render("→"), n, peer);
  };
  ev.startFailed = [&out](int n, const core::Error& err) {
    out.Errorf("{} [{}] Failed to start tunnel: {}\n", ui::ErrorStyle().Render("!"), n, err.message());
  };
  ev.closed = [&out](int n) { out.Printf("{} [{}] Closed\n", ui::MutedStyle().Render("←"), n); };
  // Blocks for the lifetime of the tunnel. The handler's cancel and Stop are what let it return
  // after the first signal.
  t->Serve(master, remotePort, std::move(ev));

  out.Printf("{} Tunnel closed\n", ui::SuccessStyle().Render("✓"));
  // Also covers Serve returning without a signal. After a signal both calls have already been made
  // by the handler, so both have to tolerate a repeat.
  cancel();
  t->Stop();
  // While the signal watcher still runs: a second signal during the
  // master's exit still forces the exit.
  closeMaster.Close();
  return core::Ok();
}

// Chooses by argument count: none asks for vorl and port, one detects the port on that vorl, and
// two take the port from the text. The interactive paths use the same number at both ends; only an
// explicit "local:remote" can make them differ.
core::Status tunnelAction(Invocation& ctx) {
  auto& out = ctx.out;
  auto client = VORL_TRY(api::NewClient());
  api::Vorl v;
  int localPort = 0, remotePort = 0;
  if (ctx.args.empty()) {
    auto picked = VORL_TRY(pickVorlAndPort(client, out));
    v = picked.vorl;
    localPort = remotePort = picked.port;
  } else {
    v = VORL_TRY(resolve::resolveOrPickVorl(client, {ctx.args[0]}, {"running"}, out));
    if (ctx.args.size() == 1) {
      localPort = remotePort = VORL_TRY(pickPort(client, v, out));
    } else {
      std::tie(localPort, remotePort) = VORL_TRY(parsePortArg(ctx.args[1]));
    }
  }
  // The vorl picked or resolved above is a list entry. The full record is fetched because it
  // carries the platform host that the SSH connection goes to.
  auto detail = VORL_TRY(ui::RunWithSpinnerResult<api::VorlDetail>(
      "Loading vorl details...", [&] { return client.GetVorl(v.ID); }, out));
  if (detail.Connection.PlatformHost.empty())
    return core::Fail("no platform host configured. Set VORL_PLATFORM_HOST on the server");
  return runTunnel(detail, localPort, remotePort, out);
}

}  // namespace

// Returns the local port first and the remote port second: "8080:3000" gives 8080 and 3000, while
// "3000" gives 3000 for both.
core::Result<std::pair<int, int>> parsePortArg(const std::string& arg) {
  // 64-bit, as the parser reads them: an out-of-range message names the
  // number that was given, not a clamped one.
  int64_t local = 0, remote = 0;
  // Splits at the first colon, so any further one stays in the remote part: "8080:3000:1" leaves
  // "3000:1" to be parsed as a number.
  auto colon = arg.find(':');
  if (colon == std::string::npos) {
    auto p = daemon::Atoi(arg);
    if (!p)
      return core::Fail(
          core::Errorf(p.error(), "invalid port {}: {}", core::Quote(arg), p.error().message()));
    local = remote = *p;
  } else {
    const std::string l = arg.substr(0, colon), r = arg.substr(colon + 1);
    auto lp = daemon::Atoi(l);
    if (!lp)
      return core::Fail(
          core::Errorf(lp.error(), "invalid local port {}: {}", core::Quote(l), lp.error().message()));
    auto rp = daemon::Atoi(r);
    if (!rp)
      return core::Fail(
          core::Errorf(rp.error(), "invalid remote port {}: {}", core::Quote(r), rp.error().message()));
    local = *lp;
    remote = *rp;
  }
  // Zero is refused too, so a free local port cannot be requested that way. The local side is
  // checked first, so a lone "70000" is reported as a local port out of range.
  if (local < 1 || local > 65535)
    return core::Fail(core::NewError("local port {} out of range (1-65535)", local));
  if (remote < 1 || remote > 65535)
    return core::Fail(core::NewError("remote port {} out of range (1-65535)", remote));
  // Both values are within 1 to 65535 here, so the narrowing casts lose nothing.
  return std::pair{static_cast<int>(local), static_cast<int>(remote)};
}

// Accepts at most two arguments, the two positions tunnelAction reads. The completion list follows
// the same order, vorls first and ports second, and has to change along with it.
void registerTunnel(Command& root) {
  root
      .AddCommand({
          .usage = "tunnel [vorl] [port]",
          .shortHelp = "Tunnel a local port to a port inside a vorl",
          .longHelp = "Create a TCP tunnel from your machine to a port inside a vorl.\n\n"
                      "  vorl tunnel                          Interactive: pick vorl and port\n"
                      "  vorl tunnel <vorl>                   Interactive: pick port\n"
                      "  vorl tunnel <vorl> <port>            Tunnel localhost:<port> to vorl:<port>\n"
                      "  vorl tunnel <vorl> 8080:3000         Tunnel localhost:8080 to vorl:3000\n\n"
                      "The tunnel pipes TCP connections through SSH exec channels using netcat (nc)\ninside "
                      "the vorl. An SSH ControlMaster connection is established once and all\ntunneled "
                      "connections are multiplexed over it.\n\nPress Ctrl+C to stop the tunnel.",
          .args = MaximumNArgs(2),
      })
      .CompleteArgs({cli::Candidates::Vorls, cli::Candidates::Ports})
      .SetAction(tunnelAction);
}

}  // namespace vorl::cmd
