#include "fake_remote_runner.h"

#include <fmt/format.h>

#include <iterator>

#include "ssh/lines.h"
#include "ssh/quote.h"

namespace vorl::sshtest {

FakeRemoteRunner& FakeRemoteRunner::When(Matcher match, FakeAnswer answer, int times) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{std::move(match), std::move(answer), times});
  return *this;
}

FakeRemoteRunner& FakeRemoteRunner::On(const std::string& command, ssh::CommandOutput out, int times) {
  return When([command](const std::string& c) { return c == command; }, {std::move(out), {}}, times);
}

FakeRemoteRunner& FakeRemoteRunner::OnPrefix(const std::string& prefix, ssh::CommandOutput out, int times) {
  return When([prefix](const std::string& c) { return c.rfind(prefix, 0) == 0; }, {std::move(out), {}}, times);
}

FakeRemoteRunner& FakeRemoteRunner::OnContains(const std::string& needle, ssh::CommandOutput out, int times) {
  return When([needle](const std::string& c) { return c.find(needle) != std::string::npos; }, {std::move(out), {}},
              times);
}

FakeRemoteRunner& FakeRemoteRunner::OnRegex(const std::string& pattern, ssh::CommandOutput out, int times) {
  std::regex re(pattern);
  return When([re](const std::string& c) { return std::regex_search(c, re); }, {std::move(out), {}}, times);
}

FakeRemoteRunner& FakeRemoteRunner::SetDefault(ssh::CommandOutput out) {
  std::lock_guard lock(mu_);
  default_ = std::move(out);
  return *this;
}

void FakeRemoteRunner::SetFile(const std::string& path, std::string content) {
  std::lock_guard lock(mu_);
  files_[path] = std::move(content);
}

