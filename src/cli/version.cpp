/*
 * Keeps the version in a function-local static, created on first use; Version returns a reference
 * to it, so a later SetVersion shows through.
 */
#include "cli/version.h"

namespace vorl::cli {

namespace {
std::string& versionStorage() {
  static std::string v = "dev";
  return v;
}
}  // namespace

const std::string& Version() { return versionStorage(); }
void SetVersion(std::string version) { versionStorage() = std::move(version); }
std::string VersionLine() { return "Vorl CLI v" + Version() + "\n"; }

}  // namespace vorl::cli
