// Argument lists of the `ssh` processes a Client starts, and the control
// socket path. Pure functions, so the exact command lines can be checked
// without a server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vorl::ssh {

/// How `Connect` authenticates the master.
struct ConnectOptions {
  bool forwardAgent = false;    // "-A"
  bool interactive = false;     // without it "BatchMode=yes": never prompt
  bool identitiesOnly = false;  // "IdentitiesOnly=yes"
};

/// Arguments of the master process; `port` > 0 adds "-p <port>".
std::vector<std::string> MasterArgs(const std::string& controlPath, const std::string& knownHosts, int port,
                                    const std::string& user, const std::string& host, const ConnectOptions& opts);

/// Base arguments of every command process: control path, host-key options,
/// "-p <port>" when `port` > 0, the `extra` arguments, then the destination.
std::vector<std::string> BaseArgs(const std::string& controlPath, const std::string& knownHosts, int port,
                                  const std::vector<std::string>& extra, const std::string& user,
                                  const std::string& host);

/// Arguments that ask the master to exit ("-O exit").
std::vector<std::string> ExitArgs(const std::string& controlPath, const std::string& knownHosts,
                                  const std::string& user, const std::string& host);

/// Checks a user or host name that becomes part of the destination argument:
/// it must be non-empty, must not begin with "-" and must hold no white space
/// or control characters. `what` names it in the error ("user", "host").
core::Status ValidateDestinationPart(std::string_view what, std::string_view value);

/// Longest control socket path that still leaves room for the 17-character
/// suffix OpenSSH appends to it while binding (".XXXXXXXXXXXXXXXX"), given
/// the system's limit on Unix socket paths (sun_path minus its NUL byte).
size_t MaxControlPathLength();

/// "vorl-ssh-<hex>" in `tempDir`, or in "/tmp" when `tempDir` is empty or
/// the path would be longer than MaxControlPathLength().
std::string ControlPathIn(std::string_view tempDir, std::string_view hex);

/// A fresh control socket path under $TMPDIR (see ControlPathIn) with 16
/// random lower-case hex digits; fails only when no randomness is available.
core::Result<std::string> NewControlPath();

}  // namespace vorl::ssh
