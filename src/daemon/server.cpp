/*
 * Serves the JSON API and runs the tunnels behind it. Run binds the port, starts the poller and
 * the HTTP listener on their own threads, then sleeps on a condition variable until shutdown has
 * finished or serving stops by itself. The poller fills State, from which the handlers answer;
 * opening a tunnel adds an SSH master to the cache and a tunnel to both State and a list used at
 * exit. Shutdown, started by a request, a signal or a caller, takes these apart in a fixed order.
 * The mutex and condition variable in Impl tie the threads together.
 */
#include "daemon/server.h"

#include <httplib.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/env.h"
#include "core/fs.h"
#include "core/signals.h"
#include "core/strings.h"
#include "daemon/http_guard.h"
#include "daemon/keyed_mutex.h"
#include "daemon/tunnel.h"
#include "ui/palette.h"

namespace vorl::daemon {

using nlohmann::ordered_json;

std::string EncodeJSON(const ordered_json& j) {
  // The replace handler turns invalid UTF-8 into the replacement character; the default handler
  // would throw on it, and names and messages here come from outside.
  std::string out = core::EscapeHTMLInJSON(j.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  out += '\n';
  return out;
}

std::string OriginForServer(const std::string& key) {
  if (key.find("://") != std::string::npos) return key;
  return "https://" + key;
}

struct Daemon::Impl {
  std::vector<ServerClient> servers;
  Options opts;
  Out& out;
  LogFunc log;

  State state;
  SSHManager ssh;
  // Shared with Run's listener thread, whose own copy keeps the server alive if that thread has to
  // be detached.
  std::shared_ptr<GuardedServer> svr;
  std::set<std::string> allowedOrigins;
  core::Context ctx;
  core::CancelFunc cancel;

  // Guards phase, listenDone, shutdownDone and tunnels, and the write of port; cv is notified when
  // one of the first three changes.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int port = 0;
  // Leaves Starting once, for Listening or Failed. Listening can still turn into Failed when the
  // server loop ends without a shutdown.
  enum class Phase { Starting, Listening, Failed } phase = Phase::Starting;
  bool listenDone = false;
  bool shutdownDone = false;
  std::atomic<bool> shuttingDown{false};
  // Repeated shutdown requests must start one thread only: assigning to a std::thread that is
  // still joinable terminates the process.
  std::once_flag shutdownThreadOnce;
  std::thread shutdownThread;
  // Each open drops the finished ones, so the list does not grow with every tunnel ever opened.
  std::vector<std::shared_ptr<Tunnel>> tunnels;  // for the wait at shutdown
  KeyedMutex openLocks;                          // per vorl id

  Impl(std::vector<ServerClient> s, Options o, Out& output, LogFunc l)
      : servers(std::move(s)),
        opts(std::move(o)),
        out(output),
        log(std::move(l)),
        svr(std::make_shared<GuardedServer>(opts.limits)) {
    // Origins are later compared as whole strings, so a key has to give exactly what a browser
    // sends: scheme and host, no trailing slash.
    for (const auto& sc : servers) allowedOrigins.insert(OriginForServer(sc.Host));
    std::tie(ctx, cancel) = core::WithCancel(core::Context::Background());
    // Shutdown ends the requests in flight too (a poll of a server that does
    // not answer would otherwise hold the exit for up to its time limit).
    for (const auto& sc : servers) sc.Client->SetContext(ctx);
  }

  void writeJSON(httplib::Response& res, int status, const ordered_json& j) {
    res.status = status;
    try {
      res.set_content(EncodeJSON(j), "application/json");
    } catch (const std::exception& e) {
      if (log) log(fmt::format("[daemon] writeJSON encode error: {}", e.what()));
    }
  }
  void writeError(httplib::Response& res, int status, const std::string& msg) {
    writeJSON(res, status, ordered_json{{"error", msg}});
  }

  bool hostAllowed(const std::string& hostHeader) const {
    // Read without the lock: Run stores the port before it starts the listener thread, so every
    // handler sees the final value.
    const std::string p = std::to_string(port);
    const std::string h = core::ToLower(hostHeader);
    // The port is part of the match. With port 41222, "LocalHost:41222" passes after lowercasing,
    // while "localhost" alone or a missing header is refused.
    return h == "127.0.0.1:" + p || h == "localhost:" + p || h == "[::1]:" + p;
  }

  void routes();
  void openTunnel(const httplib::Request& req, httplib::Response& res);
  void closeTunnel(const httplib::Request& req, httplib::Response& res);
  void shutdown();
};

void Daemon::Impl::routes() {
  auto& s = *svr;
  // Runs before any route. Requests without an Origin, as command-line clients send them, need
  // only the right Host. A foreign page's GET is still answered, but without the allow header, so
  // the browser keeps the answer from the page; its POST or DELETE is stopped here, before it can
  // change anything.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!hostAllowed(req.get_header_value("Host"))) {
      writeError(res, 403, "forbidden: requests must be addressed to the daemon's own loopback address");
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string origin = req.get_header_value("Origin");
    if (!origin.empty()) {
      if (allowedOrigins.contains(origin)) {
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "Content-Type");
        // The answer depends on the Origin, so a cache must not hand one origin's copy to another.
        res.set_header("Vary", "Origin");
      } else if (req.method == "POST" || req.method == "DELETE") {
        writeError(res, 403, "cross-origin request refused");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // A body already written, such as the JSON from writeError, is kept; only bare 404 and 405
        // answers get a plain text.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        if (res.status == 404)
          res.set_content("404 page not found\n", "text/plain; charset=utf-8");
        else if (res.status == 405)
          res.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
        else
          return httplib::Server::HandlerResponse::Unhandled;
        return httplib::Server::HandlerResponse::Handled;
      }));

