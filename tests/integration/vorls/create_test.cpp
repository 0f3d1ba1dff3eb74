// vorl create: the plain path (standard output not a terminal) and the
// terminal path with the tier picker, against the platform stand-in.
#include "fixture.h"

namespace vorl::vorlstest {
namespace {

using namespace std::chrono_literals;

class Create : public VorlsTest {
 protected:
  // Returns the newest create body, or null JSON if none was sent, so a missing request fails the
  // comparison. Call it before another create replaces the answer.
  json lastCreate() {
    auto r = standin->LastRequest("POST", "/api/v1/vorls");
    return r ? r->Json() : json();
  }
};

// Only the first slash separates owner from repo: acme/web/app gives owner acme and repo web/app.
// Either feature flag sends both features, so --docker alone also carries firewall false.
TEST_F(Create, RequestBodyFromTheArgumentAndFlags) {
  struct Case {
    std::vector<std::string> args;
    json want;
  } cases[] = {
      {{"create", "webapp"}, {{"githubRepo", "webapp"}, {"gitEmail", "demo@example.com"}}},
      {{"create", "acme/webapp"},
       {{"githubRepo", "webapp"}, {"githubRepoOwner", "acme"}, {"gitEmail", "demo@example.com"}}},
      {{"create", "acme/web/app"},
       {{"githubRepo", "web/app"}, {"githubRepoOwner", "acme"}, {"gitEmail", "demo@example.com"}}},
      // Piped output: --tier is sent as given (scripts need it).
      {{"create", "webapp", "--tier", "3"},
       {{"githubRepo", "webapp"}, {"gitEmail", "demo@example.com"}, {"tier", 3}}},
      {{"create", "webapp", "--docker"},
       {{"githubRepo", "webapp"},
        {"gitEmail", "demo@example.com"},
        {"features", {{"docker", true}, {"firewall", false}}}}},
      {{"create", "webapp", "--firewall", "--docker"},
       {{"githubRepo", "webapp"},
        {"gitEmail", "demo@example.com"},
        {"features", {{"docker", true}, {"firewall", true}}}}},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Compares the whole body, so an unexpected extra key fails as well.
    EXPECT_EQ(lastCreate(), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST_F(Create, NoStoredEmailSendsNone) {
  auto cfg = readConfig();
  cfg["servers"][standin.HostPort()]["user"].erase("email");
  writeConfig(cfg);
  ASSERT_EQ(run({"create", "webapp"}).status, 0);
  // The gitEmail key must be absent, not null or empty.
  EXPECT_EQ(lastCreate(), (json{{"githubRepo", "webapp"}}));
}

TEST_F(Create, PlainPathFollowsTheVorlUntilItRuns) {
  // Keeps the new vorl in the creating state briefly, so the command has something to wait for.
  standin->SetCreateDelay(20ms);
  auto r = run({"create", "acme/webapp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Creating vorl acme/webapp ...\nVorl webapp-")) << r.out;
  EXPECT_NE(r.out.find(" created (status: creating). Waiting for it to start...\n  Status: "),
            std::string::npos)
      << r.out;
  // Ties the last status line directly to the success line. The name is matched only up to its
  // webapp- prefix.
  EXPECT_NE(r.out.find("  Status: running (0s elapsed)\nSuccess! Vorl webapp-"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(" is running.\n")) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(count("GET", "/api/v1/tiers"), 0);  // no tier question without a terminal

  auto bare = run({"create", "tool"});
  EXPECT_TRUE(bare.out.starts_with("Creating vorl /tool ...\n")) << bare.out;  // owner left to the server
}

TEST_F(Create, PlainPathOutcomes) {
  struct Case {
    std::string name;
    // Held as a function so that it runs inside the loop, after the reset there, and not while the
    // table is built.
    std::function<void()> knobs;
    int status;
    std::string outEnd, err;
  } cases[] = {
      {"error state", [&] { standin->SetCreateOutcome("error"); }, 1, "  Status: error (0s elapsed)\n",
       "Error: vorl entered error state during creation\n"},
      {"ceiling", [&] { standin->SetCreateDelay(std::chrono::hours(1)); }, 0,
       " created but not yet running (status: creating). Check back later.\n", ""},
      {"rejected",
       [&] {
         // The message nested in this body must reach the user after the status code: "API error
         // (400): Bad repo".
         standin->SetFailure("POST /api/v1/vorls",
                             standin::Failure{400, R"({"error":{"message":"Bad repo"}})"});
       },
       1, "Creating vorl /webapp ...\n", "Error: failed to create vorl: API error (400): Bad repo\n"},
      {"poll fails",
       [&] {
         // The hour's delay keeps the vorl from running at once, which forces the poll that then
         // gets the 502.
         standin->SetCreateDelay(std::chrono::hours(1));
         standin->SetFailure("GET /api/v1/vorls/{id}", 502);
       },
       1, "Waiting for it to start...\n", "Error: failed to poll vorl: API error (502): injected failure\n"},
  };
  for (const auto& c : cases) {
    standin->ClearFailures();
    standin->SetCreateDelay(0ms);
    standin->SetCreateOutcome("running");
    c.knobs();
    auto r = run({"create", "webapp"});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with(c.outEnd)) << c.name << "\n" << r.out;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

// ---- on a terminal ------------------------------------------------------------

TEST_F(Create, TierPickerChoiceIsSent) {
  auto p = pty({"create", "webapp"});
  // Keys are sent only once the picker is on screen.
  ASSERT_TRUE(p->WaitFor("Use arrow keys to navigate, enter to select")) << p->Text();
  EXPECT_NE(p->Text().find("> Tier 2  —  2 CPU  /  4 GB RAM  /  20 GB Disk  (default)"), std::string::npos)
      << p->Text();
  // The cursor starts on the default, tier 2, so one step down selects tier 3.
  p->Write("j");
  p->Write("\r");
  ASSERT_TRUE(p->WaitFor(" created")) << p->Text();
  EXPECT_EQ(p->Wait(), 0) << p->Text();
  EXPECT_NE(p->Text().find("Success! Vorl webapp-"), std::string::npos) << p->Text();
  EXPECT_NE(p->Text().find("  Status: running"), std::string::npos) << p->Text();
  EXPECT_EQ(lastCreate()["tier"], 3);
}

TEST_F(Create, DismissedPickerSendsTheServerDefault) {
  auto p = pty({"create", "webapp"});
  ASSERT_TRUE(p->WaitFor("Use arrow keys to navigate")) << p->Text();
  // Leaving the picker doesn't cancel the create: the request still goes out, with the default
  // tier 2.
  p->Write("q");
  EXPECT_EQ(p->Wait(), 0) << p->Text();
  EXPECT_EQ(lastCreate()["tier"], 2);
}

TEST_F(Create, TierFlagOrASingleTierShowsNoPicker) {
  {
    auto p = pty({"create", "webapp", "--tier", "3"});
    EXPECT_EQ(p->Wait(), 0) << p->Text();
    EXPECT_EQ(p->Text().find("Select a resource tier"), std::string::npos) << p->Text();
    EXPECT_EQ(lastCreate()["tier"], 3);
    // Must be checked before the blocks below, which run without --tier and may ask for the tier
    // list.
    EXPECT_EQ(count("GET", "/api/v1/tiers"), 0);
  }
  // A "failure" with status 200 serves as a canned reply here, replacing the tier list with a
  // single tier. With nothing to choose, the request carries no tier at all.
  standin->SetFailure(
      "GET /api/v1/tiers",
      standin::Failure{200, R"({"success":true,"data":{"tiers":[{"tier":1,"cpu":1,"memoryMb":2048,)"
                            R"("diskGb":10,"isDefault":true}],"defaultTier":1}})"});
  {
    auto p = pty({"create", "webapp"});
    EXPECT_EQ(p->Wait(), 0) << p->Text();
    EXPECT_EQ(p->Text().find("Select a resource tier"), std::string::npos) << p->Text();
    EXPECT_FALSE(lastCreate().contains("tier")) << lastCreate();
  }
  standin->SetFailure("GET /api/v1/tiers", 500);  // tier list unavailable: no tier, no message
  {
    auto p = pty({"create", "webapp"});
    EXPECT_EQ(p->Wait(), 0) << p->Text();
    EXPECT_FALSE(lastCreate().contains("tier")) << lastCreate();
    EXPECT_EQ(p->Text().find("injected failure"), std::string::npos) << p->Text();
  }
}

TEST_F(Create, ErrorStateOnATerminalFailsWithTheViewsMessage) {
  standin->SetCreateOutcome("error");
  // Passing --tier keeps the picker away, so the test needs no key presses.
  auto p = pty({"create", "webapp", "--tier", "1"});
  EXPECT_EQ(p->Wait(), 1) << p->Text();
  EXPECT_NE(p->Text().find("Error: Vorl entered error state during creation"), std::string::npos)
      << p->Text();
}

TEST_F(Create, CeilingOnATerminalEndsWithTheCurrentStatus) {
  standin->SetCreateDelay(std::chrono::hours(1));
  auto p = pty({"create", "webapp", "--tier", "1"});
  // Running out of waiting time is not an error: the vorl exists, so the command reports success
  // and shows creating as its status.
  EXPECT_EQ(p->Wait(), 0) << p->Text();
  EXPECT_NE(p->Text().find("Success! Vorl webapp-"), std::string::npos) << p->Text();
  EXPECT_NE(p->Text().find("  Status: creating"), std::string::npos) << p->Text();
}

}  // namespace
}  // namespace vorl::vorlstest
