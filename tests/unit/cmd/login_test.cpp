// The device-flow model of `vorl login`, driven by messages without a
// terminal or a server: intervals, statuses, quitting and the views.
#include "cmd/login.h"

#include <gtest/gtest.h>

#include "tui/keys.h"
#include "ui/style.h"

namespace vorl::cmd {
namespace {

using namespace std::chrono_literals;

class LoginModel : public ::testing::Test {
 protected:
  // The views are compared as plain text, so styling must be off.
  void SetUp() override { ui::SetColorMode(ui::ColorMode::None); }
  // Never contacted: the model's commands are not run here.
  loginModel m{api::Client("http://127.0.0.1:9", ""), {.second = 1ms, .animate = true}};

  // Brings the model to awaiting_auth with a full answer, including the code and the address that
  // the view shows.
  tui::Cmds started(int interval) {
    auto r = flow(interval);
    r.DeviceCode = "dev-code";
    r.UserCode = "ABCD-1234";
    r.VerificationUri = "https://github.com/login/device";
    return m.Update(deviceFlowStartedMsg{r});
  }
  // Delivers one poll answer. The token is filled in only for success, and without a user such an
  // answer ends in awaiting_email.
  tui::Cmds poll(std::string status, std::optional<int> retryAfter = std::nullopt,
                 std::optional<api::TokenPollUser> user = std::nullopt) {
    api::TokenPollResponse r;
    r.Status = std::move(status);
    r.RetryAfter = retryAfter;
    if (r.Status == "success") r.AccessToken = "tok";
    r.User = std::move(user);
    return m.Update(tokenPollMsg{r});
  }
  // An answer with the interval alone, for tests that don't look at the codes.
  static api::DeviceCodeResponse flow(int interval) {
    api::DeviceCodeResponse r;
    r.Interval = interval;
    return r;
  }
  static tui::Msg key(tui::KeyType t, std::string text = "") {
    tui::Key k;
    k.type = t;
    k.text = std::move(text);
    return tui::KeyMsg{k};
  }
};

TEST_F(LoginModel, StartsWithSpinnerAndDeviceFlowRequest) {
  EXPECT_EQ(m.status(), "starting");
  // One command for the spinner and one for the device flow request; the model without animation
  // below has just the request.
  EXPECT_EQ(m.Init().size(), 2u);
  EXPECT_EQ(m.View(), "⣾  Starting authentication...\n");
  loginModel plain(api::Client("http://127.0.0.1:9", ""), {.second = 1ms, .animate = false});
  EXPECT_EQ(plain.Init().size(), 1u);  // no spinner without a terminal
}

TEST_F(LoginModel, IntervalIsRaisedToFiveAndDrivesThePollDelay) {
  struct Case {
    // Values under 5 are raised to 5, larger ones are kept.
    int given, want;
  } cases[] = {{0, 5}, {1, 5}, {5, 5}, {7, 7}};
  for (auto c : cases) {
    loginModel fresh(api::Client("http://127.0.0.1:9", ""), {.second = 1ms});
    auto cmds = fresh.Update(deviceFlowStartedMsg{flow(c.given)});
    EXPECT_EQ(fresh.status(), "awaiting_auth");
    EXPECT_EQ(fresh.interval(), c.want) << c.given;
    // With a second set to 1ms, an interval of 5 gives a delay of 5ms. The model with default
    // options below shows that the unit is otherwise a real second.
    EXPECT_EQ(fresh.pollDelay(), std::chrono::milliseconds(c.want));
    EXPECT_EQ(cmds.size(), 1u);  // one poll scheduled
  }
  loginModel real(api::Client("http://127.0.0.1:9", ""));
  real.Update(deviceFlowStartedMsg{flow(1)});
  EXPECT_EQ(real.pollDelay(), std::chrono::seconds(5));
}

// The interval starts at 5, raised from 1, and pending leaves it alone. A slow_down without a
// value adds 5, giving 10; one with 30 sets it to 30; the next adds 5 again, giving 35. Each
// answer schedules exactly one further poll.
TEST_F(LoginModel, SlowDownRaisesTheInterval) {
  started(1);
  EXPECT_EQ(poll("pending").size(), 1u);
  EXPECT_EQ(m.interval(), 5);
  EXPECT_EQ(poll("slow_down").size(), 1u);
  EXPECT_EQ(m.interval(), 10);
  EXPECT_EQ(poll("slow_down", 30).size(), 1u);
  EXPECT_EQ(m.interval(), 30);
  EXPECT_EQ(poll("slow_down").size(), 1u);
  EXPECT_EQ(m.interval(), 35);
  EXPECT_EQ(m.status(), "awaiting_auth");
}

// A due poll starts one request and its answer schedules the next, so more than one command here
// would multiply the polls with every round.
TEST_F(LoginModel, PollDueStartsExactlyOnePoll) {
  started(5);
  EXPECT_EQ(m.Update(pollDueMsg{}).size(), 1u);
}

// A success splits on the e-mail: only a non-empty one ends in success. A null or empty one, or no
// user at all, ends in awaiting_email, which also quits the model, so the address has to be asked
// for after it.
TEST_F(LoginModel, OutcomesOfAPoll) {
  struct Case {
    std::string name;
    std::string status;
    std::optional<api::TokenPollUser> user;
    std::string wantStatus, wantLogin, wantError;
    bool quits;
  } cases[] = {
      {"public e-mail", "success", api::TokenPollUser{"octo", "Octo Cat", "octo@example.com"}, "success",
       "octo", "", true},
      {"null e-mail", "success", api::TokenPollUser{"octo", "Octo Cat", std::nullopt}, "awaiting_email",
       "octo", "", true},
      {"empty e-mail", "success", api::TokenPollUser{"octo", std::nullopt, ""}, "awaiting_email", "octo", "",
       true},
      {"no user", "success", std::nullopt, "awaiting_email", "", "", true},
      {"expired", "expired", std::nullopt, "error", "", "Authentication request expired. Please try again.",
       true},
      {"denied", "denied", std::nullopt, "error", "", "Authentication request was denied.", true},
      {"unknown status", "weird", std::nullopt, "awaiting_auth", "", "", false},
  };
  // An outcome ends the flow, so each case gets a model of its own, already waiting for
  // authentication.
  for (const auto& c : cases) {
    loginModel fresh(api::Client("http://127.0.0.1:9", ""), {.second = 1ms});
    fresh.Update(deviceFlowStartedMsg{flow(5)});
    api::TokenPollResponse r;
    r.Status = c.status;
    r.AccessToken = c.status == "success" ? "tok" : "";
    r.User = c.user;
    auto cmds = fresh.Update(tokenPollMsg{r});
    EXPECT_EQ(fresh.status(), c.wantStatus) << c.name;
    EXPECT_EQ(fresh.login(), c.wantLogin) << c.name;
    EXPECT_EQ(fresh.errorMsg(), c.wantError) << c.name;
    // Success and failures end the model (one Quit); an unknown status
    // schedules nothing more.
    EXPECT_EQ(cmds.size(), c.quits ? 1u : 0u) << c.name;
    // The token must be there in awaiting_email too, since the login itself has succeeded.
    if (c.status == "success") {
      EXPECT_EQ(fresh.accessToken(), "tok") << c.name;
    }
  }
}

TEST_F(LoginModel, ApiErrorEndsWithItsText) {
  started(5);
  auto cmds = m.Update(loginErrMsg{api::MakeApiError("Invalid device code", 400)});
  EXPECT_EQ(m.status(), "error");
  EXPECT_EQ(m.errorMsg(), "API error (400): Invalid device code");
  EXPECT_EQ(cmds.size(), 1u);
  // The error replaces the whole view; the code and the address are no longer shown.
  EXPECT_EQ(m.View(), "\nError: API error (400): Invalid device code\n");
}

// The status stays awaiting_auth after quitting, which lets the caller tell a cancelled login from
// a failed or a finished one.
TEST_F(LoginModel, QAndCtrlCQuitWithoutChangingTheStatus) {
  started(5);
  EXPECT_EQ(m.Update(key(tui::KeyType::Rune, "x")).size(), 0u);
  EXPECT_EQ(m.Update(key(tui::KeyType::Rune, "q")).size(), 1u);
  // The quit returned for "q" was never run, so the model still takes this key and returns a quit
  // of its own.
  EXPECT_EQ(m.Update(key(tui::KeyType::Ctrl, "c")).size(), 1u);
  EXPECT_EQ(m.status(), "awaiting_auth");
}

TEST_F(LoginModel, AwaitingAuthView) {
  started(5);
  // No spinner message has been delivered, so the view shows the first frame.
  EXPECT_EQ(m.View(),
            "\nAuthenticate with GitHub\n\nOpen:  https://github.com/login/device\nCode:  ABCD-1234\n\n"
            "⣾  Waiting for authentication...\nPress q to cancel\n");
  poll("success", std::nullopt, api::TokenPollUser{"octo", std::nullopt, "o@example.com"});
  // Nothing stays on screen after a success.
  EXPECT_EQ(m.View(), "");
}

}  // namespace
}  // namespace vorl::cmd
