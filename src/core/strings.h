// Small string helpers with Go's semantics where the standard library has
// no equivalent. Views returned point into the argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorl::core {

/// ASCII whitespace as Go's TrimSpace knows it for ASCII: " \t\n\v\f\r".
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

/// `s` without any leading characters that appear in `chars`.
std::string_view TrimLeft(std::string_view s, std::string_view chars);
/// `s` without any trailing characters that appear in `chars`.
std::string_view TrimRight(std::string_view s, std::string_view chars);
/// `s` without leading and trailing characters that appear in `chars`.
std::string_view Trim(std::string_view s, std::string_view chars);
/// `s` without leading and trailing ASCII whitespace.
std::string_view TrimSpace(std::string_view s);
/// `s` without `prefix` if it starts with it, else `s` unchanged.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
/// `s` without `suffix` if it ends with it, else `s` unchanged.
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

/// Go's strings.Split: the pieces between each `sep`; Split("", ",") is {""}.
/// An empty `sep` splits into single bytes.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
/// Go's strings.SplitN: at most `n` pieces, the last one holding the rest
/// (n < 0: no limit; n == 0: no pieces).
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
/// Go's strings.Fields: the runs of non-whitespace; never empty pieces.
std::vector<std::string> Fields(std::string_view s);
/// Go's strings.Cut: the text before and after the first `sep`, and whether
/// `sep` was found (when not, before is `s` and after is empty).
struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found = false;
};
CutResult Cut(std::string_view s, std::string_view sep);
/// The lines of `s` split at "\n", without a last empty piece after a final
/// newline; "\r" before a newline is kept. Lines("") is {}.
std::vector<std::string> Lines(std::string_view s);

/// The elements with `sep` between them.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string Join(const std::vector<std::string_view>& parts, std::string_view sep);

/// Every occurrence of `from` (non-empty) replaced by `to`.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

/// ASCII case mapping; bytes >= 0x80 are left alone.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
/// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

/// A query or form value escaped as HTML forms do: unreserved bytes kept,
/// space as "+", every other byte as %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
/// A URL path segment: unreserved bytes kept, every other byte (space and
/// "/" included) as %XX, so the text cannot change which path is requested.
std::string PathEscape(std::string_view s);

/// JSON text with <, >, & and the line and paragraph separators U+2028 and
/// U+2029 written as \u escapes, as Go's encoder writes them. Exact for
/// JSON: those characters only occur inside its strings.
std::string EscapeHTMLInJSON(std::string_view json);

}  // namespace vorl::core
