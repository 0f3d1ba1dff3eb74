// The health check behind `vorl server status`, in-process against loopback
// servers (several at once, one down, one slower than the limit).
#include "cmd/server_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/health_server.h"

namespace vorl::cmd {
namespace {

using testsupport::DownURL;
using testsupport::HealthOK;
using testsupport::HealthServer;

TEST(CheckServerHealth, Outcomes) {
  HealthServer online(200, HealthOK("1.4.2"));
  HealthServer degraded(200, R"({"data":{"status":"degraded","version":"1.4.2"}})");
  HealthServer noVersion(200, R"({"data":{"status":"ok"},"extra":1})");
  HealthServer notOK(503, HealthOK("1.4.2"));
  HealthServer garbage(200, "<html>");
  HealthServer wrongType(200, R"({"data":{"status":"ok","version":3}})");
  HealthServer trailing(200, HealthOK("2.0.0") + " and then some");
  std::string down = DownURL();
  struct Case {
    std::string name, url;
    healthResult want;
  };
  const std::vector<Case> cases = {
      {"online", online.URL(), {true, "1.4.2"}},
      {"online, trailing slashes", online.URL() + "//", {true, "1.4.2"}},
      {"status other than ok", degraded.URL(), {false, ""}},
      {"ok without version", noVersion.URL(), {true, ""}},
      {"non-200", notOK.URL(), {false, ""}},
      {"not JSON", garbage.URL(), {false, ""}},
      {"version of the wrong type", wrongType.URL(), {false, ""}},
      {"first value counts", trailing.URL(), {true, "2.0.0"}},
      {"down", down, {false, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(checkServerHealth(c.url), c.want) << c.name;
}

TEST(CheckServerHealth, ReadsOnlyTheFirstMebibyte) {
  auto padded = [](size_t total) {
    std::string head = R"({"data":{"status":"ok","version":"9.9.9","pad":")";
    std::string tail = R"("}})";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  HealthServer fits(200, padded(kHealthMaxBody));
  HealthServer tooBig(200, padded(kHealthMaxBody + 1));
  EXPECT_EQ(checkServerHealth(fits.URL()), (healthResult{true, "9.9.9"}));
  EXPECT_EQ(checkServerHealth(tooBig.URL()), (healthResult{false, ""}));
}

TEST(CheckAllServers, RunsInParallelAndGivesUpOnTheSlowOne) {
  HealthServer a(200, HealthOK("1.0.0"));
  HealthServer b(200, HealthOK("2.0.0"));
  HealthServer slow(200, HealthOK("3.0.0"), /*hang=*/true);
  HealthServer slow2(200, HealthOK("3.0.0"), /*hang=*/true);
  std::map<std::string, std::string> urls = {{"a.example", a.URL()},
                                             {"b.example", b.URL()},
                                             {"down.example", DownURL()},
                                             {"slow.example", slow.URL()},
                                             {"slow2.example", slow2.URL()}};
  auto got = checkAllServers(urls, std::chrono::milliseconds(300));
  std::map<std::string, healthResult> want = {{"a.example", {true, "1.0.0"}},
                                              {"b.example", {true, "2.0.0"}},
                                              {"down.example", {false, ""}},
                                              {"slow.example", {false, ""}},
                                              {"slow2.example", {false, ""}}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vorl::cmd
