// What every provisioning step shares: the error built from the first
// command that did not succeed, a named command that must succeed, and
// root-owned files written whole.
//
// A step takes the RemoteRunner seam and the run's Logger, prints nothing,
// logs every command it runs (Logger::StepResult) and is idempotent: run
// twice on the same host, the second run changes nothing.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "remote/logger.h"
#include "remote/run_step.h"
#include "ssh/remote_runner.h"

namespace vorl::steps {

/// "<what>: exit code N: <stderr>" (stderr trimmed; the part after the exit
/// code left out when there is none), or "<what>: <transport error>" when the
/// command could not be run.
core::Error Failed(std::string_view what, const remote::StepResult& r);

/// Runs a named command (as root when `sudo`), logs its result, and fails
/// with Failed(what, result) unless it succeeded.
core::Status Must(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                  const std::string& name, const std::string& command, bool sudo, std::string_view what);

/// Replaces `path` as root with `content`, owned by `owner` ("user:group")
/// with `mode`: written to a private temporary file beside the target and
/// renamed over it, so the file is never half-written and never readable
/// with the wrong owner or mode. The content travels on standard input
/// (never in an argument or the log). Logged under `name`.
core::Status WriteRootFile(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                           const std::string& name, const std::string& path, std::string_view content,
                           mode_t mode, std::string_view owner = "root:root");

/// The file's content as root, or nullopt when it does not exist or cannot
/// be read (the difference does not matter to a step that rewrites it).
std::optional<std::string> ReadRootFile(const core::Context& ctx, const ssh::RemoteRunner& r,
                                        const std::string& path);

}  // namespace vorl::steps
