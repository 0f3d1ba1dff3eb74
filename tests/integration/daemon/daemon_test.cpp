// The daemon over real HTTP, in a private network namespace: the daemon
// library in-process (its port as a parameter), a real sshd on 127.0.0.1:22
// as the vorls' gateway, the platform stand-in, an echo service; and the
// `vorl status` binary against a daemon on the fixed port 41222.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/output.h"
#include "daemon/server.h"
#include "daemon/tunnel.h"
#include "support/config_files.h"
#include "support/echo_server.h"
#include "support/gateway.h"
#include "support/live_process.h"
#include "support/netns.h"
#include "support/sshd.h"
#include "support/standin.h"
#include "support/vorl_runner.h"

namespace vorl {
namespace {

// Evaluated during static initialization, so before gtest runs a test or a daemon thread exists.
// The result is kept because the tests need it later: when it is false, SetUp skips them instead
// of letting them fail.
const bool g_inNamespace = netns::EnterPrivateNetwork();

using nlohmann::json;

// Fixture that owns one in-process daemon. Run() blocks, so it has a thread of its own (runner),
// while the test body talks to the daemon over HTTP and also looks straight into its state and SSH
// manager. Output and log callbacks can come from daemon threads, so outText and logText are
// shared under mu.
class Daemon : public ::testing::Test, protected test::VorlGateway {
 protected:
  // A skip or a failed ASSERT here keeps the test body from running. Port 4000 is given an empty
  // process name and comes second in the vorl's port list, after the echo service's port;
  // StatusCommand relies on both facts.
  void SetUp() override {
    if (!g_inNamespace) GTEST_SKIP() << "no private network namespace: " << netns::PrivateNetworkError();
    auto started = StartGateway({{4000, ""}});
    ASSERT_TRUE(started) << started.error().message();
    // The daemon lives in this process and sees its environment, so both variables must be set
    // before startDaemon. TMPDIR also decides where controlSockets() has to look.
    home.Set("SSH_AUTH_SOCK", sshd->agentSocket());
    home.Set("TMPDIR", tmp.path());
  }
  // Also runs after a failed ASSERT, when the daemon may still be up. A std::thread destroyed
  // while joinable ends the whole process, hence the join; tests that joined the runner themselves
  // are covered by the joinable() check, and those that reset d skip all of this.
  void TearDown() override {
    if (d) {
      d->Shutdown();
      if (runner.joinable()) runner.join();
    }
  }

  // Port 0 lets the system pick a free port, which d->Port() then reports. Returns once the daemon
  // listens and has seen at least one vorl. A failed ASSERT in here leaves only this helper, not
  // the calling test.
  void startDaemon(int port = 0, std::chrono::milliseconds grace = std::chrono::milliseconds(2000)) {
    std::vector<daemon::ServerClient> servers = {
        {standin->HostPort(),
         std::make_shared<api::Client>(standin->URL(), standin->Token(), std::chrono::milliseconds(5000))}};
    daemon::Options o;
    o.port = port;
    // A short interval lets tests that wait for a change on the platform see it within a few
    // polls.
    o.pollInterval = std::chrono::milliseconds(50);
    o.grace = grace;
    // This process belongs to the test runner, so its signals are left alone; stopping on SIGINT
    // is tested with the real program in DaemonCommandFindsAgentAndStops.
    o.watchSignals = false;
    d = std::make_unique<daemon::Daemon>(std::move(servers), o, out, [this](std::string_view m) {
      std::lock_guard lock(mu);
      logText += std::string(m) + "\n";
    });
    // runStatus is written on this thread without a lock, so read it only after runner.join(),
    // which orders the write before the read.
    runner = std::thread([this] { runStatus = d->Run(); });
    // Must come before client(): with port 0 the number to connect to is settled only by the bind.
    ASSERT_TRUE(d->WaitListening(std::chrono::seconds(5)));
    // Wait for the first poll.
    for (int i = 0; i < 500 && d->state().GetVorls().empty(); ++i) usleep(10000);
    // The wait above lasts at most 500 × 10 ms = 5 s. It matters because a tunnel request for a
    // vorl not yet polled is answered with 404.
    ASSERT_FALSE(d->state().GetVorls().empty());
  }

