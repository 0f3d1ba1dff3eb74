/*
 * Compares the text widgets' output byte for byte, covering tables, coloured statuses, key/value
 * lines, padded labels and the spinner. The expected strings spell out their escape sequences, so
 * a test that expects colour first sets the mode through ScopedColorMode, and the tests without
 * one count on plain text being in effect. Widgets that print do so into a Capture. Its lock lets
 * the spinner tests read the text and the write count while the action is still running.
 */
#include "ui/widgets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "test_util.h"
#include "ui/palette.h"
#include "ui/spinner.h"
#include "ui/width.h"

namespace vorl::ui {
namespace {

using namespace std::chrono_literals;
using testutil::Capture;
using testutil::ScopedColorMode;

// The 38;2;r;g;b form is a 24-bit foreground colour, so these strings match only in TrueColor
// mode. They repeat the colours by value, so a change to the palette fails here.
const std::string kGreen = "\x1b[38;2;166;227;161m";
const std::string kRed = "\x1b[38;2;243;139;168m";
const std::string kYellow = "\x1b[38;2;249;226;175m";
const std::string kMuted = "\x1b[38;2;108;112;134m";
const std::string kReset = "\x1b[0m";

// An unknown status comes back without any escape, not even a reset, and the match is case
// sensitive: "Running" stays plain while "running" turns green.
TEST(FormatStatus, ColoursKnownStatusesOnly) {
  ScopedColorMode m(ColorMode::TrueColor);
  struct Case {
    const char* status;
    std::string want;
  } cases[] = {
      {"running", kGreen + "running" + kReset},
      {"stopped", kMuted + "stopped" + kReset},
      {"creating", kYellow + "creating" + kReset},
      {"destroying", kYellow + "destroying" + kReset},
      {"error", kRed + "error" + kReset},
      {"paused", "paused"},
      {"Running", "Running"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatStatus(c.status), c.want) << c.status;
    // Stripping the colour has to give back the status itself, so styling may wrap the word but
    // not alter it.
    EXPECT_EQ(StripAnsi(FormatStatus(c.status)), c.status);
  }
}

// A column is as wide as its widest cell or header, columns are two spaces apart, and the last
// column is padded too, hence "STATUS " with a trailing space. "日本" takes 4 cells, so "N" is
// followed by 3 spaces of padding and 2 of gap. The message for no rows has no newline.
TEST(RenderTable, PlainText) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
    std::string want;
  } cases[] = {
      {"long name widens column",
       {"NAME", "STATUS"},
       {{"my-long-vorl", "running"}},
       "NAME          STATUS \nmy-long-vorl  running\n"},
      {"header wider than cells",
       {"IDENTIFIER", "S"},
       {{"a", "b"}, {"cc", "d"}},
       "IDENTIFIER  S\na           b\ncc          d\n"},
      {"wide characters measured in cells", {"N", "X"}, {{"日本", "1"}}, "N     X\n日本  1\n"},
      {"no rows", {"NAME"}, {}, "No results found."},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderTable(c.headers, c.rows), c.want) << c.name;
}

// Control characters in an unknown status come out as visible text: the ESC byte becomes the four
// characters \x1b, so the status cannot clear the screen or move the cursor.
TEST(FormatStatus, ShowsControlCharactersOfAnUnknownStatus) {
  ScopedColorMode m(ColorMode::TrueColor);
  EXPECT_EQ(FormatStatus("\x1b[2Jrunning"), "\\x1b[2Jrunning");
  EXPECT_EQ(FormatStatus("paused\r"), "paused\\r");
}

