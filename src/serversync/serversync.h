// Keeping the local server list in step with the user's centralised list
// kept by the platform (GET/PUT /api/v1/user/config): a silent pull before
// commands, a silent push after a login, a silent removal, and the explicit
// two-way `vorl server sync`.
//
// All traffic goes to the server NewClient selects (the --server override or
// the active server). Local edits go through config::Update, so a sync never
// overwrites a change another invocation made meanwhile.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "config/config.h"
#include "core/error.h"
#include "core/output.h"

namespace vorl::serversync {

/// HTTP limit of the three silent operations.
inline constexpr std::chrono::milliseconds kSilentSyncTimeout{5000};

/// A URL without its trailing "/" characters: the form URLs are compared in.
std::string trimURL(std::string_view url);

/// The trimmed URLs of every local server.
std::set<std::string> localURLs(const config::Config& cfg);

/// Adds each remote entry, in list order, as an unauthenticated local server
/// keyed by its name with its URL as received, unless its trimmed URL is
/// already in `urls`, its name is already a local host, the trimmed URL
/// does not start with "https://", or the name is not its URL's host with
/// its port ("a.example:8443" for "https://a.example:8443/"; no user
/// information). Added URLs join `urls`, so a later duplicate in the
/// same list is skipped. Returns how many were added.
int applyPullRule(config::Config& cfg, std::set<std::string>& urls,
                  const std::vector<api::ServerEntry>& remote);

/// The entry sent for one local server: a fresh id, the host as name, the
/// trimmed URL and the current local time in RFC 3339.
core::Result<api::ServerEntry> makeServerEntry(const std::string& host, const std::string& url);

/// Silent pull before a command: adds the remote servers the pull rule lets
/// through. Any failure (no configuration, no token, network, version
/// mismatch, unwritable file) leaves everything as it was and prints nothing.
void transparentSync(std::chrono::milliseconds timeout = kSilentSyncTimeout);

/// Silent push of one server after a login.
void pushServerToGist(const std::string& host, const std::string& url,
                      std::chrono::milliseconds timeout = kSilentSyncTimeout);

/// Silent removal of one URL from the centralised list.
void syncRemoveServer(const std::string& url, std::chrono::milliseconds timeout = kSilentSyncTimeout);

/// The explicit two-way sync of `vorl server sync`, with its report on `out`.
core::Status runServerSync(core::Output& out);

}  // namespace vorl::serversync
