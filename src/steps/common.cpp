/*
 * Runs commands on the remote host and turns each outcome into a Status or Result that a
 * provisioning step can return. A command goes through RunStep, or through RunWithInput when it
 * needs content on standard input, and its result is logged before the success check, so failures
 * reach the log as well. The Ensure functions ask InPlace first and call their Write counterpart
 * only on a mismatch. InPlace reads the file through ReadRootFile, which is ReadRootFileChecked
 * with the error dropped. Nothing is remembered between calls: the host's own files are the only
 * state.
 */
#include "steps/common.h"

#include <fmt/format.h>

#include <mutex>
#include <span>
#include <spanstream>

#include "core/strings.h"
#include "ssh/file_commands.h"
#include "ssh/quote.h"

namespace vorl::steps {

// Err is tested first, so the exit code is reported only for a command that ran. For example,
// "creating /etc/vorl" with exit code 1 and "denied\n" on stderr becomes "creating /etc/vorl: exit
// code 1: denied".
core::Error Failed(std::string_view what, const remote::StepResult& r) {
  if (r.Err) return core::Error(fmt::format("{}: {}", what, r.Err->message()));
  const std::string err(core::TrimSpace(r.Stderr));
  if (err.empty()) return core::Error(fmt::format("{}: exit code {}", what, r.ExitCode));
  return core::Error(fmt::format("{}: exit code {}: {}", what, r.ExitCode, err));
}

core::Error FailedCode(std::string_view what, const remote::StepResult& r) {
  if (r.Err) return core::Error(fmt::format("{}: {}", what, r.Err->message()));
  return core::Error(fmt::format("{}: exit code {}", what, r.ExitCode));
}

core::Status Must(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                  const std::string& name, const std::string& command, remote::StepOptions opts,
                  std::string_view what, FailureText failure) {
  const remote::StepResult res = remote::RunStep(ctx, r, name, command, opts);
  log.StepResult(res);
  if (!res.Succeeded()) return core::Fail(failure(what, res));
  return {};
}

core::Status MustStream(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                        const std::string& name, const std::string& command, remote::StepOptions opts,
                        const ssh::LineFunc& onLine, std::string_view what) {
  const remote::StepResult res = remote::RunStepStream(ctx, r, name, command, opts, onLine);
  log.StepResult(res);
  if (!res.Succeeded()) return core::Fail(Failed(what, res));
  return {};
}

remote::StepResult RunWithInput(const core::Context& ctx, const ssh::RemoteRunner& r, const std::string& name,
                                const std::string& command, std::string_view input,
                                const ssh::LineFunc& onLine) {
  // The stream reads the caller's bytes in place, so `input` must stay alive until the run
  // returns. The length comes from the view, so NUL bytes pass through.
  std::ispanstream in(std::span<const char>(input.data(), input.size()));
  // Guards `output` only. `onLine` is called outside the lock and has to do its own locking.
  std::mutex mu;
  std::string output;
  remote::StepResult res =
      remote::RunStepStreamWithStdin(ctx, r, name, command, {.sudo = true}, in, [&](std::string_view line) {
        if (onLine) onLine(line);
        std::lock_guard lock(mu);
        // The limit is tested before the append, so lines are kept whole: at 4090 bytes a 100-byte
        // line still goes in, making 4191, and later lines are dropped.
        if (output.size() < kKeptOutput) output.append(line).push_back('\n');
      });
  res.Stderr = std::move(output);
  return res;
}

core::Status WriteRootFile(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                           const std::string& name, const std::string& path, std::string_view content,
                           mode_t mode, std::string_view owner, std::string_view what, FailureText failure) {
  const remote::StepResult res =
      RunWithInput(ctx, r, name, ssh::WriteFileCommand(path, content.size(), mode, owner), content);
  log.StepResult(res);
  if (res.Succeeded()) return {};
  return core::Fail(failure(what.empty() ? "writing " + path : std::string(what), res));
}

bool InPlace(const core::Context& ctx, const ssh::RemoteRunner& r, const std::string& path,
             std::string_view content, mode_t mode, std::string_view owner) {
  // stat prints the mode in octal without a leading zero, as {:o} does, so 0600 is compared as
  // "600 vorl:vorl". Without -L it describes a symbolic link itself, whose mode on Linux is 777,
  // so a link does not pass for a 0600 file.
  auto attrs = remote::RunSudo(ctx, r, "stat -c '%a %U:%G' " + ssh::ShellQuote(path));
  if (!attrs || attrs->ExitCode != 0 ||
      core::TrimSpace(attrs->Stdout) != fmt::format("{:o} {}", static_cast<unsigned>(mode), owner))
    return false;
  // An unreadable file gives nullopt, which equals no string, not even an empty `content`.
  return ReadRootFile(ctx, r, path) == content;
}

core::Status EnsureRootFile(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                            const std::string& name, const std::string& path, std::string_view content,
                            mode_t mode, std::string_view owner, std::string_view what, FailureText failure) {
  if (InPlace(ctx, r, path, content, mode, owner)) {
    log.Info("{} is up to date", path);
    return {};
  }
  return WriteRootFile(ctx, r, log, name, path, content, mode, owner, what, failure);
}

core::Status WriteFileAs(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                         const std::string& name, std::string_view user, const std::string& path,
                         std::string_view content, mode_t mode, std::string_view what) {
  // The write command is quoted into one argument of an inner sh, so its shell operators are
  // carried out as `user`. Unquoted, root's outer shell would act on them before runuser switched
  // users.
  const std::string command = "runuser -u " + ssh::ShellQuote(user) + " -- sh -c " +
                              ssh::ShellQuote(ssh::WriteFileCommand(path, content.size(), mode));
  const remote::StepResult res = RunWithInput(ctx, r, name, command, content);
  log.StepResult(res);
  if (res.Succeeded()) return {};
  return core::Fail(Failed(what.empty() ? "writing " + path : std::string(what), res));
}

// `owner` is used only for the comparison and is not passed on to WriteFileAs. It must therefore
// name what a write by `user` produces, or every run finds a mismatch and writes again.
core::Status EnsureFileAs(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                          const std::string& name, std::string_view user, const std::string& path,
                          std::string_view content, mode_t mode, std::string_view owner,
                          std::string_view what) {
  if (InPlace(ctx, r, path, content, mode, owner)) {
    log.Info("{} is up to date", path);
    return {};
  }
  return WriteFileAs(ctx, r, log, name, user, path, content, mode, what);
}

core::Result<std::string> ReadRootFileChecked(const core::Context& ctx, const ssh::RemoteRunner& r,
                                              const std::string& path) {
  auto out = remote::RunSudo(ctx, r, ssh::ReadFileCommand(path));
  if (!out) return core::Fail(core::Wrap("running cat", out.error()));
  if (out->ExitCode != 0)
    return core::Fail(
        core::NewError("cat {}: exit code {}: {}", path, out->ExitCode, core::TrimSpace(out->Stderr)));
  return std::move(out->Stdout);
}

std::optional<std::string> ReadRootFile(const core::Context& ctx, const ssh::RemoteRunner& r,
                                        const std::string& path) {
  auto text = ReadRootFileChecked(ctx, r, path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace vorl::steps
