/*
 * Carries out HTTP requests over cpp-httplib and follows redirects itself. Session::Perform parses
 * the URL, fixes one deadline for the whole request and calls exchange once per hop; exchange
 * picks or replaces the connection held in Conn, sets the socket limits, sends, and turns the
 * library's result into an Outcome. The callbacks of a transfer share counters and flags, which
 * afterwards decide which Failure is reported. Conn outlives a single request, so its origin and
 * used flag must match the client it holds.
 */
#include "http/client.h"

#include <httplib.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>

namespace vorl::http {
namespace {

using Clock = std::chrono::steady_clock;

// Without a limit of its own, connecting gives up after this long (as the
// usual command-line clients do).
constexpr std::chrono::seconds kDefaultConnectTimeout{300};
// A request without any limit still does not wait forever on a silent peer.
constexpr std::chrono::hours kNoLimit{24};
// Pieces a body is handed to the connection in, so the low-speed limit and
// cancellation are looked at while a large body goes out.
constexpr size_t kSendPiece = 256 * 1024;

// The casts to unsigned char matter: std::tolower is undefined for negative values, which a plain
// char above 127 may be.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  int port = 0;
  std::string target;  // path and query, at least "/"

  std::string Origin() const {
    const bool v6 = host.find(':') != std::string::npos;
    return scheme + "://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
};

// Returns nullopt for anything but a complete http or https URL. The same parser reads request
// URLs, absolute redirects and proxy settings, so its restrictions hold for all three.
std::optional<Url> parseUrl(std::string_view s) {
  Url u;
  const auto sep = s.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  for (char c : s.substr(0, sep)) u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  s.remove_prefix(sep + 3);
  // A fragment is for the client alone and is not sent, so it is cut before the target is split
  // off.
  if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  const auto end = s.find_first_of("/?");
  std::string_view authority = s.substr(0, end);
  u.target = end == std::string_view::npos ? "/" : std::string(s.substr(end));
  if (u.target[0] == '?') u.target.insert(0, "/");
  // User information before the host is refused, not stripped, so no credentials in a URL are
  // silently dropped or taken for part of the host name.
  if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
  std::string_view port;
  // Colons inside brackets belong to an IPv6 address, so only what follows the closing bracket can
  // be a port: "[::1]:8080" gives host "::1" and port 8080.
  if (authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return std::nullopt;
  u.port = u.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), u.port);
    if (ec != std::errc() || p != port.data() + port.size() || u.port <= 0 || u.port > 65535)
      return std::nullopt;
  }
  return u;
}

// Location may be absolute, scheme-relative, absolute-path or relative.
std::optional<Url> resolveLocation(const Url& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return parseUrl(location);
  if (location.starts_with("//")) return parseUrl(base.scheme + ":" + location);
  // The remaining forms keep the scheme, host and port of the base and change only the target.
  Url next = base;
  if (location.starts_with("/")) {
    next.target = location;
  } else if (location.starts_with("?")) {
    next.target = base.target.substr(0, base.target.find('?')) + location;
  } else {
    // The query is cut first so that a slash inside it is not taken for a path separator. From
    // "/a/b?x=1/2", the location "c" leads to "/a/c".
    const std::string path = base.target.substr(0, base.target.find('?'));
    next.target = path.substr(0, path.rfind('/') + 1) + location;
  }
  return next;
}

// Splits a duration into the two parts httplib's setters take, raising it to at least one
// millisecond so that a nearly used-up deadline does not become a zero or negative limit. 1.5 s
// gives sec 1 and usec 500000.
template <class D>
void splitSeconds(D d, time_t& sec, time_t& usec) {
  const auto us = std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 1000);
  sec = static_cast<time_t>(us / 1000000);
  usec = static_cast<time_t>(us % 1000000);
}

// A variable that is set but empty counts as unset, so the second name is still tried. A null name
// is skipped, which lets a caller ask for one variable only.
std::string envOr(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    if (!name) continue;
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return "";
}

// no_proxy: "*", or host names and domain suffixes separated by commas.
bool bypassesProxy(const std::string& host) {
  const std::string list = envOr("no_proxy", "NO_PROXY");
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(at, end - at);
    at = end + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry == "*") return true;
    // A leading dot makes no difference: ".example.com" also matches example.com itself.
    if (entry.starts_with(".")) entry.erase(0, 1);
    if (entry.empty()) continue;
    if (equalFold(host, entry)) return true;
    // A suffix counts only at a label boundary. For the entry "example.com" (11 characters),
    // "api.example.com" (15) has a dot at index 3 and matches, while "badexample.com" (14) has a
    // "d" at index 2 and does not.
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        equalFold(std::string_view(host).substr(host.size() - entry.size()), entry))
      return true;
  }
  return false;
}