  s.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
    ordered_json keys = ordered_json::array();
    for (const auto& sc : servers) keys.push_back(sc.Host);
    writeJSON(res, 200,
              ordered_json{{"servers", keys},
                           {"sshAuthSock", core::Getenv("SSH_AUTH_SOCK").value_or("")},
                           {"status", "ok"}});
  });
  s.Get("/vorls", [this](const httplib::Request&, httplib::Response& res) {
    writeJSON(res, 200, ToJSON(state.GetVorls()));
  });
  s.Get("/debug/poll", [this](const httplib::Request&, httplib::Response& res) {
    ordered_json statuses = ordered_json::array();
    for (const auto& st : state.GetPollStatus()) statuses.push_back(ToJSON(st));
    auto vorls = state.GetVorls();
    writeJSON(res, 200,
              ordered_json{{"servers", statuses},
                           {"vorls", vorls.empty() ? ordered_json(nullptr) : ToJSON(vorls)}});
  });
  // Both groups accept an empty segment, so "/vorls//ports/80/tunnel" reaches the handler and gets
  // its 400 instead of a 404 from the router.
  const std::string tunnelPath = R"(/vorls/([^/]*)/ports/([^/]*)/tunnel)";
  s.Post(tunnelPath, [this](const httplib::Request& req, httplib::Response& res) { openTunnel(req, res); });
  s.Delete(tunnelPath,
           [this](const httplib::Request& req, httplib::Response& res) { closeTunnel(req, res); });
  s.Post("/shutdown", [this](const httplib::Request&, httplib::Response& res) {
    writeJSON(res, 200, ordered_json{{"status", "shutting_down"}});
    // Answer first: the shutdown runs on its own thread and stops the HTTP
    // server only after this response has been written.
    std::call_once(shutdownThreadOnce, [this] { shutdownThread = std::thread([this] { shutdown(); }); });
  });
  // Answers CORS preflights; the headers that permit the real request were set by the pre-routing
  // handler, and only for known origins.
  s.Options(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

  // Other methods on known paths: 405, like a method-aware router.
  auto notAllowed = [](const httplib::Request&, httplib::Response& res) { res.status = 405; };
  for (const std::string& p : {std::string("/health"), std::string("/vorls"), std::string("/debug/poll")}) {
    s.Post(p, notAllowed).Put(p, notAllowed).Patch(p, notAllowed).Delete(p, notAllowed);
  }
  s.Get(tunnelPath, notAllowed).Put(tunnelPath, notAllowed).Patch(tunnelPath, notAllowed);
  s.Get("/shutdown", notAllowed)
      .Put("/shutdown", notAllowed)
      .Patch("/shutdown", notAllowed)
      .Delete("/shutdown", notAllowed);
}

