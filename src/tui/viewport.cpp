/*
 * Splits text into lines and shows a window of height_ lines starting at yOffset_. Replacing the
 * content or resizing keeps the scroll position where possible, clamping it to MaxOffset() so that
 * View starts at a valid line.
 */
#include "tui/viewport.h"

#include <algorithm>

#include "ui/width.h"

namespace vorl::tui {

void Viewport::SetContent(std::string_view text) {
  lines_.clear();
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // A final newline ends the last line instead of opening an empty one: "a\nb\n" gives two
      // lines, and empty text gives none.
      if (start < text.size()) lines_.emplace_back(text.substr(start));
      break;
    }
    lines_.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  yOffset_ = std::min(yOffset_, MaxOffset());
}

void Viewport::SetSize(int width, int height) {
  width_ = std::max(0, width);
  height_ = std::max(1, height);
  yOffset_ = std::min(yOffset_, MaxOffset());
}

// Each method clamps only the end it moves towards, so n must not be negative.
void Viewport::LineUp(int n) { yOffset_ = std::max(0, yOffset_ - n); }
void Viewport::LineDown(int n) { yOffset_ = std::min(MaxOffset(), yOffset_ + n); }

double Viewport::ScrollPercent() const {
  int max = MaxOffset();
  if (max == 0) return 1.0;
  return static_cast<double>(yOffset_) / max;
}

Cmds Viewport::Update(const Msg& msg) {
  auto* km = msg.As<KeyMsg>();
  if (!km) return {};
  const Key& k = km->key;
  if (up.Matches(k))
    LineUp();
  else if (down.Matches(k))
    LineDown();
  else if (pageUp.Matches(k))
    LineUp(height_);
  else if (pageDown.Matches(k))
    LineDown(height_);
  else if (top.Matches(k))
    GotoTop();
  else if (bottom.Matches(k))
    GotoBottom();
  return {};
}

std::string Viewport::View() const {
  std::string out;
  int end = std::min(static_cast<int>(lines_.size()), yOffset_ + height_);
  for (int i = yOffset_; i < end; ++i) {
    // The separator goes before later lines, so the output has no trailing newline.
    if (i > yOffset_) out += "\n";
    const auto& l = lines_[static_cast<size_t>(i)];
    out += width_ > 0 ? ui::Truncate(l, width_) : l;
  }
  return out;
}

}  // namespace vorl::tui
