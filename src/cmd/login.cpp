// vorl login, logout and whoami.
#include "cmd/login.h"

#include <fmt/format.h>

#include "api/client.h"
#include "cli/timescale.h"
#include "cmd/commands.h"
#include "config/config.h"
#include "core/strings.h"
#include "resolve/resolve.h"
#include "serversync/serversync.h"
#include "tui/forms.h"
#include "tui/keys.h"
#include "ui/palette.h"
#include "ui/printable.h"
#include "ui/spinner.h"

namespace vorl::cmd {

// ---- the device-flow model ------------------------------------------------

loginModel::loginModel(api::Client client, LoginModelOptions opts)
    : client_(std::move(client)), opts_(opts), spinner_(tui::DotSpinner(), ui::AccentStyle()) {}

// Starts the message loop that Update carries on. Without animation no tick is queued, so the
// spinner stays still. The request captures its own copy of the client, and its outcome, good or
// bad, comes back to Update as a message rather than as a return value.
tui::Cmds loginModel::Init() {
  tui::Cmds cmds;
  if (opts_.animate) cmds.push_back(spinner_.Tick());
  cmds.push_back(tui::Cmd([client = client_]() mutable -> tui::Msg {
    auto resp = client.StartDeviceFlow();
    if (!resp) return loginErrMsg{resp.error()};
    return deviceFlowStartedMsg{*resp};
  }));
  return cmds;
}

// pollDelay() is read at the moment of the call, so interval_ must be updated before this runs.
// With interval_ at 5 and a normal second the message arrives after 5 s; with a second shortened
// to 1 ms, after 5 ms.
tui::Cmd loginModel::schedulePoll() const {
  return tui::Tick(pollDelay(), [](auto) { return pollDueMsg{}; });
}

// The poll itself runs on a worker so that keys and the spinner stay live;
// only one is ever outstanding because the next is scheduled from its result.
tui::Cmd loginModel::pollNow() const {
  // The client and device code are captured by copy, so the worker does not read the model's
  // fields while Update may be changing them.
  return tui::Cmd([client = client_, code = deviceCode_]() mutable -> tui::Msg {
    auto resp = client.PollForToken(code);
    if (!resp) return loginErrMsg{resp.error()};
    return tokenPollMsg{*resp};
  });
}

// Works as a state machine driven by messages: the started flow schedules a wait, the elapsed wait
// sends a poll, and the poll's answer either schedules the next wait or sets a final status and
// quits. runLogin reads the outcome from the model's fields once the program has ended, so they
// have to be set before Quit is returned.
tui::Cmds loginModel::Update(const tui::Msg& msg) {
  if (auto* m = msg.As<deviceFlowStartedMsg>()) {
    status_ = "awaiting_auth";
    deviceCode_ = m->resp.DeviceCode;
    userCode_ = m->resp.UserCode;
    verificationUri_ = m->resp.VerificationUri;
    // Has to come before schedulePoll(), which computes its delay from it. A server interval of 1
    // becomes 5, while 10 stays 10.
    interval_ = std::max(m->resp.Interval, kMinPollInterval);
    return {schedulePoll()};
  }
  if (msg.Is<pollDueMsg>()) return {pollNow()};
  if (auto* m = msg.As<tokenPollMsg>()) {
    const auto& r = m->resp;
    if (r.Status == "pending") return {schedulePoll()};
    if (r.Status == "slow_down") {
      // A RetryAfter from the server replaces the interval; without one it grows by 5, so two such
      // answers in a row take 5 to 10 and then 15. The new value also holds for later "pending"
      // answers, which leave interval_ alone.
      interval_ = r.RetryAfter ? *r.RetryAfter : interval_ + 5;
      return {schedulePoll()};
    }
    if (r.Status == "success") {
      accessToken_ = r.AccessToken;
      user_ = r.User;
      // The token is granted but comes without an identity. login_ stays empty, and runLogin turns
      // that into a failure.
      if (!user_) {
        status_ = "awaiting_email";
      } else {
        login_ = user_->Login;
        // A missing and an empty address count the same: both lead to the email question instead
        // of a finished login.
        status_ = user_->Email && !user_->Email->empty() ? "success" : "awaiting_email";
      }
      // Quits for "awaiting_email" too, because the question is asked by runLogin in a separate
      // prompt after this screen has closed.
      return {tui::Quit()};
    }
    if (r.Status == "expired") {
      status_ = "error";
      errorMsg_ = "Authentication request expired. Please try again.";
      return {tui::Quit()};
    }
    if (r.Status == "denied") {
      status_ = "error";
      errorMsg_ = "Authentication request was denied.";
      return {tui::Quit()};
    }
    return {};  // an unknown status stops polling; the user can still quit
  }
  // Covers a failed start as well as a failed poll, so a single poll that returns an error ends
  // the login; there is no retry.
  if (auto* m = msg.As<loginErrMsg>()) {
    status_ = "error";
    errorMsg_ = m->err.message();
    return {tui::Quit()};
  }
  if (auto* k = msg.As<tui::KeyMsg>()) {
    auto name = k->key.String();
    // status_ is left as it was, "starting" or "awaiting_auth" if the flow was still running. That
    // is how runLogin tells a quit from a failure: it matches none of its branches and returns
    // success.
    if (name == "q" || name == "ctrl+c") return {tui::Quit()};
    return {};
  }
  // Whatever is not handled above goes to the spinner, whose returned commands keep its animation
  // running.
  return spinner_.Update(msg);
}

// Gives an empty screen for "success" and "awaiting_email", since runLogin prints its own text for
// those. The address, code and error text go through the ui::Printable helpers before they reach
// the terminal.
std::string loginModel::View() const {
  if (status_ == "starting") return spinner_.View() + " Starting authentication...\n";
  if (status_ == "awaiting_auth") {
    return fmt::format("\n{}\n\nOpen:  {}\nCode:  {}\n\n{} Waiting for authentication...\n{}\n",
                       ui::BoldStyle().Render("Authenticate with GitHub"),
                       ui::HighlightStyle().Render(ui::Printable(verificationUri_)),
                       ui::BoldStyle().Render(ui::Printable(userCode_)), spinner_.View(),
                       ui::MutedStyle().Render("Press q to cancel"));
  }
  if (status_ == "error")
    return fmt::format("\n{}\n", ui::ErrorStyle().Render("Error: " + ui::PrintableLines(errorMsg_)));
  return "";
}

namespace {

// ---- running the model ------------------------------------------------------

// Without a terminal the flow still runs, for scripts: the address and code
// are printed once as plain lines and nothing is animated. No keys are read,
// so only an interrupt ends it early.
class plainLoginScreen : public tui::Model {
 public:
  // Keeps references only, so the model and the output must outlive the screen. The state stays in
  // the wrapped model, where runLogin looks for it afterwards.
  plainLoginScreen(loginModel& m, core::Output& out) : m_(m), out_(out) {}
  tui::Cmds Init() override { return m_.Init(); }
  tui::Cmds Update(const tui::Msg& msg) override {
    auto cmds = m_.Update(msg);
    // Checked after the model has handled the message, so that the address and code are already
    // filled in. The status stays "awaiting_auth" through every pending poll; without shown_ the
    // text would be printed again for each message.
    if (!shown_ && m_.status() == "awaiting_auth") {
      shown_ = true;
      out_.Printf("\n{}\n\nOpen:  {}\nCode:  {}\n\nWaiting for authentication...\n",
                  ui::BoldStyle().Render("Authenticate with GitHub"),
                  ui::HighlightStyle().Render(ui::Printable(m_.verificationUri())),
                  ui::BoldStyle().Render(ui::Printable(m_.userCode())));
    }
    return cmds;
  }
  std::string View() const override { return ""; }

