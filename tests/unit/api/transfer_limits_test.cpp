// Limits of the client against a loopback server that paces its side of the
// exchange: a file transfer that keeps moving has no whole-request limit, one
// that stalls fails with a clear error, and every other answer is read only
// up to a size cap (downloads stream, whatever their size).
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "api/client.h"
#include "api/globals.h"

namespace vorl::api {
namespace {

using namespace std::chrono_literals;

// The whole-request limit of every client below, and transfer limits small
// enough that a stall shows within seconds.
constexpr auto kWholeRequest = 1s;
const TransferLimits kLimits{1 << 20, std::chrono::seconds(1)};
constexpr size_t kOversized = size_t{40} << 20;

// Routes are added before Start(); handlers that stall wait for Release().
class PacedServer {
 public:
  PacedServer() {
    svr_.set_keep_alive_timeout(1);
    svr_.set_tcp_nodelay(true);
  }
  ~PacedServer() {
    Release();
    if (thread_.joinable()) {
      svr_.stop();
      thread_.join();
    }
  }
  httplib::Server* operator->() { return &svr_; }
  void Start() {
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void WaitForRelease() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 30s, [this] { return released_; });
  }

 private:
  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

class TransferLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ClientVersion();
    SetClientVersion("dev");
  }
  void TearDown() override { SetClientVersion(saved_); }

  Client client(const TransferLimits& limits = kLimits) {
    Client c(server_.URL(), "t", kWholeRequest);
    c.SetTransferLimits(limits);
    return c;
  }
  template <class F>
  static std::chrono::milliseconds timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  PacedServer server_;
  std::string saved_;
};

const std::string kPushAnswer =
    R"({"success":true,"data":{"vorlId":"v","vorlName":"n","filesProcessed":1,"filesSucceeded":1,)"
    R"("filesFailed":0,"results":[{"path":"/p","success":true}]}})";

// About 2.5 MiB/s for 2.5 s: well above the low-speed limit, well beyond the
// whole-request limit.
TEST_F(TransferLimitsTest, SteadyDownloadOutlastsTheWholeRequestLimit) {
  constexpr size_t kPiece = 256 * 1024, kPieces = 25;
  server_->Get("/api/v1/vorls/v/files", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-File-Size", std::to_string(kPiece * kPieces));
    res.set_content_provider(kPiece * kPieces, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) std::this_thread::sleep_for(100ms);
                               const std::string piece(kPiece, static_cast<char>('a' + offset / kPiece % 26));
                               return sink.write(piece.data(), piece.size());
                             });
  });
  server_.Start();
  auto c = client();
  Result<PullFileResult> r;
  const auto took = timed([&] { r = c.PullFile("v", "/big"); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GT(took, 2 * kWholeRequest);
  ASSERT_EQ(r->Content.size(), kPiece * kPieces);
  EXPECT_EQ(r->Content.substr(kPiece * 24, 3), "yyy");
  EXPECT_EQ(r->Size, static_cast<int64_t>(kPiece * kPieces));
}

// The server reads the body with a pause after every 256 KiB (about
// 2.5 MiB/s), for over two seconds. The client sees its last bytes leave
// only when the server has read what the sockets' buffers hold (megabytes on
// loopback), so the low-speed window here is long enough for that to drain
// even when a loaded machine stretches the pauses.
TEST_F(TransferLimitsTest, SteadyUploadOutlastsTheWholeRequestLimit) {
  std::atomic<size_t> received{0};
  server_->Post("/api/v1/vorls/v/files",
                [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
                  size_t sincePause = 0;
                  read([&](const char*, size_t n) {
                    received += n;
                    sincePause += n;
                    if (sincePause >= (256 << 10)) {
                      sincePause = 0;
                      std::this_thread::sleep_for(100ms);
                    }
                    return true;
                  });
                  res.set_content(kPushAnswer, "application/json");
                });
  server_.Start();
  auto c = client({64 << 10, std::chrono::seconds(4)});
  Result<PushFilesResponse> r;
  const auto took = timed([&] { r = c.PushFile("v", "/p", std::string(6 << 20, 'x'), "0644"); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GT(took, 2 * kWholeRequest);
  EXPECT_EQ(r->FilesSucceeded, 1);
  EXPECT_GT(received.load(), size_t{8} << 20) << "6 MiB as base64";
}

// Both directions: a few bytes, then nothing. The limit ends them within a
// few seconds (its average covers the last seconds), not after minutes.
TEST_F(TransferLimitsTest, StalledTransfersFailClearly) {
  server_->Get("/api/v1/vorls/v/files", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [this](size_t offset, httplib::DataSink& sink) {
                                       if (offset == 0) return sink.write("0123456789", 10);
                                       server_.WaitForRelease();
                                       return false;
                                     });
  });
  server_->Post("/api/v1/vorls/v/files", [this](const httplib::Request&, httplib::Response& res) {
    server_.WaitForRelease();
    res.set_content(kPushAnswer, "application/json");
  });
  server_.Start();
  auto c = client();
  const std::string stalled = "transfer stalled: less than 1048576 bytes/s for 1s";

  Result<PullFileResult> pulled;
  auto took = timed([&] { pulled = c.PullFile("v", "/big"); });
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().message(), "reading file content: " + stalled);
  EXPECT_LT(took, 8s);

  Result<PushFilesResponse> pushed;
  took = timed([&] { pushed = c.PushFile("v", "/p", "small", "0644"); });
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message(), "API error: " + stalled);
  EXPECT_LT(took, 8s);
}

