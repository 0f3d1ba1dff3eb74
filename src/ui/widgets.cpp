/*
 * Turns status words, tables, key/value pairs and labels into styled terminal text; PrintKeyValue
 * writes its line out and the others return strings. Widths come from DisplayWidth, which skips
 * escape sequences, so table cells may arrive already styled. The full RenderTable first measures
 * each column, then narrows some if a width limit is set, and last emits the padded lines.
 */
#include "ui/widgets.h"

#include <algorithm>

#include "ui/palette.h"
#include "ui/printable.h"
#include "ui/width.h"

namespace vorl::ui {

std::string FormatStatus(std::string_view status) {
  // The match is exact and case-sensitive, so "Running" falls through to the unstyled case.
  if (status == "running") return SuccessStyle().Render(status);
  if (status == "stopped") return MutedStyle().Render(status);
  if (status == "creating" || status == "destroying") return WarningStyle().Render(status);
  if (status == "error") return ErrorStyle().Render(status);
  return Printable(status);
}

std::string RenderTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows) {
  return RenderTable(headers, rows, TableFit{});
}

std::string RenderTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows, const TableFit& fit) {
  if (rows.empty()) return MutedStyle().Render("No results found.");

  std::vector<int> w(headers.size());
  for (size_t i = 0; i < headers.size(); ++i) w[i] = DisplayWidth(headers[i]);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size() && i < headers.size(); ++i) w[i] = std::max(w[i], DisplayWidth(row[i]));

  // Narrow the least important columns first; a column never gets narrower
  // than its header (nor than one character and the "…").
  std::vector<bool> cut(headers.size(), false);
  if (fit.width > 0 && !headers.empty()) {
    // Starts with the two-cell gaps between columns. Widths 10, 20 and 8 give 4 + 38 = 42; to fit
    // 36, a listed second column with a 4-cell header gives up min(6, 16) = 6 and becomes 14.
    int total = 2 * static_cast<int>(headers.size() - 1);
    for (int x : w) total += x;
    for (size_t col : fit.shrinkFirst) {
      if (total <= fit.width) break;
      if (col >= headers.size()) continue;
      int floor = std::max(DisplayWidth(headers[col]), 2);
      int give = std::min(total - fit.width, w[col] - floor);
      // A column already at its floor, or listed twice, has nothing left to give.
      if (give <= 0) continue;
      w[col] -= give;
      total -= give;
      cut[col] = true;
    }
  }

  std::string out;
  Style muted = MutedStyle();
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i) out += "  ";
    out += muted.Render(PadRight(headers[i], w[i]));
  }
  out += '\n';
  for (const auto& row : rows) {
    for (size_t i = 0; i < headers.size(); ++i) {
      if (i) out += "  ";
      // A short row gets empty cells, which are still padded to keep the columns aligned.
      std::string_view cell = i < row.size() ? std::string_view(row[i]) : std::string_view();
      out += PadRight(cut[i] ? Truncate(cell, w[i], "…") : std::string(cell), w[i]);
    }
    out += '\n';
  }
  return out;
}

void PrintKeyValue(std::string_view key, std::string_view value, core::Output& out) {
  out.Printf("{}  {}\n", KeyStyle().Render(key), value);
}

std::string PadLabel(std::string_view text, int width, const Style& style) {
  std::string out = style.Render(text);
  // Measured after rendering, so any padding the style itself adds counts toward the width.
  int have = DisplayWidth(out);
  if (have < width) out.append(static_cast<size_t>(width - have), ' ');
  return out;
}

}  // namespace vorl::ui
