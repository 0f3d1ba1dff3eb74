/*
 * Runs a child with both output streams piped to reader threads, which append to out_ and err_
 * under mu_ and signal cv_. WaitOut sleeps on that signal, while Wait and the destructor end the
 * child's life first and join the readers afterwards.
 */
#include "live_process.h"

#include <signal.h>
#include <unistd.h>

namespace vorl::test {

LiveProcess::LiveProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  core::Command cmd;
  cmd.argv = argv;
  cmd.env = env;
  cmd.out = core::Stdio::Pipe();
  cmd.err = core::Stdio::Pipe();
  auto p = core::Process::Start(cmd);
  if (!p) return;
  proc_.emplace(std::move(*p));
  // Each reader owns its pipe end and closes it at the end of the stream:
  // closed from here, the descriptor could be reused while a reader still
  // reads it.
  auto reader = [this](core::UniqueFd fd, std::string* into) {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n <= 0) break;
      // Taken only for the append, never across the blocking read, so out() and err() stay usable
      // while the child is silent.
      std::lock_guard lock(mu_);
      into->append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  };
  outReader_ = std::thread(reader, std::move(proc_->Stdout()), &out_);
  errReader_ = std::thread(reader, std::move(proc_->Stderr()), &err_);
}

LiveProcess::~LiveProcess() {
  // Killing comes before joining: a reader returns only once the pipe's write end is closed.
  if (proc_) {
    (void)proc_->Signal(SIGKILL);
    (void)proc_->Wait();
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

// Searches everything collected so far, so text printed before the call counts too.
bool LiveProcess::WaitOut(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return out_.find(text) != std::string::npos; });
}

std::string LiveProcess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string LiveProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void LiveProcess::Signal(int sig) const {
  if (proc_) (void)proc_->Signal(sig);
}

std::optional<int> LiveProcess::Wait(std::chrono::milliseconds limit) {
  if (!proc_) return std::nullopt;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), limit);
  auto st = proc_->Wait(ctx);
  cancel();
  std::optional<int> code;
  // A child ended by SIGKILL (9) gives 137; an exit with code 3 gives 3.
  if (st) code = st->signal ? 128 + st->signal : st->code;
  // Later calls to Wait return nullopt. The joins below make out() and err() complete by the time
  // this one returns.
  proc_.reset();
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  return code;
}

}  // namespace vorl::test
