/*
 * Turns bytes, lists and durations into Go-style text, and reads quoted text back into bytes.
 * Quoting decodes one rune at a time and either copies or escapes it, while unquoting walks the
 * escapes and stops at the first malformed one with an error that itself quotes the input.
 * Go-style durations are built from the last character to the first and reversed once at the end,
 * so the number helpers append their digits in reverse. No mutable state is shared between calls.
 */
#include "core/gofmt.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cstdint>

namespace vorl::core {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes one rune the way Go's utf8.DecodeRune does: any invalid, overlong
// or surrogate sequence yields (RuneError, 1).
char32_t DecodeRune(std::string_view s, size_t& width) {
  // The input must not be empty, since the first byte is read unconditionally. Quote ensures this
  // by decoding only while i is below the size.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  // Failure returns below leave the width at 1, so the caller skips one bad byte and tries again
  // at the next.
  width = 1;
  if (c0 < 0x80) return c0;
  size_t n;
  // These bounds apply to the second byte only. E0 80 80 is overlong and fails because 80 < A0; ED
  // A0 80 would be the surrogate U+D800 and fails because A0 > 9F.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return kRuneError;
  }
  if (s.size() < n) return kRuneError;
  if (b(1) < lo || b(1) > hi) return kRuneError;
  for (size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return kRuneError;
  // For E2 82 AC the lead byte gives 2, then 2<<6 | 2 = 0x82, then 0x82<<6 | 0x2C = 0x20AC.
  char32_t r = c0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t i = 1; i < n; ++i) r = (r << 6) | (b(i) & 0x3F);
  width = n;
  return r;
}

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x80) return r > 0x20 && r < 0x7F;
  // Relies on the enum order: unassigned comes before LU, while separators, controls and private
  // use come after SO. A no-break space (U+00A0) is therefore not printable.
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

}  // namespace

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t width;
    char32_t r = DecodeRune(s.substr(i), width);
    // Both conditions are needed: a genuine U+FFFD in the input decodes with width 3 and is kept
    // as text.
    if (width == 1 && r == kRuneError) {
      auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      i += 1;
      continue;
    }
    // Tested before IsPrint, because both characters are printable and would otherwise be copied
    // unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out += kHex[(r >> 4) & 0xF];
            out += kHex[r & 0xF];
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
          }
      }
    }
    i += width;
  }
  out += '"';
  return out;
}

namespace {

// Expects a scalar value, which Unquote checks first. U+00E9 becomes C3 A9: 0xE9>>6 is 3, and
// 0xE9&0x3F is 0x29.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The value of `n` digits of `base` at `pos`, or -1 when they are not all
// there.
int64_t DigitsIn(std::string_view s, size_t pos, size_t n, int base) {
  if (pos + n > s.size()) return -1;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    // 99 exceeds both bases in use, so a non-digit fails the same test as an 8 in octal.
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    if (d >= base) return -1;
    v = v * base + d;
  }
  return v;
}

}  // namespace

Result<std::string> Unquote(std::string_view quoted) {
  auto bad = [&] { return Fail(NewError("invalid quoted text {}", Quote(quoted))); };
  // The length test also rejects a lone quote, which is both front and back and would make size()
  // - 2 wrap around.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return bad();
  std::string_view s = quoted.substr(1, quoted.size() - 2);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"' || c == '\n') return bad();
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return bad();
    char e = s[i + 1];
    i += 2;
    // The two strings are paired by index: 'n' is at 3 in the first, and the newline is at 3 in
    // the second.
    static constexpr std::string_view kNamed = "abfnrtv\\\"", kValue = "\a\b\f\n\r\t\v\\\"";
    if (size_t k = kNamed.find(e); k != std::string_view::npos) {
      out += kValue[k];
      continue;
    }
    if (e == 'x') {
      int64_t v = DigitsIn(s, i, 2, 16);
      if (v < 0) return bad();
      out += static_cast<char>(v);
      i += 2;
    } else if (e >= '0' && e <= '7') {
      // The first digit is already consumed as e, hence i - 1 here and a step of only 2 below.
      // \101 gives 65, while \400 is 256 and is rejected.
      int64_t v = DigitsIn(s, i - 1, 3, 8);
      if (v < 0 || v > 0xFF) return bad();
      out += static_cast<char>(v);
      i += 2;
    } else if (e == 'u' || e == 'U') {
      size_t n = e == 'u' ? 4 : 8;
      int64_t v = DigitsIn(s, i, n, 16);
      if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return bad();
      AppendUtf8(out, static_cast<char32_t>(v));
      i += n;
    } else {
      return bad();
    }
  }
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

namespace {

// Writes the fraction of v/10^prec into buf (right to left, trailing zeros
// omitted) and returns v/10^prec; a port of Go's fmtFrac.
uint64_t FmtFrac(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Stays true from the first non-zero digit on. For 1500000000 with prec 9, eight zeros are
    // dropped, then "5" and "." are written and 1 is returned.
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void FmtInt(std::string& rev, uint64_t v) {
  // The loop below writes nothing for zero, yet "1m0s" needs the digit.
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatGoDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating through unsigned arithmetic keeps INT64_MIN correct.
  uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  std::string rev;  // built right to left, reversed at the end
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec;
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      rev += "sn";
    } else if (u < 1000000) {
      prec = 3;
      rev += "s\xb5\xc2";  // "µs" reversed byte-wise, fixed by the final reverse
    } else {
      prec = 6;
      rev += "sm";
    }
    u = FmtFrac(rev, u, prec);
    FmtInt(rev, u);
  } else {
    // For 61.5 s this writes "s5.", then 61 % 60 = 1, then "m" and 1, which reverses to "1m1.5s".
    rev += 's';
    u = FmtFrac(rev, u, 9);
    FmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      FmtInt(rev, u % 60);
      u /= 60;
      // Hours are the largest unit, so 25 hours print as "25h0m0s".
      if (u > 0) {
        rev += 'h';
        FmtInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

std::string FormatShortDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < nanoseconds::zero()) d = nanoseconds::zero();
  if (d < seconds(1)) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  if (d < seconds(60)) return fmt::format("{:.1f}s", duration<double>(d).count());
  // Minutes are not split into hours: 3725 s prints as "62m5s".
  auto total = duration_cast<seconds>(d).count();
  return fmt::format("{}m{}s", total / 60, total % 60);
}

}  // namespace vorl::core
