// vorl: command-line client of the vorl platform.
#include "cmd/commands.h"
#include "core/output.h"
#include "core/secrets.h"
#include "ui/printable.h"

int main(int argc, char** argv) {
  (void)vorl::core::KeepSecretsOutOfCrashDumps();  // tokens, passwords and keys live in its memory
  auto status = vorl::cmd::Execute(argc, argv);
  if (!status) {
    if (const auto* exit = status.error().As<vorl::cli::ExitCode>()) return exit->code;
    // Errors carry text from servers and remote hosts: shown, never obeyed.
    vorl::core::Output::Std().Error("Error: " + vorl::ui::PrintableLines(status.error().message()) + "\n");
    return 1;
  }
  return 0;
}
