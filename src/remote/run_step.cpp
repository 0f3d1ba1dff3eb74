/*
 * Runs commands on a host through the RemoteRunner and turns their outcome into a StepResult. A
 * named variant records the request with begin, starts the clock, lets remoteCommand add sudo if
 * asked, makes one runner call and stores the exit code or error. RunStep also keeps the output,
 * while the streaming variants pass lines to the callback and share finishStream. RunSudo, Check
 * and CheckSudo skip the StepResult, and the overloads without a context forward to those with
 * one.
 */
#include "remote/run_step.h"

#include <functional>
#include <string_view>

#include "core/gofmt.h"

namespace vorl::remote {
namespace {

using Clock = std::chrono::steady_clock;

// A callback that may be called even when the caller passed none.
ssh::LineFunc orNothing(const ssh::LineFunc& f) {
  if (f) return f;
  return [](std::string_view) {};
}

// Fills only what is known before the run. ExitCode still has its default 0 here, so Succeeded()
// means nothing until the outcome is stored.
StepResult begin(const std::string& name, const std::string& command, StepOptions opts) {
  StepResult res;
  res.Name = name;
  res.Command = command;
  res.Sudo = opts.sudo;
  res.AllowFailure = opts.allowFailure;
  return res;
}

// What goes over the wire: the command, wrapped when it runs as root.
std::string remoteCommand(const std::string& command, StepOptions opts) {
  return opts.sudo ? sudoWrap(command) : command;
}

// Fills the result of a streaming variant from the exit code or error.
StepResult finishStream(StepResult res, Clock::time_point start, const core::Result<int>& code) {
  res.Duration = Clock::now() - start;
  if (code) {
    res.ExitCode = *code;
  } else {
    // Replaces the default 0, so code that looks only at ExitCode does not take a failed transport
    // for success.
    res.ExitCode = -1;
    res.Err = code.error();
  }
  return res;
}

}  // namespace

std::string sudoWrap(const std::string& command) {
  // sudo covers only the first simple command: in "sudo a && b" the shell runs b as the connected
  // user, and in "sudo echo x > f" that user opens f. Handing the whole text to a root sh avoids
  // both.
  if (command.find_first_of("&|;<>") == std::string::npos) return "sudo " + command;
  std::string quoted;
  quoted.reserve(command.size() + 16);
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
  // quote and reopens it: echo 'a' > f becomes sudo sh -c 'echo '\''a'\'' > f'.
  for (char c : command) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return "sudo sh -c '" + quoted + "'";
}

core::Result<ssh::CommandOutput> RunSudo(const core::Context& ctx, const ssh::RemoteRunner& r,
                                         const std::string& command) {
  return r.Run(ctx, sudoWrap(command));
}

core::Result<ssh::CommandOutput> RunSudo(const ssh::RemoteRunner& r, const std::string& command) {
  return RunSudo(core::Context::Background(), r, command);
}

bool Check(const core::Context& ctx, const ssh::RemoteRunner& r, const std::string& command) {
  auto out = r.Run(ctx, command);
  // The result is tested before ExitCode is read. A connection failure gives false just like a
  // non-zero exit, so a caller cannot tell "no" from "could not ask".
  return out && out->ExitCode == 0;
}

bool CheckSudo(const core::Context& ctx, const ssh::RemoteRunner& r, const std::string& command) {
  // Wraps the text itself, so callers pass the bare command; one that already starts with sudo
  // would be run through sudo twice.
  return Check(ctx, r, sudoWrap(command));
}

bool CheckSudo(const ssh::RemoteRunner& r, const std::string& command) {
  return CheckSudo(core::Context::Background(), r, command);
}

StepResult RunStep(const core::Context& ctx, const ssh::RemoteRunner& r, const std::string& name,
                   const std::string& command, StepOptions opts) {
  StepResult res = begin(name, command, opts);
  const auto start = Clock::now();
  auto out = r.Run(ctx, remoteCommand(command, opts));
  res.Duration = Clock::now() - start;
  // A command that ran and exited with 3 lands here, with ExitCode 3 and no Err; Err is set only
  // when the runner returned an error.
  if (out) {
    res.ExitCode = out->ExitCode;
    res.Stdout = std::move(out->Stdout);
    res.Stderr = std::move(out->Stderr);
  } else {
    res.ExitCode = -1;
    res.Err = out.error();
  }
  return res;
}

StepResult RunStep(const ssh::RemoteRunner& r, const std::string& name, const std::string& command,
                   StepOptions opts) {
  return RunStep(core::Context::Background(), r, name, command, opts);
}

StepResult RunStepStream(const core::Context& ctx, const ssh::RemoteRunner& r, const std::string& name,
                         const std::string& command, StepOptions opts, const ssh::LineFunc& onLine) {
  StepResult res = begin(name, command, opts);
  const auto start = Clock::now();
  // One callable serves both streams, so the callback cannot tell stdout from stderr.
  const auto cb = orNothing(onLine);
  // The lines are not kept: Stderr stays empty, and a failed step logged through
  // Logger::StepResult has no [STDERR] line. Callers wanting the text must collect it in the
  // callback.
  auto code = r.RunStream(ctx, remoteCommand(command, opts), cb, cb);
  return finishStream(std::move(res), start, code);
}

StepResult RunStepStream(const ssh::RemoteRunner& r, const std::string& name, const std::string& command,
                         StepOptions opts, const ssh::LineFunc& onLine) {
  return RunStepStream(core::Context::Background(), r, name, command, opts, onLine);
}

StepResult RunStepStreamPty(const core::Context& ctx, const ssh::RemoteRunner& r, const std::string& name,
                            const std::string& command, StepOptions opts, const ssh::LineFunc& onLine) {
  StepResult res = begin(name, command, opts);
  const auto start = Clock::now();
  // Takes a single callback because a pseudo-terminal merges stdout and stderr into one stream.
  auto code = r.RunStreamPty(ctx, remoteCommand(command, opts), orNothing(onLine));
  return finishStream(std::move(res), start, code);
}

StepResult RunStepStreamPty(const ssh::RemoteRunner& r, const std::string& name, const std::string& command,
                            StepOptions opts, const ssh::LineFunc& onLine) {
  return RunStepStreamPty(core::Context::Background(), r, name, command, opts, onLine);
}

StepResult RunStepStreamWithStdin(const core::Context& ctx, const ssh::RemoteRunner& r,
                                  const std::string& name, const std::string& command, StepOptions opts,
                                  std::istream& input, const ssh::LineFunc& onLine) {
  StepResult res = begin(name, command, opts);
  const auto start = Clock::now();
  const auto cb = orNothing(onLine);
  // The input is passed by reference and must stay valid until this returns; only the command
  // text, never the input, enters the result.
  auto code = r.RunStreamWithStdin(ctx, remoteCommand(command, opts), input, cb, cb);
  return finishStream(std::move(res), start, code);
}

StepResult RunStepStreamWithStdin(const ssh::RemoteRunner& r, const std::string& name,
                                  const std::string& command, StepOptions opts, std::istream& input,
                                  const ssh::LineFunc& onLine) {
  return RunStepStreamWithStdin(core::Context::Background(), r, name, command, opts, input, onLine);
}

// Also used for the [DONE] and [FAIL] lines of the log, so a change here alters their text too.
std::string FormatDuration(std::chrono::nanoseconds d) { return core::FormatShortDuration(d); }

}  // namespace vorl::remote
