#include <gtest/gtest.h>

#include "tui/render.h"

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

TEST(InlineRenderer, CutsLinesWiderThanTheTerminal) {
  InlineRenderer r;
  r.SetWidth(4);
  EXPECT_EQ(r.Render("abcdefgh\nxy"), "\x1b[Jabcd\nxy");
  // Two lines on screen, each one row.
  EXPECT_EQ(r.Render("z"), "\r\x1b[1A\x1b[Jz");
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

}  // namespace
}  // namespace vorl::tui
