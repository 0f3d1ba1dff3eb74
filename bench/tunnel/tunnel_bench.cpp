// bench_tunnel: the cost of `vorl tunnel` beside plain ssh, and the resident
// memory of `vorl daemon`, in one run inside a private network namespace.
//
// Set-up: a real sshd on 127.0.0.1:22 (the vorl's platform host, key in an
// agent), the platform stand-in naming 127.0.0.1 as that host, and a small
// service on a loopback port standing for the program inside the vorl. Three
// paths reach the service:
//   (a) `vorl tunnel <vorl> LOCAL:REMOTE`, the built binary in a private HOME;
//   (b) the baseline: `ssh -o ControlPath=<master> <host> 'nc localhost PORT'`
//       started per connection, one end of a socketpair as its stdin/stdout;
//   (c) `ssh -O forward -L LOCAL:localhost:REMOTE` added to that same master.
// Measured: throughput of a SIZE_MIB transfer each way (best of RUNS), setup
// latency over CONNECTIONS connections (connect, send one byte, read it
// back), and VmRSS/VmHWM of `vorl daemon` polling three stand-in servers for
// DAEMON_SECONDS.
//
// The remote `nc` exits only once both of its inputs have ended: the service
// closed its side AND the client half-closed its own (one alone leaves nc,
// and with it the carrying `ssh`, running). So the service closes after each
// exchange, and the client half-closes and reads to EOF after its sample,
// untimed, so that no connection outlives its measurement. Protocol:
//   'E'            -> answers 'E' and closes (latency probe);
//   'U' <u64 size> -> reads size bytes, answers 'K' and closes (upload);
//   'D' <u64 size> -> sends size bytes and closes (download).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "support/config_files.h"
#include "support/echo_server.h"
#include "support/gateway.h"
#include "support/live_process.h"
#include "support/netns.h"
#include "support/sshd.h"
#include "support/standin.h"
#include "support/vorl_runner.h"

namespace {

using namespace vorl;
using Clock = std::chrono::steady_clock;

constexpr int kTunnelLocalPort = 18080;   // (a)
constexpr int kForwardLocalPort = 18081;  // (c)
constexpr size_t kChunk = 1 << 20;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "bench_tunnel: %s\n", msg.c_str());
  std::exit(1);
}

long envNumber(const char* name, long def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n <= 0) die(fmt::format("{} must be a positive whole number, got \"{}\"", name, v));
  return n;
}

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads until EOF (or error); the number of bytes read.
uint64_t drain(int fd, std::vector<char>& buf) {
  uint64_t total = 0;
  while (true) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return total;
    total += static_cast<uint64_t>(r);
  }
}

const std::vector<char>& payload() {
  static const std::vector<char> data = [] {
    std::vector<char> d(kChunk);
    std::mt19937_64 rng(42);
    for (auto& c : d) c = static_cast<char>(rng());
    return d;
  }();
  return data;
}

bool sendBytes(int fd, uint64_t size) {
  const auto& d = payload();
  while (size > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, d.size()));
    if (!writeAll(fd, d.data(), n)) return false;
    size -= n;
  }
  return true;
}

// ---- the service inside the "vorl" ----------------------------------------------

class Service {
 public:
  Service() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0)
      die(fmt::format("service: bind/listen: {}", std::strerror(errno)));
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        std::thread([c] { serve(c); }).detach();
      }
    });
  }
  ~Service() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  static void serve(int c) {
    char mode = 0;
    if (readFull(c, &mode, 1)) {
      if (mode == 'E') {
        (void)writeAll(c, &mode, 1);
      } else if (mode == 'U' || mode == 'D') {
        uint64_t size = 0;
        if (readFull(c, reinterpret_cast<char*>(&size), sizeof size)) {
          if (mode == 'D') {
            (void)sendBytes(c, size);
          } else {
            std::vector<char> buf(kChunk);
            uint64_t got = 0;
            while (got < size) {
              ssize_t r =
                  ::recv(c, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), size - got)), 0);
              if (r < 0 && errno == EINTR) continue;
              if (r <= 0) break;
              got += static_cast<uint64_t>(r);
            }
            if (got == size) (void)writeAll(c, "K", 1);
          }
        }
      }
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// ---- the three paths --------------------------------------------------------------

