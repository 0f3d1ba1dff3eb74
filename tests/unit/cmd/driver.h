// Runs a screen model in a real program loop without a terminal, feeding it
// keys from a script: each key is sent once its condition holds on the model
// (checked on the loop thread after every update), so commands the model
// starts really run, against real servers, and the test needs no sleeps.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "tui/keys.h"
#include "tui/program.h"

namespace vorl::cmd::testing {

template <class M>
class Driver : public tui::Model {
 public:
  using Cond = std::function<bool(const M&)>;
  explicit Driver(M& m) : m_(m) {}

  /// Sends `k` once `when` holds (after the previous step was sent).
  Driver& Then(
      tui::Key k, Cond when = [](const M&) { return true; }) {
    steps_.push_back({std::move(k), std::move(when)});
    return *this;
  }

  /// Runs until the model quits; the last view is kept.
  void Run() {
    tui::ProgramOptions opts;
    opts.readInput = false;
    opts.writer = [](std::string_view) {};
    auto st = tui::Program(*this, std::move(opts)).Run();
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  int Pending() const { return static_cast<int>(steps_.size()); }

  tui::Cmds Init() override { return next(m_.Init()); }
  tui::Cmds Update(const tui::Msg& msg) override {
    if (msg.Is<tui::KeyMsg>()) sent_ = false;  // every key comes from this script
    return next(m_.Update(msg));
  }
  std::string View() const override { return m_.View(); }

 private:
  // One key in flight at a time, so each condition sees the previous key's effect.
  tui::Cmds next(tui::Cmds cmds) {
    if (sent_ || steps_.empty() || !steps_.front().when(m_)) return cmds;
    tui::Key k = steps_.front().key;
    steps_.pop_front();
    sent_ = true;
    cmds.push_back(tui::Cmd([k]() -> tui::Msg { return tui::KeyMsg{k}; }));
    return cmds;
  }
  struct Step {
    tui::Key key;
    Cond when;
  };
  M& m_;
  std::deque<Step> steps_;
  bool sent_ = false;
};

}  // namespace vorl::cmd::testing
