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
/// Lines wider than the terminal are never cut: the terminal wraps them, so
/// an address or a command the user has to copy is shown whole, and the rows
/// they take are counted as the terminal wraps them. After the terminal
/// narrows, the rows of the previous frame are counted as the terminal
/// rewraps them at the new width, so the cursor-up count stays right.
///
/// On a terminal that takes no cursor movement (TERM=dumb) the renderer
/// appends instead: each changed frame is printed whole below the previous
/// one, and nothing is moved or cleared.
class InlineRenderer {
 public:
  /// Width in cells; 0 = unknown (one row per line).
  void SetWidth(int cells) { width_ = cells; }
  int Width() const { return width_; }
  /// Append mode: no cursor movement, no clearing (see above).
  void SetAppendOnly(bool on) { appendOnly_ = on; }

  /// The bytes to write for `view` (a trailing newline is ignored). Empty
  /// when the view equals the one on screen and the width did not change.
  std::string Render(std::string_view view);
  /// The bytes that end the program's output: a newline after a non-empty
  /// last frame (it stays on screen); nothing for an empty one.
  std::string Finish();
  /// The bytes that remove the frame from the screen (nothing in append
  /// mode, where it stays).
  std::string Erase();

 private:
  std::string MoveToFrameStart() const;
  int width_ = 0;
  int drawnWidth_ = 0;
  bool drawn_ = false;
  bool appendOnly_ = false;
  std::string shown_;
  std::vector<std::string> lines_;  ///< the lines on screen
};

}  // namespace vorl::tui
