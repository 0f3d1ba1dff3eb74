#include "steps/common.h"

#include <fmt/format.h>

#include <sstream>

#include "core/strings.h"
#include "ssh/file_commands.h"
#include "ssh/quote.h"

namespace vorl::steps {

core::Error Failed(std::string_view what, const remote::StepResult& r) {
  if (r.Err) return core::Error(fmt::format("{}: {}", what, r.Err->message()));
  const std::string err(core::TrimSpace(r.Stderr));
  if (err.empty()) return core::Error(fmt::format("{}: exit code {}", what, r.ExitCode));
  return core::Error(fmt::format("{}: exit code {}: {}", what, r.ExitCode, err));
}

core::Status Must(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                  const std::string& name, const std::string& command, bool sudo, std::string_view what) {
  const remote::StepResult res = remote::RunStep(ctx, r, name, command, sudo, false);
  log.StepResult(res);
  if (!res.Succeeded()) return core::Fail(Failed(what, res));
  return {};
}

core::Status WriteRootFile(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                           const std::string& name, const std::string& path, std::string_view content,
                           mode_t mode, std::string_view owner) {
  std::istringstream in{std::string(content)};
  const remote::StepResult res =
      remote::RunStepStreamWithStdin(ctx, r, name, ssh::WriteFileCommand(path, content.size(), mode, owner),
                                     true, false, in, [](std::string_view) {});
  log.StepResult(res);
  if (!res.Succeeded()) return core::Fail(Failed("writing " + path, res));
  return {};
}

std::optional<std::string> ReadRootFile(const core::Context& ctx, const ssh::RemoteRunner& r,
                                        const std::string& path) {
  auto out = remote::RunSudoContext(ctx, r, ssh::ReadFileCommand(path));
  if (!out || out->ExitCode != 0) return std::nullopt;
  return out->Stdout;
}

}  // namespace vorl::steps
