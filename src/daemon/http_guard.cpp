#include "daemon/http_guard.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorl::daemon {
namespace {

using Clock = std::chrono::steady_clock;

// A connection whose request was refused is still read, and what arrives
// discarded, for a moment after the answer: closing a socket with unread
// input resets the connection, and the client could lose the answer with it.
constexpr auto kDrainTime = std::chrono::milliseconds(1000);
constexpr std::size_t kDrainBytes = 4 << 20;
constexpr std::size_t kReadChunk = 16 * 1024;

struct Conn {
  int fd = -1;
  std::string in;       // received and not yet part of a handed-out request
  std::string request;  // the checked request a worker processes
  Clock::time_point deadline;
  bool started = false;  // a byte of the current request has arrived
  bool continueSent = false;
  bool draining = false;
  bool recheck = false;  // `in` may already hold a whole request
  std::size_t drained = 0;
  std::size_t served = 0;
  std::size_t scanned = 0;  // bytes of `in` already searched for the head's end
  std::size_t lines = 0;    // line ends among them
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// The daemon's error object; the messages are fixed text that needs no JSON
// escaping.
std::string errorResponse(int status, std::string_view message) {
  const std::string body = fmt::format("{{\"error\":\"{}\"}}\n", message);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reasonPhrase(status), body.size(), body);
}

// Best effort, never blocking: what the guard itself answers is far smaller
// than a socket's send buffer.
void sendNow(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void numericName(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST] = {0};
  char serv[NI_MAXSERV] = {0};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host;
  port = std::atoi(serv);
}

// One checked request, served from memory: handlers never wait for a client
// to send. Writes go to the socket, bounded by a deadline that starts with
// the first write (a handler may take its time before answering).
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(int fd, std::string_view request, std::chrono::milliseconds writeLimit)
      : fd_(fd), request_(request), writeLimit_(writeLimit) {}

  bool is_readable() const override { return pos_ < request_.size(); }
  bool is_writable() const override { return waitWritable(); }

  ssize_t read(char* ptr, std::size_t size) override {
    const std::size_t n = std::min(size, request_.size() - pos_);
    std::memcpy(ptr, request_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!deadline_) deadline_ = Clock::now() + writeLimit_;
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable()) {
        continue;
      } else {
        return -1;
      }
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) numericName(addr, len, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) numericName(addr, len, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  bool waitWritable() const {
    const auto deadline = deadline_.value_or(Clock::now() + writeLimit_);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) continue;  // the deadline decides
      return (p.revents & POLLOUT) != 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
    }
  }

  int fd_;
  std::string_view request_;
  std::size_t pos_ = 0;
  std::chrono::milliseconds writeLimit_;
  std::optional<Clock::time_point> deadline_;
};

// What a connection has sent so far amounts to.
struct Verdict {
  enum Kind { NeedMore, Complete, Refuse } kind = NeedMore;
  int status = 0;
  const char* message = "";
};

Verdict refuse(int status, const char* message) { return {Verdict::Refuse, status, message}; }

}  // namespace

struct GuardedServer::Front {
  GuardedServer& server;
  RequestLimits limits;

  mutable std::mutex mu;
  std::condition_variable jobsCv;
  std::vector<std::unique_ptr<Conn>> incoming;  // new or returned, for the reader
  std::deque<std::unique_ptr<Conn>> jobs;       // complete requests, for the workers
  std::size_t open = 0;
  bool running = false;
  bool stopping = false;
  bool workersStop = false;
  int wakeFd = -1;
  std::thread reader;
  std::vector<std::thread> workers;

