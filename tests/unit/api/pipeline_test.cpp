// The request pipeline against a scripted loopback server: headers, error
// bodies, the session-expired hint, the version check, transport failures.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/client.h"
#include "api/globals.h"

namespace vorl::api {
namespace {

// Answers every request with the scripted reply and remembers what it got.
class ScriptedServer {
 public:
  // The tests fill this by position, as in {200, body, {}, true} for a reply that hangs, so the
  // order of the fields is part of its use.
  struct Reply {
    int status = 200;
    std::string body = R"({"data":{}})";
    std::vector<std::pair<std::string, std::string>> headers;
    bool hang = false;  // wait until Release() before answering
  };

  ScriptedServer() {
    // A worker drops an idle kept-alive connection after one second, which limits how long the
    // join in the destructor can wait for it.
    svr_.set_keep_alive_timeout(1);
    svr_.set_tcp_nodelay(true);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Reply r;
      {
        // Handlers run on httplib's worker threads while the test reads from its own, so the
        // record is kept under mu_. The reply is copied out here, and the response is then built
        // without the lock.
        std::unique_lock lk(mu_);
        last_ = req;
        ++count_;
        r = reply_;
        // The request is recorded and counted before this wait, so Count() can tell a test that a
        // hung request has arrived. Waiting gives up mu_, which keeps Count(), Set() and Release()
        // usable meanwhile.
        if (r.hang) cv_.wait(lk, [this] { return released_; });
      }
      res.status = r.status;
      for (const auto& [k, v] : r.headers) res.set_header(k, v);
      // An answer to HEAD carries no body, so just the status and headers are set.
      if (req.method != "HEAD") res.set_content(r.body, "application/json");
    };
    // httplib also routes HEAD requests to the Get handlers, so this line serves the existence
    // probes too.
    svr_.Get(".*", handler);
    svr_.Post(".*", handler);
    svr_.Put(".*", handler);
    svr_.Delete(".*", handler);
    // The system picks a free port, and binding before the thread starts means port_ is set before
    // anyone reads it. The loop below then waits until the server runs, so that neither a first
    // request nor stop() comes too early.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedServer() {
    // This has to come before stop(): a handler still waiting on cv_ would hold its worker,
    // listen_after_bind() would not return, and the join would block.
    Release();
    svr_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  // Applies to requests that arrive afterwards; one that is already hanging has taken its own copy
  // of the earlier reply.
  void Set(Reply r) {
    std::lock_guard lk(mu_);
    reply_ = std::move(r);
  }
  // Nothing sets released_ back to false, so after this call even replies marked hang go out at
  // once.
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  httplib::Request Last() {
    std::lock_guard lk(mu_);
    return last_;
  }
  int Count() {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  Reply reply_;
  httplib::Request last_;
  int count_ = 0;
};

class PipelineTest : public ::testing::Test {
 protected:
  // The client version, the remembered comparison and the warning sink sit behind free functions
  // and outlive a single test. They are set to known values here and put back in TearDown, or the
  // result of one test would leak into the next.
  void SetUp() override {
    saved_ = ClientVersion();
    SetClientVersion("0.22.2");
    ResetVersionCheckForTesting();
    SetWarningSink([this](std::string_view s) {
      // Warnings can come from several client threads at once, as in
      // ConcurrentFirstResponsesCompareOnce.
      std::lock_guard lk(warnMu_);
      warnings_.emplace_back(s);
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it must be gone before the fixture is destroyed.
    SetWarningSink(nullptr);
    ResetVersionCheckForTesting();
    SetClientVersion(saved_);
  }
  std::vector<std::string> Warnings() {
    std::lock_guard lk(warnMu_);
    return warnings_;
  }

  ScriptedServer server_;
  std::string saved_;
  std::mutex warnMu_;
  std::vector<std::string> warnings_;
};

// Returns a loopback port that refuses connections. Binding with sin_port left at 0 makes the
// system choose a free port, getsockname() reads which one it was, and closing the socket without
// ever listening leaves nobody to answer there.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

TEST_F(PipelineTest, SendsTokenVersionAndContentType) {
  Client c(server_.URL(), "tok-1");
  ASSERT_TRUE(c.GetMe());
  auto req = server_.Last();
  EXPECT_EQ(req.get_header_value("Authorization"), "Bearer tok-1");
  EXPECT_EQ(req.get_header_value("X-Vorl-CLI-Version"), "0.22.2");
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
}

TEST_F(PipelineTest, NoAuthorizationWithoutTokenAndNoVersionHeaderForDev) {
  SetClientVersion("dev");
  // Against 0.22.2 a 9.0.0 server would be a major mismatch and fail the call, so success shows
  // that the comparison was skipped.
  server_.Set({200, R"({"data":{}})", {{"X-Vorl-Server-Version", "9.0.0"}}});
  Client c(server_.URL(), "");
  ASSERT_TRUE(c.GetMe()) << "a dev build never compares versions";
  auto req = server_.Last();
  EXPECT_FALSE(req.has_header("Authorization"));
  EXPECT_FALSE(req.has_header("X-Vorl-CLI-Version"));
  EXPECT_TRUE(Warnings().empty());

  // The 9.0.0 reply is still in force, so an empty version is shown both to send no header and to
  // skip the comparison.
  SetClientVersion("");
  ASSERT_TRUE(c.GetMe());
  EXPECT_FALSE(server_.Last().has_header("X-Vorl-CLI-Version"));
}

TEST_F(PipelineTest, ErrorBodies) {
  std::string html = "<!DOCTYPE html><html><head><title>Not Found</title></head><body>" +
                     std::string(230, 'x') + "</body></html>";
  // The page must be longer than the 200-byte limit probed below, or its text would be quoted
  // instead of the reason phrase.
  ASSERT_GE(html.size(), 300u);
  // The cases fix the order in which an error text is chosen. A non-empty string in the JSON comes
  // first, with statusMessage ahead of message, while empty strings and values of another type are
  // passed over. Failing that, a body of up to 199 bytes is quoted as it stands, even {}. An empty
  // body, or one of 200 bytes or more, gives way to the standard reason phrase for the status.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {404, R"({"error":{"message":"no such vorl"}})", "API error (404): no such vorl"},
      {404, R"({"message":"no such vorl"})", "API error (404): no such vorl"},
      {500, R"({"statusMessage":"from status","message":"from message"})", "API error (500): from status"},
      {500, R"({"error":{"message":""},"message":"fallback"})", "API error (500): fallback"},
      {400, R"({"error":"a string","message":"typed wrong"})", "API error (400): typed wrong"},
      {400, R"({"statusMessage":5,"message":"number skipped"})", "API error (400): number skipped"},
      {404, "", "API error (404): Not Found"},
      {404, html, "API error (404): Not Found"},
      {502, " upstream is down!\n ", "API error (502):  upstream is down!\n "},  // 20 bytes, untrimmed
      {503, std::string(199, 'e'), "API error (503): " + std::string(199, 'e')},
      {503, std::string(200, 'e'), "API error (503): Service Unavailable"},
      {500, "{}", "API error (500): {}"},
  };
  Client c(server_.URL(), "t");
  for (const auto& tc : cases) {
    server_.Set({tc.status, tc.body, {}});
    auto r = c.GetMe();
    ASSERT_FALSE(r) << tc.body;
    EXPECT_EQ(r.error().message(), tc.want) << tc.body;
    auto* api = r.error().As<ApiError>();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->StatusCode, tc.status);
  }
}

TEST_F(PipelineTest, UnauthorizedAddsReloginHintWithHostAndPort) {
  server_.Set({401, R"({"statusCode":401,"statusMessage":"Token expired"})", {}});
  Client c(server_.URL(), "old");
  auto r = c.ListVorls();
  ASSERT_FALSE(r);
  // The port belongs to the login argument: without it the suggested command would point at a
  // different server.
  EXPECT_EQ(r.error().message(),
            "API error (401): Token expired\n\nYour session may have expired. Run 'vorl login 127.0.0.1:" +
                std::to_string(server_.Port()) + "' to re-authenticate.");
}

TEST_F(PipelineTest, SuccessFlagIsNotConsultedButBadJsonIs) {
  // The reply claims failure but has status 200 and usable data, and the data decides.
  server_.Set({200, R"({"success":false,"data":{"id":"v1","name":"n","status":"running"}})", {}});
  Client c(server_.URL(), "t");
  auto v = c.GetVorl("v1");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Name, "n");

