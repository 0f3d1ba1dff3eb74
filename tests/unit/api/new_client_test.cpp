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

// Moves the home and XDG directories into a new temporary directory and clears the token variables
// and the server override, so the login of whoever runs the tests cannot leak in. Environment and
// override belong to the whole process, so TearDown puts the variables back and clears the
// override.
class NewClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp fills in the X's in place.
    char tmpl[] = "/tmp/vorl-api-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Saves copies, since setenv may invalidate the pointer getenv returned. nullopt stands for
    // "was not set", which TearDown must restore with unsetenv rather than with an empty value.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", kTokenVar, kServerVar}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // The config and state directories are only named here, not created, which lets a later test
    // check that nothing was written.
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
    unsetenv(kTokenVar);
    unsetenv(kServerVar);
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
  // The message carries a "loading host config" prefix, yet Is still finds the underlying error,
  // so callers can test for the cause without comparing text.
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
  // This server has no token, so a NewClient that ignored the override would fail instead of
  // quietly passing.
  ASSERT_TRUE(config::AddServer("a.example.com", "https://a.example.com"));  // now active

  SetServerOverride("b.example.com");
  auto c = NewClient();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->BaseURL(), "http://b.example.com");
  EXPECT_EQ(c->Token(), "tb");

  SetServerOverride("nowhere.example.com");
  // An unknown override is an error; it must not fall back to the active a.example.com.
  auto bad = NewClient();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "loading server config for nowhere.example.com: server not found: nowhere.example.com");
  EXPECT_TRUE(bad.error().Is(config::ErrServerNotFound()));
}

TEST_F(NewClientTest, ClientFromConfigTalksToTheStandin) {
  test::PlatformStandin standin(test::PlatformStandin::DefaultOptions());
  // Follows the whole path once: the URL and token stored in the configuration must be enough for
  // a real request to be accepted.
  ASSERT_TRUE(config::AddServer(standin.HostPort(), standin.URL()));
  ASSERT_TRUE(config::SetServerAuth(standin.HostPort(), standin.Token(), "demo", std::nullopt, std::nullopt));
  auto c = NewClient();
  ASSERT_TRUE(c) << c.error().message();
  auto me = c->GetMe();
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(me->Login, "demo");
}

// ---- the environment's token ----------------------------------------------------

void setOrUnset(const char* name, const std::optional<std::string>& v) {
  // Keeps the two cases apart that the table needs: nullopt removes the variable, while "" leaves
  // it set but empty.
  if (v)
    setenv(name, v->c_str(), 1);
  else
    unsetenv(name);
}

// EnvironmentToken has three outcomes, and each row picks one: an error when wantError is filled,
// success without a value when wantHost is nullopt, and otherwise a host, URL and token.
TEST_F(NewClientTest, EnvironmentTokenReadsBothVariablesOrNeither) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt token, server;
    Opt wantHost, wantURL, wantToken;  // wantHost nullopt with wantError empty: no environment token
    std::string wantError;
  };
  const std::string missingServer =
      "VORL_TOKEN is set but VORL_SERVER is not: set VORL_SERVER to the URL of the server that issued the "
      "token";
  const Case cases[] = {
      {{}, {}, {}, {}, {}, ""},
      {"", "", {}, {}, {}, ""},  // empty counts as unset
      {"tok", {}, {}, {}, {}, missingServer},
      {"tok", "", {}, {}, {}, missingServer},
      {{},
       "https://vorl.example.com",
       {},
       {},
       {},
       "VORL_SERVER is set but VORL_TOKEN is not: set both, or "
       "neither to use the logins in the configuration"},
      {"tok", "https://vorl.example.com/", "vorl.example.com", "https://vorl.example.com", "tok", ""},
      {"tok", "vorl.example.com:8443", "vorl.example.com:8443", "https://vorl.example.com:8443", "tok", ""},
      {"tok", "HTTP://127.0.0.1:8080/api?x#y", "127.0.0.1:8080", "http://127.0.0.1:8080", "tok", ""},
      {" tok\n", "https://a.example", "a.example", "https://a.example", "tok", ""},  // a file's line break
      {"tok",
       "ftp://a.example",
       {},
       {},
       {},
       "VORL_SERVER is not a server URL (https://host[:port]): \"ftp://a.example\""},
      {"tok",
       "https://me@a.example",
       {},
       {},
       {},
       "VORL_SERVER is not a server URL (https://host[:port]): \"https://me@a.example\""},
      {"tok", "https://", {}, {}, {}, "VORL_SERVER is not a server URL (https://host[:port]): \"https://\""},
      {"se cret", "https://a.example", {}, {}, {}, "VORL_TOKEN holds white space or control characters"},
      {"se\r\nX-Injected: 1",
       "https://a.example",
       {},
       {},
       {},
       "VORL_TOKEN holds white space or control characters"},
  };
  for (const auto& c : cases) {
    // Both variables are written for every row, so no value of the row before can carry over.
    setOrUnset(kTokenVar, c.token);
    setOrUnset(kServerVar, c.server);
    const std::string label = c.token.value_or("<unset>") + " / " + c.server.value_or("<unset>");
    auto env = EnvironmentToken();
    // Errors are checked first, because such rows also leave wantHost empty and would otherwise
    // look like "no token".
    if (!c.wantError.empty()) {
      ASSERT_FALSE(env) << label;
      EXPECT_EQ(env.error().message(), c.wantError) << label;
      continue;
    }
    ASSERT_TRUE(env) << label << ": " << env.error().message();
    if (!c.wantHost) {
      EXPECT_FALSE(env->has_value()) << label;
      continue;
    }
    ASSERT_TRUE(env->has_value()) << label;
    EXPECT_EQ((*env)->Host, *c.wantHost) << label;
    EXPECT_EQ((*env)->URL, *c.wantURL) << label;
    EXPECT_EQ((*env)->Token, *c.wantToken) << label;
  }
}

