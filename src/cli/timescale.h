// The length of one "second" of the waits and poll intervals of vorl
// commands.
#pragma once

#include <chrono>

namespace vorl::cli {

/// Test aid: VORL_TEST_TIME_SCALE=<n> makes one second of a command's waits
/// last n milliseconds (the variable the login command's device flow reads
/// too), so tests of the real binary need not wait for minutes. Unset, or not
/// a positive whole number: real seconds.
std::chrono::nanoseconds scaledSecond();

}  // namespace vorl::cli
