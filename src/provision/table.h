// The provisioning engine's step tables. A flow (server install, CI runner,
// server update) is one ordered table of rows; the plan, the dry run, the
// resume decisions, what the state file records and the run itself are all
// derived from it, so nothing else lists steps.
//
// A row names the answers its step consumes. That drives the resume rule:
//   - a step that consumes a secret runs on every attempt (the wizard asks
//     for secrets again, so a resumed run must apply the new ones);
//   - a step that consumes other answers runs again when they differ from
//     the ones it last ran with (their fingerprint is kept in the state);
//   - a step that feeds a value to a step that runs, runs too;
//   - every other step is skipped once done.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/output.h"
#include "installstate/installstate.h"
#include "releases/releases.h"
#include "remote/install_config.h"
#include "remote/logger.h"
#include "ssh/lines.h"
#include "ssh/remote_runner.h"
#include "steps/incus.h"
#include "steps/mode.h"
#include "steps/verify.h"

namespace vorl::provision {

/// Which modes a row runs in (a bit per Mode).
using ModeSet = uint8_t;
constexpr ModeSet Bit(steps::Mode m) { return static_cast<ModeSet>(1u << static_cast<unsigned>(m)); }
inline constexpr ModeSet kAllModes =
    Bit(steps::Mode::Public) | Bit(steps::Mode::Tailscale) | Bit(steps::Mode::CI);
inline constexpr ModeSet kServerModes = Bit(steps::Mode::Public) | Bit(steps::Mode::Tailscale);

enum class Flow : uint8_t { Install, CIRunner, Update };

/// What a step can consume. The secrets are never stored or fingerprinted.
enum class Answer : uint8_t {
  // Non-secret answers: a change re-runs the steps that consume them.
  Mode,
  Hostname,
  Domain,
  AdminUser,
  BaseImage,
  Release,
  App,  ///< the GitHub App's id and client id
  PlatformHost,
  RunnerRepo,
  // Secrets: the steps that consume one run on every attempt.
  VorlPassword,
  AppSecret,  ///< the app's client secret and private key
  SessionPassword,
  RunnerToken,
  // Values one step hands to a later one in the same run.
  ImageFingerprints,
};
bool IsSecret(Answer a);

/// Everything the steps of a flow read: the answers (secret and not), the
/// release, and what steps hand each other within one run.
struct Inputs {
  steps::Mode mode = steps::Mode::Public;
  remote::InstallConfig cfg;
  releases::Release release;
  std::string tarballURL;
  std::string checksumURL;
  std::string releaseToken;  ///< secret, never consumed as an answer
  std::string sshUser;
  int sshPort = 0;  ///< the port the command connected on (0: the default)
  std::string runnerRepo;
  std::string runnerToken;  ///< secret
  // Server update only.
  std::string updatePassword;  ///< secret: the vorl user's, for sudo
  bool repairSubuid = false;
  bool deploy = false;
  std::string healthHost;
  struct HealthWait {
    std::chrono::nanoseconds first = std::chrono::seconds(3);
    std::chrono::nanoseconds interval = std::chrono::seconds(2);
    int probes = 15;
  } health;

  /// Opens a new SSH connection to the installed gateway the way the
  /// operator will connect afterwards and runs a trivial command; an error
  /// says why it was refused. Unset: no such check (tests of the engine).
  std::function<core::Status(const core::Context&)> gatewayLogin;
  /// Records the gateway's public host key for the host's names, so the
  /// next connection to port 22 meets the key it expects.
  std::function<core::Status(const std::string& publicKey)> pinGatewayKey;
  /// Puts back the host keys pinGatewayKey replaced (nothing when it did not
  /// run): port 22 leads to the system sshd again.
  std::function<core::Status()> unpinGatewayKey;

  // Handed from step to step.
  std::vector<steps::ImageFingerprint> fingerprints;
  std::vector<steps::VerificationResult> verification;
  bool tailscaleConnected = false;
  /// The system sshd's units the lockdown turned off in this run, for its
  /// undo to turn on again.
  std::vector<std::string> sshUnitsStopped;