// One client connection to the service: a socket, plus for the exec path the
// `ssh` process that carries it.
struct Conn {
  int fd = -1;
  std::optional<core::Process> ssh;

  Conn() = default;
  Conn(Conn&& o) noexcept : fd(std::exchange(o.fd, -1)), ssh(std::move(o.ssh)) {}
  Conn& operator=(Conn&&) = delete;
  // Half-closes, reads to EOF (the far end is gone), closes and reaps the
  // ssh process.
  ~Conn() {
    if (fd >= 0) {
      ::shutdown(fd, SHUT_WR);
      std::vector<char> buf(64 * 1024);
      (void)drain(fd, buf);
      ::close(fd);
    }
    if (ssh) {
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
      (void)ssh->Wait(ctx);
      cancel();
    }
  }
};

// A stalled path fails the run instead of hanging it.
void limitWaits(int fd) {
  timeval tv{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

struct Path {
  std::string label;
  std::function<Conn()> open;
};

Conn connectTCP(int port) {
  Conn c;
  c.fd = test::ConnectLoopback(port);
  if (c.fd < 0) die(fmt::format("connecting to 127.0.0.1:{}: {}", port, std::strerror(errno)));
  limitWaits(c.fd);
  return c;
}

// The baseline exec pipe: a fresh `ssh` through the master per connection,
// one end of a socketpair as its standard input and output.
Conn execPipe(const std::vector<std::string>& sshArgs, int remotePort) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    die(fmt::format("socketpair: {}", std::strerror(errno)));
  core::Command cmd;
  cmd.argv = sshArgs;
  cmd.argv.push_back(fmt::format("nc localhost {}", remotePort));
  cmd.in = core::Stdio::Fd(sv[1]);
  cmd.out = core::Stdio::Fd(sv[1]);
  cmd.err = core::Stdio::Null();
  auto p = core::Process::Start(cmd);
  ::close(sv[1]);
  if (!p) die("starting ssh: " + p.error().message());
  Conn c;
  c.fd = sv[0];
  limitWaits(c.fd);
  c.ssh.emplace(std::move(*p));
  return c;
}

// ---- measurements -----------------------------------------------------------------

// MiB/s of one transfer of `size` bytes: 'U' sends to the service, 'D'
// receives from it. The time runs from opening the connection to the last
// byte (download) or the service's receipt (upload).
double transfer(const Path& path, char mode, uint64_t size) {
  std::vector<char> buf(kChunk);
  auto t0 = Clock::now();
  Conn c = path.open();
  char header[9];
  header[0] = mode;
  std::memcpy(header + 1, &size, sizeof size);
  if (!writeAll(c.fd, header, sizeof header)) die(path.label + ": sending the request failed");
  if (mode == 'U') {
    if (!sendBytes(c.fd, size)) die(path.label + ": upload broke off");
    char ack = 0;
    if (!readFull(c.fd, &ack, 1) || ack != 'K') die(path.label + ": the service did not confirm the upload");
  } else {
    uint64_t got = 0;
    while (got < size) {
      ssize_t r =
          ::recv(c.fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), size - got)), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<uint64_t>(r);
    }
    if (got != size) die(fmt::format("{}: download got {} of {} bytes", path.label, got, size));
  }
  double secs = msSince(t0) / 1000.0;
  return static_cast<double>(size) / (1 << 20) / secs;
}

// Milliseconds from opening the connection to the echoed byte; then waits
// (untimed) for the service to close so that no connection outlives its
// sample.
double roundTrip(const Path& path) {
  auto t0 = Clock::now();
  Conn c = path.open();
  char b = 'E';
  if (!writeAll(c.fd, &b, 1) || !readFull(c.fd, &b, 1) || b != 'E') die(path.label + ": no echo");
  return msSince(t0);
}

struct Stats {
  double median = 0, p95 = 0;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Stats s;
  size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  size_t idx = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(n))) - 1;
  s.p95 = v[std::min(idx, n - 1)];
  return s;
}