  server_.Set({200, "not json", {}});
  auto bad = c.GetVorl("v1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parsing response: ")) << bad.error().message();

  // This is valid JSON with a number where a string belongs; it is reported with the same prefix
  // as a syntax error.
  server_.Set({200, R"({"data":{"name":42}})", {}});
  bad = c.GetVorl("v1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parsing response: ")) << bad.error().message();
}

TEST_F(PipelineTest, MinorMismatchWarnsOnceAndSucceeds) {
  server_.Set({200, R"({"data":{"login":"u"}})", {{"X-Vorl-Server-Version", "0.23.0"}}});
  Client c(server_.URL(), "t");
  // Three answers carry the same mismatch, 0.22 against 0.23, yet one warning is expected because
  // the comparison is done once and remembered.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.GetMe());
  auto w = Warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0],
            "Warning: CLI v0.22.2 may be incompatible with server v0.23.0 (minor version mismatch)\n"
            "  Update the CLI: re-run the install script from your Vorl server\n");
}

TEST_F(PipelineTest, ConcurrentFirstResponsesCompareOnce) {
  server_.Set({200, R"({"data":{"login":"u"}})", {{"X-Vorl-Server-Version", "0.24.1"}}});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // A client per thread shows that the comparison is shared by the whole process: eight
      // separate clients still give one warning between them.
      Client c(server_.URL(), "t");
      if (c.GetMe()) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(Warnings().size(), 1u);
}

