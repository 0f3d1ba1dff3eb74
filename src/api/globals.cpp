/*
 * Function-local statics are built on first use, so other static initialisers may call these
 * safely; getters return live references that show any later Set call.
 */
#include "api/globals.h"

namespace vorl::api {
namespace {
std::string& clientVersion() {
  static std::string v;
  return v;
}
std::string& serverOverride() {
  static std::string v;
  return v;
}
}  // namespace

const std::string& ClientVersion() { return clientVersion(); }
void SetClientVersion(std::string version) { clientVersion() = std::move(version); }
const std::string& ServerOverride() { return serverOverride(); }
void SetServerOverride(std::string host) { serverOverride() = std::move(host); }

}  // namespace vorl::api
