// The poller: every interval, one thread per server asks ListAllPorts and
// folds the answer into State. Cycles never overlap.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "core/context.h"
#include "daemon/state.h"

namespace vorl::daemon {

inline constexpr std::chrono::milliseconds kPollInterval{3000};
inline constexpr std::chrono::milliseconds kPollRequestTimeout{15000};
/// Polls that take longer than this are logged as slow.
inline constexpr int64_t kSlowPollMs = 5000;

/// A polled server: its configuration key and its API client (shared by the
/// poller and the request handlers; api::Client is safe to share).
struct ServerClient {
  std::string Host;
  std::shared_ptr<api::Client> Client;
};

/// Receives one log message (without the time prefix).
using LogFunc = std::function<void(std::string_view)>;

/// The standard logger's line: "2006/01/02 15:04:05 <message>\n" in local time.
std::string LogLine(std::string_view message);
/// A LogFunc writing LogLine to standard error.
LogFunc StderrLog();

/// "[daemon] poll %s slow: %dms, %d vorl(s)" when `ms` exceeds 5000.
std::optional<std::string> slowPollMessage(const std::string& server, int64_t ms, int count);

/// Polls one server once (see the file comment).
void pollServer(const core::Context& ctx, State& state, const ServerClient& server, const LogFunc& log);
/// Polls every server at once, one thread each, and waits for all.
void pollAll(const core::Context& ctx, State& state, const std::vector<ServerClient>& servers,
             const LogFunc& log);
/// Polls at once and then on every tick of `interval` until `ctx` ends. A
/// cycle longer than the interval is followed at once by the next; missed
/// ticks do not pile up. Blocks; run it on its own thread.
void StartPoller(const core::Context& ctx, State& state, const std::vector<ServerClient>& servers,
                 std::chrono::milliseconds interval, const LogFunc& log);

}  // namespace vorl::daemon
