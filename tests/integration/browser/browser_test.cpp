// The daemon's cross-origin rules as a real browser applies them: headless
// Chromium loads a page from an allowed origin and one from a foreign
// origin, and each page drives the daemon's HTTP API with fetch(). Runs in a
// private network namespace with the daemon library in-process on its real
// port, a real sshd on 127.0.0.1:22 as the vorls' gateway, the platform
// stand-in and an echo service as the vorl's port.
//
// The daemon's server key is the allowed page's origin ("http://127.0.0.1:
// <port>", used as is since it has a scheme); its API client still talks to
// the stand-in.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/process.h"
#include "daemon/server.h"
#include "support/echo_server.h"
#include "support/gateway.h"
#include "support/headless_browser.h"
#include "support/netns.h"
#include "support/sshd.h"
#include "support/standin.h"

namespace vorl {
namespace {

const bool g_inNamespace = netns::EnterPrivateNetwork();

using nlohmann::json;
using namespace std::chrono_literals;

// Chromium's start-up and first page load are slow on a loaded 2-core
// machine; this bounds a wait, it is not a delay.
constexpr auto kPageLimit = 60s;

// The script shared by both pages. `probe` records what a page can see of
// one fetch: status, response type and body, or the exception's name when
// fetch() rejected (a CORS failure or a refused preflight is a TypeError).
// `report` posts a JSON object to the page's own origin.
constexpr const char* kScriptHelpers = R"JS(
async function probe(url, init) {
  try {
    const r = await fetch(url, init || {});
    let body;
    try { body = await r.text(); } catch (e) { body = "unreadable: " + e.name; }
    return {status: r.status, type: r.type, body: body};
  } catch (e) {
    return {error: e.name};
  }
}
async function report(phase, results) {
  await fetch("/report?phase=" + phase, {
    method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(results)});
}
)JS";

// The allowed page lists the vorls, opens the tunnel, reports, waits until
// the test has pushed bytes through it (GET /continue is held open by the
// page server), then closes it with DELETE, which Chromium preflights.
constexpr const char* kAllowedScript = R"JS(
(async () => {
  const r = {};
  r.list = await probe(cfg.daemon + "/vorls");
  r.open = await probe(cfg.tunnel, {method: "POST"});
  await report("opened", r);
  await fetch("/continue");
  const s = {};
  s.close = await probe(cfg.tunnel, {method: "DELETE"});
  s.list = await probe(cfg.daemon + "/vorls");
  await report("closed", s);
})().catch(e => report("crashed", {error: String(e)}));
)JS";

// The foreign page tries what a hostile site would: read the list, open a
// tunnel (with CORS, and blind with no-cors as a plain form post would),
// close someone's open tunnel, and stop the daemon.
constexpr const char* kForeignScript = R"JS(
(async () => {
  const r = {};
  r.list = await probe(cfg.daemon + "/vorls");
  r.listBlind = await probe(cfg.daemon + "/vorls", {mode: "no-cors"});
  r.open = await probe(cfg.tunnel, {method: "POST"});
  r.openBlind = await probe(cfg.tunnel, {method: "POST", mode: "no-cors"});
  r.close = await probe(cfg.otherTunnel, {method: "DELETE"});
  r.shutdownBlind = await probe(cfg.daemon + "/shutdown", {method: "POST", mode: "no-cors"});
  await report("done", r);
})().catch(e => report("crashed", {error: String(e)}));
)JS";

// A page on its own loopback origin that collects the reports its script
// posts back, and holds GET /continue until Release().
class PageServer {
 public:
  PageServer() {
    svr_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(html_, "text/html; charset=utf-8");
    });
    svr_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      reports_[req.get_param_value("phase")] = req.body;
      cv_.notify_all();
      res.status = 204;
    });
    svr_.Get("/continue", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kPageLimit, [this] { return released_ || stopping_; });
      res.set_content("go", "text/plain");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~PageServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int Port() const { return port_; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string URL() const { return Origin() + "/"; }

  /// The page: `cfg` (as JSON) for the script, the helpers, then `script`.
  void SetPage(const json& cfg, const std::string& script) {
    std::lock_guard lock(mu_);
    html_ =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>probe</title></head><body><script>\n"
        "const cfg = " +
        cfg.dump() + ";\n" + kScriptHelpers + script + "</script></body></html>\n";
  }

  /// The report posted for `phase`, parsed; nullopt when none came within
  /// kPageLimit (or a "crashed" report came instead, which is then in *crash).
  std::optional<json> WaitReport(const std::string& phase, std::string* crash) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPageLimit, [&] { return reports_.contains(phase) || reports_.contains("crashed"); });
    if (auto it = reports_.find(phase); it != reports_.end()) return json::parse(it->second, nullptr, false);
    if (auto it = reports_.find("crashed"); it != reports_.end()) *crash = it->second;
    return std::nullopt;
  }

  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  httplib::Server svr_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string html_;
  std::map<std::string, std::string> reports_;
  bool released_ = false, stopping_ = false;
};

