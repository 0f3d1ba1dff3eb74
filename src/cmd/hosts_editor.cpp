// The interactive editor of a vorl's manual hosts (vorl hosts --edit).
#include <fmt/format.h>

#include <algorithm>

#include "cmd/hosts.h"
#include "core/strings.h"
#include "ui/palette.h"
#include "ui/printable.h"

namespace vorl::cmd {

// A vorl whose tagged hosts are all "default" or "config" starts with an empty list, not with
// AllowedHosts: the fallback depends on TaggedHosts being empty, not on finding no manual host.
editorModel::editorModel(api::Client client, const api::VorlDetail& d)
    : client_(std::move(client)), vorlID_(d.ID), vorlName_(d.Name) {
  if (d.TaggedHosts.empty()) {
    hosts_ = d.AllowedHosts;
  } else {
    for (const auto& h : d.TaggedHosts)
      if (h.Source == "manual") hosts_.push_back({h.Host, h.Description.value_or("")});
  }
  input_.Placeholder("api.example.com").CharLimit(kMaxHostLength).Width(50);
}

// Adding goes from list to add and back. Saving goes from list to saving, then to saved on success
// or back to list on failure. Save results are handled before keys, since they arrive as messages
// of their own.
tui::Cmds editorModel::Update(const tui::Msg& msg) {
  if (msg.Is<hostsSavedMsg>()) {
    mode_ = editorMode::saved;
    err_.clear();  // a retry that succeeded leaves nothing to report
    return {tui::Quit()};
  }
  if (auto* m = msg.As<hostsSaveErrMsg>()) {
    // hosts_ and dirty_ stay as they were, so pressing s again retries the same list.
    err_ = m->err.message();
    mode_ = editorMode::list;
    return {};
  }
  auto* k = msg.As<tui::KeyMsg>();
  if (!k) return {};
  // Ctrl+C is the way out everywhere, also while typing a host (where q is
  // text) and while a save is under way (whose answer is then not awaited).
  if (interrupt_.Matches(k->key) && mode_ != editorMode::saved && mode_ != editorMode::cancelled) {
    // A save under way keeps its mode, because the request may still take effect and the cancelled
    // view would claim that no changes were made.
    if (mode_ != editorMode::saving) mode_ = editorMode::cancelled;
    return {tui::Quit()};
  }
  if (mode_ == editorMode::list) return updateList(k->key);
  if (mode_ == editorMode::add) return updateAdd(msg, k->key);
  return {};  // saving, saved, cancelled: keys do nothing
}

tui::Cmds editorModel::updateList(const tui::Key& k) {
  // Signed, so that for an empty list n - 1 is -1 and the down key leaves the cursor at 0.
  const int n = static_cast<int>(hosts_.size());
  if (cancel_.Matches(k)) {
    mode_ = editorMode::cancelled;
    return {tui::Quit()};
  }
  if (up_.Matches(k)) {
    if (cursor_ > 0) --cursor_;
    return {};
  }
  if (down_.Matches(k)) {
    if (cursor_ < n - 1) ++cursor_;
    return {};
  }
  if (add_.Matches(k)) {
    mode_ = editorMode::add;
    // The same input is used for each new host, so text left from the last one is cleared first.
    input_.SetValue("");
    input_.CursorStart();
    input_.Focus();
    return {};
  }
  if (delete_.Matches(k)) {
    if (n > 0 && cursor_ < n) {
      hosts_.erase(hosts_.begin() + cursor_);
      // Deleting the last of three hosts moves the cursor from 2 to 1. Deleting the middle one
      // leaves it at 1, now on the host that followed.
      if (cursor_ >= static_cast<int>(hosts_.size()) && cursor_ > 0) --cursor_;
      dirty_ = true;
    }
    return {};
  }
  if (save_.Matches(k)) {
    // Without edits there is nothing to send, so saving ends like a cancel.
    if (!dirty_) {
      mode_ = editorMode::cancelled;
      return {tui::Quit()};
    }
    mode_ = editorMode::saving;
    // The command captures copies, so it does not depend on the model while the request runs. Its
    // result comes back to Update as a message.
    return {tui::Cmd([client = client_, id = vorlID_, hosts = hosts_]() mutable -> tui::Msg {
      auto r = client.UpdateAllowedHosts(id, hosts);
      if (!r) return hostsSaveErrMsg{r.error()};
      return hostsSavedMsg{};
    })};
  }
  return {};
}

tui::Cmds editorModel::updateAdd(const tui::Msg& msg, const tui::Key& k) {
  if (k.type == tui::KeyType::Enter) {
    std::string host(core::TrimSpace(input_.Value()));
    bool present =
        std::any_of(hosts_.begin(), hosts_.end(), [&](const api::AllowedHost& h) { return h.Host == host; });
    // An empty or already listed host is dropped without a message; the editor returns to the list
    // and dirty_ is unchanged.
    if (!host.empty() && !present) {
      hosts_.push_back({host, ""});
      cursor_ = static_cast<int>(hosts_.size()) - 1;
      dirty_ = true;
    }
    mode_ = editorMode::list;
    input_.Blur();
    return {};
  }
  if (k.type == tui::KeyType::Esc) {
    mode_ = editorMode::list;
    input_.Blur();
    return {};
  }
  // Other keys go to the input, so letters such as q, d and s are typed here rather than run as
  // list commands.
  return input_.Update(msg);
}

std::string editorModel::View() const {
  const auto muted = ui::MutedStyle();
  // The vorl's name, its hosts and a save error all come from the server.
  std::string s =
      ui::BoldStyle().Render("Manual Hosts for " + ui::HighlightStyle().Render(ui::Printable(vorlName_))) +
      "\n\n";
  // Placed before the switch, so an earlier save error stays visible during a retry, until a save
  // succeeds.
  if (!err_.empty()) s += ui::ErrorStyle().Render("  Error: " + ui::Printable(err_)) + "\n\n";
  switch (mode_) {
    case editorMode::saving:
      return s + muted.Render("  Saving...") + "\n";
    case editorMode::saved:
      return s + ui::SuccessStyle().Render("  Hosts saved successfully.") + "\n";
    case editorMode::cancelled:
      return s + muted.Render("  No changes made.") + "\n";
    case editorMode::list:
    case editorMode::add:
      break;
  }
  const bool adding = mode_ == editorMode::add;
  if (!hosts_.empty() || adding) {
    for (size_t i = 0; i < hosts_.size(); ++i) {
      // No row is marked while adding, since keys then go to the input and not to the list.
      const bool here = !adding && static_cast<int>(i) == cursor_;
      s += "  " + (here ? ui::AccentStyle().Render("> ") : std::string("  ")) + ui::Printable(hosts_[i].Host);
      if (!hosts_[i].Description.empty()) s += "  " + muted.Render(ui::Printable(hosts_[i].Description));
      s += "\n";
    }
  } else {
    s += muted.Render("  No manual hosts configured.") + "\n";
  }
  if (adding) s += "\n  " + muted.Render("New host: ") + input_.View() + "\n";
  s += "\n";
  if (adding) {
    s += muted.Render("  enter confirm  esc cancel");
  } else {
    s += "  " + muted.Render("a") + " add  " + muted.Render("d") + " delete  " + muted.Render("s") +
         " save  " + muted.Render("q") + " cancel";
    if (dirty_) s += "  " + ui::WarningStyle().Render("(unsaved changes)");
  }
  return s + "\n";
}

core::Status runHostsEditor(api::Client& client, const api::VorlDetail& d, core::Output& out) {
  editorModel m(client, d);
  tui::ProgramOptions opts;
  opts.io = &out;
  opts.terminalHint = kEditorTerminalHint;
  VORL_CHECK(tui::Program(m, std::move(opts)).Run());
  // The error outlives the editor: leaving with q after a failed save still makes the command
  // fail, while a cancel without one returns Ok.
  if (!m.err().empty()) return core::Fail(m.err());
  return core::Ok();
}

}  // namespace vorl::cmd
