// Display width of terminal text, and cutting text to a width.
//
// Widths are display cells of the visible text: escape sequences count zero,
// wide (CJK, emoji) grapheme clusters count two, combining marks zero. Text is
// only ever cut between grapheme clusters and never inside an escape
// sequence; bytes that are not valid UTF-8 count one cell each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorl::ui {

/// Display cells of the visible text of `s` (escape sequences excluded).
/// Newlines count zero; for multi-line text use MaxLineWidth.
int DisplayWidth(std::string_view s);

/// The widest line of `s` in display cells.
int MaxLineWidth(std::string_view s);

/// The rows a terminal `cells` columns wide takes to show the one line
/// `line`, wrapping it at the right edge the way terminals do: a wide
/// character that does not fit in the last column starts the next row, and a
/// line that exactly fills its rows takes no extra one. An empty line takes
/// one row; `cells` < 1 means unlimited (one row).
int Rows(std::string_view line, int cells);

/// `s` without its escape sequences (CSI such as colours, OSC, two-byte ESC).
std::string StripAnsi(std::string_view s);

/// `s` cut so that its display width is at most `cells`, with `tail` (for
/// example "…") appended when something was cut; the tail counts toward the
/// width (a tail wider than `cells` is left off). Escape sequences before the cut are kept, and a reset is
/// added when the cut text contained any.
std::string Truncate(std::string_view s, int cells, std::string_view tail = "");

/// `s` padded on the right with spaces to `cells` display cells (unchanged
/// when already as wide or wider).
std::string PadRight(std::string_view s, int cells);

/// Splits `s` into lines of at most `cells` display cells: existing newlines
/// are kept, lines break at spaces where possible, and words wider than
/// `cells` are broken between grapheme clusters. The spaces a line breaks at
/// are dropped. `cells` < 1 is treated as 1. Escape sequences are kept intact
/// (zero width) on the line where they occur.
std::vector<std::string> WrapLines(std::string_view s, int cells);

/// WrapLines joined with "\n".
std::string Wrap(std::string_view s, int cells);

}  // namespace vorl::ui