  Front(GuardedServer& s, RequestLimits l) : server(s), limits(l) {
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~Front() {
    Stop();
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }

  void Start() {
    std::lock_guard lock(mu);
    if (running) return;
    running = true;
    stopping = workersStop = false;
    reader = std::thread([this] { readerLoop(); });
    for (std::size_t i = 0; i < std::max<std::size_t>(limits.workers, 1); ++i)
      workers.emplace_back([this] { workerLoop(); });
  }

  // Stops reading new requests, finishes those already read (answered with
  // "Connection: close"), then ends the threads.
  void Stop() {
    {
      std::lock_guard lock(mu);
      if (!running || stopping) return;
      stopping = true;
    }
    wake();
    reader.join();
    {
      std::lock_guard lock(mu);
      workersStop = true;
    }
    jobsCv.notify_all();
    for (auto& t : workers) t.join();
    workers.clear();
    std::vector<std::unique_ptr<Conn>> left;
    {
      std::lock_guard lock(mu);
      left.swap(incoming);
      running = false;
    }
    for (auto& c : left) closeConn(std::move(c));
  }

  void closeConn(std::unique_ptr<Conn> c) {
    if (!c) return;
    {
      // Counted out first: a client that sees the close may connect again
      // at once.
      std::lock_guard lock(mu);
      --open;
    }
    ::close(c->fd);
  }

  void Admit(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // Headers and body go out in separate writes.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->deadline = Clock::now() + limits.requestDeadline;
    std::unique_lock lock(mu);
    if (!running || stopping || open >= 2 * limits.maxConnections) {
      lock.unlock();
      ::close(fd);
      return;
    }
    ++open;
    if (open > limits.maxConnections) {
      // Over the limit: answered at once, then only drained until closed.
      lock.unlock();
      startDraining(*c, 503, "too many connections");
      lock.lock();
    }
    incoming.push_back(std::move(c));
    lock.unlock();
    wake();
  }

  void startDraining(Conn& c, int status, const char* message) {
    sendNow(c.fd, errorResponse(status, message));
    ::shutdown(c.fd, SHUT_WR);
    c.draining = true;
    c.deadline = Clock::now() + kDrainTime;
    std::string().swap(c.in);
  }

  // Looks at what the connection has sent; on Complete, c.request holds the
  // request as the library will read it and c.in keeps what follows it.
  Verdict check(Conn& c) const {
    const std::size_t from = c.scanned > 3 ? c.scanned - 3 : 0;
    const std::size_t end = c.in.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      for (std::size_t i = c.scanned; i < c.in.size(); ++i)
        if (c.in[i] == '\n') ++c.lines;
      c.scanned = c.in.size();
      const std::size_t firstEnd = c.in.find("\r\n");
      if ((firstEnd == std::string::npos ? c.in.size() : firstEnd) > limits.maxRequestLine)
        return refuse(414, "request line too long");
      if (c.in.size() > limits.maxHeadBytes || c.lines > limits.maxHeaderFields + 1)
        return refuse(431, "request header fields too large");
      return {};
    }
    const std::size_t headLen = end + 4;
    if (headLen > limits.maxHeadBytes) return refuse(431, "request header fields too large");

    std::vector<std::string_view> lines;
    for (std::string_view rest(c.in.data(), end);;) {
      const std::size_t eol = rest.find("\r\n");
      lines.push_back(rest.substr(0, eol));
      if (eol == std::string_view::npos) break;
      rest.remove_prefix(eol + 2);
    }
    if (lines[0].size() > limits.maxRequestLine) return refuse(414, "request line too long");
    if (lines.size() - 1 > limits.maxHeaderFields) return refuse(431, "request header fields too large");

    std::optional<std::uint64_t> length;
    bool expectContinue = false;
    std::string kept(lines[0]);
    kept += "\r\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string_view line = lines[i];
      if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return refuse(400, "malformed request head");
      if (i == 0) continue;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || trim(line.substr(0, colon)).empty())
        return refuse(400, "malformed header field");
      const std::string name = lower(trim(line.substr(0, colon)));
      const std::string_view value = trim(line.substr(colon + 1));
      if (name == "content-length") {
        std::uint64_t n = 0;
        const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (value.empty() || ec != std::errc() || p != value.data() + value.size() ||
            (length && *length != n))
          return refuse(400, "invalid Content-Length");
        length = n;
      } else if (name == "transfer-encoding") {
        return refuse(411, "a request body needs a Content-Length");
      } else if (name == "content-encoding") {
        if (!value.empty() && lower(value) != "identity")
          return refuse(415, "compressed request bodies are not accepted");
      } else if (name == "expect") {
        if (lower(value) != "100-continue") return refuse(417, "unsupported expectation");
        expectContinue = true;
        continue;  // answered here, so the library must not answer it again
      }
      kept += line;
      kept += "\r\n";
    }
    kept += "\r\n";
    const std::uint64_t bodyLen = length.value_or(0);
    if (bodyLen > limits.maxBodyBytes) return refuse(413, "request body too large");
    const std::size_t total = headLen + static_cast<std::size_t>(bodyLen);
    if (c.in.size() < total) {
      if (expectContinue && !c.continueSent) {
        sendNow(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
        c.continueSent = true;
      }
      return {};
    }
    c.request = std::move(kept);
    c.request.append(c.in, headLen, static_cast<std::size_t>(bodyLen));
    c.in.erase(0, total);
    c.scanned = c.lines = 0;
    c.continueSent = false;
    return {Verdict::Complete};
  }

  // Acts on check(); afterwards `c` is null when the connection went to the
  // workers.
  void advance(std::unique_ptr<Conn>& c) {
    const Verdict v = check(*c);
    if (v.kind == Verdict::Refuse) {
      startDraining(*c, v.status, v.message);
    } else if (v.kind == Verdict::Complete) {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(c));
      jobsCv.notify_one();
    }
  }

  // Reads what is there; `c` becomes null when the connection was closed or
  // handed to the workers.
  void onReadable(std::unique_ptr<Conn>& c, Clock::time_point now) {
    // On the reader's stack: a thread_local buffer is zeroed in every thread
    // of the process, some 0.4 MiB resident for nothing.
    char buf[kReadChunk];
    for (;;) {
      const ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return closeConn(std::move(c));
      if (c->draining) {
        c->drained += static_cast<std::size_t>(n);
        if (c->drained > kDrainBytes) return closeConn(std::move(c));
        continue;
      }
      if (!c->started) {
        c->started = true;
        if (c->served > 0) c->deadline = now + limits.requestDeadline;
      }
      c->in.append(buf, static_cast<std::size_t>(n));
      advance(c);
      if (!c || c->draining) return;
    }
  }

  void readerLoop() {
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        for (auto& c : incoming) conns.push_back(std::move(c));
        incoming.clear();
      }
      // A connection back from a worker may already hold its next request.
      for (auto& c : conns)
        if (c && c->recheck) {
          c->recheck = false;
          if (!c->in.empty()) advance(c);
        }
      std::erase(conns, nullptr);

      auto next = Clock::now() + std::chrono::hours(1);
      fds.assign(1, pollfd{wakeFd, POLLIN, 0});
      for (const auto& c : conns) {
        fds.push_back(pollfd{c->fd, POLLIN, 0});
        next = std::min(next, c->deadline);
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      const int r =
          ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 3'600'000)));
      if (r < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (fds[0].revents) {
        uint64_t count;
        [[maybe_unused]] auto n = ::read(wakeFd, &count, sizeof count);
      }
      const auto now = Clock::now();
      for (std::size_t i = 0; i < conns.size(); ++i)
        if (fds[i + 1].revents) onReadable(conns[i], now);
      for (auto& c : conns) {
        if (!c || now < c->deadline) continue;
        if (c->started && !c->draining)
          startDraining(*c, 408, "request not received in time");
        else
          closeConn(std::move(c));
      }
      std::erase(conns, nullptr);
    }
    for (auto& c : conns) closeConn(std::move(c));
  }

  void workerLoop() {
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        std::unique_lock lock(mu);
        jobsCv.wait(lock, [&] { return !jobs.empty() || workersStop; });
        if (jobs.empty()) return;
        c = std::move(jobs.front());
        jobs.pop_front();
      }
      serve(std::move(c));
    }
  }

  void serve(std::unique_ptr<Conn> c) {
    bool closeAfter;
    {
      std::lock_guard lock(mu);
      closeAfter = stopping;
    }
    closeAfter = closeAfter || c->served + 1 >= limits.maxRequestsPerConnection;
    bool closedByClient = false;
    bool ok;
    {
      RequestStream stream(c->fd, c->request, limits.writeDeadline);
      ok = server.process_request(stream, closeAfter, closedByClient, [](httplib::Request&) {});
    }
    ++c->served;
    std::string().swap(c->request);
    if (!ok || closeAfter || closedByClient) return closeConn(std::move(c));
    c->started = !c->in.empty();
    c->deadline = Clock::now() + (c->started ? limits.requestDeadline : limits.keepAlive);
    c->recheck = true;
    std::unique_lock lock(mu);
    if (stopping) {
      lock.unlock();
      return closeConn(std::move(c));
    }
    incoming.push_back(std::move(c));
    lock.unlock();
    wake();
  }
};

namespace {

// The library's accept loop hands each socket to this queue; admitting it to
// the reader is quick, so it runs on the accept thread itself.
class AdmitQueue final : public httplib::TaskQueue {
 public:
  AdmitQueue(std::function<void()> start, std::function<void()> stop) : stop_(std::move(stop)) { start(); }
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { stop_(); }

 private:
  std::function<void()> stop_;
};

}  // namespace

GuardedServer::GuardedServer(RequestLimits limits) : front_(std::make_unique<Front>(*this, limits)) {
  set_payload_max_length(limits.maxBodyBytes);
  set_keep_alive_max_count(limits.maxRequestsPerConnection);
  set_keep_alive_timeout(
      std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits.keepAlive).count()));
  new_task_queue = [this] { return new AdmitQueue([this] { front_->Start(); }, [this] { front_->Stop(); }); };
}

GuardedServer::~GuardedServer() { front_->Stop(); }

const RequestLimits& GuardedServer::limits() const { return front_->limits; }

std::size_t GuardedServer::OpenConnections() const {
  std::lock_guard lock(front_->mu);
  return front_->open;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  front_->Admit(sock);
  return true;
}

}  // namespace vorl::daemon