using Browser = test::HeadlessBrowser;
using test::kChromium;

class BrowserOrigins : public ::testing::Test, protected test::VorlGateway {
 protected:
  void SetUp() override {
    if (!g_inNamespace) GTEST_SKIP() << "no private network namespace: " << netns::PrivateNetworkError();
    // CI installs it (scripts/install-deps); a missing browser is a failure,
    // not a reason to skip.
    ASSERT_EQ(::access(kChromium, X_OK), 0)
        << kChromium << " is missing: install the Debian package chromium";
    auto started = StartGateway({{4000, ""}});
    ASSERT_TRUE(started) << started.error().message();
    home.Set("SSH_AUTH_SOCK", sshd->agentSocket());
    home.Set("TMPDIR", tmp.path());
    ASSERT_GT(allowedPage.Port(), 0);
    ASSERT_GT(foreignPage.Port(), 0);

    std::vector<daemon::ServerClient> servers = {
        {allowedPage.Origin(),
         std::make_shared<api::Client>(standin->URL(), standin->Token(), std::chrono::milliseconds(5000))}};
    daemon::Options o;
    o.port = daemon::kDaemonPort;
    o.pollInterval = 50ms;
    o.grace = 2000ms;
    o.watchSignals = false;
    d = std::make_unique<daemon::Daemon>(std::move(servers), o, out, [](std::string_view) {});
    runner = std::thread([this] { runStatus = d->Run(); });
    ASSERT_TRUE(d->WaitListening(5s));
    for (int i = 0; i < 500 && d->state().GetVorls().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(d->state().GetVorls().empty());
  }
  void TearDown() override {
    if (browser) {
      const auto alive = browser->Stop();
      EXPECT_TRUE(alive.empty()) << alive.size() << " Chromium processes outlived the kill of their group";
    }
    if (d) {
      d->Shutdown();
      if (runner.joinable()) runner.join();
    }
  }

  std::string daemonURL() const { return "http://127.0.0.1:" + std::to_string(daemon::kDaemonPort); }
  std::string tunnelURL(int port) const {
    return daemonURL() + "/vorls/" + vorlID + "/ports/" + std::to_string(port) + "/tunnel";
  }
  void openBrowser(const PageServer& page) {
    browser = std::make_unique<Browser>(page.URL(), tmp.file("chromium"));
    ASSERT_TRUE(browser->started()) << browser->startError();
  }
  // The report for `phase`, or a test failure naming what the page or the
  // browser said instead.
  json waitReport(PageServer& page, const std::string& phase) {
    std::string crash;
    auto r = page.WaitReport(phase, &crash);
    if (!r || r->is_discarded()) {
      ADD_FAILURE() << "no \"" << phase << "\" report from the page within " << kPageLimit.count() << " s"
                    << (crash.empty() ? "" : "; the script failed: " + crash) << "\nChromium's stderr:\n"
                    << browser->err();
      return json::object();
    }
    return *r;
  }

  sshtest::TempHome home;
  sshtest::TempDir tmp{"vbr-"};
  PageServer allowedPage, foreignPage;
  daemon::Out out{[](std::string_view) {}, [](std::string_view) {}};
  std::unique_ptr<daemon::Daemon> d;
  std::thread runner;
  core::Status runStatus = core::Ok();
  std::unique_ptr<Browser> browser;
};

TEST_F(BrowserOrigins, AllowedOriginReadsOpensUsesAndClosesTunnel) {
  const int port = echo->Port();
  allowedPage.SetPage({{"daemon", daemonURL()}, {"tunnel", tunnelURL(port)}}, kAllowedScript);
  openBrowser(allowedPage);

  auto opened = waitReport(allowedPage, "opened");
  ASSERT_FALSE(opened.empty());
  // The list is readable: the daemon names this origin in
  // Access-Control-Allow-Origin.
  ASSERT_EQ(opened["list"].value("status", 0), 200) << opened.dump();
  auto list = json::parse(opened["list"].value("body", ""), nullptr, false);
  ASSERT_TRUE(list.is_array()) << opened.dump();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["vorlId"], vorlID);
  EXPECT_EQ(list[0]["server"], allowedPage.Origin());
  EXPECT_TRUE(list[0]["ports"][0]["tunnel"].is_null());

