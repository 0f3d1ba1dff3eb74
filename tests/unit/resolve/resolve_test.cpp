// Vorl resolution: the bucket choice, labels, the host argument, ids, and
// the API-backed paths against the in-process platform stand-in.
#include "resolve/resolve.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "api/client.h"
#include "support/standin.h"
#include "tui/program.h"

namespace vorl::resolve {
namespace {

api::Vorl V(std::string name, std::string repo, std::string status = "running") {
  api::Vorl v;
  v.ID = name + "-id";
  v.Name = std::move(name);
  v.GithubRepoOwner = "acme";
  v.GithubRepo = std::move(repo);
  v.Status = std::move(status);
  return v;
}

std::vector<std::string> names(const std::vector<api::Vorl>& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(v.Name);
  return out;
}

// Server order matters: results keep it, and a vorl may sit in several
// buckets.
const std::vector<api::Vorl> kFixture = {
    V("web", "shop"),         // exact "web"; repository "shop"
    V("web-api", "backend"),  // prefix "web"
    V("Web-ui", "frontend"),  // prefix "web", case-insensitively
    V("api", "web"),          // repository "web"
    V("shop-1", "tools"),     // prefix "shop"
    V("docs", "handbook"),    // repository "handbook"
    V("handbook-x", "misc"),  // prefix "handbook"
    V("webby", "webby"),      // neither a prefix of "web" nor its repository
};

TEST(MatchVorls, FirstNonEmptyBucketDecides) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"web", {"web"}},              // exact beats two prefixes and a repository
      {"WEB", {"web"}},              // case-insensitive
      {"web-api", {"web-api"}},      // exact on a hyphenated name
      {"shop", {"shop-1"}},          // prefix beats the repository match of "web"
      {"handbook", {"handbook-x"}},  // prefix beats repository
      {"frontend", {"Web-ui"}},      // repository only
      {"backend", {"web-api"}},
      {"we", {}},  // a bare prefix without hyphen is no match
      {"nothing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(matchVorls(kFixture, c.input)), c.want) << c.input;
}

TEST(MatchVorls, SeveralPrefixMatchesAreAllOfferedInServerOrder) {
  std::vector<api::Vorl> list = {V("svc-b", "x"), V("other", "svc"), V("svc-a", "y")};
  EXPECT_EQ(names(matchVorls(list, "svc")), (std::vector<std::string>{"svc-b", "svc-a"}));
  std::vector<api::Vorl> repos = {V("a", "tool"), V("b", "Tool")};
  EXPECT_EQ(names(matchVorls(repos, "tool")), (std::vector<std::string>{"a", "b"}));
}

TEST(VorlLabel, DisplayNameWhenPresentAndNonEmpty) {
  auto v = V("web", "shop", "stopped");
  EXPECT_EQ(vorlLabel(v), "web  (stopped)  acme/shop");
  v.DisplayName = "";
  EXPECT_EQ(vorlLabel(v), "web  (stopped)  acme/shop");
  v.DisplayName = "Web Shop";
  EXPECT_EQ(vorlLabel(v), "Web Shop  (stopped)  acme/shop");
}

TEST(ResolveHostFromArg, Table) {
  struct Case {
    std::string arg, host, url;
  } cases[] = {
      {"vorl.example.com", "vorl.example.com", "https://vorl.example.com"},
      {"vorl.example.com:8443", "vorl.example.com:8443", "https://vorl.example.com:8443"},
      {"https://vorl.example.com", "vorl.example.com", "https://vorl.example.com"},
      {"https://vorl.example.com:8443/some/path?q=1", "vorl.example.com:8443",
       "https://vorl.example.com:8443"},
      {"http://127.0.0.1:8080/x", "127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"HTTP://Host.example", "Host.example", "http://Host.example"},
      {"https://user:pw@vorl.example.com/", "vorl.example.com", "https://vorl.example.com"},
      {"https://[::1]:9000/", "[::1]:9000", "https://[::1]:9000"},
      {"://vorl.example.com", "vorl.example.com", "https://vorl.example.com"},
      // Unparsable URLs are taken as they are.
      {"https://", "https://", "https://https://"},
      {"https://host:port", "https://host:port", "https://https://host:port"},
      {"1http://host", "1http://host", "https://1http://host"},
  };
  for (const auto& c : cases) {
    auto got = resolveHostFromArg(c.arg);
    EXPECT_EQ(got.host, c.host) << c.arg;
    EXPECT_EQ(got.url, c.url) << c.arg;
  }
}

TEST(GenerateID, VersionFourUUIDs) {
  static const std::regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = generateID();
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(std::regex_match(*id, uuid4)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// ---- against the stand-in -------------------------------------------------------

class ResolveAPI : public ::testing::Test {
 protected:
  test::PlatformStandin standin;
  api::Client client{standin.URL(), standin.Token()};
  std::string captured;
  core::Output out{[this](std::string_view s) { captured += s; },
                   [this](std::string_view s) { captured += s; }};

  std::string add(std::string name, std::string repo, std::string status) {
    standin::VorlSeed s;
    s.name = std::move(name);
    s.repo = std::move(repo);
    s.status = std::move(status);
    return standin->AddVorl(s);
  }
  int getVorlCalls(const std::string& id) {
    int n = 0;
    for (const auto& r : standin->Requests())
      if (r.method == "GET" && r.path == "/api/v1/vorls/" + id) ++n;
    return n;
  }
};

TEST_F(ResolveAPI, UUIDIsFetchedAsTyped) {
  auto id = add("web", "shop", "running");
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto v = resolveWithDisambiguation(client, upper, out);
  // The stand-in's ids are lower-case, so the upper-case id is not found —
  // what matters is that it went to GetVorl unchanged, not to the list.
  auto req = standin->LastRequest("GET", "/api/v1/vorls/" + upper);
  EXPECT_TRUE(req.has_value());
  EXPECT_FALSE(standin->LastRequest("GET", "/api/v1/vorls").has_value());
  auto lower = resolveWithDisambiguation(client, id, out);
  ASSERT_TRUE(lower.has_value()) << lower.error().message();
  EXPECT_EQ(lower->Name, "web");
  EXPECT_EQ(captured, "");  // no terminal: the spinner prints nothing
}

TEST_F(ResolveAPI, NamesAndErrors) {
  add("web", "shop", "running");
  add("web-api", "backend", "stopped");
  auto exact = resolveOrPickVorl(client, {"web"}, {"stopped"}, out);  // the filter is not applied to a name
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  EXPECT_EQ(exact->Name, "web");
  auto missing = resolveWithDisambiguation(client, "Nope", out);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "vorl not found: Nope");
}

TEST_F(ResolveAPI, PickerFilterAndItsMessages) {
  auto none = pickVorlInteractive(client, {}, out);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no vorls found. Create one with: vorl create <owner/repo>");

  add("a", "r1", "stopped");
  add("b", "r2", "running");
  auto noneRunning = pickVorlInteractive(client, {"creating", "error"}, out);
  ASSERT_FALSE(noneRunning.has_value());
  EXPECT_EQ(noneRunning.error().message(), "no creating/error vorls found");
  // Exactly one left after filtering: returned without a question.
  auto one = resolveOrPickVorl(client, {}, {"running"}, out);
  ASSERT_TRUE(one.has_value()) << one.error().message();
  EXPECT_EQ(one->Name, "b");
  // The comparison is exact: "Running" is not "running".
  EXPECT_FALSE(pickVorlInteractive(client, {"Running"}, out).has_value());
}

TEST_F(ResolveAPI, PickerWithoutTerminalFailsAtOnceNamingTheArgument) {
  add("a", "r1", "running");
  add("b", "r2", "running");
  add("svc-1", "x", "running");
  add("svc-2", "y", "running");
  auto stopped = add("s", "x", "stopped");
  // A question needs both ends: keys typed on a terminal are no use when
  // the picker would be drawn into a file (vorl describe > out.txt).
  struct Case {
    const char* name;
    bool in, out;
  } cases[] = {
      {"output redirected", true, false},
      {"input redirected", false, true},
      {"neither a terminal", false, false},
  };
  for (const auto& c : cases) {
    std::string drawn;
    core::Output streams([&](std::string_view s) { drawn += s; }, [&](std::string_view s) { drawn += s; },
                         core::Output::Streams{.inIsTerminal = c.in, .outIsTerminal = c.out});
    auto r = pickVorlInteractive(client, {}, streams);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(tui::ErrNoTerminal())) << c.name;
    EXPECT_EQ(r.error().message(),
              "no vorl given and no terminal to pick one: pass the vorl name as an argument")
        << c.name;
    auto amb = resolveWithDisambiguation(client, "svc", streams);
    ASSERT_FALSE(amb.has_value()) << c.name;
    EXPECT_EQ(amb.error().message(),
              "\"svc\" matches 2 vorls and there is no terminal to pick one: pass the full vorl name or id")
        << c.name;
    api::Vorl v;
    v.ID = stopped;
    v.Name = "s";
    auto start = promptStartVorl(client, v, streams);
    ASSERT_FALSE(start.has_value()) << c.name;
    EXPECT_TRUE(start.error().Is(tui::ErrNoTerminal())) << c.name;
    EXPECT_EQ(start.error().message(),
              "vorl 's' is stopped and there is no terminal to ask: start it with 'vorl start s'")
        << c.name;
    // Nothing but the spinner (a plain line at most) reached the output.
    EXPECT_EQ(drawn.find("Select a vorl"), std::string::npos) << c.name << ": " << drawn;
  }
}

TEST(VorlLabel, ShowsControlCharactersFromTheServer) {
  api::Vorl v = V("web\x1b]0;x\x07", "shop\r");
  v.Status = "run\x1b[2Jning";
  EXPECT_EQ(vorlLabel(v), "web\\x1b]0;x\\x07  (run\\x1b[2Jning)  acme/shop\\r");
  v.DisplayName = "Shop\nUI";
  EXPECT_EQ(vorlLabel(v), "Shop\\nUI  (run\\x1b[2Jning)  acme/shop\\r");
}

TEST_F(ResolveAPI, ReadinessWait) {
  using namespace std::chrono_literals;
  auto running = add("r", "x", "running");
  auto d = waitForVorlReady(client, running, 1s, 1ms);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->Status, "running");
  EXPECT_EQ(getVorlCalls(running), 1);  // the first poll is immediate

  auto broken = add("e", "x", "error");
  auto e = waitForVorlReady(client, broken, 1s, 1ms);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "vorl entered error state");

  auto stopped = add("s", "x", "stopped");
  auto t = waitForVorlReady(client, stopped, 30ms, 5ms);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "timed out waiting for vorl to start (0s)");
  EXPECT_GE(getVorlCalls(stopped), 2);  // it kept polling through the other status

  auto gone = waitForVorlReady(client, "00000000-0000-4000-8000-000000000000", 1s, 1ms);
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().As<api::ApiError>(), nullptr);  // API errors end the wait unchanged
}

}  // namespace
}  // namespace vorl::resolve
