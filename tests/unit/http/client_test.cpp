// The HTTP client against loopback servers: redirects (followed only when
// asked, the Authorization header kept from other hosts, a bounded number),
// the whole-request limit, cancellation of a request in flight and the proxy
// the environment names.
#include "http/client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace vorl::http {
namespace {

using namespace std::chrono_literals;

// A server on a free loopback port; handlers are added before Start().
class Server {
 public:
  // Lets waiting handlers go before stopping: the listener thread ends only after its handlers
  // have returned, so one still in WaitForRelease would hold the join for up to 30 seconds. A
  // server that was never started has no thread to join.
  ~Server() {
    Release();
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server* operator->() { return &svr_; }
  // The port is bound on the calling thread, so port_ is set before the listener thread exists and
  // URL() can read it without the lock. The wait below keeps a test from sending its request too
  // early.
  void Start() {
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  int Port() const { return port_; }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // A handler that must not answer yet signals Arrived() and waits here.
  void Arrived() {
    std::lock_guard lk(mu_);
    arrived_ = true;
    cv_.notify_all();
  }
  // A failed ASSERT leaves only this function, not the test, so a caller on another thread still
  // goes on to its next step after the 30 seconds.
  void WaitForArrival() {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 30s, [this] { return arrived_; })) << "the request never arrived";
  }
  // The result of the wait is ignored on purpose of the caller's flow: after 30 seconds the
  // handler answers anyway, so a worker is not blocked for good.
  void WaitForRelease() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 30s, [this] { return released_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ and never reset. A wait that begins after the signal returns at once, but a
  // second request on the same server could not be told from the first.
  bool arrived_ = false, released_ = false;
};

// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  // The old value is copied because setenv may invalidate the pointer that getenv returned. An
  // empty optional means the variable was unset, which differs from set but empty.
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpClient, RedirectsFollowedOnlyWhenAskedAndAuthorizationStaysWithItsHost) {
  Server target, origin;
  std::string authAtTarget = "<none>", authAtOrigin = "<none>", methodAtTarget;
  target->Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
    authAtTarget = req.get_header_value("Authorization");
    methodAtTarget = req.method;
    res.set_content("from the other host", "text/plain");
  });
  target.Start();
  origin->Get("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(target.URL("/file"), 302);
  });
  origin->Post("/seeother", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(target.URL("/file"), 303);
  });
  // The Location is a bare path, so the client has to resolve it against the URL it just
  // requested.
  origin->Get("/here",
              [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/same", 307); });
  origin->Get("/same", [&](const httplib::Request& req, httplib::Response& res) {
    authAtOrigin = req.get_header_value("Authorization");
    res.set_content("same host", "text/plain");
  });
  origin->Get("/loop",
              [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  origin.Start();

  struct Case {
    std::string what, method, path;
    int maxRedirects;
    Failure failure;
    int status;
    std::string body;
  };
  // With maxRedirects 0 the 302 itself is the successful result. /loop points to itself, so only
  // the limit of 3 ends it, and the failed outcome still carries the last status, 302.
  const std::vector<Case> cases = {
      {"not followed unless asked", "GET", "/elsewhere", 0, Failure::None, 302, ""},
      {"to another host", "GET", "/elsewhere", 10, Failure::None, 200, "from the other host"},
      {"303 turns a POST into a GET", "POST", "/seeother", 10, Failure::None, 200, "from the other host"},
      {"on the same host", "GET", "/here", 10, Failure::None, 200, "same host"},
      {"a loop ends at the limit", "GET", "/loop", 3, Failure::Protocol, 302, ""},
  };
  for (const auto& c : cases) {
    authAtTarget = authAtOrigin = "<none>";
    Request req;
    req.method = c.method;
    req.url = origin.URL(c.path);
    req.headers = {{"Authorization", "Bearer secret"}};
    // The request holds a pointer to its body, so the string must outlive Perform().
    static const std::string empty;
    if (c.method == "POST") req.body = &empty;
    req.maxRedirects = c.maxRedirects;
    req.timeout = 10s;
    Outcome out = Perform(req);
    EXPECT_EQ(out.failure, c.failure) << c.what << ": " << out.error;
    EXPECT_EQ(out.status, c.status) << c.what;
    if (c.failure == Failure::None) {
      EXPECT_EQ(out.body, c.body) << c.what;
    }
    if (c.body == "from the other host") {
      EXPECT_EQ(authAtTarget, "") << c.what << ": the token went to another host";
      EXPECT_EQ(methodAtTarget, "GET") << c.what;
    }
    if (c.body == "same host") {
      EXPECT_EQ(authAtOrigin, "Bearer secret") << c.what;
    }
    if (c.failure == Failure::Protocol) {
      EXPECT_EQ(out.error, "too many redirects (more than 3)");
    }
  }
}

TEST(HttpClient, WholeRequestLimitAndCancellationEndARequestInFlight) {
  // One server for each request: each holds its answer until the test ends.
  Server timed, cancelled;
  for (Server* srv : {&timed, &cancelled}) {
    (*srv)->Get("/slow", [srv](const httplib::Request&, httplib::Response& res) {
      srv->Arrived();
      srv->WaitForRelease();
      res.set_content("late", "text/plain");
    });
    srv->Start();
  }

  Request req;
  req.url = timed.URL("/slow");
  req.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  Outcome out = Perform(req);
  EXPECT_EQ(out.failure, Failure::Timeout) << out.error;
  // Well below the 30 seconds the handler may hold its answer, so a late answer cannot pass for
  // the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Cancelled once the server holds the request: no limit would end it.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  req.url = cancelled.URL("/slow");
  req.timeout = 0ms;
  req.ctx = ctx;
  // The init capture copies cancel, since C++17 does not let a lambda capture a structured binding
  // by name.
  std::thread canceller([&cancelled, cancel = cancel] {
    cancelled.WaitForArrival();
    cancel();
  });
  start = std::chrono::steady_clock::now();
  out = Perform(req);
  canceller.join();
  EXPECT_EQ(out.failure, Failure::Cancelled) << out.error;
  EXPECT_EQ(out.error, "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The proxy sees the request in absolute form; no_proxy goes around it.
TEST(HttpClient, UsesTheProxyTheEnvironmentNames) {
  Server proxy;
  std::string seen;
  // Runs before route matching, so the proxy answers any target without a route for it.
  proxy->set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    seen = req.target;
    res.set_content("via the proxy", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  proxy.Start();
  EnvVar http("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.Port()));
  Request req;
  req.url = "http://localhost:1/a?b=1";  // nothing listens there
  req.timeout = 10s;
  {
    // Replaces a no_proxy from the surrounding environment, which might list localhost and bypass
    // the proxy. The block ends before the next value is set, so the two objects restore in order.
    EnvVar none("no_proxy", "");
    Outcome out = Perform(req);
    ASSERT_TRUE(out.ok()) << out.error;
    EXPECT_EQ(out.body, "via the proxy");
    EXPECT_EQ(seen, "http://localhost:1/a?b=1");
  }
  seen.clear();
  // The space after the comma must not keep localhost from matching.
  EnvVar bypass("no_proxy", "example.com, localhost");
  Outcome out = Perform(req);
  // A refused connection to port 1 shows that the client went straight to the host, and the empty
  // target that the proxy saw nothing.
  EXPECT_EQ(out.failure, Failure::Connect) << out.error;
  EXPECT_EQ(seen, "");
}

}  // namespace
}  // namespace vorl::http
