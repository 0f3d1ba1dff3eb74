/*
 * Reads the variable anew on each call and accepts it only if the number fills the whole value:
 * "250" gives 250 ms, "250ms" a real second.
 */
#include "cli/timescale.h"

#include <charconv>

#include "core/env.h"

namespace vorl::cli {

std::chrono::nanoseconds scaledSecond() {
  auto v = core::Getenv("VORL_TEST_TIME_SCALE");
  if (v && !v->empty()) {
    int ms = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
    if (ec == std::errc() && end == v->data() + v->size() && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(1);
}

}  // namespace vorl::cli
