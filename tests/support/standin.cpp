/*
 * Starts the platform server for tests, either inside the test process or as a forked child that
 * announces its URL on its first output line. Constructors cannot return an error, so a failed
 * start is recorded as a test failure and the object still exists. Destruction stops the server.
 */
#include "support/standin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace vorl::test {
namespace {

std::string stripScheme(const std::string& url) {
  auto p = url.find("://");
  return p == std::string::npos ? url : url.substr(p + 3);
}

}  // namespace

standin::Options PlatformStandin::DefaultOptions() {
  standin::Options o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.createDelay = std::chrono::milliseconds(0);
  return o;
}

PlatformStandin::PlatformStandin(standin::Options opts) : server_(opts), token_(opts.token) {
  std::string err;
  if (!server_.Start(&err)) ADD_FAILURE() << "platform stand-in did not start: " << err;
}

PlatformStandin::~PlatformStandin() { server_.Stop(); }

std::string PlatformStandin::HostPort() const { return stripScheme(URL()); }

StandinProcess::StandinProcess(std::vector<std::string> args) {
  if (std::find(args.begin(), args.end(), "--port") == args.end()) {
    args.insert(args.begin(), "0");
    args.insert(args.begin(), "--port");
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return;
  }
  // The pointers refer into bin and args, which must not change before execv. Building the list
  // before fork leaves the child only dup2, execv and _exit to call.
  std::vector<char*> argv;
  std::string bin = VORL_STANDIN_BIN;
  argv.push_back(bin.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // The copy made by dup2 lacks close-on-exec, so the program keeps its stdout while both
    // original pipe ends close.
    dup2(fds[1], STDOUT_FILENO);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  // With this end left open, read would never report end of file if the child died.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    ADD_FAILURE() << "fork failed";
    return;
  }
  // The first line is the URL; allow a generous start-up time on a busy box.
  std::string line;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    // The 20 seconds apply to each byte, not to the whole line.
    if (poll(&p, 1, 20000) <= 0) break;
    char c;
    ssize_t n = read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  close(fds[0]);
  if (!line.starts_with("http://")) {
    ADD_FAILURE() << "platform-standin did not print its URL (got \"" << line << "\")";
    Stop();
    return;
  }
  url_ = line;
}

StandinProcess::~StandinProcess() { Stop(); }

std::string StandinProcess::HostPort() const { return stripScheme(url_); }

void StandinProcess::Stop() {
  // Also guards kill: a pid of -1 would signal every process the user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace vorl::test