  // Opening a tunnel includes an SSH connection, so the answer may take a while; the 30 s only
  // bound a hang.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", d->Port());
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
  }
  // Both parts are strings so that tests can build malformed paths: an empty id gives
  // "/vorls//ports/3000/tunnel", and the port may be "abc".
  std::string tunnelPath(const std::string& id, const std::string& port) {
    return "/vorls/" + id + "/ports/" + port + "/tunnel";
  }
  // SSH masters' control sockets under the daemon's TMPDIR.
  int controlSockets() {
    // Other files in the same directory, such as the shell scripts of
    // DaemonCommandFindsAgentAndStops, do not match the prefix and are not counted.
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
      if (e.path().filename().string().starts_with("vorl-ssh-")) ++n;
    return n;
  }
  // Returns a copy made under the lock, so the caller can search it while the daemon goes on
  // writing.
  std::string stdoutText() {
    std::lock_guard lock(mu);
    return outText;
  }

  sshtest::TempHome home;
  sshtest::TempDir tmp{"vd-"};
  // Declared before out and d, and so destroyed after them: the callbacks lock it for as long as
  // the daemon can call them.
  std::mutex mu;
  std::string outText, logText;
  // The first callback collects its text for stdoutText(); the second drops what it gets.
  daemon::Out out{[this](std::string_view s) {
                    std::lock_guard lock(mu);
                    outText += s;
                  },
                  [](std::string_view) {}};
  std::unique_ptr<daemon::Daemon> d;
  std::thread runner;
  core::Status runStatus = core::Ok();
};

// The health body is compared as text, which pins the key order, the compact form and the closing
// newline, not just the values.
TEST_F(Daemon, ReadRoutes) {
  startDaemon();
  auto c = client();
  auto health = c.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(health->body, "{\"servers\":[\"" + standin->HostPort() + "\"],\"sshAuthSock\":\"" +
                              sshd->agentSocket() + "\",\"status\":\"ok\"}\n");
  auto vorls = c.Get("/vorls");
  ASSERT_TRUE(vorls);
  auto j = json::parse(vorls->body);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["vorlId"], vorlID);
  EXPECT_EQ(j[0]["server"], standin->HostPort());
  EXPECT_EQ(j[0]["ports"][0]["port"], echo->Port());
  // A port without a tunnel carries an explicit null; TunnelLifecycleAndErrors shows the object
  // that takes its place once a tunnel is open.
  EXPECT_TRUE(j[0]["ports"][0]["tunnel"].is_null());
  auto poll = c.Get("/debug/poll");
  ASSERT_TRUE(poll);
  auto p = json::parse(poll->body);
  EXPECT_EQ(p["servers"][0]["server"], standin->HostPort());
  EXPECT_EQ(p["servers"][0]["vorlCount"], 1);
  // An unknown path gives 404, while a known path with the wrong method gives 405. The tunnel path
  // takes POST and DELETE, so GET on it belongs to the second kind.
  EXPECT_EQ(c.Get("/nope")->status, 404);
  EXPECT_EQ(c.Put("/health", "", "application/json")->status, 405);
  EXPECT_EQ(c.Get(tunnelPath(vorlID, "3000"))->status, 405);
}

