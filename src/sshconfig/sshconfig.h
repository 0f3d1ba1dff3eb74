// The managed SSH configuration: an OpenSSH configuration file of our own
// (`vorl_config` in the configuration directory) with one gateway entry per
// platform host and one entry per vorl, included first from ~/.ssh/config, so
// that `ssh vorl-<name>` and the editors' SSH remoting reach a vorl through its
// platform's SSH gateway. Also detects the agent key that GitHub lists for the
// user and writes it out as a public-key file.
//
// Every change of the managed file and of ~/.ssh/config goes through a
// temporary file renamed over the target (a symbolic link is written through,
// not replaced), and runs under an advisory lock on `vorl_config.lock` in the
// configuration directory, so concurrent invocations never lose an entry.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vorl::sshconfig {

using core::Result;
using core::Status;

/// One vorl in the managed file.
struct VorlEntry {
  std::string VorlName;      // the vorl's name; the map key
  std::string PlatformHost;  // host name or address of the platform's SSH gateway
  std::string ContainerIp;   // the vorl's container address
  bool operator==(const VorlEntry&) const = default;
};
using VorlEntries = std::map<std::string, VorlEntry>;

inline constexpr std::string_view kHeader = "# This file is managed by the Vorl CLI. Do not edit manually.";
inline constexpr std::string_view kLegacyInclude = "Include ~/.ssh/vorl_config";
inline constexpr std::string_view kLegacyStartMarker = "# --- vorl-managed: start ---";
inline constexpr std::string_view kLegacyEndMarker = "# --- vorl-managed: end ---";

// ---- Paths (resolved from the environment on every call) -------------------

/// `vorl_config` in the configuration directory (created 0700 when missing).
Result<std::string> ManagedConfigPath();
/// `vorl_identity.pub` in the configuration directory (created 0700 when missing).
Result<std::string> IdentityPath();
/// `config` in the user's `.ssh` directory; the directory is not created.
Result<std::string> UserConfigPath();

// ---- Operations ------------------------------------------------------------

/// Receives one warning line (without a newline) per entry that is dropped
/// because a value read back from the managed file or a legacy block fails
/// the checks of validateValue. An empty sink means standard error.
using WarningSink = std::function<void(std::string_view)>;

/// Adds or refreshes the entry of one vorl and makes ~/.ssh/config include the
/// managed file. The three values may contain only ASCII letters, digits and
/// ".-_:"; anything else (or an empty value) fails before any file is touched.
/// Entries already in the files are checked the same way; one that fails is
/// dropped with a warning, so the file written always reads back in OpenSSH.
Status UpsertVorlEntry(const std::string& vorlName, const std::string& platformHost,
                       const std::string& containerIp, const WarningSink& warn = {});

/// Removes a vorl's entry (absent is no error). Removing the last entry deletes
/// the managed file and the Include line. Invalid entries are dropped as by
/// UpsertVorlEntry.
Status RemoveVorlEntry(const std::string& vorlName, const WarningSink& warn = {});

/// The first key line of `ssh-add -L` whose type and key body match one of the
/// user's GitHub public key lines (comments are ignored).
Result<std::string> detectMatchingAgentKey(const std::vector<std::string>& githubKeys);

/// Writes the matching agent key to the identity file (mode 0644) and returns
/// its path.
Result<std::string> DetectAndWriteIdentity(const std::vector<std::string>& githubKeys);

/// Writes the matching agent key to a new file "vorl-identity-*.pub" (mode
/// 0600) in the temporary directory and returns its path; the caller deletes it.
Result<std::string> DetectAndWriteTempIdentity(const std::vector<std::string>& githubKeys);

// ---- Building blocks (exposed for tests) -----------------------------------

/// A value in OpenSSH's double-quoted form: `"` becomes `\"`, the whole wrapped
/// in double quotes.
std::string sshConfigValue(std::string_view value);

/// The Include line for a managed file at `managedPath`.
std::string includeLine(std::string_view managedPath);

/// Reads the vorl entries of a managed file (or of a legacy block). A "#"
/// that begins a word starts a comment, as in OpenSSH. An entry with a value
/// that validateValue refuses (a missing HostName or ProxyCommand included)
/// is left out; when `dropped` is given, one line naming the entry and the
/// reason is appended to it per entry left out.
VorlEntries parseVorlEntries(std::string_view text, std::vector<std::string>* dropped = nullptr);

/// The managed file's text; empty for no entries.
std::string buildVorlConfig(const VorlEntries& entries, std::string_view identityPath,
                            std::string_view knownHostsPath);

/// Checks one value that is written unquoted into an entry; `what` names it in
/// the error ("vorl name", "platform host", "container address").
Status validateValue(std::string_view what, std::string_view value);

/// Reads a whole file; a missing file reads as empty text.
Result<std::string> readFile(const std::string& path);

/// Replaces `path` atomically with `text` (mode 0600) through a temporary file
/// ".ssh_config_tmp_*" in the target's directory. A symbolic link at `path` is
/// written through: its final target is replaced and the link stays.
Status writeFileAtomic(const std::string& path, std::string_view text);

/// Removes the legacy block from ~/.ssh/config (at `userConfig`) and returns
/// the valid entries it held (see parseVorlEntries for `dropped`); no block
/// means no entries and no write.
Result<VorlEntries> migrateLegacyBlock(const std::string& userConfig,
                                       std::vector<std::string>* dropped = nullptr);

/// Makes `managedPath`'s Include line the first line of ~/.ssh/config (at
/// `userConfig`), replacing a legacy include line in place.
Status ensureIncludeDirective(const std::string& userConfig, const std::string& managedPath);

/// Drops the Include line and the legacy include line from ~/.ssh/config.
Status removeIncludeDirective(const std::string& userConfig, const std::string& managedPath);

}  // namespace vorl::sshconfig
