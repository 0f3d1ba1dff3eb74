// A private network namespace for a whole test executable, so tests can use
// fixed ports (sshd on 127.0.0.1:22, the daemon's port) without touching the
// machine's network. Call EnterPrivateNetwork() before any thread starts,
// e.g. from a namespace-scope initialiser in the test file.
//
// As root it unshares the network namespace; as another user it unshares a
// user namespace (mapping the user's own uid and gid) together with the
// network namespace and lets unprivileged programs bind low ports inside it.
// Either way only loopback exists, brought up here.
#pragma once

#include <string>

namespace vorl::netns {

/// True once this process is in its private namespace; on failure the
/// reason is in *why (tests then skip).
bool EnterPrivateNetwork(std::string* why = nullptr);

/// The outcome of the first EnterPrivateNetwork() call: empty when it
/// worked, else the reason.
const std::string& PrivateNetworkError();

}  // namespace vorl::netns
