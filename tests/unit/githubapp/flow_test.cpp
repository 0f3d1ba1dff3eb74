// The loopback side of the manifest flow, driven by a plain HTTP client in
// place of the browser: the form page, the callback's state and code checks,
// one result only, the port setting, and the code exchange against the
// GitHub stand-in.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>

#include "githubapp/githubapp.h"
#include "support/github_standin.h"
#include "support/sshd.h"

namespace vorl::githubapp {
namespace {

using namespace std::chrono_literals;

// A port that was free a moment ago.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// RunManifestFlow on its own thread, with its output captured.
class RunningFlow {
 public:
  explicit RunningFlow(std::string base, std::vector<std::string> callbacks = {},
                       core::Context ctx = core::Context::Background())
      : out_([this](std::string_view s) { append(s); }, [this](std::string_view s) { append(s); }) {
    auto [child, cancel] = core::WithCancel(ctx);
    cancel_ = cancel;
    result_ = std::async(std::launch::async, [this, base, callbacks, child = child] {
      return RunManifestFlow(child, out_, base, callbacks);
    });
  }
  // A flow that a failed assertion left waiting ends here instead of hanging.
  ~RunningFlow() { cancel_(); }

  // The port from the printed address; 0 when none appeared in time. The
  // address's secret first component is then Path()'s.
  int WaitPort() {
    static const std::regex re(R"(http://localhost:(\d+)(/[0-9a-f]{32})/create)");
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu_);
        std::smatch m;
        if (std::regex_search(text_, m, re)) {
          secret_ = m[2];
          return std::stoi(m[1]);
        }
      }
      if (result_.wait_for(5ms) == std::future_status::ready) return 0;
    }
    return 0;
  }
  core::Result<ManifestCredentials> Result() {
    if (result_.wait_for(20s) != std::future_status::ready) return core::Fail("flow did not end");
    return result_.get();
  }
  bool Ended(std::chrono::milliseconds wait) { return result_.wait_for(wait) == std::future_status::ready; }
  // `route` below the printed address's secret component.
  std::string Path(const std::string& route) const { return secret_ + route; }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  void append(std::string_view s) {
    std::lock_guard lock(mu_);
    text_ += s;
  }
  std::mutex mu_;
  std::string text_;
  std::string secret_;
  core::CancelFunc cancel_;
  core::Output out_;
  std::future<core::Result<ManifestCredentials>> result_;
};

class ManifestFlow : public ::testing::Test {
 protected:
  ManifestFlow()
      : env_{{"VORL_GITHUB_URL", gh.URL()},
             {"VORL_GITHUB_API_URL", gh.URL()},
             {"VORL_INSTALL_CALLBACK_PORT", std::nullopt},
             // No browser opener: the flow prints the address.
             {"PATH", "/nonexistent"}} {}

  // The state the served page posts with.
  static std::string stateOf(const std::string& html) {
    static const std::regex re(R"re(apps/new\?state=([0-9a-f]*)")re");
    std::smatch m;
    return std::regex_search(html, m, re) ? std::string(m[1]) : "";
  }

  testsupport::GitHubStandin gh;
  sshtest::ScopedEnv env_;
};

