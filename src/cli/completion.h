// Shell completion scripts generated from the command tree: sub-commands
// (names and aliases; hidden ones are followed but not offered), flags, and
// which flags take a value.
#pragma once

#include <string>

#include "cli/command.h"

namespace vorl::cli {

std::string BashCompletion(const Command& root);
std::string ZshCompletion(const Command& root);
std::string FishCompletion(const Command& root);

}  // namespace vorl::cli
