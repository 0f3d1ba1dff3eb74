// The platform stand-in for tests, two ways:
//  - PlatformStandin runs it in-process on a background thread on 127.0.0.1
//    with an ephemeral port; knobs and state are reached through Server().
//  - StandinProcess runs the built platform-standin executable as a child
//    process (for tests of the vorl binary that want a separate server) and
//    reads the URL from its first line of output.
// Both stop cleanly when destroyed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform_standin.h"

namespace vorl::test {

class PlatformStandin {
 public:
  explicit PlatformStandin(standin::Options opts = DefaultOptions());
  ~PlatformStandin();
  PlatformStandin(const PlatformStandin&) = delete;
  PlatformStandin& operator=(const PlatformStandin&) = delete;

  /// Test defaults: loopback, any port, no creation delay, no latency.
  static standin::Options DefaultOptions();

  /// "http://127.0.0.1:<port>".
  std::string URL() const { return server_.URL(); }
  /// "127.0.0.1:<port>", the host name a login would store.
  std::string HostPort() const;
  const std::string& Token() const { return token_; }
  standin::Server& Server() { return server_; }
  standin::Server* operator->() { return &server_; }

 private:
  standin::Server server_;
  std::string token_;
};

class StandinProcess {
 public:
  /// Starts VORL_STANDIN_BIN with `args` (e.g. {"--demo", "--approve-after", "0"});
  /// "--port 0" is added unless args name a port. Fails the current test (and
  /// leaves URL() empty) when the program does not print its URL in time.
  explicit StandinProcess(std::vector<std::string> args = {});
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  const std::string& URL() const { return url_; }
  std::string HostPort() const;
  pid_t Pid() const { return pid_; }
  /// SIGTERM and wait; safe to call twice.
  void Stop();

 private:
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace vorl::test
