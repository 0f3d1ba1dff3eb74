/*
 * Answers remote commands from scripted rules and a map of files held in memory, without running
 * anything. Each operation builds a FakeCall and passes it to record(), which logs it and picks a
 * rule; most go through answerFor(), which adds the default answer and the context handling, while
 * reads fall back to the stored files. The operation then turns the answer into its own result
 * type. One mutex guards rules, calls, files and modes, and is held only for short steps, so a
 * hanging call does not block the others.
 */
#include "fake_remote_runner.h"

#include <iterator>

#include "ssh/file_commands.h"
#include "ssh/lines.h"

namespace vorl::sshtest {

FakeRemoteRunner& FakeRemoteRunner::When(Matcher match, FakeAnswer answer, int times) {
  std::lock_guard lock(mu_);
  // Rules are tried in the order they were added, so a specific rule must be added before a
  // broader one that also matches.
  rules_.push_back(Rule{std::move(match), std::move(answer), times});
  return *this;
}

FakeRemoteRunner& FakeRemoteRunner::On(const std::string& command, ssh::CommandOutput out, int times) {
  // The shorthand forms take no lock themselves: When() locks the mutex, which is not recursive.
  return When([command](const std::string& c) { return c == command; }, {std::move(out), {}}, times);
}

FakeRemoteRunner& FakeRemoteRunner::OnPrefix(const std::string& prefix, ssh::CommandOutput out, int times) {
  // Searching backwards from position 0 can only match at the start, so this is a prefix test that
  // does not scan the rest of the command.
  return When([prefix](const std::string& c) { return c.rfind(prefix, 0) == 0; }, {std::move(out), {}},
              times);
}

FakeRemoteRunner& FakeRemoteRunner::OnContains(const std::string& needle, ssh::CommandOutput out, int times) {
  return When([needle](const std::string& c) { return c.find(needle) != std::string::npos; },
              {std::move(out), {}}, times);
}

FakeRemoteRunner& FakeRemoteRunner::OnRegex(const std::string& pattern, ssh::CommandOutput out, int times) {
  // The pattern is compiled once, so a malformed one throws while the test is set up and not in a
  // later call. The search matches anywhere in the command; use ^ and $ to pin it to the whole
  // text.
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

// Only WriteFile records a mode, so a path known just from SetFile or an upload gives nullopt.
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

// Forgets only the log; the rules, their remaining uses and the files stay as they are.
void FakeRemoteRunner::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

std::optional<FakeAnswer> FakeRemoteRunner::record(FakeCall call) const {
  std::lock_guard lock(mu_);
  std::optional<FakeAnswer> found;
  for (auto& r : rules_) {
    // A spent rule is skipped before its matcher runs. Matchers run with the mutex held, so they
    // must not call back into this object.
    if (r.remaining == 0 || !r.match(call.command)) continue;
    // A negative count is never lowered and so never runs out. With times 2 the count goes 2, 1,
    // 0, and the third matching call falls through to later rules.
    if (r.remaining > 0) --r.remaining;
    found = r.answer;
    break;
  }
  // Logged whether or not a rule matched, and under the same lock as the choice, so the log order
  // is the order in which rules were used up.
  calls_.push_back(std::move(call));
  return found;
}

core::Result<FakeAnswer> FakeRemoteRunner::answerFor(FakeCall call) const {
  // Copied first because the call is moved into record() below, while the context is still needed
  // afterwards.
  const core::Context ctx = call.context;
  if (ctx.Done()) {
    // The answer is dropped, but a matching limited rule still loses one use here.
    record(std::move(call));
    return core::Fail(ctx.Err());
  }
  auto a = record(std::move(call));
  if (!a) {
    std::lock_guard lock(mu_);
    a = FakeAnswer{default_, {}};
  }
  if (a->untilDone) {
    // Waits without the mutex, so other threads can go on making calls and reading the log
    // meanwhile.
    ctx.Wait();
    return core::Fail(ctx.Err());
  }
  return *a;
}

core::Result<ssh::CommandOutput> FakeRemoteRunner::doRun(const core::Context& ctx,
                                                         const std::string& command) const {
  auto a = VORL_TRY(answerFor({FakeCall::Kind::Run, command, "", "", 0, ctx}));
  if (a.error) return core::Fail(core::Wrap("running command", *a.error));
  return a.output;
}

core::Result<ssh::CommandOutput> FakeRemoteRunner::doRunWithStdin(const core::Context& ctx,
                                                                  const std::string& command,
                                                                  std::string_view input) const {
  auto a = VORL_TRY(answerFor({FakeCall::Kind::RunWithStdin, command, "", std::string(input), 0, ctx}));
  if (a.error) return core::Fail(core::Wrap("running command", *a.error));
  return a.output;
}

core::Result<int> FakeRemoteRunner::stream(FakeCall call, const ssh::LineFunc& onStdout,
                                           const ssh::LineFunc& onStderr, bool merged) const {
  auto a = VORL_TRY(answerFor(std::move(call)));
  // A local error is returned before any line callback runs.
  if (a.error) return core::Fail(core::Wrap("starting command", *a.error));
  // All of stdout is delivered before any of stderr; a scripted answer has no interleaving between
  // the two.
  ssh::LineSplitter out(onStdout);
  out.Feed(a.output.Stdout);
  out.Finish();
  // A terminal has a single output stream, so in merged mode stderr lines go to the stdout
  // callback too.
  ssh::LineSplitter err(merged ? onStdout : onStderr);
  err.Feed(a.output.Stderr);
  err.Finish();
  return a.output.ExitCode;
}

core::Result<int> FakeRemoteRunner::doRunStream(const core::Context& ctx, const std::string& command,
                                                const ssh::LineFunc& onStdout,
                                                const ssh::LineFunc& onStderr) const {
  return stream({FakeCall::Kind::RunStream, command, "", "", 0, ctx}, onStdout, onStderr, false);
}

core::Result<int> FakeRemoteRunner::doRunStreamWithStdin(const core::Context& ctx, const std::string& command,
                                                         std::istream& input, const ssh::LineFunc& onStdout,
                                                         const ssh::LineFunc& onStderr) const {
  // The input is drained before a rule is chosen, so the log holds all of it even when the call
  // then fails.
  std::string in((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  return stream({FakeCall::Kind::RunStreamWithStdin, command, "", std::move(in), 0, ctx}, onStdout, onStderr,
                false);
}

core::Result<int> FakeRemoteRunner::doRunStreamPty(const core::Context& ctx, const std::string& command,
                                                   const ssh::LineFunc& onLine) const {
  return stream({FakeCall::Kind::RunStreamPty, command, "", "", 0, ctx}, onLine, onLine, true);
}

core::Status FakeRemoteRunner::doUploadReader(const core::Context& ctx, const std::string& remotePath,
                                              std::istream& input) const {
  std::string in((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  // The content is copied into the call, not moved, because it is stored as the file below.
  auto a = VORL_TRY(
      answerFor({FakeCall::Kind::UploadReader, ssh::UploadCommand(remotePath), remotePath, in, 0, ctx}));
  if (a.error)
    return core::Fail(core::Errorf(*a.error, "uploading to {}: {}: {}", remotePath, a.error->message(), ""));
  if (a.output.ExitCode != 0)
    return core::Fail(core::NewError("uploading to {}: exit status {}: {}", remotePath, a.output.ExitCode,
                                     a.output.Stderr));
  // Reached only on exit code 0, so a scripted failure leaves the earlier content of the path in
  // place.
  std::lock_guard lock(mu_);
  files_[remotePath] = std::move(in);
  return core::Ok();
}

core::Status FakeRemoteRunner::doWriteFile(const core::Context& ctx, const std::string& remotePath,
                                           std::string_view content, mode_t mode) const {
  // The matched command text carries the path, size and mode but takes no content; rules cannot
  // see the content, which tests find in the recorded input.
  auto a =
      VORL_TRY(answerFor({FakeCall::Kind::WriteFile, ssh::WriteFileCommand(remotePath, content.size(), mode),
                          remotePath, std::string(content), mode, ctx}));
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

core::Result<std::string> FakeRemoteRunner::doReadFile(const core::Context& ctx,
                                                       const std::string& remotePath) const {
  FakeCall call{FakeCall::Kind::ReadFile, ssh::ReadFileCommand(remotePath), remotePath, "", 0, ctx};
  if (ctx.Done()) {
    record(std::move(call));
    return core::Fail(ctx.Err());
  }
  // Calls record() directly because answerFor() would replace "no rule" with the default answer,
  // and the stored files would never be consulted. SetDefault() therefore has no effect on reads.
  auto a = record(std::move(call));
  if (a) {
    if (a->untilDone) {
      ctx.Wait();
      return core::Fail(ctx.Err());
    }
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
