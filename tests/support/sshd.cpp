/*
 * Builds the SSH test environment: temporary directories, environment overrides, key files, and
 * child sshd and ssh-agent processes. Starting an Sshd creates its directory and keys, writes the
 * config, launches the daemon and polls its port, and only then loads the client key into an
 * agent. Both daemons count as ready once a connection succeeds, not as soon as the process
 * exists. The file helpers throw or return nullopt or -1, while program launches report through
 * core::Result and core::Status.
 */
#include "sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vorl::sshtest {

TempDir::TempDir(const std::string& prefix) {
  const char* t = std::getenv("TMPDIR");
  std::string base = (t && *t) ? t : "/tmp";
  std::string tmpl = base + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real directory name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
  for (const auto& [k, v] : vars) Set(k, v);
}

void ScopedEnv::Set(const std::string& name, const std::optional<std::string>& value) {
  const char* old = std::getenv(name.c_str());
  // Copies the old value before the change, since setenv can invalidate the pointer from getenv;
  // nullopt records that the variable was unset.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  // Undoes in reverse so that a name set twice ends at its oldest value: with X=a, setting b and
  // then c saves a and b, and this loop restores b, then a.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

// env_ is declared after dir_ and so destroyed first: the variables are restored before the
// directory is removed.
TempHome::TempHome() : dir_("vorl-home-") {
  env_.Set("HOME", dir_.path());
  env_.Set("XDG_CONFIG_HOME", dir_.path() + "/.config");
  env_.Set("XDG_STATE_HOME", dir_.path() + "/.local/state");
}

std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // An empty file yields an empty string, not nullopt: inserting no characters sets failbit on ss,
  // but str() still works.
  ss << in.rdbuf();
  return ss.str();
}

// The mode counts only when open creates the file, and the umask can narrow it; an existing file
// keeps its bits.
void WriteText(const std::string& path, const std::string& text, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("open " + path + " failed");
  size_t off = 0;
  // write may take fewer bytes than asked, so off advances by what was written: if 4 of 10 bytes
  // go out first, the next call sends 6 from offset 4.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("write " + path + " failed");
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

int FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // Drops the file type bits but keeps setuid, setgid and sticky: 0100600 becomes 0600.
  return static_cast<int>(st.st_mode & 07777);
}

// ---- Programs -----------------------------------------------------------------

core::Result<core::RunResult> RunProgram(const std::vector<std::string>& argv,
                                         const std::vector<std::pair<std::string, std::string>>& env) {
  core::Command cmd;
  cmd.argv = argv;
  cmd.set_env = env;
  // The 60 second limit keeps a hanging program from blocking the whole test run.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(60));
  auto r = core::Run(ctx, cmd);
  cancel();
  return r;
}

