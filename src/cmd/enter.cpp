// vorl enter: open a vorl in OpenCode, an SSH session, VS Code or Zed.
#include "cmd/commands.h"

namespace vorl::cmd {

namespace {
struct EnterOptions {
  bool ssh = false;
  bool opencode = false;
  std::string editor;  // "vscode" or "zed"
};
}  // namespace

void registerEnter(Command& root) {
  auto& c = root.AddCommand({
      .usage = "enter [vorl]",
      .shortHelp = "Open a vorl in OpenCode, SSH, or an editor",
      .longHelp = "Open a vorl in one of several modes:\n\n"
                  "  --opencode          (default) Open the web-based OpenCode UI in your browser\n"
                  "  --ssh               Open an interactive SSH session\n"
                  "  --editor vscode     Open the vorl in VS Code via Remote SSH\n"
                  "  --editor zed        Open the vorl in Zed via SSH\n\n"
                  "If no vorl is specified, an interactive picker is shown.\n"
                  "If no mode is specified, an interactive picker is shown.",
      .args = MaximumNArgs(1),
  });
  auto& o = c.NewOptions<EnterOptions>();
  c.BoolFlag(&o.ssh, "ssh", 0, "Open an interactive SSH session");
  c.BoolFlag(&o.opencode, "opencode", 0, "Open the web-based OpenCode UI (default)");
  c.StringFlag(&o.editor, "editor", 0, "Open vorl in an editor (vscode, zed)");
  c.MarkFlagsMutuallyExclusive({"ssh", "opencode", "editor"});
  c.SetAction([](Context&) { return NotImplemented(); });
}

}  // namespace vorl::cmd
