// What clients and servers cannot make the daemon keep: a lock per vorl id a
// client makes up, or an oversized poll answer.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "daemon/keyed_mutex.h"
#include "daemon/poller.h"
#include "daemon/server.h"

namespace vorl::daemon {
namespace {

using namespace std::chrono_literals;

TEST(KeyedMutex, EntriesLiveOnlyWhileUsed) {
  KeyedMutex locks;
  {
    auto a = locks.Lock("a");
    auto b = locks.Lock("b");
    EXPECT_EQ(locks.Size(), 2u);
  }
  EXPECT_EQ(locks.Size(), 0u);

  // A second user of the same key waits for the first and keeps the entry
  // alive until it is done too.
  std::atomic<bool> secondHolds{false};
  std::optional<KeyedMutex::Guard> first(locks.Lock("k"));
  std::thread second([&] {
    auto g = locks.Lock("k");
    secondHolds = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(secondHolds);
  EXPECT_EQ(locks.Size(), 1u);
  first.reset();
  second.join();
  EXPECT_TRUE(secondHolds);
  EXPECT_EQ(locks.Size(), 0u);
}

// Open requests for made-up ids, and for a known vorl whose server has no
// client, leave no per-vorl lock behind.
TEST(DaemonLocks, OpenRequestsLeaveNoLockBehind) {
  Out out([](std::string_view) {}, [](std::string_view) {});
  Options o;
  o.port = 0;
  o.watchSignals = false;
  Daemon d({}, o, out, [](std::string_view) {});
  core::Status ran = core::Ok();
  std::thread runner([&] { ran = d.Run(); });
  ASSERT_TRUE(d.WaitListening(5s));
  api::VorlWithPorts known;
  known.VorlID = "known";
  known.VorlName = "known-a1";
  known.Ports = {{3000, "node"}};
  d.state().UpdateVorls("gone.example", {known});

  httplib::Client c("127.0.0.1", d.Port());
  for (int i = 0; i < 200; ++i) {
    auto r = c.Post("/vorls/made-up-" + std::to_string(i) + "/ports/3000/tunnel");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
  auto r = c.Post("/vorls/known/ports/3000/tunnel");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"error\":\"no API client for server gone.example\"}\n");
  EXPECT_EQ(d.OpenLocksHeld(), 0u);

  d.Shutdown();
  runner.join();
  EXPECT_TRUE(ran) << ran.error().message();
}

// A poll answer beyond the client's cap is a failed poll with a clear
// error, not a daemon holding it.
TEST(Poller, OversizedAnswerIsAFailedPoll) {
  httplib::Server svr;
  svr.Get("/api/v1/vorls/ports", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= (size_t{64} << 20)) {
        sink.done();
        return true;
      }
      std::string piece = offset == 0 ? R"({"data":[{"vorlId":")" : "";
      piece.resize(1 << 20, 'a');
      return sink.write(piece.data(), piece.size());
    });
  });
  const int port = svr.bind_to_any_port("127.0.0.1");
  std::thread t([&] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(1ms);

  State st;
  ServerClient sc{"big.example", std::make_shared<api::Client>("http://127.0.0.1:" + std::to_string(port),
                                                               "t", kPollRequestTimeout)};
  std::string logged;
  pollServer(core::Context::Background(), st, sc, [&](std::string_view m) { logged += m; });
  svr.stop();
  t.join();
  auto statuses = st.GetPollStatus();
  ASSERT_EQ(statuses.size(), 1u);
  // (cut: a wrong answer could quote megabytes of the body)
  EXPECT_EQ(statuses[0].LastError.substr(0, 200),
            "API error (200): reading response body: the response is larger than 16 MiB");
  EXPECT_NE(logged.find("[daemon] poll big.example failed ("), std::string::npos) << logged;
  EXPECT_TRUE(st.GetVorls().empty());
}

}  // namespace
}  // namespace vorl::daemon