// The proxy the environment names for the URL's scheme, as the usual
// command-line clients read it: https_proxy (or HTTPS_PROXY) for https,
// http_proxy for http (lower case only), no_proxy to go around it.
void useProxyFromEnvironment(httplib::ClientImpl& c, const Url& u) {
  const std::string proxy =
      u.scheme == "https" ? envOr("https_proxy", "HTTPS_PROXY") : envOr("http_proxy", nullptr);
  if (proxy.empty() || bypassesProxy(u.host)) return;
  // A value without a scheme, such as "proxy:3128", is read as an http URL. If no port is given,
  // parseUrl supplies 80.
  auto p = parseUrl(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy);
  if (!p || p->scheme != "http") return;  // only plain HTTP proxies (CONNECT for https)
  c.set_proxy(p->host, p->port);
}

// Builds the client for one origin without connecting yet. The settings turn off what this layer
// handles or promises itself: the target is already escaped, redirects are followed by Perform,
// and body bytes reach the caller as they were sent.
std::unique_ptr<httplib::ClientImpl> makeClient(const Url& u) {
  std::unique_ptr<httplib::ClientImpl> c;
  if (u.scheme == "https") {
    auto s = std::make_unique<httplib::SSLClient>(u.host, u.port);
    s->enable_server_certificate_verification(true);
    c = std::move(s);
  } else {
    c = std::make_unique<httplib::ClientImpl>(u.host, u.port);
  }
  c->set_keep_alive(true);
  c->set_url_encode(false);
  c->set_follow_location(false);
  c->set_tcp_nodelay(true);
  c->set_compress(false);
  c->set_decompress(false);
  useProxyFromEnvironment(*c, u);
  return c;
}

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string Outcome::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return "";
}

struct Session::Conn {
  std::string origin;
  std::unique_ptr<httplib::ClientImpl> client;
  bool used = false;  // a request went over the open connection already
};

Session::Session() : conn_(std::make_unique<Conn>()) {}
// Defined here, where Conn is complete; unique_ptr could not delete it from the header's forward
// declaration.
Session::~Session() = default;

