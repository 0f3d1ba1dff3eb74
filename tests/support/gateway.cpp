#include "support/gateway.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace vorl::test {

core::Status VorlGateway::StartGateway(const std::vector<std::pair<int, std::string>>& morePorts) {
  auto s = sshtest::Sshd::Start({.extraConfig = {}, .withAgent = true, .port = 22});
  if (!s) return core::Fail(core::Wrap("starting sshd on port 22", s.error()));
  sshd = std::move(*s);
  auto opts = PlatformStandin::DefaultOptions();
  opts.platformHost = "127.0.0.1";
  standin = std::make_unique<PlatformStandin>(opts);
  echo = std::make_unique<EchoServer>();
  if (!echo->ok()) return core::Fail("starting the echo service failed");
  // The echo port comes first and the caller's ports follow in their given order.
  std::vector<std::pair<int, std::string>> ports = {{echo->Port(), "node"}};
  ports.insert(ports.end(), morePorts.begin(), morePorts.end());
  vorlID = (*standin)->AddVorl({.name = sshd->user(), .repo = "app", .ports = ports});
  return core::Ok();
}

std::vector<pid_t> ProcessesMentioning(const std::string& needle) {
  std::vector<pid_t> out;
  std::error_code ec;
  // With the error code, a /proc that cannot be opened gives an empty result instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: read(2) then fails with ESRCH,
    // which an istreambuf_iterator would throw.
    std::string cmd;
    if (const int fd = ::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) cmd.append(buf, static_cast<size_t>(n));
      ::close(fd);
    }
    const pid_t pid = std::stoi(name);
    // Arguments in cmdline are separated by NUL bytes, so a needle such as "ssh -N" does not match
    // two separate arguments; search for text within one. The calling process is left out, since
    // its own arguments may hold the needle.
    if (pid != ::getpid() && cmd.find(needle) != std::string::npos) out.push_back(pid);
  }
  return out;
}

}  // namespace vorl::test