// The steps build on each other: open, reuse, list, the error cases, then delete. The error cases
// run while the echo port's tunnel is open, so the 404 for deleting port 4000 shows that tunnels
// are looked up by port and not just by vorl.
TEST_F(Daemon, TunnelLifecycleAndErrors) {
  startDaemon();
  auto c = client();
  const std::string port = std::to_string(echo->Port());
  // The echo service holds its own port on this loopback, so the local end
  // takes the next one.
  auto open = c.Post(tunnelPath(vorlID, port));
  ASSERT_TRUE(open);
  ASSERT_EQ(open->status, 201) << open->body;
  EXPECT_EQ(json::parse(open->body), (json{{"created", true}, {"localPort", echo->Port() + 1}}));
  // Bytes that come back prove the whole path: local listener, SSH master, sshd, echo service. The
  // 11 is the length of "via daemon\n" with its newline.
  int fd = test::ConnectLoopback(echo->Port() + 1);
  EXPECT_EQ(test::SendAndReceive(fd, "via daemon\n", 11), "via daemon\n");
  ::close(fd);
  EXPECT_NE(stdoutText().find("[daemon] Tunnel open: localhost:" + std::to_string(echo->Port() + 1) + " → " +
                              sshd->user() + ":" + port),
            std::string::npos);

  // Opening an open tunnel again is not an error: the same local port comes back, and status 200
  // with created false tells it apart from a new one.
  auto again = c.Post(tunnelPath(vorlID, port));
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(json::parse(again->body), (json{{"created", false}, {"localPort", echo->Port() + 1}}));
  auto listed = json::parse(c.Get("/vorls")->body);
  EXPECT_EQ(listed[0]["ports"][0]["tunnel"], (json{{"localPort", echo->Port() + 1}, {"active", true}}));

  struct Case {
    std::string method, path;
    int status;
    std::string error;
  };
  // 0 and 65536 lie just outside the valid port range 1 to 65535, and "abc" is no number at all.
  // The empty id has its own message and does not end as an unknown vorl.
  const std::vector<Case> cases = {
      {"POST", tunnelPath(vorlID, "0"), 400, "invalid port number"},
      {"POST", tunnelPath(vorlID, "65536"), 400, "invalid port number"},
      {"POST", tunnelPath(vorlID, "abc"), 400, "invalid port number"},
      {"DELETE", tunnelPath(vorlID, "abc"), 400, "invalid port number"},
      {"POST", tunnelPath("", "3000"), 400, "vorl ID and port are required"},
      {"POST", tunnelPath("no-such-vorl", "3000"), 404, "vorl not found in polled data"},
      {"DELETE", tunnelPath(vorlID, "4000"), 404, "no active tunnel for this vorl/port"},
  };
  for (const auto& k : cases) {
    auto r = k.method == "POST" ? c.Post(k.path) : c.Delete(k.path);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.method << " " << k.path;
    EXPECT_EQ(r->body, (json{{"error", k.error}}.dump() + "\n")) << k.path;
  }

  auto del = c.Delete(tunnelPath(vorlID, port));
  EXPECT_EQ(del->status, 200);
  EXPECT_EQ(del->body, "{\"status\":\"stopped\"}\n");
  // The listener may outlive the answer for a moment, so the port is tried for up to 2 s before
  // the check.
  for (int i = 0; i < 200 && test::PortAccepts(echo->Port() + 1); ++i) usleep(10000);
  EXPECT_FALSE(test::PortAccepts(echo->Port() + 1));
}

// One request over a fresh connection, written as given; the whole answer
// (the request asks the server to close).
std::string rawExchange(int port, const std::string& request) {
  // Written on a bare socket because an HTTP client library may add a Content-Length of its own,
  // and its absence is what the caller tests.
  int fd = test::ConnectLoopback(port);
  // An empty answer fails the caller's check of the status line, so a failed connect needs no
  // separate report.
  if (fd < 0) return "";
  timeval limit{30, 0};  // bounds a failure, not a delay
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  // Ends when the server closes (0) or on an error or timeout (negative); what arrived until then
  // is returned. Without "Connection: close" in the request, the server could keep the connection
  // open and the loop would sit out the 30 s.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

// Requests without Content-Length (`curl -X POST`) have an empty body; they
// are answered at once by their route, not after the server's read timeout.
TEST_F(Daemon, BodilessRequestsWithoutContentLength) {
  startDaemon();
  // Ends with the blank line that closes the header block, so it must be the last part of the
  // request. The name and port have to be the daemon's own, since a foreign Host is refused with
  // 403.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(d->Port()) + "\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string requestLine;
    std::string statusLine, body;
  };
  // The order counts: the DELETE expects no tunnel on port 4000, and the third case really opens
  // one. Its local port is 4000 too, because nothing else holds that number here.
  const std::vector<Case> cases = {
      {"DELETE " + tunnelPath(vorlID, "4000") + " HTTP/1.1", "HTTP/1.1 404 ",
       "{\"error\":\"no active tunnel for this vorl/port\"}\n"},
      {"POST " + tunnelPath(vorlID, "0") + " HTTP/1.1", "HTTP/1.1 400 ",
       "{\"error\":\"invalid port number\"}\n"},
      {"POST " + tunnelPath(vorlID, "4000") + " HTTP/1.1", "HTTP/1.1 201 ",
       "{\"created\":true,\"localPort\":4000}\n"},
      {"POST /nope HTTP/1.1", "HTTP/1.1 404 ", "404 page not found\n"},
      {"POST /vorls HTTP/1.1", "HTTP/1.1 405 ", "Method Not Allowed\n"},
  };
  for (const auto& c : cases) {
    auto answer = rawExchange(d->Port(), c.requestLine + "\r\n" + host);
    EXPECT_TRUE(answer.starts_with(c.statusLine)) << c.requestLine << "\n" << answer;
    auto bodyAt = answer.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos) << c.requestLine << "\n" << answer;
    // The 4 skips the "\r\n\r\n" itself. Comparing all that follows also catches stray bytes after
    // the body.
    EXPECT_EQ(answer.substr(bodyAt + 4), c.body) << c.requestLine;
  }
}

