// Running the built vorl binary the way a user would, inside a private home:
// given arguments, optional standard input, extra environment; collects the
// exit status, standard output and standard error.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorl::testsupport {

/// A private home for one test: a fresh temporary directory as HOME with
/// .config and .local/state below it for XDG_CONFIG_HOME and XDG_STATE_HOME.
/// The destructor removes the whole tree.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& Home() const { return home_; }
  std::string ConfigHome() const { return home_ + "/.config"; }
  std::string StateHome() const { return home_ + "/.local/state"; }

  /// The environment a child gets: PATH, TMPDIR (when set), LANG=C.UTF-8,
  /// HOME and the XDG directories, the sanitizer settings (*SAN_OPTIONS,
  /// when set), then `extra` on top (an empty value removes the variable).
  /// Nothing else is inherited.
  std::vector<std::string> Env(const std::map<std::string, std::string>& extra = {}) const;

  /// Every log vorl wrote under its state directory (install, update and CI
  /// runner logs), oldest first, one after the other; "" when there is none.
  std::string Logs() const;

 private:
  std::string home_;
};

struct RunOptions {
  std::map<std::string, std::string> env = {};  ///< added to TempHome::Env
  std::optional<std::string> stdinText = {};    ///< nullopt: standard input is /dev/null
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

struct RunResult {
  int status = -1;  ///< exit status; 128+signal when killed; -1 when it could not start
  bool timedOut = false;
  std::string out;  ///< standard output
  std::string err;  ///< standard error
};

/// Runs `program` with `args` and exactly the environment `env`; on timeout
/// the child is killed.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const RunOptions& opts = {});

/// Runs the built vorl (VORL_BIN) in `home`.
RunResult RunVorl(const TempHome& home, const std::vector<std::string>& args, const RunOptions& opts = {});

}  // namespace vorl::testsupport
