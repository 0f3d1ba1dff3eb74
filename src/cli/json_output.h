// Machine-readable output of the vorl commands that take --json: the API's
// records as JSON on standard output and nothing else there (no spinner, no
// colour, no hint lines), so scripts can pipe it straight into a parser.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/output.h"

namespace vorl::cli {

/// The "--json" flag's help text.
inline constexpr const char* kJSONFlagUsage = "Output as JSON";

/// Where a command sends its spinners: `out` itself, or with `json` set an
/// output that is not a terminal and discards everything, so no spinner frame
/// reaches the terminal between the JSON and the user.
core::Output& SpinnerOutput(core::Output& out, bool json);

/// Writes `j` indented by two spaces and followed by a newline. Every
/// control character is escaped (DEL and U+0080..U+009F too, which the JSON
/// writer alone leaves raw), so the output is safe on a terminal and the
/// data read back is exact.
void PrintJSON(core::Output& out, const nlohmann::json& j);
/// The same for records whose key order is fixed.
void PrintJSON(core::Output& out, const nlohmann::ordered_json& j);

}  // namespace vorl::cli