// A daemon whose port is taken fails with the bind error and the hint.
TEST_F(Daemon, BusyPortFailsWithHint) {
  // Takes the port before the daemon tries it. The options below leave the port at its default,
  // which the expected message shows to be 41222.
  test::EchoServer busy(daemon::kDaemonPort);
  ASSERT_TRUE(busy.ok());
  std::vector<daemon::ServerClient> servers = {
      {standin->HostPort(), std::make_shared<api::Client>(standin->URL(), standin->Token())}};
  daemon::Options o;
  o.watchSignals = false;
  daemon::Daemon second(std::move(servers), o, out, [](std::string_view) {});
  // Called on the test's own thread, unlike in startDaemon, because a failed bind makes Run()
  // return instead of serving.
  auto st = second.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "daemon failed: listen tcp 127.0.0.1:41222: bind: address already in use (is another instance "
            "running on "
            "port 41222?)");
  // A zero timeout asks for the present state: after a failed Run() the daemon does not count as
  // listening.
  EXPECT_FALSE(second.WaitListening(std::chrono::milliseconds(0)));
}

// The search for a local port starts at the remote port's number and goes upward. With 23000 to
// 23099 taken, a request for 23000 finds none, and the error names the start of the search.
TEST_F(Daemon, AllHundredLocalPortsBusy) {
  startDaemon();
  std::vector<std::unique_ptr<test::EchoServer>> busy;
  for (int p = 23000; p < 23100; ++p) busy.push_back(std::make_unique<test::EchoServer>(p));
  auto r = client().Post(tunnelPath(vorlID, "23000"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body,
            "{\"error\":\"failed to start tunnel: failed to find free local port starting from 23000\"}\n");
  // A failed start must leave neither a tunnel entry nor a cached master, or later requests would
  // build on something that is not there.
  EXPECT_FALSE(d->state().GetTunnel(vorlID, 23000));
  EXPECT_FALSE(d->sshManager().Get(vorlID));
  // The master opened for the failed request was told to exit, not left
  // running without an owner.
  for (int i = 0; i < 300 && controlSockets() > 0; ++i) usleep(10000);
  EXPECT_EQ(controlSockets(), 0);
}

// Counterpart of AllHundredLocalPortsBusy: the failed request reuses a master that already carries
// a tunnel, so cleaning up after it must not close that master.
TEST_F(Daemon, FailedStartKeepsTheMasterOpenTunnelsShare) {
  startDaemon();
  auto c = client();
  auto open = c.Post(tunnelPath(vorlID, std::to_string(echo->Port())));
  ASSERT_EQ(open->status, 201) << open->body;
  const int local = json::parse(open->body)["localPort"];
  std::vector<std::unique_ptr<test::EchoServer>> busy;
  for (int p = 23000; p < 23100; ++p) busy.push_back(std::make_unique<test::EchoServer>(p));
  EXPECT_EQ(c.Post(tunnelPath(vorlID, "23000"))->status, 500);
  // The open tunnel still works over the same, still cached master.
  ASSERT_TRUE(d->sshManager().Get(vorlID));
  int fd = test::ConnectLoopback(local);
  EXPECT_EQ(test::SendAndReceive(fd, "still\n", 6), "still\n");
  ::close(fd);
  // Exactly one: 0 would mean the shared master was closed, 2 that the failed request had left one
  // of its own.
  EXPECT_EQ(controlSockets(), 1);
}

// The new port list below holds just the echo port, so the next poll no longer finds 4000 and its
// tunnel has to go. The state entry and the local listener are waited for separately, as they need
// not vanish at the same instant.
TEST_F(Daemon, PollerClosesTunnelWhosePortDisappears) {
  startDaemon();
  auto r = client().Post(tunnelPath(vorlID, "4000"));
  ASSERT_EQ(r->status, 201) << r->body;
  ASSERT_TRUE(test::PortAccepts(4000));
  (*standin)->SetPorts(vorlID, {{echo->Port(), "node"}});
  for (int i = 0; i < 500 && d->state().GetTunnel(vorlID, 4000); ++i) usleep(10000);
  EXPECT_FALSE(d->state().GetTunnel(vorlID, 4000));
  for (int i = 0; i < 200 && test::PortAccepts(4000); ++i) usleep(10000);
  EXPECT_FALSE(test::PortAccepts(4000));
}

TEST_F(Daemon, HostAndOriginRules) {
  startDaemon();
  auto c = client();
  const std::string allowed = "http://" + standin->HostPort();  // the key has no scheme: https://
  const std::string origin = "https://" + standin->HostPort();
  (void)allowed;

  // The connection comes over loopback, yet the foreign name in Host is enough for a 403. This
  // stops a web page whose own host name has been made to resolve to 127.0.0.1.
  auto rebound = c.Get("/vorls", {{"Host", "evil.example:" + std::to_string(d->Port())}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  for (const std::string h : {"localhost:", "[::1]:", "127.0.0.1:"}) {
    auto ok = c.Get("/health", {{"Host", h + std::to_string(d->Port())}});
    EXPECT_EQ(ok->status, 200) << h;
  }

  // Browsers send "null" as the origin of sandboxed pages, for example. Requests that change
  // something are refused; a GET is answered, but without the allow header, so the browser keeps
  // the body from the page.
  for (const std::string bad : {"https://evil.example", "null"}) {
    auto post = c.Post(tunnelPath(vorlID, "4000"), {{"Origin", bad}}, "", "application/json");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 403) << bad;
    EXPECT_FALSE(post->has_header("Access-Control-Allow-Origin"));
    // The 403 must also mean that nothing was stopped: the rest of the test needs the same daemon.
    auto sd = c.Post("/shutdown", {{"Origin", bad}}, "", "application/json");
    EXPECT_EQ(sd->status, 403);
    auto get = c.Get("/vorls", {{"Origin", bad}});
    EXPECT_EQ(get->status, 200);
    EXPECT_FALSE(get->has_header("Access-Control-Allow-Origin"));
    auto pre = c.Options("/vorls", {{"Origin", bad}});
    // A refused preflight still gets 204. The missing allow header is what makes the browser hold
    // back the real request.
    EXPECT_EQ(pre->status, 204);
    EXPECT_FALSE(pre->has_header("Access-Control-Allow-Origin"));
  }
  EXPECT_FALSE(d->state().GetTunnel(vorlID, 4000));

  auto pre = c.Options(tunnelPath(vorlID, "4000"), {{"Origin", origin}});
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "Content-Type");
  // The allow header repeats the caller's origin, so a cache must not hand one origin's answer to
  // another.
  EXPECT_EQ(pre->get_header_value("Vary"), "Origin");
  auto post = c.Post(tunnelPath(vorlID, "4000"), {{"Origin", origin}}, "", "application/json");
  EXPECT_EQ(post->status, 201) << post->body;
  EXPECT_EQ(post->get_header_value("Access-Control-Allow-Origin"), origin);
}

TEST_F(Daemon, ShutdownAnswersThenStopsTunnelsAndMasters) {
  startDaemon();
  auto c = client();
  ASSERT_EQ(c.Post(tunnelPath(vorlID, "4000"))->status, 201);
  auto entry = d->sshManager().Get(vorlID);
  ASSERT_TRUE(entry);
  // Taken while the master is up, as the path is needed after the shutdown to check that the
  // socket file is gone.
  const std::string controlPath = entry->client->Client()->ControlPath();
  ASSERT_TRUE(std::filesystem::exists(controlPath));

  auto r = c.Post("/shutdown");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"status\":\"shutting_down\"}\n");
  // Returns only if the HTTP request alone ended Run(); d->Shutdown() is not called here. The
  // checks below need no waiting loop, since closing the tunnels and masters is part of what Run()
  // finishes before it returns.
  runner.join();
  EXPECT_TRUE(runStatus) << runStatus.error().message();
  EXPECT_FALSE(test::PortAccepts(4000));
  EXPECT_FALSE(std::filesystem::exists(controlPath));
  const auto text = stdoutText();
  EXPECT_NE(text.find("\n! Shutting down daemon...\n"), std::string::npos) << text;
  EXPECT_NE(text.find("✓ Daemon stopped\n"), std::string::npos) << text;
  // With d empty, TearDown has nothing left to shut down.
  d.reset();
}

