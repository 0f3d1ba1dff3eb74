// `vorl server update`: what it reads from an installed server, the update
// itself (the optional system repairs, the release download and swap, the
// service restart and the wait for the new version), the CLI's own update
// and the command that asks the questions in between.
//
// The server is reached as the unprivileged service user. What needs root
// runs through `sudo -S` with the vorl user's password on standard input;
// the password appears in no command line, log line or error. The running
// release is replaced only once the new one has been downloaded and verified,
// so an update that fails before the swap leaves the server running the
// release it had.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/build_info.h"
#include "core/context.h"
#include "core/error.h"
#include "core/output.h"
#include "releases/releases.h"
#include "remote/logger.h"
#include "ssh/remote_runner.h"
#include "update/update.h"

namespace vorl::cmd {

inline constexpr const char* kServerKeyPath = "/etc/vorl/github-app.pem";
inline constexpr const char* kServerEnvPath = "/opt/vorl/.env";

/// What an installed server knows about itself, read over SSH.
struct serverCredentials {
  std::string privateKey;  ///< the GitHub App key, PEM
  std::string clientID;    ///< GITHUB_APP_CLIENT_ID
  /// VORL_PLATFORM_HOST: the name the platform answers to (its certificate's
  /// name); empty when the file has none.
  std::string platformHost;
};

/// The trimmed value of the first line of an environment file that, trimmed,
/// starts with "<name>="; nullopt when there is no such line.
std::optional<std::string> envFileValue(std::string_view text, std::string_view name);

/// Reads the key file and the environment file. Errors: "could not read
/// GitHub App private key from server ...", "could not read server .env file
/// ...", "GITHUB_APP_CLIENT_ID not found in server .env ...", and "server .env
/// has an invalid VORL_PLATFORM_HOST ..." for a value that is not a host name with
/// an optional port.
core::Result<serverCredentials> readServerCredentials(const core::Context& ctx, const ssh::RemoteRunner& r);

/// The installed release's version: /opt/vorl/version.json's "version" when
/// present and not empty, else /opt/vorl/package.json's (possibly empty),
/// else "unknown". Never fails.
std::string readRemoteVersion(const core::Context& ctx, const ssh::RemoteRunner& r);

/// A host name (labels of letters, digits and inner hyphens), optionally
/// followed by ":<port>" (1..65535).
bool validPlatformHost(std::string_view host);

/// "https://<host>/api/v1/health".
std::string healthURL(std::string_view host);

/// A yes/no question in the CLI's form theme; false with `abandoned` set
/// when the user left it.
/// `defaultNo`: the answer is No unless the user moves to Yes (a downgrade).
core::Result<bool> askUpdateQuestion(core::Output& out, const std::string& title,
                                     const std::string& description, bool& abandoned, bool defaultNo = false);
/// The vorl user's password ("Vorl user password", typed hidden); empty
/// with `abandoned` set when the user left the question.
core::Result<std::string> askVorlPassword(core::Output& out, const std::string& description, bool& abandoned);

/// The parts of the outside world the update reaches besides the server;
/// the defaults are the real ones, tests point them at stand-ins.
struct updateEnv {
  std::string releasesBaseURL{core::ReleasesBaseURL()};
  std::chrono::nanoseconds healthFirstWait = std::chrono::seconds(3);
  std::chrono::nanoseconds healthInterval = std::chrono::seconds(2);
  int healthProbes = 15;
  /// The running CLI's version, for the CLI's own update.
  std::string runningVersion{core::BuildVersion()};
  update::SelfUpdateOptions selfUpdate{};
};

/// Everything executeUpdate needs: the choices the command collected.
struct updateRun {
  const core::Context& ctx;  ///< ended by Ctrl+C or a termination request
  const ssh::RemoteRunner& runner;
  std::string host;        ///< as the user named the server (log directory)
  std::string healthHost;  ///< the platform's own name (health URL)
  std::string tarballURL;
  std::string checksumURL;
  bool verbose = false;
  std::string releaseToken;
  releases::Release release;
  std::string installedVersion;  ///< for the message of a failed update
  bool deploy = false;
  std::string password;  ///< the vorl user's; empty: not given
  bool repairSubuid = false;
  core::Output& out;
  const updateEnv& env;
  /// --json: the run's events go here, and its summary.
  struct jsonMode* json = nullptr;
};

/// Runs the update's steps under the step printer with the update log; the
/// first failing step ends it with an error that says what the server runs
/// now. Ends with the usage event, the summary, the CLI's own update and the
/// restart question when the host asks for one.
core::Status executeUpdate(updateRun& run);

/// The CLI's own update to `release`; reports its outcome and never fails.
void selfUpdateCLI(core::Output& out, const releases::Release& release, const std::string& token,
                   const std::string& version, const updateEnv& env);

struct serverUpdateOptions {
  bool json = false;  ///< events as JSON lines on standard output
  bool dryRun = false;
  bool verbose = false;
  std::string version;  ///< release tag; empty: the latest
};

/// The whole command: at most one argument ("[user@]host"; without one the
/// configured servers are offered).
core::Status runServerUpdate(core::Output& out, const std::vector<std::string>& args,
                             const serverUpdateOptions& o, const updateEnv& env = {},
                             const core::Context& ctx = {}, struct jsonMode* json = nullptr);

}  // namespace vorl::cmd
