// Lifetime of a command run on a worker thread, as seen by the program loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "tui/program.h"

namespace vorl::tui {
namespace {

using namespace std::chrono_literals;

struct DoneMsg {};

// Held only by a command; its release takes a while, as closing a client's
// connections does.
class SlowRelease {
 public:
  explicit SlowRelease(std::shared_ptr<std::atomic<bool>> released) : released_(std::move(released)) {}
  ~SlowRelease() {
    std::this_thread::sleep_for(50ms);
    released_->store(true);
  }

 private:
  std::shared_ptr<std::atomic<bool>> released_;
};

class OneCommand : public Model {
 public:
  explicit OneCommand(std::shared_ptr<std::atomic<bool>> released) : released_(std::move(released)) {}
  Cmds Init() override {
    auto holder = std::make_shared<SlowRelease>(released_);
    return {Cmd([holder = std::move(holder)] { return Msg(DoneMsg{}); })};
  }
  Cmds Update(const Msg& m) override {
    if (!m.Is<DoneMsg>()) return {};
    releasedOnArrival = released_->load();
    return {Quit()};
  }
  std::string View() const override { return ""; }

  std::optional<bool> releasedOnArrival;

 private:
  std::shared_ptr<std::atomic<bool>> released_;
};

// Once the loop has a command's message, nothing of the command is still
// running: the process may exit right after Run, and a capture torn down
// during exit raced with the libraries' own exit-time cleanup.
TEST(ProgramWorkers, ACommandIsReleasedBeforeItsMessageArrives) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  OneCommand model(released);
  ProgramOptions opts;
  opts.readInput = false;
  opts.writer = [](std::string_view) {};
  ASSERT_TRUE(Program(model, std::move(opts)).Run());
  ASSERT_TRUE(model.releasedOnArrival.has_value());
  EXPECT_TRUE(*model.releasedOnArrival);
}

}  // namespace
}  // namespace vorl::tui
