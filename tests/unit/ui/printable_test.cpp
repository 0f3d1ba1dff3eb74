/*
 * Checks Printable and PrintableLines against tables of input and expected text, then checks
 * general properties of Printable over every byte value. Control characters, direction overrides
 * and malformed UTF-8 must come out as visible backslash escapes, while letters, emoji and accents
 * stay as they are. PrintableLines differs in letting newlines through.
 */
#include "ui/printable.h"

#include <gtest/gtest.h>

#include "ui/width.h"

namespace vorl::ui {
namespace {

// The input is a std::string so that it can hold a zero byte; the NUL case passes its length, 3,
// for that reason.
struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(Printable, ShowsTerminalControlsAsEscapes) {
  const Case cases[] = {
      {"plain name", "webapp-a1b2", "webapp-a1b2"},
      {"empty", "", ""},
      {"non-ASCII letters, wide text and emoji kept", "café 日本 🚀", "café 日本 🚀"},
      {"emoji joined by ZWJ kept", "👩‍💻 dev", "👩‍💻 dev"},
      {"combining accent kept", "e\u0301", "e\u0301"},
      {"backslash kept", "C:\\path", "C:\\path"},
      {"window title change", "web\x1b]0;pwned\x07", "web\\x1b]0;pwned\\x07"},
      {"screen clear", "\x1b[2J\x1b[Hname", "\\x1b[2J\\x1b[Hname"},
      {"colour", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"carriage return hiding text", "rm -rf /\rls", "rm -rf /\\rls"},
      {"newline", "a\nb", "a\\nb"},
      {"tab", "a\tb", "a\\tb"},
      {"backspace and bell", "ab\x08\x07", "ab\\x08\\x07"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 control sequence introducer",
       "\xc2\x9b"
       "2J",
       "\\u009b2J"},
      {"C1 string terminator", "x\xc2\x9c", "x\\u009c"},
      {"right-to-left override", "abc\u202Etxt.exe", "abc\\u202etxt.exe"},
      {"bidi isolate", "\u2066x\u2069", "\\u2066x\\u2069"},
      {"line separator", "a\u2028b", "a\\u2028b"},
      {"invalid byte", "a\xff", "a\\xff"},
      {"cut UTF-8 sequence", "\xe6\x97", "\\xe6\\x97"},
      {"UTF-8 surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.in), c.want) << c.name;
}

// In "\r\n" only the newline survives as a break; the carriage return before it is written out.
TEST(Printable, LinesVariantKeepsOnlyLineBreaks) {
  const Case cases[] = {
      {"line breaks kept", "first\nsecond\n", "first\nsecond\n"},
      {"carriage return escaped", "a\r\nb", "a\\r\nb"},
      {"escape sequence escaped", "ok\n\x1b[1A\x1b[2Kgone", "ok\n\\x1b[1A\\x1b[2Kgone"},
      {"tab escaped", "a\tb", "a\\tb"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintableLines(c.in), c.want) << c.name;
}

TEST(Printable, ResultHoldsNothingATerminalActsOn) {
  // Every byte value, alone and after a lead byte: what comes out is shown
  // as text (no C0 control, DEL or escape sequence), and escaping it again
  // changes nothing, so text escaped twice reads the same.
  for (int b = 0; b < 256; ++b) {
    // After the lead byte c2, values 80 to bf complete a character and the others leave a cut
    // sequence, so both paths are taken.
    for (std::string in : {std::string(1, static_cast<char>(b)), std::string("\xc2") + static_cast<char>(b),
                           "name" + std::string(1, static_cast<char>(b)) + "\x1b[2J"}) {
      std::string out = Printable(in);
      // Read as unsigned, since bytes from 0x80 up would be negative in a signed char and fail the
      // lower bound.
      for (unsigned char c : out) ASSERT_TRUE(c >= 0x20 && c != 0x7f) << "byte " << b;
      EXPECT_EQ(StripAnsi(out), out) << "byte " << b;
      EXPECT_EQ(Printable(out), out) << "byte " << b;
    }
  }
}

}  // namespace
}  // namespace vorl::ui
