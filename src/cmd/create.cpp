// vorl create: create a vorl for a GitHub repository.
#include "cmd/create.h"

#include <fmt/format.h>

#include <thread>

#include "cli/timescale.h"
#include "cmd/commands.h"
#include "config/config.h"
#include "core/gofmt.h"
#include "ui/palette.h"
#include "ui/printable.h"
#include "ui/spinner.h"
#include "ui/widgets.h"

namespace vorl::cmd {

// Splits at the first slash only: octo/demo gives owner octo and repo demo, while a/b/c gives
// owner a and repo b/c. Without a slash the owner is empty, and runCreate sends it that way.
RepoRef splitRepoArg(std::string_view arg) {
  auto slash = arg.find('/');
  if (slash == std::string_view::npos) return {"", std::string(arg)};
  return {std::string(arg.substr(0, slash)), std::string(arg.substr(slash + 1))};
}

std::string formatElapsed(std::chrono::nanoseconds d) {
  // Halves round away from zero, as Go's Duration.Round does (std::chrono::round
  // would round them to even).
  using std::chrono::seconds;
  const auto half = std::chrono::milliseconds(500);
  // Adding half a second and flooring rounds to the nearest second: 1.4 s becomes 1.9 and then 1
  // s, while 1.5 s becomes 2 s. floor goes towards minus infinity, so a negative duration is
  // negated before and after; -1.5 s gives -2 s.
  auto secs = d >= d.zero() ? std::chrono::floor<seconds>(d + half) : -std::chrono::floor<seconds>(-d + half);
  return core::FormatGoDuration(secs);
}

std::string tierLabel(const api::ResourceTier& t) {
  return fmt::format("Tier {}  —  {} CPU  /  {} GB RAM  /  {} GB Disk", t.Tier, t.CPU, t.MemoryMb / 1024,
                     t.DiskGb);
}

// ---- tier picker ------------------------------------------------------------

tierSelectionModel::tierSelectionModel(std::vector<api::ResourceTier> tiers, int defaultTier)
    : tiers_(std::move(tiers)) {
  // Puts the cursor on the default tier, so pressing enter at once picks it. If no tier has that
  // number, cursor_ keeps its initial value.
  for (size_t i = 0; i < tiers_.size(); ++i) {
    if (tiers_[i].Tier == defaultTier) {
      cursor_ = static_cast<int>(i);
      break;
    }
  }
}

tui::Cmds tierSelectionModel::Update(const tui::Msg& msg) {
  auto* k = msg.As<tui::KeyMsg>();
  if (!k || done_) return {};
  const std::string key = k->key.String();
  // The signed type matters for an empty list: last becomes -1 and the down key moves nothing,
  // whereas an unsigned size minus one would wrap to a huge value.
  const int last = static_cast<int>(tiers_.size()) - 1;
  if (key == "up" || key == "k") {
    if (cursor_ > 0) --cursor_;
  } else if (key == "down" || key == "j") {
    if (cursor_ < last) ++cursor_;
  } else if (key == "enter" || key == "space") {
    // With nothing to pick, done_ stays false, just as it does after q, and chooseTier reads that
    // as no choice made.
    if (tiers_.empty()) return {tui::Quit()};
    selected_ = tiers_[static_cast<size_t>(cursor_)].Tier;
    done_ = true;
    return {tui::Quit()};
  } else if (key == "q" || key == "ctrl+c") {
    return {tui::Quit()};
  }
  return {};
}

std::string tierSelectionModel::View() const {
  std::string s = ui::BoldStyle().Render("Select a resource tier:") + "\n\n";
  for (size_t i = 0; i < tiers_.size(); ++i) {
    const bool here = static_cast<int>(i) == cursor_;
    std::string row = tierLabel(tiers_[i]);
    // The mark follows the tier's own Default flag, while the cursor's start came from the
    // defaultTier number passed to the constructor.
    if (tiers_[i].Default) row += ui::MutedStyle().Render("  (default)");
    s += here ? ui::AccentStyle().Render("> ") + ui::AccentStyle().Render(row) : "  " + row;
    s += "\n";
  }
  s += "\n" + ui::MutedStyle().Render("Use arrow keys to navigate, enter to select") + "\n";
  return s;
}

// ---- creation view ----------------------------------------------------------

createModel::createModel(api::Client client, api::CreateVorlOptions request, CreateTiming timing)
    : client_(std::move(client)),
      request_(std::move(request)),
      timing_(std::move(timing)),
      spinner_(tui::DotSpinner(), ui::AccentStyle()) {}

// The create request is sent from here, once. Its answer arrives in Update as vorlCreatedMsg,
// which starts the polling, or as createErrMsg, which ends the view.
tui::Cmds createModel::Init() {
  // Captures by value: the request may outlive the view (its answer is then
  // dropped by the program).
  return {spinner_.Tick(), tui::Cmd([client = client_, req = request_]() mutable -> tui::Msg {
            auto v = client.CreateVorl(req);
            if (!v) return createErrMsg{v.error()};
            return vorlCreatedMsg{*v};
          })};
}

// This is only the timer; the request goes out when createPollDueMsg arrives. Update sets the next
// timer after an answer, so polls do not overlap and a slow answer delays the one after it.
tui::Cmd createModel::schedulePoll() const {
  return tui::Tick(timing_.pollInterval, [](auto) { return createPollDueMsg{}; });
}

tui::Cmds createModel::Update(const tui::Msg& msg) {
  if (auto* k = msg.As<tui::KeyMsg>()) {
    auto key = k->key.String();
    if (key == "q" || key == "ctrl+c") return {tui::Quit()};
    return {};
  }
  if (status_ == "success" || status_ == "error") return {};  // ended; late answers change nothing
  if (auto* m = msg.As<vorlCreatedMsg>()) {
    vorl_ = m->vorl;
    status_ = "polling";
    // The clock starts with the server's answer, so the time taken by the create request counts
    // neither towards the ceiling nor in the elapsed time shown.
    startTime_ = timing_.now();
    return {schedulePoll()};
  }
  if (msg.Is<createPollDueMsg>()) {
    // The poll needs the ID from vorl_, which is empty until the create answer has been stored.
    if (!vorl_) return {};
    return {tui::Cmd([client = client_, id = vorl_->ID]() mutable -> tui::Msg {
      auto d = client.GetVorl(id);
      if (!d) return createErrMsg{d.error()};
      return vorlPollMsg{*d};
    })};
  }
  if (auto* m = msg.As<vorlPollMsg>()) {
    // Keeps just the api::Vorl part of the detail, replacing the earlier copy, so View shows the
    // latest name and status.
    vorl_ = static_cast<const api::Vorl&>(m->detail);
    if (vorl_->Status == "error") {
      status_ = "error";
      errorMsg_ = "Vorl entered error state during creation";
      return {tui::Quit()};
    }
    if (vorl_->Status == "running") {
      status_ = "success";
      return {tui::Quit()};
    }
    // Tested only after the status has been looked at, so a vorl found running past the ceiling is
    // still reported as running.
    if (timing_.now() - startTime_ <= timing_.ceiling) return {schedulePoll()};
    status_ = "success";  // gave up waiting; the view shows the current status
    return {tui::Quit()};
  }
  if (auto* m = msg.As<createErrMsg>()) {
    status_ = "error";
    errorMsg_ = m->err.message();
    return {tui::Quit()};
  }
  return spinner_.Update(msg);
}

std::string createModel::View() const {
  if (status_ == "creating") return spinner_.View() + " Creating vorl...\n";
  if (status_ == "polling") {
    return fmt::format("{} Waiting for vorl to start... ({})\n", spinner_.View(),
                       formatElapsed(timing_.now() - startTime_));
  }
  if (status_ == "success") {
    const std::string name = vorl_ ? vorl_->Name : "";
    const std::string st = vorl_ ? vorl_->Status : "";
    return fmt::format("\n{} Vorl {} created\n  Status: {}\n", ui::SuccessStyle().Render("Success!"),
                       ui::BoldStyle().Render(ui::Printable(name)), ui::FormatStatus(st));
  }
  return fmt::format("\n{}\n", ui::ErrorStyle().Render("Error: " + ui::PrintableLines(errorMsg_)));
}

// ---- plain path ---------------------------------------------------------------

core::Status createPlain(api::Client& client, const api::CreateVorlOptions& request, core::Output& out,
                         PlainCreateTiming timing) {
  out.Printf("Creating vorl {}/{} ...\n", request.GithubRepoOwner, request.GithubRepo);
  auto created = VORL_TRY_CTX(client.CreateVorl(request), "failed to create vorl");
  api::Vorl v = created;
  out.Printf("Vorl {} created (status: {}). Waiting for it to start...\n", ui::Printable(v.Name),
             ui::Printable(v.Status));

  const auto start = CreateClock::now();
  const auto deadline = start + timing.ceiling;
  // The deadline is tested before the sleep, so the last poll can come after it: with a ceiling of
  // 10 s, an interval of 3 s and quick answers, rounds begin at about 0, 3, 6 and 9 s, and the
  // last poll happens at about 12 s.
  while (CreateClock::now() < deadline) {
    std::this_thread::sleep_for(timing.pollInterval);
    auto d = VORL_TRY_CTX(client.GetVorl(v.ID), "failed to poll vorl");
    v = d;
    out.Printf("  Status: {} ({} elapsed)\n", ui::Printable(v.Status),
               formatElapsed(CreateClock::now() - start));
    if (v.Status == "running") {
      out.Printf("Success! Vorl {} is running.\n", ui::Printable(v.Name));
      return core::Ok();
    }
    if (v.Status == "error") return core::Fail("vorl entered error state during creation");
  }
  // Reaching the ceiling is not a failure: the vorl exists and may still start, so the last status
  // seen is printed and the command succeeds, as it does with the live view.
  out.Printf("Vorl {} created but not yet running (status: {}). Check back later.\n", ui::Printable(v.Name),
             ui::Printable(v.Status));
  return core::Ok();
}

// ---- the command ----------------------------------------------------------------

namespace {

struct CreateOptions {
  bool docker = false;
  bool firewall = false;
  int tier = 0;  // 0: not given, the tier picker is shown
};

// The tier to send when --tier was not given and output is a terminal: the
// user's pick when the server offers two or more tiers. Dismissing the picker,
// or having nobody to ask (standard input not a terminal), sends the server's
// default.
std::optional<int> chooseTier(api::Client& client, Invocation& ctx) {
  auto tiers = ui::RunWithSpinnerResult<api::TiersResponse>(
      "Loading tiers...", [&] { return client.ListTiers(); }, ctx.out);
  // nullopt leaves the tier out of the request. That covers a failed listing as well as a list of
  // fewer than two tiers, where there is nothing to choose between, so neither stops the creation.
  if (!tiers || tiers->Tiers.size() < 2) return std::nullopt;
  if (!ctx.out.CanAsk()) return tiers->DefaultTier;
  tierSelectionModel picker(tiers->Tiers, tiers->DefaultTier);
  tui::ProgramOptions opts;
  opts.io = &ctx.out;
  opts.terminalHint = "--tier";
  if (!tui::Program(picker, std::move(opts)).Run()) return tiers->DefaultTier;
  // done() tells a pick from a dismissed picker; without it selected() would not show whether
  // enter was pressed.
  if (picker.done() && picker.selected() > 0) return picker.selected();
  return tiers->DefaultTier;
}

core::Status runCreate(Invocation& ctx, const CreateOptions& o) {
  auto client = VORL_TRY(api::NewClient());
  auto ref = splitRepoArg(ctx.args.at(0));
  api::CreateVorlOptions req;
  req.GithubRepo = ref.repo;
  req.GithubRepoOwner = ref.owner;
  if (auto user = config::GetActiveUser(); user && user->Email) req.GitEmail = *user->Email;
  // One flag is enough to send both values, so --docker alone also sends the firewall as false.
  // With neither flag, Features is left as it was.
  if (o.docker || o.firewall) req.Features = api::VorlFeatures{o.docker, o.firewall};

  // --tier is sent as given wherever the output goes: scripts need it. Only
  // a person at a terminal is offered the picker instead.
  if (ctx.command.Changed("tier"))
    req.Tier = o.tier;
  else if (ctx.out.OutIsTerminal())
    req.Tier = chooseTier(client, ctx);

  // Interval and ceiling are both multiples of this one second, so scaling it changes how long the
  // waiting takes but hardly how many polls fit into it.
  const auto second = cli::scaledSecond();
  // Piped output, and a terminal that cannot redraw (TERM=dumb), get plain
  // progress lines instead of the live view.
  if (!ctx.out.OutCanRedraw()) {
    return createPlain(client, req, ctx.out,
                       {.pollInterval = second * kPlainCreatePollInterval.count(),
                        .ceiling = second * kCreateCeiling.count()});
  }

  createModel view(
      client, req,
      {.pollInterval = second * kCreatePollInterval.count(), .ceiling = second * kCreateCeiling.count()});
  // Without a terminal on standard input the view still animates; only the
  // q/Ctrl+C keys are unavailable (an interrupt ends it as usual).
  tui::ProgramOptions opts;
  opts.io = &ctx.out;
  opts.readInput = ctx.out.CanAsk();
  VORL_CHECK(tui::Program(view, std::move(opts)).Run());
  // Only the error status fails the command. A view left with q or Ctrl+C keeps "creating" or
  // "polling" as its status, so the result is Ok, and a request already sent is not taken back.
  if (view.status() == "error") return core::Fail(view.errorMsg());
  return core::Ok();
}

}  // namespace

void registerCreate(Command& root) {
  auto& c = root.AddCommand({
      .usage = "create <repository>",
      .shortHelp = "Create a new vorl",
      .longHelp =
          "Create a new isolated sandbox environment for a GitHub repository.\n\nThe repository can be "
          "specified as \"owner/repo\" or just \"repo\" (uses your GitHub username as owner).",
      .args = ExactArgs(1),
  });
  // The flags write through pointers into o, and the action reads it by reference when the command
  // runs, long after this function has returned. The options therefore come from the command's
  // NewOptions and must not be a local variable.
  auto& o = c.NewOptions<CreateOptions>();
  c.BoolFlag(&o.docker, "docker", 0, "Enable Docker support in the vorl");
  c.BoolFlag(&o.firewall, "firewall", 0,
             "Enable network firewall (allowlist-based outbound traffic restriction)");
  c.IntFlag(&o.tier, "tier", 0, "Resource tier (1-4). If not specified, interactive selection is shown");
  c.SetAction([&o](Invocation& ctx) { return runCreate(ctx, o); });
}

}  // namespace vorl::cmd
