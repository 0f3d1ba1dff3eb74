#include "ssh/quote.h"

namespace vorl::ssh {

// Closes the quotes, adds an escaped quote and reopens them for each inner quote.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace vorl::ssh
