#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/attached.h"
#include "core/fs.h"
#include "core/random.h"
#include "core/strings.h"
#include "githubapp/githubapp.h"

namespace vorl::githubapp {
namespace {

constexpr const char* kHTML = "text/html; charset=utf-8";
constexpr auto kShutdownGrace = std::chrono::seconds(5);

// What the route handlers share with the waiting caller. The server thread
// may outlive RunManifestFlow (a request still running after the grace
// period), so the handlers hold this, never the caller's stack.
struct Flow {
  // `secret` is "/" + 32 random hex digits: the first component of both
  // routes, known only to the address handed to the browser.
  std::string base, secret, state, manifest;
  int port = 0;
  std::mutex mu;
  std::condition_variable cv;
  // The one result: the first delivery wins, later ones are dropped.
  std::optional<core::Result<ManifestCredentials>> result;
  bool listenDone = false;

  void deliver(core::Result<ManifestCredentials> r) {
    std::lock_guard lock(mu);
    if (!result) result = std::move(r);
    cv.notify_all();
  }
  bool finished() {
    std::lock_guard lock(mu);
    return result.has_value();
  }
};

// The owner of the client end of a loopback connection to our `port`, from
// the kernel's table of TCP sockets; nullopt when it is not there.
std::optional<uid_t> clientUid(const std::string& addr, int clientPort, int port) {
  in_addr a{}, lo{};
  if (::inet_pton(AF_INET, addr.c_str(), &a) != 1 || clientPort <= 0) return std::nullopt;
  ::inet_pton(AF_INET, "127.0.0.1", &lo);
  // The table writes an address as its 32-bit value in the machine's order.
  const std::string local = fmt::format("{:08X}:{:04X}", a.s_addr, clientPort);
  const std::string remote = fmt::format("{:08X}:{:04X}", lo.s_addr, port);
  auto table = core::ReadFile("/proc/net/tcp");
  if (!table) return std::nullopt;
  // "sl local_address rem_address st tx:rx tr:when retrnsmt uid ..."
  for (std::string_view rest = *table; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const auto f = core::Fields(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (f.size() < 8 || f[1] != local || f[2] != remote) continue;
    try {
      return static_cast<uid_t>(std::stoul(f[7]));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void routes(httplib::Server& s, const std::shared_ptr<Flow>& flow) {
  s.set_pre_routing_handler([flow](const httplib::Request& req, httplib::Response& res) {
    // Only requests addressed to the loopback server by its own name: a web
    // page whose host name has been made to point at 127.0.0.1 must not read
    // the state from "/create" and bring its own code to "/callback".
    const std::string p = std::to_string(flow->port);
    const std::string h = core::ToLower(req.get_header_value("Host"));
    if (h != "localhost:" + p && h != "127.0.0.1:" + p && h != "[::1]:" + p) {
      res.status = 403;
      res.set_content("forbidden: not addressed to this loopback server\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Only this user's programs (the browser that was opened for them), or
    // root, who could read the state from our memory anyway: any other
    // account on the machine reaches loopback too, and the address may
    // have been seen in the browser's command line.
    const auto uid = clientUid(req.remote_addr, req.remote_port, flow->port);
    if (!uid || (*uid != ::getuid() && *uid != 0)) {
      res.status = 403;
      res.set_content("forbidden: this setup belongs to another user\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        if (res.status == 404)
          res.set_content("404 page not found\n", "text/plain; charset=utf-8");
        else if (res.status == 405)
          res.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
        else
          return httplib::Server::HandlerResponse::Unhandled;
        return httplib::Server::HandlerResponse::Handled;
      }));

  // Without the secret component both routes are unknown paths (404).
  const std::string create = flow->secret + "/create", callback = flow->secret + "/callback";
  s.Get(create, [flow](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(ManifestFormHTML(flow->base, flow->state, flow->manifest), kHTML);
  });
  s.Get(callback, [flow](const httplib::Request& req, httplib::Response& res) {
    // The flow ends with the first callback; a code arriving later would
    // create credentials nobody receives, so it is not exchanged.
    if (flow->finished()) {
      res.status = 409;
      res.set_content("setup already finished", "text/plain; charset=utf-8");
      return;
    }
    if (req.get_param_value("state") != flow->state) {
      res.status = 400;
      res.set_content("invalid state parameter", "text/plain; charset=utf-8");
      flow->deliver(core::Fail("CSRF state mismatch"));
      return;
    }
    const std::string code = req.get_param_value("code");
    if (code.empty()) {
      res.status = 400;
      res.set_content("missing code parameter", "text/plain; charset=utf-8");
      flow->deliver(core::Fail("missing code in callback"));
      return;
    }
    auto creds = ExchangeManifestCode(code);
    res.status = 200;
    res.set_content(
        creds ? "<!DOCTYPE html><html><body><p>GitHub App created! You can close this tab.</p></body></html>"
              : "<!DOCTYPE html><html><body><p>Error creating GitHub App. Please close this tab and try "
                "again.</p></body></html>",
        kHTML);
    flow->deliver(std::move(creds));
  });
  auto notAllowed = [](const httplib::Request&, httplib::Response& res) { res.status = 405; };
  for (const std::string& p : {create, callback})
    s.Post(p, notAllowed)
        .Put(p, notAllowed)
        .Patch(p, notAllowed)
        .Delete(p, notAllowed)
        .Options(p, notAllowed);
}

// Serves on `svr` from its own thread until stopServer.
class Serving {
 public:
  Serving(std::shared_ptr<httplib::Server> svr, std::shared_ptr<Flow> flow)
      : svr_(std::move(svr)), flow_(std::move(flow)) {
    thread_ = std::thread([svr = svr_, flow = flow_] {
      svr->listen_after_bind();
      std::lock_guard lock(flow->mu);
      flow->listenDone = true;
      flow->cv.notify_all();
    });
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  ~Serving() { stop(); }

  // Stops accepting, lets running requests finish for up to the grace
  // period, and closes the listener. A request still running after that
  // keeps the server (and what its handlers share) alive on its thread.
  void stop() {
    if (!thread_.joinable()) return;
    const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
    // The server ignores stop() until its loop runs.
    while (!svr_->is_running() && !listenDone() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    svr_->stop();
    bool drained;
    {
      std::unique_lock lock(flow_->mu);
      drained = flow_->cv.wait_until(lock, deadline, [&] { return flow_->listenDone; });
    }
    if (drained)
      thread_.join();
    else
      thread_.detach();
  }

 private:
  bool listenDone() {
    std::lock_guard lock(flow_->mu);
    return flow_->listenDone;
  }
  std::shared_ptr<httplib::Server> svr_;
  std::shared_ptr<Flow> flow_;
  std::thread thread_;
};

void openBrowser(core::Output& out, const std::string& url) {
  if (core::onPath("xdg-open")) {
    if (!core::startDetached({"xdg-open", url}))
      out.Printf("Could not open browser automatically. Open this URL manually:\n  {}\n", url);
  } else {
    out.Printf("Open this URL in your browser to create the GitHub App:\n  {}\n", url);
  }
}

}  // namespace

core::Result<ManifestCredentials> RunManifestFlow(const core::Context& ctx, core::Output& out,
                                                  std::string_view base,
                                                  const std::vector<std::string>& callbackURLs) {
  auto flow = std::make_shared<Flow>();
  flow->base = std::string(base);
  auto svr = std::make_shared<httplib::Server>();
  // Browsers keep idle connections open; each holds a worker until it times out.
  svr->set_keep_alive_timeout(1);

  const int wanted = CallbackPort();
  errno = 0;
  const int port = wanted == 0                              ? svr->bind_to_any_port("127.0.0.1")
                   : svr->bind_to_port("127.0.0.1", wanted) ? wanted
                                                            : -1;
  if (port <= 0) {
    const int err = errno;
    return core::Fail(core::Wrap("starting callback server",
                                 core::NewError("listen tcp 127.0.0.1:{}: bind: {}", wanted,
                                                err ? core::ErrnoText(err) : std::string("cannot bind"))));
  }
  // The handlers read the manifest, the secret and the state without a
  // lock, so all are set before the server thread starts. Stopping the loop
  // is what closes the listener, so a failure before then still runs it once.
  auto secret = core::RandomHex(16);
  if (!secret) {
    Serving(svr, flow).stop();
    return core::Fail(core::Wrap("generating callback path", secret.error()));
  }
  flow->secret = "/" + *secret;
  auto manifest = marshalManifest(BuildManifest(port, flow->secret, callbackURLs));
  if (!manifest) {
    Serving(svr, flow).stop();
    return core::Fail(core::Wrap("building manifest", manifest.error()));
  }
  auto state = core::RandomHex(16);
  if (!state) {
    Serving(svr, flow).stop();
    return core::Fail(core::Wrap("generating CSRF state", state.error()));
  }
  flow->manifest = std::move(*manifest);
  flow->state = std::move(*state);
  flow->port = port;
  routes(*svr, flow);
  Serving serving(svr, flow);

  openBrowser(out, "http://localhost:" + std::to_string(port) + flow->secret + "/create");

  std::optional<core::Result<ManifestCredentials>> result;
  {
    auto reg = ctx.OnDone([flow] {
      std::lock_guard lock(flow->mu);
      flow->cv.notify_all();
    });
    std::unique_lock lock(flow->mu);
    flow->cv.wait(lock, [&] { return flow->result.has_value() || ctx.Done(); });
    if (flow->result) result = *flow->result;
  }
  serving.stop();
  if (!result) return core::Fail(ctx.Err());
  return std::move(*result);
}

}  // namespace vorl::githubapp
