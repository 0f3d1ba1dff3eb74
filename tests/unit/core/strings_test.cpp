/*
 * Pins down the string helpers with literal inputs and expected results, mostly at the edges:
 * empty input, empty separators, missing matches and bytes outside ASCII. The helpers are called
 * as plain functions with no shared state, so the cases can be read and extended independently.
 */
#include "core/strings.h"

#include <gtest/gtest.h>

namespace vorl::core {
namespace {

using V = std::vector<std::string>;

TEST(Strings, Trim) {
  EXPECT_EQ(TrimRight("abc\n\n", "\n"), "abc");
  EXPECT_EQ(TrimRight("/a/b//", "/"), "/a/b");
  EXPECT_EQ(TrimRight("////", "/"), "");
  EXPECT_EQ(TrimLeft("  x ", " "), "x ");
  EXPECT_EQ(Trim("xxaxx", "x"), "a");
  EXPECT_EQ(TrimSpace(" \t\r\n value \v\f"), "value");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  EXPECT_EQ(TrimPrefix("v1.2", "v"), "1.2");
  EXPECT_EQ(TrimPrefix("1.2", "v"), "1.2");
  EXPECT_EQ(TrimSuffix("file.tar.gz", ".gz"), "file.tar");
  // A suffix longer than the text cannot match, so the text comes back whole.
  EXPECT_EQ(TrimSuffix("gz", "file.gz"), "gz");
}

TEST(Strings, SplitLikeGo) {
  struct Case {
    std::string s, sep;
    int n;
    V want;
  };
  // A negative n sets no limit, 0 gives no pieces, and a positive n gives at most n with the rest
  // left unsplit in the last: "a=b=c" with n 2 is "a" and "b=c". An empty separator splits between
  // characters, while empty text still gives one empty piece.
  const Case cases[] = {
      {"a,b,c", ",", -1, {"a", "b", "c"}},
      {"", ",", -1, {""}},
      {",", ",", -1, {"", ""}},
      {"a,,b", ",", -1, {"a", "", "b"}},
      {"a::b::c", "::", -1, {"a", "b", "c"}},
      {"abc", "", -1, {"a", "b", "c"}},
      {"a=b=c", "=", 2, {"a", "b=c"}},
      {"a=b=c", "=", 1, {"a=b=c"}},
      {"a=b=c", "=", 0, {}},
      {"abc", "", 2, {"a", "bc"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SplitN(c.s, c.sep, c.n), c.want) << c.s << " sep " << c.sep << " n " << c.n;
  EXPECT_EQ(Split("x y", " "), (V{"x", "y"}));
}

TEST(Strings, FieldsCutLines) {
  EXPECT_EQ(Fields("  a \t b\nc  "), (V{"a", "b", "c"}));
  EXPECT_EQ(Fields(" \n "), V{});
  auto c = Cut("key=value=x", "=");
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.before, "key");
  EXPECT_EQ(c.after, "value=x");
  c = Cut("novalue", "=");
  EXPECT_FALSE(c.found);
  EXPECT_EQ(c.before, "novalue");
  EXPECT_EQ(c.after, "");
  // A newline ends a line rather than starting another, so "a\nb\n" is two lines, "\n" is one
  // empty line and "" is none. A carriage return stays in the line.
  EXPECT_EQ(Lines("a\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(Lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(Lines("a\r\n"), (V{"a\r"}));
  EXPECT_EQ(Lines(""), V{});
  EXPECT_EQ(Lines("\n"), (V{""}));
}

TEST(Strings, JoinReplaceCase) {
  EXPECT_EQ(Join(V{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join(V{}, ","), "");
  EXPECT_EQ(Join(std::vector<std::string_view>{"x"}, ","), "x");
  EXPECT_EQ(ReplaceAll("a'b'c", "'", "'\\''"), "a'\\''b'\\''c");
  // Matches are taken from the left and do not overlap: the first two letters become "b" and the
  // third is left over.
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
  // Only ASCII letters change case; the bytes of the multi-byte character pass through as they
  // are.
  EXPECT_EQ(ToLower("HeLLo-Ä"), "hello-Ä");
  EXPECT_EQ(ToUpper("abc1"), "ABC1");
  EXPECT_TRUE(EqualFold("Content-Type", "content-type"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
}

TEST(Strings, QueryEscape) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"a+b&c=d/e?", "a%2Bb%26c%3Dd%2Fe%3F"},
      {"\xc3\xa4", "%C3%A4"},  // every byte of a multi-byte character, upper-case hex
      {std::string_view("\0\x7f", 2), "%00%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
}

// A path segment differs from a query value only in the space.
TEST(Strings, PathEscape) {
  EXPECT_EQ(PathEscape("a b/../c?d#e"), "a%20b%2F..%2Fc%3Fd%23e");
  EXPECT_EQ(PathEscape("AZaz09-_.~"), "AZaz09-_.~");
}

}  // namespace
}  // namespace vorl::core
