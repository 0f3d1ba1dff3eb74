// A one-line spinner around a single blocking call ("Loading vorls...").
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/output.h"

namespace vorl::ui {

/// The spinner's eight frames (each with its trailing space), one every 100 ms.
inline constexpr std::string_view kSpinnerFrames[8] = {"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "};
inline constexpr std::chrono::nanoseconds kSpinnerInterval = std::chrono::milliseconds(100);

/// Runs `action` while standard output shows one line: the current frame in
/// AccentStyle followed by `title`; the line is erased when the action ends.
/// Reads no keys. When `out`'s standard stream is not a terminal nothing is
/// printed at all, so scripts parsing the output see only the command's own
/// text. On a terminal that takes no cursor movement (TERM=dumb) `title` is
/// printed once as a plain line and nothing is animated. The title is shown
/// through Printable (it often holds a vorl name). Returns the action's
/// error.
core::Status RunWithSpinner(std::string_view title, const std::function<core::Status()>& action,
                            core::Output& out = core::Output::Std(),
                            std::chrono::nanoseconds interval = kSpinnerInterval);

/// The same for an action that produces a value.
template <class T>
core::Result<T> RunWithSpinnerResult(std::string_view title, const std::function<core::Result<T>()>& action,
                                     core::Output& out = core::Output::Std(),
                                     std::chrono::nanoseconds interval = kSpinnerInterval) {
  std::optional<core::Result<T>> value;
  auto st = RunWithSpinner(
      title,
      [&]() -> core::Status {
        value.emplace(action());
        return core::Ok();
      },
      out, interval);
  if (!st) return std::unexpected(st.error());
  return std::move(*value);
}

}  // namespace vorl::ui
