#include "daemon/tunnel.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/fs.h"
#include "core/gofmt.h"

namespace vorl::daemon {

core::Result<ssh::Client> ConnectVorl(const std::string& platformHost, const std::string& vorlName) {
  return ssh::Client::Connect(platformHost, kVorlSSHPort, vorlName, /*forwardAgent=*/false,
                              /*interactive=*/false, /*identitiesOnly=*/false);
}

core::Result<int64_t> Atoi(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return core::Fail(core::NewError("strconv.Atoi: parsing {}: {}", core::Quote(s), why));
  };
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return fail("invalid syntax");
  int64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return fail("invalid syntax");
    if (!overflow) {
      const int d = s[i] - '0';
      if (v > (INT64_MAX - d) / 10)
        overflow = true;
      else
        v = v * 10 + d;
    }
  }
  if (overflow) return fail("value out of range");
  return neg ? -v : v;
}

std::optional<int> ParsePortNumber(std::string_view s) {
  auto v = Atoi(s);
  if (!v || *v < 1 || *v > 65535) return std::nullopt;
  return static_cast<int>(*v);
}

// ---- Master ---------------------------------------------------------------------

bool probeSocket(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

Master::Master(ssh::Client client, ConnectFunc reconnect, NoteFunc note)
    : client_(std::make_shared<const ssh::Client>(std::move(client))),
      reconnect_(std::move(reconnect)),
      note_(std::move(note)) {}

std::shared_ptr<const ssh::Client> Master::Client() const {
  std::lock_guard lock(mu_);
  return client_;
}

std::shared_ptr<const ssh::Client> Master::Current() {
  std::lock_guard lock(mu_);
  // A bare connect is not enough: a master that was just killed can still
  // hold its listening socket for a moment, and a session started through it
  // would fail. MasterAlive waits for the master's greeting.
  if (closed_ || !reconnect_ || client_->MasterAlive()) return client_;
  // The old master is gone; Close only removes its stale socket file.
  (void)client_->Close(std::chrono::seconds(1));
  auto fresh = reconnect_();
  if (!fresh) {
    if (note_)
      note_(fmt::format("SSH master to {}@{} is gone; reconnecting failed: {}", client_->User(),
                        client_->Host(), fresh.error().message()));
    return client_;
  }
  client_ = std::make_shared<const ssh::Client>(std::move(*fresh));
  if (note_)
    note_(fmt::format("SSH master to {}@{} was gone; reconnected", client_->User(), client_->Host()));
  return client_;
}

core::Status Master::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return client_->Close();
}

// ---- Tunnel ---------------------------------------------------------------------

namespace {

// Binds and listens on 127.0.0.1:port; the errno on failure.
int listenLoopback(int port, int* fdOut) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int one = 1;
  // Lets a tunnel rebind a port whose previous connections are in TIME_WAIT;
  // it does not allow two listeners on one port.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  *fdOut = fd;
  return 0;
}

std::string peerAddress(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(a.sin_port));
}

}  // namespace

core::Result<std::shared_ptr<Tunnel>> Tunnel::Listen(const core::Context& parent, int port, int attempts) {
  std::shared_ptr<Tunnel> t(new Tunnel());
  int fd = -1;
  int bound = 0;
  for (int i = 0; i < attempts && port + i <= 65535; ++i) {
    int err = listenLoopback(port + i, &fd);
    if (err == 0) {
      bound = port + i;
      break;
    }
    if (attempts == 1)
      return core::Fail(core::Wrap(fmt::format("listen tcp 127.0.0.1:{}", port),
                                   core::Wrap("bind", core::Error(core::ErrnoText(err)))));
  }
  if (bound == 0) return core::Fail(core::NewError("failed to find free local port starting from {}", port));
  t->listenFd_ = fd;
  t->port_ = bound;
  std::tie(t->ctx_, t->cancel_) = core::WithCancel(parent);
  return t;
}

Tunnel::~Tunnel() {
  Stop();
  std::lock_guard lock(mu_);
  if (listenFd_ >= 0) ::close(listenFd_);
}

void Tunnel::Stop() {
  stopped_ = true;
  if (cancel_) cancel_();
  std::lock_guard lock(mu_);
  // shutdown, not close: it wakes a thread blocked in accept().
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
}

void Tunnel::Serve(std::shared_ptr<Master> master, int remotePort, ConnectionEvents events) {
  auto self = shared_from_this();
  auto ev = std::make_shared<const ConnectionEvents>(std::move(events));
  int n = 0;
  int lfd;
  {
    std::lock_guard lock(mu_);
    lfd = listenFd_;
  }
  while (!stopped_ && lfd >= 0) {
    // Wait in poll(), not in accept4(): Stop() wakes both (POLLHUP, then
    // EINVAL), but ThreadSanitizer defers a signal handler that interrupts
    // accept4() until the call returns, so the tunnel command would never
    // see its Ctrl+C.
    pollfd ready{lfd, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) && !stopped_) {
        // Out of descriptors: back off instead of spinning; connections in
        // progress release some.
        ctx_.WaitFor(std::chrono::milliseconds(50));
        continue;
      }
      break;
    }
    ++n;
    {
      std::lock_guard lock(mu_);
      ++active_;
    }
    std::thread([self, master, remotePort, ev, n, fd, p = peerAddress(peer)] {
      self->serveConnection(master, remotePort, *ev, n, fd, p);
      std::lock_guard lock(self->mu_);
      if (--self->active_ == 0) self->cv_.notify_all();
    }).detach();
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return active_ == 0; });
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  done_ = true;
  cv_.notify_all();
}

void Tunnel::ServeInBackground(std::shared_ptr<Master> master, int remotePort, ConnectionEvents events) {
  std::thread([self = shared_from_this(), master = std::move(master), remotePort,
               events = std::move(events)]() mutable {
    self->Serve(std::move(master), remotePort, std::move(events));
  }).detach();
}

bool Tunnel::WaitDone(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return done_; });
}

void Tunnel::serveConnection(const std::shared_ptr<Master>& master, int remotePort,
                             const ConnectionEvents& ev, int n, int fd, const std::string& peer) {
  core::UniqueFd conn(fd);
  if (ev.opened) ev.opened(n, peer);
  auto client = master->Current();
  auto bound = client->CommandContext(ctx_, fmt::format("nc localhost {}", remotePort));
  bound.command.in = core::Stdio::Fd(fd);
  bound.command.out = core::Stdio::Fd(fd);
  bound.command.err = core::Stdio::Null();
  auto proc =
      ctx_.Done() ? core::Result<core::Process>(core::Fail(ctx_.Err())) : core::Process::Start(bound.command);
  if (!proc) {
    if (ev.startFailed) ev.startFailed(n, proc.error());
  } else {
    // Shutdown ends the connection at once for the peer as well, although
    // the `ssh` process holds its own copy of the descriptor.
    auto watcher = ctx_.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
    (void)proc->Wait(ctx_);
  }
  if (ev.closed) ev.closed(n);
}

}  // namespace vorl::daemon
