/*
 * Builds the help text as one string from a command's metadata and flags; printing is left to the
 * caller. HelpText appends its sections in display order, each later one bringing its own leading
 * blank line, so a section with nothing to show leaves no gap. It calls FlagUsages separately for
 * local and inherited flags, so each table gets its own column width.
 */
#include "cli/help.h"

#include <fmt/format.h>

#include <algorithm>

#include "cmd/commands.h"
#include "core/gofmt.h"

namespace vorl::cli {

namespace {

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

// Defaults are kept as text, so each type is compared with the spelling of its zero value; an
// empty list is "[]", not an empty string.
bool zeroDefault(const Flag& f) {
  switch (f.type) {
    case FlagType::Bool:
      return f.defValue == "false";
    case FlagType::Int:
      return f.defValue == "0";
    case FlagType::String:
      return f.defValue.empty();
    case FlagType::StringList:
      return f.defValue == "[]";
  }
  return true;
}

// Child names shorter than this still fill 11 columns; a longer one widens the column for the
// whole list.
constexpr size_t kMinNamePadding = 11;

}  // namespace

std::string FlagUsages(const std::vector<const Flag*>& flags) {
  std::vector<const Flag*> sorted = flags;
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Flag* f : sorted) {
    // Without a shorthand, six spaces stand in for "  -x, ", so the long names line up.
    std::string left =
        f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name) : "      --" + f->name;
    if (!f->TypeName().empty()) left += " " + std::string(f->TypeName());
    std::string right = f->usage;
    if (!zeroDefault(*f))
      right += f->type == FlagType::String ? fmt::format(" (default {})", core::Quote(f->defValue))
                                           : fmt::format(" (default {})", f->defValue);
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  // width is the longest left part, so the subtraction cannot wrap: with lefts of 20 and 12
  // characters the gaps are 3 and 11 spaces.
  for (const auto& [left, right] : rows)
    out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  return out;
}

std::string HelpText(const Command& c) {
  std::string out;
  const std::string& about = c.LongHelp().empty() ? c.ShortHelp() : c.LongHelp();
  if (!about.empty()) out += trimRight(about) + "\n\n";

  const auto children = c.VisibleChildren();
  out += "Usage:";
  if (c.Runnable()) {
    std::string line = c.Parent() ? c.Parent()->CommandPath() + " " + c.Usage() : c.Usage();
    out += "\n  " + line + " [flags]";
  }
  if (!children.empty()) out += "\n  " + c.CommandPath() + " [command]";

  if (!c.Aliases().empty()) {
    out += "\n\nAliases:\n  " + std::string(c.Name());
    for (const auto& a : c.Aliases()) out += ", " + a;
  }

  if (!children.empty()) {
    size_t pad = kMinNamePadding;
    for (const Command* child : children) pad = std::max(pad, child->Name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* child : children)
      out += fmt::format("\n  {:<{}} {}", child->Name(), pad, child->ShortHelp());
  }

  std::vector<const Flag*> local;
  for (const auto& f : c.LocalFlags()) local.push_back(f.get());
  // The table's last newline is trimmed because the next section adds its own two.
  out += "\n\nFlags:\n" + trimRight(FlagUsages(local));

  // An inherited flag that shares its name with a local one is listed only under "Flags:".
  std::vector<const Flag*> inherited;
  for (const Flag* f : c.InheritedFlags())
    if (std::none_of(local.begin(), local.end(), [&](const Flag* l) { return l->name == f->name; }))
      inherited.push_back(f);
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + trimRight(FlagUsages(inherited));

  if (!children.empty())
    out +=
        fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", c.CommandPath());
  out += "\n";
  return out;
}

}  // namespace vorl::cli
