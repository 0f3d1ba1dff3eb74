/*
 * Prints the steps of a long operation and their outcomes. RunStep either prints a plain start
 * line or runs an Animator thread that redraws one line while the action blocks the caller. Both
 * paths finish in printResult, which adds the elapsed time or a shortened error. The animation
 * must have stopped before that, since both write to the same output.
 */
#include "ui/progress.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "core/gofmt.h"
#include "ui/animator.h"
#include "ui/palette.h"

namespace vorl::ui {

std::string fmtDur(std::chrono::nanoseconds d) { return core::FormatShortDuration(d); }

std::string shortenStepError(std::string_view text) {
  if (text.size() <= kMaxStepErrorBytes) return std::string(text);
  // Leaves room for the three dots, so the result stays within the limit. If a two-byte character
  // occupies bytes 76 and 77, back steps from 77 to its lead byte at 76 and the cut moves there.
  size_t cut = kMaxStepErrorBytes - 3;
  // Byte `cut` is the first one dropped; if it continues a UTF-8 sequence,
  // drop that whole sequence instead of leaving half of it.
  auto isCont = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  size_t back = cut;
  while (back > 0 && cut - back < 4 && isCont(back)) --back;
  if (back != cut && (static_cast<unsigned char>(text[back]) & 0xC0) == 0xC0) cut = back;
  return std::string(text.substr(0, cut)) + "...";
}

Progress::Progress(std::string logPath, bool verbose, core::Output& out, bool isTTY)
    : out_(&out), isTTY_(isTTY), verbose_(verbose), logPath_(std::move(logPath)) {}

Progress NewProgress(std::string logPath, bool verbose) {
  return NewProgress(std::move(logPath), verbose, core::Output::Std());
}

Progress NewProgress(std::string logPath, bool verbose, core::Output& out) {
  return Progress(std::move(logPath), verbose, out, out.OutCanRedraw());
}

void Progress::StartGroup(std::string_view title) { out_->Printf("\n  {}\n\n", BoldStyle().Render(title)); }

void Progress::SkipStep(std::string_view name, std::string_view reason) {
  Style m = MutedStyle();
  out_->Printf("  {} {}  {}\n", m.Render(GlyphPending), m.Render(name),
               m.Render(fmt::format("({})", reason)));
}

void Progress::printResult(std::string_view prefix, std::string_view name, const core::Status& result,
                           std::chrono::steady_clock::time_point start) {
  // The log path is printed only after a failure, since success returns here.
  if (result) {
    auto took = std::chrono::steady_clock::now() - start;
    out_->Printf("{}  {} {}  {}\n", prefix, SuccessStyle().Render(GlyphSuccess), name,
                 TimingStyle().Render(fmtDur(took)));
    return;
  }
  out_->Printf("{}  {} {}  {}\n", prefix, ErrorStyle().Render(GlyphFailure), name,
               ErrorStyle().Render(shortenStepError(result.error().message())));
  if (!logPath_.empty()) out_->Printf("\n  {} {}\n", MutedStyle().Render("Log:"), logPath_);
}

core::Status Progress::RunStep(std::string_view name, const Action& action) {
  auto start = std::chrono::steady_clock::now();
  if (!isTTY_ || verbose_) {
    out_->Printf("  {} {}...\n", GlyphPending, name);
    core::Status result = action();
    printResult("", name, result, start);
    return result;
  }

  core::Status result;
  {
    core::Output* out = out_;
    std::string stepName(name);
    // Declared inside this block so that, if the action throws, unwinding destroys the animator,
    // which stops and joins its thread. The drawing callback holds its own copy of the name.
    std::optional<Animator> animator;
    try {
      animator.emplace(
          [out, stepName](size_t k) {
            out->Printf("\r\x1b[K  {} {}", AccentStyle().Render(kStepFrames[k % 10]), stepName);
          },
          frameInterval_);
    } catch (const std::system_error&) {
      // No thread for the animation: the step still runs, just without it.
    }
    result = action();
    if (animator) animator->Stop();  // joined: no frame can follow the result line
  }
  // The prefix returns to column 0 and erases the last spinner frame, so the result replaces it.
  printResult("\r\x1b[K", name, result, start);
  return result;
}

}  // namespace vorl::ui
