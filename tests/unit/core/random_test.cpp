#include "core/random.h"

#include <gtest/gtest.h>

#include <set>

namespace vorl::core {
namespace {

TEST(Random, BytesHaveLengthAndVary) {
  EXPECT_EQ(RandomBytes(0).value(), "");
  auto a = RandomBytes(32).value();
  auto b = RandomBytes(32).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // A large request crosses getrandom's 32 MiB per-call limit.
  EXPECT_EQ(RandomBytes(33 * 1024 * 1024).value().size(), 33u * 1024 * 1024);
}

TEST(Random, HexIsLowerCaseAndCoversAllDigits) {
  auto h = RandomHex(512).value();
  ASSERT_EQ(h.size(), 1024u);
  std::set<char> seen(h.begin(), h.end());
  for (char c : seen) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  EXPECT_EQ(seen.size(), 16u);  // 1024 uniform hex digits miss one with negligible probability
  EXPECT_EQ(RandomHex(0).value(), "");
}

}  // namespace
}  // namespace vorl::core
