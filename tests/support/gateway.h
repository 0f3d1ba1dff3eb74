// A vorl reachable the way the platform offers it: a real sshd on
// 127.0.0.1:22 (with an agent holding the client key) as the platform
// gateway, the in-process platform stand-in naming 127.0.0.1 as the vorl's
// platform host, an echo service as a port inside the vorl, and one vorl
// named after the account the sshd admits. Port 22 means: use it inside a
// private network namespace (support/netns.h).
//
// Fixtures inherit it, so their tests use sshd, standin, echo and vorlID
// directly.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "support/echo_server.h"
#include "support/sshd.h"
#include "support/standin.h"

namespace vorl::test {

struct VorlGateway {
  std::unique_ptr<sshtest::Sshd> sshd;
  std::unique_ptr<PlatformStandin> standin;
  std::unique_ptr<EchoServer> echo;
  std::string vorlID;

  /// Starts everything; the vorl lists the echo port ("node") and then
  /// `morePorts`. The error says which part failed.
  core::Status StartGateway(const std::vector<std::pair<int, std::string>>& morePorts = {});
};

/// Pids of the processes other than this one whose command line contains
/// `needle` (e.g. a test's temporary directory, to find what it left).
std::vector<pid_t> ProcessesMentioning(const std::string& needle);

}  // namespace vorl::test
