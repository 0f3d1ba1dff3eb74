// SSH agent discovery for a daemon started outside a login shell.
#include <cstdlib>

#include "core/env.h"
#include "core/process.h"
#include "core/strings.h"
#include "daemon/server.h"
#include "daemon/tunnel.h"
#include "ui/palette.h"

namespace vorl::daemon {

// Asks the user's shell for its agent socket, then tries known paths under the home directory. The
// first candidate that differs from the current value and passes probeSocket goes into this
// process's environment; otherwise the variable stays as it was.
void discoverSSHAgentSocket(Out& out) {
  const std::string current = core::Getenv("SSH_AUTH_SOCK").value_or("");

  core::Command cmd;
  // With -i the shell reads its interactive startup files, where the variable may be set.
  cmd.argv = {core::GetenvNonEmpty("SHELL").value_or("/bin/zsh"), "-ic", "echo $SSH_AUTH_SOCK"};
  cmd.in = core::Stdio::Null();
  cmd.err = core::Stdio::Null();
  // Its own session: an interactive shell must not take over our terminal.
  cmd.new_session = true;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(3));
  std::string fromShell;
  // A failed run leaves fromShell empty, which leads on to the known paths.
  if (auto res = core::CommandOutput(ctx, cmd)) fromShell = std::string(core::TrimSpace(*res));
  cancel();

  if (!fromShell.empty() && fromShell != current && probeSocket(fromShell)) {
    ::setenv("SSH_AUTH_SOCK", fromShell.c_str(), 1);
    out.Printf("{} Using SSH agent (from shell): {}\n", ui::MutedStyle().Render("i"), fromShell);
    return;
  }

  auto home = core::HomeDir();
  if (!home) return;
  const std::vector<std::string> known = {
      *home + "/.bitwarden-ssh-agent.sock",
      *home + "/Library/Group Containers/2BUA8C4S2C.com.1password/t/agent.sock",
  };
  for (const auto& path : known) {
    // Reaching the path already in use ends the search, so only entries listed before it can
    // replace it.
    if (path == current) return;
    if (probeSocket(path)) {
      ::setenv("SSH_AUTH_SOCK", path.c_str(), 1);
      out.Printf("{} Using SSH agent (known path): {}\n", ui::MutedStyle().Render("i"), path);
      return;
    }
  }
}

}  // namespace vorl::daemon