std::optional<std::string> FakeRemoteRunner::File(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::optional<mode_t> FakeRemoteRunner::FileMode(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = modes_.find(path);
  if (it == modes_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeCall> FakeRemoteRunner::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeRemoteRunner::Commands() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.command);
  return out;
}

void FakeRemoteRunner::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

std::optional<FakeAnswer> FakeRemoteRunner::record(FakeCall call) const {
  std::lock_guard lock(mu_);
  std::optional<FakeAnswer> found;
  for (auto& r : rules_) {
    if (r.remaining == 0 || !r.match(call.command)) continue;
    if (r.remaining > 0) --r.remaining;
    found = r.answer;
    break;
  }
  calls_.push_back(std::move(call));
  return found;
}

FakeAnswer FakeRemoteRunner::answerFor(FakeCall call) const {
  auto a = record(std::move(call));
  if (a) return *a;
  std::lock_guard lock(mu_);
  return FakeAnswer{default_, {}};
}

core::Result<ssh::CommandOutput> FakeRemoteRunner::Run(const std::string& command) const {
  auto a = answerFor({FakeCall::Kind::Run, command, "", "", 0});
  if (a.error) return core::Fail(core::Wrap("running command", *a.error));
  return a.output;
}

core::Result<ssh::CommandOutput> FakeRemoteRunner::RunContext(const core::Context& ctx,
                                                              const std::string& command) const {
  auto a = answerFor({FakeCall::Kind::RunContext, command, "", "", 0});
  if (ctx.Done()) return core::Fail(ctx.Err());
  if (a.error) return core::Fail(core::Wrap("running command", *a.error));
  return a.output;
}

core::Result<int> FakeRemoteRunner::stream(FakeCall call, const ssh::LineFunc& onStdout,
                                           const ssh::LineFunc& onStderr, bool merged) const {
  auto a = answerFor(std::move(call));
  if (a.error) return core::Fail(core::Wrap("starting command", *a.error));
  ssh::LineSplitter out(onStdout);
  out.Feed(a.output.Stdout);
  out.Finish();
  ssh::LineSplitter err(merged ? onStdout : onStderr);
  err.Feed(a.output.Stderr);
  err.Finish();
  return a.output.ExitCode;
}

core::Result<int> FakeRemoteRunner::RunStream(const std::string& command, const ssh::LineFunc& onStdout,
                                              const ssh::LineFunc& onStderr) const {
  return stream({FakeCall::Kind::RunStream, command, "", "", 0}, onStdout, onStderr, false);
}

core::Result<int> FakeRemoteRunner::RunStreamWithStdin(const std::string& command, std::istream& input,
                                                       const ssh::LineFunc& onStdout,
                                                       const ssh::LineFunc& onStderr) const {
  std::string in((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  return stream({FakeCall::Kind::RunStreamWithStdin, command, "", std::move(in), 0}, onStdout, onStderr, false);
}

core::Result<int> FakeRemoteRunner::RunStreamPty(const std::string& command, const ssh::LineFunc& onLine) const {
  return stream({FakeCall::Kind::RunStreamPty, command, "", "", 0}, onLine, onLine, true);
}

core::Result<int> FakeRemoteRunner::RunStreamPtyContext(const core::Context& ctx, const std::string& command,
                                                        const ssh::LineFunc& onLine) const {
  if (ctx.Done()) {
    record({FakeCall::Kind::RunStreamPtyContext, command, "", "", 0});
    return core::Fail(ctx.Err());
  }
  return stream({FakeCall::Kind::RunStreamPtyContext, command, "", "", 0}, onLine, onLine, true);
}

core::Status FakeRemoteRunner::UploadReader(const std::string& remotePath, std::istream& input) const {
  std::string in((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  auto a = answerFor({FakeCall::Kind::UploadReader, "cat > " + ssh::ShellQuote(remotePath), remotePath, in, 0});
  if (a.error)
    return core::Fail(core::Errorf(*a.error, "uploading to {}: {}: {}", remotePath, a.error->message(), ""));
  if (a.output.ExitCode != 0)
    return core::Fail(core::NewError("uploading to {}: exit status {}: {}", remotePath, a.output.ExitCode,
                                     a.output.Stderr));
  std::lock_guard lock(mu_);
  files_[remotePath] = std::move(in);
  return core::Ok();
}

core::Status FakeRemoteRunner::WriteFile(const std::string& remotePath, std::string_view content,
                                         mode_t mode) const {
  const std::string q = ssh::ShellQuote(remotePath);
  std::string command = fmt::format("cat > {} && chmod {:o} {}", q, static_cast<unsigned>(mode), q);
  auto a = answerFor({FakeCall::Kind::WriteFile, command, remotePath, std::string(content), mode});
  if (a.error)
    return core::Fail(core::Errorf(*a.error, "writing file {}: {}: {}", remotePath, a.error->message(), ""));
  if (a.output.ExitCode != 0)
    return core::Fail(core::NewError("writing file {}: exit status {}: {}", remotePath, a.output.ExitCode,
                                     a.output.Stderr));
  std::lock_guard lock(mu_);
  files_[remotePath] = std::string(content);
  modes_[remotePath] = mode;
  return core::Ok();
}

core::Result<std::string> FakeRemoteRunner::ReadFile(const std::string& remotePath) const {
  auto a = record({FakeCall::Kind::ReadFile, "cat " + ssh::ShellQuote(remotePath), remotePath, "", 0});
  if (a) {
    if (a->error)
      return core::Fail(core::Errorf(*a->error, "reading file {}: {}", remotePath, a->error->message()));
    if (a->output.ExitCode != 0)
      return core::Fail(core::NewError("reading file {}: exit code {}: {}", remotePath, a->output.ExitCode,
                                       a->output.Stderr));
    return a->output.Stdout;
  }
  std::lock_guard lock(mu_);
  auto it = files_.find(remotePath);
  if (it == files_.end())
    return core::Fail(core::NewError("reading file {}: exit code 1: cat: {}: No such file or directory\n",
                                     remotePath, remotePath));
  return it->second;
}

}  // namespace vorl::sshtest