TEST_F(ManifestFlow, CreatePageThenCallbackExchangesTheCode) {
  RunningFlow flow(gh.URL() + "/organizations/acme", {"https://vorl.example/auth/github"});
  const int port = flow.WaitPort();
  ASSERT_GT(port, 0) << flow.Text();
  EXPECT_EQ(flow.Text(), "Open this URL in your browser to create the GitHub App:\n  http://localhost:" +
                             std::to_string(port) + flow.Path("/create") + "\n");

  httplib::Client c("127.0.0.1", port);
  auto page = c.Get(flow.Path("/create"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string state = stateOf(page->body);
  ASSERT_EQ(state.size(), 32u) << page->body;
  EXPECT_NE(page->body.find("action=\"" + gh.URL() + "/organizations/acme/settings/apps/new?state=" + state),
            std::string::npos);
  EXPECT_NE(page->body.find("localhost:" + std::to_string(port) + flow.Path("/callback")), std::string::npos);
  // The page may be loaded again; each load carries the same state.
  auto again = c.Get(flow.Path("/create"));
  ASSERT_TRUE(again);
  EXPECT_EQ(stateOf(again->body), state);

  gh.SetConversion(
      {201, gh.DefaultCredentials("-----BEGIN RSA PRIVATE KEY-----\nx\n-----END RSA PRIVATE KEY-----\n")});
  auto cb = c.Get(flow.Path("/callback?code=abc%2F..%2Fx&state=") + state);
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->status, 200);
  EXPECT_EQ(cb->body,
            "<!DOCTYPE html><html><body><p>GitHub App created! You can close this tab.</p></body></html>");

  auto creds = flow.Result();
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_EQ(creds->ID, 4242);
  EXPECT_EQ(creds->ClientID, "Iv1.4242abcd");
  EXPECT_EQ(creds->ClientSecret, "s3cr3t");
  EXPECT_EQ(creds->PEM, "-----BEGIN RSA PRIVATE KEY-----\nx\n-----END RSA PRIVATE KEY-----\n");
  EXPECT_EQ(creds->HTMLURL, gh.URL() + "/settings/apps/my-vorl-server");
  EXPECT_EQ(creds->owner.Login, "octocat");

  // The exchange: the code stays one path segment; API headers, no token.
  auto log = gh.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/app-manifests/abc%2F..%2Fx/conversions");
  EXPECT_EQ(log[0].accept, "application/vnd.github+json");
  EXPECT_EQ(log[0].apiVersion, "2022-11-28");
  EXPECT_EQ(log[0].userAgent, "vorl-cli");
  EXPECT_EQ(log[0].authorization, "");
  EXPECT_EQ(log[0].body, "");

  // The server is gone once the flow has returned.
  EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get(flow.Path("/create")));
}

TEST_F(ManifestFlow, FirstCallbackEndsTheFlow) {
  struct Case {
    const char* name;
    std::string query;  // "STATE" stands for the right state
    int status;
    std::string body, error;
  };
  const Case cases[] = {
      {"wrong state", "?code=c&state=0000", 400, "invalid state parameter", "CSRF state mismatch"},
      {"no state", "?code=c", 400, "invalid state parameter", "CSRF state mismatch"},
      {"no code", "?state=STATE", 400, "missing code parameter", "missing code in callback"},
      {"empty code", "?code=&state=STATE", 400, "missing code parameter", "missing code in callback"},
  };
  for (const auto& c : cases) {
    RunningFlow flow(gh.URL());
    const int port = flow.WaitPort();
    ASSERT_GT(port, 0) << c.name;
    httplib::Client client("127.0.0.1", port);
    const std::string state = stateOf(client.Get(flow.Path("/create"))->body);
    std::string query = c.query;
    if (auto at = query.find("STATE"); at != std::string::npos) query.replace(at, 5, state);
    auto res = client.Get(flow.Path("/callback") + query);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->body, c.body) << c.name;
    auto r = flow.Result();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // A correct callback afterwards is not awaited, and no code is exchanged.
    EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get(flow.Path("/callback?code=c&state=") + state))
        << c.name;
    EXPECT_TRUE(gh.Log().empty()) << c.name;
  }
}

TEST_F(ManifestFlow, FailedExchangeKeepsGitHubsAnswer) {
  gh.SetConversion({422, R"({"message":"Invalid code"})"});
  RunningFlow flow(gh.URL());
  const int port = flow.WaitPort();
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  const std::string state = stateOf(client.Get(flow.Path("/create"))->body);
  auto res = client.Get(flow.Path("/callback?code=c&state=") + state);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body,
            "<!DOCTYPE html><html><body><p>Error creating GitHub App. Please close this tab and try "
            "again.</p></body></html>");
  auto r = flow.Result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(manifest exchange failed (HTTP 422): {"message":"Invalid code"})");
}