std::string loadAvg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The numeric fields of /proc/<pid>/status (sizes in KiB).
std::map<std::string, long> statusOf(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::map<std::string, long> out;
  std::string line;
  while (std::getline(f, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    long v = std::strtol(line.c_str() + colon + 1, &end, 10);
    if (end != line.c_str() + colon + 1) out[line.substr(0, colon)] = v;
  }
  return out;
}

// The fields of /proc/<pid>/smaps_rollup in KiB (Pss, Private_Dirty, ...).
std::map<std::string, long> rollupOf(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/smaps_rollup", pid));
  std::map<std::string, long> out;
  std::string line;
  while (std::getline(f, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos || line.find("kB") == std::string::npos) continue;
    out[line.substr(0, colon)] = std::atol(line.c_str() + colon + 1);
  }
  return out;
}

// Resident KiB per mapped file of `pid` (anonymous mappings left out),
// largest first.
std::vector<std::pair<long, std::string>> residentByFile(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/smaps", pid));
  std::map<std::string, long> sum;
  std::string line, current;
  while (std::getline(f, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      if (!current.empty()) sum[current] += std::atol(line.c_str() + 4);
    } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
      // "start-end perms offset dev inode   path"
      auto slash = line.find('/');
      current = slash == std::string::npos ? "" : line.substr(slash);
    }
  }
  std::vector<std::pair<long, std::string>> out;
  for (const auto& [path, kib] : sum) out.emplace_back(kib, std::filesystem::path(path).filename());
  std::sort(out.rbegin(), out.rend());
  return out;
}