// A tunnel request under way when shutdown begins: whatever it opened is
// closed before the daemon stops, no master is left behind.
TEST_F(Daemon, ShutdownDuringAnOpenRequestLeavesNoMaster) {
  // The 300 ms latency set below keeps the platform's answer pending long enough for Shutdown() to
  // arrive while the tunnel request is under way.
  startDaemon(0, std::chrono::seconds(30));  // bounds the drain, not a delay
  (*standin)->ClearRequests();
  (*standin)->SetLatency(std::chrono::milliseconds(300));
  std::optional<httplib::Result> open;
  // Writes open from another thread; it is read only after opener.join().
  std::thread opener([&] { open = client().Post(tunnelPath(vorlID, "4000")); });
  // True once the platform has received the request for this very vorl, a sign that the tunnel
  // request has got past the daemon's own checks. The log was cleared above so that earlier
  // requests cannot match.
  auto detailAsked = [&] {
    for (const auto& r : (*standin)->Requests())
      if (r.method == "GET" && r.path == "/api/v1/vorls/" + vorlID) return true;
    return false;
  };
  for (int i = 0; i < 1000 && !detailAsked(); ++i) usleep(5000);
  ASSERT_TRUE(detailAsked());
  d->Shutdown();
  opener.join();
  runner.join();
  EXPECT_TRUE(runStatus) << runStatus.error().message();
  // Two separate conditions: the optional was filled at all, and the result in it holds a response
  // and not a transport error.
  ASSERT_TRUE(open && *open);
  // Shutdown ends the detail request in flight, or (when it came later) the
  // tunnel opened and was closed again; either way nothing is left.
  const bool cutShort =
      (*open)->status == 502 &&
      (*open)->body.find("failed to fetch vorl details: context canceled") != std::string::npos;
  EXPECT_TRUE((*open)->status == 201 || cutShort) << (*open)->status << " " << (*open)->body;
  // Holds for both outcomes: a tunnel answered with 201 has been closed again by the time Run()
  // returned.
  EXPECT_FALSE(d->state().GetTunnel(vorlID, 4000));
  EXPECT_FALSE(d->sshManager().Get(vorlID));
  for (int i = 0; i < 300 && controlSockets() > 0; ++i) usleep(10000);
  EXPECT_EQ(controlSockets(), 0);
  // A master told to exit may take a moment to go.
  for (int i = 0; i < 300 && !test::ProcessesMentioning(tmp.path()).empty(); ++i) usleep(10000);
  // Looks for processes as well as socket files, because a master could remove its socket and
  // still be running.
  EXPECT_TRUE(test::ProcessesMentioning(tmp.path()).empty());
  d.reset();
}

