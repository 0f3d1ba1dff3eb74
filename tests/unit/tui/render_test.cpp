#include "tui/render.h"

#include <gtest/gtest.h>

namespace vorl::tui {
namespace {

TEST(InlineRenderer, FirstFrameIsClearedAndPrinted) {
  InlineRenderer r;
  EXPECT_EQ(r.Render("one\ntwo"), "\x1b[Jone\ntwo");
}

TEST(InlineRenderer, SecondFrameMovesUpOverTheFirstAndClears) {
  InlineRenderer r;
  r.Render("one\ntwo\nthree");
  // Back to column 0, up two rows to the frame's first line, clear below.
  EXPECT_EQ(r.Render("new"), "\r\x1b[2A\x1b[Jnew");
  // A one-line frame needs no cursor-up.
  EXPECT_EQ(r.Render("newer\nx"), "\r\x1b[Jnewer\nx");
  EXPECT_EQ(r.Finish(), "\n");
}

TEST(InlineRenderer, UnchangedFrameWritesNothing) {
  InlineRenderer r;
  r.Render("same");
  EXPECT_EQ(r.Render("same"), "");
  EXPECT_EQ(r.Render("same\n"), "");  // a trailing newline is ignored
}

TEST(InlineRenderer, EmptyLastFrameEndsWithoutANewline) {
  InlineRenderer r;
  r.Render("spinning");
  EXPECT_EQ(r.Render(""), "\r\x1b[J");
  EXPECT_EQ(r.Finish(), "");
}

TEST(InlineRenderer, LeavesLinesWiderThanTheTerminalWholeAndCountsTheirRows) {
  InlineRenderer r;
  r.SetWidth(4);
  // An address the user has to copy is never cut: the terminal wraps it.
  EXPECT_EQ(r.Render("https://a.test/x\nxy"), "\x1b[Jhttps://a.test/x\nxy");
  // 16 cells take four rows at width 4, plus one for "xy": up four.
  EXPECT_EQ(r.Render("z"), "\r\x1b[4A\x1b[Jz");
  // A line that exactly fills its row takes no extra one; a wide character
  // that does not fit in the last column moves to the next row.
  r.Render("abcd\nabc日");
  EXPECT_EQ(r.Render("q"), "\r\x1b[2A\x1b[Jq");
}

TEST(InlineRenderer, CountsRowsOfThePreviousFrameAtTheNewWidth) {
  InlineRenderer r;
  r.SetWidth(10);
  r.Render("0123456789\nab");
  // The terminal narrowed to 4 columns and rewrapped the 10-cell line into 3
  // rows: the frame now takes 4 rows.
  r.SetWidth(4);
  EXPECT_EQ(r.Render("x"), "\r\x1b[3A\x1b[Jx");
}

TEST(InlineRenderer, WidthChangeRedrawsEvenTheSameView) {
  InlineRenderer r;
  r.SetWidth(10);
  r.Render("abc");
  r.SetWidth(20);
  EXPECT_EQ(r.Render("abc"), "\r\x1b[Jabc");
}

TEST(InlineRenderer, MeasuresDisplayCellsNotBytesOrEscapes) {
  InlineRenderer r;
  r.SetWidth(4);
  // Four coloured cells and two wide characters fit; nothing is cut.
  EXPECT_EQ(r.Render("\x1b[31mabcd\x1b[0m\n中文"), "\x1b[J\x1b[31mabcd\x1b[0m\n中文");
  EXPECT_EQ(r.Render(""), "\r\x1b[1A\x1b[J");
}

TEST(InlineRenderer, EraseRemovesTheFrame) {
  InlineRenderer r;
  r.Render("a\nb");
  EXPECT_EQ(r.Erase(), "\r\x1b[1A\x1b[J");
  EXPECT_EQ(r.Finish(), "");
  EXPECT_EQ(r.Render("c"), "\x1b[Jc");
}

TEST(InlineRenderer, AppendOnlyPrintsEachChangedFrameBelowTheLast) {
  InlineRenderer r;
  r.SetAppendOnly(true);
  r.SetWidth(4);
  EXPECT_EQ(r.Render("one\ntwo"), "one\ntwo");
  EXPECT_EQ(r.Render("one\ntwo"), "");
  r.SetWidth(2);
  EXPECT_EQ(r.Render("one\ntwo"), "") << "a resize does not print the frame again";
  EXPECT_EQ(r.Render("three"), "\nthree");
  EXPECT_EQ(r.Erase(), "") << "nothing can be taken back";
  EXPECT_EQ(r.Finish(), "\n");
}

}  // namespace
}  // namespace vorl::tui
