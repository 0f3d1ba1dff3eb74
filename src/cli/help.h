// Help text of a command and the `help` command.
#pragma once

#include <string>

#include "cli/command.h"

namespace vorl::cli {

/// The help shown by `--help` and `vorl help <path>`: the long help (or the
/// short one), the usage lines, aliases, visible sub-commands in name order,
/// the command's own flags and the inherited ones.
std::string HelpText(const Command& c);

/// The flag table of a help text: one line per flag in name order, the help
/// texts aligned, non-zero defaults appended.
std::string FlagUsages(const std::vector<const Flag*>& flags);

}  // namespace vorl::cli
