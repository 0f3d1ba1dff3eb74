// NewClient: which server, which URL and token, and its three failures, with
// the configuration in a private temporary home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "api/client.h"
#include "api/globals.h"
#include "config/config.h"
#include "support/standin.h"

namespace vorl::api {
namespace {

class NewClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorl-api-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
    SetServerOverride("");
  }
  void TearDown() override {
    SetServerOverride("");
    for (const auto& [name, v] : saved_) {
      if (v)
        setenv(name.c_str(), v->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(NewClientTest, NoConfiguration) {
  auto c = NewClient();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "loading host config: no active server configured. Run 'vorl login <url>' to authenticate with a "
            "server");
  EXPECT_TRUE(c.error().Is(config::ErrNoActiveServer()));
}

TEST_F(NewClientTest, ActiveServerWithAndWithoutToken) {
  ASSERT_TRUE(config::AddServer("vorl.example.com:8443", "vorl.example.com:8443/"));
  auto unauth = NewClient();
  ASSERT_FALSE(unauth);
  EXPECT_EQ(unauth.error().message(),
            "not authenticated on vorl.example.com:8443. Run 'vorl login' to authenticate");

  ASSERT_TRUE(config::SetServerAuth("vorl.example.com:8443", "tok", "demo", std::nullopt, std::nullopt));
  auto c = NewClient();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->BaseURL(), "https://vorl.example.com:8443");
  EXPECT_EQ(c->Token(), "tok");
  EXPECT_EQ(c->Timeout(), std::chrono::seconds(120));
}

TEST_F(NewClientTest, OverrideSelectsAnotherServer) {
  ASSERT_TRUE(config::AddServer("b.example.com", "http://b.example.com//"));
  ASSERT_TRUE(config::SetServerAuth("b.example.com", "tb", "demo", std::nullopt, std::nullopt));
  ASSERT_TRUE(config::AddServer("a.example.com", "https://a.example.com"));  // now active

  SetServerOverride("b.example.com");
  auto c = NewClient();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->BaseURL(), "http://b.example.com");
  EXPECT_EQ(c->Token(), "tb");

  SetServerOverride("nowhere.example.com");
  auto bad = NewClient();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "loading server config for nowhere.example.com: server not found: nowhere.example.com");
  EXPECT_TRUE(bad.error().Is(config::ErrServerNotFound()));
}

TEST_F(NewClientTest, ClientFromConfigTalksToTheStandin) {
  test::PlatformStandin standin(test::PlatformStandin::DefaultOptions());
  ASSERT_TRUE(config::AddServer(standin.HostPort(), standin.URL()));
  ASSERT_TRUE(config::SetServerAuth(standin.HostPort(), standin.Token(), "demo", std::nullopt, std::nullopt));
  auto c = NewClient();
  ASSERT_TRUE(c) << c.error().message();
  auto me = c->GetMe();
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(me->Login, "demo");
}

}  // namespace
}  // namespace vorl::api
