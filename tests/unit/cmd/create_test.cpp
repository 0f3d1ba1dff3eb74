// The create command's pieces: repository argument, tier labels, the tier
// picker and the creation view, driven by messages and, end to end, in a
// program loop against the in-process platform stand-in.
#include "cmd/create.h"

#include <gtest/gtest.h>

#include "driver.h"
#include "support/standin.h"
#include "tui/keys.h"
#include "ui/style.h"

namespace vorl::cmd {
namespace {

using namespace std::chrono_literals;

tui::Msg key(std::string_view name) {
  if (name == "up") return tui::KeyMsg{tui::TypeKey(tui::KeyType::Up)};
  if (name == "down") return tui::KeyMsg{tui::TypeKey(tui::KeyType::Down)};
  if (name == "enter") return tui::KeyMsg{tui::TypeKey(tui::KeyType::Enter)};
  if (name == "space") return tui::KeyMsg{tui::TypeKey(tui::KeyType::Space)};
  if (name == "ctrl+c") return tui::KeyMsg{tui::CtrlKey('c')};
  // A name with no branch above goes in as runes, so "left" is sent as text and not as an arrow
  // key.
  return tui::KeyMsg{tui::RuneKey(name)};
}

// Takes any command as the end, which fits the tier picker, whose moves return none. It would not
// fit createModel, which also returns commands to go on polling.
bool quits(const tui::Cmds& cmds) { return !cmds.empty(); }

// An empty owner and an absent tier stand for values the user did not give.
api::CreateVorlOptions request(std::string repo, std::string owner = "",
                               std::optional<int> tier = std::nullopt) {
  api::CreateVorlOptions r;
  r.GithubRepo = std::move(repo);
  r.GithubRepoOwner = std::move(owner);
  r.Tier = tier;
  return r;
}

// Later slashes stay in the repository part, and an empty part is passed on as it is, not
// rejected: "acme/" gives the owner acme and an empty repository.
TEST(CreateRepoArg, SplitsAtTheFirstSlash) {
  struct Case {
    std::string arg, owner, repo;
  } cases[] = {
      {"webapp", "", "webapp"},
      {"acme/webapp", "acme", "webapp"},
      {"acme/web/app", "acme", "web/app"},
      {"/webapp", "", "webapp"},
      {"acme/", "acme", ""},
  };
  for (const auto& c : cases) {
    auto r = splitRepoArg(c.arg);
    EXPECT_EQ(r.owner, c.owner) << c.arg;
    EXPECT_EQ(r.repo, c.repo) << c.arg;
  }
}

// Halves round up, so 500ms gives 1s while 45.2s gives 45s. Once a larger unit appears, the
// smaller ones are kept even at zero, as in 1h0m0s.
TEST(CreateElapsed, RoundsToWholeSecondsInCompactForm) {
  struct Case {
    std::chrono::milliseconds d;
    std::string want;
  } cases[] = {{0ms, "0s"},       {400ms, "0s"},      {500ms, "1s"},
               {45'200ms, "45s"}, {65'000ms, "1m5s"}, {3'600'000ms, "1h0m0s"}};
  for (const auto& c : cases) EXPECT_EQ(formatElapsed(c.d), c.want) << c.d.count();
}

// Integer division by 1024 drops the rest: 1536 gives 1 GB and 1023 gives 0 GB.
TEST(CreateTierLabel, MemoryInWholeGigabytesTruncated) {
  struct Case {
    int mem;
    std::string want;
  } cases[] = {
      {8192, "Tier 3  —  4 CPU  /  8 GB RAM  /  40 GB Disk"},
      {1536, "Tier 3  —  4 CPU  /  1 GB RAM  /  40 GB Disk"},
      {1023, "Tier 3  —  4 CPU  /  0 GB RAM  /  40 GB Disk"},
  };
  for (const auto& c : cases) EXPECT_EQ(tierLabel({3, 4, c.mem, 40, false}), c.want);
}

class TierPicker : public ::testing::Test {
 protected:
  void SetUp() override { ui::SetColorMode(ui::ColorMode::None); }
  // The fields are tier number, CPUs, memory in MB, disk in GB and the default flag. Numbers start
  // at 1 and rows at 0, so tier 2 is on row 1.
  std::vector<api::ResourceTier> tiers{
      {1, 1, 2048, 10, false}, {2, 2, 4096, 20, true}, {3, 4, 8192, 40, false}};
};

TEST_F(TierPicker, CursorStartsOnTheServerDefault) {
  // The argument is a tier number and the cursor a row. The argument decides the start, not the
  // flag in the list: 3 gives row 2 although tier 2 carries the flag.
  EXPECT_EQ(tierSelectionModel(tiers, 2).cursor(), 1);
  EXPECT_EQ(tierSelectionModel(tiers, 3).cursor(), 2);
  EXPECT_EQ(tierSelectionModel(tiers, 9).cursor(), 0);  // no such tier: first row
}

TEST_F(TierPicker, KeysMoveWithinTheListAndChoose) {
  // Every case starts on row 1. cursor is a row, while selected is a tier number, -1 until one is
  // chosen: "j" then "space" ends on row 2 with tier 3. Leaving by q or ctrl+c keeps done false,
  // which tells it apart from a choice.
  struct Case {
    std::vector<std::string> keys;
    int cursor, selected;
    bool done;
  } cases[] = {
      {{"down"}, 2, -1, false},          {{"down", "down", "j"}, 2, -1, false},  // stops at the last row
      {{"up", "k", "up"}, 0, -1, false},                                         // stops at the first row
      {{"up", "enter"}, 0, 1, true},     {{"j", "space"}, 2, 3, true},          {{"down", "q"}, 2, -1, false},
      {{"ctrl+c"}, 1, -1, false},        {{"x", "left", "enter"}, 1, 2, true},  // other keys are ignored
  };
  for (const auto& c : cases) {
    tierSelectionModel m(tiers, 2);
    tui::Cmds last;
    // Keeps only the commands of the last key, the one that may end the picker.
    for (const auto& k : c.keys) last = m.Update(key(k));
    EXPECT_EQ(m.cursor(), c.cursor) << ::testing::PrintToString(c.keys);
    EXPECT_EQ(m.selected(), c.selected) << ::testing::PrintToString(c.keys);
    EXPECT_EQ(m.done(), c.done) << ::testing::PrintToString(c.keys);
    const auto& lastKey = c.keys.back();
    const bool ends = lastKey == "enter" || lastKey == "space" || lastKey == "q" || lastKey == "ctrl+c";
    EXPECT_EQ(quits(last), ends) << ::testing::PrintToString(c.keys);
  }
}

TEST_F(TierPicker, View) {
  tierSelectionModel m(tiers, 2);
  EXPECT_EQ(m.View(),
            "Select a resource tier:\n\n"
            "  Tier 1  —  1 CPU  /  2 GB RAM  /  10 GB Disk\n"
            "> Tier 2  —  2 CPU  /  4 GB RAM  /  20 GB Disk  (default)\n"
            "  Tier 3  —  4 CPU  /  8 GB RAM  /  40 GB Disk\n"
            "\nUse arrow keys to navigate, enter to select\n");
}

// ---- creation view, by messages --------------------------------------------

class CreateView : public ::testing::Test {
 protected:
  void SetUp() override { ui::SetColorMode(ui::ColorMode::None); }
  CreateClock::time_point now = CreateClock::time_point(1000s);
  // The clock reads the fixture's field through this, so adding to now moves the time of every
  // model built with timing.
  CreateTiming timing{.pollInterval = 2s, .ceiling = 300s, .now = [this] { return now; }};
  // Never contacted: the model's commands are not run here.
  createModel m{api::Client("http://127.0.0.1:9", ""), request("webapp"), timing};

