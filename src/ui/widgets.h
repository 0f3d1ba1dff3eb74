// Small shared presentation helpers: status colours, plain tables, key/value
// lines and padded labels.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/output.h"
#include "ui/style.h"

namespace vorl::ui {

/// A vorl status word coloured by meaning ("running" green, "stopped" muted,
/// "creating"/"destroying" yellow, "error" red); other words unstyled. The
/// text itself is unchanged, except that a status holding control characters
/// (it comes from the server) is shown through Printable.
std::string FormatStatus(std::string_view status);

/// Plain aligned columns, no borders: a muted header line, then one line per
/// row, columns separated by two spaces and padded to the widest cell
/// (measured in display cells, escape sequences excluded, so pre-styled cells
/// align). Every cell, including the last of a row, is padded. Rows carry at
/// most as many cells as there are headers; extra cells are ignored. With no
/// rows: "No results found." in MutedStyle, without a newline.
std::string RenderTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows);

/// How a table is made to fit a terminal.
struct TableFit {
  /// The terminal's width in cells; 0 = unlimited (not a terminal).
  int width = 0;
  /// Column indexes in the order they give up space, least important first.
  /// Columns not listed keep their full width.
  std::vector<size_t> shrinkFirst;
};

/// RenderTable, fitted to `fit.width`: while the table is wider, the columns
/// in `fit.shrinkFirst` are narrowed in turn, each down to no less than its
/// header, and their longer cells are cut with "…". A table that still does
/// not fit is left for the terminal to wrap. Each row stays one line.
std::string RenderTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows, const TableFit& fit);

/// Prints "<key in KeyStyle>  <value>\n"; the key block is 14 cells wide and
/// a longer key wraps inside it.
void PrintKeyValue(std::string_view key, std::string_view value, core::Output& out = core::Output::Std());

/// `text` rendered in `style`, followed by spaces up to `width` display cells
/// (nothing added when it is already as wide or wider).
std::string PadLabel(std::string_view text, int width, const Style& style);

}  // namespace vorl::ui