TEST_F(Daemon, DroppedMasterIsReconnected) {
  startDaemon();
  auto c = client();
  const std::string port = std::to_string(echo->Port());
  ASSERT_EQ(c.Post(tunnelPath(vorlID, port))->status, 201);
  auto entry = d->sshManager().Get(vorlID);
  ASSERT_TRUE(entry);
  // Copied as a string, since the reconnect gives the same entry a client with another control
  // path.
  auto oldPath = entry->client->Client()->ControlPath();
  // Ask the master to exit behind the daemon's back.
  (void)entry->client->Client()->Close();
  // The local port stays the same across the reconnect, so a program using the tunnel just
  // connects again and is served.
  int fd = test::ConnectLoopback(echo->Port() + 1);
  EXPECT_EQ(test::SendAndReceive(fd, "still here\n", 11), "still here\n");
  ::close(fd);
  EXPECT_NE(entry->client->Client()->ControlPath(), oldPath);
  // Held to the end of the test, because both the search and the failure message read logText
  // while the daemon may still log.
  std::lock_guard lock(mu);
  EXPECT_NE(logText.find("[daemon] SSH master to " + sshd->user() + "@127.0.0.1 was gone; reconnected"),
            std::string::npos)
      << logText;
}

// One row of the `vorl status` table: cells padded to 30, 6, 12, 8 and 6
// characters, two spaces apart.
std::string statusRow(std::vector<std::string> cells) {
  const size_t w[] = {30, 6, 12, 8, 6};
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) line += "  ";
    size_t runes = 0;
    // Counts characters, not bytes, by leaving out UTF-8 continuation bytes (10xxxxxx). "—" is 3
    // bytes but counts as 1, so in the 8 wide TUNNEL column it gets 7 spaces.
    for (unsigned char ch : cells[i]) runes += (ch & 0xC0) != 0x80;
    // A cell wider than its column stays whole; the test also keeps the unsigned subtraction from
    // wrapping round.
    line += cells[i] + std::string(runes < w[i] ? w[i] - runes : 0, ' ');
  }
  return line + "\n";
}

