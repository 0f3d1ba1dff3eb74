#include "support/config_files.h"

#include <filesystem>
#include <fstream>

namespace vorl::testsupport {

std::string ConfigPath(const TempHome& home) { return home.ConfigHome() + "/vorl/config.json"; }

nlohmann::json ReadConfig(const TempHome& home) {
  std::ifstream in(ConfigPath(home));
  if (!in) return nullptr;
  // Malformed JSON throws here; only a file that cannot be opened gives null.
  return nlohmann::json::parse(in);
}

void WriteConfig(const TempHome& home, const nlohmann::json& cfg) {
  std::filesystem::create_directories(home.ConfigHome() + "/vorl");
  // The temporary stream closes at the end of this statement, so a later reader sees the whole
  // file.
  std::ofstream(ConfigPath(home)) << cfg.dump(2);
}

nlohmann::json LoggedInConfig(const test::PlatformStandin& s) {
  const std::string host = s.HostPort();
  return {{"activeServer", host}, {"servers", {{host, {{"url", s.URL()}, {"accessToken", s.Token()}}}}}};
}

int CountRequests(test::PlatformStandin& s, const std::string& method, const std::string& path) {
  int n = 0;
  for (const auto& r : s->Requests())
    if (r.method == method && r.path == path) ++n;
  return n;
}

}  // namespace vorl::testsupport
