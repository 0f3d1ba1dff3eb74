/*
 * Turns text and a set of attributes into terminal escape sequences suited to the active colour
 * mode. The mode is detected from standard output and the environment on first use, then kept in
 * g_mode, which SetColorMode can overwrite from any thread. Render passes that mode to RenderIn,
 * which builds one parameter string and wraps each line in it, reducing colours through
 * Ansi256Index when needed.
 */
#include "ui/style.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "ui/width.h"

namespace vorl::ui {
namespace {

// -1 = not decided yet; otherwise a ColorMode value.
std::atomic<int> g_mode{-1};

bool EnvSet(const char* name) { return std::getenv(name) != nullptr; }

std::string EnvStr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

ColorMode DetectColorMode(int fd) {
  if (::isatty(fd) != 1) return ColorMode::None;
  // The presence of the variable is enough, even with an empty value, and it outranks COLORTERM.
  if (EnvSet("NO_COLOR")) return ColorMode::None;
  if (EnvStr("TERM") == "dumb") return ColorMode::None;
  std::string ct = EnvStr("COLORTERM");
  for (char& c : ct) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ct == "truecolor" || ct == "24bit") return ColorMode::TrueColor;
  return ColorMode::Ansi256;
}

ColorMode ActiveColorMode() {
  int m = g_mode.load(std::memory_order_acquire);
  if (m < 0) {
    int detected = static_cast<int>(DetectColorMode(STDOUT_FILENO));
    // A concurrent SetColorMode wins over detection.
    if (g_mode.compare_exchange_strong(m, detected, std::memory_order_acq_rel)) m = detected;
  }
  return static_cast<ColorMode>(m);
}

void SetColorMode(ColorMode mode) { g_mode.store(static_cast<int>(mode), std::memory_order_release); }

int Ansi256Index(Color c) {
  static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
  auto nearestLevel = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i)
      if (std::abs(kLevels[i] - v) < std::abs(kLevels[best] - v)) best = i;
    return best;
  };
  auto dist = [&](int r, int g, int b) {
    int dr = r - c.r, dg = g - c.g, db = b - c.b;
    return dr * dr + dg * dg + db * db;
  };
  // Compares the closest colour in the 6x6x6 cube with the closest grey. For (59, 130, 246) the
  // levels are 95, 135 and 255, giving 16 + 36 + 12 + 5 = 69 at squared distance 1402, far nearer
  // than any grey. For (128, 128, 128) the grey is exact, giving 244. A tie keeps the cube entry.
  int ri = nearestLevel(c.r), gi = nearestLevel(c.g), bi = nearestLevel(c.b);
  int cubeIdx = 16 + 36 * ri + 6 * gi + bi;
  int cubeDist = dist(kLevels[ri], kLevels[gi], kLevels[bi]);
  // Grey ramp 232..255: 8, 18, ..., 238.
  int avg = (c.r + c.g + c.b) / 3;
  int gi2 = avg <= 8 ? 0 : avg >= 238 ? 23 : (avg - 8 + 5) / 10;
  int grey = 8 + 10 * gi2;
  int greyDist = dist(grey, grey, grey);
  return greyDist < cubeDist ? 232 + gi2 : cubeIdx;
}

std::string ColorParams(Color c, ColorMode mode, bool background) {
  const char* base = background ? "48" : "38";
  switch (mode) {
    case ColorMode::TrueColor:
      return std::string(base) + ";2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" +
             std::to_string(c.b);
    case ColorMode::Ansi256:
      return std::string(base) + ";5;" + std::to_string(Ansi256Index(c));
    case ColorMode::None:
      break;
  }
  return {};
}

// The setters change a copy, so a shared style can be extended without affecting its other users.
Style Style::Foreground(Color c) const {
  Style s = *this;
  s.fg_ = c;
  return s;
}

Style Style::Background(Color c) const {
  Style s = *this;
  s.bg_ = c;
  return s;
}

Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}

Style Style::Width(int cells) const {
  Style s = *this;
  s.width_ = cells < 0 ? 0 : cells;
  return s;
}

std::string Style::Render(std::string_view text) const { return RenderIn(ActiveColorMode(), text); }

std::string Style::RenderIn(ColorMode mode, std::string_view text) const {
  std::string sgr;
  if (mode != ColorMode::None) {
    auto add = [&](const std::string& p) {
      if (p.empty()) return;
      if (!sgr.empty()) sgr += ';';
      sgr += p;
    };
    if (bold_) add("1");
    if (fg_) add(ColorParams(*fg_, mode, false));
    if (bg_) add(ColorParams(*bg_, mode, true));
  }
  // Each line opens and resets its own attributes, so a background does not run across a line
  // break. Empty lines get no codes.
  auto styleLine = [&](std::string_view line) {
    if (sgr.empty() || line.empty()) return std::string(line);
    return "\x1b[" + sgr + "m" + std::string(line) + "\x1b[0m";
  };

  std::vector<std::string> lines;
  if (width_ > 0) {
    lines = WrapLines(text, width_);
    // Padding comes before styling, so the background fills the whole block and escape codes are
    // not measured as text.
    for (auto& l : lines) l = PadRight(l, width_);
  } else {
    size_t start = 0;
    for (;;) {
      size_t nl = text.find('\n', start);
      lines.emplace_back(
          text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
      // Keeps a trailing newline: "a\n" splits into "a" and an empty line, which join back to
      // "a\n".
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += styleLine(lines[i]);
  }
  return out;
}

}  // namespace vorl::ui
