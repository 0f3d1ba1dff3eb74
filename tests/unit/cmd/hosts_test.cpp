// vorl hosts: the manual-list mutation, the grouped listing and the editor
// model (keys, views, saving against the in-process stand-in).
#include "cmd/hosts.h"

#include <gtest/gtest.h>

#include "driver.h"
#include "support/standin.h"
#include "tui/keys.h"
#include "ui/style.h"

namespace vorl::cmd {
namespace {

using api::AllowedHost;
using api::TaggedHost;

// Turns a readable name into a key. Names not listed here become rune keys unchanged, so "a" or a
// single code point of typed text passes straight through.
tui::Key k(std::string_view name) {
  if (name == "up") return tui::TypeKey(tui::KeyType::Up);
  if (name == "down") return tui::TypeKey(tui::KeyType::Down);
  if (name == "enter") return tui::TypeKey(tui::KeyType::Enter);
  if (name == "esc") return tui::TypeKey(tui::KeyType::Esc);
  if (name == "backspace") return tui::TypeKey(tui::KeyType::Backspace);
  if (name == "space") return tui::TypeKey(tui::KeyType::Space);
  if (name == "ctrl+c") return tui::CtrlKey('c');
  return tui::RuneKey(name);
}
// The same key wrapped as a message, for tests that call Update themselves; the Driver takes bare
// keys and wraps them on its own.
tui::Msg key(std::string_view name) { return tui::KeyMsg{k(name)}; }

// The rules are tried in the order set, add, remove, and the first list that isn't empty applies
// alone. With add x.com and remove a.com, x.com is appended and a.com stays. Set builds the list
// anew, so even a host that was present loses its description. Add skips hosts already in the
// current list but doesn't compare the new ones with each other, so c.com given twice is appended
// twice.
TEST(HostMutation, FirstApplicableRuleWins) {
  const std::vector<AllowedHost> cur = {{"a.com", "docs"}, {"b.com", ""}};
  struct Case {
    std::string name;
    std::vector<std::string> add, remove, set;
    std::vector<AllowedHost> want;
  } cases[] = {
      {"nothing", {}, {}, {}, cur},
      {"add present", {"a.com"}, {}, {}, cur},
      {"add two new in order",
       {"d.com", "c.com"},
       {},
       {},
       {{"a.com", "docs"}, {"b.com", ""}, {"d.com", ""}, {"c.com", ""}}},
      {"add is case-sensitive", {"A.com"}, {}, {}, {{"a.com", "docs"}, {"b.com", ""}, {"A.com", ""}}},
      {"add keeps its own duplicates",
       {"c.com", "c.com"},
       {},
       {},
       {{"a.com", "docs"}, {"b.com", ""}, {"c.com", ""}, {"c.com", ""}}},
      {"remove one", {}, {"a.com"}, {}, {{"b.com", ""}}},
      {"remove absent", {}, {"zzz.com"}, {}, cur},
      {"set replaces and drops descriptions",
       {},
       {},
       {"b.com", "a.com", "b.com"},
       {{"b.com", ""}, {"a.com", ""}, {"b.com", ""}}},
      {"set wins over add", {"x.com"}, {}, {"y.com"}, {{"y.com", ""}}},
      {"add wins over remove", {"x.com"}, {"a.com"}, {}, {{"a.com", "docs"}, {"b.com", ""}, {"x.com", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(computeHostMutation(cur, c.add, c.remove, c.set), c.want) << c.name;
}

// The tagged and the plain list are passed separately so that a test can make them disagree and
// see which one the code reads.
api::VorlDetail detail(std::vector<TaggedHost> tagged, std::vector<AllowedHost> allowed = {}) {
  api::VorlDetail d;
  d.ID = "id-1";
  d.Name = "webapp-a1b2";
  d.TaggedHosts = std::move(tagged);
  d.AllowedHosts = std::move(allowed);
  return d;
}

class HostsView : public ::testing::Test {
 protected:
  // The expected texts hold no escape sequences, so colour has to be off before anything is
  // rendered.
  void SetUp() override { ui::SetColorMode(ui::ColorMode::None); }
};

TEST_F(HostsView, GroupedListingAllSources) {
  // odd.com has a source that belongs to none of the three groups and must not show up in the
  // text. A null and an empty description both print the host alone.
  auto d = detail({{"github.com", "default", "GitHub"},
                   {"api.github.com", "default", std::nullopt},
                   {"pypi.org", "config", ""},
                   {"example.com", "manual", "docs"},
                   {"odd.com", "other", std::nullopt}});
  // Headings carry a top margin: a line of spaces as wide as the title.
  EXPECT_EQ(groupedHostsText(d, true),
            "Allowed Hosts for webapp-a1b2 (updated)\n"
            "\n"
            "         \nDefault (2)\n"
            "    github.com  GitHub\n"
            "    api.github.com\n"
            "\n"
            "        \nConfig (1) from .vorl/config.yml\n"
            "    pypi.org\n"
            "\n"
            "        \nManual (1)\n"
            "    example.com  docs\n"
            "\n"
            "  Manage hosts: vorl hosts webapp-a1b2 --edit\n");
}

// The two empty groups differ: Config disappears with its heading, while Manual stays with a count
// of 0 and a line saying so.
TEST_F(HostsView, NoConfigGroupAndEmptyManualGroup) {
  auto d = detail({{"github.com", "default", "GitHub"}});
  EXPECT_EQ(groupedHostsText(d, false),
            "Allowed Hosts for webapp-a1b2\n"
            "\n"
            "         \nDefault (1)\n"
            "    github.com  GitHub\n"
            "\n"
            "         \n  Manual (0)\n"
            "    No manual hosts configured.\n"
            "\n"
            "  Manage hosts: vorl hosts webapp-a1b2 --edit\n");
}

// ---- editor model -------------------------------------------------------------

class Editor : public ::testing::Test {
 protected:
  void SetUp() override { ui::SetColorMode(ui::ColorMode::None); }
  // The helpers below drop the commands that Update returns, so even a save started with "s" sends
  // nothing.
  api::Client dead{"http://127.0.0.1:9", ""};  // never contacted by these tests
  // stale.com is only in the plain list. If it ever turned up in the editor, the model would have
  // read the wrong source.
  api::VorlDetail d = detail({{"github.com", "default", "GitHub"},
                              {"a.com", "manual", "docs"},
                              {"b.com", "manual", std::nullopt},
                              {"c.com", "manual", std::nullopt}},
                             {{"stale.com", ""}});

  // Since the returned commands are dropped, a model that is saving stays so until the test
  // delivers the answer as a message.
  static void type(editorModel& m, std::initializer_list<std::string_view> keys) {
    for (auto name : keys) m.Update(key(name));
  }
  // Sends one key per code point, as a terminal would; passing the whole text to k could hit a key
  // name such as "up".
  static void typeText(editorModel& m, std::string_view text) {
    for (auto cp : tui::SplitCodePoints(text)) m.Update(key(cp));
  }
};

TEST_F(Editor, StartsFromTheManualTaggedHosts) {
  editorModel m(dead, d);
  // github.com is left out because its source is default, and the missing descriptions of b.com
  // and c.com become empty strings.
  EXPECT_EQ(m.hosts(), (std::vector<AllowedHost>{{"a.com", "docs"}, {"b.com", ""}, {"c.com", ""}}));
  EXPECT_EQ(m.mode(), editorMode::list);
  EXPECT_FALSE(m.dirty());
  // Only a vorl without any tagged host starts from allowedHosts.
  editorModel bare(dead, detail({}, {{"stale.com", "x"}}));
  EXPECT_EQ(bare.hosts(), (std::vector<AllowedHost>{{"stale.com", "x"}}));
}

TEST_F(Editor, ListViewWithCursorAndDirtyMarker) {
  editorModel m(dead, d);
  EXPECT_EQ(m.View(),
            "Manual Hosts for webapp-a1b2\n\n"
            "  > a.com  docs\n"
            "    b.com\n"
            "    c.com\n"
            "\n"
            "  a add  d delete  s save  q cancel\n");
  // "j" moves from a.com to b.com and "d" deletes it. The cursor keeps index 1, which is now
  // c.com.
  type(m, {"j", "d"});
  EXPECT_TRUE(m.dirty());
  EXPECT_EQ(m.View(),
            "Manual Hosts for webapp-a1b2\n\n"
            "    a.com  docs\n"
            "  > c.com\n"
            "\n"
            "  a add  d delete  s save  q cancel  (unsaved changes)\n");
}

TEST_F(Editor, CursorMovesWithinTheListAndDeletingTheLastRowMovesItUp) {
  editorModel m(dead, d);
  // Already on the first row, so both keys leave the cursor at 0.
  type(m, {"up", "k"});
  EXPECT_EQ(m.cursor(), 0);
  // Four steps down in a list of three stop at the last index, 2.
  type(m, {"down", "j", "down", "j"});
  EXPECT_EQ(m.cursor(), 2);
  // "x" deletes like "d". Row 2 is gone, so the cursor has to step back to 1 to stay on a row.
  type(m, {"x"});
  EXPECT_EQ(m.cursor(), 1);
  // The first "d" removes b.com at index 1 and moves the cursor to 0, the second removes a.com.
  // With the list empty the cursor rests at 0 and doesn't go negative.
  type(m, {"d", "d"});
  EXPECT_EQ(m.cursor(), 0);
  EXPECT_TRUE(m.hosts().empty());
  type(m, {"d"});  // nothing left to delete
  EXPECT_TRUE(m.hosts().empty());
  EXPECT_NE(m.View().find("  No manual hosts configured.\n"), std::string::npos);
}

TEST_F(Editor, AddMode) {
  editorModel m(dead, d);
  type(m, {"a"});
  EXPECT_EQ(m.mode(), editorMode::add);
  typeText(m, "  new.example.org ");
  auto view = m.View();
  // The input is shown as typed: after the label and its one space come the two typed spaces.
  // Trimming waits until enter.
  EXPECT_NE(view.find("  New host:   new.example.org "), std::string::npos) << view;
  EXPECT_NE(view.find("  enter confirm  esc cancel\n"), std::string::npos) << view;
  EXPECT_EQ(view.find("> "), std::string::npos) << view;  // no cursor marker while adding
  type(m, {"enter"});
  EXPECT_EQ(m.mode(), editorMode::list);
  EXPECT_EQ(m.hosts().back(), (AllowedHost{"new.example.org", ""}));  // trimmed
  // The cursor jumps to the new row, index 3 after the three hosts from the fixture.
  EXPECT_EQ(m.cursor(), 3);
  EXPECT_TRUE(m.dirty());
}

// Covers a duplicate, blanks only, no text, and a valid host dropped with esc. The dirty flag must
// stay off in each case, because a save without changes ends the editor and sends nothing.
TEST_F(Editor, AddingNothingOrAnExistingHostLeavesTheListClean) {
  struct Case {
    std::string text;
    std::string end;
  } cases[] = {{"b.com", "enter"}, {"   ", "enter"}, {"", "enter"}, {"z.com", "esc"}};
  for (const auto& c : cases) {
    editorModel m(dead, d);
    type(m, {"a"});
    typeText(m, c.text);
    type(m, {c.end});
    EXPECT_EQ(m.mode(), editorMode::list) << c.text;
    EXPECT_EQ(m.hosts().size(), 3u) << c.text;
    EXPECT_FALSE(m.dirty()) << c.text;
    // The input has to lose focus on the way back to the list, whether the text was taken or not.
    EXPECT_FALSE(m.input().Focused()) << c.text;
  }
}

// The limit works while typing: the 254th character is dropped, and enter still accepts the 253
// that fit.
TEST_F(Editor, HostInputTakesAtMost253Characters) {
  editorModel m(dead, d);
  type(m, {"a"});
  typeText(m, std::string(254, 'h'));
  EXPECT_EQ(m.input().Length(), kMaxHostLength);
  type(m, {"enter"});
  EXPECT_EQ(m.hosts().back().Host, std::string(253, 'h'));
}

TEST_F(Editor, KeysInAddModeEditTheInputNotTheList) {
  editorModel m(dead, d);
  type(m, {"a"});
  // In list mode these four keys would cancel, delete, save and delete again.
  typeText(m, "qdsx");  // list-mode keys are text here
  type(m, {"backspace"});
  EXPECT_EQ(m.input().Value(), "qds");
  EXPECT_EQ(m.mode(), editorMode::add);
  EXPECT_EQ(m.hosts().size(), 3u);
}

// A save with nothing to save takes the same way out as a cancel, so the mode is cancelled and not
// saved.
TEST_F(Editor, SaveWithoutChangesAndCancelEndWithoutSending) {
  for (const char* k : {"s", "q", "esc"}) {
    editorModel m(dead, d);
    // The single command returned is the quit. It isn't run here, so the model can still be given
    // keys below.
    EXPECT_EQ(m.Update(key(k)).size(), 1u) << k;  // quit
    EXPECT_EQ(m.mode(), editorMode::cancelled) << k;
    EXPECT_EQ(m.View(), "Manual Hosts for webapp-a1b2\n\n  No changes made.\n") << k;
    // In list mode this key would open the input; an ended model must neither change nor return a
    // command.
    EXPECT_TRUE(m.Update(key("a")).empty());  // keys do nothing once ended
    EXPECT_EQ(m.mode(), editorMode::cancelled);
  }
}

TEST_F(Editor, CtrlCLeavesTheEditorFromEveryMode) {
  struct Case {
    const char* name;
    // Keys that bring a new model into the state under test before ctrl+c arrives.
    std::vector<std::string_view> before;
    editorMode after;
    std::string viewEnd;
  } cases[] = {
      {"list", {}, editorMode::cancelled, "  No changes made.\n"},
      {"list with unsaved changes", {"d"}, editorMode::cancelled, "  No changes made.\n"},
      {"typing a new host, where q is text", {"a", "x"}, editorMode::cancelled, "  No changes made.\n"},
      // The save's answer is not awaited; what was under way stays shown.
      {"saving", {"d", "s"}, editorMode::saving, "  Saving...\n"},
  };
  // Each case needs its own model, since ctrl+c ends it. The deletion in the second row is simply
  // discarded, while a save under way keeps its mode and its view.
  for (const auto& c : cases) {
    editorModel m(dead, d);
    for (auto name : c.before) m.Update(key(name));
    auto cmds = m.Update(key("ctrl+c"));
    EXPECT_EQ(cmds.size(), 1u) << c.name << ": quit";
    EXPECT_EQ(m.mode(), c.after) << c.name;
    EXPECT_TRUE(m.View().ends_with(c.viewEnd)) << c.name << "\n" << m.View();
  }
}

TEST_F(Editor, SaveErrorIsShownAndCanBeRetried) {
  editorModel m(dead, d);
  // The deletion comes first because "s" only starts a save when the list is dirty.
  type(m, {"d", "s"});
  EXPECT_EQ(m.mode(), editorMode::saving);
  EXPECT_EQ(m.View(), "Manual Hosts for webapp-a1b2\n\n  Saving...\n");
  type(m, {"a"});  // ignored while saving
  EXPECT_EQ(m.mode(), editorMode::saving);
  // Stands in for the failed answer. The model returns to the list with the edits and the dirty
  // flag intact; without the flag, the next "s" would end the editor as if nothing had changed.
  m.Update(hostsSaveErrMsg{core::Error("API error (500): injected failure")});
  EXPECT_EQ(m.mode(), editorMode::list);
  EXPECT_EQ(m.err(), "API error (500): injected failure");
  EXPECT_TRUE(
      m.View().starts_with("Manual Hosts for webapp-a1b2\n\n  Error: API error (500): injected failure\n\n"));
  EXPECT_TRUE(m.dirty());
  type(m, {"s"});
  EXPECT_EQ(m.mode(), editorMode::saving);
  // Only this message moves the model to saved; pressing "s" just starts the request.
  m.Update(hostsSavedMsg{});
  EXPECT_EQ(m.mode(), editorMode::saved);
  EXPECT_EQ(m.err(), "");  // the retry succeeded: nothing left to report
  EXPECT_EQ(m.View(), "Manual Hosts for webapp-a1b2\n\n  Hosts saved successfully.\n");
}

// ---- editor against the stand-in ----------------------------------------------

class EditorLive : public ::testing::Test {
 protected:
  // The vorl is seeded first and then read back through the client, so the editor starts from what
  // the server reports, not from a hand-made detail.
  void SetUp() override {
    ui::SetColorMode(ui::ColorMode::None);
    standin::VorlSeed s;
    s.name = "webapp-a1b2";
    s.repo = "webapp";
    s.manualHosts = {{"a.com", "docs"}, {"b.com", ""}};
    id = standin->AddVorl(s);
    d = *client.GetVorl(id);
  }
  vorl::test::PlatformStandin standin;
  api::Client client{standin.URL(), standin.Token()};
  std::string id;
  api::VorlDetail d;
  // The real path, for looking up recorded requests. SetFailure takes the route pattern instead,
  // with {id} left as it is.
  std::string path() const { return "/api/v1/vorls/" + id + "/allowed-hosts"; }
};

TEST_F(EditorLive, AddDeleteAndSaveSendsTheList) {
  editorModel m(client, d);
  testing::Driver<editorModel> drv(m);
  drv.Then(k("a"));
  for (auto cp : tui::SplitCodePoints("c.com")) drv.Then(k(cp));
  // Enter leaves the cursor on c.com at index 2, two "k" bring it up to a.com at 0, and "d"
  // removes that, so b.com and c.com are saved.
  drv.Then(k("enter")).Then(k("k")).Then(k("k")).Then(k("d")).Then(k("s"));
  // Returns once the model quits, which here happens after the save was answered, so the checks
  // below need no waiting.
  drv.Run();
  EXPECT_EQ(m.mode(), editorMode::saved);
  auto put = standin->LastRequest("PUT", path());
  ASSERT_TRUE(put.has_value());
  // Hosts with an empty description are sent without that field.
  EXPECT_EQ(put->Json()["allowedHosts"], nlohmann::json::parse(R"([{"host":"b.com"},{"host":"c.com"}])"));
}

TEST_F(EditorLive, FailingSaveIsRetriedAfterTheServerRecovers) {
  standin->SetFailure("PUT /api/v1/vorls/{id}/allowed-hosts", 500);
  editorModel m(client, d);
  testing::Driver<editorModel> drv(m);
  // These two need no condition: the Driver sends "s" only after "d" has been handled, so the list
  // is dirty by then.
  drv.Then(k("d")).Then(k("s"));
  // Once the failure is on screen, let the server recover and save again.
  drv.Then(k("s"), [this](const editorModel& e) {
    // The Driver asks this after every update until it holds. The failure is lifted just before
    // the answer turns true, so it is gone before the second "s" goes out, and not so early that
    // the first save could succeed.
    if (e.err().empty()) return false;
    standin->ClearFailures();
    return true;
  });
  drv.Run();
  EXPECT_EQ(m.mode(), editorMode::saved);
  EXPECT_EQ(m.err(), "");
  // The refused request is recorded as well, so a failure and its retry make two.
  int puts = 0;
  for (const auto& r : standin->Requests())
    if (r.method == "PUT" && r.path == path()) ++puts;
  EXPECT_EQ(puts, 2);
  // The deletion was made once and outlived the failed save, so the retry sends the same shortened
  // list.
  EXPECT_EQ(standin->LastRequest("PUT", path())->Json()["allowedHosts"],
            nlohmann::json::parse(R"([{"host":"b.com"}])"));
}

TEST_F(EditorLive, CancellingAfterAFailedSaveReportsTheFailure) {
  standin->SetFailure("PUT /api/v1/vorls/{id}/allowed-hosts", 500);
  editorModel m(client, d);
  testing::Driver<editorModel> drv(m);
  // "q" waits for the error text so that it reaches the list after the failure and not while the
  // save is still running.
  drv.Then(k("d")).Then(k("s")).Then(k("q"), [](const editorModel& e) { return !e.err().empty(); });
  drv.Run();
  EXPECT_EQ(m.mode(), editorMode::cancelled);
  // Unlike a successful retry, cancelling keeps the error, so whoever ran the model can still tell
  // that the save failed.
  EXPECT_EQ(m.err(), "API error (500): injected failure");
}

}  // namespace
}  // namespace vorl::cmd
