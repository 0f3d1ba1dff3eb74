/*
 * Checks how the colour mode is detected, how styles turn into escape sequences in each mode, and
 * which colours the named styles and the form theme use. RenderIn takes the mode as an argument
 * and so depends on no shared state, while Render uses the active mode, which tests change through
 * a scoped object. Detection reads the descriptor and three environment variables, so its cases
 * set all of them.
 */
#include "ui/style.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "test_util.h"
#include "ui/palette.h"
#include "ui/theme.h"

namespace vorl::ui {
namespace {

using testutil::Pty;
using testutil::ScopedColorMode;
using testutil::ScopedEnv;

// The cases fix an order of precedence. No terminal, NO_COLOR present or TERM=dumb each turn
// colour off, even when COLORTERM says truecolor. After that, "truecolor" or "24bit" in COLORTERM
// selects full colour, and anything else gives 256 colours, even with TERM unset.
TEST(DetectColorMode, FollowsTerminalAndEnvironment) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  // The write end of a pipe serves as a valid open descriptor that is not a terminal.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  struct Case {
    const char* name;
    bool terminal;
    // nullopt means the variable is unset, which differs from empty: NO_COLOR="" still turns
    // colour off.
    std::optional<std::string> noColor, term, colorTerm;
    ColorMode want;
  } cases[] = {
      {"terminal, plain xterm", true, std::nullopt, "xterm-256color", std::nullopt, ColorMode::Ansi256},
      {"terminal, truecolor", true, std::nullopt, "xterm-256color", "truecolor", ColorMode::TrueColor},
      {"terminal, 24bit", true, std::nullopt, "xterm", "24bit", ColorMode::TrueColor},
      {"terminal, other COLORTERM", true, std::nullopt, "xterm", "yes", ColorMode::Ansi256},
      {"terminal, no TERM", true, std::nullopt, std::nullopt, std::nullopt, ColorMode::Ansi256},
      {"NO_COLOR set", true, "1", "xterm", "truecolor", ColorMode::None},
      {"NO_COLOR set but empty", true, "", "xterm", "truecolor", ColorMode::None},
      {"dumb terminal", true, std::nullopt, "dumb", "truecolor", ColorMode::None},
      {"not a terminal", false, std::nullopt, "xterm", "truecolor", ColorMode::None},
  };
  for (const auto& c : cases) {
    // All three variables are set or cleared for every case, so the environment the tests are
    // started from cannot change the result.
    ScopedEnv a("NO_COLOR", c.noColor), b("TERM", c.term), d("COLORTERM", c.colorTerm);
    EXPECT_EQ(DetectColorMode(c.terminal ? pty.slave : pipefd[1]), c.want) << c.name;
  }
  ::close(pipefd[0]);
  ::close(pipefd[1]);
}

TEST(Style, RendersPerColorMode) {
  Style accent = AccentStyle();  // #3b82f6 = 59,130,246
  EXPECT_EQ(accent.RenderIn(ColorMode::TrueColor, "hi"), "\x1b[38;2;59;130;246mhi\x1b[0m");
  // Index 69 is the colour cube entry 16 + 36*1 + 6*2 + 5, which stands for 95,135,255, the
  // closest to 59,130,246.
  EXPECT_EQ(accent.RenderIn(ColorMode::Ansi256, "hi"), "\x1b[38;5;69mhi\x1b[0m");
  EXPECT_EQ(accent.RenderIn(ColorMode::None, "hi"), "hi");
  EXPECT_EQ(BoldStyle().RenderIn(ColorMode::TrueColor, "T"), "\x1b[1mT\x1b[0m");
  EXPECT_EQ(BoldStyle().RenderIn(ColorMode::None, "T"), "T");
  // Foreground and background share one escape sequence, separated by a semicolon, and so need one
  // reset.
  EXPECT_EQ(Style()
                .Foreground(Color::Hex("#000000"))
                .Background(Color::Hex("#ffffff"))
                .RenderIn(ColorMode::TrueColor, "b"),
            "\x1b[38;2;0;0;0;48;2;255;255;255mb\x1b[0m");
  // An empty text gets no escape sequences at all.
  EXPECT_EQ(accent.RenderIn(ColorMode::TrueColor, ""), "");
  // Each line is styled on its own, so a newline never carries colour.
  EXPECT_EQ(accent.RenderIn(ColorMode::TrueColor, "a\nb"),
            "\x1b[38;2;59;130;246ma\x1b[0m\n\x1b[38;2;59;130;246mb\x1b[0m");
}

TEST(Style, RenderUsesActiveMode) {
  {
    ScopedColorMode m(ColorMode::TrueColor);
    EXPECT_EQ(ActiveColorMode(), ColorMode::TrueColor);
    EXPECT_EQ(SuccessStyle().Render("ok"), "\x1b[38;2;166;227;161mok\x1b[0m");
  }
  // Leaving the block brings back the earlier mode. The plain "ok" relies on that mode being None.
  EXPECT_EQ(SuccessStyle().Render("ok"), "ok");
}