TEST_F(Daemon, StatusCommand) {
  testsupport::TempHome vhome;
  // Run before startDaemon, while nothing listens on the fixed port. A daemon that is not running
  // is a normal answer, with exit status 0.
  auto notRunning = testsupport::RunVorl(vhome, {"status"});
  EXPECT_EQ(notRunning.status, 0);
  EXPECT_EQ(notRunning.out,
            "! Daemon is not running.\n  Start it with vorl daemon or launch the Vorl Companion App.\n");

  // The status program has no port passed to it here, so the daemon must be on the fixed one.
  startDaemon(daemon::kDaemonPort);
  ASSERT_EQ(client().Post(tunnelPath(vorlID, "4000"))->status, 201);
  auto table = testsupport::RunVorl(vhome, {"status"});
  EXPECT_EQ(table.status, 0) << table.err;
  const std::string name = sshd->user();
  auto row = statusRow;
  // The name stands only in the first row of a vorl. Port 4000 has an empty process name and shows
  // as "unknown"; a port without a tunnel shows dashes.
  EXPECT_EQ(table.out, row({"VORL", "PORT", "PROCESS", "TUNNEL", "LOCAL"}) +
                           row({"────", "────", "───────", "──────", "─────"}) +
                           row({name, std::to_string(echo->Port()), "node", "—", "—"}) +
                           row({"", "4000", "unknown", "active", "4000"}));
  auto asJSON = testsupport::RunVorl(vhome, {"status", "--json"});
  EXPECT_EQ(asJSON.status, 0);
  auto j = json::parse(asJSON.out);
  EXPECT_EQ(j[0]["ports"][1]["tunnel"]["localPort"], 4000);
}

