// vorl list --all-servers: every logged-in server asked at once, each stand-in
// a real HTTP server on loopback.
#include <gmock/gmock.h>

#include <chrono>
#include <sstream>

#include "core/strings.h"
#include "fixture.h"

namespace vorl::vorlstest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The fixture's stand-in is the active server; two more are logged in.
class AllServers : public VorlsTest {
 protected:
  void SetUp() override {
    VorlsTest::SetUp();
    login(second);
    login(third);
    login(standin);  // stays the active server
  }
  static std::string seed(vorl::test::PlatformStandin& s, const std::string& name) {
    standin::VorlSeed v;
    v.name = name;
    v.repo = name;
    return s->AddVorl(v);
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The limit is ten of the command's seconds; this makes it `limit`.
  static std::map<std::string, std::string> limitOf(std::chrono::milliseconds limit) {
    return {{"VORL_TEST_TIME_SCALE", std::to_string(limit.count() / 10)}};
  }

  vorl::test::PlatformStandin second, third;
};

TEST_F(AllServers, OneTableWithTheServerOfEachVorl) {
  addVorl("alpha-0001", "running", "Alpha", "alpha");
  seed(second, "beta-0002");
  seed(third, "gamma-0003");
  auto r = run({"list", "--all-servers"}, limitOf(10s));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto rows = lines(r.out);
  ASSERT_EQ(rows.size(), 4u) << r.out;
  EXPECT_THAT(rows[0], ::testing::MatchesRegex("SERVER +NAME +DISPLAY NAME +STATUS +REPO *"));
  // In host order, each row with its own server.
  std::map<std::string, std::string> serverOf = {
      {"alpha-0001", standin.HostPort()}, {"beta-0002", second.HostPort()}, {"gamma-0003", third.HostPort()}};
  std::vector<std::string> hosts;
  for (size_t i = 1; i < rows.size(); ++i) {
    auto f = core::Fields(rows[i]);
    ASSERT_GE(f.size(), 2u) << rows[i];
    ASSERT_TRUE(serverOf.contains(f[1])) << rows[i];
    EXPECT_EQ(f[0], serverOf[f[1]]) << rows[i];
    hosts.push_back(f[0]);
  }
  EXPECT_TRUE(std::is_sorted(hosts.begin(), hosts.end())) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Alpha"));
}

TEST_F(AllServers, JsonRecordsCarryTheirServer) {
  auto a = addVorl("alpha-0001", "running");
  auto b = seed(second, "beta-0002");
  auto r = run({"list", "--all-servers", "--json"}, limitOf(10s));
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = json::parse(r.out);
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 2u) << r.out;
  std::map<std::string, std::string> got;
  for (const auto& rec : j) {
    got[rec["id"]] = rec["server"];
    EXPECT_TRUE(rec.contains("githubRepo")) << rec.dump();  // the API's record, with one key added
  }
  EXPECT_EQ(got[a], standin.HostPort());
  EXPECT_EQ(got[b], second.HostPort());
}

// One server answers only after the limit: the others are listed in about
// the limit's time (not the sum of every server's time), and the late one is
// named in one warning line.
TEST_F(AllServers, ASlowServerIsNamedAndTheOthersListedWithinTheLimit) {
  constexpr auto limit = 3s;
  addVorl("alpha-0001", "running");
  seed(second, "beta-0002");
  seed(third, "gamma-0003");
  second->SetLatency(2500ms);  // within the limit, but one after the other would exceed it
  third->SetLatency(limit + 3s);
  const auto start = std::chrono::steady_clock::now();
  auto r = run({"list", "--all-servers"}, limitOf(limit));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(took, limit + 1500ms);
  EXPECT_THAT(r.out, HasSubstr("alpha-0001"));
  EXPECT_THAT(r.out, HasSubstr("beta-0002"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("gamma-0003")));
  EXPECT_EQ(r.err, "Warning: could not list the vorls of " + third.HostPort() + ": no answer within 3s\n");
}

TEST_F(AllServers, FailsOnlyWhenNoServerAnswered) {
  addVorl("alpha-0001", "running");
  second->SetFailure("GET /api/v1/vorls", 500);
  third->SetToken("another-token");  // the stored token has expired
  auto some = run({"list", "--all-servers"}, limitOf(10s));
  ASSERT_EQ(some.status, 0) << some.err;
  EXPECT_THAT(some.out, HasSubstr("alpha-0001"));
  // In host order, each with the first line of its error.
  std::map<std::string, std::string> warnings = {
      {second.HostPort(), "API error (500): injected failure"},
      {third.HostPort(), "API error (401): Invalid or expired token"}};
  std::string want;
  for (const auto& [host, why] : warnings)
    want += "Warning: could not list the vorls of " + host + ": " + why + "\n";
  EXPECT_EQ(some.err, want);

  standin->SetFailure("GET /api/v1/vorls", 503);
  for (auto args : {std::vector<std::string>{"list", "--all-servers"},
                    std::vector<std::string>{"list", "--all-servers", "--json"}}) {
    auto none = run(args, limitOf(10s));
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    auto errLines = lines(none.err);
    ASSERT_EQ(errLines.size(), 4u) << none.err;
    EXPECT_EQ(errLines[3], "Error: no server answered with its vorls");
  }
}

TEST_F(AllServers, OnlyLoggedInServersAndNotWithServer) {
  // A server known but not logged in is not asked, and not warned about.
  auto cfg = readConfig();
  cfg["servers"]["known.example"] = {{"url", "https://known.example"}};
  cfg["servers"][third.HostPort()].erase("accessToken");
  writeConfig(cfg);
  third->ClearRequests();
  auto r = run({"list", "--all-servers"}, limitOf(10s));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const auto& req : third->Requests()) EXPECT_NE(req.path, "/api/v1/vorls");

  auto both = run({"list", "--all-servers", "--server", second.HostPort()});
  EXPECT_EQ(both.status, 1);
  EXPECT_THAT(both.err, HasSubstr("[all-servers server] were all set"));

  writeConfig(json::object());
  auto none = run({"list", "--all-servers"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "Error: not logged in to any server. Run 'vorl login <url>' to authenticate with a server\n");
}

}  // namespace
}  // namespace vorl::vorlstest