TEST_F(ManifestFlow, OtherPathsAndMethods) {
  RunningFlow flow(gh.URL());
  const int port = flow.WaitPort();
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  auto missing = client.Get("/settings");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto post = client.Post(flow.Path("/create"), "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  auto postCb = client.Post(flow.Path("/callback"), "", "text/plain");
  ASSERT_TRUE(postCb);
  EXPECT_EQ(postCb->status, 405);
  EXPECT_FALSE(flow.Ended(50ms)) << "only GET /callback ends the flow";
}

// Another account on the machine reaches loopback too, and may have read the
// address from the browser's command line; a page in the user's browser may
// guess the port. Neither can read the state or bring its own code, and
// neither ends the flow: the user's own browser still finishes it.
TEST_F(ManifestFlow, OnlyTheOpenedAddressAndThisUserFinishTheFlow) {
  if (::getuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0)
    GTEST_SKIP() << "needs root, setpriv and curl to act as a second user";
  RunningFlow flow(gh.URL());
  const int port = flow.WaitPort();
  ASSERT_GT(port, 0) << flow.Text();
  httplib::Client browser("127.0.0.1", port);
  const std::string state = stateOf(browser.Get(flow.Path("/create"))->body);
  ASSERT_EQ(state.size(), 32u);

  // curl as uid 65534 (or as this user): the status, then the body.
  auto curl = [&](bool otherUser, const std::string& path) {
    std::vector<std::string> argv;
    if (otherUser) argv = {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};
    for (const char* a : {"/usr/bin/curl", "-s", "--noproxy", "*", "-w", "%{http_code}\n", "-o", "-"})
      argv.push_back(a);
    argv.push_back("http://localhost:" + std::to_string(port) + path);
    auto r = core::Run(core::Context::Background(), core::Command{.argv = argv});
    if (!r) return r.error().message();
    const auto nl = r->out.rfind('\n', r->out.size() - 2);
    return r->out.substr(nl == std::string::npos ? 0 : nl + 1) + r->out.substr(0, nl + 1);
  };
  struct Case {
    const char* who;
    bool otherUser;
    std::string path;
    std::string status;
  };
  const std::string other = "/0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {"second user, the opened address", true, flow.Path("/create"), "403"},
      {"second user, callback with the state", true, flow.Path("/callback?code=evil&state=") + state, "403"},
      {"second user, no secret", true, "/callback?code=evil&state=" + state, "403"},
      {"this user, no secret", false, "/create", "404"},
      {"this user, callback without the secret", false, "/callback?code=evil&state=" + state, "404"},
      {"this user, another secret", false, other + "/create", "404"},
      {"this user, callback under another secret", false, other + "/callback?code=evil&state=" + state,
       "404"},
  };
  for (const auto& c : cases) {
    const std::string got = curl(c.otherUser, c.path);
    EXPECT_TRUE(got.starts_with(c.status + "\n")) << c.who << ": " << got;
    EXPECT_EQ(got.find(state), std::string::npos) << c.who << ": the state was served";
  }
  EXPECT_FALSE(flow.Ended(50ms)) << "a refused request ended the flow";
  EXPECT_TRUE(gh.Log().empty()) << "a refused code was exchanged";

  gh.SetConversion({201, gh.DefaultCredentials("pem")});
  auto cb = browser.Get(flow.Path("/callback?code=mine&state=") + state);
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->status, 200);
  auto creds = flow.Result();
  ASSERT_TRUE(creds) << creds.error().message();
  ASSERT_EQ(gh.Log().size(), 1u);
  EXPECT_EQ(gh.Log()[0].target, "/app-manifests/mine/conversions");
}