namespace {

// One exchange on the session's connection. `follow`: a redirect answer is
// read and returned without reaching the caller's callbacks.
Outcome exchange(Session::Conn& conn, const Url& url, const std::string& method, const Headers& headers,
                 const std::string* body, const Request& r, std::optional<Clock::time_point> deadline,
                 bool follow) {
  Outcome out;
  const auto start = Clock::now();
  // Redirects and the retry share one deadline, so it can have passed before this exchange begins;
  // the connection is then left untouched.
  if (deadline && start >= *deadline) {
    out.failure = Failure::Timeout;
    out.error = "the request timed out";
    return out;
  }
  const std::string origin = url.Origin();
  // There is no client at first, after a switch to another origin, or when Perform dropped it
  // before a retry. Clearing used keeps the new connection from being taken for a reused one.
  if (!conn.client || conn.origin != origin) {
    conn.client = makeClient(url);
    conn.origin = origin;
    conn.used = false;
  }
  httplib::ClientImpl& cli = *conn.client;

  // Both values must be positive for the low-speed limit to apply; one alone is ignored.
  const bool lowSpeed = r.minBytesPerSecond > 0 && r.lowSpeedWindow.count() > 0;
  std::chrono::nanoseconds connectLimit = r.connectTimeout.count() > 0
                                              ? std::chrono::nanoseconds(r.connectTimeout)
                                              : std::chrono::nanoseconds(kDefaultConnectTimeout);
  std::chrono::nanoseconds ioLimit = lowSpeed ? std::chrono::nanoseconds(r.lowSpeedWindow) : kNoLimit;
  // What is left of the deadline caps each limit: a connectTimeout of 10 s with 3 s left becomes 3
  // s. These socket limits end a silent wait, during which none of the callbacks below run.
  if (deadline) {
    connectLimit = std::min<std::chrono::nanoseconds>(connectLimit, *deadline - start);
    ioLimit = std::min<std::chrono::nanoseconds>(ioLimit, *deadline - start);
  }
  time_t sec = 0, usec = 0;
  splitSeconds(connectLimit, sec, usec);
  cli.set_connection_timeout(sec, usec);
  splitSeconds(ioLimit, sec, usec);
  cli.set_read_timeout(sec, usec);
  cli.set_write_timeout(sec, usec);

  // The low-speed limit: bytes moved in the current window.
  auto windowStart = start;
  uint64_t windowBytes = 0;
  bool stalled = false, timedOut = false, aborted = false, redirecting = false, handled = false;
  // Called after each piece sent or received; false makes the transfer stop. The flag set here
  // tells the code after send why it stopped, since the library's error does not.
  auto moved = [&](size_t n) {
    const auto now = Clock::now();
    if (deadline && now >= *deadline) {
      timedOut = true;
      return false;
    }
    if (r.ctx.Done()) return false;
    windowBytes += n;
    if (lowSpeed && now - windowStart >= r.lowSpeedWindow) {
      // With 1000 bytes per second over a 30 s window, fewer than 30000 bytes end the transfer.
      // Sent and received bytes count together, and the next window starts from zero.
      if (windowBytes < static_cast<uint64_t>(r.minBytesPerSecond) * r.lowSpeedWindow.count()) {
        stalled = true;
        return false;
      }
      windowStart = now;
      windowBytes = 0;
    }
    return true;
  };

  httplib::Request hreq;
  hreq.method = method;
  hreq.path = url.target;
  for (const auto& [k, v] : headers) hreq.headers.emplace(k, v);
  if (!hreq.has_header("User-Agent")) hreq.headers.emplace("User-Agent", "vorl-cli");
  if (body && !body->empty()) {
    hreq.content_length_ = body->size();
    hreq.content_provider_ = [&](size_t offset, size_t length, httplib::DataSink& sink) {
      // A body of 600 KiB goes out as pieces of 256, 256 and 88 KiB, with the limits checked after
      // each.
      const size_t n = std::min(length, kSendPiece);
      if (!sink.write(body->data() + offset, n)) return false;
      return moved(n);
    };
  } else if (body && !hreq.has_header("Content-Length")) {
    hreq.headers.emplace("Content-Length", "0");
  }

  // Records status and headers for both ways an answer can arrive: through response_handler, or
  // after send for one without a body. A redirect to be followed leaves gotHeaders false and skips
  // onHeaders, because it is not the final answer.
  auto takeHeaders = [&](const httplib::Response& res) {
    out.status = res.status;
    out.headers.assign(res.headers.begin(), res.headers.end());
    redirecting = follow && isFollowedRedirect(res.status) && res.has_header("Location");
    if (redirecting) return true;
    out.gotHeaders = true;
    if (r.onHeaders && !r.onHeaders(out.status, out.headers)) {
      aborted = true;
      return false;
    }
    return true;
  };
  hreq.response_handler = [&](const httplib::Response& res) {
    handled = true;
    return takeHeaders(res);
  };
  hreq.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    if (!moved(n)) return false;
    // The body of a followed redirect is read to its end but discarded, which leaves the
    // connection usable for the next hop. Its bytes still count for the limits.
    if (redirecting) return true;
    if (r.onBody) {
      if (!r.onBody(std::string_view(data, n))) {
        aborted = true;
        return false;
      }
      return true;
    }
    out.body.append(data, n);
    return true;
  };

  // A request in flight ends at once when the context does: shutting the
  // socket down wakes whatever the request waits for.
  std::atomic<bool> cancelled{false};
  core::Context::Registration onCancel = r.ctx.OnDone([&] {
    cancelled = true;
    cli.stop();
  });
  // If the context ended by the time the callback was registered, stop() came before there was a
  // request to end, so the flag is tested before sending.
  if (cancelled) {
    out.failure = Failure::Cancelled;
    out.error = r.ctx.Err().message();
    return out;
  }

  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  const bool sent = cli.send(hreq, res, err);
  // The callback refers to this call's locals and client. It is dropped as soon as send returns,
  // so a context that ends later does not reach an idle connection.
  onCancel.Reset();
  conn.used = sent;

  if (sent) {
    // Answers without a body (HEAD, 204) never reach response_handler.
    if (!handled && !takeHeaders(res)) {
      out.failure = Failure::Aborted;
      out.error = "stopped by the caller";
    }
    return out;
  }

