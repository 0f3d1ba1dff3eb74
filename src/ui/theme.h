// The colour theme of every interactive form, select list, confirmation and
// text input.
#pragma once

#include <string>

#include "ui/style.h"

namespace vorl::ui {

/// Styles of one field in one focus state, plus the glyphs the field draws.
struct FieldStyles {
  Style border;             ///< left border of the field; its foreground is the border colour
  std::string borderGlyph;  ///< drawn at the left of every line of the field
  Style title;
  Style description;
  Style errorIndicator;  ///< the mark after a title when the field has an error
  Style errorMessage;

  // Select and multi-select.
  Style selectCursor;  ///< cursor of a select list
  std::string selectCursorGlyph;
  Style multiSelectCursor;  ///< cursor of a multi-select list
  std::string multiSelectCursorGlyph;
  Style nextIndicator, prevIndicator;  ///< inline select: more options either side
  std::string nextIndicatorGlyph, prevIndicatorGlyph;
  Style option;          ///< an option of a select list
  Style selectedOption;  ///< a chosen option of a multi-select
  Style selectedPrefix;
  std::string selectedPrefixGlyph;
  Style unselectedOption;
  Style unselectedPrefix;
  std::string unselectedPrefixGlyph;

  // Text input.
  Style textCursor;
  Style textPrompt;
  std::string textPromptGlyph;
  Style textPlaceholder;
  Style textText;

  // Confirmation buttons.
  Style focusedButton;
  Style blurredButton;
  Style nextButton;  ///< the button that advances a multi-page form
};

struct FormThemeStyles {
  FieldStyles focused;  ///< the field that has focus
  FieldStyles blurred;  ///< every other field
};

/// The stock theme: neutral greys, bold titles, no accent colour.
FormThemeStyles StockFormTheme();

/// The theme every form uses: the stock theme with the focused field's
/// border, title, cursors, indicators, selected option and prefix and text
/// cursor in ColorAccent, and its focused and next buttons on an ColorAccent
/// background. Blurred styles are the stock ones.
FormThemeStyles FormTheme();

}  // namespace vorl::ui