 private:
  loginModel& m_;
  core::Output& out_;
  bool shown_ = false;
};

// The returned status says only whether the program ran. A denied or expired login still has to be
// read from model.status().
core::Status runLoginModel(loginModel& model, core::Output& out, bool interactive) {
  if (interactive) {
    tui::ProgramOptions opts;
    opts.io = &out;
    return tui::Program(model, std::move(opts)).Run();
  }
  plainLoginScreen screen(model, out);
  return tui::RunHeadless(screen);
}

// The lead goes before the first word; the email path passes a newline to set the line apart from
// the prompt.
void printLoggedIn(core::Output& out, std::string_view lead, const std::string& login,
                   const std::string& host) {
  out.Printf("{}{} Logged in as {} on {}\n", lead, ui::SuccessStyle().Render("Success!"),
             ui::BoldStyle().Render(ui::Printable(login)), ui::HighlightStyle().Render(host));
}

// Folds an empty string into nullopt, so that the configuration is given one form of "no address".
std::optional<std::string> nonEmpty(const std::optional<std::string>& s) {
  if (s && !s->empty()) return s;
  return std::nullopt;
}

core::Status runLogin(Invocation& ctx) {
  auto& out = ctx.out;
  const auto [host, url] = resolve::resolveHostFromArg(ctx.args.at(0));
  // Runs before the device flow, so the server stays registered even when the login is later
  // denied, expires or fails.
  VORL_CHECK_CTX(config::AddServer(host, url), "adding server");

  // The token is empty because the flow run with this client is what obtains one.
  api::Client client(api::buildBaseURL(url), "", api::kDefaultTimeout);
  // The live view needs keys (q cancels) and a terminal that redraws; on
  // TERM=dumb or without a terminal the flow prints plain lines instead.
  const bool interactive = out.CanAsk() && out.OutCanRedraw();
  loginModel model(client, {.second = cli::scaledSecond(), .animate = interactive});
  VORL_CHECK(runLoginModel(model, out, interactive));

  const std::string& status = model.status();
  if (status == "success") {
    // Relies on Update setting "success" only when the answer held a user with a non-empty email.
    const auto& u = *model.user();
    // The token is stored with the URL the flow ran against: an entry that
    // held another server's URL must not carry it there.
    VORL_CHECK_CTX(config::SetServerLogin(host, url, model.accessToken(), {u.Login, u.Name, u.Email}),
                   "saving auth");
    printLoggedIn(out, "", u.Login, host);
    // Comes after the login has been saved, and nothing from it is checked here, so the command
    // still reports success.
    serversync::pushServerToGist(host, url);
    return core::Ok();
  }
  if (status == "awaiting_email") {
    out.Print("\n" + ui::WarningStyle().Render("Your GitHub email is private.") + "\n");
    std::string typed;
    // Can be true even though the flow ran as plain lines: a terminal that takes answers but
    // cannot redraw still gets this question.
    if (out.CanAsk()) {
      tui::ProgramOptions opts;
      opts.io = &out;
      auto answer = tui::Input().Title("Enter your email (for git commits):").RunValue(opts);
      // A failed prompt returns before SetServerLogin, so the granted token is not stored. An
      // empty answer goes on and stores it without an address.
      if (!answer) return std::unexpected(answer.error());
      typed = std::string(core::TrimSpace(*answer));
    } else {
      // The token is already granted: keep it rather than fail a login the
      // user approved; this is the same as leaving the answer empty.
      out.Print(ui::MutedStyle().Render("No terminal to ask for an email address; none stored.") + "\n");
    }
    const auto& u = model.user();
    // The model's login_ is filled only from a user, so a grant without one ends in the failure
    // below and no token is saved.
    std::string login = u ? u->Login : model.login();
    if (login.empty()) return core::Fail("login failed: server did not provide a user identity");
    // A typed address wins. An answer of blanks was trimmed to empty and counts as no answer,
    // which leaves the email unset.
    std::optional<std::string> email = typed.empty() ? nonEmpty(u ? u->Email : std::nullopt) : typed;
    std::optional<std::string> name = u ? u->Name : std::nullopt;
    VORL_CHECK_CTX(config::SetServerLogin(host, url, model.accessToken(), {login, name, email}),
                   "saving auth");
    printLoggedIn(out, "\n", login, host);
    serversync::pushServerToGist(host, url);
    return core::Ok();
  }
  if (status == "error") return core::Fail(model.errorMsg());
  return core::Ok();  // the user quit: the server stays registered, without a token
}

struct LogoutOptions {
  bool all = false;
};

// With --all the function returns before looking up the active server, so it also works when none
// is set. Having nothing to log out from counts as success, not as an error.
core::Status runLogout(Invocation& ctx, const LogoutOptions& o) {
  auto& out = ctx.out;
  if (o.all) {
    VORL_CHECK_CTX(config::ClearAllAuth(), "clearing all auth");
    out.Print(ui::SuccessStyle().Render("Logged out from all servers.") + "\n");
    return core::Ok();
  }
  auto host = config::GetActiveServerHostname();
  if (!host) {
    // Only the absence of an active server is treated as nothing to do; other configuration errors
    // are passed on.
    if (!host.error().Is(config::ErrNoActiveServer())) return std::unexpected(host.error());
    out.Print(ui::MutedStyle().Render("No active server configured.") + "\n");
    return core::Ok();
  }
  if (!config::GetActiveToken()) {
    out.Printf("{} Not authenticated on {}.\n", ui::MutedStyle().Render(""), *host);
    return core::Ok();
  }
  VORL_CHECK_CTX(auth::Clear(), "clearing auth");
  out.Printf("{} Logged out from {}.\n", ui::SuccessStyle().Render("Done!"), ui::BoldStyle().Render(*host));
  return core::Ok();
}

// The identity comes from the server's answer to GetMe, not from the login stored in the
// configuration, so a failed call ends the command before any name is printed.
core::Status runWhoami(Invocation& ctx) {
  auto& out = ctx.out;
  auto server = VORL_TRY(api::CurrentServer());
  api::Client client(server.URL, server.Token, api::kDefaultTimeout);
  auto me = ui::RunWithSpinnerResult<api::UserInfo>(
      "Checking authentication...", [&] { return client.GetMe(); }, out);
  if (!me) return std::unexpected(me.error());
  out.Print(ui::BoldStyle().Render(ui::Printable(me->Login)) + "\n");
  if (me->Name && !me->Name->empty()) out.Print(ui::MutedStyle().Render(ui::Printable(*me->Name)) + "\n");
  if (me->Email && !me->Email->empty()) out.Print(ui::MutedStyle().Render(ui::Printable(*me->Email)) + "\n");
  // With a login, the configuration's active server (also under --server);
  // with the environment's token, its server and where the token came from,
  // which matters when a job's environment and a login on the same machine
  // disagree. The token itself is never shown.
  if (server.FromEnvironment) {
    out.Printf("{}  {}\n", ui::KeyStyle().Render("Server"), ui::Printable(server.Host));
    out.Printf("{}  {} and {} from the environment\n", ui::KeyStyle().Render("Token"), api::kTokenVar,
               api::kServerVar);
  } else if (auto host = config::GetActiveServerHostname(); host && !host->empty()) {
    out.Printf("{}  {}\n", ui::KeyStyle().Render("Server"), *host);
  }
  return core::Ok();
}

}  // namespace

// ---- registration -------------------------------------------------------------

void registerLogin(Command& root) {
  // ExactArgs(1) is what lets runLogin read args.at(0) without checking the count.
  root
      .AddCommand({
          .usage = "login <host>",
          .shortHelp = "Authenticate with a Vorl platform server via GitHub",
          .longHelp = "Authenticate with a Vorl platform server via GitHub OAuth.\n\nThe server is "
                      "added to the configuration (if new) and set as the active server.\n\n"
                      "Examples:\n"
                      "  vorl login vorl.example.com\n"
                      "  vorl login https://vorl.example.com",
          .args = ExactArgs(1),
      })
      .SetAction(runLogin);
}

void registerLogout(Command& root) {
  auto& c = root.AddCommand({
      .usage = "logout",
      .shortHelp = "Clear stored authentication",
      .longHelp =
          "Clear the stored authentication token.\n\nBy default, clears the token for the active server "
          "only.\nUse --all to clear tokens for all configured servers.",
      .args = NoArgs(),
  });
  // The flag keeps the address of o.all and the action keeps a reference to o, both used after
  // this function returns. The options therefore come from NewOptions and must not become a local
  // variable.
  auto& o = c.NewOptions<LogoutOptions>();
  c.BoolFlag(&o.all, "all", 0, "Clear tokens for all configured servers");
  c.SetAction([&o](Invocation& ctx) { return runLogout(ctx, o); });
}

void registerWhoami(Command& root) {
  root.AddCommand({.usage = "whoami",
                   .shortHelp = "Show the current authenticated user and active server",
                   .args = NoArgs()})
      .SetAction(runWhoami);
}

}  // namespace vorl::cmd
