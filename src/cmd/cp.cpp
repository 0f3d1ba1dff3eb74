// vorl cp: copy files and directory trees between this machine and a vorl.
#include "cmd/commands.h"

namespace vorl::cmd {

namespace {
struct CpOptions {
  bool recursive = false;
  bool force = false;
  bool verbose = false;
};
}  // namespace

void registerCp(Command& root) {
  auto& c = root.AddCommand({
      .usage = "cp <source...> <destination>",
      .shortHelp = "Copy files between local machine and a vorl",
      .longHelp = "Copy files between your local machine and a vorl.\n\nRemote paths use the format: "
                  "vorl-name:/path/in/vorl\nLocal paths are regular filesystem paths.\n\nExamples:\n"
                  "  vorl cp ./file.txt my-vorl:/home/user/file.txt    Push a file\n"
                  "  vorl cp my-vorl:/home/user/file.txt ./local/       Pull a file\n"
                  "  vorl cp -r ./dir/ my-vorl:/home/user/dir/          Push directory\n"
                  "  vorl cp -r my-vorl:/home/user/dir/ ./local/        Pull directory",
      .args = MinimumNArgs(2),
  });
  auto& o = c.NewOptions<CpOptions>();
  c.BoolFlag(&o.recursive, "recursive", 'r', "Copy directories recursively");
  c.BoolFlag(&o.force, "force", 'f', "Overwrite existing files without prompting");
  c.BoolFlag(&o.verbose, "verbose", 'v', "Show individual file names during transfer");
  c.SetAction([](Context&) { return NotImplemented(); });
}

}  // namespace vorl::cmd
