#include "core/attached.h"

#include <atomic>
#include <csignal>

#include "core/process.h"
#include "core/signals.h"

namespace vorl::core {

namespace {

// Runs a callback once when it goes out of scope.
class Finally {
 public:
  explicit Finally(const std::function<void()>& fn) : fn_(fn) {}
  ~Finally() {
    if (fn_) fn_();
  }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  const std::function<void()>& fn_;
};

}  // namespace

core::Result<ExitStatus> runAttachedStatus(const std::vector<std::string>& argv,
                                           const std::function<void()>& cleanup) {
  std::atomic<int> received{0};
  int ended = 0;
  {
    Finally done(cleanup);
    auto proc = core::Process::Start(core::Command{
        .argv = argv,
        .in = core::Stdio::Inherit(),
        .out = core::Stdio::Inherit(),
        .err = core::Stdio::Inherit(),
    });
    if (!proc) return std::unexpected(proc.error());
    const core::Process* child = &*proc;
    // Without a watcher (which only fails when signals cannot be caught at
    // all) the signals keep their usual effect.
    auto watcher = core::SignalWatcher::Start({SIGINT, SIGQUIT, SIGTERM, SIGHUP}, [&](int sig) {
      int none = 0;
      received.compare_exchange_strong(none, sig);
      if (sig == SIGTERM || sig == SIGHUP) (void)child->Signal(sig);
    });
    auto status = proc->Wait();
    if (watcher) watcher->reset();
    ended = received.load();
    if (ended == 0) return status;
  }
  // The cleanup has run; end the way the signal would have ended us.
  std::signal(ended, SIG_DFL);
  std::raise(ended);
  return core::Fail(core::NewError("interrupted by signal {}", ended));
}

core::Status runAttached(const std::vector<std::string>& argv, const std::function<void()>& cleanup) {
  auto status = runAttachedStatus(argv, cleanup);
  if (!status) return std::unexpected(status.error());
  if (!status->Success()) return core::Fail(core::Error(status->String()));
  return core::Ok();
}

core::Status startDetached(const std::vector<std::string>& argv) {
  auto proc = core::Process::Start(core::Command{.argv = argv, .new_session = true});
  if (!proc) return std::unexpected(proc.error());
  return core::Ok();
}

bool onPath(const std::string& name) { return core::LookPath(name).has_value(); }

}  // namespace vorl::core
