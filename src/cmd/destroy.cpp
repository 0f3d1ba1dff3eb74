// vorl destroy: permanently destroy a vorl, then drop its managed SSH entry.
#include <fmt/format.h>

#include "api/client.h"
#include "cmd/commands.h"
#include "resolve/resolve.h"
#include "sshconfig/sshconfig.h"
#include "tui/forms.h"
#include "ui/palette.h"
#include "ui/printable.h"
#include "ui/spinner.h"

namespace vorl::cmd {

namespace {
struct DestroyOptions {
  bool force = false;
};

// The confirmation: true to go ahead. Without a terminal there is nobody to
// ask, and destroying unasked is not an option.
core::Result<bool> confirmDestroy(const api::Vorl& v, core::Output& out) {
  if (!out.CanAsk())
    return core::Fail(
        core::Error("refusing to destroy without confirmation: pass --force", tui::ErrNoTerminal()));
  tui::ProgramOptions opts;
  opts.io = &out;
  opts.terminalHint = "--force";
  return tui::Confirm()
      .Title(fmt::format("Destroy vorl '{}'? This cannot be undone.", v.Name))
      .Affirmative("Yes, destroy")
      .Negative("Cancel")
      .Default(false)
      .RunValue(opts);
}

core::Status runDestroy(Invocation& ctx, bool force) {
  auto client = VORL_TRY(api::NewClient());
  auto v = VORL_TRY(resolve::resolveOrPickVorl(client, ctx.args, {}, ctx.out));
  if (!force && !VORL_TRY(confirmDestroy(v, ctx.out))) {
    ctx.out.Printf("{}\n", ui::MutedStyle().Render("Cancelled."));
    return core::Ok();
  }
  VORL_CHECK(ui::RunWithSpinner(
      fmt::format("Destroying {}...", v.Name), [&] { return client.DestroyVorl(v.ID); }, ctx.out));
  // The vorl is gone either way; a stale alias is only worth a note.
  if (auto cleaned = sshconfig::RemoveVorlEntry(v.Name); !cleaned)
    ctx.out.Printf("{}\n", ui::MutedStyle().Render("Note: could not clean SSH config: " +
                                                   ui::Printable(cleaned.error().message())));
  ctx.out.Printf("{} Vorl {} destroyed.\n", ui::SuccessStyle().Render("Done."),
                 ui::BoldStyle().Render(ui::Printable(v.Name)));
  return core::Ok();
}

}  // namespace

void registerDestroy(Command& root) {
  auto& c = root.AddCommand({
      .usage = "destroy [vorl]",
      .aliases = {"rm"},
      .shortHelp = "Permanently destroy a vorl",
      .longHelp = "Permanently destroy a vorl. If no vorl is specified, an interactive picker is shown.",
      .args = MaximumNArgs(1),
  });
  auto& o = c.NewOptions<DestroyOptions>();
  c.BoolFlag(&o.force, "force", 'f', "Skip confirmation prompt");
  c.CompleteArgs({cli::Candidates::Vorls});
  c.SetAction([&o](Invocation& ctx) { return runDestroy(ctx, o.force); });
}

}  // namespace vorl::cmd