  ASSERT_EQ(opened["open"].value("status", 0), 201) << opened.dump();
  auto created = json::parse(opened["open"].value("body", ""), nullptr, false);
  ASSERT_TRUE(created.is_object()) << opened.dump();
  EXPECT_EQ(created["created"], true);
  const int local = created.value("localPort", 0);
  ASSERT_GT(local, 0) << opened.dump();
  auto t = d->state().GetTunnel(vorlID, port);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->LocalPort, local);
  int fd = test::ConnectLoopback(local);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(test::SendAndReceive(fd, "opened from a page\n", 19), "opened from a page\n");
  ::close(fd);

  // DELETE is not a simple method: it only reaches the daemon after an
  // OPTIONS preflight that grants this origin the method.
  allowedPage.Release();
  auto closed = waitReport(allowedPage, "closed");
  ASSERT_FALSE(closed.empty());
  EXPECT_EQ(closed["close"].value("status", 0), 200) << closed.dump();
  EXPECT_EQ(closed["close"].value("body", ""), "{\"status\":\"stopped\"}\n");
  auto after = json::parse(closed["list"].value("body", ""), nullptr, false);
  ASSERT_TRUE(after.is_array()) << closed.dump();
  EXPECT_TRUE(after[0]["ports"][0]["tunnel"].is_null()) << closed.dump();
  EXPECT_FALSE(d->state().GetTunnel(vorlID, port));
  for (int i = 0; i < 200 && test::PortAccepts(local); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(test::PortAccepts(local));
}

TEST_F(BrowserOrigins, ForeignOriginCanNeitherReadNorChangeAnything) {
  const int port = echo->Port();
  // A tunnel someone opened without a browser, for the page to try to close.
  httplib::Client c("127.0.0.1", daemon::kDaemonPort);
  auto own = c.Post("/vorls/" + vorlID + "/ports/4000/tunnel");
  ASSERT_TRUE(own);
  ASSERT_EQ(own->status, 201) << own->body;

  foreignPage.SetPage(
      {{"daemon", daemonURL()}, {"tunnel", tunnelURL(port)}, {"otherTunnel", tunnelURL(4000)}},
      kForeignScript);
  openBrowser(foreignPage);
  auto r = waitReport(foreignPage, "done");
  ASSERT_FALSE(r.empty());

  // With CORS the browser hides every answer: the daemon names no foreign
  // origin in Access-Control-Allow-Origin (and answers POST with 403).
  EXPECT_EQ(r["list"], (json{{"error", "TypeError"}})) << r.dump();
  EXPECT_EQ(r["open"], (json{{"error", "TypeError"}})) << r.dump();
  // Without CORS the requests are sent and answered, but nothing is readable.
  const json blind = {{"status", 0}, {"type", "opaque"}, {"body", ""}};
  EXPECT_EQ(r["listBlind"], blind) << r.dump();
  EXPECT_EQ(r["openBlind"], blind) << r.dump();
  EXPECT_EQ(r["shutdownBlind"], blind) << r.dump();
  // The preflight is not granted, so the DELETE itself is never sent.
  EXPECT_EQ(r["close"], (json{{"error", "TypeError"}})) << r.dump();

  EXPECT_FALSE(d->state().GetTunnel(vorlID, port)) << "a foreign page opened a tunnel";
  EXPECT_TRUE(d->state().GetTunnel(vorlID, 4000)) << "a foreign page closed a tunnel";
  auto health = c.Get("/health");
  ASSERT_TRUE(health) << "a foreign page stopped the daemon";
  EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace vorl
