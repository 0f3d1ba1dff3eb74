/*
 * Drives a spinner with tick messages and a viewport with key messages, and checks what each one
 * shows. The spinner first gets ticks built by hand, then runs inside a Program, where each
 * accepted tick returns the command for the next one until the model quits. The viewport tests
 * follow the offset as keys, size and content change.
 */
#include <gtest/gtest.h>

#include "tui/spinner.h"
#include "tui/viewport.h"
#include "ui/style.h"

namespace vorl::tui {
namespace {

TEST(Spinner, AdvancesOnlyOnItsOwnCurrentTick) {
  ui::SetColorMode(ui::ColorMode::None);
  Spinner a(SpinnerFrames{{"a", "b", "c"}, std::chrono::milliseconds(1)});
  Spinner other;
  EXPECT_EQ(a.View(), "a");
  // A tick carries the spinner's id and a sequence number. Accepting number 0 makes 1 the next one
  // expected, which is why a second tick 0 is refused below.
  auto next = a.Update(SpinnerTickMsg{a.Id(), 0});
  EXPECT_EQ(next.size(), 1u);
  EXPECT_EQ(a.View(), "b");
  // Another spinner's tick and a stale tick of this one change nothing and
  // start no second chain.
  EXPECT_TRUE(a.Update(SpinnerTickMsg{other.Id(), 0}).empty());
  EXPECT_TRUE(a.Update(SpinnerTickMsg{a.Id(), 0}).empty());
  EXPECT_EQ(a.View(), "b");
  a.Update(SpinnerTickMsg{a.Id(), 1});
  a.Update(SpinnerTickMsg{a.Id(), 2});
  EXPECT_EQ(a.View(), "a");  // wraps around
}

// A model around the spinner: quits after a number of frames.
class SpinnerModel : public Model {
 public:
  Spinner s{SpinnerFrames{{"1", "2", "3"}, std::chrono::milliseconds(1)}};
  int frames = 0;
  Cmds Init() override { return {s.Tick()}; }
  Cmds Update(const Msg& m) override {
    auto cmds = s.Update(m);
    // An empty list means the spinner ignored the message, so only accepted ticks are counted. On
    // the fourth, Quit takes the place of the next tick and ends the chain.
    if (!cmds.empty() && ++frames == 4) return {Quit()};
    return cmds;
  }
  std::string View() const override { return s.View() + " Loading..."; }
};

TEST(Spinner, AnimatesInAProgram) {
  ui::SetColorMode(ui::ColorMode::None);
  SpinnerModel m;
  std::string out;
  ProgramOptions o;
  o.writer = [&](std::string_view b) { out += b; };
  ASSERT_TRUE(Program(m, o).Run());
  // The first view plus four ticks make five frames, 1 2 3 1 2: the frame of the tick that quits
  // is still drawn.
  EXPECT_EQ(
      out,
      "\x1b[J1 Loading...\r\x1b[J2 Loading...\r\x1b[J3 Loading...\r\x1b[J1 Loading...\r\x1b[J2 Loading...\n");
}

TEST(Viewport, ScrollsWithinItsContent) {
  // A width of 0 leaves the lines uncut.
  Viewport v(0, 3);
  v.SetContent("l0\nl1\nl2\nl3\nl4\nl5\nl6");
  EXPECT_EQ(v.View(), "l0\nl1\nl2");
  EXPECT_TRUE(v.AtTop());
  v.Update(KeyMsg{TypeKey(KeyType::Up)});
  EXPECT_EQ(v.YOffset(), 0);
  v.Update(KeyMsg{RuneKey("j")});
  EXPECT_EQ(v.View(), "l1\nl2\nl3");
  v.Update(KeyMsg{TypeKey(KeyType::PgDown)});
  // Seven lines in three rows give a largest offset of 4, which one page of 3 reaches from 1.
  EXPECT_EQ(v.YOffset(), 4);
  EXPECT_TRUE(v.AtBottom());
  EXPECT_DOUBLE_EQ(v.ScrollPercent(), 1.0);
  v.Update(KeyMsg{TypeKey(KeyType::PgDown)});
  EXPECT_EQ(v.View(), "l4\nl5\nl6");
  v.Update(KeyMsg{TypeKey(KeyType::PgUp)});
  EXPECT_EQ(v.YOffset(), 1);
  v.Update(KeyMsg{RuneKey("G")});
  EXPECT_EQ(v.YOffset(), 4);
  v.Update(KeyMsg{RuneKey("g")});
  EXPECT_EQ(v.YOffset(), 0);
}

TEST(Viewport, ShorterContentAndNarrowWidth) {
  Viewport v(3, 5);
  v.SetContent("abcdef\nxy\n");
  // The final newline adds no third line.
  EXPECT_EQ(v.View(), "abc\nxy");
  EXPECT_TRUE(v.AtBottom());
  v.Update(KeyMsg{TypeKey(KeyType::Down)});
  EXPECT_EQ(v.YOffset(), 0);
  // Shrinking the content pulls the offset back.
  v.SetSize(3, 1);
  v.SetContent("1\n2\n3");
  v.GotoBottom();
  EXPECT_EQ(v.View(), "3");
  // The offset was 2, past the end of the new single line, so it has to drop to 0.
  v.SetContent("only");
  EXPECT_EQ(v.View(), "onl");
}

}  // namespace
}  // namespace vorl::tui
