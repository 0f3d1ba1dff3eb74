// What the provisioning steps need from a remote host: run a command and
// collect or stream its output, and move whole files. ssh::Client is the real
// implementation; tests hand the steps a recording fake.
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
  virtual core::Result<CommandOutput> Run(const std::string& command) const = 0;
  /// As Run; the local process is killed when `ctx` ends, and the result is
  /// then ctx's own error (ErrCanceled / ErrDeadlineExceeded).
  virtual core::Result<CommandOutput> RunContext(const core::Context& ctx, const std::string& command) const = 0;

  /// Delivers each line of stdout and stderr as it arrives; the two callbacks
  /// run concurrently on two threads. Returns the exit code.
  virtual core::Result<int> RunStream(const std::string& command, const LineFunc& onStdout,
                                      const LineFunc& onStderr) const = 0;
  /// As RunStream, with `input` copied to the command's standard input.
  virtual core::Result<int> RunStreamWithStdin(const std::string& command, std::istream& input,
                                               const LineFunc& onStdout, const LineFunc& onStderr) const = 0;
  /// Runs under a forced remote pseudo-terminal; the merged terminal output
  /// is delivered line by line on the calling thread.
  virtual core::Result<int> RunStreamPty(const std::string& command, const LineFunc& onLine) const = 0;
  virtual core::Result<int> RunStreamPtyContext(const core::Context& ctx, const std::string& command,
                                                const LineFunc& onLine) const = 0;

  /// Streams `input` into the remote file at `remotePath` ("cat > path").
  virtual core::Status UploadReader(const std::string& remotePath, std::istream& input) const = 0;
  /// Writes `content` to `remotePath` and sets its mode (octal, e.g. 0600).
  virtual core::Status WriteFile(const std::string& remotePath, std::string_view content, mode_t mode) const = 0;
  /// The whole content of `remotePath`; a non-zero exit of `cat` is an error.
  virtual core::Result<std::string> ReadFile(const std::string& remotePath) const = 0;
};

}  // namespace vorl::ssh
