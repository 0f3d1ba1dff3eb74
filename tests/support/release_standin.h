// A loopback stand-in of the release service (and of any other simple GET/POST
// endpoint a test needs): serves fixed bodies by exact path, counts and logs
// every request, and can answer with any status, a cut-short artefact, a
// connection that breaks mid-body, or no answer at all.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace vorl::testsupport {

class ReleaseStandin {
 public:
  enum class Mode {
    Normal,
    /// A complete response carrying only the first `cutAt` bytes of the body.
    Truncate,
    /// Announces the full length, sends `cutAt` bytes, then drops the connection.
    CutConnection,
    /// Never answers; the handler waits until the stand-in is destroyed.
    Hang,
  };

  struct Seen {
    std::string method, path, target, authorization, userAgent, accept;
  };

  /// Starts listening on 127.0.0.1 on a free port.
  ReleaseStandin();
  ~ReleaseStandin();
  ReleaseStandin(const ReleaseStandin&) = delete;
  ReleaseStandin& operator=(const ReleaseStandin&) = delete;

  /// "http://127.0.0.1:<port>".
  std::string BaseURL() const;

  /// Serves `body` with `status` at exactly `path` (GET and POST).
  void Set(const std::string& path, std::string body, int status = 200);
  void SetMode(const std::string& path, Mode mode, std::size_t cutAt = 0);
  /// Every path not set answers with this mode (Hang for "never answers").
  void SetDefaultMode(Mode mode);
  /// The manifest at /latest.json.
  void SetManifest(const std::string& json, int status = 200);
  /// The CLI binary of `tag` and its checksum file. By default the checksum
  /// file is the lower-case digest followed by the asset name.
  void PublishCLI(const std::string& tag, const std::string& binary, const std::string& assetName,
                  const std::string* checksumText = nullptr);

  int Requests(const std::string& path) const;
  int TotalRequests() const;
  std::vector<Seen> Log() const;

  /// Lower-case hexadecimal SHA-256.
  static std::string Sha256Hex(std::string_view data);

 private:
  struct Entry {
    std::string body;
    int status = 200;
    Mode mode = Mode::Normal;
    std::size_t cutAt = 0;
  };

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  Mode defaultMode_ = Mode::Normal;
  std::map<std::string, Entry> entries_;
  std::vector<Seen> log_;
};

}  // namespace vorl::testsupport