TEST_F(PipelineTest, MajorMismatchFailsEveryLaterCallWithTheHeader) {
  server_.Set({200, R"({"data":{"login":"u"}})", {{"X-Vorl-Server-Version", "1.0.0"}}});
  Client c(server_.URL(), "t");
  const std::string want =
      "CLI v0.22.2 is incompatible with server v1.0.0 (major version mismatch)\n"
      "  Update the CLI: re-run the install script from your Vorl server";
  // The second round checks that the mismatch is not used up by being reported once, unlike the
  // warning for a minor mismatch.
  for (int i = 0; i < 2; ++i) {
    auto r = c.GetMe();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
    auto* vm = r.error().As<VersionMismatchError>();
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(vm->ServerVersion, "1.0.0");
  }
  // Even a non-2xx answer with the header fails the same way.
  server_.Set({500, "boom", {{"X-Vorl-Server-Version", "0.22.2"}}});
  // The header now holds 0.22.2, which matches the client, but the text still names 1.0.0. So the
  // stored verdict is used, and it takes precedence over the 500 error.
  auto r = c.GetMe();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), want) << "the first comparison is remembered";
  // An answer without the header is not compared.
  server_.Set({200, R"({"data":{"login":"u"}})", {}});
  EXPECT_TRUE(c.GetMe());
  // A major mismatch is reported through the returned error alone; the sink gets nothing.
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(PipelineTest, VersionHints) {
  // These cases call checkResponseVersion directly, so the base URL can be chosen freely. An older
  // server yields advice to update the server. A newer one yields a curl command for the https
  // base, and general advice for the plain http address. The message puts its own v before the
  // header value, hence vv0.21.9, and 0.23.0-rc.1 still counts as minor version 23.
  struct Case {
    std::string server, base, want;
  } cases[] = {
      {"0.23.0", "https://vorl.example.com",
       "Warning: CLI v0.22.2 may be incompatible with server v0.23.0 (minor version mismatch)\n"
       "  Update the CLI: curl -fsSL https://vorl.example.com/api/v1/apps/install | bash\n"},
      {"v0.21.9", "https://vorl.example.com",
       "Warning: CLI v0.22.2 may be incompatible with server vv0.21.9 (minor version mismatch)\n"
       "  Update the server: vorl server update\n"},
      {"0.23.0-rc.1", "http://10.0.0.1:8080",
       "Warning: CLI v0.22.2 may be incompatible with server v0.23.0-rc.1 (minor version mismatch)\n"
       "  Update the CLI: re-run the install script from your Vorl server\n"},
  };
  for (const auto& tc : cases) {
    // Without the reset the first case's verdict would stand for the later ones, and without
    // clearing the list the count of one would fail from the second case on.
    ResetVersionCheckForTesting();
    warnings_.clear();
    HttpResponse resp;
    resp.Headers = {{"x-vorl-server-version", tc.server}};
    ASSERT_TRUE(checkResponseVersion(resp, tc.base));
    auto w = Warnings();
    ASSERT_EQ(w.size(), 1u) << tc.server;
    EXPECT_EQ(w[0], tc.want);
  }
  // Same major and minor: silent, whatever the patch or prefix.
  for (std::string v : {"0.22.9", "v0.22.0", "0.22"}) {
    ResetVersionCheckForTesting();
    warnings_.clear();
    HttpResponse resp;
    resp.Headers = {{"x-vorl-server-version", v}};
    EXPECT_TRUE(checkResponseVersion(resp, "https://h"));
    EXPECT_TRUE(Warnings().empty()) << v;
  }
  // Older major server: the server is to be updated.
  ResetVersionCheckForTesting();
  // Now the client is the newer side, 2 against 1, so the advice turns round. TearDown restores
  // the saved version.
  SetClientVersion("2.0.0");
  HttpResponse resp;
  resp.Headers = {{"x-vorl-server-version", "1.9.0"}};
  auto r = checkResponseVersion(resp, "https://h");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "CLI v2.0.0 is incompatible with server v1.9.0 (major version mismatch)\n  Update the server: "
            "vorl server update");
}