void Daemon::Impl::openTunnel(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1];
  const std::string portText = req.matches[2];
  if (id.empty() || portText.empty()) return writeError(res, 400, "vorl ID and port are required");
  auto port = ParsePortNumber(portText);
  if (!port) return writeError(res, 400, "invalid port number");

  // Fast path: an open tunnel is reported without waiting for the vorl's lock, which another
  // request may hold for a whole SSH connect.
  if (auto t = state.GetTunnel(id, *port))
    return writeJSON(res, 200, ordered_json{{"created", false}, {"localPort", t->LocalPort}});
  if (!state.GetVorlServer(id)) return writeError(res, 404, "vorl not found in polled data");

  // One open at a time per vorl, so concurrent first requests share one
  // master and one tunnel per port. Only vorls the poller knows get a lock,
  // and only while requests use it: ids are the client's to choose.
  auto openGuard = openLocks.Lock(id);
  // Look again now that the lock is held. Of two simultaneous requests for port 3000, the first
  // opens the tunnel and answers 201; the second waited above and now finds it, answering 200 with
  // the same local port.
  if (auto t = state.GetTunnel(id, *port))
    return writeJSON(res, 200, ordered_json{{"created", false}, {"localPort", t->LocalPort}});
  // The poller may have changed State during the wait, so the server is read afresh rather than
  // reused from the check above.
  auto server = state.GetVorlServer(id);
  if (!server) return writeError(res, 404, "vorl not found in polled data");
  const ServerClient* sc = nullptr;
  for (const auto& c : servers)
    if (c.Host == *server) sc = &c;
  if (!sc) return writeError(res, 500, "no API client for server " + *server);
  std::string name;
  for (const auto& v : state.GetVorls())
    if (v.VorlID == id) name = v.VorlName;
  if (name.empty()) return writeError(res, 404, "vorl not found");

  // A cached master skips both the API call and the SSH connect, so further ports of a vorl open
  // quickly.
  auto entry = ssh.Get(id);
  if (!entry) {
    auto detail = sc->Client->GetVorl(id);
    if (!detail) return writeError(res, 502, "failed to fetch vorl details: " + detail.error().message());
    const std::string platform = detail->Connection.PlatformHost;
    if (platform.empty()) return writeError(res, 502, "no platform host configured for vorl");
    auto client = ConnectVorl(platform, name);
    if (!client) return writeError(res, 502, "SSH connection failed: " + client.error().message());
    // The connect function holds copies of platform and name because the master outlives this
    // request.
    auto master = std::make_shared<Master>(
        std::move(*client), [platform, name] { return ConnectVorl(platform, name); },
        [this](std::string_view note) {
          if (log) log(fmt::format("[daemon] {}", note));
        });
    entry = SSHEntry{master, platform};
    ssh.Put(id, *entry);
  }

  // The tunnel gets a background context, not the daemon's, so cancelling the daemon's context
  // does not end it; shutdown stops it through State. For port 3000 the local ports tried are 3000
  // to 3099.
  auto tunnel = Tunnel::Listen(core::Context::Background(), *port, kLocalPortAttempts);
  if (!tunnel) {
    // The next request connects afresh. A master that no open tunnel of this
    // vorl uses is told to exit as well: forgotten, its `ssh` process would
    // outlive the daemon. One that open tunnels share stays cached, so that
    // shutdown still closes it.
    if (!state.HasTunnels(id)) {
      ssh.Remove(id);
      (void)entry->client->Close();
    }
    return writeError(res, 500, "failed to start tunnel: " + tunnel.error().message());
  }
  auto t = *tunnel;
  t->ServeInBackground(entry->client, *port);
  {
    std::lock_guard lock(mu);
    // A zero wait just asks whether a tunnel has finished, so the lock is not held for long.
    std::erase_if(tunnels, [](const auto& x) { return x->WaitDone(std::chrono::milliseconds(0)); });
    tunnels.push_back(t);
  }
  // The stop callback owns a reference to the tunnel, so it stays valid however long State keeps
  // it. The local port is asked of the tunnel, as it may differ from the requested one.
  state.SetTunnel(id, name, *port, t->LocalPort(), [t] { t->Stop(); });
  out.Printf("[daemon] Tunnel open: localhost:{} → {}:{}\n", t->LocalPort(), name, *port);
  writeJSON(res, 201, ordered_json{{"created", true}, {"localPort", t->LocalPort()}});
}

