/*
 * Sends raw terminal bytes through the key decoder into a TextInput and checks the text, the
 * cursor and the drawn line that come out. The editing keys run as one parameterised test over a
 * table of byte strings, while separate tests cover focus, the character limit, validation and the
 * view. The input takes keys only once it has focus, so a test that types has to call Focus first,
 * unless ignored keys are the point. The view tests share a fixture that turns colour off, which
 * lets them compare plain strings.
 */
#include "tui/textinput.h"

#include <gtest/gtest.h>

#include "ui/style.h"
#include "ui/width.h"

namespace vorl::tui {
namespace {

// Keys as a terminal sends them, decoded the way the program does.
void Type(TextInput& in, std::string_view bytes) {
  // Flush hands over whatever the decoder still holds when the bytes run out. The decoder lives
  // for one call only, so an escape sequence must not be split over two calls.
  KeyDecoder d;
  auto keys = d.Feed(bytes);
  for (auto& k : d.Flush()) keys.push_back(k);
  for (auto& k : keys) in.Update(KeyMsg{k});
}

struct EditCase {
  const char* name;
  std::string start;  // initial value (cursor at its end)
  std::string keys;   // bytes typed
  std::string value;  // resulting value
  // Counted in characters, not bytes: "été" is five bytes long, but the cursor after it is at 3.
  int cursor;         // resulting cursor position
};

class EditTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditTest, EditsTheLine) {
  const auto& c = GetParam();
  TextInput in;
  // The cases count on SetValue leaving the cursor at the end: backspace_at_end starts from "abc"
  // and removes the "c" without moving first.
  in.SetValue(c.start);
  in.Focus();
  Type(in, c.keys);
  EXPECT_EQ(in.Value(), c.value);
  EXPECT_EQ(in.Position(), c.cursor);
}

// Expected cursors follow from the moves in the bytes. In ctrl_u, one left takes the cursor from 3
// to 2, and \x15 removes the two characters before it, leaving "c" at 0. In ctrl_k, two lefts
// reach 1, and \x0b removes the rest, leaving "a". The ctrl_a_ctrl_e literals are split because a
// hex escape takes in every hex digit that follows: "\x01a" in one piece would be the single byte
// 0x1a.
INSTANTIATE_TEST_SUITE_P(
    Keys, EditTest,
    ::testing::Values(EditCase{"typing", "", "abc", "abc", 3}, EditCase{"space", "a", " b", "a b", 3},
                      EditCase{"multibyte", "", "\xc3\xa9t\xc3\xa9", "été", 3},
                      EditCase{"backspace_at_end", "abc", "\x7f", "ab", 2},
                      EditCase{"backspace_at_start", "abc", "\x1b[H\x7f", "abc", 0},
                      EditCase{"backspace_multibyte", "été", "\x7f", "ét", 2},
                      EditCase{"insert_in_middle", "ac", "\x1b[Db", "abc", 2},
                      EditCase{"left_stops_at_start", "ab", "\x1b[D\x1b[D\x1b[Dx", "xab", 1},
                      EditCase{"right_stops_at_end", "ab", "\x1b[H\x1b[C\x1b[C\x1b[Cx", "abx", 3},
                      EditCase{"home_csi", "bc", "\x1b[Ha", "abc", 1},
                      EditCase{"home_ss3", "bc", "\x1bOHa", "abc", 1},
                      EditCase{"end_ss3", "ab", "\x1b[H\x1bOFc", "abc", 3},
                      EditCase{"ctrl_a_ctrl_e", "b",
                               "\x01"
                               "a\x05"
                               "c",
                               "abc", 3},
                      EditCase{"delete_at_cursor", "abc", "\x1b[H\x1b[3~", "bc", 0},
                      EditCase{"delete_at_end", "abc", "\x1b[3~", "abc", 3},
                      EditCase{"ctrl_u", "abc", "\x1b[D\x15", "c", 0},
                      EditCase{"ctrl_k", "abc", "\x1b[D\x1b[D\x0b", "a", 1},
                      EditCase{"ctrl_w_word", "foo bar", "\x17", "foo ", 4},
                      EditCase{"ctrl_w_trailing_space", "foo bar ", "\x17", "foo ", 4},
                      EditCase{"alt_backspace", "foo bar", "\x1b\x7f", "foo ", 4},
                      EditCase{"enter_and_tab_ignored", "a", "\r\t", "a", 1},
                      EditCase{"alt_letter_ignored", "a", "\x1bx", "a", 1}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(TextInput, IgnoresKeysWhenNotFocused) {
  TextInput in;
  Type(in, "abc");
  EXPECT_EQ(in.Value(), "");
}

// Four two-byte characters are typed against a limit of 3. The fourth is dropped, so the value
// holds six bytes while Length is 3.
TEST(TextInput, CharLimitCountsCharactersNotBytes) {
  TextInput in;
  in.CharLimit(3).Focus();
  Type(in, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
  EXPECT_EQ(in.Value(), "ééé");
  EXPECT_EQ(in.Length(), 3);
}

TEST(TextInput, CharLimitOf253AcceptsExactly253) {
  TextInput in;
  in.CharLimit(253).Focus();
  Type(in, std::string(254, 'a'));
  EXPECT_EQ(in.Value().size(), 253u);
  // Typing in the middle of a full line changes nothing either.
  Type(in, "\x1b[Hb");
  // Compares the text, not just its size: a "b" put in front with the last "a" pushed out would
  // also be 253 long.
  EXPECT_EQ(in.Value(), std::string(253, 'a'));
}

// The limit holds for values set by code as well as for typing, and the cursor goes to the end of
// what was kept, 2, not to the end of the text passed in.
TEST(TextInput, SetValueIsCutToTheLimit) {
  TextInput in;
  in.CharLimit(2);
  in.SetValue("abcd");
  EXPECT_EQ(in.Value(), "ab");
  EXPECT_EQ(in.Position(), 2);
}

TEST(TextInput, ValidationFollowsEveryChange) {
  TextInput in;
  // The validator gets the value as it stands after a change, and a later pass clears the error:
  // "a" passes, the added space fails, and the backspace brings back "a" and no error.
  in.Validate([](const std::string& v) -> core::Status {
      if (v.find(' ') != std::string::npos) return core::Fail("no spaces");
      return core::Ok();
    }).Focus();
  Type(in, "a");
  EXPECT_FALSE(in.Err().has_value());
  Type(in, " ");
  ASSERT_TRUE(in.Err().has_value());
  EXPECT_EQ(in.Err()->message(), "no spaces");
  Type(in, "\x7f");
  EXPECT_FALSE(in.Err().has_value());
}

// The colour mode is shared by the whole process, so it is set before each test whatever ran
// earlier. With colour on, the views would hold escape sequences and the string comparisons would
// fail.
class TextInputView : public ::testing::Test {
 protected:
  void SetUp() override { ui::SetColorMode(ui::ColorMode::None); }
  void TearDown() override { ui::SetColorMode(ui::ColorMode::None); }
};

TEST_F(TextInputView, ShowsPromptAndText) {
  TextInput in;
  in.Prompt("> ").SetValue("hello");
  EXPECT_EQ(in.View(), "> hello");
  in.Focus();
  // The cursor cell after the text is a space (drawn as a block in colour).
  EXPECT_EQ(in.View(), "> hello ");
}

TEST_F(TextInputView, PasswordModeHidesTheText) {
  TextInput in;
  // One star is drawn for each character. The echo mode changes only the view: even with None,
  // which draws nothing, Value still returns the text.
  in.Echo(EchoMode::Password).SetValue("secret");
  EXPECT_EQ(in.View(), "******");
  in.Echo(EchoMode::None);
  EXPECT_EQ(in.View(), "");
  EXPECT_EQ(in.Value(), "secret");
}

TEST_F(TextInputView, ShowsThePlaceholderWhenEmpty) {
  TextInput in;
  in.Placeholder("example.com");
  EXPECT_EQ(in.View(), "example.com");
  in.Focus();
  // Focus adds no cell to the placeholder, unlike typed text, which gets a cursor cell behind it,
  // as "x " shows below.
  EXPECT_EQ(in.View(), "example.com");
  Type(in, "x");
  EXPECT_EQ(in.View(), "x ");
}

TEST_F(TextInputView, ScrollsHorizontallyToKeepTheCursorVisible) {
  TextInput in;
  in.Width(5).Focus();
  Type(in, "abcdefgh");
  // Cursor at the end: the last four characters and the cursor cell.
  EXPECT_EQ(in.View(), "efgh ");
  Type(in, "\x1b[H");
  // The cursor now sits on "a" and needs no cell of its own, so all five cells show text.
  EXPECT_EQ(in.View(), "abcde");
  Type(in, "\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C");  // cursor on "g"
  // Six moves from 0 put the cursor on index 6, outside the window "abcde", so the view has to
  // scroll. Only the width and the visible "g" are checked, not which neighbours are shown.
  EXPECT_EQ(ui::DisplayWidth(in.View()), 5);
  EXPECT_NE(in.View().find('g'), std::string::npos);
}

TEST_F(TextInputView, ScrollingCountsWideCharactersAsTwoCells) {
  TextInput in;
  in.Width(4).Focus();
  Type(in, "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad");  // three CJK characters, 6 cells
  EXPECT_LE(ui::DisplayWidth(in.View()), 4);
  // Two wide characters would fill all four cells and leave none for the cursor. One character and
  // the cursor take three, so the view may be narrower than its width.
  EXPECT_EQ(in.View(), "中 ");
}

}  // namespace
}  // namespace vorl::tui
