// vorl hosts: a vorl's allowed network hosts grouped by source, the
// non-interactive changes of the manual list, and the interactive editor of
// the manual list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/types.h"
#include "core/error.h"
#include "core/output.h"
#include "tui/keys.h"
#include "tui/program.h"
#include "tui/textinput.h"

namespace vorl::cmd {

/// The new manual list; the first rule that applies wins: a non-empty `set`
/// is the list (in order, duplicates kept, no descriptions); a non-empty
/// `add` appends the hosts not already present (exact match) in order; a
/// non-empty `remove` drops every exact match; otherwise `current` unchanged.
std::vector<api::AllowedHost> computeHostMutation(const std::vector<api::AllowedHost>& current,
                                                  const std::vector<std::string>& add,
                                                  const std::vector<std::string>& remove,
                                                  const std::vector<std::string>& set);

/// One group: an empty line, the heading with its count and optional
/// subtitle, then one indented line per host.
std::string hostGroupText(const std::string& title, const std::vector<api::TaggedHost>& hosts,
                          const std::optional<std::string>& subtitle = std::nullopt);
void printHostGroup(const std::string& title, const std::vector<api::TaggedHost>& hosts,
                    const std::optional<std::string>& subtitle, core::Output& out);

/// The whole listing: title (with "(updated)" when `updated`), the default,
/// config and manual groups, and the hint naming --edit.
std::string groupedHostsText(const api::VorlDetail& d, bool updated);
void printGroupedHosts(const api::VorlDetail& d, bool updated, core::Output& out);

/// The editor's modes, in this order.
enum class editorMode { list = 0, add = 1, saving = 2, saved = 3, cancelled = 4 };

/// UpdateAllowedHosts answered.
struct hostsSavedMsg {};
/// UpdateAllowedHosts failed.
struct hostsSaveErrMsg {
  core::Error err;
};

/// The longest host name the editor accepts (a DNS name's limit).
inline constexpr int kMaxHostLength = 253;

/// The interactive editor of a vorl's manual hosts.
class editorModel : public tui::Model {
 public:
  /// The editable list is the detail's tagged hosts whose source is
  /// "manual"; only a vorl without any tagged host starts from its
  /// "allowedHosts".
  editorModel(api::Client client, const api::VorlDetail& d);

  tui::Cmds Update(const tui::Msg& msg) override;
  std::string View() const override;

  editorMode mode() const { return mode_; }
  const std::vector<api::AllowedHost>& hosts() const { return hosts_; }
  int cursor() const { return cursor_; }
  bool dirty() const { return dirty_; }
  const std::string& err() const { return err_; }
  const tui::TextInput& input() const { return input_; }

 private:
  tui::Cmds updateList(const tui::Key& k);
  tui::Cmds updateAdd(const tui::Msg& msg, const tui::Key& k);

  api::Client client_;
  std::string vorlID_, vorlName_;
  std::vector<api::AllowedHost> hosts_;
  int cursor_ = 0;
  editorMode mode_ = editorMode::list;
  tui::TextInput input_;
  std::string err_;
  bool dirty_ = false;

  tui::Binding cancel_{{"q", "esc"}};
  /// Ctrl+C leaves the editor from any mode, so no one is stuck in it.
  tui::Binding interrupt_{{"ctrl+c"}};
  tui::Binding up_{{"up", "k"}};
  tui::Binding down_{{"down", "j"}};
  tui::Binding add_{{"a"}};
  tui::Binding delete_{{"d", "x"}};
  tui::Binding save_{{"s"}};
};

/// What the no-terminal error of --edit tells the user to pass instead.
inline constexpr const char* kEditorTerminalHint = "--add, --remove or --set instead of --edit";

/// Runs the editor on `out`'s terminal; fails with the text of a save error
/// that is still shown when the editor ends.
core::Status runHostsEditor(api::Client& client, const api::VorlDetail& d, core::Output& out);

}  // namespace vorl::cmd