// Lays an empty directory over the current user's home directory in a
// private mount namespace of this process and its children. Every exec
// through sshd runs the user's login shell, which reads the user's start-up
// files (bash does for commands run by sshd); on a workstation those can
// take hundreds of milliseconds (version-manager set-up and the like) and
// would drown what is measured, where a vorl's own shell starts clean.
// Before any thread. The reason on failure.
std::string maskHome(const std::string& emptyDir) {
  const passwd* pw = ::getpwuid(::geteuid());
  if (!pw || !pw->pw_dir || !*pw->pw_dir) return "no home directory in the password database";
  if (::unshare(CLONE_NEWNS) != 0) return fmt::format("unshare(CLONE_NEWNS): {}", std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fmt::format("making mounts private: {}", std::strerror(errno));
  if (::mount(emptyDir.c_str(), pw->pw_dir, nullptr, MS_BIND, nullptr) != 0)
    return fmt::format("bind-mounting over {}: {}", pw->pw_dir, std::strerror(errno));
  return "";
}

void writeConfig(const testsupport::TempHome& home,
                 const std::vector<std::pair<std::string, std::string>>& servers, const std::string& token) {
  nlohmann::json s = nlohmann::json::object();
  for (const auto& [hostPort, url] : servers) s[hostPort] = {{"url", url}, {"accessToken", token}};
  testsupport::WriteConfig(home, nlohmann::json{{"activeServer", servers.front().first}, {"servers", s}});
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  std::string why;
  // Before any thread: fixed ports 22 and 41222 become private to this run.
  if (!netns::EnterPrivateNetwork(&why)) die("no private network namespace: " + why);
  sshtest::TempDir emptyHome{"vb-home-"};
  const std::string masked = maskHome(emptyHome.path());

  const uint64_t size = static_cast<uint64_t>(envNumber("SIZE_MIB", 1024)) << 20;
  const int runs = static_cast<int>(envNumber("RUNS", 3));
  const int connections = static_cast<int>(envNumber("CONNECTIONS", 50));
  const int daemonSeconds = static_cast<int>(envNumber("DAEMON_SECONDS", 10));
  const std::string loadBefore = loadAvg();

  // ---- the vorl: sshd on :22, the service, the stand-in naming 127.0.0.1
  auto sshdOr = sshtest::Sshd::Start({.extraConfig = {}, .withAgent = true, .port = 22});
  if (!sshdOr) die("sshd: " + sshdOr.error().message());
  auto sshd = std::move(*sshdOr);
  Service service;
  auto standinOpts = test::PlatformStandin::DefaultOptions();
  standinOpts.platformHost = "127.0.0.1";
  test::PlatformStandin standin(standinOpts);
  (void)standin->AddVorl({.name = sshd->user(), .repo = "app", .ports = {{service.port(), "bench"}}});

  testsupport::TempHome home;
  sshtest::TempDir tmp{"vb-"};  // control sockets of vorl's master and ours
  writeConfig(home, {{standin.HostPort(), standin.URL()}}, standin.Token());
  const auto env = home.Env({{"SSH_AUTH_SOCK", sshd->agentSocket()},
                             {"TMPDIR", tmp.path()},
                             {"NO_COLOR", "1"},
                             {"VORL_NO_UPDATE_NOTIFIER", "1"}});

  // (a) vorl tunnel
  auto tunnel = std::make_unique<test::LiveProcess>(
      std::vector<std::string>{VORL_BIN, "tunnel", sshd->user(),
                               fmt::format("{}:{}", kTunnelLocalPort, service.port())},
      env);
  if (!tunnel->WaitOut("Press Ctrl+C to stop"))
    die("vorl tunnel did not open: " + tunnel->out() + tunnel->err());

  // (b), (c): our own master, plain ssh without vorl's options.
  const std::string controlPath = tmp.file("bench-master");
  std::vector<std::string> base = sshd->TestSshArgs();  // options..., "-p", "22", user@host
  const std::string dest = base.back();
  base.pop_back();
  std::vector<std::string> masterArgs = {"ssh"};
  masterArgs.insert(masterArgs.end(), base.begin(), base.end());
  masterArgs.insert(masterArgs.end(), {"-M", "-N", "-o", "ControlPath=" + controlPath, dest});
  core::Command masterCmd;
  masterCmd.argv = masterArgs;
  masterCmd.err = core::Stdio::Null();
  auto master = core::Process::Start(masterCmd);
  if (!master) die("starting the ssh master: " + master.error().message());
  std::vector<std::string> viaMaster = {"ssh",
                                        "-F",
                                        "/dev/null",
                                        "-o",
                                        "ControlPath=" + controlPath,
                                        "-o",
                                        "BatchMode=yes",
                                        "-o",
                                        "LogLevel=ERROR",
                                        "-p",
                                        "22"};
  auto sshControl = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> a = viaMaster;
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(dest);
    return sshtest::RunProgram(a);
  };
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    auto r = sshControl({"-O", "check"});
    up = r && r->status.code == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!up) die("the ssh master did not come up: " + sshd->log());
  {
    auto r = sshControl(
        {"-O", "forward", "-L", fmt::format("127.0.0.1:{}:localhost:{}", kForwardLocalPort, service.port())});
    if (!r || r->status.code != 0) die("ssh -O forward failed");
  }
  std::vector<std::string> execArgs = viaMaster;
  execArgs.push_back(dest);

  const std::vector<Path> paths = {
      {"vorl tunnel", [] { return connectTCP(kTunnelLocalPort); }},
      {"ssh exec pipe", [&] { return execPipe(execArgs, service.port()); }},
      {"ssh -L", [] { return connectTCP(kForwardLocalPort); }},
  };
  const size_t kBase = 1;

  // ---- throughput: rounds interleave the paths so that load hits all alike
  std::fprintf(stderr, "throughput: %d round(s) of %llu MiB each way per path...\n", runs,
               static_cast<unsigned long long>(size >> 20));
  std::map<char, std::vector<double>> best = {{'U', std::vector<double>(paths.size(), 0)},
                                              {'D', std::vector<double>(paths.size(), 0)}};
  for (int r = 0; r < runs; ++r)
    for (char mode : {'U', 'D'})
      for (size_t i = 0; i < paths.size(); ++i)
        best[mode][i] = std::max(best[mode][i], transfer(paths[i], mode, size));

  // ---- setup latency
  std::fprintf(stderr, "latency: %d connections per path...\n", connections);
  for (const auto& p : paths)
    for (int w = 0; w < 3; ++w) (void)roundTrip(p);  // warm-up, not counted
  std::vector<std::vector<double>> samples(paths.size());
  for (int n = 0; n < connections; ++n)
    for (size_t i = 0; i < paths.size(); ++i) samples[i].push_back(roundTrip(paths[i]));
  std::vector<Stats> lat;
  for (const auto& s : samples) lat.push_back(stats(s));

  // ---- tear down the tunnel paths: vorl closes its master on SIGINT
  tunnel->Signal(SIGINT);
  auto tunnelExit = tunnel->Wait(std::chrono::seconds(15));
  if (!tunnelExit || *tunnelExit != 0)
    std::fprintf(stderr, "warning: vorl tunnel did not end cleanly (%s)\n%s",
                 tunnelExit ? "exit code" : "timeout", tunnel->err().c_str());
  tunnel.reset();
  (void)sshControl({"-O", "exit"});
  {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    (void)master->Wait(ctx);
    cancel();
  }

  // ---- daemon memory: three stand-in servers with tokens
  std::fprintf(stderr, "daemon: polling 3 servers for %d s...\n", daemonSeconds);
  const std::string token = "bench-token";
  std::vector<std::unique_ptr<test::StandinProcess>> servers;
  std::vector<std::pair<std::string, std::string>> serverList;
  for (int i = 0; i < 3; ++i) {
    servers.push_back(
        std::make_unique<test::StandinProcess>(std::vector<std::string>{"--demo", "--token", token}));
    if (servers.back()->URL().empty()) die("platform-standin did not start");
    serverList.emplace_back(servers.back()->HostPort(), servers.back()->URL());
  }
  testsupport::TempHome daemonHome;
  writeConfig(daemonHome, serverList, token);
  auto daemon = std::make_unique<test::LiveProcess>(std::vector<std::string>{VORL_BIN, "daemon"},
                                                    daemonHome.Env({{"SSH_AUTH_SOCK", sshd->agentSocket()},
                                                                    {"TMPDIR", tmp.path()},
                                                                    {"NO_COLOR", "1"},
                                                                    {"VORL_NO_UPDATE_NOTIFIER", "1"}}));
  if (!daemon->WaitOut("Polling 3 server(s)"))
    die("vorl daemon did not start: " + daemon->out() + daemon->err());
  std::this_thread::sleep_for(std::chrono::seconds(daemonSeconds));
  if (!test::PortAccepts(41222)) die("vorl daemon is not listening on 127.0.0.1:41222: " + daemon->err());
  auto mem = statusOf(daemon->pid());
  const long rssKiB = mem["VmRSS"], hwmKiB = mem["VmHWM"];
  const auto byFile = residentByFile(daemon->pid());
  auto rollup = rollupOf(daemon->pid());
  // The poller really polled: poll cycles seen by the least-polled server.
  int cycles = -1;
  for (const auto& s : servers) {
    httplib::Client cli(s->URL());
    auto res = cli.Get("/_standin/requests");
    if (!res || res->status != 200) die("reading the stand-in's request log failed");
    int n = 0;
    for (const auto& r : nlohmann::json::parse(res->body))
      if (r.value("method", "") == "GET" && r.value("path", "") == "/api/v1/vorls/ports") ++n;
    cycles = cycles < 0 ? n : std::min(cycles, n);
  }
  daemon->Signal(SIGTERM);
  auto daemonExit = daemon->Wait(std::chrono::seconds(15));
  if (!daemonExit || *daemonExit != 0)
    std::fprintf(stderr, "warning: vorl daemon did not end cleanly\n%s", daemon->err().c_str());
  daemon.reset();
  servers.clear();
  sshd->Stop();

  // Nothing of this run may stay behind.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto left = test::ProcessesMentioning(tmp.path());
  for (pid_t p : left) {
    std::fprintf(stderr, "warning: process %d outlived the run; killing it\n", p);
    ::kill(p, SIGKILL);
  }

  // ---- report
  const std::string loadAfter = loadAvg();
  auto col = [](const std::string& s) { return fmt::format("{:>15}", s); };
  std::string head = fmt::format("{:<22}", "");
  for (size_t i = 0; i < paths.size(); ++i)
    head += col(fmt::format("({}) {}", static_cast<char>('a' + i), paths[i].label));
  fmt::print("tunnel: {} MiB each way, best of {}; setup over {} connections\n", size >> 20, runs,
             connections);
  fmt::print("load average before {}, after {} ({} cores)\n", loadBefore, loadAfter,
             std::thread::hardware_concurrency());
  fmt::print("remote shells: {}\n", masked.empty()
                                        ? "home directory masked by an empty one (no start-up files)"
                                        : "start-up files of the home directory in effect (" + masked + ")");
  fmt::print("{}\n", head);
  for (char mode : {'U', 'D'}) {
    std::string row = fmt::format("{:<22}", mode == 'U' ? "upload MiB/s" : "download MiB/s");
    std::string ratio = fmt::format("{:<22}", "  ratio to (b)");
    for (size_t i = 0; i < paths.size(); ++i) {
      row += col(fmt::format("{:.1f}", best[mode][i]));
      ratio += col(fmt::format("{:.3f}", best[mode][i] / best[mode][kBase]));
    }
    fmt::print("{}\n{}\n", row, ratio);
  }
  std::string med = fmt::format("{:<22}", "setup median ms"), p95 = fmt::format("{:<22}", "setup p95 ms"),
              dmed = fmt::format("{:<22}", "  median - (b) ms"),
              dp95 = fmt::format("{:<22}", "  p95 - (b) ms");
  for (size_t i = 0; i < paths.size(); ++i) {
    med += col(fmt::format("{:.2f}", lat[i].median));
    p95 += col(fmt::format("{:.2f}", lat[i].p95));
    dmed += col(fmt::format("{:+.2f}", lat[i].median - lat[kBase].median));
    dp95 += col(fmt::format("{:+.2f}", lat[i].p95 - lat[kBase].p95));
  }
  fmt::print("{}\n{}\n{}\n{}\n", med, dmed, p95, dp95);
  const double limitKiB = 10 * 1024;
  fmt::print(
      "daemon memory after {} s polling 3 servers ({} poll cycles each at least): VmRSS {:.1f} MiB ({:.2f}x "
      "of 10 MiB), VmHWM {:.1f} MiB "
      "({:.2f}x of 10 MiB)\n",
      daemonSeconds, cycles, rssKiB / 1024.0, rssKiB / limitKiB, hwmKiB / 1024.0, hwmKiB / limitKiB);
  fmt::print("  of which anonymous {:.1f} MiB, file-backed {:.1f} MiB, shared {:.1f} MiB; {} threads\n",
             mem["RssAnon"] / 1024.0, mem["RssFile"] / 1024.0, mem["RssShmem"] / 1024.0, mem["Threads"]);
  fmt::print("  proportional (PSS) {:.1f} MiB, private to the daemon (USS) {:.1f} MiB\n",
             rollup["Pss"] / 1024.0, (rollup["Private_Clean"] + rollup["Private_Dirty"]) / 1024.0);
  std::string files;
  for (size_t i = 0; i < byFile.size() && i < 6; ++i)
    files += fmt::format("{}{} {:.1f}", i ? ", " : "", byFile[i].second, byFile[i].first / 1024.0);
  fmt::print("  largest file-backed (MiB): {}\n", files);
  const double upRatio = best['U'][0] / best['U'][kBase], downRatio = best['D'][0] / best['D'][kBase];
  const double dMedian = lat[0].median - lat[kBase].median;
  fmt::print(
      "targets: throughput (a) >= 0.90x (b): {} (upload {:.3f}, download {:.3f}); setup median (a) within "
      "2 ms of (b): {} ({:+.2f} ms); daemon VmRSS < 10 MiB: {}\n",
      upRatio >= 0.9 && downRatio >= 0.9 ? "met" : "MISSED", upRatio, downRatio,
      dMedian <= 2.0 ? "met" : "MISSED", dMedian, rssKiB < limitKiB ? "met" : "MISSED");
  return 0;
}
