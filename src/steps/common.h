// What every provisioning step shares: the error built from the first
// command that did not succeed, a named command that must succeed, a command
// fed on its standard input, and files written whole as root (always, or
// only when they differ).
//
// A step takes the RemoteRunner seam and the run's Logger, prints nothing,
// logs every command it runs (Logger::StepResult) and is idempotent: run
// twice on the same host, the second run changes nothing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "remote/logger.h"
#include "remote/run_step.h"
#include "ssh/lines.h"
#include "ssh/remote_runner.h"

namespace vorl::steps {

/// "<what>: exit code N: <stderr>" (stderr trimmed; the part after the exit
/// code left out when there is none), or "<what>: <transport error>" when the
/// command could not be run.
core::Error Failed(std::string_view what, const remote::StepResult& r);

/// "<what>: exit code N" (standard error left out), or "<what>: <transport
/// error>" when the command could not be run.
core::Error FailedCode(std::string_view what, const remote::StepResult& r);

/// How a failed command is reported: Failed or FailedCode.
using FailureText = core::Error (*)(std::string_view what, const remote::StepResult& r);

/// Runs a named command (as root with `opts.sudo`), logs its result, and
/// fails with failure(what, result) unless it succeeded.
core::Status Must(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                  const std::string& name, const std::string& command, remote::StepOptions opts,
                  std::string_view what, FailureText failure = Failed);

/// As Must, with the command's output lines streamed to `onLine` (from two
/// threads at once) instead of collected: the error names the exit code only.
core::Status MustStream(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                        const std::string& name, const std::string& command, remote::StepOptions opts,
                        const ssh::LineFunc& onLine, std::string_view what);

/// Runs a named command as root with `input` on its standard input (never
/// recorded anywhere). The streaming call collects no output of its own, so
/// the lines of both streams are gathered into the result's Stderr (the
/// first kKeptOutput bytes) for the log and the error; `onLine`, when given,
/// sees each line too, from two threads at once. Not logged.
remote::StepResult RunWithInput(const core::Context& ctx, const ssh::RemoteRunner& r, const std::string& name,
                                const std::string& command, std::string_view input,
                                const ssh::LineFunc& onLine = {});
inline constexpr size_t kKeptOutput = 4096;

/// Replaces `path` as root with `content`, owned by `owner` ("user:group")
/// with `mode`: written to a private temporary file beside the target and
/// renamed over it, so the file is never half-written and never readable
/// with the wrong owner or mode. The content travels on standard input
/// (never in an argument or the log). Logged under `name`; a failure is
/// `failure(what, result)` with what the command printed as its standard
/// error, `what` being "writing <path>" when empty.
core::Status WriteRootFile(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                           const std::string& name, const std::string& path, std::string_view content,
                           mode_t mode, std::string_view owner = "root:root", std::string_view what = {},
                           FailureText failure = Failed);

/// Whether `path` holds exactly `content` with `mode` and `owner` (checked
/// as root: the mode and owner first, then the content, which never leaves
/// this process). Any doubt (no file, a failed probe) is "no".
bool InPlace(const core::Context& ctx, const ssh::RemoteRunner& r, const std::string& path,
             std::string_view content, mode_t mode, std::string_view owner = "root:root");

/// As WriteRootFile, unless the file is InPlace already: then it logs
/// "<path> is up to date" and changes nothing.
core::Status EnsureRootFile(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                            const std::string& name, const std::string& path, std::string_view content,
                            mode_t mode, std::string_view owner = "root:root", std::string_view what = {},
                            FailureText failure = Failed);

/// As WriteRootFile for a file in a directory that `user` controls: the
/// temporary file is created, written and renamed by `user` itself (the file
/// is then that user's, with its primary group), so root never opens,
/// changes or renames anything there, and a link the user planted as the
/// target, or in place of the temporary file between its write and its
/// rename, leads root nowhere.
core::Status WriteFileAs(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                         const std::string& name, std::string_view user, const std::string& path,
                         std::string_view content, mode_t mode, std::string_view what = {});

/// As WriteFileAs, unless the file is InPlace already (with `mode` and
/// `owner`): then it logs "<path> is up to date" and changes nothing.
core::Status EnsureFileAs(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                          const std::string& name, std::string_view user, const std::string& path,
                          std::string_view content, mode_t mode, std::string_view owner,
                          std::string_view what = {});

/// The file's content as root; "running cat: <transport error>" or
/// "cat <path>: exit code N: <stderr>" when it cannot be read.
core::Result<std::string> ReadRootFileChecked(const core::Context& ctx, const ssh::RemoteRunner& r,
                                              const std::string& path);

/// The file's content as root, or nullopt when it does not exist or cannot
/// be read (the difference does not matter to a step that rewrites it).
std::optional<std::string> ReadRootFile(const core::Context& ctx, const ssh::RemoteRunner& r,
                                        const std::string& path);

}  // namespace vorl::steps