TEST_F(PipelineTest, TransportFailureIsApiErrorWithStatusZero) {
  Client c("http://127.0.0.1:" + std::to_string(closedPort()), "t");
  auto r = c.GetMe();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("API error: ")) << r.error().message();
  auto* api = r.error().As<ApiError>();
  ASSERT_NE(api, nullptr);
  // Status 0 marks a failure in which no HTTP answer was received.
  EXPECT_EQ(api->StatusCode, 0);
  EXPECT_FALSE(c.DestroyVorl("x"));
}

TEST_F(PipelineTest, WholeRequestTimeout) {
  // The last field makes the server hold its answer, so the 150 ms limit of the client is what
  // ends the call.
  server_.Set({200, R"({"data":{}})", {}, true});
  Client c(server_.URL(), "t", std::chrono::milliseconds(150));
  auto r = c.GetMe();
  // Frees the handler once the client has given up, so its worker is not left waiting until the
  // destructor.
  server_.Release();
  ASSERT_FALSE(r);
  auto* api = r.error().As<ApiError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 0);
}

TEST_F(PipelineTest, EndedContextCutsAHungRequestShort) {
  server_.Set({200, R"({"data":{}})", {}, true});
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The limit of 60 seconds is far beyond the test's normal run, so a prompt return has to come
  // from the cancellation.
  Client c(server_.URL(), "t", std::chrono::seconds(60));
  c.SetContext(ctx);
  std::atomic<bool> returned{false};
  std::thread canceller([&] {
    // Cancel only once the request is on the wire, so the abort path is the
    // one taken (not the check before sending).
    while (server_.Count() == 0 && !returned) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto r = c.GetMe();
  // Lets the canceller leave its loop if GetMe() came back without reaching the server; otherwise
  // the join below would wait for ever.
  returned = true;
  canceller.join();
  server_.Release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrCanceled())) << r.error().message();
  // Later requests fail at once, without reaching the server.
  const int before = server_.Count();
  auto again = c.GetMe();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(core::ErrCanceled()));
  EXPECT_EQ(server_.Count(), before);
}

TEST_F(PipelineTest, NoContentRequests) {
  Client c(server_.URL(), "t");
  server_.Set({204, "", {}});
  EXPECT_TRUE(c.DestroyVorl("abc"));
  EXPECT_EQ(server_.Last().method, "DELETE");
  // With status 200 a body that is not JSON does no harm here, because this call does not parse
  // it.
  server_.Set({200, "ignored, not json", {}});
  EXPECT_TRUE(c.InjectSSHKeys("abc"));
  server_.Set({409, R"({"error":{"message":"Vorl is not running"}})", {}});
  auto r = c.InjectSSHKeys("abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "API error (409): Vorl is not running");
}

TEST_F(PipelineTest, PullFileHeadersAndErrors) {
  Client c(server_.URL(), "t");
  // A size that is not a number becomes 0 and does not fail the download.
  server_.Set(
      {200, "hello", {{"X-File-Mode", "0600"}, {"X-File-Type", "file"}, {"X-File-Size", "not-a-number"}}});
  auto f = c.PullFile("id", "/a");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Content, "hello");
  EXPECT_EQ(f->Mode, "0600");
  EXPECT_EQ(f->FileType, "file");
  EXPECT_EQ(f->Size, 0);
  EXPECT_FALSE(server_.Last().has_header("Content-Type")) << "downloads send common headers only";
  EXPECT_EQ(server_.Last().get_header_value("Authorization"), "Bearer t");

  // The value is above 4294967295, so it would not survive a 32-bit field. The body is one byte
  // long, which shows that the announced size is not checked against it.
  server_.Set({200, "x", {{"X-File-Size", "12345678901"}}});
  f = c.PullFile("id", "/a");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Size, 12345678901);

  server_.Set({404, R"({"error":{"message":"File not found"}})", {}});
  f = c.PullFile("id", "/a");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "API error (404): File not found");
}