  // The order of the tests matters. Cancelling, a caller's stop and the limits all surface as
  // ordinary library errors, so the specific causes are tested before the generic ones.
  const auto now = Clock::now();
  if (cancelled || r.ctx.Done()) {
    out.failure = Failure::Cancelled;
    out.error = r.ctx.Err().message();
  } else if (aborted) {
    out.failure = Failure::Aborted;
    out.error = "stopped by the caller";
  } else if (timedOut || (deadline && now >= *deadline - std::chrono::milliseconds(5))) {
    // Also reached without timedOut, when a socket wait derived from the deadline ran out. The 5
    // ms allow for a wait that ends slightly early.
    out.failure = Failure::Timeout;
    out.error = "the request timed out";
  } else if (stalled || (lowSpeed && err != httplib::Error::Connection &&
                         now - start >= r.lowSpeedWindow - std::chrono::milliseconds(5))) {
    // The socket's read or write limit (the window) passed without a byte.
    out.failure = Failure::Stalled;
    out.error = "transfer stalled";
  } else if (err == httplib::Error::Connection) {
    out.failure = Failure::Connect;
    out.error = "could not connect to " + url.host + " port " + std::to_string(url.port);
    if (now - start >= connectLimit - std::chrono::milliseconds(5)) out.error += ": timed out";
  } else if (err == httplib::Error::SSLConnection || err == httplib::Error::SSLServerVerification ||
             err == httplib::Error::SSLLoadingCerts) {
    out.failure = Failure::Tls;
    out.error = "TLS connection to " + url.host + " failed";
    if (err == httplib::Error::SSLServerVerification) {
      // The cast holds because a certificate verification error arises only from the SSLClient
      // that makeClient creates for https.
      auto* ssl = static_cast<httplib::SSLClient*>(&cli);
      const long v = ssl->get_openssl_verify_result();
      out.error = "the certificate of " + url.host + " is not trusted";
      if (v != X509_V_OK) out.error += std::string(": ") + X509_verify_cert_error_string(v);
    } else if (err == httplib::Error::SSLLoadingCerts) {
      out.error = "loading the system's trusted certificates failed";
    }
  } else {
    out.failure = Failure::Transport;
    out.error = out.gotHeaders ? "the connection broke while the answer was read"
                               : "the connection broke before an answer arrived";
  }
  return out;
}

}  // namespace

// Method, headers and body are working copies, because a redirect may change them for later hops
// while the caller's request stays as it is.
Outcome Session::Perform(const Request& r) {
  std::optional<Clock::time_point> deadline;
  if (r.timeout.count() > 0) deadline = Clock::now() + r.timeout;
  auto url = parseUrl(r.url);
  if (!url) {
    Outcome out;
    out.failure = Failure::Protocol;
    out.error = "not an http or https URL: " + r.url;
    return out;
  }
  if (r.ctx.Done()) {
    Outcome out;
    out.failure = Failure::Cancelled;
    out.error = r.ctx.Err().message();
    return out;
  }
  std::string method = r.method;
  Headers headers = r.headers;
  const std::string* body = r.body;
  for (int hop = 0;; ++hop) {
    // With maxRedirects 2, hops 0 and 1 follow and hop 2 does not: a third redirect is the error
    // below. With maxRedirects 0, the first answer is returned even if it redirects.
    const bool follow = hop < r.maxRedirects;
    const bool reused = conn_->used && conn_->origin == url->Origin();
    Outcome out = exchange(*conn_, *url, method, headers, body, r, deadline, follow);
    // A kept connection the server closed meanwhile fails before any answer:
    // the request goes again on a new one, once.
    if (out.failure == Failure::Transport && reused && !out.gotHeaders && out.status == 0) {
      // Dropping the client makes exchange connect afresh. The status test matters because a
      // redirect answer sets status but not gotHeaders; once any answer has arrived, the request
      // is not repeated.
      conn_->client.reset();
      out = exchange(*conn_, *url, method, headers, body, r, deadline, follow);
    }
    const std::string location = out.Header("Location");
    if (!out.ok() || r.maxRedirects == 0 || !isFollowedRedirect(out.status) || location.empty()) return out;
    if (!follow) {
      out.failure = Failure::Protocol;
      out.error = "too many redirects (more than " + std::to_string(r.maxRedirects) + ")";
      return out;
    }
    auto next = resolveLocation(*url, location);
    if (!next) {
      out.failure = Failure::Protocol;
      out.error = "redirect to an unsupported URL: " + location;
      return out;
    }
    if (url->scheme == "https" && next->scheme != "https") {
      out.failure = Failure::Protocol;
      out.error = "redirect from https to plain http refused: " + location;
      return out;
    }
    // A changed port counts too, so going from http on port 80 to https on port 443 of the same
    // host also drops the header. It stays dropped even if a later hop returns to the first host.
    if (next->host != url->host || next->port != url->port) {
      std::erase_if(headers, [](const auto& h) { return equalFold(h.first, "Authorization"); });
    }
    // A POST answered by 301 or 302 continues as a GET without a body, as 303 asks. Other methods
    // keep theirs on 301 and 302, and 307 and 308 repeat method and body unchanged.
    if (out.status == 303 || ((out.status == 301 || out.status == 302) && method == "POST")) {
      method = "GET";
      body = nullptr;
    }
    url = std::move(next);
  }
}

Headers HeaderLines(const std::vector<std::string>& lines) {
  Headers out;
  for (const auto& line : lines) {
    // Only the first colon separates, so "A: b:c" gives the value "b:c". Blanks before the value
    // are skipped; those after it stay.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    out.emplace_back(line.substr(0, colon), line.substr(v));
  }
  return out;
}

Outcome Perform(const Request& req) {
  Session s;
  return s.Perform(req);
}

}  // namespace vorl::http
