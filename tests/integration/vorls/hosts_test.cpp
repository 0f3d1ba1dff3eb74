// vorl hosts: the grouped listing, the non-interactive changes, --json and
// the editor on a terminal, against the platform stand-in.
#include "fixture.h"

namespace vorl::vorlstest {
namespace {

class Hosts : public VorlsTest {
 protected:
  void SetUp() override {
    VorlsTest::SetUp();
    standin::VorlSeed s;
    s.name = "webapp-a1b2";
    s.repo = "webapp";
    // One host has a description and one has none, so both forms are covered: b.example prints
    // alone and has no description key in the JSON.
    s.manualHosts = {{"example.com", "docs"}, {"b.example", ""}};
    s.configHosts = {"pypi.org"};
    id = standin->AddVorl(s);
  }
  // Gives the list from the latest PUT, or null JSON if there was none. Null differs from the
  // empty array that is sent when the last manual host is removed.
  json sentHosts() {
    auto r = standin->LastRequest("PUT", "/api/v1/vorls/" + id + "/allowed-hosts");
    return r ? r->Json()["allowedHosts"] : json();
  }
  // Request paths use this id, while the commands name the vorl webapp-a1b2.
  std::string id;
};

// The stand-in's platform defaults.
const char* kDefaults =
    "         \nDefault (3)\n"
    "    github.com  GitHub\n"
    "    api.github.com\n"
    "    registry.npmjs.org  npm registry\n";

TEST_F(Hosts, ListingGroupedBySource) {
  auto r = run({"hosts", "webapp-a1b2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compares the entire output, including the lines made only of spaces, so any change in layout
  // must be repeated here.
  EXPECT_EQ(r.out, std::string("Allowed Hosts for webapp-a1b2\n\n") + kDefaults +
                       "\n        \nConfig (1) from .vorl/config.yml\n"
                       "    pypi.org  from .vorl/config.yml\n"
                       "\n        \nManual (2)\n"
                       "    example.com  docs\n"
                       "    b.example\n"
                       "\n  Manage hosts: vorl hosts webapp-a1b2 --edit\n");
  EXPECT_EQ(count("PUT", "/api/v1/vorls/" + id + "/allowed-hosts"), 0);
}

// The cases build on each other and must stay in this order, since each starts from the list the
// previous one saved. The manual count goes 2, 4, 2, 2, 2, 0. Adding example.com again keeps its
// docs description, while --set replaces the list and drops it.
TEST_F(Hosts, ChangesSendTheNewManualListAndShowTheResult) {
  struct Case {
    std::vector<std::string> flags;
    json sent;
    std::string manual;  // the manual group as printed afterwards
  } cases[] = {
      {{"--add", "example.com"},
       json::parse(R"([{"host":"example.com","description":"docs"},{"host":"b.example"}])"),
       "\n        \nManual (2)\n    example.com  docs\n    b.example\n"},
      {{"--add", "c.example,d.example"},
       json::parse(R"([{"host":"example.com","description":"docs"},{"host":"b.example"},)"
                   R"({"host":"c.example"},{"host":"d.example"}])"),
       "\n        \nManual (4)\n    example.com  docs\n    b.example\n    c.example\n    d.example\n"},
      {{"--remove", "c.example", "--remove", "d.example"},
       json::parse(R"([{"host":"example.com","description":"docs"},{"host":"b.example"}])"),
       "\n        \nManual (2)\n    example.com  docs\n    b.example\n"},
      {{"--remove", "nothere.example"},
       json::parse(R"([{"host":"example.com","description":"docs"},{"host":"b.example"}])"),
       "\n        \nManual (2)\n    example.com  docs\n    b.example\n"},
      {{"--set", "x.example,example.com"},
       json::parse(R"([{"host":"x.example"},{"host":"example.com"}])"),
       "\n        \nManual (2)\n    x.example\n    example.com\n"},
      {{"--remove", "x.example,example.com"},
       json::array(),
       "\n         \n  Manual (0)\n    No manual hosts configured.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"hosts", "webapp-a1b2"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The full list is expected even when a flag changes nothing, as when removing
    // nothere.example.
    EXPECT_EQ(sentHosts(), c.sent) << ::testing::PrintToString(c.flags);
    EXPECT_TRUE(r.out.starts_with("Allowed Hosts for webapp-a1b2 (updated)\n")) << r.out;
    // Appending the footer proves that the manual group ends there, with no further host after it.
    EXPECT_NE(r.out.find(c.manual + "\n  Manage hosts:"), std::string::npos)
        << ::testing::PrintToString(c.flags) << "\n"
        << r.out;
  }
}

TEST_F(Hosts, ExclusiveFlagsAndFailedUpdate) {
  auto both = run({"hosts", "webapp-a1b2", "--add", "a.example", "--remove", "b.example"});
  EXPECT_EQ(both.status, 1);
  EXPECT_TRUE(both.err.starts_with("Error: ")) << both.err;
  // Checked before the next command, which does send a PUT.
  EXPECT_EQ(count("PUT", "/api/v1/vorls/" + id + "/allowed-hosts"), 0);

  standin->SetFailure("PUT /api/v1/vorls/{id}/allowed-hosts", 500);
  auto failed = run({"hosts", "webapp-a1b2", "--add", "a.example"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "Error: API error (500): injected failure\n");
  // A failed update must not print a listing that looks like a result.
  EXPECT_EQ(failed.out, "");
}

TEST_F(Hosts, JsonOfTheHostsWithAndWithoutChanges) {
  auto r = run({"hosts", "webapp-a1b2", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = json::parse(r.out);
  EXPECT_EQ(j["id"], id);
  EXPECT_EQ(j["name"], "webapp-a1b2");
  EXPECT_EQ(j["allowedHosts"],
            json::parse(R"([{"host":"example.com","description":"docs"},{"host":"b.example"}])"));
  // Three defaults, one config host and two manual ones make six, in that order. Index 1 is
  // therefore the second default and index 3 the config host.
  ASSERT_EQ(j["taggedHosts"].size(), 6u);
  EXPECT_EQ(j["taggedHosts"][1],
            json::parse(R"({"host":"api.github.com","source":"default","description":null})"));
  EXPECT_EQ(j["taggedHosts"][3]["source"], "config");

  auto changed = run({"hosts", "webapp-a1b2", "--json", "--set", "only.example"});
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(json::parse(changed.out)["allowedHosts"], json::parse(R"([{"host":"only.example"}])"));

  auto edit = run({"hosts", "webapp-a1b2", "--json", "--edit"});
  EXPECT_EQ(edit.status, 1);
  EXPECT_EQ(edit.err, "Error: --json cannot be used with --edit\n");
}

TEST_F(Hosts, EditWithoutTerminalFailsAtOnce) {
  // Starts the count afresh, so the check below sees only this command's requests.
  standin->ClearRequests();
  auto r = run({"hosts", "webapp-a1b2", "--edit"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "Error: cannot ask a question without a terminal; pass --add, --remove or --set instead of --edit\n");
  // The terminal check comes first: the vorl isn't even fetched by its id.
  EXPECT_EQ(count("GET", "/api/v1/vorls/" + id), 0);
}

TEST_F(Hosts, EditorOnATerminal) {
  auto p = pty({"hosts", "webapp-a1b2", "--edit"});
  ASSERT_TRUE(p->WaitFor("a add  d delete  s save  q cancel")) << p->Text();
  p->Mark();
  // The cursor starts on the first manual host, so this deletes example.com and leaves b.example.
  p->Write("d");
  // Waiting for each screen before the next key keeps a key from reaching the wrong editor state.
  ASSERT_TRUE(p->WaitFor("(unsaved changes)")) << p->Text();
  p->Write("a");
  ASSERT_TRUE(p->WaitFor("New host:")) << p->Text();
  // The carriage return is the Enter key that submits the typed host.
  p->Write("new.example\r");
  ASSERT_TRUE(p->WaitFor("new.example")) << p->Text();
  p->Mark();
  p->Write("s");
  ASSERT_TRUE(p->WaitFor("Hosts saved successfully.")) << p->Text();
  EXPECT_EQ(p->Wait(), 0) << p->Text();
  // The deletion and the addition arrive together in one list, the new host last.
  EXPECT_EQ(sentHosts(), json::parse(R"([{"host":"b.example"},{"host":"new.example"}])"));
}

TEST_F(Hosts, CtrlCLeavesTheEditorWithoutSaving) {
  auto p = pty({"hosts", "webapp-a1b2", "--edit"});
  ASSERT_TRUE(p->WaitFor("a add  d delete  s save  q cancel")) << p->Text();
  // Makes a change first, so that leaving has something to discard.
  p->Write("d");
  ASSERT_TRUE(p->WaitFor("(unsaved changes)")) << p->Text();
  // Opens the text prompt, so Ctrl+C is tested while a host name is being typed, not just in the
  // list.
  p->Write("a");
  ASSERT_TRUE(p->WaitFor("New host:")) << p->Text();
  p->Write("\x03");  // Ctrl+C in raw mode arrives as a key
  // The limit turns an editor that ignores the key into a failure with its screen text instead of
  // a long wait.
  auto status = p->Wait(std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value()) << "still in the editor: " << p->Text();
  EXPECT_EQ(*status, 0) << p->Text();
  EXPECT_NE(p->Text().find("No changes made."), std::string::npos) << p->Text();
  EXPECT_EQ(count("PUT", "/api/v1/vorls/" + id + "/allowed-hosts"), 0);
}

}  // namespace
}  // namespace vorl::vorlstest
