// The manifest text GitHub receives, the form page that carries it, and the
// settings that place GitHub and the loopback server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/build_info.h"
#include "githubapp/githubapp.h"
#include "support/sshd.h"

namespace vorl::githubapp {
namespace {

TEST(Manifest, ExactTextInFieldOrder) {
  struct Case {
    const char* name;
    int port;
    std::vector<std::string> callbacks;
    std::string callbackJSON;
  };
  const Case cases[] = {
      {"no platform host yet", 8123, {}, "[]"},
      {"platform host",
       41000,
       {"https://vorl.example.com/auth/github"},
       R"(["https://vorl.example.com/auth/github"])"},
      // <, > and & become \u escapes (HTML-safe JSON); quotes and backslashes
      // get JSON's own escapes.
      {"characters HTML and JSON care about",
       1,
       {"https://a&b<c>'d\"e\\f/auth/github"},
       R"(["https://a\u0026b\u003cc\u003e'd\"e\\f/auth/github"])"},
  };
  for (const auto& c : cases) {
    auto text = marshalManifest(BuildManifest(c.port, "/0a1b2c3d4e5f60718293a4b5c6d7e8f9", c.callbacks));
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(
        *text,
        fmt::format(
            R"({{"name":"My Vorl Server","url":"{}","redirect_url":"http://localhost:{}/0a1b2c3d4e5f60718293a4b5c6d7e8f9/callback",)"
            R"("callback_urls":{},"public":true,"default_permissions":{{"contents":"write",)"
            R"("metadata":"read","workflows":"write"}},"default_events":[]}})",
            core::HomepageURL(), c.port, c.callbackJSON))
        << c.name;
  }
}

TEST(Manifest, HookAttributesOnlyWhenPresentAndPermissionsSorted) {
  AppManifest m = BuildManifest(9, "/s", {});
  m.Hook = HookAttributes{"https://h.example/hook", true};
  m.DefaultPermissions = {{"workflows", "write"}, {"contents", "write"}, {"metadata", "read"}};
  auto text = marshalManifest(m);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(fmt::format(
                R"("url":"{}","hook_attributes":{{"url":"https://h.example/hook","active":true}},)"
                R"("redirect_url")",
                core::HomepageURL())),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find(R"("default_permissions":{"contents":"write","metadata":"read","workflows":"write"})"),
            std::string::npos)
      << *text;
}

TEST(ManifestFormHTML, HiddenInputEscapesEveryHTMLCharacter) {
  const std::string html =
      ManifestFormHTML("https://gh.example/organizations/acme", "0123abcd", R"({"a":"&'<>\""})");
  EXPECT_NE(
      html.find(
          R"(<input type="hidden" name="manifest" value="{&#34;a&#34;:&#34;&amp;&#39;&lt;&gt;\&#34;&#34;}">)"),
      std::string::npos)
      << html;
  EXPECT_NE(
      html.find(
          R"(<form id="manifest-form" method="post" action="https://gh.example/organizations/acme/settings/apps/new?state=0123abcd">)"),
      std::string::npos)
      << html;
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>")) << html;
  EXPECT_NE(html.find("<title>Creating Vorl GitHub App...</title>"), std::string::npos);
  EXPECT_NE(html.find("<p>Redirecting to GitHub to create your Vorl app...</p>"), std::string::npos);
  EXPECT_NE(html.find(R"(document.getElementById("manifest-form").submit())"), std::string::npos);
}

TEST(Settings, CallbackPort) {
  struct Case {
    std::optional<std::string> value;
    int port;
  };
  const Case cases[] = {
      {std::nullopt, 0}, {"8123", 8123}, {"1", 1},           {"65535", 65535}, {"0", 0},
      {"70000", 0},      {"65536", 0},   {"-5", 0},          {"abc", 0},       {"80x", 0},
      {"", 0},           {" 8123", 0},   {"99999999999", 0},
  };
  for (const auto& c : cases) {
    sshtest::ScopedEnv env{{"VORL_INSTALL_CALLBACK_PORT", c.value}};
    EXPECT_EQ(CallbackPort(), c.port) << (c.value ? *c.value : "unset");
  }
}

}  // namespace
}  // namespace vorl::githubapp
