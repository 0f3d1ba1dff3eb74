// The version of the command layer, set once by Execute from the build.
#pragma once

#include <string>

namespace vorl::cli {

/// The running CLI's version ("dev" until Execute sets it).
const std::string& Version();
void SetVersion(std::string version);

/// "Vorl CLI v<version>\n", the line both `vorl --version` and `vorl version` print.
std::string VersionLine();

}  // namespace vorl::cli
