// vorl: command-line client of the vorl platform.
#include "cmd/commands.h"
#include "core/output.h"

int main(int argc, char** argv) {
  auto status = vorl::cmd::Execute(argc, argv);
  if (!status) {
    vorl::core::Output::Std().Error("Error: " + status.error().message() + "\n");
    return 1;
  }
  return 0;
}
