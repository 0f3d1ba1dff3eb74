// A scrollable region of text.
#pragma once

#include <string>
#include <vector>

#include "tui/keys.h"
#include "tui/program.h"

namespace vorl::tui {

/// Shows `height` lines of its content starting at YOffset. Keys: up/k,
/// down/j, pgup/b, pgdown/f/space, home/g, end/G.
class Viewport {
 public:
  Viewport(int width = 0, int height = 10) : width_(width), height_(height) {}

  void SetContent(std::string_view text);
  void SetSize(int width, int height);
  int Height() const { return height_; }
  int Width() const { return width_; }
  int YOffset() const { return yOffset_; }

  void LineUp(int n = 1);
  void LineDown(int n = 1);
  void GotoTop() { yOffset_ = 0; }
  void GotoBottom() { yOffset_ = MaxOffset(); }
  bool AtTop() const { return yOffset_ == 0; }
  bool AtBottom() const { return yOffset_ >= MaxOffset(); }
  /// 0.0 at the top, 1.0 at the bottom (1.0 when everything fits).
  double ScrollPercent() const;

  Cmds Update(const Msg& msg);
  /// The visible lines joined by newlines (each cut to the width when set);
  /// fewer lines when the content is shorter than the height.
  std::string View() const;

  Binding up{{"up", "k"}, "↑/k", "up"};
  Binding down{{"down", "j"}, "↓/j", "down"};
  Binding pageUp{{"pgup", "b"}, "pgup", "page up"};
  Binding pageDown{{"pgdown", "f", "space"}, "pgdn", "page down"};
  Binding top{{"home", "g"}, "g", "top"};
  Binding bottom{{"end", "G"}, "G", "bottom"};

 private:
  int MaxOffset() const { return std::max(0, static_cast<int>(lines_.size()) - height_); }
  std::vector<std::string> lines_;
  int width_, height_;
  int yOffset_ = 0;
};

}  // namespace vorl::tui