void Daemon::Impl::closeTunnel(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1];
  const std::string portText = req.matches[2];
  if (id.empty() || portText.empty()) return writeError(res, 400, "vorl ID and port are required");
  auto port = ParsePortNumber(portText);
  if (!port) return writeError(res, 400, "invalid port number");
  // Only the tunnel goes; the vorl's master stays cached for the next open.
  if (!state.RemoveTunnel(id, *port)) return writeError(res, 404, "no active tunnel for this vorl/port");
  out.Printf("[daemon] Tunnel closed: vorl {} port {}\n", id, *port);
  writeJSON(res, 200, ordered_json{{"status", "stopped"}});
}

void Daemon::Impl::shutdown() {
  // Only the first caller does the work. Later callers return at once, possibly before the
  // shutdown has finished.
  if (shuttingDown.exchange(true)) return;
  out.Printf("\n{} Shutting down daemon...\n", ui::WarningStyle().Render("!"));
  // Comes first so that the poller and API calls in flight give up while the rest is taken down.
  cancel();
  state.StopAllTunnels();
  // One deadline for all tunnels together. With a grace of 5000 ms, if the first takes 3000 ms the
  // next has 2000 ms left, and once the time is used up the others are only checked.
  const auto deadline = std::chrono::steady_clock::now() + opts.grace;
  std::vector<std::shared_ptr<Tunnel>> all;
  {
    std::lock_guard lock(mu);
    // Works on a copy, because waiting with the lock held would block Run, Port and any open
    // request about to add its tunnel.
    all = tunnels;
  }
  // Connections end at once (their `ssh` is killed); wait for that before
  // the masters go, so no process is left talking to a closed master.
  for (auto& t : all) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    t->WaitDone(std::max(left, std::chrono::milliseconds(0)));
  }
  ssh.CloseAll();

  // The HTTP server ignores stop() until its loop runs.
  {
    std::unique_lock lock(mu);
    // Shutdown can arrive while Run is still binding; this gives it time to reach Listening or
    // fail.
    cv.wait_for(lock, opts.grace, [&] { return phase != Phase::Starting || listenDone; });
  }
  // Run's listener thread writes both under the lock.
  auto loopPending = [&] {
    std::lock_guard lock(mu);
    return !listenDone && phase == Phase::Listening;
  };
  // Listening is announced before the library's loop is sure to run, so this polls until it does,
  // the loop has already ended, or a second grace period is over.
  while (loopPending() && !svr->is_running() && std::chrono::steady_clock::now() < deadline + opts.grace)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  svr->stop();
  bool drained;
  {
    std::unique_lock lock(mu);
    drained = cv.wait_for(lock, opts.grace, [&] { return listenDone; });
  }
  // An open request that was already running when shutdown began may have
  // registered a tunnel or cached a master since the first pass; with the
  // requests drained, stop those too, or the master would outlive us.
  if (drained) {
    state.StopAllTunnels();
    ssh.CloseAll();
  }
  std::lock_guard lock(mu);
  // Set last, since Run returns, and the Daemon may be destroyed, once this is seen.
  shutdownDone = true;
  cv.notify_all();
}

// ---- Daemon ---------------------------------------------------------------------

Daemon::Daemon(std::vector<ServerClient> servers, Options opts, Out& out, LogFunc log)
    : impl_(std::make_unique<Impl>(std::move(servers), std::move(opts), out, std::move(log))) {}

