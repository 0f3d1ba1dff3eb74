#include "cli/json_output.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace vorl::cli {

core::Output& SpinnerOutput(core::Output& out, bool json) {
  if (!json) return out;
  static core::Output silent([](std::string_view) {}, [](std::string_view) {}, false, false);
  return silent;
}

namespace {

// The JSON writer escapes C0 controls but leaves DEL and the C1 controls
// (U+0080..U+009F, which some terminals obey like ESC sequences) raw. They
// are written as \u escapes here, so JSON shown on a terminal cannot act on
// it and a reader still gets the same strings back. In JSON text these
// bytes occur only inside strings, where the escape means the same
// character; the text is valid UTF-8, so 0xC2 is always a lead byte.
std::string EscapeRemainingControls(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c == 0x7f) {
      out += "\\u007f";
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      out += fmt::format("\\u{:04x}", next);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

template <class J>
void Print(core::Output& out, const J& j) {
  out.Print(EscapeRemainingControls(j.dump(2, ' ', false, J::error_handler_t::replace)) + "\n");
}

}  // namespace

// Invalid UTF-8 from the server is replaced rather than thrown on: output
// never fails a command.
void PrintJSON(core::Output& out, const nlohmann::json& j) { Print(out, j); }
void PrintJSON(core::Output& out, const nlohmann::ordered_json& j) { Print(out, j); }

}  // namespace vorl::cli
