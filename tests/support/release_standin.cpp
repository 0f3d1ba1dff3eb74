/*
 * Runs an HTTP server on its own thread and answers GET and POST from a table of bodies that the
 * test fills in. The constructor binds a port and starts the thread; the setters, the request
 * counters and the handler, which runs on the server's threads, share the table and the log under
 * one mutex. Each request is logged before its answer is chosen, so refused and hanging ones count
 * too. The destructor first wakes hanging handlers, then stops the server and joins the thread.
 */
#include "release_standin.h"

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <stdexcept>

#include "core/hash.h"

namespace vorl::testsupport {

ReleaseStandin::ReleaseStandin() : server_(std::make_unique<httplib::Server>()) {
  // An idle keep-alive connection occupies a worker for at most a second, which keeps shutdown
  // short.
  server_->set_keep_alive_timeout(1);
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Entry e;
    bool found = false;
    Mode mode;
    {
      std::unique_lock lock(mu_);
      log_.push_back(Seen{req.method, req.path, req.target, req.get_header_value("Authorization"),
                          req.get_header_value("User-Agent"), req.get_header_value("Accept")});
      if (auto it = entries_.find(req.path); it != entries_.end()) {
        e = it->second;
        found = true;
      }
      // The default mode applies to paths without an entry only; of the modes, just Hang changes
      // what these get, the others end in the 404 below.
      mode = found && e.mode != Mode::Normal ? e.mode : (found ? Mode::Normal : defaultMode_);
      if (mode == Mode::Hang) {
        stopCv_.wait(lock, [this] { return stopping_; });
        res.status = 503;
        return;
      }
    }
    if (!found) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.status = e.status;
    switch (mode) {
      case Mode::Normal:
      case Mode::Hang:
        res.set_content(e.body, "application/octet-stream");
        break;
      case Mode::Truncate:
        res.set_content(e.body.substr(0, std::min(e.cutAt, e.body.size())), "application/octet-stream");
        break;
      case Mode::CutConnection: {
        // Shared ownership, because the provider runs after this handler and its local entry are
        // gone.
        auto body = std::make_shared<std::string>(e.body);
        const std::size_t cut = std::min(e.cutAt, e.body.size());
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset >= cut) return false;  // drop the connection
                                   sink.write(body->data() + offset, cut - offset);
                                   return true;
                                 });
        break;
      }
    }
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("release stand-in: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Gives the new thread about two seconds to enter its accept loop.
  for (int i = 0; i < 2000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ReleaseStandin::~ReleaseStandin() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  // stop() has an effect only once the server runs, so a quick destruction waits for that first.
  while (thread_.joinable() && !server_->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ReleaseStandin::BaseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

void ReleaseStandin::Set(const std::string& path, std::string body, int status) {
  std::lock_guard lock(mu_);
  auto& e = entries_[path];
  e.body = std::move(body);
  e.status = status;
}

void ReleaseStandin::SetMode(const std::string& path, Mode mode, std::size_t cutAt) {
  std::lock_guard lock(mu_);
  // Creates the entry when the path is new: an empty body with status 200.
  auto& e = entries_[path];
  e.mode = mode;
  e.cutAt = cutAt;
}

void ReleaseStandin::SetDefaultMode(Mode mode) {
  std::lock_guard lock(mu_);
  defaultMode_ = mode;
}

void ReleaseStandin::SetManifest(const std::string& json, int status) { Set("/latest.json", json, status); }

void ReleaseStandin::PublishCLI(const std::string& tag, const std::string& binary,
                                const std::string& assetName, const std::string* checksumText) {
  const std::string path = "/" + tag + "/" + assetName;
  // Set() takes the mutex itself, so it must not be held here.
  Set(path, binary);
  Set(path + ".sha256", checksumText ? *checksumText : Sha256Hex(binary) + "  " + assetName + "\n");
}

int ReleaseStandin::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  int n = 0;
  // Compares the path without the query string, which only `target` keeps.
  for (const auto& s : log_) n += s.path == path;
  return n;
}

int ReleaseStandin::TotalRequests() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(log_.size());
}

std::vector<ReleaseStandin::Seen> ReleaseStandin::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::string ReleaseStandin::Sha256Hex(std::string_view data) { return core::Sha256Hex(data); }

}  // namespace vorl::testsupport
