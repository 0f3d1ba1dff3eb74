// Inline redraw: each frame replaces the previous one in place, below the
// output that was on the screen before the program started.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorl::tui {

/// Computes the bytes that replace the previous frame with a new one: move to
/// the first row of the previous frame (carriage return, cursor up), clear to
/// the end of the screen, print the new frame. The cursor is left at the end
/// of the frame's last line.
///
/// Lines wider than the terminal are cut to its width, so each line takes one
/// row. After the terminal narrows, the rows of the previous frame are counted
/// as the terminal rewraps them at the new width, so the cursor-up count stays
/// right.
class InlineRenderer {
 public:
  /// Width in cells; 0 = unknown (nothing is cut, one row per line).
  void SetWidth(int cells) { width_ = cells; }
  int Width() const { return width_; }

  /// The bytes to write for `view` (a trailing newline is ignored). Empty
  /// when the view equals the one on screen and the width did not change.
  std::string Render(std::string_view view);
  /// The bytes that end the program's output: a newline after a non-empty
  /// last frame (it stays on screen); nothing for an empty one.
  std::string Finish();
  /// The bytes that remove the frame from the screen.
  std::string Erase();

 private:
  std::string MoveToFrameStart() const;
  int width_ = 0;
  int drawnWidth_ = 0;
  bool drawn_ = false;
  std::string shown_;
  std::vector<std::string> lines_;  ///< the lines on screen (already cut)
};

}  // namespace vorl::tui
