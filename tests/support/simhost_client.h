// A connected ssh::Client for a simulated host, the way provisioning code
// reaches a real one: through the system `ssh`, here run in the client's
// network namespace with the host's test key and without host-key pinning
// (the host's key is new on every start). Also sets a temporary HOME.
//
//   auto host = simhost::StartHost();            // nullptr + a failure when it cannot start
//   simhost::HostClient c(*host, simhost::Host::kSudoUser);
//   auto r = remote::RunStep(*c, "probe", "true");
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ssh/client.h"
#include "support/simhost.h"
#include "support/sshd.h"

namespace vorl::simhost {

class HostClient {
 public:
  HostClient(const Host& host, const std::string& user);
  ~HostClient();
  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;

  explicit operator bool() const { return client_.has_value(); }
  const ssh::Client& operator*() const { return *client_; }
  const ssh::Client* operator->() const { return &*client_; }
  const sshtest::TempHome& home() const { return home_; }

 private:
  sshtest::TempHome home_;
  sshtest::TempDir bin_{"vorl-ssh-wrapper-"};
  std::optional<ssh::Client> client_;
};

/// Starts a host, recording a test failure (and returning nullptr) when it
/// cannot start.
std::unique_ptr<Host> StartHost(const Options& opts = {});

/// Runs `cmd` as root on the host and records a test failure unless it exits 0.
void MustExec(const Host& h, const std::string& cmd);

}  // namespace vorl::simhost

// Skips the test where simulated hosts cannot run (not root, no namespaces).
#define SKIP_WITHOUT_HOSTS()                                                                \
  do {                                                                                      \
    if (auto why = ::vorl::simhost::Host::Unavailable(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)
