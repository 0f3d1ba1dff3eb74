// What reaches the terminal: text from the server shown rather than obeyed,
// TERM=dumb without cursor movement, narrow terminals, and questions only
// where both ends are terminals. The real binary against the stand-in.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.h"
#include "ui/width.h"

namespace vorl::vorlstest {
namespace {

using namespace std::chrono_literals;

// What a hostile server might put into names and texts: a window-title
// change, a screen clear with the cursor sent home, a carriage return that
// hides what came before, and a C1 control sequence introducer.
const std::string kTitle = "\x1b]0;owned\x07";
const std::string kClear = "\x1b[2J\x1b[H";
const std::string kC1 =
    "\xc2\x9b"
    "31m";

bool HasControl(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
  return s.find("\xc2\x9b") != std::string_view::npos;
}

class RemoteText : public VorlsTest {};

TEST_F(RemoteText, ControlCharactersInVorlRecordsAreShownNotSent) {
  const std::string name = "evil" + kTitle + "-a1b2";
  const std::string display = kClear + "Web\rapp" + kC1;
  const std::string id = addVorl(name, "running", display, "web" + kClear);

  auto list = run({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_FALSE(HasControl(list.out)) << list.out;
  EXPECT_NE(list.out.find("evil\\x1b]0;owned\\x07-a1b2"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\\x1b[2J\\x1b[HWeb\\rapp\\u009b31m"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("acme/web\\x1b[2J\\x1b[H"), std::string::npos) << list.out;

  auto describe = run({"describe", id});
  ASSERT_EQ(describe.status, 0) << describe.err;
  EXPECT_FALSE(HasControl(describe.out)) << describe.out;
  EXPECT_NE(describe.out.find("vorl enter --ssh evil\\x1b]0;owned\\x07-a1b2\n"), std::string::npos)
      << describe.out;

  // JSON keeps the data exact: the JSON writer escapes it, a reader gets it
  // back byte for byte.
  auto js = run({"list", "--json"});
  ASSERT_EQ(js.status, 0) << js.err;
  EXPECT_FALSE(HasControl(js.out)) << js.out;
  auto j = json::parse(js.out);
  EXPECT_EQ(j[0]["name"], name);
  EXPECT_EQ(j[0]["displayName"], display);
  EXPECT_EQ(json::parse(run({"describe", "--json", id}).out)["name"], name);
}

TEST_F(RemoteText, ServerErrorMessagesAreShownNotSent) {
  standin->SetFailure("GET /api/v1/vorls",
                      standin::Failure{500, R"({"error":{"message":"down\u001b[2J\u001b]0;x\u0007"}})"});
  auto r = run({"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: API error (500): down\\x1b[2J\\x1b]0;x\\x07\n");
}

TEST_F(RemoteText, StatusTextsAreShownNotSent) {
  addVorl("webapp-a1b2", "stopped");
  standin->SetFailure(
      "POST /api/v1/vorls/{id}/action",
      standin::Failure{200, R"({"success":true,"data":{"id":"x","name":"web\u001b[1Aapp",)"
                            R"("status":"starting\u001b[2K","updatedAt":"2025-01-01T00:00:00Z"}})"});
  auto r = run({"start", "webapp-a1b2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Started web\\x1b[1Aapp (starting\\x1b[2K)\n");
}

// ---- TERM=dumb ----------------------------------------------------------------

class DumbTerminal : public VorlsTest {
 protected:
  // Colour left on as far as NO_COLOR goes: TERM=dumb alone must turn
  // every escape sequence off.
  std::map<std::string, std::string> dumb() { return {{"TERM", "dumb"}, {"NO_COLOR", ""}}; }
};

TEST_F(DumbTerminal, SpinnersBecomePlainLines) {
  addVorl("webapp-a1b2", "running", "Web app", "webapp");
  standin->SetLatency(300ms);  // several spinner frames' worth
  auto p = pty({"list"}, dumb());
  ASSERT_EQ(p->Wait(), 0) << p->Text();
  EXPECT_EQ(p->Output().find("\x1b["), std::string::npos) << p->Output();
  EXPECT_EQ(p->Output().find('\r' + std::string("\x1b")), std::string::npos) << p->Output();
  EXPECT_NE(p->Output().find("Loading vorls...\r\n"), std::string::npos) << p->Output();
  EXPECT_NE(p->Output().find("webapp-a1b2  Web app"), std::string::npos) << p->Output();
}

TEST_F(DumbTerminal, CreateShowsPlainProgressLines) {
  standin->SetCreateDelay(20ms);
  auto p = pty({"create", "webapp", "--tier", "1"}, dumb());
  ASSERT_EQ(p->Wait(), 0) << p->Text();
  EXPECT_EQ(p->Output().find("\x1b"), std::string::npos) << p->Output();
  EXPECT_NE(p->Output().find("Creating vorl /webapp ...\r\n"), std::string::npos) << p->Output();
  EXPECT_NE(p->Output().find("Success! Vorl webapp-"), std::string::npos) << p->Output();
  EXPECT_EQ(standin->LastRequest("POST", "/api/v1/vorls")->Json()["tier"], 1);
}

TEST_F(DumbTerminal, PickersStillAskWithoutMovingTheCursor) {
  addVorl("webapp-a1b2", "running");
  addVorl("api-c3d4", "stopped");
  auto p = pty({"describe"}, dumb());
  ASSERT_TRUE(p->WaitFor("api-c3d4  (stopped)")) << p->Text();
  p->Write("\x1b[B");  // down: the list is printed again below, with the cursor on api
  ASSERT_TRUE(p->WaitFor("> api-c3d4")) << p->Text();
  p->Write("\r");
  ASSERT_EQ(p->Wait(), 0) << p->Text();
  EXPECT_NE(p->Text().find("Status          stopped"), std::string::npos) << p->Text();
  EXPECT_EQ(p->Output().find("\x1b["), std::string::npos) << p->Output();
}

// ---- narrow terminals ---------------------------------------------------------

// The lines as a terminal shows them: a carriage return starts the line
// over (the spinner's frames are overwritten), escapes take no room.
std::vector<std::string> ScreenLines(const std::string& raw) {
  std::vector<std::string> lines;
  std::istringstream in(raw);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (auto cr = l.rfind('\r'); cr != std::string::npos) l = l.substr(cr + 1);
    lines.push_back(testsupport::StripEscapes(l));
  }
  return lines;
}

class Narrow : public VorlsTest {};

TEST_F(Narrow, ListFitsByShorteningTheRepositoryFirst) {
  addVorl("webapp-a1b2", "running", "A web application with a long name", "a-rather-long-repository-name");
  addVorl("api-c3d4", "stopped", std::nullopt, "api");
  // 92 cells wide in full.
  auto p = pty({"list"}, {}, 70);
  ASSERT_EQ(p->Wait(), 0) << p->Text();
  auto lines = ScreenLines(p->Output());
  ASSERT_GE(lines.size(), 3u) << p->Text();
  for (const auto& l : lines) EXPECT_LE(ui::DisplayWidth(l), 70) << "[" << l << "]";
  // Each vorl on one line, its name whole; the repository gave way first.
  EXPECT_TRUE(
      lines[lines.size() - 2].starts_with("webapp-a1b2  A web application with a long name  running  acme/"))
      << p->Text();
  EXPECT_NE(lines[lines.size() - 2].find("…"), std::string::npos) << p->Text();
  EXPECT_TRUE(lines.back().starts_with("api-c3d4     --")) << p->Text();

  // Piped output is never shortened.
  auto piped = run({"list"});
  EXPECT_NE(piped.out.find("A web application with a long name  running  acme/a-rather-long-repository-name"),
            std::string::npos)
      << piped.out;
}

TEST_F(Narrow, LoginAtFortyColumnsShowsTheWholeAddressAndCode) {
  standin->SetApproveAfter(1000000);
  auto p = pty({"login", standin.URL()}, {}, 40);
  const std::string url = standin.URL() + "/login/device";
  ASSERT_GT(url.size() + 7, 40u) << "the address must not fit on one row";
  ASSERT_TRUE(p->WaitFor("Press q to cancel")) << p->Text();
  EXPECT_NE(p->Text().find("Open:  " + url), std::string::npos) << p->Text();
  p->Write("q");
  EXPECT_EQ(p->Wait(), 0) << p->Text();
}

// ---- questions need both ends to be terminals ------------------------------------

TEST_F(Narrow, DescribeIntoAFileFailsInsteadOfDrawingAPicker) {
  addVorl("webapp-a1b2", "running");
  addVorl("api-c3d4", "stopped");
  // Standard input (and error) on the terminal, output into a file.
  const std::string file = home.Home() + "/out.txt";
  testsupport::PtyOptions o;
  o.argv = {"/bin/sh", "-c", std::string("exec \"$0\" describe > \"$1\""), VORL_BIN, file};
  o.env = home.Env(env());
  testsupport::PtyProcess p(o);
  auto status = p.Wait(10s);
  ASSERT_TRUE(status.has_value()) << "waited for keys: " << p.Text();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(
      p.Text().find("Error: no vorl given and no terminal to pick one: pass the vorl name as an argument"),
      std::string::npos)
      << p.Text();
  std::ifstream in(file);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace vorl::vorlstest
