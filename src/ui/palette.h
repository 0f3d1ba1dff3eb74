// The fixed palette, the named text styles and the glyphs every command
// prints with.
#pragma once

#include <string_view>

#include "ui/style.h"

namespace vorl::ui {

// Palette (foreground colours).
inline constexpr Color ColorAccent = Color::Hex("#3b82f6");    // spinners, selection markers, form accents
inline constexpr Color ColorGreen = Color::Hex("#a6e3a1");     // success
inline constexpr Color ColorRed = Color::Hex("#f38ba8");       // failure
inline constexpr Color ColorYellow = Color::Hex("#f9e2af");    // warnings, transitional states
inline constexpr Color ColorSapphire = Color::Hex("#74c7ec");  // highlighted values (URLs, commands, hosts)
inline constexpr Color ColorMauve = Color::Hex("#cba6f7");     // step durations
inline constexpr Color ColorMuted = Color::Hex("#6c7086");     // secondary text, headers, hints
inline constexpr Color ColorSubtle = Color::Hex("#585b70");    // tertiary text

/// Width of the KeyStyle block in display cells.
inline constexpr int kKeyWidth = 14;

inline Style AccentStyle() { return Style().Foreground(ColorAccent); }
inline Style SuccessStyle() { return Style().Foreground(ColorGreen); }
inline Style ErrorStyle() { return Style().Foreground(ColorRed); }
inline Style WarningStyle() { return Style().Foreground(ColorYellow); }
inline Style HighlightStyle() { return Style().Foreground(ColorSapphire); }
inline Style TimingStyle() { return Style().Foreground(ColorMauve); }
inline Style MutedStyle() { return Style().Foreground(ColorMuted); }
inline Style SubtleStyle() { return Style().Foreground(ColorSubtle); }
inline Style BoldStyle() { return Style().Bold(); }
/// Muted, in a 14-cell block: shorter keys are padded, longer ones wrap.
inline Style KeyStyle() { return Style().Foreground(ColorMuted).Width(kKeyWidth); }

// Glyphs (unstyled; success is shown in SuccessStyle, failure in ErrorStyle).
inline constexpr std::string_view GlyphSuccess = "✓";
inline constexpr std::string_view GlyphFailure = "✗";
inline constexpr std::string_view GlyphPending = "·";  // pending or skipped

}  // namespace vorl::ui
