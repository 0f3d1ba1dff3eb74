// The manifest flow driven by a real browser: headless Chromium opens the
// local "/create" page, the page posts the manifest to the GitHub stand-in,
// the stand-in sends the browser back to "/callback" with a code, and the
// flow exchanges it. Runs in a private network namespace, so Chromium can
// reach nothing but loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "core/build_info.h"
#include "core/process.h"
#include "githubapp/githubapp.h"
#include "support/github_standin.h"
#include "support/headless_browser.h"
#include "support/netns.h"
#include "support/sshd.h"

namespace vorl::githubapp {
namespace {

const bool g_inNamespace = netns::EnterPrivateNetwork();

using namespace std::chrono_literals;

// Chromium's start-up is slow on a loaded 2-core machine; this bounds a
// wait, it is not a delay.
constexpr auto kBrowserLimit = 90s;

using Browser = test::HeadlessBrowser;
using test::kChromium;

class BrowserManifestFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0)
      GTEST_SKIP() << kChromium << " is missing: install the Debian package chromium (scripts/install-deps)";
    if (!g_inNamespace) GTEST_SKIP() << "no private network namespace: " << netns::PrivateNetworkError();
  }
  void TearDown() override {
    if (browser) {
      const auto alive = browser->Stop();
      EXPECT_TRUE(alive.empty()) << alive.size() << " Chromium processes outlived the kill of their group";
    }
  }

  // Starts the flow and, once it has printed its address, the browser on it.
  void start(std::vector<std::string> callbacks) {
    auto [ctx, c] = core::WithCancel(core::Context::Background());
    cancel = c;
    result = std::async(std::launch::async, [this, ctx = ctx, callbacks] {
      return RunManifestFlow(ctx, out, gh.URL(), callbacks);
    });
    static const std::regex re(R"(http://localhost:(\d+)(/[0-9a-f]{32})/create)");
    std::smatch m;
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu);
        if (std::regex_search(printed, m, re)) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(m.empty()) << "the flow printed no address";
    port = std::stoi(m[1]);
    secret = m[2];
    browser = std::make_unique<Browser>(m[0], tmp.file("chromium"));
    ASSERT_TRUE(browser->started()) << browser->startError();
  }
  core::Result<ManifestCredentials> finish() {
    if (result.wait_for(kBrowserLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the browser did not reach /callback within " << kBrowserLimit.count()
                    << " s; Chromium's stderr:\n"
                    << browser->err();
      cancel();
    }
    return result.get();
  }

  testsupport::GitHubStandin gh;
  sshtest::TempDir tmp{"vghb-"};
  sshtest::ScopedEnv env{{"VORL_GITHUB_URL", gh.URL()},
                         {"VORL_GITHUB_API_URL", gh.URL()},
                         {"VORL_INSTALL_CALLBACK_PORT", std::nullopt},
                         {"PATH", "/nonexistent"}};
  std::mutex mu;
  std::string printed;
  core::Output out{[this](std::string_view s) {
                     std::lock_guard lock(mu);
                     printed += s;
                   },
                   [](std::string_view) {}};
  int port = 0;
  std::string secret;  // the address's first component
  core::CancelFunc cancel = [] {};
  std::future<core::Result<ManifestCredentials>> result;
  std::unique_ptr<Browser> browser;
};

TEST_F(BrowserManifestFlow, BrowserPostsTheManifestAndTheCallbackBringsTheCredentials) {
  // A callback address with every character the page has to escape in its
  // hidden input (the JSON's own quotes included).
  ASSERT_NO_FATAL_FAILURE(start({R"(https://o'k&"<v>".example/auth/github)"}));
  gh.SetConversion(
      {201, gh.DefaultCredentials("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n")});
  auto creds = finish();
  ASSERT_TRUE(creds) << creds.error().message() << "\nChromium's stderr:\n" << browser->err();
  EXPECT_EQ(creds->ID, 4242);
  EXPECT_EQ(creds->ClientID, "Iv1.4242abcd");
  EXPECT_EQ(creds->ClientSecret, "s3cr3t");
  EXPECT_EQ(creds->PEM, "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");
  EXPECT_EQ(creds->owner.Login, "octocat");

  const auto creations = gh.Creations();
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(creations[0].path, "/settings/apps/new");
  EXPECT_TRUE(std::regex_match(creations[0].state, std::regex("[0-9a-f]{32}"))) << creations[0].state;
  // Byte for byte what the browser decoded from the hidden input.
  EXPECT_EQ(creations[0].manifest,
            fmt::format(
                R"({{"name":"My Vorl Server","url":"{}","redirect_url":"http://localhost:{}{}/callback",)"
                R"("callback_urls":["https://o'k\u0026\"\u003cv\u003e\".example/auth/github"],"public":true,)"
                R"("default_permissions":{{"contents":"write","metadata":"read","workflows":"write"}},)"
                R"("default_events":[]}})",
                core::HomepageURL(), port, secret));
  // The code from the redirect was exchanged once.
  int exchanges = 0;
  for (const auto& s : gh.Log())
    if (s.path == "/app-manifests/code-1234/conversions") ++exchanges;
  EXPECT_EQ(exchanges, 1);
}

TEST_F(BrowserManifestFlow, CallbackWithAnotherStateEndsTheFlow) {
  gh.SetRedirect("code-1234", "00000000000000000000000000000000");
  ASSERT_NO_FATAL_FAILURE(start({}));
  auto r = finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "CSRF state mismatch");
  ASSERT_EQ(gh.Creations().size(), 1u);
  EXPECT_NE(gh.Creations()[0].manifest.find(R"("callback_urls":[],)"), std::string::npos);
  for (const auto& s : gh.Log())
    EXPECT_NE(s.path, "/app-manifests/code-1234/conversions") << "a code was exchanged";
}

}  // namespace
}  // namespace vorl::githubapp