// At width 60, 11 of the 71 cells are missing, so REPO goes from 29 to 18. At 40, 31 are missing:
// REPO stops at its 4-cell header after giving up 25, and DISPLAY NAME gives the other 6, from 18
// to 12.
TEST(RenderTable, FitsTheWidthByShorteningTheLeastImportantColumns) {
  const std::vector<std::string> headers = {"NAME", "DISPLAY NAME", "STATUS", "REPO"};
  const std::vector<std::vector<std::string>> rows = {
      {"webapp-a1b2", "My web application", "running", "acme/a-rather-long-repository"},
      {"api-c3d4", "--", "stopped", "acme/api"},
  };
  // Full width: 11 + 2 + 18 + 2 + 7 + 2 + 29 = 71 cells.
  struct Case {
    const char* name;
    int width;
    // Column indexes in the order in which they give up width; {3, 1} means REPO before DISPLAY
    // NAME.
    std::vector<size_t> shrinkFirst;
    std::string want;
  } cases[] = {
      {"no width: as without fitting", 0, {3, 1}, RenderTable(headers, rows)},
      {"wide enough: unchanged", 71, {3, 1}, RenderTable(headers, rows)},
      {"the first column named gives up what is missing",
       60,
       {3, 1},
       "NAME         DISPLAY NAME        STATUS   REPO              \n"
       "webapp-a1b2  My web application  running  acme/a-rather-lon…\n"
       "api-c3d4     --                  stopped  acme/api          \n"},
      {"down to its header, then the next one",
       40,
       {3, 1},
       "NAME         DISPLAY NAME  STATUS   REPO\n"
       "webapp-a1b2  My web appl…  running  acm…\n"
       "api-c3d4     --            stopped  acm…\n"},
      {"what cannot fit is left to the terminal; unnamed columns stay whole",
       20,
       {3},
       "NAME         DISPLAY NAME        STATUS   REPO\n"
       "webapp-a1b2  My web application  running  acm…\n"
       "api-c3d4     --                  stopped  acm…\n"},
  };
  for (const auto& c : cases) {
    std::string got = RenderTable(headers, rows, TableFit{c.width, c.shrinkFirst});
    EXPECT_EQ(got, c.want) << c.name;
    // Width 0 sets no limit, and at 20 the table still needs 46 cells, so neither can be checked
    // against its width. WrapLines serves just to split the lines here, since none comes near 1000
    // cells.
    if (c.width >= 40) {
      for (const auto& line : WrapLines(got, 1000))
        EXPECT_LE(DisplayWidth(line), c.width) << c.name << ": " << line;
    }
  }
}

// The table needs 4 + 2 + 20 = 26 cells, so REPO shrinks by 10 to 10: nine characters and the
// ellipsis. The reset comes before the ellipsis, so the colour cannot run on into the rest of the
// line.
TEST(RenderTable, FittingCutsStyledCellsAndKeepsThemClosed) {
  ScopedColorMode m(ColorMode::TrueColor);
  std::string repo = MutedStyle().Render("acme/long-repository");
  std::string out = RenderTable({"NAME", "REPO"}, {{"web", repo}}, TableFit{16, {1}});
  EXPECT_EQ(StripAnsi(out), "NAME  REPO      \nweb   acme/long…\n");
  EXPECT_NE(out.find(kMuted + "acme/long" + kReset + "…"), std::string::npos) << out;
}

TEST(RenderTable, StyledCellsMeasuredWithoutEscapes) {
  ScopedColorMode m(ColorMode::TrueColor);
  std::string running = FormatStatus("running");
  // Header cells are padded first and coloured afterwards, so their padding lies inside the
  // escapes, while the two-space gaps stay outside.
  std::string out = RenderTable({"NAME", "STATUS"}, {{"my-long-vorl", running}, {"b", "stopped"}});
  // STATUS (6) widens to 7 for the coloured "running", measured as 7 cells.
  EXPECT_EQ(out, kMuted + "NAME        " + kReset + "  " + kMuted + "STATUS " + kReset + "\n" +  //
                     "my-long-vorl  " + running + "\n" +                                         //
                     "b             stopped\n");
  EXPECT_EQ(RenderTable({"NAME"}, {}), kMuted + "No results found." + kReset);
}

// The key fills a block of 14 cells and the value starts two cells later. A 20-character key puts
// 14 characters on the first line, and the remaining 6 are padded to 14 on the second, where the
// value follows.
TEST(PrintKeyValue, KeyBlockOfFourteenCells) {
  struct Case {
    const char* name;
    std::string key, value, want;
  } cases[] = {
      {"short key", "Status", "running", "Status          running\n"},
      {"20-character key wraps", "abcdefghijklmnopqrst", "v", "abcdefghijklmn\nopqrst          v\n"},
      {"value unchanged", "URL", "https://a.test/x  y", "URL             https://a.test/x  y\n"},
  };
  for (const auto& c : cases) {
    Capture cap;
    PrintKeyValue(c.key, c.value, cap.out());
    EXPECT_EQ(cap.text(), c.want) << c.name;
  }
  // With colour on, the padding to 14 cells is part of the coloured key, but the two-space gap is
  // not.
  ScopedColorMode m(ColorMode::TrueColor);
  Capture cap;
  PrintKeyValue("Name", "x", cap.out());
  EXPECT_EQ(cap.text(), kMuted + "Name          " + kReset + "  x\n");
}

