// Forms and programs on a real pseudo-terminal. The parent tests start this
// same executable under a pty with VORL_TUI_CHILD set and a filter naming one
// ChildScenario test; that test runs the interactive part on the terminal and
// prints its result and the terminal mode afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "support/pty.h"
#include "tui/forms.h"
#include "tui/program.h"

namespace vorl::tui {
namespace {

// Only the presence of the variable counts, so even an empty value selects child mode. Without it
// both ChildScenario tests skip, and an ordinary run of the executable never opens a form on its
// own terminal.
bool IsChild() { return getenv("VORL_TUI_CHILD") != nullptr; }

void PrintTerminalMode() {
  struct termios t {};
  // If this call fails, the zeroed struct prints 0 for each flag, so an unreadable terminal cannot
  // pass for the restored mode that the parent looks for.
  tcgetattr(STDIN_FILENO, &t);
  std::printf("MODE icanon=%d echo=%d isig=%d\n", (t.c_lflag & ICANON) ? 1 : 0, (t.c_lflag & ECHO) ? 1 : 0,
              (t.c_lflag & ISIG) ? 1 : 0);
  std::fflush(stdout);
}

// ---- child side -----------------------------------------------------------

TEST(ChildScenario, Select) {
  if (!IsChild()) GTEST_SKIP() << "runs under a pty started by the tests below";
  auto r = Select<std::string>()
               .Title("Pick a fruit")
               .Options({{"alpha", "alpha"}, {"beta", "beta"}, {"gamma", "gamma"}})
               .RunValue();
  // Neither branch asserts anything, so an aborted form still ends the child with status 0. The
  // parent tells the outcomes apart by the printed CHOICE or ERROR line.
  if (r)
    std::printf("CHOICE=%s\n", r->c_str());
  else
    std::printf("ERROR=%s\n", r.error().message().c_str());
  PrintTerminalMode();
}

class SizeModel : public Model {
 public:
  // Stays 0 until the first WindowSizeMsg, so seeing "width=80;" on screen proves that the message
  // arrived.
  int width = 0;
  Cmds Update(const Msg& m) override {
    if (auto* w = m.As<WindowSizeMsg>()) width = w->width;
    if (auto* k = m.As<KeyMsg>(); k && k->key.type == KeyType::Enter) return {Quit()};
    return {};
  }
  // The closing semicolon ends the number: waiting for "width=50;" cannot be satisfied by a longer
  // value such as 500.
  std::string View() const override { return "width=" + std::to_string(width) + ";"; }
};

TEST(ChildScenario, Size) {
  if (!IsChild()) GTEST_SKIP() << "runs under a pty started by the tests below";
  SizeModel m;
  auto st = Program(m).Run();
  std::printf("RESULT=%s\n", st ? "ok" : st.error().message().c_str());
  PrintTerminalMode();
}

// ---- parent side ----------------------------------------------------------

using testsupport::PtyOptions;
using testsupport::PtyProcess;

std::string SelfExe() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length. A failure gives
  // an empty path.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

PtyOptions Child(const char* scenario, int cols = 80) {
  PtyOptions o;
  o.argv = {SelfExe(), std::string("--gtest_filter=ChildScenario.") + scenario};
  o.env = testsupport::EnvWith({{"VORL_TUI_CHILD", "1"}, {"TERM", "xterm-256color"}, {"NO_COLOR", ""}});
  o.cols = cols;
  return o;
}

TEST(TerminalForms, ArrowDownAndEnterChooseTheSecondOptionAndRestoreTheTerminal) {
  PtyProcess p(Child("Select"));
  // "gamma" is the last option, so once it shows, the whole list has been drawn and keys can be
  // sent.
  ASSERT_TRUE(p.WaitFor("gamma")) << p.Text();
  // ESC [ B is the down arrow and the carriage return is Enter: one step from alpha lands on beta.
  p.Write("\x1b[B\r");
  ASSERT_TRUE(p.WaitFor("MODE")) << p.Text();
  EXPECT_EQ(p.Wait(), 0);
  std::string text = p.Text();
  EXPECT_NE(text.find("CHOICE=beta"), std::string::npos) << text;
  EXPECT_NE(text.find("MODE icanon=1 echo=1 isig=1"), std::string::npos) << text;
  // The cursor was hidden while the form ran and shown again afterwards.
  EXPECT_NE(p.Output().find("\x1b[?25l"), std::string::npos);
  EXPECT_NE(p.Output().find("\x1b[?25h"), std::string::npos);
  // The answer stays on screen.
  EXPECT_NE(text.find("Pick a fruit beta"), std::string::npos) << text;
}

TEST(TerminalForms, CtrlCAbortsWithTheAbortErrorAndRestoresTheTerminal) {
  PtyProcess p(Child("Select"));
  ASSERT_TRUE(p.WaitFor("gamma")) << p.Text();
  p.Write("\x03");
  ASSERT_TRUE(p.WaitFor("MODE")) << p.Text();
  // Status 0 shows that the byte reached the form as a key press and did not kill the child with
  // SIGINT.
  EXPECT_EQ(p.Wait(), 0);
  std::string text = p.Text();
  EXPECT_NE(text.find("ERROR=user aborted"), std::string::npos) << text;
  EXPECT_NE(text.find("MODE icanon=1 echo=1 isig=1"), std::string::npos) << text;
}

TEST(TerminalForms, EscapeAloneAbortsAfterTheEscapeTimeout) {
  PtyProcess p(Child("Select"));
  ASSERT_TRUE(p.WaitFor("gamma")) << p.Text();
  // ESC is also the first byte of arrow key sequences, so it can be taken as the Escape key only
  // after no further byte has followed for a while.
  p.Write("\x1b");
  ASSERT_TRUE(p.WaitFor("ERROR=user aborted")) << p.Text();
  EXPECT_EQ(p.Wait(), 0);
}

TEST(TerminalForms, SigtermRestoresTheTerminalBeforeTheProcessEnds) {
  PtyProcess p(Child("Select"));
  ASSERT_TRUE(p.WaitFor("gamma")) << p.Text();
  // Keep the terminal alive after the child is gone to read its mode.
  int slave = open(ptsname(p.MasterFd()), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  struct termios raw {};
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  // Without this check, finding canonical mode at the end would prove nothing, as the mode might
  // never have changed.
  EXPECT_EQ(raw.c_lflag & ICANON, 0u) << "the form runs in raw mode";
  p.Signal(SIGTERM);
  // 128 + 15 = 143. The child ends inside the form and never reaches PrintTerminalMode, which is
  // why the mode is read here through the slave side.
  EXPECT_EQ(p.Wait(), 128 + SIGTERM);
  struct termios after {};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  close(slave);
  EXPECT_NE(after.c_lflag & ICANON, 0u);
  EXPECT_NE(after.c_lflag & ECHO, 0u);
  EXPECT_NE(after.c_lflag & ISIG, 0u);
  EXPECT_NE(p.Output().rfind("\x1b[?25h"), std::string::npos);
}

TEST(TerminalPrograms, ReportsTheSizeAndResizes) {
  PtyProcess p(Child("Size", 80));
  ASSERT_TRUE(p.WaitFor("width=80;")) << p.Text();
  p.Mark();
  // The arguments are rows, then columns: the model must go from 80 to 50.
  p.Resize(24, 50);
  ASSERT_TRUE(p.WaitFor("width=50;")) << p.Text();
  p.Write("\r");
  ASSERT_TRUE(p.WaitFor("MODE")) << p.Text();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Text().find("RESULT=ok"), std::string::npos) << p.Text();
}

}  // namespace
}  // namespace vorl::tui
