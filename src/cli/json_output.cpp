#include "cli/json_output.h"

#include <nlohmann/json.hpp>

namespace vorl::cli {

core::Output& SpinnerOutput(core::Output& out, bool json) {
  if (!json) return out;
  static core::Output silent([](std::string_view) {}, [](std::string_view) {}, false, false);
  return silent;
}

// Invalid UTF-8 from the server is replaced rather than thrown on: output
// never fails a command.
void PrintJSON(core::Output& out, const nlohmann::json& j) {
  out.Print(j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace vorl::cli
