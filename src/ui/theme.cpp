/*
 * Builds the styles and glyphs that forms draw with, in two layers. StockFormTheme fills one set
 * for the focused field and derives the blurred set by copying it and blanking the border and
 * indicators. FormTheme takes that result and recolours its focused half, leaving the blurred half
 * as it was. Each call builds and returns a fresh value, so a caller may change its copy freely.
 */
#include "ui/theme.h"

#include "ui/palette.h"

namespace vorl::ui {
namespace {

// Hex does not reject a bad string: a wrong length gives black and a non-hex digit counts as 0, so
// a typo here still compiles.
constexpr Color kStockGrey = Color::Hex("#808080");
constexpr Color kStockError = Color::Hex("#ff5f87");
constexpr Color kStockButtonFg = Color::Hex("#000000");
constexpr Color kStockButtonBg = Color::Hex("#c0c0c0");
constexpr Color kStockBlurredButtonFg = Color::Hex("#c0c0c0");
constexpr Color kStockBlurredButtonBg = Color::Hex("#303030");

FieldStyles StockFocused() {
  FieldStyles f;
  f.border = Style().Foreground(kStockGrey);
  f.borderGlyph = "┃ ";
  f.title = Style().Bold();
  f.description = Style().Foreground(kStockGrey);
  f.errorIndicator = Style().Foreground(kStockError);
  f.errorMessage = Style().Foreground(kStockError);
  f.selectCursor = Style();
  f.selectCursorGlyph = "> ";
  f.multiSelectCursor = Style();
  f.multiSelectCursorGlyph = "> ";
  f.nextIndicator = Style();
  f.nextIndicatorGlyph = "→";
  f.prevIndicator = Style();
  f.prevIndicatorGlyph = "←";
  f.option = Style();
  f.selectedOption = Style();
  f.selectedPrefix = Style();
  f.selectedPrefixGlyph = "[•] ";
  f.unselectedOption = Style();
  f.unselectedPrefix = Style();
  f.unselectedPrefixGlyph = "[ ] ";
  f.textCursor = Style();
  f.textPrompt = Style();
  f.textPromptGlyph = "> ";
  f.textPlaceholder = Style().Foreground(kStockGrey);
  f.textText = Style();
  f.focusedButton = Style().Foreground(kStockButtonFg).Background(kStockButtonBg).Bold();
  f.blurredButton = Style().Foreground(kStockBlurredButtonFg).Background(kStockBlurredButtonBg);
  // This is a copy, so a later change to focusedButton does not reach nextButton; FormTheme has to
  // assign it again.
  f.nextButton = f.focusedButton;
  return f;
}

}  // namespace

FormThemeStyles StockFormTheme() {
  FormThemeStyles t;
  t.focused = StockFocused();
  // A blurred field keeps its layout but hides its border and indicators.
  t.blurred = t.focused;
  t.blurred.border = Style();
  // Two spaces take the same two cells as "┃ ", so the text does not shift sideways when focus
  // moves.
  t.blurred.borderGlyph = "  ";
  t.blurred.nextIndicatorGlyph = "";
  t.blurred.prevIndicatorGlyph = "";
  return t;
}

FormThemeStyles FormTheme() {
  FormThemeStyles t = StockFormTheme();
  FieldStyles& f = t.focused;
  // The Style setters return a new Style and leave the old one alone, so each result must be
  // assigned back.
  f.border = f.border.Foreground(ColorAccent);
  f.title = f.title.Foreground(ColorAccent);
  f.selectCursor = f.selectCursor.Foreground(ColorAccent);
  f.multiSelectCursor = f.multiSelectCursor.Foreground(ColorAccent);
  f.nextIndicator = f.nextIndicator.Foreground(ColorAccent);
  f.prevIndicator = f.prevIndicator.Foreground(ColorAccent);
  f.selectedOption = f.selectedOption.Foreground(ColorAccent);
  f.selectedPrefix = f.selectedPrefix.Foreground(ColorAccent);
  f.textCursor = f.textCursor.Foreground(ColorAccent);
  f.focusedButton = f.focusedButton.Background(ColorAccent);
  f.nextButton = f.focusedButton;
  return t;
}

}  // namespace vorl::ui
