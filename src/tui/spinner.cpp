#include "tui/spinner.h"

#include <atomic>
#include <iterator>

#include "ui/spinner.h"

namespace vorl::tui {

SpinnerFrames DotSpinner() {
  return {{std::begin(ui::kSpinnerFrames), std::end(ui::kSpinnerFrames)}, ui::kSpinnerInterval};
}

namespace {
std::atomic<int> g_nextId{1};
}

Spinner::Spinner(SpinnerFrames frames, ui::Style style)
    : frames_(std::move(frames)), style_(style), id_(g_nextId.fetch_add(1)) {
  if (frames_.frames.empty()) frames_.frames.push_back("");
}

Cmd Spinner::Tick() const {
  SpinnerTickMsg m{id_, tag_};
  return tui::Tick(frames_.interval, [m](auto) { return m; });
}

Cmds Spinner::Update(const Msg& msg) {
  auto* t = msg.As<SpinnerTickMsg>();
  // A stale tag means a second tick chain was started; dropping it keeps the
  // spinner at one frame per interval.
  if (!t || t->id != id_ || t->tag != tag_) return {};
  frame_ = (frame_ + 1) % static_cast<int>(frames_.frames.size());
  ++tag_;
  return {Tick()};
}

std::string Spinner::View() const { return style_.Render(frames_.frames[static_cast<size_t>(frame_)]); }

}  // namespace vorl::tui
