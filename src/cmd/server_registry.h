// The health check behind `vorl server status` and the OpenSSH argument
// lists of `vorl server logs` and `vorl server ssh`, exposed so the parallel
// check and its time limit can be exercised without the binary.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace vorl::cmd {

/// Overall limit of one health request.
inline constexpr std::chrono::milliseconds kHealthTimeout{5000};
/// Bytes of a health answer that are read at most.
inline constexpr std::size_t kHealthMaxBody = 1048576;

struct healthResult {
  bool online = false;
  std::string version;
  bool operator==(const healthResult&) const = default;
};

/// GETs "<url without trailing '/'>/api/v1/health" within `timeout`. Online
/// only for status 200 whose first kHealthMaxBody bytes decode as
/// {"data":{"status":"ok",...}}; the version is then data.version. Never
/// fails: every other outcome is offline with an empty version.
healthResult checkServerHealth(const std::string& url, std::chrono::milliseconds timeout = kHealthTimeout);

/// checkServerHealth for every host (host -> URL) at once, one thread each;
/// returns when all have answered or given up.
std::map<std::string, healthResult> checkAllServers(const std::map<std::string, std::string>& urls,
                                                    std::chrono::milliseconds timeout = kHealthTimeout);

/// The journal command run on a server: "journalctl --user -u vorl
/// --no-pager -n <lines>", plus " -f" when following.
std::string serverLogsCommand(int lines, bool follow);

}  // namespace vorl::cmd
