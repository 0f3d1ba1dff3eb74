// Terminal styling: colours, bold, fixed-width blocks, and whether to emit
// any escape sequences at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorl::ui {

struct Color {
  uint8_t r = 0, g = 0, b = 0;
  /// "#rrggbb".
  static constexpr Color Hex(std::string_view hex);
  bool operator==(const Color&) const = default;
};

enum class ColorMode { None, Ansi256, TrueColor };

/// The colour mode for a stream: None unless it is a terminal, NO_COLOR is
/// unset and TERM is not "dumb"; TrueColor when COLORTERM says truecolor or
/// 24bit; Ansi256 otherwise.
ColorMode DetectColorMode(int fd);

/// The mode styles render with (decided from standard output on first use).
ColorMode ActiveColorMode();
/// Overrides the mode (tests, and commands that print to another stream).
void SetColorMode(ColorMode mode);

/// The SGR parameters selecting `c` as foreground (or background) in `mode`:
/// "38;2;r;g;b" in TrueColor, "38;5;n" (nearest xterm-256 entry) in Ansi256,
/// empty in None.
std::string ColorParams(Color c, ColorMode mode, bool background = false);

/// The xterm-256 palette index nearest to `c` (6x6x6 cube or grey ramp).
int Ansi256Index(Color c);

/// An immutable text style; Render applies it to a text.
class Style {
 public:
  Style Foreground(Color c) const;
  Style Background(Color c) const;
  Style Bold(bool on = true) const;
  /// Fixed block width in display cells: shorter text is padded on the
  /// right, longer text wraps inside the block.
  Style Width(int cells) const;
  /// The text in this style. In ColorMode::None only the block width
  /// applies; otherwise each line is wrapped in one SGR sequence and a reset.
  /// An empty text renders as empty (or as the padded block).
  std::string Render(std::string_view text) const;
  /// Render in the given mode, whatever the active mode is.
  std::string RenderIn(ColorMode mode, std::string_view text) const;

  const std::optional<Color>& ForegroundColor() const { return fg_; }
  const std::optional<Color>& BackgroundColor() const { return bg_; }
  bool IsBold() const { return bold_; }
  int BlockWidth() const { return width_; }
  bool operator==(const Style&) const = default;

 private:
  std::optional<Color> fg_, bg_;
  bool bold_ = false;
  int width_ = 0;
};

constexpr Color Color::Hex(std::string_view hex) {
  auto nib = [](char c) -> uint8_t {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : 0;
  };
  if (!hex.empty() && hex[0] == '#') hex.remove_prefix(1);
  if (hex.size() != 6) return {};
  return Color{static_cast<uint8_t>(nib(hex[0]) * 16 + nib(hex[1])),
               static_cast<uint8_t>(nib(hex[2]) * 16 + nib(hex[3])),
               static_cast<uint8_t>(nib(hex[4]) * 16 + nib(hex[5]))};
}

}  // namespace vorl::ui
