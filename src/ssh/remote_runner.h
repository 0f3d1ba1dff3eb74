// What the provisioning steps need from a remote host: run a command and
// collect or stream its output, feed it standard input, and move whole files.
// ssh::Client is the real implementation; tests hand the steps a recording
// fake (tests/support/fake_remote_runner.h).
//
// Every operation runs under a cancellation context: when the context ends
// the local process is killed, the call returns promptly with the context's
// own error (core::ErrCanceled / core::ErrDeadlineExceeded), and a context
// that has already ended starts nothing. The spellings without a context are
// non-virtual shorthands for the same call under a background context, so an
// implementation overrides exactly one private virtual per operation.
//
// A remote command's non-zero exit status is a value (ExitCode), never an
// error; errors mean the command could not be run or waited for.
#pragma once

#include <sys/types.h>

#include <istream>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "ssh/lines.h"

namespace vorl::ssh {

/// Both output streams of a finished command and its exit code (-1 when the
/// local `ssh` was killed by a signal).
struct CommandOutput {
  std::string Stdout;
  std::string Stderr;
  int ExitCode = 0;
  bool operator==(const CommandOutput&) const = default;
};

class RemoteRunner {
 public:
  virtual ~RemoteRunner() = default;

  /// Runs a shell command, collecting both streams in memory.
  core::Result<CommandOutput> Run(const core::Context& ctx, const std::string& command) const {
    return doRun(ctx, command);
  }
  core::Result<CommandOutput> Run(const std::string& command) const {
    return doRun(core::Context::Background(), command);
  }

  /// As Run, with `input` as the command's whole standard input (closed after
  /// it): the way to hand a remote command a password or a token, which must
  /// never appear in the command text.
  core::Result<CommandOutput> RunWithStdin(const core::Context& ctx, const std::string& command,
                                           std::string_view input) const {
    return doRunWithStdin(ctx, command, input);
  }
  core::Result<CommandOutput> RunWithStdin(const std::string& command, std::string_view input) const {
    return doRunWithStdin(core::Context::Background(), command, input);
  }

  /// Delivers each line of stdout and stderr as it arrives; the two callbacks
  /// run concurrently on two threads. Returns the exit code.
  core::Result<int> RunStream(const core::Context& ctx, const std::string& command, const LineFunc& onStdout,
                              const LineFunc& onStderr) const {
    return doRunStream(ctx, command, onStdout, onStderr);
  }
  core::Result<int> RunStream(const std::string& command, const LineFunc& onStdout,
                              const LineFunc& onStderr) const {
    return doRunStream(core::Context::Background(), command, onStdout, onStderr);
  }

  /// As RunStream, with `input` copied to the command's standard input. A
  /// read from `input` that blocks is not interrupted by the context: the
  /// call returns once that read does.
  core::Result<int> RunStreamWithStdin(const core::Context& ctx, const std::string& command,
                                       std::istream& input, const LineFunc& onStdout,
                                       const LineFunc& onStderr) const {
    return doRunStreamWithStdin(ctx, command, input, onStdout, onStderr);
  }
  core::Result<int> RunStreamWithStdin(const std::string& command, std::istream& input,
                                       const LineFunc& onStdout, const LineFunc& onStderr) const {
    return doRunStreamWithStdin(core::Context::Background(), command, input, onStdout, onStderr);
  }

  /// Runs under a forced remote pseudo-terminal; the merged terminal output
  /// is delivered line by line on the calling thread.
  core::Result<int> RunStreamPty(const core::Context& ctx, const std::string& command,
                                 const LineFunc& onLine) const {
    return doRunStreamPty(ctx, command, onLine);
  }
  core::Result<int> RunStreamPty(const std::string& command, const LineFunc& onLine) const {
    return doRunStreamPty(core::Context::Background(), command, onLine);
  }

  /// Streams `input` into the remote file at `remotePath` ("cat > path"),
  /// which is created under the remote umask. Reads from `input` are not
  /// interrupted, as for RunStreamWithStdin.
  core::Status UploadReader(const core::Context& ctx, const std::string& remotePath,
                            std::istream& input) const {
    return doUploadReader(ctx, remotePath, input);
  }
  core::Status UploadReader(const std::string& remotePath, std::istream& input) const {
    return doUploadReader(core::Context::Background(), remotePath, input);
  }

  /// Replaces `remotePath` with `content` and gives it `mode` (e.g. 0600),
  /// whatever the remote umask: the content only ever lies in a file that
  /// has `mode` or narrower bits (see WriteFileCommand), and a transfer cut
  /// short leaves the old file as it was.
  core::Status WriteFile(const core::Context& ctx, const std::string& remotePath, std::string_view content,
                         mode_t mode) const {
    return doWriteFile(ctx, remotePath, content, mode);
  }
  core::Status WriteFile(const std::string& remotePath, std::string_view content, mode_t mode) const {
    return doWriteFile(core::Context::Background(), remotePath, content, mode);
  }

  /// The whole content of `remotePath`; a non-zero exit of `cat` is an error.
  core::Result<std::string> ReadFile(const core::Context& ctx, const std::string& remotePath) const {
    return doReadFile(ctx, remotePath);
  }
  core::Result<std::string> ReadFile(const std::string& remotePath) const {
    return doReadFile(core::Context::Background(), remotePath);
  }

 private:
  // One per operation; each honours its context as described above.
  virtual core::Result<CommandOutput> doRun(const core::Context& ctx, const std::string& command) const = 0;
  virtual core::Result<CommandOutput> doRunWithStdin(const core::Context& ctx, const std::string& command,
                                                     std::string_view input) const = 0;
  virtual core::Result<int> doRunStream(const core::Context& ctx, const std::string& command,
                                        const LineFunc& onStdout, const LineFunc& onStderr) const = 0;
  virtual core::Result<int> doRunStreamWithStdin(const core::Context& ctx, const std::string& command,
                                                 std::istream& input, const LineFunc& onStdout,
                                                 const LineFunc& onStderr) const = 0;
  virtual core::Result<int> doRunStreamPty(const core::Context& ctx, const std::string& command,
                                           const LineFunc& onLine) const = 0;
  virtual core::Status doUploadReader(const core::Context& ctx, const std::string& remotePath,
                                      std::istream& input) const = 0;
  virtual core::Status doWriteFile(const core::Context& ctx, const std::string& remotePath,
                                   std::string_view content, mode_t mode) const = 0;
  virtual core::Result<std::string> doReadFile(const core::Context& ctx,
                                               const std::string& remotePath) const = 0;
};

}  // namespace vorl::ssh