template <class T>
Status statusOf(const Result<T>& r) {
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

// 40 MiB answers, sent in pieces: the client stops reading at the cap, so
// the server cannot deliver the rest.
TEST_F(TransferLimitsTest, OversizedAnswersFailAtTheCap) {
  struct Route {
    int status;
    std::atomic<size_t> sent{0};
  };
  Route ports{200}, listing{200}, detail{500};
  auto serve = [](Route& route) {
    return [&route](const httplib::Request&, httplib::Response& res) {
      res.status = route.status;
      res.set_chunked_content_provider("application/json", [&route](size_t offset, httplib::DataSink& sink) {
        if (offset >= kOversized) {
          sink.done();
          return true;
        }
        std::string piece = offset == 0 ? R"({"data":[{"vorlId":")" : "";
        piece.resize(1 << 20, 'a');
        if (offset + piece.size() >= kOversized) piece.replace(piece.size() - 4, 4, "\"}]}");
        if (!sink.write(piece.data(), piece.size())) return false;
        route.sent += piece.size();
        return true;
      });
    };
  };
  server_->Get("/api/v1/vorls/ports", serve(ports));
  server_->Get("/api/v1/vorls/v/files", serve(listing));
  server_->Get("/api/v1/vorls/v", serve(detail));
  server_.Start();
  Client c(server_.URL(), "t", 30s);

  struct Case {
    std::string what;
    std::function<Status()> call;
    Route& route;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"poll", [&] { return statusOf(c.ListAllPorts()); }, ports,
       "API error (200): reading response body: the response is larger than 16 MiB"},
      {"listing", [&] { return statusOf(c.ListDirectory("v", "/")); }, listing,
       "API error (200): reading response body: the response is larger than 16 MiB"},
      {"error body", [&] { return statusOf(c.GetVorl("v")); }, detail,
       "API error (500): reading response body: the response is larger than 16 MiB"},
  };
  for (const auto& k : cases) {
    auto r = k.call();
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error().message().substr(0, 200), k.err) << k.what;
    auto* api = r.error().As<ApiError>();
    ASSERT_NE(api, nullptr) << k.what;
    // Socket buffers hold a few MiB beyond what the client read.
    EXPECT_LT(k.route.sent.load(), kOversized - (8 << 20)) << k.what;
  }
}

// A download is not a list: it streams to the caller's sink in pieces,
// beyond the answers' cap, and the sink's own failure ends it.
TEST_F(TransferLimitsTest, DownloadStreamsPastTheCapAndStopsOnSinkFailure) {
  // The server's thread may still be in the provider when the test body
  // ends (the server stops in TearDown), so what it touches is shared.
  auto sent = std::make_shared<std::atomic<size_t>>(0);
  server_->Get("/api/v1/vorls/v/files", [sent](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-File-Mode", "0600");
    res.set_chunked_content_provider("application/octet-stream",
                                     [sent](size_t offset, httplib::DataSink& sink) {
                                       if (offset >= kOversized) {
                                         sink.done();
                                         return true;
                                       }
                                       const std::string piece(1 << 20, 'z');
                                       if (!sink.write(piece.data(), piece.size())) return false;
                                       *sent += piece.size();
                                       return true;
                                     });
  });
  server_.Start();
  Client c(server_.URL(), "t", 30s);

  size_t total = 0, largest = 0;
  auto r = c.PullFileTo("v", "/big", [&](std::string_view piece) {
    total += piece.size();
    largest = std::max(largest, piece.size());
    return core::Status();
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(total, kOversized);
  EXPECT_LE(largest, size_t{1} << 20) << "handed on as it arrives, not collected";
  EXPECT_TRUE(r->Content.empty());
  EXPECT_EQ(r->Mode, "0600");

  *sent = 0;
  total = 0;
  r = c.PullFileTo("v", "/big", [&](std::string_view piece) -> core::Status {
    total += piece.size();
    if (total > (1 << 20)) return core::Fail("writing /tmp/big: No space left on device");
    return core::Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "writing /tmp/big: No space left on device");
  EXPECT_LT(sent->load(), kOversized - (8 << 20));
}

}  // namespace
}  // namespace vorl::api
