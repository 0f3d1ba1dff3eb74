/*
 * Turns successive views into strings of terminal bytes and leaves the writing to the caller.
 * Between calls it remembers the last text, its lines and the width they were drawn at. From
 * these, Render decides whether anything changed and how far to move back before clearing and
 * printing, so a new width must be set before the next Render.
 */
#include "tui/render.h"

#include <fmt/format.h>

#include "ui/width.h"

namespace vorl::tui {

namespace {
std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    // The text after the last newline is a line too, so an empty view gives one empty line.
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    std::string_view line = s.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    start = nl + 1;
  }
  return out;
}
}  // namespace

std::string InlineRenderer::MoveToFrameStart() const {
  if (!drawn_) return {};
  int rows = 0;
  for (const auto& l : lines_) rows += ui::Rows(l, width_);
  std::string out = "\r";
  // The cursor rests on the frame's last row, so it climbs one row fewer than the frame takes:
  // lines of 1 and 2 rows make 3, and it goes up 2.
  if (rows > 1) out += fmt::format("\x1b[{}A", rows - 1);
  return out;
}

std::string InlineRenderer::Render(std::string_view view) {
  if (!view.empty() && view.back() == '\n') view.remove_suffix(1);
  if (appendOnly_) {
    // Only a new text is worth printing again; a resize changes nothing.
    if (drawn_ && view == shown_) return {};
    std::string out = drawn_ && !shown_.empty() ? "\n" : "";
    out += view;
    shown_ = std::string(view);
    drawn_ = true;
    return out;
  }
  if (drawn_ && view == shown_ && width_ == drawnWidth_) return {};
  std::string out = MoveToFrameStart();
  out += "\x1b[J";
  lines_ = SplitLines(view);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += "\n";
    out += lines_[i];
  }
  shown_ = std::string(view);
  drawnWidth_ = width_;
  drawn_ = true;
  return out;
}

std::string InlineRenderer::Finish() {
  if (!drawn_ || shown_.empty()) return {};
  return "\n";
}

std::string InlineRenderer::Erase() {
  if (!drawn_ || appendOnly_) return {};
  std::string out = MoveToFrameStart() + "\x1b[J";
  drawn_ = false;
  lines_.clear();
  shown_.clear();
  return out;
}

}  // namespace vorl::tui
