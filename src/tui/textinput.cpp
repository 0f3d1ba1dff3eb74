/*
 * Edits one line of text held as a vector of code points, so the cursor, the limit and deletions
 * count characters rather than bytes. Update turns a key into a call to Insert, Erase or
 * SetCursor; the first two end in Changed, which runs the validator and then Scroll. Scroll moves
 * offset_ so that the cursor cell fits in width_, and View draws from that offset without changing
 * anything. Code that moves pos_ therefore has to reach Scroll before the next View.
 */
#include "tui/textinput.h"

#include <algorithm>

#include "ui/width.h"

namespace vorl::tui {

std::vector<std::string> SplitCodePoints(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xE2 >> 4 is 0xE, so three bytes. A stray
    // continuation byte or an impossible lead counts as one byte, so the loop always advances.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + n > s.size()) n = 1;
    // Setting n to 1 on a bad continuation byte also ends this loop; the lead byte then stands
    // alone and decoding resumes at the byte after it.
    for (size_t j = 1; j < n; ++j)
      if ((static_cast<unsigned char>(s[i + j]) & 0xC0) != 0x80) n = 1;
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

TextInput& TextInput::Width(int cells) {
  width_ = std::max(0, cells);
  Scroll();
  return *this;
}

TextInput& TextInput::Validate(Validator v) {
  validate_ = std::move(v);
  // Runs the new validator at once, so Err() already reflects the text present before the first
  // edit.
  Changed();
  return *this;
}

void TextInput::SetValue(std::string_view v) {
  runes_.clear();
  pos_ = 0;
  offset_ = 0;
  Insert(v);
}

std::string TextInput::Value() const {
  std::string s;
  for (auto& r : runes_) s += r;
  return s;
}

void TextInput::SetCursor(int pos) {
  pos_ = std::clamp(pos, 0, static_cast<int>(runes_.size()));
  Scroll();
}

void TextInput::Insert(std::string_view utf8) {
  auto add = SplitCodePoints(utf8);
  // Control characters never enter the value (a paste with a newline).
  std::erase_if(add, [](const std::string& r) {
    return r.size() == 1 && (static_cast<unsigned char>(r[0]) < 0x20 || r[0] == 0x7f);
  });
  // Applied after the control characters are gone, so they use up no room. With a limit of 10 and
  // 8 characters held, a paste of 5 keeps its first 2. If the limit was lowered below the current
  // length, room is negative and the existing text stays as it is.
  if (charLimit_ > 0) {
    int room = charLimit_ - static_cast<int>(runes_.size());
    if (room <= 0) return;
    if (static_cast<int>(add.size()) > room) add.resize(static_cast<size_t>(room));
  }
  if (add.empty()) return;
  runes_.insert(runes_.begin() + pos_, add.begin(), add.end());
  pos_ += static_cast<int>(add.size());
  Changed();
}

void TextInput::Erase(int from, int to) {
  // Clamping lets callers pass positions just outside the text: backspace at the start asks for
  // (-1, 0), which becomes the empty range (0, 0).
  from = std::clamp(from, 0, static_cast<int>(runes_.size()));
  to = std::clamp(to, from, static_cast<int>(runes_.size()));
  if (from == to) return;
  runes_.erase(runes_.begin() + from, runes_.begin() + to);
  // Keeps the cursor on the same character, or moves it to the gap if its character went. Erasing
  // 2..5 moves a cursor at 7 to 4, and one at 4 to 2.
  if (pos_ > to)
    pos_ -= to - from;
  else if (pos_ > from)
    pos_ = from;
  Changed();
}

void TextInput::Changed() {
  err_.reset();
  if (validate_) {
    auto st = validate_(Value());
    if (!st) err_ = st.error();
  }
  Scroll();
}

int TextInput::RuneWidth(int i) const {
  if (echo_ == EchoMode::None) return 0;
  if (echo_ == EchoMode::Password) return ui::DisplayWidth(echoChar_);
  return ui::DisplayWidth(runes_[static_cast<size_t>(i)]);
}

std::string TextInput::Shown(int i) const {
  if (echo_ == EchoMode::None) return {};
  if (echo_ == EchoMode::Password) return echoChar_;
  return runes_[static_cast<size_t>(i)];
}

void TextInput::Scroll() {
  if (width_ <= 0) {
    offset_ = 0;
    return;
  }
  if (pos_ < offset_) offset_ = pos_;
  // Cells from the first visible character through the cursor cell.
  auto cells = [&] {
    // The cursor takes at least one cell, even past the end or on a character that has no width.
    // With width 5 and seven one-cell characters, a cursor at the end needs 8 cells from offset 0,
    // so offset_ advances to 3, where 4 + 1 fit.
    int w = 0;
    for (int i = offset_; i < pos_; ++i) w += RuneWidth(i);
    w += pos_ < static_cast<int>(runes_.size()) ? std::max(1, RuneWidth(pos_)) : 1;
    return w;
  };
  while (offset_ < pos_ && cells() > width_) ++offset_;
}

Cmds TextInput::Update(const Msg& msg) {
  auto* km = msg.As<KeyMsg>();
  if (!focused_ || !km) return {};
  const Key& k = km->key;
  int n = static_cast<int>(runes_.size());
  std::string name = k.String();
  // Alt combinations skip the two typing branches, so they are matched by name below and never
  // inserted as text.
  if (k.type == KeyType::Rune && !k.alt) {
    Insert(k.text);
  } else if (k.type == KeyType::Space && !k.alt) {
    Insert(" ");
  } else if (name == "backspace" || name == "ctrl+h") {
    Erase(pos_ - 1, pos_);
  } else if (name == "delete" || name == "ctrl+d") {
    Erase(pos_, pos_ + 1);
  } else if (name == "left" || name == "ctrl+b") {
    SetCursor(pos_ - 1);
  } else if (name == "right" || name == "ctrl+f") {
    SetCursor(pos_ + 1);
  } else if (name == "home" || name == "ctrl+a") {
    SetCursor(0);
  } else if (name == "end" || name == "ctrl+e") {
    SetCursor(n);
  } else if (name == "ctrl+u") {
    Erase(0, pos_);
  } else if (name == "ctrl+k") {
    Erase(pos_, n);
  } else if (name == "ctrl+w" || name == "alt+backspace") {
    // Skips spaces first, then the word before them: with the cursor at the end of "ab cd  ", i
    // goes from 7 to 5 to 3, and "ab " remains.
    int i = pos_;
    while (i > 0 && runes_[static_cast<size_t>(i - 1)] == " ") --i;
    while (i > 0 && runes_[static_cast<size_t>(i - 1)] != " ") --i;
    Erase(i, pos_);
  }
  return {};
}

std::string TextInput::View() const {
  std::string out = promptStyle_.Render(prompt_);
  auto cursorCell = [&](std::string_view ch) {
    const auto& fg = cursorStyle_.ForegroundColor();
    ui::Style block = fg ? ui::Style().Background(*fg) : ui::Style().Background(ui::Color{255, 255, 255});
    return block.Render(ch);
  };
  if (runes_.empty() && !placeholder_.empty()) {
    // The placeholder is split so that its first character can sit under the cursor, while the
    // rest is cut to the cells left beside it.
    auto ph = SplitCodePoints(placeholder_);
    std::string rest;
    for (size_t i = 1; i < ph.size(); ++i) rest += ph[i];
    if (width_ > 0) rest = ui::Truncate(rest, std::max(0, width_ - ui::DisplayWidth(ph[0])));
    if (focused_) return out + cursorCell(ph[0]) + placeholderStyle_.Render(rest);
    return out + placeholderStyle_.Render(placeholder_.substr(0, ph[0].size()) + rest);
  }
  std::string before, at, after;
  int used = 0;
  int n = static_cast<int>(runes_.size());
  for (int i = offset_; i < n; ++i) {
    int w = RuneWidth(i);
    // Keep one cell for the cursor when it sits after the text.
    int limit = width_ > 0 ? width_ - (pos_ == n && i < pos_ ? 1 : 0) : 0;
    // With the cursor after the text, one cell is held back: at width 5 only 4 cells of text are
    // drawn, matching the room Scroll reserved.
    if (width_ > 0 && used + w > limit && i != pos_) break;
    if (width_ > 0 && used + std::max(1, w) > width_ && i == pos_) break;
    used += w;
    if (i < pos_)
      before += Shown(i);
    else if (i == pos_)
      at = Shown(i);
    else
      after += Shown(i);
  }
  out += textStyle_.Render(before);
  if (focused_) {
    // Nothing is under the cursor at the end of the text or when echo is off, so a space carries
    // the block.
    out += cursorCell(at.empty() ? " " : at);
  } else {
    out += textStyle_.Render(at);
  }
  out += textStyle_.Render(after);
  return out;
}

}  // namespace vorl::tui