Daemon::~Daemon() {
  // The thread started by a shutdown request uses Impl, so it must end before Impl is destroyed.
  if (impl_->shutdownThread.joinable()) impl_->shutdownThread.join();
}

State& Daemon::state() { return impl_->state; }
SSHManager& Daemon::sshManager() { return impl_->ssh; }
std::size_t Daemon::OpenLocksHeld() const { return impl_->openLocks.Size(); }

int Daemon::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->phase == Impl::Phase::Listening ? impl_->port : 0;
}

bool Daemon::WaitListening(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // If the limit passes first, the phase is still Starting and the result is false as well, so
  // false does not prove a failure.
  impl_->cv.wait_for(lock, limit, [&] { return impl_->phase != Impl::Phase::Starting; });
  return impl_->phase == Impl::Phase::Listening;
}

void Daemon::Shutdown() { impl_->shutdown(); }

core::Status Daemon::Run() {
  auto& d = *impl_;
  // Cancelling lets the poller end; otherwise its jthread would block Run's return. Setting
  // listenDone spares a concurrent shutdown its waits for a loop that will not run.
  auto failed = [&](const std::string& why) {
    d.cancel();
    {
      std::lock_guard lock(d.mu);
      d.phase = Impl::Phase::Failed;
      d.listenDone = true;
    }
    d.cv.notify_all();
    return core::Fail(
        core::NewError("daemon failed: {} (is another instance running on port {}?)", why, kDaemonPort));
  };

  d.routes();
  // Cleared so that a bind failure that sets no errno is reported as "cannot bind" and not with a
  // stale error.
  errno = 0;
  int bound = d.opts.port == 0                                ? d.svr->bind_to_any_port(d.opts.host)
              : d.svr->bind_to_port(d.opts.host, d.opts.port) ? d.opts.port
                                                              : -1;
  if (bound <= 0) {
    const int err = errno;
    return failed(fmt::format("listen tcp {}:{}: bind: {}", d.opts.host, d.opts.port,
                              err ? core::ErrnoText(err) : std::string("cannot bind")));
  }
  {
    std::lock_guard lock(d.mu);
    d.port = bound;
  }

  std::jthread poller([&d] { StartPoller(d.ctx, d.state, d.servers, d.opts.pollInterval, d.log); });
  std::unique_ptr<core::SignalWatcher> watcher;
  if (d.opts.watchSignals) {
    auto w = core::SignalWatcher::Start({SIGINT, SIGTERM}, [&d](int) { d.shutdown(); });
    // Without a watcher the daemon still runs; it can then be stopped by request or by Shutdown.
    if (w) watcher = std::move(*w);
  }

  auto svr = d.svr;
  // The blocking accept loop gets its own thread so that Run can wait for its end and for the
  // shutdown at the same time.
  std::thread listener([&d, svr] {
    svr->listen_after_bind();
    std::lock_guard lock(d.mu);
    d.listenDone = true;
    d.cv.notify_all();
  });
  {
    std::lock_guard lock(d.mu);
    d.phase = Impl::Phase::Listening;
  }
  d.cv.notify_all();

  {
    std::unique_lock lock(d.mu);
    d.cv.wait(lock, [&] { return d.listenDone || d.shutdownDone; });
  }
  // The loop ended though nobody asked for it, which counts as a failure.
  if (!d.shuttingDown) {
    listener.join();
    return failed("serving stopped");
  }
  {
    std::unique_lock lock(d.mu);
    // The loop usually ends before shutdown is through: it still has a last pass over tunnels and
    // masters to make, and Run must not return during it.
    d.cv.wait(lock, [&] { return d.shutdownDone; });
  }
  bool drained;
  {
    std::lock_guard lock(d.mu);
    drained = d.listenDone;
  }
  // A request still running after the grace period keeps the server object
  // alive on its own thread; the process is about to exit.
  if (drained)
    listener.join();
  else
    listener.detach();
  // Its callback refers to this daemon, so it goes before Run returns.
  watcher.reset();
  d.out.Printf("{} Daemon stopped\n", ui::SuccessStyle().Render("✓"));
  d.cancel();
  return core::Ok();
}

}  // namespace vorl::daemon
