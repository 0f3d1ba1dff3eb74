/*
 * Starts Chromium through setpriv, collects its standard error on a reader thread, and later makes
 * sure that nothing of it survives. The process group and the scratch path are the two handles on
 * its processes: Stop kills the group, reaps the browser, joins the reader, and then scans /proc
 * for whatever still matches either one. err_ is shared with the reader under mu_.
 */
#include "support/headless_browser.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vorl::test {

namespace {

// Processes, not yet exited, in process group `group` or whose command line
// mentions `scratch`.
std::vector<pid_t> liveProcesses(pid_t group, const std::string& scratch) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // The test's own command line may mention the scratch path too, and Stop kills whatever is
    // returned here.
    if (pid == ::getpid()) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid pgrp ...; comm may contain spaces and parens.
    const auto close = stat.rfind(')');
    // A process that ended since the directory was listed leaves the text empty, and is skipped
    // here.
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    // Parsing starts after the last parenthesis: "812 (a) b) S 1 800" gives state S, parent 1 and
    // group 800.
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    // A zombie stays listed until its parent reaps it and cannot be killed again, so counting it
    // would keep Stop looping.
    if (state == 'Z' || state == 'X') continue;
    std::ifstream cl(e.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(cl)), std::istreambuf_iterator<char>());
    if (pgrp == group || cmdline.find(scratch) != std::string::npos) found.push_back(pid);
  }
  return found;
}

}  // namespace

HeadlessBrowser::HeadlessBrowser(const std::string& url, const std::string& scratch) : scratch_(scratch) {
  std::filesystem::create_directories(scratch + "/home");
  core::Command cmd;
  // setpriv replaces itself with Chromium, so the pid stays the browser's. The death signal
  // follows the thread that started it, so that thread must outlive the browser's use.
  cmd.argv = {"/usr/bin/setpriv",
              "--pdeathsig",
              "KILL",
              "--",
              kChromium,
              "--headless=new",
              "--no-sandbox",
              "--disable-gpu",
              "--disable-background-networking",
              "--no-first-run",
              "--no-default-browser-check",
              "--disable-component-update",
              "--disable-sync",
              "--disable-dev-shm-usage",
              "--user-data-dir=" + scratch + "/profile",
              url};
  // A private home: Chromium keeps certificate and cache files there.
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + scratch + "/home",
                                     "XDG_CONFIG_HOME=" + scratch + "/home/.config",
                                     "XDG_CACHE_HOME=" + scratch + "/home/.cache", "TMPDIR=" + scratch};
  cmd.out = core::Stdio::Null();
  cmd.err = core::Stdio::Pipe();
  // Makes the child's pid its group id as well, which Stop relies on when it signals the negated
  // pid.
  cmd.new_process_group = true;
  auto p = core::Process::Start(cmd);
  if (!p) {
    startError_ = p.error().message();
    return;
  }
  proc_.emplace(std::move(*p));
  // The reader owns the pipe end (Stop resets the process while it may still
  // be reading).
  reader_ = std::thread([this, fd = std::move(proc_->Stderr())] {
    char buf[4096];
    ssize_t n;
    // Reading on to the end of the stream also keeps Chromium from blocking on a full pipe.
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) {
      std::lock_guard lock(mu_);
      err_.append(buf, static_cast<size_t>(n));
    }
  });
}

std::string HeadlessBrowser::err() const {
  std::lock_guard lock(mu_);
  return err_.size() > 4000 ? err_.substr(err_.size() - 4000) : err_;
}

std::vector<pid_t> HeadlessBrowser::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop, and covers a
  // failed start.
  if (!proc_) return {};
  const pid_t group = proc_->Pid();
  ::kill(-group, SIGKILL);
  (void)proc_->Wait();
  proc_.reset();
  if (reader_.joinable()) reader_.join();
  std::vector<pid_t> alive;
  // Repeats because a process can fork while /proc is being read. 500 rounds of 10 ms give about
  // five seconds plus scan time; a non-empty result is what the last scan found.
  for (int i = 0; i < 500; ++i) {
    alive = liveProcesses(group, scratch_);
    if (alive.empty()) break;
    for (pid_t p : alive) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return alive;
}

}  // namespace vorl::test
