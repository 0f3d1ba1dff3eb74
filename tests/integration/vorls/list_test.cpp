// vorl list, describe, start and stop: the real binary in a private home
// against the platform stand-in.
#include "fixture.h"

namespace vorl::vorlstest {
namespace {

using namespace std::chrono_literals;

class List : public VorlsTest {};

TEST_F(List, TableInServerOrderWithDashForMissingDisplayName) {
  addVorl("webapp-a1b2", "running", "Web app", "webapp");
  addVorl("api-c3d4", "stopped", std::nullopt, "api");
  addVorl("tool-e5f6", "error", "", "tool");  // empty display name counts as none
  auto r = run({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A column is as wide as its widest cell, header included, plus two spaces: webapp-a1b2 has 11
  // characters, so nine spaces follow NAME. The last column is padded too, hence the spaces at the
  // end of the shorter rows.
  EXPECT_EQ(r.out,
            "NAME         DISPLAY NAME  STATUS   REPO       \n"
            "webapp-a1b2  Web app       running  acme/webapp\n"
            "api-c3d4     --            stopped  acme/api   \n"
            "tool-e5f6    --            error    acme/tool  \n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(run({"ls"}).out, r.out);  // the alias
}

TEST_F(List, EmptyServerPrintsTheHint) {
  auto r = run({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No vorls found. Create one with: vorl create <owner/repo>\n");
}

TEST_F(List, JsonHasTheAPIKeysAndNothingElse) {
  addVorl("webapp-a1b2", "running", "Web app", "webapp");
  addVorl("api-c3d4", "stopped");
  for (auto args : {std::vector<std::string>{"list", "--json"}, std::vector<std::string>{"ls", "--json"}}) {
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = json::parse(r.out);  // throws (fails the test) on anything but JSON
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["name"], "webapp-a1b2");
    EXPECT_EQ(j[0]["displayName"], "Web app");
    EXPECT_EQ(j[0]["githubRepoOwner"], "acme");
    EXPECT_EQ(j[0]["githubRepo"], "webapp");
    EXPECT_EQ(j[1]["status"], "stopped");
    // This vorl was added without a display name. Its key must be left out altogether, as contains
    // would also be true for a null; the table prints -- instead.
    EXPECT_FALSE(j[1].contains("displayName"));
    for (const char* key : {"id", "githubUsername", "tier", "createdAt", "updatedAt", "features"})
      EXPECT_TRUE(j[0].contains(key)) << key;
  }
}

// An empty server is an empty array, not the hint.
TEST_F(List, EmptyJsonListIsAnEmptyArray) {
  auto r = run({"list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out), json::array());
}

TEST_F(List, ServerFlagReachesThatServerAndKeepsTheActiveOne) {
  // The second server holds a single vorl of its own, so the output tells which of the two was
  // asked.
  vorl::test::PlatformStandin other;
  standin::VorlSeed s;
  s.name = "elsewhere-0001";
  s.repo = "elsewhere";
  other->AddVorl(s);
  login(other);    // stored with its token...
  login(standin);  // ...but the first stand-in is the active server
  // Drops whatever was recorded up to here, so that the zero count below speaks for the list
  // command alone.
  standin->ClearRequests();

  auto r = run({"--server", other.HostPort(), "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("elsewhere-0001"), std::string::npos) << r.out;
  EXPECT_EQ(count("GET", "/api/v1/vorls"), 0);
  EXPECT_EQ(readConfig()["activeServer"], standin.HostPort());
}

TEST_F(List, NotLoggedInIsAnError) {
  writeConfig(json::object());
  auto r = run({"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_EQ(r.out, "");
}

class Describe : public VorlsTest {};

// A missing display name drops its line instead of printing --, and of the two vorls only the
// running one gets the block of enter commands. These carry the full name webapp-a1b2 even though
// the vorl was asked for as webapp.
TEST_F(Describe, StoppedAndRunning) {
  addVorl("api-c3d4", "stopped", "API", "api");
  addVorl("webapp-a1b2", "running", std::nullopt, "webapp");
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"api-c3d4",
       "Name            api-c3d4\n"
       "Display Name    API\n"
       "Status          stopped\n"
       "Repository      acme/api\n"},
      {"webapp",  // by repository name
       "Name            webapp-a1b2\n"
       "Status          running\n"
       "Repository      acme/webapp\n"
       "\n"
       "Web UI          vorl enter webapp-a1b2\n"
       "SSH             vorl enter --ssh webapp-a1b2\n"
       "VS Code         vorl enter --editor vscode webapp-a1b2\n"
       "Zed             vorl enter --editor zed webapp-a1b2\n"},
  };
  for (const auto& c : cases) {
    auto r = run({"describe", c.arg});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want) << c.arg;
  }
  EXPECT_EQ(run({"info", "api-c3d4"}).out, cases[0].want);
}

TEST_F(Describe, JsonIsTheWholeDetailRecord) {
  auto id = addVorl("webapp-a1b2", "running", "Web app", "webapp");
  auto r = run({"describe", "--json", "webapp-a1b2"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = json::parse(r.out);
  EXPECT_EQ(j["id"], id);
  EXPECT_EQ(j["status"], "running");
  // A key that is not there reads as null, so is_array also proves that the key exists.
  EXPECT_TRUE(j["allowedHosts"].is_array());
  EXPECT_TRUE(j["taggedHosts"].is_array());
  EXPECT_EQ(j["connection"]["vorlUser"], "webapp-a1b2");
}

TEST_F(Describe, UnknownVorlAndNoTerminalToPick) {
  addVorl("webapp-a1b2", "running");
  addVorl("api-c3d4", "stopped");
  auto r = run({"describe", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: vorl not found: nope\n");
  // Two vorls and no argument: the picker would need a terminal.
  for (auto args : {std::vector<std::string>{"describe"}, std::vector<std::string>{"describe", "--json"}}) {
    // With --json the failure is the same plain error line, and standard output stays empty rather
    // than holding half a document.
    auto p = run(args);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "Error: no vorl given and no terminal to pick one: pass the vorl name as an argument\n");
    EXPECT_EQ(p.out, "");
  }
}

class StartStop : public VorlsTest {};

TEST_F(StartStop, NamedVorlsAreSentWhateverTheirState) {
  auto web = addVorl("webapp-a1b2", "running");
  auto api = addVorl("api-c3d4", "stopped");
  // The cases build on each other, so their order matters: api is started, web is stopped, stopped
  // again while already stopped, then started. The vorls are not reset between them.
  struct Case {
    std::vector<std::string> args;
    std::string id, action, out;
  } cases[] = {
      {{"start", "api-c3d4"}, api, "start", "Started api-c3d4 (running)\n"},
      {{"stop", "webapp-a1b2"}, web, "stop", "Stopped webapp-a1b2 (stopped)\n"},
      {{"stop", "webapp-a1b2"}, web, "stop", "Stopped webapp-a1b2 (stopped)\n"},  // already stopped
      {{"start", "webapp"}, web, "start", "Started webapp-a1b2 (running)\n"},     // by prefix
  };
  for (const auto& c : cases) {
    // Without this, LastRequest in the third case could find the identical stop request of the
    // second and pass although nothing was sent.
    standin->ClearRequests();
    auto r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    auto req = standin->LastRequest("POST", "/api/v1/vorls/" + c.id + "/action");
    ASSERT_TRUE(req.has_value()) << c.out;
    // The body must be this one key and no more. The extra parentheses keep the macro from
    // splitting the braces at their comma.
    EXPECT_EQ(req->Json(), (json{{"action", c.action}}));
  }
}

TEST_F(StartStop, PickerFilterWithoutTerminal) {
  // One vorl in each of three states. The first start finds api as the only stopped one; stop then
  // finds webapp and api running, and tool, still being created, counts for neither.
  addVorl("webapp-a1b2", "running");
  auto api = addVorl("api-c3d4", "stopped");
  addVorl("tool-e5f6", "creating");
  // Exactly one stopped vorl: started without asking.
  auto r = run({"start"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Started api-c3d4 (running)\n");
  // Now two are running: stopping needs the picker, which needs a terminal.
  auto s = run({"stop"});
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.err, "Error: no vorl given and no terminal to pick one: pass the vorl name as an argument\n");
  // None stopped any more.
  auto none = run({"start"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: no stopped vorls found\n");
  // Of the three commands only the first reached this vorl; the two failing ones sent it nothing.
  EXPECT_EQ(count("POST", "/api/v1/vorls/" + api + "/action"), 1);
}

TEST_F(StartStop, ServerRefusalIsTheError) {
  // The refusal comes from the server: the command sends the action despite the state and passes
  // the 409 on with the server's message.
  addVorl("tool-e5f6", "destroying");
  auto r = run({"stop", "tool-e5f6"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: API error (409): Vorl is destroying\n");
}

TEST_F(StartStop, StopPickerOffersOnlyRunningVorls) {
  addVorl("webapp-a1b2", "running", "Web app", "webapp");
  addVorl("api-c3d4", "stopped");
  auto db = addVorl("db-0001", "running", std::nullopt, "db");
  auto p = pty({"stop"});
  ASSERT_TRUE(p->WaitFor("Select a vorl")) << p->Text();
  ASSERT_TRUE(p->WaitFor("db-0001  (running)  acme/db")) << p->Text();
  EXPECT_NE(p->Text().find("Web app  (running)  acme/webapp"), std::string::npos) << p->Text();
  // Absence can be checked only now: the waits above made sure the list has been drawn.
  EXPECT_EQ(p->Text().find("api-c3d4"), std::string::npos) << p->Text();
  // The escape sequence is the down arrow. The cursor starts on webapp, and with api filtered out
  // one step lands on db.
  p->Write("\x1b[B");  // down to the second running vorl
  p->Write("\r");
  ASSERT_TRUE(p->WaitFor("Stopped db-0001 (stopped)")) << p->Text();
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(count("POST", "/api/v1/vorls/" + db + "/action"), 1);
}

}  // namespace
}  // namespace vorl::vorlstest
