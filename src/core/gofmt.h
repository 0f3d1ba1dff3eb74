// Go-compatible text formatting: %q quoting, %v of slices, durations.
// Time values and RFC 3339 live in core/time.h (included here).
#pragma once

#include <chrono>
#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace vorl::core {

/// Go's strconv.Quote / fmt "%q": double-quoted, with \a \b \f \n \r \t \v
/// \\ \" escapes, other control and invalid UTF-8 bytes as \xNN, non-printable
/// runes as \uNNNN or \UNNNNNNNN, printable UTF-8 kept as is.
std::string Quote(std::string_view s);

/// The inverse of Quote, like Go's strconv.Unquote of a double-quoted text:
/// Unquote(Quote(s)) == s for any bytes. Takes the escapes Go does (\a \b \f
/// \n \r \t \v \\ \", \xNN, three octal digits up to \377, \uNNNN and
/// \UNNNNNNNN naming a Unicode scalar value); other bytes stand for
/// themselves. Anything else (missing quotes, a bare " or newline inside, an
/// unknown or cut escape) is the error `invalid quoted text "<q>"`.
Result<std::string> Unquote(std::string_view quoted);

/// Go's "%v" of a []string: "[a b c]", "[]".
std::string FormatList(const std::vector<std::string>& items);
/// Go's "%v" of an integer slice: "[22 80]", "[]".
template <std::integral T>
std::string FormatList(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(items[i]);
  }
  out += ']';
  return out;
}

/// Go's time.Duration.String(): "0s", "1ns", "1.5µs", "999ms", "1.5s",
/// "1m0s", "2h3m4.5s", "-1.5s".
std::string FormatGoDuration(std::chrono::nanoseconds d);

/// Compact elapsed time for progress lines: below 1 s whole milliseconds
/// ("999ms", truncated); below 60 s one decimal ("1.0s", "59.96s" -> "60.0s");
/// otherwise whole minutes and seconds, truncated ("2m5s", "1m0s").
/// Negative durations print as "0ms".
std::string FormatShortDuration(std::chrono::nanoseconds d);

}  // namespace vorl::core
