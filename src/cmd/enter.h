// The pieces of `vorl enter`: choosing the entry mode, the GitHub key lookup
// that pins which SSH key is offered to the platform's gateway, and the web,
// SSH and editor hand-overs.
//
// GitHub's public key listings are read from "<base>/<login>.keys" where base
// is core::GitHubWebURL() (tests point it at a loopback server).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.h"
#include "api/types.h"
#include "core/error.h"
#include "core/output.h"

namespace vorl::cmd::enter {

/// The flags that choose the mode.
struct ModeFlags {
  bool ssh = false;
  bool opencode = false;
  std::string editor = {};
};

/// The mode the flags decide ("ssh", "opencode", "editor:<value>"), or
/// nullopt when none is given and the user is to be asked.
std::optional<std::string> modeFromFlags(const ModeFlags& f);

/// modeFromFlags, else the mode picker (and the editor picker): a failed or
/// cancelled mode picker gives "opencode", a failed or cancelled editor
/// picker "editor:vscode".
std::string pickEntryMode(const ModeFlags& f);

/// Where a mode leads.
enum class Target { Web, SSH, VSCode, Zed };
/// "ssh" -> SSH; "editor", "editor:vscode" -> VSCode; "editor:zed" -> Zed;
/// anything else -> Web.
Target targetOf(std::string_view mode);

/// "type base64" of a public-key line; empty when it has fewer than two
/// white-space separated fields.
std::string keySignature(std::string_view line);

/// The key lines of a "/<login>.keys" body: trimmed, split at "\n", empty
/// lines dropped.
std::vector<std::string> parseGitHubKeys(std::string_view body);

/// GetMe for the login, then the login's public keys from core::GitHubWebURL().
/// The response status is not examined; a transport failure is an error.
core::Result<std::vector<std::string>> fetchGitHubKeys(api::Client& client);

/// The private key in `dir` whose "<name>.pub" holds a GitHub key (see
/// keySignature): entries in name order; unreadable .pub files are skipped,
/// as are those whose private file is missing or a directory. A missing
/// directory is no result; another listing failure is an error.
core::Result<std::optional<std::string>> findMatchingPrivateKeyInDir(
    const std::string& dir, const std::vector<std::string>& githubKeys);

/// The key options of SSH mode and the temporary identity file they name
/// (empty when none; the caller deletes it).
struct SSHKeyArgs {
  std::vector<std::string> args;
  std::string tempIdentity;
};

/// The key options for `githubKeys`: the agent key GitHub lists, written to
/// a temporary public-key file ("-o IdentitiesOnly=yes -o IdentityFile=..."),
/// else a matching private key in ~/.ssh ("-o IdentitiesOnly=yes -i ..."),
/// else none.
SSHKeyArgs keyArgsFor(const std::vector<std::string>& githubKeys);

/// The key options of SSH mode; any failure to reach GitHub gives none.
SSHKeyArgs buildEnterSSHArgs(api::Client& client);

/// Web mode: opens "https://<platform host>/vorls/<id>/" with xdg-open, or
/// prints the URL to open by hand.
core::Status enterOpencode(const api::VorlDetail& v, core::Output& out);

/// Removes a temporary file when the scope ends, however it ends (or at
/// Remove(), which may be called again).
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { Remove(); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void Remove() const;
  /// Keeps the file: hands its path over and removes nothing later.
  std::string Release() { return std::exchange(path_, {}); }

 private:
  std::string path_;
};

/// The managed SSH connection to a vorl, as SSH mode and `vorl exec` make it.
struct SSHSession {
  /// "ssh", the CLI's own known-hosts options, the key options of
  /// buildEnterSSHArgs, `extraOptions`, then "<vorl name>@<platform host>";
  /// a remote command goes after it.
  std::vector<std::string> argv;
  std::string destination;
  /// The temporary identity file the key options name (empty when none);
  /// the caller removes it.
  std::string tempIdentity;
};

/// The session for `v`: fails without a platform host, or when the vorl
/// name or platform host cannot be part of a destination.
core::Result<SSHSession> sshSession(api::Client& client, const api::VorlDetail& v,
                                    const std::vector<std::string>& extraOptions = {});

/// SSH mode: an interactive session with "<vorl name>@<platform host>".
core::Status enterSSH(api::Client& client, const api::VorlDetail& v, core::Output& out);

/// Editor mode for "vscode" or "zed": keys injected, identity written, the
/// vorl's managed SSH entry refreshed, then the editor launched.
core::Status enterEditor(api::Client& client, const api::VorlDetail& v, const std::string& editor,
                         core::Output& out);

/// Starts `code` on the alias's /workspace, or prints how to connect by hand.
core::Status launchVSCode(const std::string& alias, core::Output& out);
/// Starts `zed` on ssh://<alias>/workspace, or prints how to connect by hand.
core::Status launchZed(const std::string& alias, core::Output& out);

}  // namespace vorl::cmd::enter
