// The device-flow screen of `vorl login`: a terminal-program model that
// starts the platform's GitHub device flow, shows the verification address
// and code, and polls until the server reports the outcome.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "api/client.h"
#include "api/types.h"
#include "core/error.h"
#include "tui/program.h"
#include "tui/spinner.h"

namespace vorl::cmd {

/// The device flow started.
struct deviceFlowStartedMsg {
  api::DeviceCodeResponse resp;
};
/// One poll answered.
struct tokenPollMsg {
  api::TokenPollResponse resp;
};
/// Starting the flow or a poll failed.
struct loginErrMsg {
  core::Error err;
};
/// The poll interval elapsed: time to poll.
struct pollDueMsg {};

/// The smallest poll interval used, whatever the server hands out (seconds).
inline constexpr int kMinPollInterval = 5;

struct LoginModelOptions {
  /// The length of one "second" of the server's intervals. Tests shorten it
  /// so that a 5-second interval takes 5 ms.
  std::chrono::nanoseconds second = std::chrono::seconds(1);
  /// Run the spinner (off for the plain, non-terminal path).
  bool animate = true;
};

class loginModel : public tui::Model {
 public:
  explicit loginModel(api::Client client, LoginModelOptions opts = {});

  tui::Cmds Init() override;
  tui::Cmds Update(const tui::Msg& msg) override;
  std::string View() const override;

  /// "starting", "awaiting_auth", "success", "awaiting_email" or "error".
  const std::string& status() const { return status_; }
  int interval() const { return interval_; }
  const std::string& deviceCode() const { return deviceCode_; }
  const std::string& userCode() const { return userCode_; }
  const std::string& verificationUri() const { return verificationUri_; }
  const std::string& accessToken() const { return accessToken_; }
  const std::optional<api::TokenPollUser>& user() const { return user_; }
  const std::string& login() const { return login_; }
  const std::string& errorMsg() const { return errorMsg_; }
  /// The delay before the next poll: interval() model seconds.
  std::chrono::nanoseconds pollDelay() const { return opts_.second * interval_; }

 private:
  tui::Cmd schedulePoll() const;
  tui::Cmd pollNow() const;

  api::Client client_;
  LoginModelOptions opts_;
  std::string status_ = "starting";
  std::string deviceCode_, userCode_, verificationUri_;
  int interval_ = kMinPollInterval;
  std::string accessToken_;
  std::optional<api::TokenPollUser> user_;
  std::string login_;
  std::string errorMsg_;
  tui::Spinner spinner_;
};

}  // namespace vorl::cmd