  // ID and name are fixed because the views are compared as whole strings; only the status varies.
  static api::Vorl vorl(std::string status) {
    api::Vorl v;
    v.ID = "id-1";
    v.Name = "webapp-a1b2";
    v.Status = std::move(status);
    return v;
  }
  tui::Cmds poll(std::string status) {
    api::VorlDetail d;
    static_cast<api::Vorl&>(d) = vorl(std::move(status));
    return m.Update(vorlPollMsg{d});
  }
};

TEST_F(CreateView, CreatingThenPollingWithElapsedTime) {
  EXPECT_EQ(m.status(), "creating");
  EXPECT_EQ(m.Init().size(), 2u);  // spinner and the create request
  EXPECT_EQ(m.View(), "⣾  Creating vorl...\n");
  EXPECT_EQ(m.Update(vorlCreatedMsg{vorl("creating")}).size(), 1u);  // one poll scheduled
  EXPECT_EQ(m.status(), "polling");
  EXPECT_EQ(m.View(), "⣾  Waiting for vorl to start... (0s)\n");
  now += 65s;
  EXPECT_EQ(m.View(), "⣾  Waiting for vorl to start... (1m5s)\n");
  // Polling alternates between two messages: the due message leads to a request, and its answer,
  // vorlPollMsg, leads to the next poll or to the end.
  EXPECT_EQ(m.Update(createPollDueMsg{}).size(), 1u);  // the poll request
}

TEST_F(CreateView, PollOutcomes) {
  // The ceiling is exceeded only after 300s, so 300s polls on and 301s ends. That end is still
  // "success", with the status shown as creating, because the vorl does exist. A status such as
  // "stopped" does not end the wait.
  struct Case {
    std::string status;
    std::chrono::seconds after;
    std::string want;
    bool ends;
    std::string view;
  } cases[] = {
      {"running", 4s, "success", true, "\nSuccess! Vorl webapp-a1b2 created\n  Status: running\n"},
      {"error", 4s, "error", true, "\nError: Vorl entered error state during creation\n"},
      {"creating", 300s, "polling", false, ""},  // at the ceiling: one more poll
      {"creating", 301s, "success", true, "\nSuccess! Vorl webapp-a1b2 created\n  Status: creating\n"},
      {"stopped", 10s, "polling", false, ""},
  };
  for (const auto& c : cases) {
    createModel fresh(api::Client("http://127.0.0.1:9", ""), {}, timing);
    // The previous case moved the shared clock, so it is set back before the created message for
    // `after` to count from the same moment.
    now = CreateClock::time_point(1000s);
    fresh.Update(vorlCreatedMsg{vorl("creating")});
    now += c.after;
    api::VorlDetail d;
    // Assigns through the base reference, which fills the api::Vorl part and leaves the other
    // detail fields at their defaults.
    static_cast<api::Vorl&>(d) = vorl(c.status);
    auto cmds = fresh.Update(vorlPollMsg{d});
    EXPECT_EQ(fresh.status(), c.want) << c.status;
    EXPECT_EQ(cmds.size(), 1u) << c.status;  // quit, or the next poll
    ASSERT_TRUE(fresh.vorl().has_value());
    EXPECT_EQ(fresh.vorl()->Status, c.status);
    if (c.ends) {
      EXPECT_EQ(fresh.View(), c.view) << c.status;
    }
  }
}

TEST_F(CreateView, ErrorsEndTheViewWithTheirText) {
  auto cmds = m.Update(createErrMsg{core::Error("API error (400): Invalid tier")});
  EXPECT_EQ(m.status(), "error");
  EXPECT_EQ(m.errorMsg(), "API error (400): Invalid tier");
  EXPECT_EQ(cmds.size(), 1u);
  EXPECT_EQ(m.View(), "\nError: API error (400): Invalid tier\n");
  // A late answer after the end changes nothing.
  m.Update(vorlCreatedMsg{vorl("creating")});
  EXPECT_EQ(m.status(), "error");
}

TEST_F(CreateView, QuitKeysEndAtOnceWhateverTheStatus) {
  for (const char* k : {"q", "ctrl+c"}) {
    createModel fresh(api::Client("http://127.0.0.1:9", ""), {}, timing);
    EXPECT_EQ(fresh.Update(key(k)).size(), 1u) << k;
    // Quitting is neither a success nor an error, so the status stays what it was.
    EXPECT_EQ(fresh.status(), "creating");
  }
  EXPECT_TRUE(m.Update(key("x")).empty());
}

// ---- creation view, end to end against the stand-in --------------------------

class CreateViewLive : public ::testing::Test {
 protected:
  void SetUp() override { ui::SetColorMode(ui::ColorMode::None); }
  vorl::test::PlatformStandin standin;
  api::Client client{standin.URL(), standin.Token()};

