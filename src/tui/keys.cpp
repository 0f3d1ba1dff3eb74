#include "tui/keys.h"

#include <algorithm>

#include "ui/palette.h"

namespace vorl::tui {

std::string Key::String() const {
  std::string name;
  switch (type) {
    case KeyType::Rune:
      name = text;
      break;
    case KeyType::Space:
      name = "space";
      break;
    case KeyType::Enter:
      name = "enter";
      break;
    case KeyType::Esc:
      name = "esc";
      break;
    case KeyType::Tab:
      name = "tab";
      break;
    case KeyType::ShiftTab:
      name = "shift+tab";
      break;
    case KeyType::Backspace:
      name = "backspace";
      break;
    case KeyType::Delete:
      name = "delete";
      break;
    case KeyType::Insert:
      name = "insert";
      break;
    case KeyType::Up:
      name = "up";
      break;
    case KeyType::Down:
      name = "down";
      break;
    case KeyType::Left:
      name = "left";
      break;
    case KeyType::Right:
      name = "right";
      break;
    case KeyType::Home:
      name = "home";
      break;
    case KeyType::End:
      name = "end";
      break;
    case KeyType::PgUp:
      name = "pgup";
      break;
    case KeyType::PgDown:
      name = "pgdown";
      break;
    case KeyType::Ctrl:
      name = "ctrl+" + text;
      break;
    case KeyType::Unknown:
      name = "unknown";
      break;
  }
  return alt ? "alt+" + name : name;
}

Key RuneKey(std::string_view utf8) {
  if (utf8 == " ") return Key{KeyType::Space, {}, false};
  return Key{KeyType::Rune, std::string(utf8), false};
}
Key CtrlKey(char letter) { return Key{KeyType::Ctrl, std::string(1, letter), false}; }
Key TypeKey(KeyType t) { return Key{t, {}, false}; }

namespace {

// Length of a UTF-8 sequence from its lead byte; 0 for a byte that cannot
// start one.
size_t Utf8Len(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 1; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return false;
  return true;
}

// A single control byte (or DEL) as a key.
Key ControlKey(unsigned char c) {
  switch (c) {
    case '\r':
    case '\n':
      return TypeKey(KeyType::Enter);
    case '\t':
      return TypeKey(KeyType::Tab);
    case 0x7f:
    case 0x08:
      return TypeKey(KeyType::Backspace);
    case 0x1b:
      return TypeKey(KeyType::Esc);
    case 0x00:
      return Key{KeyType::Ctrl, "@", false};
    default:
      break;
  }
  if (c >= 0x01 && c <= 0x1a) return CtrlKey(static_cast<char>('a' + c - 1));
  return Key{KeyType::Unknown, std::string(1, static_cast<char>(c)), false};
}

Key FromFinal(char final, int param) {
  switch (final) {
    case 'A':
      return TypeKey(KeyType::Up);
    case 'B':
      return TypeKey(KeyType::Down);
    case 'C':
      return TypeKey(KeyType::Right);
    case 'D':
      return TypeKey(KeyType::Left);
    case 'H':
      return TypeKey(KeyType::Home);
    case 'F':
      return TypeKey(KeyType::End);
    case 'Z':
      return TypeKey(KeyType::ShiftTab);
    case '~':
      switch (param) {
        case 1:
        case 7:
          return TypeKey(KeyType::Home);
        case 2:
          return TypeKey(KeyType::Insert);
        case 3:
          return TypeKey(KeyType::Delete);
        case 4:
        case 8:
          return TypeKey(KeyType::End);
        case 5:
          return TypeKey(KeyType::PgUp);
        case 6:
          return TypeKey(KeyType::PgDown);
        default:
          break;
      }
      break;
    default:
      break;
  }
  return Key{KeyType::Unknown, {}, false};
}

enum class Parse { Done, NeedMore };

// Longest run of CSI parameter and intermediate bytes taken as one sequence
// (mouse reports, the longest that terminals send, stay under 20).
constexpr size_t kMaxCsiParams = 32;
// Largest first CSI parameter read as a number (terminal key codes stop at
// 34, F20).
constexpr int kMaxParam = 9999;

// Parses one key at the start of `s`. On Done, `used` is the number of bytes
// consumed and `out` the key.
Parse ParseOne(std::string_view s, size_t& used, Key& out) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c == 0x1b) {
    if (s.size() == 1) return Parse::NeedMore;
    char next = s[1];
    if (next == '[' || next == 'O') {
      // CSI: ESC [ params (0x30-0x3F) intermediates (0x20-0x2F) final (0x40-0x7E).
      // SS3: ESC O final.
      size_t i = 2;
      if (next == '[')
        while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
               static_cast<unsigned char>(s[i]) <= 0x3F)
          ++i;
      // Keys are short; a longer run is not waited for (the buffer would grow
      // without end). The decision depends only on bytes already present, so
      // input cut anywhere decodes the same.
      bool overlong = i - 2 > kMaxCsiParams;
      if (i >= s.size() && !overlong) return Parse::NeedMore;
      auto fin = overlong ? 0 : static_cast<unsigned char>(s[i]);
      if (fin < 0x40 || fin > 0x7E) {
        // Not a sequence after all: alt+[ / alt+O, the rest decoded afresh.
        out = Key{KeyType::Rune, std::string(1, next), true};
        used = 2;
        return Parse::Done;
      }
      // The first parameter decides; modifiers are ignored. A number beyond
      // any key code names no key, and stops being accumulated there.
      int param = 0;
      std::string_view params = s.substr(2, i - 2);
      for (char p : params) {
        if (p < '0' || p > '9') break;
        param = param * 10 + (p - '0');
        if (param > kMaxParam) {
          param = -1;
          break;
        }
      }
      out = FromFinal(static_cast<char>(fin), param);
      if (out.type == KeyType::Unknown) out.text = std::string(s.substr(0, i + 1));
      used = i + 1;
      return Parse::Done;
    }
    // ESC followed by another key: that key with alt.
    size_t innerUsed = 0;
    Key inner;
    if (static_cast<unsigned char>(next) == 0x1b) {
      out = TypeKey(KeyType::Esc);
      used = 1;
      return Parse::Done;
    }
    if (ParseOne(s.substr(1), innerUsed, inner) == Parse::NeedMore) return Parse::NeedMore;
    inner.alt = true;
    out = inner;
    used = 1 + innerUsed;
    return Parse::Done;
  }
  if (c < 0x20 || c == 0x7f) {
    out = ControlKey(c);
    used = 1;
    return Parse::Done;
  }
  if (c == ' ') {
    out = TypeKey(KeyType::Space);
    used = 1;
    return Parse::Done;
  }
  size_t n = Utf8Len(c);
  if (n == 0) {
    out = Key{KeyType::Unknown, std::string(1, static_cast<char>(c)), false};
    used = 1;
    return Parse::Done;
  }
  if (s.size() < n) {
    // Wait for the rest unless what arrived already cannot continue it.
    if (!ValidUtf8(s)) {
      out = Key{KeyType::Unknown, std::string(1, static_cast<char>(c)), false};
      used = 1;
      return Parse::Done;
    }
    return Parse::NeedMore;
  }
  if (!ValidUtf8(s.substr(0, n))) {
    out = Key{KeyType::Unknown, std::string(1, static_cast<char>(c)), false};
    used = 1;
    return Parse::Done;
  }
  out = Key{KeyType::Rune, std::string(s.substr(0, n)), false};
  used = n;
  return Parse::Done;
}

}  // namespace

