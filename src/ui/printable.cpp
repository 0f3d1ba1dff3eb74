#include "ui/printable.h"

#include <fmt/format.h>
#include <utf8proc.h>

namespace vorl::ui {
namespace {

// Non-ASCII characters that act instead of being shown: the C1 controls,
// and those that change how the text around them is displayed.
bool IsInvisibleControl(utf8proc_int32_t cp) {
  if (cp >= 0x80 && cp <= 0x9f) return true;                      // C1 controls
  if (cp == 0x2028 || cp == 0x2029) return true;                  // line and paragraph separators
  if (cp == 0x061c || cp == 0x200e || cp == 0x200f) return true;  // directional marks
  if (cp >= 0x202a && cp <= 0x202e) return true;                  // embeddings and overrides
  if (cp >= 0x2066 && cp <= 0x2069) return true;                  // isolates
  return false;
}

std::string Escape(std::string_view s, bool keepNewlines) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != 0x7f) {
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += keepNewlines ? "\n" : "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += fmt::format("\\x{:02x}", c);
      }
      ++i;
      continue;
    }
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(n - i), &cp);
    if (len <= 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (IsInvisibleControl(cp)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(i, static_cast<size_t>(len)));
    }
    i += static_cast<size_t>(len);
  }
  return out;
}

}  // namespace

std::string Printable(std::string_view s) { return Escape(s, false); }

std::string PrintableLines(std::string_view s) { return Escape(s, true); }

}  // namespace vorl::ui
