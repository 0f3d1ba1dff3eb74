// Loopback servers that answer the platform's health route, for the tests of
// `vorl server status` and the health check behind it.
#pragma once

#include <string>

#include "support/release_standin.h"

namespace vorl::testsupport {

/// A loopback server answering /api/v1/health with a fixed status and body,
/// or, when `hang` is set, not at all until it is destroyed.
class HealthServer {
 public:
  HealthServer(int status, std::string body, bool hang = false);
  std::string URL() const { return srv_.BaseURL(); }

 private:
  ReleaseStandin srv_;
};

/// A URL nothing listens on: a loopback port bound for a moment and let go.
std::string DownURL();

/// The body of a healthy answer carrying `version`.
std::string HealthOK(const std::string& version);

}  // namespace vorl::testsupport
