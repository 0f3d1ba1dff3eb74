/*
 * Starts a child process with a controlled environment and collects its output and exit status.
 * RunVorl takes the environment from a TempHome and hands over to RunProgram, which connects the
 * pipes, feeds input and drains output in one poll loop until both outputs close or the deadline
 * passes, and then reaps the child. Logs reads what the child left under the state directory, so
 * call it while the TempHome still exists.
 */
#include "support/vorl_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vorl::testsupport {

namespace {

std::string tmpBase() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

// Marks the descriptor as -1, so closing twice does nothing and the poll loop can tell finished
// ends from open ones.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

TempHome::TempHome() {
  // mkdtemp replaces the X's in place, so afterwards tmpl holds the real directory name.
  std::string tmpl = tmpBase() + "/vorl-home-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  home_ = tmpl;
  std::filesystem::create_directories(ConfigHome());
  std::filesystem::create_directories(StateHome());
}

TempHome::~TempHome() {
  // With an error_code a failed removal is ignored; an exception leaving a destructor would end
  // the test program.
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

std::vector<std::string> TempHome::Env(const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> vars;
  const char* path = std::getenv("PATH");
  vars["PATH"] = path ? path : "/usr/local/bin:/usr/bin:/bin";
  if (const char* t = std::getenv("TMPDIR"); t && *t) vars["TMPDIR"] = t;
  vars["LANG"] = "C.UTF-8";
  vars["HOME"] = home_;
  vars["XDG_CONFIG_HOME"] = ConfigHome();
  vars["XDG_STATE_HOME"] = StateHome();
  // A sanitized build reports with the settings of the run (scripts/sanitize
  // collects reports from every process, children included).
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(name); v && *v) vars[name] = v;
  // Applied last, so a test can replace or drop even the defaults: {"PATH", ""} erases PATH,
  // {"LANG", "C"} replaces C.UTF-8.
  for (const auto& [k, v] : extra) {
    if (v.empty())
      vars.erase(k);
    else
      vars[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

std::string TempHome::Logs() const {
  const std::string dir = StateHome() + "/vorl/logs";
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return "";
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.path().extension() == ".log") paths.push_back(e.path());
  // The names carry their start time, so name order is time order.
  std::sort(paths.begin(), paths.end());
  std::string out;
  for (const auto& p : paths) {
    std::ifstream f(p);
    out.append(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  return out;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const RunOptions& opts) {
  RunResult r;
  // A child that exits before reading all of its input must not kill the
  // test with SIGPIPE; the write then just fails.
  ::signal(SIGPIPE, SIG_IGN);
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe2 failed");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.stdinText)
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves the copies on 0, 1 and 2 open across exec, while the O_CLOEXEC originals close, so
  // the child holds no spare pipe ends.
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);

  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  // argv and envp only point into argvStore and envStore, so neither vector may change between
  // here and the spawn.
  std::vector<std::string> envStore = env;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends: while it held a write end itself, reading that pipe
  // would never reach end of file.
  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (rc != 0) {
    closeFd(inPipe[1]);
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    r.err = std::string("spawn failed: ") + std::strerror(rc);
    return r;
  }

  // Feed standard input and drain both outputs together so that neither
  // side blocks on a full pipe.
  std::string input = opts.stdinText.value_or("");
  size_t written = 0;
  // Closing at once gives the child an immediate end of input. Otherwise the pipe must not block:
  // a write larger than the free room would wait while the child itself waits for its output to be
  // drained.
  if (!opts.stdinText || input.empty())
    closeFd(inPipe[1]);
  else
    ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  char buf[65536];
  while (outPipe[0] >= 0 || errPipe[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    // Open descriptors are packed to the front of fds; an index left at -1 means that stream is
    // closed and is skipped below.
    if (outPipe[0] >= 0) fds[outIdx = n++] = {outPipe[0], POLLIN, 0};
    if (errPipe[0] >= 0) fds[errIdx = n++] = {errPipe[0], POLLIN, 0};
    if (inPipe[1] >= 0) fds[inIdx = n++] = {inPipe[1], POLLOUT, 0};
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Output read so far is kept. A child ended by this SIGKILL reports status 128 + 9 = 137.
    if (left.count() <= 0) {
      r.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int pr = ::poll(fds, n, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    // A hang-up also leads to a read, because data may still be in the pipe; only a read of 0 or a
    // real error closes the end.
    auto drain = [&](int idx, int& fd, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0)
        into.append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR)
        closeFd(fd);
    };
    drain(outIdx, outPipe[0], r.out);
    drain(errIdx, errPipe[0], r.err);
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(inPipe[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) closeFd(inPipe[1]);
      // All input is delivered, and closing tells the child so. After an error above this is a
      // harmless second close.
      if (written == input.size()) closeFd(inPipe[1]);
    }
  }
  closeFd(inPipe[1]);
  closeFd(outPipe[0]);
  closeFd(errPipe[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    r.status = 128 + WTERMSIG(status);
  return r;
}

RunResult RunVorl(const TempHome& home, const std::vector<std::string>& args, const RunOptions& opts) {
  return RunProgram(VORL_BIN, args, home.Env(opts.env), opts);
}

}  // namespace vorl::testsupport
