/*
 * Asks each configured server for its ports and stores the answer, or the error, in State along
 * with the time the call took. StartPoller sets the rhythm and calls pollAll, which runs
 * pollServer on one thread per server and returns once the last has finished. The context is
 * checked at each level, so cancelling it ends the loop.
 */
#include "daemon/poller.h"

#include <fmt/format.h>

#include <ctime>
#include <thread>

#include "core/output.h"

namespace vorl::daemon {

std::string LogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("{} {}", stamp, message);
  // A message that brings its own newline keeps just that one.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

LogFunc StderrLog() {
  return [](std::string_view msg) { core::WriteAll(2, LogLine(msg)); };
}

std::optional<std::string> slowPollMessage(const std::string& server, int64_t ms, int count) {
  if (ms <= kSlowPollMs) return std::nullopt;
  return fmt::format("[daemon] poll {} slow: {}ms, {} vorl(s)", server, ms, count);
}

void pollServer(const core::Context& ctx, State& state, const ServerClient& server, const LogFunc& log) {
  if (ctx.Done()) return;
  const auto start = std::chrono::steady_clock::now();
  auto res = server.Client->ListAllPorts();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!res) {
    if (ctx.Done()) return;  // cut short by shutdown: not the server's failure
    state.RecordPollError(server.Host, res.error().message(), elapsed);
    if (log)
      log(fmt::format("[daemon] poll {} failed ({}ms): {}", server.Host, elapsed.count(),
                      res.error().message()));
    return;
  }
  state.UpdateVorls(server.Host, *res);
  const int count = static_cast<int>(res->size());
  state.RecordPollSuccess(server.Host, count, elapsed);
  if (auto slow = slowPollMessage(server.Host, elapsed.count(), count); slow && log) log(*slow);
}

void pollAll(const core::Context& ctx, State& state, const std::vector<ServerClient>& servers,
             const LogFunc& log) {
  if (ctx.Done()) return;
  // Each jthread joins when the vector is destroyed, so the objects captured by reference below
  // outlive the threads.
  std::vector<std::jthread> threads;
  threads.reserve(servers.size());
  for (const auto& s : servers)
    threads.emplace_back([&ctx, &state, &s, &log] { pollServer(ctx, state, s, log); });
}

void StartPoller(const core::Context& ctx, State& state, const std::vector<ServerClient>& servers,
                 std::chrono::milliseconds interval, const LogFunc& log) {
  using Clock = std::chrono::steady_clock;
  // Ticks are counted from before the first cycle. With a 3000 ms interval and a first cycle of 7
  // s, the tick at 3 s is overdue, so a cycle starts at 7 s and the next is due at 9 s. The
  // interval must be positive, or the catch-up loop below would not end.
  auto next = Clock::now() + interval;
  pollAll(ctx, state, servers, log);
  while (true) {
    auto now = Clock::now();
    if (next > now) {
      if (!ctx.WaitFor(next - now)) return;
    } else if (ctx.Done()) {
      return;
    }
    // This tick stands for every tick missed while the last cycle ran.
    now = Clock::now();
    while (next <= now) next += interval;
    pollAll(ctx, state, servers, log);
  }
}

}  // namespace vorl::daemon
