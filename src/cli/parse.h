// Finding the command an argument list names and parsing that command's flags.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "core/error.h"

namespace vorl::cli {

struct Found {
  Command* command;
  std::vector<std::string> rest;  // the arguments minus the command words
};

/// Walks from `root` through sub-command names and aliases. At each level the
/// first word that is not a flag (or a flag's value) selects the sub-command;
/// when it names none, the walk stops and that word is a positional argument.
/// "--" ends the walk.
Found FindCommand(Command& root, const std::vector<std::string>& args);

/// Parses `args` against the flags `c` accepts (its own and inherited ones),
/// writing values into the flags' targets and marking them changed. Returns
/// the positional arguments. Unknown flags, missing or bad values are errors.
/// Every word after a "--" is positional; `argsLenAtDash`, when given, gets
/// how many positional arguments came before it (-1 without a "--").
core::Result<std::vector<std::string>> ParseFlags(Command& c, const std::vector<std::string>& args,
                                                  int* argsLenAtDash = nullptr);

}  // namespace vorl::cli