TEST_F(PipelineTest, CheckFileExistsStatuses) {
  Client c(server_.URL(), "t");
  // A 404 is a valid answer to this question: the call succeeds and holds an empty optional. Other
  // error statuses, such as the 403 below, fail the call itself.
  server_.Set({404, "", {}});
  auto r = c.CheckFileExists("id", "/missing");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(server_.Last().method, "HEAD");

  // The answer to a HEAD request has no body to quote, so the message falls back to the reason
  // phrase.
  server_.Set({403, "", {}});
  r = c.CheckFileExists("id", "/secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "API error (403): Forbidden");
  EXPECT_EQ(r.error().As<ApiError>()->StatusCode, 403);

  server_.Set({401, "", {}});
  r = c.CheckFileExists("id", "/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message().starts_with("API error (401): Unauthorized\n\nYour session may have expired."));

  // The file's details come from the headers alone.
  server_.Set({200, "", {{"X-File-Name", "f.txt"}, {"X-File-Mode", "0755"}, {"X-File-Type", "file"}}});
  r = c.CheckFileExists("id", "/f.txt");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Name, "f.txt");
  EXPECT_EQ((*r)->Mode, "0755");
  EXPECT_EQ((*r)->FileType, "file");
}

TEST_F(PipelineTest, DownloadAndProbeRunTheVersionCheck) {
  // The status is 200 and the content is fine, so the major version 3 against 0 is the sole cause
  // of both failures.
  server_.Set({200, "data", {{"X-Vorl-Server-Version", "3.0.0"}}});
  Client c(server_.URL(), "t");
  auto f = c.PullFile("id", "/a");
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().As<VersionMismatchError>(), nullptr);
  auto e = c.CheckFileExists("id", "/a");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().As<VersionMismatchError>(), nullptr);
}

TEST(BaseURL, Normalisation) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://vorl.example.com/", "https://vorl.example.com"},
      {"vorl.example.com:8443", "https://vorl.example.com:8443"},
      {"http://vorl.example.com//", "http://vorl.example.com"},
      {"HTTPS://Vorl.Example.com/", "https://HTTPS://Vorl.Example.com"},
      {"https://h/path/", "https://h/path"},
  };
  for (const auto& tc : cases) EXPECT_EQ(buildBaseURL(tc.in), tc.want) << tc.in;
}

TEST(BaseURL, HostForHint) {
  EXPECT_EQ(hostFromBaseURL("https://vorl.example.com"), "vorl.example.com");
  EXPECT_EQ(hostFromBaseURL("https://vorl.example.com:8443"), "vorl.example.com:8443");
  // The brackets of an IPv6 address and the port are kept, while the path is cut off.
  EXPECT_EQ(hostFromBaseURL("http://[::1]:8080/x"), "[::1]:8080");
  EXPECT_EQ(hostFromBaseURL("no-scheme"), "no-scheme");
}

TEST(QueryEscape, FormStyle) {
  // A space turns into a plus sign, so a literal plus has to become %2B to stay distinct. Escaping
  // works on bytes: ü is two bytes in UTF-8 and gives %C3%BC.
  EXPECT_EQ(QueryEscape("/home/vorl/my dir/a&b?.txt"), "%2Fhome%2Fvorl%2Fmy+dir%2Fa%26b%3F.txt");
  EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(QueryEscape("ü+%="), "%C3%BC%2B%25%3D");
}

TEST(ErrorTexts, ApiErrorAndMismatch) {
  // A status of zero or below leaves out the bracketed number.
  EXPECT_EQ(MakeApiError("refused", 0).message(), "API error: refused");
  EXPECT_EQ(MakeApiError("refused", -1).message(), "API error: refused");
  EXPECT_EQ(MakeApiError("gone", 410).message(), "API error (410): gone");
  EXPECT_EQ(MakeVersionMismatchError("0.22.2", "1.0.0", "hint").message(),
            "CLI v0.22.2 is incompatible with server v1.0.0 (major version mismatch)\n  hint");
}

TEST(UUID, PatternIsCaseInsensitiveOnInput) {
  EXPECT_TRUE(LooksLikeUUID("3f2a6c1e-8b4d-4e6f-9a1b-2c3d4e5f6a7b"));
  EXPECT_TRUE(LooksLikeUUID("3F2A6C1E-8B4D-4E6F-9A1B-2C3D4E5F6A7B"));
  // The last group has 11 digits here instead of 12.
  EXPECT_FALSE(LooksLikeUUID("3f2a6c1e-8b4d-4e6f-9a1b-2c3d4e5f6a7"));
  EXPECT_FALSE(LooksLikeUUID("webapp"));
  // The pattern by itself matches lower case only, so accepting capitals is the work of
  // LooksLikeUUID and not of the expression.
  EXPECT_FALSE(std::regex_match("3F2A6C1E-8B4D-4E6F-9A1B-2C3D4E5F6A7B", UUIDPattern()));
}

}  // namespace
}  // namespace vorl::api
