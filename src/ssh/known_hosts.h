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

/// Forgets the keys pinned in the known-hosts file at `path` for `hosts`,
/// named as OpenSSH records them ("10.0.3.17"; "[host]:2200" off port 22),
/// whether the lines name them plainly or hashed (HashKnownHosts). Every
/// other line stays as it was: the keys of other hosts (a platform's SSH
/// gateway, provisioned servers), comments, and @cert-authority and @revoked
/// lines. The file is rewritten only when a line goes; a missing file has
/// nothing to forget.
core::Status ForgetHostKeysIn(const std::string& path, const std::vector<std::string>& hosts);

/// ForgetHostKeysIn on the configuration directory's known-hosts file.
core::Status ForgetHostKeys(const std::vector<std::string>& hosts);

/// Pins `publicKey` ("<type> <base64>", anything after it dropped) as the
/// key of every one of `hosts` in the configuration directory's known-hosts
/// file, in place of the keys pinned for them before; returns those lines,
/// for RestoreHostKeys.
core::Result<std::string> PinHostKey(const std::vector<std::string>& hosts, std::string_view publicKey);

/// Puts back the lines PinHostKey returned, in place of whatever pins
/// `hosts` now.
core::Status RestoreHostKeys(const std::vector<std::string>& hosts, std::string_view pins);

}  // namespace vorl::ssh
