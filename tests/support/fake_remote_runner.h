// A scripted stand-in for a remote host: implements ssh::RemoteRunner,
// records every call, and answers from a table of rules, so provisioning
// steps can be tested for the exact commands they run and for how they
// handle each answer.
//
// Each call is matched by its command text. File operations use the command
// the real client runs (src/ssh/file_commands.h): UploadReader "cat > 'p'",
// ReadFile "cat 'p'", WriteFile the WriteFileCommand text (it begins with
// "umask 077 && t=$(mktemp " and names the size and the mode). The first rule
// that matches (and has uses left) answers; without one the answer is exit
// code 0 with empty output, and ReadFile serves the fake's files (SetFile, or
// what an earlier WriteFile/UploadReader stored) or fails like `cat` on a
// missing file.
//
// Every call is recorded with the context it ran under (the context-less
// spellings record a background context). A call whose context has already
// ended is recorded and fails with the context's error, as the client does.
//
//   sshtest::FakeRemoteRunner fake;
//   fake.OnPrefix("sudo -n true", {.ExitCode = 1, .Stderr = "sudo: a password is required\n"});
//   RunSomeStep(fake);
//   EXPECT_THAT(fake.Commands(), ElementsAre("which incus", ...));
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ssh/remote_runner.h"

namespace vorl::sshtest {

/// One call, by operation (both spellings of an operation, with a context
/// and without, are recorded as that one operation).
struct FakeCall {
  enum class Kind {
    Run,
    RunWithStdin,
    RunStream,
    RunStreamWithStdin,
    RunStreamPty,
    UploadReader,
    WriteFile,
    ReadFile
  };
  Kind kind;
  std::string command;    // the command text (file operations: see above)
  std::string path;       // file operations only
  std::string input;      // standard input / file content sent
  mode_t mode = 0;        // WriteFile only
  core::Context context;  // what the call ran under
};

/// What a matched command produces; `error` makes the call fail as if `ssh`
/// could not be run (a local error, not an exit code). With `untilDone` the
/// call blocks until its context ends and then fails with the context's
/// error, as a command that hangs would (never returns under a background
/// context).
struct FakeAnswer {
  ssh::CommandOutput output;
  std::optional<core::Error> error;
  bool untilDone = false;
};

class FakeRemoteRunner : public ssh::RemoteRunner {
 public:
  using Matcher = std::function<bool(const std::string& command)>;

  /// Answers commands equal to `command`; `times` < 0 means without limit.
  FakeRemoteRunner& On(const std::string& command, ssh::CommandOutput out, int times = -1);
  FakeRemoteRunner& OnPrefix(const std::string& prefix, ssh::CommandOutput out, int times = -1);
  FakeRemoteRunner& OnContains(const std::string& needle, ssh::CommandOutput out, int times = -1);
  FakeRemoteRunner& OnRegex(const std::string& pattern, ssh::CommandOutput out, int times = -1);
  /// The general form: any matcher, any answer (including a local error).
  FakeRemoteRunner& When(Matcher match, FakeAnswer answer, int times = -1);
  /// The answer when no rule matches (default: exit 0, no output).
  FakeRemoteRunner& SetDefault(ssh::CommandOutput out);

  /// A remote file for ReadFile.
  void SetFile(const std::string& path, std::string content);
  /// A remote file's content as written by WriteFile/UploadReader (or set).
  std::optional<std::string> File(const std::string& path) const;
  std::optional<mode_t> FileMode(const std::string& path) const;

  /// Every call so far, in order.
  std::vector<FakeCall> Calls() const;
  /// The command texts of every call so far, in order.
  std::vector<std::string> Commands() const;
  void ClearCalls();

 private:
  core::Result<ssh::CommandOutput> doRun(const core::Context& ctx, const std::string& command) const override;
  core::Result<ssh::CommandOutput> doRunWithStdin(const core::Context& ctx, const std::string& command,
                                                  std::string_view input) const override;
  core::Result<int> doRunStream(const core::Context& ctx, const std::string& command,
                                const ssh::LineFunc& onStdout, const ssh::LineFunc& onStderr) const override;
  core::Result<int> doRunStreamWithStdin(const core::Context& ctx, const std::string& command,
                                         std::istream& input, const ssh::LineFunc& onStdout,
                                         const ssh::LineFunc& onStderr) const override;
  core::Result<int> doRunStreamPty(const core::Context& ctx, const std::string& command,
                                   const ssh::LineFunc& onLine) const override;
  core::Status doUploadReader(const core::Context& ctx, const std::string& remotePath,
                              std::istream& input) const override;
  core::Status doWriteFile(const core::Context& ctx, const std::string& remotePath, std::string_view content,
                           mode_t mode) const override;
  core::Result<std::string> doReadFile(const core::Context& ctx,
                                       const std::string& remotePath) const override;

  struct Rule {
    Matcher match;
    FakeAnswer answer;
    int remaining;
  };
  // Records the call and returns the matching rule's answer, if any.
  std::optional<FakeAnswer> record(FakeCall call) const;
  // The matching rule's answer, or the default one; an error when the
  // call's context has ended (before the call, or while it hangs).
  core::Result<FakeAnswer> answerFor(FakeCall call) const;
  core::Result<int> stream(FakeCall call, const ssh::LineFunc& onStdout, const ssh::LineFunc& onStderr,
                           bool merged) const;

  mutable std::mutex mu_;
  mutable std::vector<Rule> rules_;
  ssh::CommandOutput default_;
  mutable std::vector<FakeCall> calls_;
  mutable std::map<std::string, std::string> files_;
  mutable std::map<std::string, mode_t> modes_;
};

}  // namespace vorl::sshtest
