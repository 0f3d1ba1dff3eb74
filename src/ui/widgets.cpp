#include "ui/widgets.h"

#include <algorithm>

#include "ui/palette.h"
#include "ui/width.h"

namespace vorl::ui {

std::string FormatStatus(std::string_view status) {
  if (status == "running") return SuccessStyle().Render(status);
  if (status == "stopped") return MutedStyle().Render(status);
  if (status == "creating" || status == "destroying") return WarningStyle().Render(status);
  if (status == "error") return ErrorStyle().Render(status);
  return std::string(status);
}

std::string RenderTable(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  if (rows.empty()) return MutedStyle().Render("No results found.");

  std::vector<int> w(headers.size());
  for (size_t i = 0; i < headers.size(); ++i) w[i] = DisplayWidth(headers[i]);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size() && i < headers.size(); ++i) w[i] = std::max(w[i], DisplayWidth(row[i]));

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
      out += PadRight(i < row.size() ? std::string_view(row[i]) : std::string_view(), w[i]);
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
  int have = DisplayWidth(out);
  if (have < width) out.append(static_cast<size_t>(width - have), ' ');
  return out;
}

}  // namespace vorl::ui
