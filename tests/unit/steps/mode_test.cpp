// The mode's text, as the install state, the events and the marker hold it:
// each mode names itself and reads back as itself, and a text that names
// no mode is read as Tailscale (what an install has always done with it).
#include "steps/mode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorl::steps {
namespace {

TEST(Mode, TextBothWays) {
  struct Case {
    std::string text;
    Mode mode;
    bool named;  // the text is the mode's own name
  };
  const std::vector<Case> cases = {
      {"public", Mode::Public, true}, {"tailscale", Mode::Tailscale, true}, {"ci", Mode::CI, true},
      {"", Mode::Tailscale, false},   {"Public", Mode::Tailscale, false},   {"ci ", Mode::Tailscale, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseMode(c.text), c.mode);
    EXPECT_EQ(ModeName(c.mode) == c.text, c.named);
  }
}

}  // namespace
}  // namespace vorl::steps
