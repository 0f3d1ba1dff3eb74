/*
 * Converts Mode to its text and back: each name ModeName gives parses to the same mode, and
 * matching is case-sensitive.
 */
#include "steps/mode.h"

namespace vorl::steps {

std::string_view ModeName(Mode m) {
  switch (m) {
    case Mode::Public:
      return "public";
    case Mode::Tailscale:
      return "tailscale";
    case Mode::CI:
      return "ci";
  }
  return "public";
}

Mode ParseMode(std::string_view text) {
  if (text == "public") return Mode::Public;
  if (text == "ci") return Mode::CI;
  return Mode::Tailscale;
}

}  // namespace vorl::steps