namespace {

// Turns both a launch error and an unsuccessful exit into a failed Status that starts with
// argv[0], so argv must not be empty. The exit case also carries stderr and stdout.
core::Status runOk(const std::vector<std::string>& argv,
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
  auto r = RunProgram(argv, env);
  if (!r) return core::Fail(core::Wrap(argv[0], r.error()));
  if (!r->status.Success())
    return core::Fail(core::NewError("{}: {}: {}{}", argv[0], r->status.String(), r->err, r->out));
  return core::Ok();
}

std::string trimNewline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A port on 127.0.0.1 that nothing listens on right now.
int freePort() {
  // Binding port 0 lets the kernel choose, and getsockname tells which port it took. The socket is
  // closed before sshd binds that number, so another process may get it first; Sshd::Start then
  // picks a new one. A result of 0 means failure.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool portAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Signal 0 delivers nothing; kill only checks whether the pid can be signalled.
bool processGone(const core::Process& p) { return ::kill(p.Pid(), 0) != 0; }

// Whether something accepts connections on the Unix socket at `path`. The
// file alone is not enough: it exists from bind() on, before listen().
bool socketAccepts(const std::string& path) {
  sockaddr_un addr{};
  // Keeps one byte for the terminating NUL, which the zeroed addr supplies because copy() writes
  // none.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Emptying p makes a second call do nothing, and Sshd::Start takes an empty proc_ after its loop
// to mean that no attempt succeeded.
void stopProcess(std::optional<core::Process>& p) {
  if (!p) return;
  (void)p->Signal(SIGTERM);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
  (void)p->Wait(ctx);  // kills after the grace period if SIGTERM was ignored
  cancel();
  p.reset();
}

std::string currentUser() {
  if (struct passwd* pw = ::getpwuid(::getuid())) return pw->pw_name;
  return "root";
}

}  // namespace

core::Result<std::string> GenerateKey(const std::string& path, const std::string& comment) {
  // The path must be new, since ssh-keygen asks before it overwrites a key file.
  VORL_CHECK(runOk({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", path}));
  auto pub = ReadText(path + ".pub");
  if (!pub) return core::Fail(core::NewError("reading {}.pub", path));
  return trimNewline(*pub);
}

// ---- SshAgent -------------------------------------------------------------------

core::Result<std::unique_ptr<SshAgent>> SshAgent::Start() {
  std::unique_ptr<SshAgent> a(new SshAgent());
  // A short directory name: the socket path must fit into sun_path.
  a->dir_ = std::make_unique<TempDir>("vag-");
  a->socket_ = a->dir_->file("agent.sock");
  core::Command cmd;
  // -D keeps the agent in the foreground, so proc_ is the agent itself and SIGTERM reaches it.
  cmd.argv = {"ssh-agent", "-D", "-a", a->socket_};
  cmd.out = core::Stdio::Null();
  cmd.err = core::Stdio::Null();
  cmd.new_process_group = true;
  a->proc_.emplace(VORL_TRY(core::Process::Start(cmd)));
  // Polls up to 1000 times, 10 ms apart, so about 10 seconds, and gives up early once the agent is
  // gone.
  for (int i = 0; i < 1000; ++i) {
    if (socketAccepts(a->socket_)) return a;
    if (processGone(*a->proc_)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return core::Fail(core::Error("ssh-agent did not listen on its socket"));
}

SshAgent::~SshAgent() { Stop(); }

void SshAgent::Stop() { stopProcess(proc_); }

core::Status SshAgent::Add(const std::string& keyPath) const {
  return runOk({"ssh-add", "-q", keyPath}, {{"SSH_AUTH_SOCK", socket_}});
}

core::Status SshAgent::Clear() const { return runOk({"ssh-add", "-D"}, {{"SSH_AUTH_SOCK", socket_}}); }

// ---- Sshd -----------------------------------------------------------------------

core::Result<std::unique_ptr<Sshd>> Sshd::Start(const Options& opts) {
  // Owned from the start, so an early return runs ~Sshd, which stops whatever is already running.
  std::unique_ptr<Sshd> d(new Sshd());
  d->dir_ = std::make_unique<TempDir>("vorl-sshd-");
  d->user_ = currentUser();
  const std::string dir = d->dir_->path();

  d->hostPub_ = VORL_TRY(GenerateKey(dir + "/host_ed25519", "vorl-test-host"));
  d->clientKey_ = dir + "/client_ed25519";
  d->clientPub_ = VORL_TRY(GenerateKey(d->clientKey_, "vorl-test"));
  WriteText(dir + "/authorized_keys", d->clientPub_ + "\n", 0600);

  // Privilege separation needs this directory when sshd runs as root.
  if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);

  std::string lastError = "no attempt";
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = opts.port > 0 ? opts.port : freePort();
    if (port == 0) continue;
    // StrictModes is off because sshd would otherwise check the owner and mode of authorized_keys
    // and the directories above it, and a shared temporary directory can fail that check.
    std::string config = "Port " + std::to_string(port) +
                         "\n"
                         "ListenAddress 127.0.0.1\n"
                         "HostKey " +
                         dir +
                         "/host_ed25519\n"
                         "PidFile " +
                         dir +
                         "/sshd.pid\n"
                         "AuthorizedKeysFile " +
                         dir +
                         "/authorized_keys\n"
                         "UsePAM no\n"
                         "StrictModes no\n"
                         "PubkeyAuthentication yes\n"
                         "PasswordAuthentication no\n"
                         "KbdInteractiveAuthentication no\n"
                         "PermitRootLogin prohibit-password\n"
                         "AllowAgentForwarding yes\n"
                         "AllowTcpForwarding yes\n"
                         "X11Forwarding no\n"
                         "PrintMotd no\n"
                         "PrintLastLog no\n"
                         "MaxSessions 200\n"
                         "MaxStartups 100\n"
                         "LogLevel VERBOSE\n"
                         "Subsystem sftp internal-sftp\n";
    // For a keyword such as LogLevel sshd keeps the first value it reads, so an extra line cannot
    // override the one set above.
    for (const auto& line : opts.extraConfig) config += line + "\n";
    WriteText(dir + "/sshd_config", config, 0600);

    // Attempts append to the same log, so the error text of a later one also shows the output of
    // those before it.
    int logFd = ::open((dir + "/sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    core::Command cmd;
    // sshd demands an absolute path because it re-executes itself. -D keeps it in the foreground
    // under proc_, and -e sends its log to stderr, which is the log file here.
    cmd.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"};
    cmd.out = core::Stdio::Null();
    cmd.err = core::Stdio::Fd(logFd);
    cmd.new_process_group = true;
    auto proc = core::Process::Start(cmd);
    ::close(logFd);
    // A program that cannot be launched at all ends the start at once; another port would not
    // help.
    if (!proc) return core::Fail(proc.error());
    d->proc_.emplace(std::move(*proc));
    d->port_ = port;
    bool up = false;
    for (int i = 0; i < 1000 && !up; ++i) {
      if (portAccepts(port))
        up = true;
      else if (processGone(*d->proc_))
        break;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (up) break;
    lastError = "sshd did not start: " + d->log();
    stopProcess(d->proc_);
  }
  if (!d->proc_) return core::Fail(core::Error(lastError));

  if (opts.withAgent) {
    d->agent_ = VORL_TRY(SshAgent::Start());
    VORL_CHECK(d->agent_->Add(d->clientKey_));
  }
  return d;
}

Sshd::~Sshd() { Stop(); }

void Sshd::Stop() {
  stopProcess(proc_);
  if (agent_) agent_->Stop();
}

std::string Sshd::log() const { return ReadText(dir_->file("sshd.log")).value_or(""); }

std::vector<std::string> Sshd::TestSshArgs() const {
  return TestClientArgs(clientKey_, port_, user_ + "@" + host());
}

std::vector<std::string> TestClientArgs(const std::string& key, int port, const std::string& destination) {
  // -F /dev/null shuts out the user and system ssh configuration, and BatchMode makes ssh fail
  // instead of waiting at a prompt. With the destination last, a caller can append the remote
  // command.
  return {"-F",       "/dev/null",
          "-o",       "IdentityFile=" + key,
          "-o",       "IdentitiesOnly=yes",
          "-o",       "IdentityAgent=none",
          "-o",       "StrictHostKeyChecking=no",
          "-o",       "UserKnownHostsFile=/dev/null",
          "-o",       "BatchMode=yes",
          "-o",       "LogLevel=ERROR",
          "-o",       "ConnectTimeout=10",
          "-p",       std::to_string(port),
          destination};
}

}  // namespace vorl::sshtest
