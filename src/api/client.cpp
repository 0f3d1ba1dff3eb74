/*
 * Sends HTTP requests to a Vorl server and turns the answers into results or typed errors. The
 * request methods here hand their work to send, then run checkResponseVersion before they look at
 * the status, so a major version mismatch is reported ahead of the server's own answer; other bad
 * statuses go through statusError. The version verdict is process-wide state under one mutex,
 * while each connection has its own mutex and session. NewClient gets server and token from
 * CurrentServer, which prefers the environment pair and falls back to the configuration.
 */
#include "api/client.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>

#include "api/globals.h"
#include "config/config.h"
#include "core/env.h"
#include "core/gofmt.h"
#include "core/output.h"
#include "core/strings.h"
#include "http/client.h"

namespace vorl::api {
namespace {

// Works byte by byte. The cast to unsigned char is needed because tolower is undefined for
// negative values, which a plain char can hold for non-ASCII bytes.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The once-per-process compatibility result and the warning writer.
struct Compat {
  // Guards the three fields below; take it before touching them.
  std::mutex mu;
  // Set after the first comparison, so a minor-mismatch warning is not repeated with each
  // response.
  bool done = false;
  // A major mismatch is kept here and returned again for later responses; empty after a comparison
  // means that the client may go on.
  std::optional<Error> failure;
  WarningSink sink;
};
// A function-local static, so it is built on first use and that construction is thread-safe.
Compat& compat() {
  static Compat c;
  return c;
}

// Go-style Atoi: optional sign then decimal digits, the whole text; else 0.
long long atoiOrZero(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The digit check also refuses a second sign, which from_chars would accept: "--5" gives 0, not
  // 5.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  // Negation cannot overflow, since v is never negative here. The magnitude of the smallest long
  // long does not fit from_chars, so that text has already given 0.
  return neg ? -v : v;
}

// "v1.12.3-rc1" splits into "1", "12" and "3-rc1" and gives {1, 12}. A suffix directly on the
// minor number makes it unreadable: "1.5-rc1" gives {1, 0}. A missing or unreadable part counts as
// 0.
std::pair<long long, long long> majorMinor(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  // At most three parts: the third keeps any further dots and plays no part.
  std::vector<std::string_view> parts;
  while (parts.size() < 2) {
    auto dot = v.find('.');
    if (dot == std::string_view::npos) break;
    parts.push_back(v.substr(0, dot));
    v.remove_prefix(dot + 1);
  }
  // Whatever is left becomes the last part, so parts is never empty, even for an empty version.
  parts.push_back(v);
  long long major = parts.size() > 0 ? atoiOrZero(parts[0]) : 0;
  long long minor = parts.size() > 1 ? atoiOrZero(parts[1]) : 0;
  return {major, minor};
}

// Compares once; returns the error to remember (nullopt: compatible).
std::optional<Error> compareVersions(const std::string& cli, const std::string& server,
                                     const std::string& baseURL, const WarningSink& sink) {
  auto [cMajor, cMinor] = majorMinor(cli);
  auto [sMajor, sMinor] = majorMinor(server);
  // Patch levels play no part: 1.4.2 and 1.4.9 count as compatible.
  if (cMajor == sMajor && cMinor == sMinor) return std::nullopt;
  // Decides which side the hint tells the user to update. CLI 1.4 with server 1.5 is older by its
  // minor number; CLI 2.0 with server 1.9 is not, because the majors are compared first.
  bool cliOlder = sMajor > cMajor || (sMajor == cMajor && sMinor > cMinor);
  std::string hint;
  if (cliOlder) {
    hint = baseURL.starts_with("https://")
               ? "Update the CLI: curl -fsSL " + baseURL + "/api/v1/apps/install | bash"
               : "Update the CLI: re-run the install script from your Vorl server";
  } else {
    hint = "Update the server: vorl server update";
  }
  // A different major number is fatal and becomes the remembered error. A different minor number
  // only warns, below, and the result stays compatible.
  if (cMajor != sMajor) return MakeVersionMismatchError(cli, server, hint);
  std::string warning =
      fmt::format("Warning: CLI v{} may be incompatible with server v{} (minor version mismatch)\n  {}\n",
                  cli, server, hint);
  if (sink)
    sink(warning);
  else
    core::WriteAll(STDERR_FILENO, warning);
  return std::nullopt;
}

// Case-insensitive member lookup preferring an exact match, as the
// platform's error bodies are decoded leniently.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  // Callers may pass any JSON value: a null or an array simply has no members. The returned
  // pointer refers into obj and must not outlive it.
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  std::string want = lower(key);
  // With several keys that differ only in case, the first in the object's iteration order wins.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (lower(it.key()) == want) return &it.value();
  return nullptr;
}

// Decodes {"<key>": string}; nullopt when the shape does not fit.
std::optional<std::string> stringMember(const nlohmann::json& obj, std::string_view key) {
  const auto* m = member(obj, key);
  // A missing or null member is an empty string, not a misfit; nullopt is kept for values of
  // another type. parseErrorMessage moves on to its next candidate in both cases.
  if (!m || m->is_null()) return std::string();
  if (!m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// The message comes from the body if it yields one, else from the standard reason phrase. A status
// without a phrase and without a usable body leaves it empty, and the error text then shows just
// the number.
Error statusError(int status, std::string_view body, const std::string& baseURL) {
  std::string msg = parseErrorMessage(body);
  if (msg.empty()) msg = StatusText(status);
  if (status == 401)
    msg += fmt::format("\n\nYour session may have expired. Run 'vorl login {}' to re-authenticate.",
                       hostFromBaseURL(baseURL));
  return MakeApiError(std::move(msg), status);
}

bool is2xx(int status) { return status >= 200 && status <= 299; }

}  // namespace

// ---------------------------------------------------------------- errors

std::string ApiError::Text() const {
  // Zero or less means that no HTTP status was received, as when send fails before any headers, so
  // no number is shown.
  if (StatusCode <= 0) return "API error: " + Message;
  return fmt::format("API error ({}): {}", StatusCode, Message);
}

Error MakeApiError(std::string message, int statusCode) {
  ApiError e{std::move(message), statusCode};
  // The text must be built before e is moved into the typed error; afterwards its message may be
  // gone. Callers can get the ApiError back from the Error to read the status.
  std::string text = e.Text();
  return Error::Typed(std::move(text), std::move(e));
}

std::string VersionMismatchError::Text() const {
  return fmt::format("CLI v{} is incompatible with server v{} (major version mismatch)\n  {}", CLIVersion,
                     ServerVersion, UpdateHint);
}

Error MakeVersionMismatchError(std::string cliVersion, std::string serverVersion, std::string hint) {
  VersionMismatchError e{std::move(cliVersion), std::move(serverVersion), std::move(hint)};
  // Built before the move, for the same reason as in MakeApiError.
  std::string text = e.Text();
  return Error::Typed(std::move(text), std::move(e));
}

// ---------------------------------------------------------------- helpers

std::string HttpResponse::Header(std::string_view name) const {
  // Only the wanted name is lowered here. The stored names must already be lower case, which send
  // sees to. With duplicates the first value wins, and an absent header looks the same as an empty
  // one; HasHeader tells them apart.
  std::string want = lower(name);
  for (const auto& [k, v] : Headers)
    if (k == want) return v;
  return {};
}

bool HttpResponse::HasHeader(std::string_view name) const {
  std::string want = lower(name);
  return std::any_of(Headers.begin(), Headers.end(), [&](const auto& kv) { return kv.first == want; });
}

// Paths are appended directly to the result and start with a slash, so trailing slashes are
// dropped: "h:8443//" becomes "h:8443" with https in front. The scheme test is case-sensitive.
std::string buildBaseURL(std::string_view raw) {
  std::string s(raw);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (raw.starts_with("http://") || raw.starts_with("https://")) return s;
  return "https://" + s;
}

// Gives the name that the login hint shows. After the scheme, "u@h:8443/x" is cut at the slash to
// "u@h:8443" and then after the last @ to "h:8443". Text without a scheme or with an empty
// authority comes back unchanged.
std::string hostFromBaseURL(std::string_view baseURL) {
  auto scheme = baseURL.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::string(baseURL);
  std::string_view rest = baseURL.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.empty()) return std::string(baseURL);
  return std::string(rest);
}

// Tries error.message, then statusMessage, then message, and takes the first that is a non-empty
// string. Failing that, a body under 200 bytes is shown as it is, so {"error":"denied"} appears
// whole because its error is not an object. Longer bodies, such as HTML pages, give an empty
// string, and statusError uses the reason phrase.
std::string parseErrorMessage(std::string_view body) {
  nlohmann::json doc;
  bool parsed = false;
  try {
    doc = nlohmann::json::parse(body);
    // Arrays, numbers and strings are valid JSON but have no members to search, so they are
    // treated like plain text. Parse failures end up there too.
    parsed = doc.is_object() || doc.is_null();
  } catch (const std::exception&) {
  }
  if (parsed) {
    // {"error": {"message": string}}
    const auto* err = member(doc, "error");
    if (err && err->is_object()) {
      if (auto m = stringMember(*err, "message"); m && !m->empty()) return *m;
    }
    if (auto m = stringMember(doc, "statusMessage"); m && !m->empty()) return *m;
    if (auto m = stringMember(doc, "message"); m && !m->empty()) return *m;
  }
  if (!body.empty() && body.size() < 200) return std::string(body);
  return {};
}

// Covers codes that have a standard phrase; others, such as 306 or 599, give an empty string.
std::string StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string QueryEscape(std::string_view s) { return core::QueryEscape(s); }

const std::regex& UUIDPattern() {
  // Accepts lower case only and is compiled once, as building a std::regex is costly.
  // LooksLikeUUID lowers its input first and so accepts upper case too.
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return re;
}

bool LooksLikeUUID(std::string_view s) { return std::regex_match(lower(s), UUIDPattern()); }

// ---------------------------------------------------------------- version check

Status checkResponseVersion(const HttpResponse& resp, const std::string& baseURL) {
  const std::string& cli = ClientVersion();
  // Without a real CLI version there is nothing to compare, so development builds work with any
  // server.
  if (cli.empty() || cli == "dev") return core::Ok();
  std::string server = resp.Header("X-Vorl-Server-Version");
  // A response without the header leaves done unset, so a later one that carries it is still
  // compared.
  if (server.empty()) return core::Ok();
  auto& c = compat();
  // The lock is held while the sink runs, so a sink must not call SetWarningSink or make a request
  // that comes back here; that would deadlock.
  std::lock_guard lk(c.mu);
  if (!c.done) {
    // The first response with a version decides for the whole process, also for clients of other
    // base URLs.
    c.failure = compareVersions(cli, server, baseURL, c.sink);
    c.done = true;
  }
  if (c.failure) return core::Fail(*c.failure);
  return core::Ok();
}

void SetWarningSink(WarningSink sink) {
  auto& c = compat();
  std::lock_guard lk(c.mu);
  // Replaces the sink for a warning still to come; one already issued is not repeated. An empty
  // sink sends the warning to standard error.
  c.sink = std::move(sink);
}

void ResetVersionCheckForTesting() {
  auto& c = compat();
  std::lock_guard lk(c.mu);
  // Clears the verdict but keeps the sink, so the next response with a version is compared again.
  c.done = false;
  c.failure.reset();
}

// ---------------------------------------------------------------- client

struct Client::Conn {
  // Serialises use of the session: requests on one connection run one after another. It sits
  // behind a shared_ptr because a mutex can be neither copied nor moved, while a Client can be
  // returned by value.
  std::mutex mu;
  // Keeps the connection open between requests to the server.
  http::Session session;
};

Client::Client(std::string baseURL, std::string token, std::chrono::milliseconds timeout)
    : baseURL_(std::move(baseURL)),
      token_(std::move(token)),
      timeout_(timeout),
      conn_(std::make_shared<Conn>()) {}

Result<HttpResponse> Client::send(const std::string& method, const std::string& path, const std::string* body,
                                  const SendOptions& opts) {
  // An already cancelled context fails before anything is sent.
  if (ctx_.Done()) return core::Fail(ctx_.Err());

  http::Request req;
  req.method = method;
  req.url = baseURL_ + path;
  if (opts.JsonContentType) req.headers.emplace_back("Content-Type", "application/json");
  // Common headers: the bearer token and the CLI version, each only when set.
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  const std::string& version = ClientVersion();
  if (!version.empty() && version != "dev") req.headers.emplace_back("X-Vorl-CLI-Version", version);
  // Static because the request keeps a pointer to its body, which must stay valid until Perform
  // returns.
  static const std::string empty;
  // A POST without content still gets an empty body; other methods without one get none.
  if (body || method == "POST") req.body = body ? body : &empty;
  // A transfer may take as long as it needs while data keeps flowing: only connecting is timed,
  // and a rate below the minimum over the window ends it. Other requests have one timeout.
  if (opts.Transfer) {
    req.connectTimeout = timeout_;
    req.minBytesPerSecond = transfers_.MinBytesPerSecond;
    req.lowSpeedWindow = transfers_.Window;
  } else {
    req.timeout = timeout_;
  }
  req.ctx = ctx_;

  // A 2xx body goes to the sink when one is given, anything else into the
  // response, up to the cap.
  HttpResponse resp;
  bool toSink = false, tooLarge = false;
  std::optional<Error> sinkError;
  req.onHeaders = [&](int status, const http::Headers&) {
    // Settled when the headers arrive, before any body piece, so an error body never reaches the
    // sink and stays available for the message.
    toSink = opts.Sink && status >= 200 && status <= 299;
    return true;
  };
  req.onBody = [&](std::string_view piece) {
    if (toSink) {
      if (auto st = opts.Sink(piece); !st) {
        // Returning false stops the transfer; the sink's own error is kept so that the caller sees
        // it and not the resulting abort.
        sinkError = st.error();
        return false;
      }
      return true;
    }
    // Checked before appending, so Body never grows beyond the cap. Sink content is not limited by
    // it.
    if (resp.Body.size() + piece.size() > kMaxResponseBytes) {
      tooLarge = true;
      return false;
    }
    resp.Body.append(piece);
    return true;
  };

  http::Outcome out;
  {
    // Held for the whole exchange, callbacks included, so a sink must not send another request
    // through the same client.
    std::lock_guard lk(conn_->mu);
    out = conn_->session.Perform(req);
  }
  resp.Status = out.gotHeaders ? out.status : 0;
  // Lowered here because Header and HasHeader compare against lower-case names.
  for (auto& [k, v] : out.headers) resp.Headers.emplace_back(lower(k), std::move(v));
  // The order of these checks matters: cancellation comes first, then the sink's error, and only
  // then the general failure that a stopped transfer also leaves behind.
  if (out.failure == http::Failure::Cancelled) return core::Fail(ctx_.Err());
  if (sinkError) return core::Fail(*sinkError);
  if (!out.ok()) {
    std::string text = out.error;
    if (tooLarge) {
      text = fmt::format("the response is larger than {} MiB", kMaxResponseBytes >> 20);
    } else if (out.failure == http::Failure::Stalled) {
      text = fmt::format("transfer stalled: less than {} bytes/s for {}s", transfers_.MinBytesPerSecond,
                         transfers_.Window.count());
    }
    // With no status there is no response to hand on, so the call fails. Once a status is known,
    // the failure is put in BodyError and the response is still returned, so callers can check
    // version and status and decide whether the body matters.
    if (resp.Status <= 0) return core::Fail(MakeApiError(std::move(text), 0));
    resp.BodyError = std::move(text);
  }
  return resp;
}

Result<std::string> Client::requestRaw(const std::string& method, const std::string& path,
                                       const std::string* jsonBody, bool transfer) {
  SendOptions opts;
  opts.Transfer = transfer;
  auto resp = VORL_TRY(send(method, path, jsonBody, opts));
  VORL_CHECK(checkResponseVersion(resp, baseURL_));
  // The caller needs the whole body, so a broken one fails here even with a 2xx status.
  if (resp.BodyError)
    return core::Fail(MakeApiError("reading response body: " + *resp.BodyError, resp.Status));
  if (is2xx(resp.Status)) return std::move(resp.Body);
  return core::Fail(statusError(resp.Status, resp.Body, baseURL_));
}

Status Client::requestNoContent(const std::string& method, const std::string& path,
                                const std::string* jsonBody) {
  auto resp = VORL_TRY(send(method, path, jsonBody, SendOptions{}));
  VORL_CHECK(checkResponseVersion(resp, baseURL_));
  // A success counts even if its body broke off, since nobody reads it. For other statuses a
  // partial body is dropped and the message falls back to the reason phrase.
  if (is2xx(resp.Status)) return core::Ok();
  return core::Fail(statusError(resp.Status, resp.BodyError ? std::string() : resp.Body, baseURL_));
}

Result<PullFileResult> Client::PullFile(const std::string& id, const std::string& path) {
  std::string content;
  // Capturing by reference works because PullFileTo calls the sink only before it returns. The
  // whole file is held in memory; PullFileTo avoids that.
  auto out = VORL_TRY(PullFileTo(id, path, [&content](std::string_view piece) {
    content.append(piece);
    return core::Ok();
  }));
  out.Content = std::move(content);
  return out;
}

Result<PullFileResult> Client::PullFileTo(const std::string& id, const std::string& path,
                                          const ContentSink& sink) {
  SendOptions opts;
  opts.JsonContentType = false;
  opts.Transfer = true;
  // The sink gets content while it arrives, before the version check and before a broken transfer
  // is noticed. After an error it may hold part of a file, or a full one, and the caller must be
  // ready to discard it.
  opts.Sink = sink;
  auto resp =
      VORL_TRY(send("GET", "/api/v1/vorls/" + id + "/files?path=" + QueryEscape(path), nullptr, opts));
  VORL_CHECK(checkResponseVersion(resp, baseURL_));
  if (!is2xx(resp.Status))
    return core::Fail(statusError(resp.Status, resp.BodyError ? std::string() : resp.Body, baseURL_));
  if (resp.BodyError) {
    Error cause(*resp.BodyError);
    return core::Fail(core::Wrap("reading file content", cause));
  }
  PullFileResult out;
  out.Mode = resp.Header("X-File-Mode");
  out.FileType = resp.Header("X-File-Type");
  // Size is set only when the header is present, so an unknown size differs from 0; an unreadable
  // value gives 0.
  if (resp.HasHeader("X-File-Size")) out.Size = atoiOrZero(resp.Header("X-File-Size"));
  return out;
}

Result<std::optional<FileInfo>> Client::CheckFileExists(const std::string& id, const std::string& path) {
  SendOptions opts;
  opts.JsonContentType = false;
  auto resp =
      VORL_TRY(send("HEAD", "/api/v1/vorls/" + id + "/files?path=" + QueryEscape(path), nullptr, opts));
  VORL_CHECK(checkResponseVersion(resp, baseURL_));
  // A missing file is a normal answer here: success with an empty optional. It is tested after the
  // version check, so a mismatch is still reported.
  if (resp.Status == 404) return std::optional<FileInfo>();
  // HEAD answers carry no body: the message is the reason phrase.
  if (!is2xx(resp.Status)) return core::Fail(statusError(resp.Status, "", baseURL_));
  return std::optional<FileInfo>(
      FileInfo{resp.Header("X-File-Name"), resp.Header("X-File-Mode"), resp.Header("X-File-Type")});
}

// ---------------------------------------------------------------- NewClient

namespace {

// "scheme://authority" of a VORL_SERVER value: http or https (a bare host
// means https), path, query and fragment dropped; no user information, white
// space or control characters.
std::optional<std::pair<std::string, std::string>> serverURLFromEnv(std::string_view raw) {
  std::string_view scheme = "https";
  std::string_view rest = raw;
  if (auto sep = raw.find("://"); sep != std::string_view::npos) {
    scheme = raw.substr(0, sep);
    rest = raw.substr(sep + 3);
  }
  std::string lowered = lower(scheme);
  if (lowered != "http" && lowered != "https") return std::nullopt;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Refused outright, where hostFromBaseURL would cut user information off.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  for (unsigned char c : authority)
    if (c <= ' ' || c == 0x7f) return std::nullopt;
  return std::pair{std::string(authority), lowered + "://" + std::string(authority)};
}

}  // namespace

Result<std::optional<EnvironmentAuth>> EnvironmentToken() {
  auto token = core::GetenvNonEmpty(kTokenVar);
  auto server = core::GetenvNonEmpty(kServerVar);
  // Neither variable set is no error: the empty optional tells CurrentServer to use the
  // configuration. Just one set is an error, so that a token is not paired with a server it was
  // not meant for.
  if (!token && !server) return std::optional<EnvironmentAuth>();
  if (!server)
    return core::Fail(
        core::NewError("{} is set but {} is not: set {} to the URL of the server that issued the token",
                       kTokenVar, kServerVar, kServerVar));
  if (!token)
    return core::Fail(
        core::NewError("{} is set but {} is not: set both, or neither to use the logins in "
                       "the configuration",
                       kServerVar, kTokenVar));
  auto url = serverURLFromEnv(core::TrimSpace(*server));
  if (!url)
    return core::Fail(
        core::NewError("{} is not a server URL (https://host[:port]): {}", kServerVar, core::Quote(*server)));
  std::string_view t = core::TrimSpace(*token);
  // The token becomes part of a header line, which a line break would split. The message names the
  // variable but does not show the token.
  for (unsigned char c : t)
    if (c <= ' ' || c == 0x7f)
      return core::Fail(core::NewError("{} holds white space or control characters", kTokenVar));
  // Catches a token of white space only, which is empty once trimmed.
  if (t.empty()) return core::Fail(core::NewError("{} is empty", kTokenVar));
  return std::optional<EnvironmentAuth>(EnvironmentAuth{url->first, url->second, std::string(t)});
}

Result<ServerInUse> CurrentServer() {
  // Read first, so a half-set or malformed pair fails even when an override names another server.
  auto env = VORL_TRY(EnvironmentToken());
  std::string host = ServerOverride();
  // The environment login applies when no override is given or when it names the same host. The
  // match is exact, port included: an override of "h" does not match "h:443", and the
  // configuration is used.
  if (env && (host.empty() || host == env->Host))
    return ServerInUse{.Host = env->Host, .URL = env->URL, .Token = env->Token, .FromEnvironment = true};
  if (host.empty()) {
    // The active server is looked up only without an override; an override picks its own entry.
    auto active = VORL_TRY_CTX(config::GetActiveServer(), "loading host config");
    host = active.Host;
  }
  auto server = VORL_TRY_CTX(config::GetServerConfig(host), "loading server config for " + host);
  // A configured server without a token is stopped here, before any request is sent.
  if (server.AccessToken.empty())
    return core::Fail(core::NewError("not authenticated on {}. Run 'vorl login' to authenticate", host));
  // The configured URL may lack a scheme or end in slashes, so it is normalised; the one from the
  // environment already is. FromEnvironment keeps its default.
  return ServerInUse{.Host = host, .URL = buildBaseURL(server.URL), .Token = server.AccessToken};
}

Result<Client> NewClient() {
  auto server = VORL_TRY(CurrentServer());
  // The client takes the token as it is now; later changes to the environment or configuration do
  // not reach it.
  return Client(std::move(server.URL), std::move(server.Token), kDefaultTimeout);
}

}  // namespace vorl::api
