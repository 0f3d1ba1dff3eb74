// The platform API client: one authenticated HTTP client per server, the one
// request pipeline every endpoint runs through, the two typed errors, and the
// once-per-process CLI/server version-compatibility check.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "core/context.h"
#include "core/error.h"

namespace vorl::api {

using core::Error;
using core::Result;
using core::Status;

/// Transport failures (StatusCode 0) and non-2xx answers. Carried as the
/// payload of a core::Error whose message is Text(); find it with
/// err.As<ApiError>().
struct ApiError {
  std::string Message;
  int StatusCode = 0;
  /// "API error: %s" for status <= 0, else "API error (%d): %s".
  std::string Text() const;
};
Error MakeApiError(std::string message, int statusCode);

/// CLI and server differ in major version. Payload of a core::Error whose
/// message is Text().
struct VersionMismatchError {
  std::string CLIVersion;
  std::string ServerVersion;
  std::string UpdateHint;
  /// "CLI v%s is incompatible with server v%s (major version mismatch)\n  %s".
  std::string Text() const;
};
Error MakeVersionMismatchError(std::string cliVersion, std::string serverVersion, std::string hint);

inline constexpr std::chrono::milliseconds kDefaultTimeout{120'000};

/// Largest body read from an answer other than a file download. Lists and
/// the daemon's poll answers are far smaller; a broken or hostile server
/// must not make a client hold whatever it sends.
inline constexpr std::size_t kMaxResponseBytes = std::size_t{16} << 20;

/// File transfers (push and download) have no whole-request limit: a large
/// copy takes as long as it takes while it moves. One fails when it runs
/// slower than MinBytesPerSecond over a Window (http::Request's low-speed
/// limit), and when connecting takes longer than the client's timeout.
struct TransferLimits {
  long MinBytesPerSecond = 1024;
  std::chrono::seconds Window{60};
};

/// Receives a download's content piece by piece, in order; a failure aborts
/// the download with that error.
using ContentSink = std::function<Status(std::string_view)>;

struct SendOptions {
  bool JsonContentType = true;
  /// A file transfer: TransferLimits instead of the whole-request limit.
  bool Transfer = false;
  /// When set, a 2xx body goes here, unbounded, instead of into
  /// HttpResponse::Body; other bodies are collected as usual.
  ContentSink Sink;
};

/// A raw HTTP answer as the pipeline sees it. Header names are lower-cased.
struct HttpResponse {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  /// Set when the transfer broke after the status line arrived (the body is
  /// then incomplete); the text is the transport's message.
  std::optional<std::string> BodyError;
  /// First value of a header (name case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

/// The authenticated client for one platform server.
///
/// A Client is cheap to copy: copies share one connection (an http::Session)
/// guarded by a mutex, so the daemon can use
/// one Client from several threads; requests on a shared connection run one
/// at a time. TLS peer and host verification are always on; plain http:// is
/// allowed because a base URL may name it.
class Client {
 public:
  Client(std::string baseURL, std::string token, std::chrono::milliseconds timeout = kDefaultTimeout);

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& Token() const { return token_; }
  /// Whole-request limit, covering connect, send and the complete body;
  /// for file transfers only the connect.
  std::chrono::milliseconds Timeout() const { return timeout_; }
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }
  const TransferLimits& Transfers() const { return transfers_; }
  void SetTransferLimits(TransferLimits l) { transfers_ = l; }
  /// Requests made through this client end early, within about a second,
  /// with the context's error once it has ended (a long-running service
  /// stops without waiting out a hung request). Set before sharing the
  /// client between threads.
  void SetContext(core::Context ctx) { ctx_ = std::move(ctx); }

  // --- Endpoints (ids go into paths verbatim; file paths are query-escaped)
  Result<DeviceCodeResponse> StartDeviceFlow();
  Result<TokenPollResponse> PollForToken(const std::string& deviceCode);
  Result<UserInfo> GetMe();
  /// The first page as the server returns it.
  Result<PaginatedVorls> ListVorls();
  Result<VorlDetail> GetVorl(const std::string& id);
  Result<Vorl> CreateVorl(const CreateVorlOptions& opts);
  /// action is "start" or "stop".
  Result<VorlActionResponse> VorlAction(const std::string& id, const std::string& action);
  Status DestroyVorl(const std::string& id);
  Result<UpdateAllowedHostsResponse> UpdateAllowedHosts(const std::string& id,
                                                        const std::vector<AllowedHost>& hosts);
  Result<std::vector<ListeningPort>> ListPorts(const std::string& id);
  Result<std::vector<VorlWithPorts>> ListAllPorts();
  Result<PushFilesResponse> PushFiles(const std::string& id, const std::vector<FilePayload>& files);
  /// PushFiles with exactly one file, for large files: `content` holds the
  /// raw bytes and is taken over; its base64 form is written straight into
  /// the request body and the raw bytes are released before sending, so the
  /// peak is about 2.3x the file instead of the several copies a FilePayload
  /// list passes through. An empty mode is left out of the payload.
  Result<PushFilesResponse> PushFile(const std::string& id, const std::string& path, std::string content,
                                     const std::string& mode);
  Result<PullFileResult> PullFile(const std::string& id, const std::string& path);
  /// PullFile that hands the content to `sink` as it arrives instead of
  /// holding it (Content stays empty); for files of any size. An error from
  /// the sink is returned as it is.
  Result<PullFileResult> PullFileTo(const std::string& id, const std::string& path, const ContentSink& sink);
  /// nullopt (and no error) when the path does not exist.
  Result<std::optional<FileInfo>> CheckFileExists(const std::string& id, const std::string& path);
  Result<DirectoryListing> ListDirectory(const std::string& id, const std::string& path);
  Result<VorlConfig> GetUserConfig();
  Result<VorlConfig> PutUserConfig(int version, const std::vector<ServerEntry>& servers,
                                   const std::vector<std::string>& removedUrls);
  Result<TiersResponse> ListTiers();
  Status InjectSSHKeys(const std::string& id);
  /// An id (UUID form, any case) or a name, name prefix "<input>-" or
  /// repository name from the first page of ListVorls.
  Result<Vorl> ResolveVorl(const std::string& idOrName);

  // --- The pipeline (public so that other layers and tests can reach it)
  /// JSON request: body (when given) is sent as JSON; returns the decoded
  /// 2xx body, or the ApiError/VersionMismatchError of the answer. A body
  /// over kMaxResponseBytes fails as a read error of the answer. `transfer`
  /// marks a file upload (see TransferLimits).
  Result<std::string> requestRaw(const std::string& method, const std::string& path,
                                 const std::string* jsonBody, bool transfer = false);
  /// Request whose success body is ignored.
  Status requestNoContent(const std::string& method, const std::string& path, const std::string* jsonBody);
  /// One HTTP exchange: transport errors become ApiError with status 0.
  /// Runs no version check and no status handling.
  Result<HttpResponse> send(const std::string& method, const std::string& path, const std::string* body,
                            const SendOptions& opts);

 private:
  struct Conn;
  std::string baseURL_;
  std::string token_;
  std::chrono::milliseconds timeout_;
  TransferLimits transfers_;
  core::Context ctx_ = core::Context::Background();
  std::shared_ptr<Conn> conn_;
};

/// A token for automation, given in the environment instead of a login:
/// VORL_TOKEN, for the server whose URL VORL_SERVER holds. It is never
/// written anywhere and only ever sent to that URL.
struct EnvironmentAuth {
  std::string Host;   ///< "host[:port]" of the URL, as a login would name it
  std::string URL;    ///< "scheme://host[:port]", without path
  std::string Token;  ///< surrounding white space removed
};
inline constexpr const char* kTokenVar = "VORL_TOKEN";
inline constexpr const char* kServerVar = "VORL_SERVER";

/// The environment token, or nullopt when neither variable is set (empty
/// counts as unset). One without the other, a VORL_SERVER that is not an
/// http(s) URL or a bare host, and a token with white space or control
/// characters inside are errors; no message ever shows the token.
Result<std::optional<EnvironmentAuth>> EnvironmentToken();

/// The server a command talks to and the credentials it uses.
struct ServerInUse {
  std::string Host;
  std::string URL;  ///< base URL
  std::string Token;
  bool FromEnvironment = false;
};

/// The server of this invocation: the environment token's server unless a
/// --server override names another one; else the override or the active
/// server of the configuration with its stored token. The environment token
/// never goes with a server from the configuration, and a stored token never
/// with the environment's server.
Result<ServerInUse> CurrentServer();

/// The client for CurrentServer() with the default timeout.
Result<Client> NewClient();

/// "http(s)://..." minus trailing "/" ; anything else becomes "https://" + it.
std::string buildBaseURL(std::string_view raw);
/// Host (with port) of a base URL, or the input when it has none.
std::string hostFromBaseURL(std::string_view baseURL);
/// Message from an error body: error.message, statusMessage, message, a
/// short (< 200 bytes) body verbatim, or empty.
std::string parseErrorMessage(std::string_view body);
/// Standard reason phrase of a status ("Not Found"); empty when unknown.
std::string StatusText(int status);
/// A URL query value escaped as forms do (space as "+").
std::string QueryEscape(std::string_view s);

/// The version-compatibility check every response goes through; succeeds when
/// the client is "dev"/unversioned or the response has no version header.
Status checkResponseVersion(const HttpResponse& resp, const std::string& baseURL);

/// Where the minor-version warning is written (default: standard error).
using WarningSink = std::function<void(std::string_view)>;
void SetWarningSink(WarningSink sink);
/// Forgets the once-per-process compatibility result. Tests only.
void ResetVersionCheckForTesting();

/// "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$".
const std::regex& UUIDPattern();
/// True when the lower-cased input matches UUIDPattern().
bool LooksLikeUUID(std::string_view s);

}  // namespace vorl::api