TEST(PadLabel, PadsRenderedTextToWidth) {
  struct Case {
    const char* name;
    std::string text;
    int width;
    std::string want;
  } cases[] = {
      {"padded", "ab", 5, "ab   "},
      {"exact", "abcde", 5, "abcde"},
      {"wider is unpadded", "abcdefg", 5, "abcdefg"},
      {"wide chars", "日本", 6, "日本  "},
  };
  for (const auto& c : cases) EXPECT_EQ(PadLabel(c.text, c.width, Style()), c.want) << c.name;
  ScopedColorMode m(ColorMode::TrueColor);
  // Here the padding follows the reset, unlike in PrintKeyValue: "ok" takes 2 cells and gets 2
  // unstyled spaces.
  EXPECT_EQ(PadLabel("ok", 4, SuccessStyle()), kGreen + "ok" + kReset + "  ");
}

// Without a terminal neither stream gets a byte, yet the action still runs and its status, success
// or error, is handed back.
TEST(RunWithSpinner, NonTerminalPrintsNothing) {
  ScopedColorMode m(ColorMode::TrueColor);
  Capture cap(false);
  bool ran = false;
  auto r = RunWithSpinner(
      "Loading vorls...",
      [&]() -> core::Status {
        ran = true;
        return core::Ok();
      },
      cap.out());
  EXPECT_TRUE(r);
  EXPECT_TRUE(ran);
  EXPECT_EQ(cap.text(), "");
  EXPECT_EQ(cap.err(), "");

  auto failed = RunWithSpinner(
      "x", [] { return core::Status(core::Fail("api down")); }, cap.out());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "api down");
  EXPECT_EQ(cap.text(), "");
}

TEST(RunWithSpinner, TerminalShowsFramesThenErasesLine) {
  Capture cap(true);
  auto r = RunWithSpinner(
      "Loading vorls...",
      [&]() -> core::Status {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // Nine writes are enough for the animation to pass its last frame ⣷ and start over at ⣾,
        // which is checked below. The deadline makes a stalled animation fail the test instead of
        // hanging it.
        while (cap.writes() < 9 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(1ms);
        return core::Fail("boom");
      },
      cap.out(), 1ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "boom");
  size_t writes = cap.writes();
  std::string out = cap.text();
  EXPECT_TRUE(
      out.starts_with("\r\x1b[K⣾ Loading vorls...\r\x1b[K⣽ Loading vorls...\r\x1b[K⣻ Loading vorls..."))
      << out;
  EXPECT_NE(out.find("\r\x1b[K⣷ Loading vorls...\r\x1b[K⣾ Loading vorls..."), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("Loading vorls...\r\x1b[K")) << "line erased at the end";
  EXPECT_EQ(out.find('\n'), std::string::npos);
  // Twenty frame intervals pass here, so an animation still running after the return would raise
  // the write count.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(cap.writes(), writes) << "no frame after the spinner ended";
}

TEST(RunWithSpinner, DumbTerminalPrintsTheTitleOnceAsAPlainLine) {
  // TERM=dumb: colour is already off; what matters is that no cursor
  // movement or line erase is sent and nothing is redrawn.
  Capture cap(core::Output::Streams{.outIsTerminal = true, .errIsTerminal = true, .dumb = true});
  // Sampled inside the action, this shows that the title is printed before the work starts; the
  // same text afterwards shows that nothing is added or erased at the end.
  std::string seenDuringAction;
  auto r = RunWithSpinner(
      "Loading vorls...",
      [&]() -> core::Status {
        std::this_thread::sleep_for(10ms);  // ten frame intervals
        seenDuringAction = cap.text();
        return core::Ok();
      },
      cap.out(), 1ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(seenDuringAction, "Loading vorls...\n");
  EXPECT_EQ(cap.text(), "Loading vorls...\n");
}

// A value and an error both have to come through the wrapper unchanged. The fatal assertions stand
// before the reads, because a Result holds just one of the two.
TEST(RunWithSpinner, ResultVariantPassesValueAndError) {
  Capture cap(false);
  auto v = RunWithSpinnerResult<int>(
      "x", [] { return core::Result<int>(42); }, cap.out());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 42);
  auto e = RunWithSpinnerResult<int>(
      "x", [] { return core::Result<int>(core::Fail("nope")); }, cap.out());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "nope");
}

}  // namespace
}  // namespace vorl::ui
