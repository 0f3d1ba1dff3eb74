/*
 * Serves canned GitHub answers from an HTTP server on a background thread while the test's thread
 * sets those answers and reads back what arrived. The handlers and the public methods meet in the
 * answer fields and the two record lists, all guarded by mu_. Each handler first logs its request,
 * which wakes WaitRequests, and then answers from the current settings, so a setter affects only
 * requests handled after it. The port is fixed before the server thread starts, so URL() needs no
 * lock.
 */
#include "github_standin.h"

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vorl::testsupport {

GitHubStandin::GitHubStandin() : server_(std::make_unique<httplib::Server>()) {
  conversion_ = Answer{201, ""};
  server_->set_keep_alive_timeout(1);
  // Takes mu_ itself, and the mutex is not recursive: handlers must call it before they lock, or
  // they deadlock.
  auto record = [this](const httplib::Request& req) {
    std::lock_guard lock(mu_);
    log_.push_back(Seen{req.method, req.path, req.target, req.body, req.get_header_value("Content-Type"),
                        req.get_header_value("Accept"), req.get_header_value("X-GitHub-Api-Version"),
                        req.get_header_value("User-Agent"), req.get_header_value("Authorization")});
    cv_.notify_all();
  };
  auto answer = [](httplib::Response& res, const Answer& a, const char* type) {
    res.status = a.status;
    res.set_content(a.body, type);
  };

  auto create = [this, record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    Creation c{req.path, req.get_param_value("state"), req.get_param_value("manifest")};
    std::string redirect, code, state;
    {
      std::lock_guard lock(mu_);
      // Stored before the manifest is checked, so Creations() also shows manifests that are
      // answered with 422.
      creations_.push_back(c);
      code = code_;
      state = redirectState_ ? *redirectState_ : c.state;
    }
    // With exceptions turned off, bad JSON gives a discarded value. The checks below run in this
    // order because indexing a non-object would throw.
    auto m = nlohmann::json::parse(c.manifest, nullptr, false);
    if (m.is_discarded() || !m.is_object() || !m.contains("redirect_url") || !m["redirect_url"].is_string()) {
      res.status = 422;
      res.set_content("invalid manifest", "text/plain");
      return;
    }
    res.status = 302;
    // Encoding keeps a reserved character inside its value: code "code-1234" and state "a&b" give
    // "?code=code-1234&state=a%26b".
    res.set_header("Location", m["redirect_url"].get<std::string>() +
                                   "?code=" + httplib::detail::encode_query_param(code) +
                                   "&state=" + httplib::detail::encode_query_param(state));
  };
  server_->Post("/settings/apps/new", create);
  server_->Post(R"(/organizations/[^/]+/settings/apps/new)", create);
  server_->Post(R"(/app-manifests/.+/conversions)",
                [this, record, answer](const httplib::Request& req, httplib::Response& res) {
                  record(req);
                  std::lock_guard lock(mu_);
                  Answer a = conversion_;
                  // Filled in per request because the default body contains URL(), whose port is
                  // unknown when the constructor sets conversion_. DefaultCredentials takes no
                  // lock, so calling it with mu_ held is fine.
                  if (a.status == 201 && a.body.empty()) a.body = DefaultCredentials("");
                  answer(res, a, "application/json; charset=utf-8");
                });
  server_->Get("/app", [this, record, answer](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mu_);
    answer(res, app_, "application/json; charset=utf-8");
  });
  server_->Post("/login/device/code",
                [this, record, answer](const httplib::Request& req, httplib::Response& res) {
                  record(req);
                  std::lock_guard lock(mu_);
                  answer(res, deviceCode_, "application/x-www-form-urlencoded");
                });

  port_ = server_->bind_to_any_port("127.0.0.1");
  // Thrown before thread_ starts; destroying a joinable thread during unwinding would end the
  // program.
  if (port_ <= 0) throw std::runtime_error("GitHub stand-in: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 2000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

GitHubStandin::~GitHubStandin() {
  // stop() has no effect on a server that is not running yet, and the join would then wait
  // forever, so start-up is awaited first.
  while (thread_.joinable() && !server_->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string GitHubStandin::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Without a state the page's own state is echoed again; a given one, even an empty string,
// replaces it.
void GitHubStandin::SetRedirect(std::string code, std::optional<std::string> state) {
  std::lock_guard lock(mu_);
  code_ = std::move(code);
  redirectState_ = std::move(state);
}
void GitHubStandin::SetConversion(Answer a) {
  std::lock_guard lock(mu_);
  conversion_ = std::move(a);
}
void GitHubStandin::SetApp(Answer a) {
  std::lock_guard lock(mu_);
  app_ = std::move(a);
}
void GitHubStandin::SetDeviceCode(Answer a) {
  std::lock_guard lock(mu_);
  deviceCode_ = std::move(a);
}

std::string GitHubStandin::DefaultCredentials(const std::string& pem) const {
  return nlohmann::json{{"id", 4242},
                        {"slug", "my-vorl-server"},
                        {"client_id", "Iv1.4242abcd"},
                        {"client_secret", "s3cr3t"},
                        {"webhook_secret", nullptr},
                        {"pem", pem},
                        {"html_url", URL() + "/settings/apps/my-vorl-server"},
                        {"owner", {{"login", "octocat"}, {"id", 1}}}}
      .dump();
}

std::vector<GitHubStandin::Creation> GitHubStandin::Creations() const {
  std::lock_guard lock(mu_);
  return creations_;
}

std::vector<GitHubStandin::Seen> GitHubStandin::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

// Counts from the start of the log, not from the call: with two earlier "/app" requests, n = 2
// returns true at once. The path must match exactly and carries no query string.
bool GitHubStandin::WaitRequests(const std::string& path, size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    size_t seen = 0;
    for (const auto& s : log_) seen += s.path == path;
    return seen >= n;
  });
}

}  // namespace vorl::testsupport
