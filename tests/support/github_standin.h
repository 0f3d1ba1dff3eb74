// A loopback stand-in of GitHub's web site and REST API for the GitHub App
// setup: the manifest creation pages (personal and organisation), the code
// exchange, the app description and the device-code endpoint. It records
// every request and every manifest it receives, exactly as decoded from the
// posted form.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace vorl::testsupport {

class GitHubStandin {
 public:
  struct Seen {
    std::string method, path, target, body;
    std::string contentType, accept, apiVersion, userAgent, authorization;
  };
  /// One POST to a "new app from manifest" page.
  struct Creation {
    std::string path;      // "/settings/apps/new" or "/organizations/<org>/settings/apps/new"
    std::string state;     // the "state" query parameter
    std::string manifest;  // the "manifest" form field, decoded
  };
  struct Answer {
    int status = 200;
    std::string body;
  };

  /// Starts listening on 127.0.0.1 on a free port.
  GitHubStandin();
  ~GitHubStandin();
  GitHubStandin(const GitHubStandin&) = delete;
  GitHubStandin& operator=(const GitHubStandin&) = delete;

  /// "http://127.0.0.1:<port>"; both the web and the API host.
  std::string URL() const;

  /// After a manifest arrives, the creation page redirects (302) to the
  /// manifest's redirect_url with "code" and "state" (by default the state
  /// the page was given).
  void SetRedirect(std::string code, std::optional<std::string> state = std::nullopt);
  /// POST /app-manifests/<code>/conversions answers this (default 201 with
  /// DefaultCredentials(""), i.e. no key).
  void SetConversion(Answer a);
  /// GET /app answers this (default 404).
  void SetApp(Answer a);
  /// POST /login/device/code answers this (default 404).
  void SetDeviceCode(Answer a);

  /// A conversion answer in GitHub's shape with id 4242, client id
  /// "Iv1.4242abcd", secret "s3cr3t", the given key, the settings page
  /// URL() + "/settings/apps/my-vorl-server" and owner "octocat".
  std::string DefaultCredentials(const std::string& pem) const;

  std::vector<Creation> Creations() const;
  std::vector<Seen> Log() const;
  /// Waits until `n` requests to `path` arrived; false on timeout.
  bool WaitRequests(const std::string& path, size_t n, std::chrono::milliseconds limit) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string code_ = "code-1234";
  std::optional<std::string> redirectState_;
  Answer conversion_, app_{404, "{\"message\":\"Not Found\"}"}, deviceCode_{404, "Not Found"};
  std::vector<Creation> creations_;
  std::vector<Seen> log_;
};

}  // namespace vorl::testsupport
