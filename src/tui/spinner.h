// A tick-driven spinner widget.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tui/program.h"
#include "ui/style.h"

namespace vorl::tui {

struct SpinnerFrames {
  std::vector<std::string> frames;
  std::chrono::nanoseconds interval;
};

/// The one-line spinner's frames and pace (ui::kSpinnerFrames), as a model.
SpinnerFrames DotSpinner();

/// The message that advances one spinner (others ignore it).
struct SpinnerTickMsg {
  int id = 0;
  int tag = 0;
};

/// Shows one frame; advances on its own tick messages. Start it by returning
/// Tick() from Init; Update keeps it going.
class Spinner {
 public:
  explicit Spinner(SpinnerFrames frames = DotSpinner(), ui::Style style = {});

  /// The command that schedules the next frame.
  Cmd Tick() const;
  /// Advances on this spinner's own tick and schedules the next one; other
  /// messages are ignored.
  Cmds Update(const Msg& msg);
  /// The current frame in the spinner's style.
  std::string View() const;

  int Id() const { return id_; }

 private:
  SpinnerFrames frames_;
  ui::Style style_;
  int id_;
  int tag_ = 0;
  int frame_ = 0;
};

}  // namespace vorl::tui
