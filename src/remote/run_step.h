// Privilege escalation by text (sudoWrap) and the named remote commands of
// the provisioning steps (the RunStep family), each producing a StepResult
// that the step inspects and the install log records.
//
// Nothing here retries, sleeps or keeps a connection: every operation is one
// call on the RemoteRunner seam under the caller's context. None of the
// RunStep variants fails on its own; a command that could not be run at all
// is a StepResult with ExitCode -1 and Err set, and the caller decides.
#pragma once

#include <chrono>
#include <istream>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "ssh/lines.h"
#include "ssh/remote_runner.h"

namespace vorl::remote {

/// The command run as root: "sudo <command>" when it holds none of the shell
/// operators & | ; < >, otherwise "sudo sh -c '<command>'" with every single
/// quote written as '\'' so the whole command stays one argument of sh. No
/// other character is examined ("$(...)" alone keeps the plain prefix).
std::string sudoWrap(const std::string& command);

/// The outcome of one named remote command.
struct StepResult {
  std::string Name{};     ///< as the caller named it ("Create .data directory")
  std::string Command{};  ///< as the caller gave it, before any sudo wrapping
  bool Sudo = false;
  bool AllowFailure = false;  ///< counts as success whatever happened
  std::chrono::nanoseconds Duration{0};
  int ExitCode = 0;      ///< -1 when ssh could not run or the process died by a signal
  std::string Stdout{};  ///< collected output; empty for the streaming variants
  std::string Stderr{};
  std::optional<core::Error> Err{};  ///< the transport error, if any

  /// AllowFailure, or no transport error and exit code 0.
  bool Succeeded() const { return AllowFailure || (!Err && ExitCode == 0); }
};

// ---- Plain execution under sudo -------------------------------------------------

core::Result<ssh::CommandOutput> RunSudo(const core::Context& ctx, const ssh::RemoteRunner& r,
                                         const std::string& command);
core::Result<ssh::CommandOutput> RunSudo(const ssh::RemoteRunner& r, const std::string& command);
/// A yes/no probe as the connected user: true when the command ran and
/// exited with 0.
bool Check(const core::Context& ctx, const ssh::RemoteRunner& r, const std::string& command);
/// A yes/no probe under sudo: true when the command ran and exited with 0.
bool CheckSudo(const ssh::RemoteRunner& r, const std::string& command);
bool CheckSudo(const core::Context& ctx, const ssh::RemoteRunner& r, const std::string& command);

// ---- Named steps -----------------------------------------------------------------
// Each spelling without a context runs under a background context.

/// How a named command runs; the defaults run it as the connected user and
/// judge it by its exit code.
struct StepOptions {
  bool sudo = false;          ///< as root, through sudoWrap
  bool allowFailure = false;  ///< the result counts as success whatever happened
};

/// Runs the command with both streams collected into the result.
StepResult RunStep(const core::Context& ctx, const ssh::RemoteRunner& r, const std::string& name,
                   const std::string& command, StepOptions opts = {});
StepResult RunStep(const ssh::RemoteRunner& r, const std::string& name, const std::string& command,
                   StepOptions opts = {});

/// Streams every output line to `onLine`, which is called for both streams,
/// from two threads at once: it must tolerate concurrent calls.
StepResult RunStepStream(const core::Context& ctx, const ssh::RemoteRunner& r, const std::string& name,
                         const std::string& command, StepOptions opts, const ssh::LineFunc& onLine);
StepResult RunStepStream(const ssh::RemoteRunner& r, const std::string& name, const std::string& command,
                         StepOptions opts, const ssh::LineFunc& onLine);

/// As RunStepStream under a forced remote pseudo-terminal (for programs that
/// only show progress on a terminal); the lines arrive on the calling thread.
StepResult RunStepStreamPty(const core::Context& ctx, const ssh::RemoteRunner& r, const std::string& name,
                            const std::string& command, StepOptions opts, const ssh::LineFunc& onLine);
StepResult RunStepStreamPty(const ssh::RemoteRunner& r, const std::string& name, const std::string& command,
                            StepOptions opts, const ssh::LineFunc& onLine);

/// As RunStepStream with `input` as the command's standard input: the way a
/// password reaches `sudo -S` or `chpasswd`. A caller feeding sudo a
/// password builds the whole "sudo -S ..." command itself and leaves
/// `opts.sudo` off. The input is never recorded anywhere.
StepResult RunStepStreamWithStdin(const core::Context& ctx, const ssh::RemoteRunner& r,
                                  const std::string& name, const std::string& command, StepOptions opts,
                                  std::istream& input, const ssh::LineFunc& onLine);
StepResult RunStepStreamWithStdin(const ssh::RemoteRunner& r, const std::string& name,
                                  const std::string& command, StepOptions opts, std::istream& input,
                                  const ssh::LineFunc& onLine);

/// Elapsed time for logs and progress lines: "999ms" below a second
/// (truncated), "1.5s" below a minute, else "62m3s" (no hour unit).
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vorl::remote