// Results start at 16: the 6x6x6 cube fills 16 to 231 and the greys 232 to 255. The sixteen
// colours below that are left out, so black is 16 and white 231. #808080 matches a grey exactly,
// as 8 + 10*(244-232) = 128, while #a6e3a1 goes to the cube entry 175,215,175.
TEST(Ansi256Index, NearestPaletteEntry) {
  struct Case {
    const char* hex;
    int want;
  } cases[] = {
      {"#000000", 16},  {"#ffffff", 231}, {"#ff0000", 196},
      {"#808080", 244}, {"#6c7086", 243}, {"#a6e3a1", 151},
  };
  for (const auto& c : cases) EXPECT_EQ(Ansi256Index(Color::Hex(c.hex)), c.want) << c.hex;
}

// Width is counted in terminal cells: the three wide characters take six, so eight spaces follow.
// A wrapped key pads every line to 14, which keeps a column to its right aligned. In "Allowed
// hosts list" the first line keeps its space as the fourteenth cell.
TEST(KeyStyle, PadsShortKeysAndWrapsLongOnesInFourteenCells) {
  struct Case {
    const char* name;
    std::string key;
    std::string want;
  } cases[] = {
      {"short key padded", "Name", "Name          "},
      {"exactly 14", "abcdefghijklmn", "abcdefghijklmn"},
      {"20 characters wrap", "abcdefghijklmnopqrst", "abcdefghijklmn\nopqrst        "},
      {"words wrap at spaces", "Allowed hosts list", "Allowed hosts \nlist          "},
      {"wide characters", "日本語", "日本語        "},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyStyle().RenderIn(ColorMode::None, c.key), c.want) << c.name;
  // Coloured: every line of the block is coloured including its padding.
  EXPECT_EQ(KeyStyle().RenderIn(ColorMode::TrueColor, "k"), "\x1b[38;2;108;112;134mk             \x1b[0m");
}

TEST(Palette, NamedStylesUseTheirColours) {
  struct Case {
    const char* name;
    Style style;
    Color fg;
  } cases[] = {
      {"accent", AccentStyle(), Color{0x3b, 0x82, 0xf6}},
      {"success", SuccessStyle(), Color{0xa6, 0xe3, 0xa1}},
      {"error", ErrorStyle(), Color{0xf3, 0x8b, 0xa8}},
      {"warning", WarningStyle(), Color{0xf9, 0xe2, 0xaf}},
      {"highlight", HighlightStyle(), Color{0x74, 0xc7, 0xec}},
      {"timing", TimingStyle(), Color{0xcb, 0xa6, 0xf7}},
      {"muted", MutedStyle(), Color{0x6c, 0x70, 0x86}},
      {"subtle", SubtleStyle(), Color{0x58, 0x5b, 0x70}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.style.ForegroundColor()) << c.name;
    EXPECT_EQ(*c.style.ForegroundColor(), c.fg) << c.name;
    // Named colours carry no weight of their own; bold comes from BoldStyle, which in turn has no
    // colour.
    EXPECT_FALSE(c.style.IsBold()) << c.name;
  }
  EXPECT_TRUE(BoldStyle().IsBold());
  EXPECT_FALSE(BoldStyle().ForegroundColor());
  EXPECT_EQ(KeyStyle().BlockWidth(), 14);
}

TEST(FormTheme, AccentsTheFocusedFieldAndKeepsBlurredStock) {
  FormThemeStyles t = FormTheme();
  FormThemeStyles stock = StockFormTheme();
  const FieldStyles& f = t.focused;
  // Pointers into the theme under test, so one loop can check each style that must have taken the
  // accent colour.
  const Style* accented[] = {&f.border,        &f.title,         &f.selectCursor,   &f.multiSelectCursor,
                             &f.nextIndicator, &f.prevIndicator, &f.selectedOption, &f.selectedPrefix,
                             &f.textCursor};
  for (const Style* s : accented) {
    ASSERT_TRUE(s->ForegroundColor());
    EXPECT_EQ(*s->ForegroundColor(), ColorAccent);
  }
  ASSERT_TRUE(f.focusedButton.BackgroundColor());
  EXPECT_EQ(*f.focusedButton.BackgroundColor(), ColorAccent);
  // The "next" button must equal the focused button as a whole style, not only in its background.
  EXPECT_EQ(f.nextButton, f.focusedButton);
  // Everything else is the stock theme's.
  EXPECT_EQ(f.description, stock.focused.description);
  EXPECT_EQ(f.unselectedOption, stock.focused.unselectedOption);
  EXPECT_EQ(f.blurredButton, stock.focused.blurredButton);
  EXPECT_EQ(f.textPlaceholder, stock.focused.textPlaceholder);
  EXPECT_EQ(f.errorMessage, stock.focused.errorMessage);
  // The accent replaces the title's colour but must leave its weight as the stock theme has it.
  EXPECT_EQ(f.title.IsBold(), stock.focused.title.IsBold());
  // Blurred fields are compared with the stock theme, so an accent applied to both states by
  // mistake would fail here.
  EXPECT_EQ(t.blurred.title, stock.blurred.title);
  EXPECT_EQ(t.blurred.border, stock.blurred.border);
  EXPECT_EQ(t.blurred.selectCursor, stock.blurred.selectCursor);
  EXPECT_EQ(t.blurred.focusedButton, stock.blurred.focusedButton);
}

}  // namespace
}  // namespace vorl::ui
