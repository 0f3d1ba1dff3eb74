// The client configuration file of a private test home, read and written as
// JSON, and counting what a platform stand-in was asked.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "support/standin.h"
#include "support/vorl_runner.h"

namespace vorl::testsupport {

/// config.json under the home's XDG_CONFIG_HOME.
std::string ConfigPath(const TempHome& home);
/// The parsed file; null when it does not exist.
nlohmann::json ReadConfig(const TempHome& home);
/// Writes `cfg` as the file, creating its directory.
void WriteConfig(const TempHome& home, const nlohmann::json& cfg);
/// A configuration logged in to the stand-in (its token), which is active.
nlohmann::json LoggedInConfig(const test::PlatformStandin& s);

/// How many requests with this method and decoded path the stand-in received.
int CountRequests(test::PlatformStandin& s, const std::string& method, const std::string& path);

}  // namespace vorl::testsupport
