// The SSH layer's own known-hosts file, kept apart from the user's so that
// host keys of vorls and provisioned servers never mix with theirs.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace vorl::ssh {

/// `ssh_known_hosts` in the configuration directory. Creates the directory
/// (0700) and an empty file when missing and sets the file's mode to 0600 on
/// every call.
core::Result<std::string> KnownHostsPath();

/// "-o", "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=<path>"
/// for callers that start an interactive `ssh` themselves.
core::Result<std::vector<std::string>> KnownHostsOptions();

}  // namespace vorl::ssh
