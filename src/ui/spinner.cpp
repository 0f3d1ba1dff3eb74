#include "ui/spinner.h"

#include <optional>
#include <string>
#include <system_error>

#include "ui/animator.h"
#include "ui/palette.h"
#include "ui/printable.h"

namespace vorl::ui {

core::Status RunWithSpinner(std::string_view title, const std::function<core::Status()>& action,
                            core::Output& out, std::chrono::nanoseconds interval) {
  if (!out.OutIsTerminal()) return action();
  // Titles often name a vorl, which comes from the server.
  const std::string line = Printable(title);
  if (!out.OutCanRedraw()) {
    // A terminal that cannot redraw a line still tells a person what is
    // being waited for: once, as a plain line.
    out.Print(line + "\n");
    return action();
  }

  core::Status result;
  {
    std::optional<Animator> animator;
    try {
      animator.emplace(
          [&out, line](size_t k) {
            out.Printf("\r\x1b[K{}{}", AccentStyle().Render(kSpinnerFrames[k % 8]), line);
          },
          interval);
    } catch (const std::system_error&) {
      // No thread for the animation: run the action without it.
    }
    result = action();
    if (animator) animator->Stop();
  }
  out.Print("\r\x1b[K");
  return result;
}

}  // namespace vorl::ui
