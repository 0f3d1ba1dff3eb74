// The host firewall of a platform server: vorls reach the outside only
// through the host's proxies (TCP to 3128, DNS to 5353, the credential
// helper on 10.0.4.1:31225) and by SSH to GitHub's ranges; the host's own
// port 22 goes to the SSH gateway on 2200, except on CI runners.
//
// Kernel rules (SetupIptables) and their copy in UFW's before.rules, which
// UFW restores at boot (WriteUFWBeforeRules), are kept apart from the
// 22 -> 2200 redirect (SetupSshRedirect): the redirect sends every new SSH
// connection to the gateway, so it is only added once the gateway answers
// logins, and until then port 22 keeps reaching the system sshd. Once added
// it is kept by every later rewrite of before.rules.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "remote/logger.h"
#include "ssh/remote_runner.h"
#include "steps/mode.h"

namespace vorl::steps {

/// GitHub's SSH ranges, in this order: the only direct way out for vorls.
inline constexpr std::array<std::string_view, 4> kGitHubSshRanges = {"192.30.252.0/22", "185.199.108.0/22",
                                                                     "140.82.112.0/20", "143.55.64.0/20"};

inline constexpr std::string_view kBeforeRulesPath = "/etc/ufw/before.rules";
/// The IPv6 rules UFW loads at start: they carry the IPv6 redirect of port 22.
inline constexpr std::string_view kBefore6RulesPath = "/etc/ufw/before6.rules";
inline constexpr std::string_view kNatBegin = "# BEGIN VORL NAT RULES";
inline constexpr std::string_view kNatEnd = "# END VORL NAT RULES";
inline constexpr std::string_view kForwardBegin = "# BEGIN VORL FORWARD RULES";
inline constexpr std::string_view kForwardEnd = "# END VORL FORWARD RULES";

/// The redirect of the host's port 22 to the gateway, as a rule text for
/// checkIptablesRule (and, without "-t nat ", the rule after the chain).
inline constexpr std::string_view kSshRedirectRule = "-t nat -p tcp --dport 22 -j REDIRECT --to-ports 2200";

// ---- Rule texts (pure) ---------------------------------------------------------

/// The nat table block of before.rules ("*nat" ... "COMMIT", each line ending
/// in a newline). The port 22 redirect is in it only when `sshRedirect` is
/// set and the mode is not CI.
std::string buildNATBlock(Mode mode, bool sshRedirect);

/// The forward rules of before.rules, on UFW's ufw-before-forward chain.
std::string buildForwardBlock();

/// `text` with the section between `begin` and `end` (marker lines, compared
/// trimmed) replaced by `block`: placed just before the first "*filter" line
/// and followed by an empty line, or, without a "*filter" line, appended
/// after an empty line. The empty line that goes with a section is removed
/// with it, so a run on its own output yields the same text.
std::string injectSection(std::string_view text, std::string_view begin, std::string_view end,
                          std::string_view block);

/// `text` with the section between `begin` and `end` replaced by `block`,
/// placed right after UFW's declaration of ufw-before-forward or, without
/// one, just before the last COMMIT of the filter table; with neither,
/// the section is left out. A run on its own output yields the same text.
std::string injectForwardRules(std::string_view text, std::string_view begin, std::string_view end,
                               std::string_view block);

/// The new before.rules for `current`: the nat and the forward sections
/// injected for the mode, with the redirect when `sshRedirect` (see
/// buildNATBlock).
std::string buildBeforeRules(std::string_view current, Mode mode, bool sshRedirect);

/// Whether the VORL nat section of a before.rules text holds the redirect.
bool beforeRulesHaveSshRedirect(std::string_view text);

/// What `iptables-restore --test` is given to validate a before.rules text:
/// the text with a declaration (":chain - [0:0]") after each "*filter" line
/// for every ufw chain the table uses but does not declare. UFW creates
/// those chains (ufw-logging-deny, ufw-user-input, ...) before it loads the
/// file, so the file alone refers to chains that do not exist yet; the
/// legacy backend rejects such a reference even in test mode.
std::string beforeRulesTestInput(std::string_view text);

// ---- Steps -----------------------------------------------------------------------

/// Whether a rule is in the running tables. `rule` is the rule without its
/// chain, "-t nat " first for nat rules (checked in PREROUTING, or in
/// POSTROUTING for MASQUERADE); any other rule counts as present in FORWARD
/// or in ufw-before-forward (where UFW loaded it from before.rules).
bool checkIptablesRule(const core::Context& ctx, const ssh::RemoteRunner& r, std::string_view rule);

/// "Firewall rules": adds each missing vorl rule to the running kernel
/// tables (nat and FORWARD). Never adds the port 22 redirect (see
/// SetupSshRedirect).
core::Status SetupIptables(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log);

/// "Firewall persistence": writes the rules into /etc/ufw/before.rules
/// between their markers. The new file passes `iptables-restore --test`
/// before it replaces the old one in a single rename; an unchanged file is
/// not written. The redirect is kept when it is live or already in the
/// file, and left out in CI mode.
core::Status WriteUFWBeforeRules(const core::Context& ctx, const ssh::RemoteRunner& r,
                                 const remote::Logger& log, Mode mode);

/// Sends the host's port 22 to the SSH gateway on 2200, live and in
/// before.rules, only once the gateway listens and its key program returns
/// keys; otherwise refuses and changes nothing. IPv6 the same way (ip6tables
/// and before6.rules) when the gateway listens on IPv6 too; otherwise port
/// 22 stays with the system sshd over IPv6. Nothing to do in CI mode.
core::Status SetupSshRedirect(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                              Mode mode);

/// "UFW firewall": opens the vorls' ports on the bridge, the mode's public
/// ports and SSH (rate-limited) on port 22 and on `sshPort`, the port the
/// install connected on when it is another (0: the default), denies other
/// incoming traffic and enables UFW. Port 22 stays open to the system sshd
/// until the redirect hands it to the gateway. Enabling UFW loads
/// before.rules' nat rules once more on top of the live ones; the extra
/// copies are removed.
core::Status SetupUFW(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                      Mode mode, int sshPort = 0);

/// The IPv6 nat section (between the same markers as IPv4's): only the port
/// 22 redirect, when `sshRedirect`.
std::string buildNAT6Block(bool sshRedirect);

/// Undoes SetupSshRedirect: port 22 goes back to the system sshd, live and
/// in before.rules (an install that fails after the redirect leaves a host
/// its operator can reach to run it again).
core::Status RemoveSshRedirect(const core::Context& ctx, const ssh::RemoteRunner& r,
                               const remote::Logger& log, Mode mode);

}  // namespace vorl::steps