TEST_F(ManifestFlow, AnswersOnlyRequestsAddressedToItself) {
  RunningFlow flow(gh.URL());
  const int port = flow.WaitPort();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"localhost:" + p, 200},       {"LOCALHOST:" + p, 200}, {"127.0.0.1:" + p, 200}, {"[::1]:" + p, 200},
      {"rebound.example:" + p, 403}, {"localhost", 403},      {"localhost:1", 403},    {"", 403},
  };
  httplib::Client client("127.0.0.1", port);
  for (const auto& c : cases) {
    auto page = client.Get(flow.Path("/create"), httplib::Headers{{"Host", c.host}});
    ASSERT_TRUE(page) << c.host;
    EXPECT_EQ(page->status, c.status) << c.host;
    // A foreign request learns no state, and its callback does not end the flow.
    if (c.status == 403) {
      EXPECT_EQ(page->body.find("state="), std::string::npos) << c.host;
      auto cb = client.Get(flow.Path("/callback?state=x"), httplib::Headers{{"Host", c.host}});
      ASSERT_TRUE(cb);
      EXPECT_EQ(cb->status, 403) << c.host;
    }
  }
  EXPECT_FALSE(flow.Ended(50ms));
}

TEST_F(ManifestFlow, PortSetting) {
  const int fixed = freePort();
  struct Case {
    std::string value;
    int port;  // 0: any free port
  };
  for (const Case& c : {Case{std::to_string(fixed), fixed}, Case{"0", 0}, Case{"70000", 0}}) {
    sshtest::ScopedEnv env{{"VORL_INSTALL_CALLBACK_PORT", c.value}};
    RunningFlow flow(gh.URL());
    const int port = flow.WaitPort();
    ASSERT_GT(port, 0) << c.value << ": " << flow.Text();
    if (c.port) {
      EXPECT_EQ(port, c.port) << c.value;
    }
    httplib::Client client("127.0.0.1", port);
    auto page = client.Get(flow.Path("/create"));
    ASSERT_TRUE(page) << c.value;
    EXPECT_NE(page->body.find("http://localhost:" + std::to_string(port) + flow.Path("/callback")),
              std::string::npos);
    client.Get(flow.Path("/callback?state=x"));
    EXPECT_FALSE(flow.Result());
  }
}

TEST_F(ManifestFlow, BusyPortFailsToStart) {
  // Listen on a port, then ask for it.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{holder};
  sshtest::ScopedEnv env{{"VORL_INSTALL_CALLBACK_PORT", std::to_string(port)}};
  core::Output out([](std::string_view) {}, [](std::string_view) {});
  auto r = RunManifestFlow(core::Context::Background(), out, gh.URL(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "starting callback server: listen tcp 127.0.0.1:" + std::to_string(port) +
                                     ": bind: address already in use");
}

TEST_F(ManifestFlow, CancelledContextEndsTheWait) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  RunningFlow flow(gh.URL(), {}, ctx);
  const int port = flow.WaitPort();
  ASSERT_GT(port, 0);
  cancel();
  auto r = flow.Result();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrCanceled())) << r.error().message();
  EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get(flow.Path("/create")));
}

TEST_F(ManifestFlow, OpensTheBrowserWithTheAddress) {
  sshtest::TempDir bin("vgh-bin-");
  // A stand-in opener that records its arguments.
  sshtest::WriteText(bin.file("xdg-open"),
                     "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " + bin.file("args") + "\n", 0755);
  sshtest::ScopedEnv env{{"PATH", bin.path() + ":/usr/bin:/bin"}};
  RunningFlow flow(gh.URL());
  for (int i = 0; i < 500 && !sshtest::ReadText(bin.file("args")).value_or("").ends_with("/create\n"); ++i)
    std::this_thread::sleep_for(10ms);
  const auto args = sshtest::ReadText(bin.file("args")).value_or("");
  static const std::regex re(R"(1\nhttp://localhost:(\d+)(/[0-9a-f]{32})/create\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(args, m, re)) << args;
  EXPECT_EQ(flow.Text(), "");
  httplib::Client("127.0.0.1", std::stoi(m[1])).Get(std::string(m[2]) + "/callback?state=x");
  EXPECT_FALSE(flow.Result());
}

}  // namespace
}  // namespace vorl::githubapp
