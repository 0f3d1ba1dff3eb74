// vorl create: the tier picker, the creation view that follows a new vorl
// until it runs, and the plain path used when standard output is not a
// terminal.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/types.h"
#include "core/error.h"
#include "core/output.h"
#include "tui/program.h"
#include "tui/spinner.h"

namespace vorl::cmd {

using CreateClock = std::chrono::steady_clock;

/// Pause between two status polls of the creation view.
inline constexpr std::chrono::seconds kCreatePollInterval{2};
/// Pause between two status polls of the plain path.
inline constexpr std::chrono::seconds kPlainCreatePollInterval{3};
/// How long both follow a new vorl before giving up waiting (still a success).
inline constexpr std::chrono::seconds kCreateCeiling{300};

/// "owner/repo" split at the first "/" (the repository keeps any further
/// slash); a bare name is the repository with an empty owner.
struct RepoRef {
  std::string owner;
  std::string repo;
};
RepoRef splitRepoArg(std::string_view arg);

/// Elapsed time rounded to whole seconds, written compactly: "45s", "1m5s".
std::string formatElapsed(std::chrono::nanoseconds d);

/// "Tier %d  —  %d CPU  /  %d GB RAM  /  %d GB Disk" (memory in whole GB,
/// truncated).
std::string tierLabel(const api::ResourceTier& t);

/// The tier picker. The cursor starts on the tier numbered `defaultTier`
/// (the first row when none is).
class tierSelectionModel : public tui::Model {
 public:
  tierSelectionModel(std::vector<api::ResourceTier> tiers, int defaultTier);

  tui::Cmds Update(const tui::Msg& msg) override;
  std::string View() const override;

  int cursor() const { return cursor_; }
  /// The chosen tier's number; -1 while nothing is chosen.
  int selected() const { return selected_; }
  bool done() const { return done_; }

 private:
  std::vector<api::ResourceTier> tiers_;
  int cursor_ = 0;
  int selected_ = -1;
  bool done_ = false;
};

/// CreateVorl answered.
struct vorlCreatedMsg {
  api::Vorl vorl;
};
/// A status poll answered.
struct vorlPollMsg {
  api::VorlDetail detail;
};
/// CreateVorl or a poll failed.
struct createErrMsg {
  core::Error err;
};
/// The poll interval elapsed: time to poll.
struct createPollDueMsg {};

struct CreateTiming {
  std::chrono::nanoseconds pollInterval = kCreatePollInterval;
  std::chrono::nanoseconds ceiling = kCreateCeiling;
  /// The clock behind startTime and the elapsed time (tests fix it).
  std::function<CreateClock::time_point()> now = [] { return CreateClock::now(); };
};

/// The creation view: sends CreateVorl on a worker when it starts, then polls
/// the new vorl until it runs, fails, or the ceiling has passed.
class createModel : public tui::Model {
 public:
  createModel(api::Client client, api::CreateVorlOptions request, CreateTiming timing = {});

  tui::Cmds Init() override;
  tui::Cmds Update(const tui::Msg& msg) override;
  std::string View() const override;

  /// "creating", "polling", "success" or "error".
  const std::string& status() const { return status_; }
  const std::optional<api::Vorl>& vorl() const { return vorl_; }
  const std::string& errorMsg() const { return errorMsg_; }

 private:
  tui::Cmd schedulePoll() const;

  api::Client client_;
  api::CreateVorlOptions request_;
  CreateTiming timing_;
  std::string status_ = "creating";
  std::optional<api::Vorl> vorl_;
  std::string errorMsg_;
  tui::Spinner spinner_;
  CreateClock::time_point startTime_{};
};

struct PlainCreateTiming {
  std::chrono::nanoseconds pollInterval = kPlainCreatePollInterval;
  std::chrono::nanoseconds ceiling = kCreateCeiling;
};

/// The plain path: progress as lines on `out`, no keys, no animation.
core::Status createPlain(api::Client& client, const api::CreateVorlOptions& request, core::Output& out,
                         PlainCreateTiming timing = {});

}  // namespace vorl::cmd
