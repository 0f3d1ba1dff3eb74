// Handing the terminal to another program (`ssh` for `vorl enter --ssh`,
// `vorl server logs` and `vorl server ssh`) and starting desktop programs in
// the background (browser opener, editor launchers).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace vorl::core {

/// Runs `argv` with our own standard input, output and error and waits for
/// it. A non-zero exit becomes an error with the exit text ("exit status 3").
///
/// While the child runs, SIGINT, SIGQUIT, SIGTERM and SIGHUP do not end this
/// process at once: the terminal delivers SIGINT/SIGQUIT to the child itself,
/// and SIGTERM/SIGHUP are passed on to it. Once the child has ended,
/// `cleanup` runs (on every way out), and if one of those signals arrived the
/// process then ends by that signal, as it would have without the wait, so
/// nothing the caller created is left behind.
core::Status runAttached(const std::vector<std::string>& argv, const std::function<void()>& cleanup = {});

/// runAttached that returns how the child ended instead of turning a
/// non-zero exit into an error (a program whose status is the caller's own,
/// as for `vorl exec`). Errors are only those of starting or waiting.
core::Result<ExitStatus> runAttachedStatus(const std::vector<std::string>& argv,
                                           const std::function<void()>& cleanup = {});

/// Starts `argv` without waiting for it, its standard streams on /dev/null,
/// in a session of its own so it outlives this process and the terminal's
/// signals.
core::Status startDetached(const std::vector<std::string>& argv);

/// True when `name` is found on the executable search path.
bool onPath(const std::string& name);

}  // namespace vorl::core
