// The pieces of `vorl exec`: telling the vorl from the command on the command
// line, the remote command line, and the terminal options of the `ssh` that
// runs it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace vorl::cmd::exec {

/// What `vorl exec [NAME] -- COMMAND [ARGS...]` names.
struct Target {
  std::optional<std::string> vorl;  // nullopt: none given, a picker decides
  std::vector<std::string> command;
};

/// Splits the positional arguments given `argsLenAtDash` (how many came
/// before "--", -1 without one): before a "--" only the vorl name (or
/// nothing); without a "--" the first argument is the vorl and the rest the
/// command. No command, an empty vorl name, or more than one word before
/// "--" is an error.
core::Result<Target> splitArgs(const std::vector<std::string>& args, int argsLenAtDash);

/// The command line the remote login shell (a POSIX shell) runs: the
/// program `command[0]` (a program, not a shell builtin: shell syntax needs
/// "sh -c") with every argument in single quotes, so spaces, quotes, "$",
/// ";", newlines and empty arguments arrive exactly as given. The command's standard streams
/// are the session's and its exit status the shell's; a command ended by
/// signal N gives 128+N (OpenSSH's client cannot pass a remote signal on and
/// would report 255), with nothing added to standard error.
std::string remoteCommandLine(const std::vector<std::string>& command);

/// The terminal flags: -t/--tty and -T/--no-tty.
struct TerminalFlags {
  bool tty = false;
  bool noTty = false;
};

/// The `ssh` options for the terminal: a terminal is allocated when forced
/// with --tty ("-tt": even when standard input is not one), or, unless
/// --no-tty, when both our standard input and output are terminals ("-t");
/// else "-T". The escape character is turned off ("-e none") unless a
/// terminal is allocated and typed on, so data on standard input is never
/// taken for an escape.
std::vector<std::string> terminalOptions(const TerminalFlags& f, bool inIsTerminal, bool outIsTerminal);

}  // namespace vorl::cmd::exec
