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
                                    const std::string& user, const std::string& host,
                                    const ConnectOptions& opts);

/// Base arguments of every command process: control path, the options that
/// keep it a pure client of the master (CommandOnlyOptions), host-key
/// options, "-p <port>" when `port` > 0, the `extra` arguments, then the
/// destination.
std::vector<std::string> BaseArgs(const std::string& controlPath, const std::string& knownHosts, int port,
                                  const std::vector<std::string>& extra, const std::string& user,
                                  const std::string& host);

/// Options that make a command process use the master or fail, never connect
/// and authenticate by itself: it never becomes a master (even when the
/// user's configuration says "ControlMaster auto"), never prompts, and, when
/// the control socket is gone, its fallback connection goes through a proxy
/// command that fails at once, so no network connection is even opened. A
/// proxy command given first on the command line also overrides any
/// ProxyCommand or ProxyJump of the user's configuration.
const std::vector<std::string>& CommandOnlyOptions();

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