std::vector<Key> KeyDecoder::Feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<Key> keys;
  size_t pos = 0;
  while (pos < buf_.size()) {
    size_t used = 0;
    Key k;
    if (ParseOne(std::string_view(buf_).substr(pos), used, k) == Parse::NeedMore) break;
    keys.push_back(std::move(k));
    pos += used;
  }
  buf_.erase(0, pos);
  return keys;
}

std::vector<Key> KeyDecoder::Flush() {
  std::vector<Key> keys;
  while (!buf_.empty()) {
    size_t used = 0;
    Key k;
    if (ParseOne(buf_, used, k) == Parse::NeedMore) {
      // Incomplete: the first byte stands alone (ESC -> esc, a cut UTF-8
      // lead byte -> unknown), the rest is decoded again.
      k = ControlKey(static_cast<unsigned char>(buf_[0]));
      if (static_cast<unsigned char>(buf_[0]) >= 0x80) k = Key{KeyType::Unknown, buf_.substr(0, 1), false};
      used = 1;
    }
    keys.push_back(std::move(k));
    buf_.erase(0, used);
  }
  return keys;
}

bool Binding::Matches(const Key& k) const {
  if (!enabled_) return false;
  std::string name = k.String();
  return std::find(keys_.begin(), keys_.end(), name) != keys_.end();
}

std::string HelpLine(const std::vector<const Binding*>& bindings) {
  std::string out;
  for (const Binding* b : bindings) {
    if (!b || !b->Enabled() || b->HelpKey().empty()) continue;
    if (!out.empty()) out += ui::SubtleStyle().Render(" • ");
    out += ui::MutedStyle().Render(b->HelpKey());
    out += " ";
    out += ui::SubtleStyle().Render(b->HelpDesc());
  }
  return out;
}

}  // namespace vorl::tui