  /// The non-secret answer `a` as text ("" for secrets).
  std::string AnswerText(Answer a) const;
};

/// What a step function gets: the run's context, the host, the log, the
/// output-line callback and the inputs. `out` is for the rare step that
/// must show something itself (the Tailscale login URL).
struct Env {
  const core::Context& ctx;
  const ssh::RemoteRunner& remote;
  const remote::Logger& log;
  ssh::LineFunc onLine;
  Inputs& in;
  core::Output& out;
};

using StepFn = std::function<core::Status(Env&)>;

/// One row of a flow's table.
struct Step {
  std::string id;     ///< stable, never shown
  std::string label;  ///< shown while running; the state file's key
  std::string group;
  ModeSet modes = kAllModes;
  std::vector<Answer> consumes{};
  std::vector<Answer> provides{};
  StepFn run;
  /// The label is built from the inputs (e.g. "Admin SSH keys for root").
  std::function<std::string(const Inputs&)> dynamicLabel{};
  /// The row is neither run nor shown unless this holds (e.g. a host name
  /// that does not change). Decided from the answers only.
  std::function<bool(const Inputs&)> when{};
  /// Checked on the host just before the step would run: a reason makes
  /// it shown as skipped with that reason and recorded as done.
  std::function<std::optional<std::string>(Env&)> skipIf{};
  /// The step prints while it runs, so its line is not animated.
  bool printsWhileRunning = false;
  /// Not resumable: runs every time (server update has no state).
  bool noState = false;
  /// How a plan that lists every step names it, when not by its label
  /// (e.g. "UFW firewall (CI — port 22 only)").
  std::function<std::string(const Inputs&)> planLabel{};
  /// Rows with the same block name stand or fall together: when one of them
  /// fails (or is interrupted), the block's rows done before it are undone,
  /// last first, and no longer recorded, so the host is as it was before
  /// the block and a later run can still reach it to finish.
  std::string block{};
  StepFn undo{};
  /// The row's own failure runs its undo too: the row may have done its work
  /// (or part of it) before it failed, say a redirect in place when the
  /// connection dropped. Only for an undo that is right whatever the row got
  /// to.
  bool undoIfFailed = false;
  /// Ids of earlier steps whose work this step corrects or completes: when
  /// one of them runs again, so does this one (the CI sudoers drop-in takes
  /// vorl out of the sudo group that the user step puts it in).
  std::vector<std::string> after{};

  std::string Label(const Inputs& in) const { return dynamicLabel ? dynamicLabel(in) : label; }
};

using Table = std::vector<Step>;

/// The table of a flow, every mode's rows included.
const Table& InstallTable();
const Table& CIRunnerTable();
const Table& UpdateTable();
const Table& TableOf(Flow f);

/// The rows a run in `in.mode` takes, in order (mode and `when` applied).
std::vector<const Step*> Applicable(const Table& t, const Inputs& in);

/// The fingerprint of the non-secret answers `s` consumes ("" when it
/// consumes none): a SHA-256 over their texts, so the state never holds
/// more than that.
std::string AnswerFingerprint(const Step& s, const Inputs& in);

/// What a run does with one applicable row.
enum class Action : uint8_t { Run, SkipCompleted };
struct Decision {
  const Step* step;
  std::string label;
  Action action;
  std::string why;  ///< for Run on a completed step: "secret", "answers changed", "feeds <label>"
};

/// The resume decisions for `in` against `state` (null: nothing done yet),
/// in run order. A step the state records as completed is skipped unless it
/// consumes a secret, its answers' fingerprint differs from the one it ran
/// with, or it provides a value a step that runs consumes.
std::vector<Decision> Decide(const Table& t, const Inputs& in, const installstate::InstallState* state);

/// A state written before fingerprints were kept: every completed step that
/// has none gets the fingerprint of the answers the state itself holds
/// (those it last ran with). Call right after loading, before the state's
/// answers are replaced by the new ones.
void AdoptLegacyState(const Table& t, installstate::InstallState& state, steps::Mode mode,
                      const std::string& sshUser);

/// Copies the answers a state keeps (never a secret) from `in`.
void SaveAnswers(const Inputs& in, installstate::InstallState& state);

/// Whether a health answer (surrounding white space allowed) is JSON whose
/// data.status is "ok" and whose data.version is exactly `version`.
bool HealthReportsVersion(std::string_view body, std::string_view version);

/// The answers a saved state holds, as inputs (for fingerprints).
Inputs InputsFromSaved(const installstate::InstallState& state, steps::Mode mode, const std::string& sshUser);

}  // namespace vorl::provision
