// An in-memory stand-in of the platform server's REST API, served over real
// HTTP on loopback. It speaks the wire format the client relies on (paths,
// methods, bodies, envelopes, headers) and keeps every piece of state in
// memory: one user, the device flow, vorls with their life cycle, allowed and
// tagged hosts, listening ports, files, the synchronised server list, tiers
// and SSH-key injections.
//
// Knobs for tests (also settable at run time through POST /_standin/knobs):
// the version header, added latency, injected failures per route, the bearer
// token required, how many device-flow polls stay "pending", how long a
// new vorl stays "creating" and what it becomes then, and a directory that
// contains itself.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace standin {

/// An injected answer for a route: status and raw body.
struct Failure {
  int status = 500;
  std::string body = R"({"error":{"message":"injected failure"}})";
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  /// Bearer token required on authenticated routes and handed out by the
  /// device flow. Empty: authenticated routes accept any request.
  std::string token = "standin-token";
  /// Value of X-Vorl-Server-Version on every API answer; empty: no header.
  std::string serverVersion;
  /// Version reported by /api/v1/health (serverVersion when that is set).
  std::string healthVersion = "0.22.2";
  /// CLI version and install command offered by /api/v1/apps/info.
  std::string cliVersion = "0.22.2";
  std::chrono::milliseconds latency{0};
  /// Keyed by "METHOD /template" or "/template", e.g. "GET /api/v1/vorls" or
  /// "/api/v1/vorls/{id}/action".
  std::map<std::string, Failure> failures;
  /// Device-flow polls answered "pending" before the outcome.
  int approveAfter = 0;
  /// Status reported once the pending polls are used up: "success",
  /// "denied", "expired" or anything else to send as is.
  std::string deviceOutcome = "success";
  /// Poll interval handed out by the device flow, seconds.
  int pollInterval = 5;
  /// How long a new vorl stays "creating" before it is "running".
  std::chrono::milliseconds createDelay{1500};
  /// What a "creating" vorl becomes once createDelay has passed: "running",
  /// or another status such as "error" (a failed provisioning).
  std::string createOutcome = "running";
  /// The user the token belongs to.
  std::string userLogin = "demo";
  std::optional<std::string> userName = "Demo User";
  std::optional<std::string> userEmail = "demo@example.com";
  /// Where the connection details point the SSH gateway.
  std::string platformHost = "localhost";
  int sshPort = 2200;
  /// Start with demo data (vorls in several states, ports, files, hosts).
  bool demo = false;
  /// A directory (in every vorl) that holds a directory named "loop"
  /// leading back to itself, as a symbolic link to "." would: every path
  /// through it resolves to the directory again, and listings report that
  /// in "fullPath". Empty: none.
  std::string fileLoop;
  /// Listings report "fullPath" as the path asked for, hiding the loop, as a
  /// hostile server could.
  bool fileLoopHidden = false;
};

/// One request as the stand-in received it.
struct RecordedRequest {
  std::string method;
  std::string path;                                          // decoded path without the query
  std::string target;                                        // raw request target, query included, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  int remotePort = 0;  // the client's port: equal ports mean a reused connection
  std::string Header(const std::string& name) const;  // first value or ""
  bool HasHeader(const std::string& name) const;
  nlohmann::json Json() const;  // the body parsed (null when not JSON)
};

/// A vorl to seed directly (tests and demo data).
struct VorlSeed {
  std::string id{};  // empty: a fresh UUID
  std::string name{};
  std::optional<std::string> displayName{};
  std::string repoOwner = "acme";
  std::string repo{};
  std::string status = "running";
  int tier = 2;
  bool docker = false;
  bool firewall = true;
  std::vector<std::pair<std::string, std::string>> manualHosts{};  // host, description
  std::vector<std::string> configHosts{};
  std::vector<std::pair<int, std::string>> ports{};  // port, process
  /// nullopt: the next free address of the container subnet; empty: none yet.
  std::optional<std::string> containerIp{};
};

class Server {
 public:
  explicit Server(Options opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds and starts serving on a background thread. Returns false (with a
  /// message in *err) when the address cannot be bound.
  bool Start(std::string* err = nullptr);
  /// Stops serving and joins the thread; safe to call twice.
  void Stop();
  /// Blocks until the server stops (the executable's main thread).
  void Wait();

  /// "http://127.0.0.1:<port>".
  std::string URL() const;
  int Port() const;

  // Knobs (thread-safe, effective for the next request).
  void SetServerVersion(std::string v);
  void SetLatency(std::chrono::milliseconds d);
  void SetFailure(const std::string& route, Failure f);
  void SetFailure(const std::string& route, int status) {
    SetFailure(route, Failure{status, Failure{}.body});
  }
  void ClearFailure(const std::string& route);
  void ClearFailures();
  void SetToken(std::string token);
  void SetApproveAfter(int polls);
  void SetDeviceOutcome(std::string status);
  void SetCreateDelay(std::chrono::milliseconds d);
  void SetCreateOutcome(std::string status);
  void SetUserEmail(std::optional<std::string> email);
  /// Sets Options::fileLoop and Options::fileLoopHidden.
  void SetFileLoop(std::string dir, bool hidden = false);
  /// Applies a knob object as POST /_standin/knobs does; false on bad input.
  bool ApplyKnobs(const nlohmann::json& knobs, std::string* err = nullptr);

  // State.
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  /// The last recorded request whose method and decoded path match; nullopt
  /// when none.
  std::optional<RecordedRequest> LastRequest(const std::string& method, const std::string& path) const;
  std::string AddVorl(const VorlSeed& seed);
  bool SetVorlStatus(const std::string& id, const std::string& status);
  bool SetPorts(const std::string& id, const std::vector<std::pair<int, std::string>>& ports);
  bool PutFile(const std::string& id, const std::string& path, const std::string& content,
               const std::string& mode = "0644");
  /// A file's content and mode; nullopt when absent or a directory.
  std::optional<std::pair<std::string, std::string>> GetFile(const std::string& id,
                                                             const std::string& path) const;
  int SSHKeyInjections(const std::string& id) const;
  /// The stored synchronised server list ({"version", "servers"}).
  nlohmann::json UserConfig() const;
  void SetUserConfigServers(const nlohmann::json& servers);
  /// A snapshot of everything (GET /_standin/state).
  nlohmann::json State() const;
  /// Adds the demo user data; done by Start when Options::demo is set.
  void LoadDemo();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin
