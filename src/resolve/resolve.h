// Turning a command's optional vorl argument into one vorl: resolution by id,
// exact name, name prefix or repository, the interactive pickers, the offer to
// start a stopped vorl with its readiness wait, plus two small shared helpers
// (the login host argument and random identifiers).
//
// Every question here needs a terminal on both ends: `out` must be able to
// ask (standard input and standard output terminals). Otherwise a picker or
// prompt fails at once with an error naming the argument that avoids it,
// instead of hanging a script or drawing into a redirected file.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/types.h"
#include "core/error.h"
#include "core/output.h"

namespace vorl::resolve {

/// The whole readiness wait of promptStartVorl.
inline constexpr std::chrono::seconds kVorlReadyTimeout{120};
/// Pause between two readiness polls.
inline constexpr std::chrono::milliseconds kVorlReadyPollInterval{2000};

/// The vorl a command works on: the first positional argument resolved with
/// resolveWithDisambiguation (the filter does not apply to a named vorl), or,
/// with no argument, an interactive pick among the vorls whose status is in
/// `statusFilter` (empty = all).
core::Result<api::Vorl> resolveOrPickVorl(api::Client& client, const std::vector<std::string>& args,
                                          const std::vector<std::string>& statusFilter = {},
                                          core::Output& out = core::Output::Std());

/// A UUID-shaped input is fetched with GetVorl as typed; anything else is
/// matched against the first page of ListVorls in three buckets taken in
/// order: exact name, name prefix "<input>-", repository name (all
/// case-insensitive). The first non-empty bucket decides: one member is
/// returned, several are offered in a picker. "vorl not found: %s" otherwise.
core::Result<api::Vorl> resolveWithDisambiguation(api::Client& client, const std::string& input,
                                                  core::Output& out = core::Output::Std());

/// The pure bucket choice of resolveWithDisambiguation: the members of the
/// first non-empty bucket, in list order; empty when nothing matched.
std::vector<api::Vorl> matchVorls(const std::vector<api::Vorl>& vorls, std::string_view input);

/// Lists vorls, keeps those whose status is in `statusFilter` (exact match;
/// empty = all), and returns the only one or lets the user pick.
/// "no %s vorls found" (filter joined by "/") or
/// "no vorls found. Create one with: vorl create <owner/repo>" when none.
core::Result<api::Vorl> pickVorlInteractive(api::Client& client,
                                            const std::vector<std::string>& statusFilter = {},
                                            core::Output& out = core::Output::Std());

inline constexpr std::string_view kNoTerminalToPick =
    "no vorl given and no terminal to pick one: pass the vorl name as an argument";

/// The "Select a vorl" form over `vorls` (first preselected) on `out`. When
/// `out` cannot ask it fails at once with `noTerminalMessage` (wrapping
/// tui::ErrNoTerminal()); an aborted form returns tui::ErrUserAborted().
core::Result<api::Vorl> pickVorlFromList(const std::vector<api::Vorl>& vorls,
                                         std::string_view noTerminalMessage = kNoTerminalToPick,
                                         core::Output& out = core::Output::Std());

/// "<display name or name>  (<status>)  <owner>/<repo>", each part from the
/// server shown through ui::Printable.
std::string vorlLabel(const api::Vorl& v);

/// For a stopped vorl: asks "Vorl '%s' is stopped. Start it?" (default No);
/// No fails with "cancelled"; Yes starts it and waits for it to run.
core::Result<api::VorlDetail> promptStartVorl(api::Client& client, const api::Vorl& v,
                                              core::Output& out = core::Output::Std());

/// Starts `v` and waits for it to run, as promptStartVorl does after a Yes,
/// without asking (spinners, or plain lines, on `out`).
core::Result<api::VorlDetail> startVorlAndWait(api::Client& client, const api::Vorl& v,
                                               core::Output& out = core::Output::Std());

/// Polls GetVorl at once and then every `interval` until the status is
/// "running" (returned) or "error" ("vorl entered error state"); after more
/// than `timeout` has passed fails with
/// "timed out waiting for vorl to start (%.0fs)". API errors end it at once.
core::Result<api::VorlDetail> waitForVorlReady(api::Client& client, const std::string& id,
                                               std::chrono::milliseconds timeout = kVorlReadyTimeout,
                                               std::chrono::milliseconds interval = kVorlReadyPollInterval);

/// The configuration key and base URL for a login argument.
struct HostAndURL {
  std::string host;
  std::string url;
};
/// "scheme://host[:port]/..." keeps the scheme (https when empty) and host
/// with port, dropping path, query and user information; anything else is
/// taken as a host name behind "https://".
HostAndURL resolveHostFromArg(std::string_view arg);

/// A random version-4 UUID in lower-case hex, 8-4-4-4-12.
core::Result<std::string> generateID();

}  // namespace vorl::resolve
