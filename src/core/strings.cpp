/*
 * Trims, splits, joins, replaces and escapes text byte by byte, without consulting the locale.
 * Trimming and cutting return views into the caller's buffer, which must outlive them, while the
 * other transformations build new strings. The splitting functions share SplitN and the two URL
 * escapers share percentEscape, so a change to either helper reaches all of its callers.
 */
#include "core/strings.h"

namespace vorl::core {

namespace {
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

std::string_view TrimLeft(std::string_view s, std::string_view chars) {
  size_t i = s.find_first_not_of(chars);
  // npos means that every character was trimmed, or that there was none to begin with.
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  size_t i = s.find_last_not_of(chars);
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}

std::string_view Trim(std::string_view s, std::string_view chars) {
  return TrimRight(TrimLeft(s, chars), chars);
}

std::string_view TrimSpace(std::string_view s) { return Trim(s, kAsciiSpace); }

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size(); ++i) {
      // The last allowed piece takes the rest: "abc" with n = 2 gives "a" and "bc". An empty text
      // gives no pieces here.
      if (n > 0 && static_cast<int>(out.size()) == n - 1) {
        out.emplace_back(s.substr(i));
        return out;
      }
      out.emplace_back(1, s[i]);
    }
    return out;
  }
  size_t start = 0;
  // Stops one piece short of n, leaving room for the remainder: "a,b,c" with n = 2 gives "a" and
  // "b,c". With n = 1 the loop never runs and the text comes back whole.
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) { return SplitN(s, sep, -1); }

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    i = s.find_first_not_of(kAsciiSpace, i);
    // Only whitespace was left, so trailing blanks add no piece.
    if (i == std::string_view::npos) break;
    size_t j = s.find_first_of(kAsciiSpace, i);
    if (j == std::string_view::npos) j = s.size();
    out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

CutResult Cut(std::string_view s, std::string_view sep) {
  size_t pos = s.find(sep);
  // An empty sep is found at position 0, giving an empty before and all of s as after.
  if (pos == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, pos), s.substr(pos + sep.size()), true};
}

std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  out = Split(s, "\n");
  // Split leaves an empty piece after a final newline: "a\n\nb\n" gives "a", "", "b", "" and only
  // the last is dropped, keeping the blank line in the middle.
  if (s.back() == '\n') out.pop_back();
  return out;
}

template <class V>
static std::string JoinImpl(const std::vector<V>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) { return JoinImpl(parts, sep); }
std::string Join(const std::vector<std::string_view>& parts, std::string_view sep) {
  return JoinImpl(parts, sep);
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would match at start every time without moving it, and the loop would never end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out += s.substr(start, pos - start);
    out += to;
    // Continues behind the match, so inserted text is not searched again and matches do not
    // overlap: "aaa" with "aa" replaced by "b" becomes "ba".
    start = pos + from.size();
  }
  out += s.substr(start);
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII folding never changes the length, so different sizes cannot be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

namespace {

std::string percentEscape(std::string_view s, bool spaceAsPlus) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because bytes from 0x80 up would otherwise give negative indexes into hex.
  // Multi-byte characters are escaped one byte at a time: 0xC3 0xA9 becomes "%C3%A9".
  for (unsigned char ch : s) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
        ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return percentEscape(s, true); }

std::string PathEscape(std::string_view s) { return percentEscape(s, false); }

std::string EscapeHTMLInJSON(std::string_view text) {
  std::string out;
  // Leaves room for a few escapes, each of which replaces one or three bytes by six; more of them
  // just make the string grow.
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the other two bytes of the sequence; the loop's own increment passes the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vorl::core