// The limit of 30 is in bytes: 14 umlauts and "xyz" are just 17 characters but 31 bytes, so they
// are cut. 27 bytes would split the 14th umlaut, so 26 bytes (13 umlauts) and "..." remain.
TEST_F(Daemon, StatusNameColumn) {
  struct Case {
    std::optional<std::string> displayName;
    std::string shown;
  };
  const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
  const std::string umlauts = "ääääääääääääää";  // 14 characters, 28 bytes
  const std::vector<Case> cases = {
      {thirty, thirty},                                  // 30 bytes: as is
      {thirty + "4", "abcdefghijklmnopqrstuvwxyz0..."},  // 31: 27 bytes and "..."
      // Byte 27 falls inside the 14th character: the cut keeps 13 whole ones.
      {umlauts + "xyz", umlauts.substr(0, 26) + "..."},
      {std::string(""), "plain-name-3"},  // an empty display name: the name
      {std::nullopt, "plain-name-4"},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    (*standin)->AddVorl({.name = "plain-name-" + std::to_string(i),
                         .displayName = cases[i].displayName,
                         .ports = {{5000 + static_cast<int>(i), "py"}}});
  startDaemon(daemon::kDaemonPort);
  // startDaemon returns as soon as any vorl is known; this waits for all five added here plus the
  // gateway's own.
  for (int i = 0; i < 500 && d->state().GetVorls().size() < cases.size() + 1; ++i) usleep(10000);
  testsupport::TempHome vhome;
  auto table = testsupport::RunVorl(vhome, {"status"});
  EXPECT_EQ(table.status, 0) << table.err;
  // Each row is searched for by itself, so the test does not depend on the order of the vorls. The
  // ports 5000 to 5004 tie a row to its case.
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_NE(table.out.find(statusRow({cases[i].shown, std::to_string(5000 + i), "py", "—", "—"})),
              std::string::npos)
        << cases[i].shown << "\n"
        << table.out;
}

// `vorl daemon` as a program: agent discovery, the start lines, the health
// route's view of the chosen agent, and an orderly stop on SIGINT.
TEST_F(Daemon, DaemonCommandFindsAgentAndStops) {
  testsupport::TempHome vhome;
  const std::string host = standin->HostPort();
  json cfg = testsupport::LoggedInConfig(*standin);
  cfg["servers"]["tokenless.example"] = {{"url", "https://tokenless.example"}};
  testsupport::WriteConfig(vhome, cfg);
  const std::string bitwarden = vhome.Home() + "/.bitwarden-ssh-agent.sock";
  const std::string agent = sshd->agentSocket();
  // Writes a script to serve as $SHELL that prints the given text whatever its arguments, or
  // nothing for an empty text. The hash gives different texts different files. The temporary
  // stream closes at the end of its statement, so the script is complete before anything runs it.
  auto shellPrinting = [&](const std::string& text) {
    const std::string path = tmp.path() + "/shell-" + std::to_string(std::hash<std::string>{}(text));
    std::ofstream(path) << "#!/bin/sh\n" << (text.empty() ? "" : "echo '" + text + "'\n");
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
    return path;
  };

  struct Case {
    std::string what;
    std::string shellSays, current;
    bool bitwardenListens;
    std::string agentLine, chosen;  // expected first line (may be empty) and SSH_AUTH_SOCK
  };
  // The shell's answer wins if it names a live socket other than the current one; otherwise the
  // known path is tried. A line is printed only when the choice changes the setting, so the fourth
  // case prints none though an agent is in use. In the last case the dead socket is passed over
  // and nothing is chosen.
  const std::vector<Case> cases = {
      {"shell names a live agent", agent, "", false, "i Using SSH agent (from shell): " + agent + "\n",
       agent},
      {"shell silent, known socket", "", "", true, "i Using SSH agent (known path): " + bitwarden + "\n",
       bitwarden},
      {"shell repeats the current one", agent, agent, true,
       "i Using SSH agent (known path): " + bitwarden + "\n", bitwarden},
      {"current is the known socket", "", bitwarden, true, "", bitwarden},
      {"shell names a dead socket, none known", tmp.path() + "/no-agent.sock", "", false, "", ""},
  };
  for (const auto& c : cases) {
    // Clears the link of the case before. Removing a symlink leaves its target, the real agent
    // socket, in place, and a missing file is no error.
    std::filesystem::remove(bitwarden);
    if (c.bitwardenListens) std::filesystem::create_symlink(agent, bitwarden);
    test::LiveProcess p({VORL_BIN, "daemon"}, vhome.Env({{"SHELL", shellPrinting(c.shellSays)},
                                                         {"SSH_AUTH_SOCK", c.current},
                                                         {"TMPDIR", tmp.path()}}));
    // Waits for the last of the start lines, so the exact comparison that follows sees the whole
    // text and not a part of it.
    ASSERT_TRUE(p.WaitOut("• " + host + "\n\n")) << c.what << "\n" << p.out() << p.err();
    EXPECT_EQ(p.out(), c.agentLine +
                           "✓ Starting vorl daemon on http://127.0.0.1:41222\n"
                           "i Polling 1 server(s) every 3s\n  • " +
                           host + "\n\n")
        << c.what;
    httplib::Client hc("127.0.0.1", daemon::kDaemonPort);
    std::optional<json> health;
    // The start lines are no proof that the port is open yet, so the request is repeated for up to
    // about 5 s.
    for (int i = 0; i < 500 && !health; ++i) {
      if (auto r = hc.Get("/health"))
        health = json::parse(r->body);
      else
        usleep(10000);
    }
    ASSERT_TRUE(health) << c.what;
    EXPECT_EQ((*health)["sshAuthSock"], c.chosen) << c.what;
    p.Signal(SIGINT);
    // Besides checking the exit status, this waits for the process to end, so that the next case
    // finds port 41222 free.
    EXPECT_EQ(p.Wait(), 0) << c.what << "\n" << p.err();
    EXPECT_TRUE(p.out().ends_with("\n! Shutting down daemon...\n✓ Daemon stopped\n")) << c.what << "\n"
                                                                                      << p.out();
  }

  testsupport::WriteConfig(
      vhome, json{{"servers", {{"tokenless.example", {{"url", "https://tokenless.example"}}}}}});
  // With the tokenless server alone in the config, the command gives up with status 1 instead of
  // polling nothing.
  auto none = testsupport::RunVorl(vhome, {"daemon"}, {.env = {{"SHELL", shellPrinting("")}}});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: no authenticated servers found. Run 'vorl login' first\n");
}

}  // namespace
}  // namespace vorl
