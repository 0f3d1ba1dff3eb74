/*
 * Compares text formatting with what Go prints, through tables of inputs and expected strings.
 * Quote and its inverse Unquote are checked apart and then as a pair, where any byte string has to
 * survive the round trip. The duration tests cover two formats, the exact Go one and a shorter one
 * that gives up precision for progress lines.
 */
#include "core/gofmt.h"

#include <gtest/gtest.h>

namespace vorl::core {
namespace {

using namespace std::chrono_literals;

TEST(Quote, MatchesGo) {
  struct Case {
    std::string in, want;
  };
  // Expected values are Go's strconv.Quote output.
  const Case cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                       // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // surrogate
      {"héllo ☃ 日本", "\"héllo ☃ 日本\""},          // printable kept
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is printable
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero width space (Cf)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag (Cf)
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji printable
      {"it's", R"("it's")"},
      {"tab\there", R"("tab\there")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Unquote, InvertsQuote) {
  std::vector<std::string> inputs = {
      "",
      "plain",
      "a\"b\\c",
      "\a\b\f\n\r\t\v",
      std::string("\0\0x", 3),
      "a\xc3",
      "\xc0\xaf",
      "\xed\xa0\x80",
      "héllo ☃",
      "\xc2\xa0\xc2\x85",
      "\xe2\x80\x8b",
      "\xf3\xa0\x80\x81",
      "\xf4\x8f\xbf\xbf",
      "\xf0\x9f\x98\x80",
      "\\x41",
      "\\u0041",
      "\"\"",
  };
  // Tries every byte value in front of a z. From 0x80 up such a byte is broken UTF-8, and the z
  // shows that the escape ends where it should.
  for (int b = 0; b < 256; ++b) inputs.push_back(std::string(1, static_cast<char>(b)) + "z");
  for (const auto& in : inputs) {
    auto back = Unquote(Quote(in));
    ASSERT_TRUE(back) << Quote(in) << ": " << back.error().message();
    EXPECT_EQ(*back, in) << Quote(in);
  }
}

TEST(Unquote, TakesGoEscapesAndRefusesTheRest) {
  struct Case {
    std::string in, want;
  };
  const Case accepted[] = {
      {R"("\101\060\377")", "A0\xff"},
      {R"("\x41\xFF")", "A\xff"},
      {R"("\u00e9\U0001F600")", "é\xf0\x9f\x98\x80"},
      {R"("'")", "'"},
      {"\"\xff\"", "\xff"},
      {"\"\t\"", "\t"},
  };

  for (const auto& c : accepted) {
    auto r = Unquote(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  for (std::string in :
       {"", "\"", "abc", "'a'", "\"a", "a\"", R"("a"b")", R"("\")", R"("\q")", R"("\'")", R"("\x4")",
        R"("\x4g")", R"("\400")", R"("\18")", R"("\ud800")", R"("\U00110000")", R"("\u12")", "\"a\nb\""}) {
    auto r = Unquote(in);
    // The streamed text is evaluated only when the expectation fails, which is exactly when r
    // holds a value to read.
    EXPECT_FALSE(r) << in << " gave " << Quote(*r);
    if (!r) {
      EXPECT_EQ(r.error().message(), "invalid quoted text " + Quote(in));
    }
  }
}

TEST(FormatList, LikeGoSlices) {
  EXPECT_EQ(FormatList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(FormatList(std::vector<std::string>{""}), "[]");
  EXPECT_EQ(FormatList(std::vector<int>{22}), "[22]");
  EXPECT_EQ(FormatList(std::vector<int>{22, -1, 80}), "[22 -1 80]");
  EXPECT_EQ(FormatList(std::vector<uint16_t>{}), "[]");
}

TEST(FormatGoDuration, MatchesGo) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Below one second a single unit is used, with trailing zeros cut: 1500ns is 1.5µs. From one
  // second up, every unit below the largest is written, so one hour is 1h0m0s. The INT64_MIN case
  // has a magnitude one above INT64_MAX, so plain negation would overflow.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {1500ns, "1.5µs"},
      {1ms, "1ms"},
      {999ms, "999ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {125s, "2m5s"},
      {1h, "1h0m0s"},
      {2h + 3min + 4500ms, "2h3m4.5s"},
      {1s + 1ns, "1.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {-2h, "-2h0m0s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatGoDuration(c.d), c.want) << c.d.count();
}

TEST(FormatShortDuration, ProgressForms) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // The form is picked before rounding, so 59960ms stays in the seconds form and rounds to 60.0s,
  // not 1m0s. Milliseconds and the minute form cut off the rest: 125900ms gives 2m5s. Hours aren't
  // split off, and negative times show as 0ms.
  const Case cases[] = {
      {0ns, "0ms"},       {999999us, "999ms"}, {1s, "1.0s"},       {1549ms, "1.5s"}, {59960ms, "60.0s"},
      {59999ms, "60.0s"}, {60s, "1m0s"},       {125900ms, "2m5s"}, {3h, "180m0s"},   {-5s, "0ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatShortDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace vorl::core