  // Returns the finished model for inspection. The 1ms interval keeps real waiting short, and the
  // ceiling bounds a run whose vorl does not start.
  createModel run(std::chrono::nanoseconds ceiling = 5s) {
    createModel m(client, request("webapp", "", 3), {.pollInterval = 1ms, .ceiling = ceiling});
    testing::Driver<createModel> d(m);
    d.Run();
    return m;
  }
};

TEST_F(CreateViewLive, FollowsTheNewVorlUntilItRuns) {
  standin->SetCreateDelay(30ms);
  auto m = run();
  EXPECT_EQ(m.status(), "success");
  ASSERT_TRUE(m.vorl().has_value());
  EXPECT_EQ(m.vorl()->Status, "running");
  // The tier set in run() has to arrive in the request body.
  EXPECT_EQ(standin->LastRequest("POST", "/api/v1/vorls")->Json()["tier"], 3);
  EXPECT_TRUE(standin->LastRequest("GET", "/api/v1/vorls/" + m.vorl()->ID).has_value());
}

TEST_F(CreateViewLive, ErrorStateAndCeiling) {
  standin->SetCreateDelay(10ms);
  standin->SetCreateOutcome("error");
  auto failed = run();
  EXPECT_EQ(failed.status(), "error");
  EXPECT_EQ(failed.errorMsg(), "Vorl entered error state during creation");

  // The vorl stays in creating for longer than the 20ms ceiling, so the "error" outcome set above
  // is not reached and the run ends as a success.
  standin->SetCreateDelay(std::chrono::hours(1));
  auto slow = run(20ms);
  EXPECT_EQ(slow.status(), "success");
  EXPECT_EQ(slow.vorl()->Status, "creating");
}

TEST_F(CreateViewLive, RejectedCreateAndFailedPoll) {
  standin->SetFailure("POST /api/v1/vorls", standin::Failure{400, R"({"error":{"message":"Invalid tier"}})"});
  auto rejected = run();
  EXPECT_EQ(rejected.status(), "error");
  EXPECT_EQ(rejected.errorMsg(), "API error (400): Invalid tier");

  // The failing POST has to be cleared first, or the next run would end before its first poll.
  standin->ClearFailures();
  standin->SetCreateDelay(std::chrono::hours(1));
  // A failed poll ends the run with its error instead of being waited out until the ceiling.
  standin->SetFailure("GET /api/v1/vorls/{id}", 503);
  auto poll = run();
  EXPECT_EQ(poll.status(), "error");
  EXPECT_EQ(poll.errorMsg(), "API error (503): injected failure");
}

// ---- plain path -------------------------------------------------------------

TEST_F(CreateViewLive, PlainPathLines) {
  std::string out;
  // The first callback collects the text under test and the second discards what it gets.
  core::Output o([&](std::string_view s) { out += s; }, [](std::string_view) {});
  standin->SetCreateDelay(std::chrono::hours(1));
  auto req = request("webapp", "acme");
  // Passing the ceiling is not a failure here either, so a value is still returned.
  ASSERT_TRUE(createPlain(client, req, o, {.pollInterval = 1ms, .ceiling = 0ms}).has_value());
  EXPECT_TRUE(out.starts_with("Creating vorl acme/webapp ...\nVorl webapp-")) << out;
  EXPECT_NE(out.find(" created (status: creating). Waiting for it to start...\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" created but not yet running (status: creating). Check back later.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("  Status:"), std::string::npos) << out;  // the ceiling passed before the first poll
}

}  // namespace
}  // namespace vorl::cmd