// No server was added, so host, URL and token can only come from the two variables. The last check
// proves that neither NewClient nor CurrentServer created the config directory on the way.
TEST_F(NewClientTest, EnvironmentTokenNeedsNoConfigurationAndWritesNone) {
  setenv(kTokenVar, "env-tok", 1);
  setenv(kServerVar, "http://127.0.0.1:9/", 1);
  auto c = NewClient();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->BaseURL(), "http://127.0.0.1:9");
  EXPECT_EQ(c->Token(), "env-tok");
  auto s = CurrentServer();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->FromEnvironment);
  EXPECT_EQ(s->Host, "127.0.0.1:9");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/config"));
}

// The environment's token goes to its own server only; any other server,
// active or named with --server, gets its stored login or nothing.
TEST_F(NewClientTest, EnvironmentTokenStaysWithItsServer) {
  // Sets up a clash: b has a stored login, while a is active without one and has a stored URL that
  // differs from VORL_SERVER. The resulting BaseURL therefore tells which source was used.
  ASSERT_TRUE(config::AddServer("b.example.com", "https://b.example.com"));
  ASSERT_TRUE(config::SetServerAuth("b.example.com", "stored-b", "demo", std::nullopt, std::nullopt));
  ASSERT_TRUE(config::AddServer("a.example.com", "https://stale.example.com"));  // active, with no token
  setenv(kTokenVar, "env-tok", 1);
  setenv(kServerVar, "https://a.example.com", 1);

  struct Case {
    std::string override;
    std::string wantURL, wantToken;
  };
  const Case cases[] = {
      {"", "https://a.example.com", "env-tok"},               // the environment over the active server
      {"a.example.com", "https://a.example.com", "env-tok"},  // the same server named: not the entry's URL
      {"b.example.com", "https://b.example.com", "stored-b"},
  };
  for (const auto& c : cases) {
    // The variables stay the same for all rows; only the override changes, so any difference in
    // the result comes from it.
    SetServerOverride(c.override);
    auto client = NewClient();
    ASSERT_TRUE(client) << c.override << ": " << client.error().message();
    EXPECT_EQ(client->BaseURL(), c.wantURL) << c.override;
    EXPECT_EQ(client->Token(), c.wantToken) << c.override;
  }
  // A configured server without a login does not fall back to the token.
  ASSERT_TRUE(config::AddServer("c.example.com", "https://c.example.com"));
  // The variables still name a.example.com, so the error shows that the token is tied to its host
  // and not used for whichever server lacks a login.
  SetServerOverride("c.example.com");
  auto none = NewClient();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "not authenticated on c.example.com. Run 'vorl login' to authenticate");
}

}  // namespace
}  // namespace vorl::api
