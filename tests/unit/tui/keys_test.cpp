/*
 * Checks how terminal bytes become named keys and how key bindings match and describe themselves.
 * KeyDecoder keeps state between calls: Feed returns the keys that are certain and holds an
 * unfinished sequence back, Pending tells whether bytes are held, and Flush turns them into keys
 * when no more will come. The table of byte strings runs through two tests, once as a single chunk
 * and once cut into pieces, so a new row exercises both.
 */
#include "tui/keys.h"

#include <gtest/gtest.h>

#include "ui/width.h"

namespace vorl::tui {
namespace {

std::vector<std::string> Names(const std::vector<Key>& keys) {
  std::vector<std::string> out;
  for (auto& k : keys) out.push_back(k.String());
  return out;
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> keys;
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesAllKeysOfOneChunk) {
  const auto& c = GetParam();
  KeyDecoder d;
  // Feed holds back a trailing ESC, since more bytes may follow; without the Flush below, the
  // lone_esc row would lack its key.
  auto keys = d.Feed(c.bytes);
  auto flushed = d.Flush();
  keys.insert(keys.end(), flushed.begin(), flushed.end());
  EXPECT_EQ(Names(keys), c.keys);
}

// A broken byte yields unknown and the byte after it is still read: ff then a gives unknown, a.
// That literal is split because \xffa would be taken as one hex escape. The modifier in ESC [ 1 ;
// 5 A is dropped, leaving plain up. A sequence may hold 32 parameter bytes: 31 zeros and a 3 make
// 32 and read as 3, delete, while 33 ones are too many.
INSTANTIATE_TEST_SUITE_P(
    Keys, DecodeTest,
    ::testing::Values(
        DecodeCase{"ascii", "ab", {"a", "b"}}, DecodeCase{"upper", "G", {"G"}},
        DecodeCase{"two_byte_utf8", "\xc3\xa9", {"é"}}, DecodeCase{"three_byte_utf8", "\xe2\x82\xac", {"€"}},
        DecodeCase{"four_byte_utf8", "\xf0\x9f\x98\x80", {"😀"}}, DecodeCase{"enter_cr", "\r", {"enter"}},
        DecodeCase{"enter_lf", "\n", {"enter"}}, DecodeCase{"tab", "\t", {"tab"}},
        DecodeCase{"shift_tab", "\x1b[Z", {"shift+tab"}}, DecodeCase{"space", " ", {"space"}},
        DecodeCase{"backspace_del", "\x7f", {"backspace"}}, DecodeCase{"backspace_bs", "\x08", {"backspace"}},
        DecodeCase{"delete", "\x1b[3~", {"delete"}},
        DecodeCase{"arrows_csi", "\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
        DecodeCase{"arrows_ss3", "\x1bOA\x1bOB\x1bOC\x1bOD", {"up", "down", "right", "left"}},
        DecodeCase{"home_end_csi", "\x1b[H\x1b[F", {"home", "end"}},
        DecodeCase{"home_end_ss3", "\x1bOH\x1bOF", {"home", "end"}},
        DecodeCase{"home_end_tilde", "\x1b[1~\x1b[4~\x1b[7~\x1b[8~", {"home", "end", "home", "end"}},
        DecodeCase{"pages", "\x1b[5~\x1b[6~", {"pgup", "pgdown"}},
        DecodeCase{"modified_arrow", "\x1b[1;5A", {"up"}}, DecodeCase{"ctrl_c", "\x03", {"ctrl+c"}},
        DecodeCase{"ctrl_letters", "\x01\x05\x15\x17", {"ctrl+a", "ctrl+e", "ctrl+u", "ctrl+w"}},
        DecodeCase{"lone_esc", "\x1b", {"esc"}}, DecodeCase{"double_esc", "\x1b\x1b", {"esc", "esc"}},
        DecodeCase{"alt_letter", "\x1bx", {"alt+x"}},
        DecodeCase{"alt_backspace", "\x1b\x7f", {"alt+backspace"}},
        DecodeCase{"unknown_csi_then_key", "\x1b[99xq", {"unknown", "q"}},
        DecodeCase{"invalid_utf8_lead",
                   "\xff"
                   "a",
                   {"unknown", "a"}},
        DecodeCase{"cut_utf8_then_ascii",
                   "\xc3"
                   "a",
                   {"unknown", "a"}},
        DecodeCase{"mixed", "j\x1b[Bk\r", {"j", "down", "k", "enter"}},
        // A parameter past any key code names no key, however it would wrap
        // in 32 bits (4294967299 = 2^32 + 3, the code of delete).
        DecodeCase{"huge_parameter", "\x1b[9999999999~", {"unknown"}},
        DecodeCase{"parameter_wrapping_to_delete", "\x1b[4294967299~", {"unknown"}},
        DecodeCase{"parameter_wrapping_to_home", "\x1b[4294967297;5~", {"unknown"}},
        // More parameter bytes than any key has: not a sequence, so the rest
        // is typed text.
        DecodeCase{"overlong_sequence", "\x1b[" + std::string(33, '1') + "A",
                   [] {
                     // ESC and [ fall back to alt+[, then the 33 digits and the A follow one by
                     // one: 35 keys in all.
                     std::vector<std::string> k{"alt+["};
                     k.insert(k.end(), 33, "1");
                     k.push_back("A");
                     return k;
                   }()},
        DecodeCase{"longest_sequence_read", "\x1b[" + std::string(31, '0') + "3~", {"delete"}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Input arrives in arbitrary pieces: cut anywhere, or byte by byte, it must
// give the keys of the whole.
TEST_P(DecodeTest, ChunkedInputDecodesLikeTheWhole) {
  const auto& c = GetParam();
  auto decode = [](const std::vector<std::string_view>& pieces) {
    // One decoder takes all the pieces and is flushed once after the last; a flush between pieces
    // would break sequences apart.
    KeyDecoder d;
    std::vector<Key> keys;
    for (auto piece : pieces) {
      auto got = d.Feed(piece);
      keys.insert(keys.end(), got.begin(), got.end());
    }
    auto flushed = d.Flush();
    keys.insert(keys.end(), flushed.begin(), flushed.end());
    return keys;
  };
  std::string_view all = c.bytes;
  auto whole = decode({all});
  // Cuts run from 1 to size - 1, so neither piece is empty. A one-byte row has no cut and is left
  // to the byte by byte check.
  for (size_t cut = 1; cut < all.size(); ++cut)
    EXPECT_EQ(decode({all.substr(0, cut), all.substr(cut)}), whole) << "cut at " << cut;
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
  EXPECT_EQ(decode(bytes), whole) << "byte by byte";
}

TEST(KeyDecoder, AnEndlessSequenceIsNotBufferedWithoutLimit) {
  KeyDecoder d;
  auto keys = d.Feed("\x1b[" + std::string(100000, '9'));
  EXPECT_FALSE(d.Pending());
  // alt+[ plus 100000 separate digits. Nothing stays pending, so the memory held does not grow
  // with the input.
  ASSERT_EQ(keys.size(), 100001u);
  EXPECT_EQ(keys.front().String(), "alt+[");
}

TEST(KeyDecoder, KeepsIncompleteSequencesUntilTheRestArrives) {
  KeyDecoder d;
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_TRUE(d.Pending());
  // ESC [ could still become an arrow or another key, so alt+[ is not reported yet.
  EXPECT_TRUE(d.Feed("[").empty());
  EXPECT_EQ(Names(d.Feed("B")), std::vector<std::string>{"down"});
  EXPECT_FALSE(d.Pending());

  // Two of the three bytes of € are held back in the same way.
  EXPECT_TRUE(d.Feed("\xe2\x82").empty());
  EXPECT_EQ(Names(d.Feed("\xac"
                         "x")),
            (std::vector<std::string>{"€", "x"}));
}

TEST(KeyDecoder, FlushTurnsALoneEscIntoTheEscapeKey) {
  KeyDecoder d;
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_EQ(Names(d.Flush()), std::vector<std::string>{"esc"});
  EXPECT_FALSE(d.Pending());
}

TEST(KeyDecoder, FlushOfACutSequenceKeepsItsCharacters) {
  KeyDecoder d;
  EXPECT_TRUE(d.Feed("\x1b[1;").empty());
  // ESC [ 1 ; with nothing after: the escape key, then the characters.
  EXPECT_EQ(Names(d.Flush()), (std::vector<std::string>{"esc", "[", "1", ";"}));
}

TEST(KeyDecoder, RuneKeysCarryTheirText) {
  KeyDecoder d;
  auto keys = d.Feed("\xc3\xa9");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].type, KeyType::Rune);
  EXPECT_EQ(keys[0].text, "é");
  EXPECT_FALSE(keys[0].alt);
}

TEST(Binding, MatchesAnyOfItsKeysOnlyWhileEnabled) {
  Binding b{{"up", "k"}, "↑/k", "up"};
  EXPECT_TRUE(b.Matches(TypeKey(KeyType::Up)));
  EXPECT_TRUE(b.Matches(RuneKey("k")));
  // Case and alt both count, so neither K nor alt+k is the k in the list.
  EXPECT_FALSE(b.Matches(RuneKey("K")));
  EXPECT_FALSE(b.Matches(Key{KeyType::Rune, "k", true}));  // alt+k
  b.SetEnabled(false);
  EXPECT_FALSE(b.Matches(RuneKey("k")));
}

TEST(Binding, HelpLineListsEnabledBindingsWithHelp) {
  Binding a{{"a"}, "a", "add"};
  // hidden is enabled but has no help text; off has help text but is disabled. Either is enough to
  // be left out, separator included.
  Binding hidden{{"x"}};
  Binding off{{"d"}, "d", "delete"};
  off.SetEnabled(false);
  Binding q{{"q"}, "q", "quit"};
  EXPECT_EQ(ui::StripAnsi(HelpLine({&a, &hidden, &off, &q})), "a add • q quit");
}

}  // namespace
}  // namespace vorl::tui
