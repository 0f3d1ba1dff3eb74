/*
 * Tests how text is measured in terminal cells, and how it is cut, wrapped, padded and counted in
 * rows by that measure. Wide characters take two cells, while combining accents and escape
 * sequences take none. The results of cutting and wrapping are measured again with DisplayWidth,
 * so those tests rely on its own table being right.
 */
#include "ui/width.h"

#include <gtest/gtest.h>

namespace vorl::ui {
namespace {

struct WidthCase {
  const char* name;
  std::string text;
  int cells;
};

// The invalid byte counts as one cell, giving 3 in all. Its literal is split because "b" is a hex
// digit and would otherwise be read as part of \xff.
TEST(DisplayWidth, CountsCellsOfVisibleText) {
  const WidthCase cases[] = {
      {"empty", "", 0},
      {"ascii", "running", 7},
      {"check mark", "✓", 1},
      {"cross", "✗", 1},
      {"em dash", "—", 1},
      {"middle dot", "·", 1},
      {"box drawing", "┃─┌┐", 4},
      {"braille spinner frame", "⣾ ", 2},
      {"CJK wide", "日本語", 6},
      {"mixed CJK", "a日b", 4},
      {"emoji", "🚀", 2},
      {"emoji with text", "ok 🎉!", 6},
      {"flag pair is one cluster", "🇩🇪", 2},
      {"combining accent", "e\u0301", 1},
      {"coloured word", "\x1b[38;2;166;227;161mrunning\x1b[0m", 7},
      {"256 colour and bold", "\x1b[1;38;5;75mab\x1b[0m", 2},
      {"coloured wide", "\x1b[31m日本\x1b[0m", 4},
      {"OSC hyperlink", "\x1b]8;;https://x.test\x07link\x1b]8;;\x07", 4},
      {"erase line", "\r\x1b[K  ok", 4},
      {"invalid utf-8 byte",
       "a\xff"
       "b",
       3},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.cells) << c.name;
}

TEST(DisplayWidth, MaxLineWidthTakesWidestLine) {
  EXPECT_EQ(MaxLineWidth("ab\n日本語\nx"), 6);
  EXPECT_EQ(MaxLineWidth(""), 0);
}

// The hyperlink ends with ESC and a backslash here and with BEL in the width table, so both
// endings have to be recognised.
TEST(StripAnsi, RemovesOnlyEscapes) {
  EXPECT_EQ(StripAnsi("\x1b[38;2;1;2;3mA\x1b[0m ✓ \x1b]8;;u\x1b\\B\x1b[K"), "A ✓ B");
  EXPECT_EQ(StripAnsi("plain — text"), "plain — text");
  // An unfinished sequence at the end is dropped whole, not half-printed.
  EXPECT_EQ(StripAnsi("ok\x1b[38;2"), "ok");
}

// The tail is paid for out of the width: 6 cells leave 5 for "hello" and 1 for the ellipsis. A
// wide character that would fit by half is dropped, so the result may be a cell short. Escapes
// after the cut are kept, so the colour is still reset.
TEST(Truncate, CutsByCellsBetweenClusters) {
  struct Case {
    const char* name;
    std::string in;
    int cells;
    std::string tail;
    std::string want;
  } cases[] = {
      {"fits", "hello", 5, "…", "hello"},
      {"ascii with tail", "hello world", 6, "…", "hello…"},
      {"no tail", "hello world", 5, "", "hello"},
      {"wide char does not fit half", "日本語", 5, "", "日本"},
      {"wide with tail", "日本語です", 5, "…", "日本…"},
      {"escape kept and reset", "\x1b[31mabcdef\x1b[0m", 3, "", "\x1b[31mabc\x1b[0m"},
      {"zero width", "abc", 0, "", ""},
      {"tail wider than the width is left off", "abcdef", 1, "...", "a"},
  };
  for (const auto& c : cases) {
    std::string got = Truncate(c.in, c.cells, c.tail);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(DisplayWidth(got), c.cells) << c.name;
  }
}

// The space at a break is dropped, and empty input gives one empty line, not an empty list. A
// colour is not repeated on the next line; it carries over until its reset.
TEST(WrapLines, BreaksByCellsNeverInsideSequences) {
  struct Case {
    const char* name;
    std::string in;
    int cells;
    std::vector<std::string> want;
  } cases[] = {
      {"fits", "abc", 5, {"abc"}},
      {"long word hard break", "abcdefghijklmnopqrst", 14, {"abcdefghijklmn", "opqrst"}},
      {"word boundary", "hello big world", 9, {"hello big", "world"}},
      {"break drops the space", "aaaa bbbb", 4, {"aaaa", "bbbb"}},
      {"newlines kept", "a\nb", 5, {"a", "b"}},
      {"wide chars", "日本語です", 5, {"日本", "語で", "す"}},
      {"escape stays whole", "\x1b[31mabcdef\x1b[0m", 3, {"\x1b[31mabc", "def\x1b[0m"}},
      {"multibyte never split", "✓✓✓✓", 3, {"✓✓✓", "✓"}},
      {"empty", "", 4, {""}},
  };
  for (const auto& c : cases) {
    auto got = WrapLines(c.in, c.cells);
    EXPECT_EQ(got, c.want) << c.name;
    for (const auto& l : got) EXPECT_LE(DisplayWidth(l), c.cells) << c.name;
  }
  EXPECT_EQ(Wrap("abcdef", 4), "abcd\nef");
}

// Ten characters at width 4 fill rows of 4, 4 and 2. In "abc日" the wide character does not fit the
// one cell left and moves down whole. A width of 0 means unknown and gives one row.
TEST(Rows, CountsRowsAsATerminalWrapsTheLine) {
  struct Case {
    const char* name;
    std::string line;
    int cells;
    int rows;
  } cases[] = {
      {"empty line", "", 10, 1},
      {"shorter", "abc", 10, 1},
      {"exactly full takes no extra row", "abcd", 4, 1},
      {"one cell more", "abcde", 4, 2},
      {"three rows", "0123456789", 4, 3},
      {"escapes take no room", "\x1b[31mabcd\x1b[0m", 4, 1},
      {"wide character that would straddle the edge moves down", "abc日", 4, 2},
      {"wide characters filling rows", "日本語", 4, 2},
      {"wide character wider than the terminal", "日", 1, 1},
      {"unknown width", "0123456789", 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Rows(c.line, c.cells), c.rows) << c.name;
}

// "日本" takes 4 of the 6 cells, so two spaces are added. Text wider than the target is returned
// uncut.
TEST(PadRight, PadsToCells) {
  EXPECT_EQ(PadRight("日本", 6), "日本  ");
  EXPECT_EQ(PadRight("\x1b[1mab\x1b[0m", 3), "\x1b[1mab\x1b[0m ");
  EXPECT_EQ(PadRight("abcdef", 3), "abcdef");
}

}  // namespace
}  // namespace vorl::ui
