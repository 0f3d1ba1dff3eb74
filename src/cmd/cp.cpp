// vorl cp: copy files and directory trees between this machine and a vorl.
//
// On a terminal the copy runs as an animated program (cp_model.h) and asks
// before starting a stopped vorl or overwriting files. Without one (standard
// input or output redirected) it prints one plain line per file moved and
// asks nothing: a copy that would need a question fails, naming the command
// or flag that avoids it.
#include <fmt/format.h>

#include "api/client.h"
#include "cmd/commands.h"
#include "cmd/cp_model.h"
#include "resolve/resolve.h"
#include "transfer/transfer.h"
#include "tui/forms.h"
#include "ui/palette.h"
#include "ui/printable.h"

namespace vorl::cmd {

namespace {

struct CpOptions {
  bool recursive = false;
  bool force = false;
  bool verbose = false;
};

// Prints, on standard error, the model's warnings (sources left out) that
// were not printed yet.
class warningPrinter {
 public:
  void Flush(const copyModel& m, core::Output& out) {
    for (; printed_ < m.warnings().size(); ++printed_) out.Error("Warning: " + m.warnings()[printed_] + "\n");
  }

 private:
  size_t printed_ = 0;
};

// The script-friendly face of the copy: the same model, no animation and no
// keys, one line per file moved and the summary at the end.
class plainCopyScreen : public tui::Model {
 public:
  plainCopyScreen(copyModel& m, core::Output& out, warningPrinter& warnings)
      : m_(m), out_(out), warnings_(warnings) {}
  tui::Cmds Init() override { return m_.Init(); }
  tui::Cmds Update(const tui::Msg& msg) override {
    const size_t index = m_.currentIndex();
    auto cmds = m_.Update(msg);
    if (msg.Is<cpEnumeratedMsg>()) warnings_.Flush(m_, out_);
    if (auto* t = msg.As<cpFileTransferredMsg>(); t && m_.currentIndex() == index + 1) {
      const auto& f = m_.files()[index];
      out_.Printf("[{}/{}] {} -> {} ({})\n", index + 1, m_.files().size(), ui::Printable(f.sourcePath),
                  ui::Printable(f.destPath), transfer::FormatSize(t->size));
    }
    if (m_.status() == "success") out_.Print(m_.View());
    return cmds;
  }
  std::string View() const override { return ""; }

 private:
  copyModel& m_;
  core::Output& out_;
  warningPrinter& warnings_;
};

// A terminal program shows its warnings once it has ended, below its view.
core::Status runCopyProgram(copyModel& model, core::Output& out, bool interactive, warningPrinter& warnings) {
  if (interactive) {
    tui::ProgramOptions opts;
    opts.io = &out;
    auto ran = tui::Program(model, std::move(opts)).Run();
    warnings.Flush(model, out);
    return ran;
  }
  plainCopyScreen screen(model, out, warnings);
  return tui::RunHeadless(screen);
}

core::Result<bool> confirmOverwrite(size_t n, core::Output& out) {
  tui::ProgramOptions opts;
  opts.io = &out;
  return tui::Confirm()
      .Title(fmt::format("Overwrite {} existing file(s)?", n))
      .Affirmative("Yes")
      .Negative("No")
      .Default(false)
      .RunValue(opts);
}

void printCancelled(core::Output& out) { out.Print(ui::MutedStyle().Render("Cancelled.") + "\n"); }

core::Status runCp(Invocation& ctx, const CpOptions& o) {
  auto& out = ctx.out;
  auto client = VORL_TRY(api::NewClient());
  const std::string destination = ctx.args.back();
  const std::vector<std::string> sourceArgs(ctx.args.begin(), ctx.args.end() - 1);
  const auto direction = VORL_TRY(transfer::DetectDirection(sourceArgs, destination));

  std::vector<transfer::ParsedPath> sources;
  for (const auto& s : sourceArgs) sources.push_back(transfer::ParsePath(s));
  // Questions need a terminal on both ends; the animated view also needs one
  // that redraws (on TERM=dumb the plain lines are shown, questions still asked).
  const bool canAsk = out.CanAsk();
  const bool interactive = canAsk && out.OutCanRedraw();
  copyModel model(client, direction.direction, direction.vorl, std::move(sources),
                  transfer::ParsePath(destination),
                  {.recursive = o.recursive, .force = o.force, .verbose = o.verbose, .animate = interactive});

  warningPrinter warnings;
  for (;;) {
    VORL_CHECK(runCopyProgram(model, out, interactive, warnings));
    const std::string& status = model.status();
    if (status == "error") return core::Fail(model.errorMsg());

    if (status == "prompt-start") {
      const auto& name = model.vorl().Name;
      if (!canAsk)
        return core::Fail(core::Error(
            fmt::format("vorl '{}' is stopped and there is no terminal to ask: start it with 'vorl start {}'",
                        name, name),
            tui::ErrNoTerminal()));
      auto detail = resolve::promptStartVorl(client, model.vorl(), out);
      if (!detail && detail.error().message() == "cancelled") {
        printCancelled(out);
        return core::Ok();
      }
      if (!detail) return std::unexpected(detail.error());
      model.ResumeEnumerating(std::move(*detail));
      continue;
    }

    if (status == "confirming-overwrite") {
      const auto& conflicts = model.conflicts();
      if (!canAsk)
        return core::Fail(core::Error(
            fmt::format(
                "{} existing file(s) would be overwritten (first: {}) and there is no terminal to ask: "
                "pass --force to overwrite them",
                conflicts.size(), conflicts.front()),
            tui::ErrNoTerminal()));
      const bool yes = VORL_TRY(confirmOverwrite(conflicts.size(), out));
      if (!yes) {
        printCancelled(out);
        return core::Ok();
      }
      model.BeginTransfer();
      continue;
    }
    return core::Ok();  // success or cancelled
  }
}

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
                  "  vorl cp -r my-vorl:/home/user/dir/ ./local/        Pull directory\n\n"
                  "With -r, symbolic links in a pushed directory are followed: a link to a file is\n"
                  "copied as the file's content, a link to a directory as that directory. A link\n"
                  "back into a directory being copied (a loop), a broken link, and sockets, FIFOs\n"
                  "and devices are skipped with a warning.",
      .args = MinimumNArgs(2),
  });
  c.CompleteArgs({cli::Candidates::CopyPaths}, /*repeatLast=*/true);
  auto& o = c.NewOptions<CpOptions>();
  c.BoolFlag(&o.recursive, "recursive", 'r', "Copy directories recursively");
  c.BoolFlag(&o.force, "force", 'f', "Overwrite existing files without prompting");
  c.BoolFlag(&o.verbose, "verbose", 'v', "Show individual file names during transfer");
  c.SetAction([&o](Invocation& ctx) { return runCp(ctx, o); });
}

}  // namespace vorl::cmd
