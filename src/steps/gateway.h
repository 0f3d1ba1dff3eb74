// Whether the platform's SSH gateway can take over port 22: the checks that
// guard every change which sends administrators to it (the 22 -> 2200
// redirect, stopping the system sshd). None changes the host.
#pragma once

#include "core/context.h"
#include "ssh/remote_runner.h"

namespace vorl::steps {

struct GatewayChecks {
  bool Listening = false;  ///< something listens on TCP port 2200
  bool AuthWorks = false;  ///< the gateway's key program prints a key for the vorl user
  bool KeyCache = false;   ///< the admin key cache exists and is not empty

  /// The gateway answers logins: listening and with keys to accept.
  bool Serving() const { return Listening && AuthWorks; }
  bool operator==(const GatewayChecks&) const = default;
};

/// Runs the three checks as root.
GatewayChecks CheckGateway(const core::Context& ctx, const ssh::RemoteRunner& r);

}  // namespace vorl::steps
