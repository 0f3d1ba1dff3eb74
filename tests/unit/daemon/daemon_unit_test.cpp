// Pure parts of tunnels and the daemon: port numbers, the State rules, the
// JSON encoding and the slow-poll threshold.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/poller.h"
#include "daemon/server.h"
#include "daemon/state.h"
#include "daemon/tunnel.h"

namespace vorl {
namespace {

TEST(ParsePortNumber, PathValues) {
  EXPECT_EQ(daemon::ParsePortNumber("1"), 1);
  EXPECT_EQ(daemon::ParsePortNumber("65535"), 65535);
  // The range is 1 to 65535, and the whole text must be the number: "80x" is refused rather than
  // read as 80.
  for (const char* bad : {"0", "65536", "abc", "", "-5", "80x"})
    EXPECT_FALSE(daemon::ParsePortNumber(bad)) << bad;
}

// Builds a running vorl as a server would report it, with every port owned by a process called
// "node".
api::VorlWithPorts vorl(const std::string& id, std::vector<int> ports) {
  api::VorlWithPorts v;
  v.VorlID = id;
  v.VorlName = id + "-name";
  v.Status = "running";
  for (int p : ports) v.Ports.push_back({p, "node"});
  return v;
}

// A tunnel whose cancel function counts its calls.
struct Counted {
  // Shared with the functions handed out, so a call made through the copy held by State shows up
  // in the test's own object.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::function<void()> fn() {
    return [c = calls] { ++*c; };
  }
};

TEST(State, PortGoneStopsOnlyThatTunnel) {
  daemon::State st;
  st.UpdateVorls("s1", {vorl("a", {3000, 8080})});
  Counted t3000, t8080;
  st.SetTunnel("a", "a-name", 3000, 3000, t3000.fn());
  st.SetTunnel("a", "a-name", 8080, 8081, t8080.fn());
  // The vorl is still reported but port 3000 is not, and that is what cancels its tunnel.
  st.UpdateVorls("s1", {vorl("a", {8080})});
  EXPECT_EQ(*t3000.calls, 1);
  EXPECT_EQ(*t8080.calls, 0);
  EXPECT_FALSE(st.GetTunnel("a", 3000));
  ASSERT_TRUE(st.GetTunnel("a", 8080));
  auto vorls = st.GetVorls();
  ASSERT_EQ(vorls.size(), 1u);
  ASSERT_EQ(vorls[0].Ports.size(), 1u);
  // The local port 8081 differs from the remote 8080, so a mix-up of the two would show here.
  EXPECT_EQ(vorls[0].Ports[0].Tunnel, (daemon::TunnelInfo{8081, true}));
}

TEST(State, VanishedVorlKeepsTunnelsButIsNotListed) {
  daemon::State st;
  st.UpdateVorls("s1", {vorl("a", {3000}), vorl("b", {4000})});
  Counted t;
  st.SetTunnel("a", "a-name", 3000, 3000, t.fn());
  // Here the whole vorl is missing from the answer, not just a port. Its tunnel stays open and is
  // not cancelled, although the vorl is no longer listed and has no server on record.
  st.UpdateVorls("s1", {vorl("b", {4000})});
  EXPECT_EQ(*t.calls, 0);
  EXPECT_TRUE(st.GetTunnel("a", 3000));
  EXPECT_FALSE(st.GetVorlServer("a"));
  auto vorls = st.GetVorls();
  ASSERT_EQ(vorls.size(), 1u);
  EXPECT_EQ(vorls[0].VorlID, "b");
}

TEST(State, UpdateOfOneServerLeavesTunnelsOfAnotherAlone) {
  daemon::State st;
  st.UpdateVorls("s1", {vorl("a", {3000})});
  // Both vorls have port 3000, so a rule that looked at the port number alone would cancel the
  // tunnel of "a" when "b" loses its port.
  st.UpdateVorls("s2", {vorl("b", {3000})});
  Counted ta;
  st.SetTunnel("a", "a-name", 3000, 3000, ta.fn());
  st.UpdateVorls("s2", {vorl("b", {})});
  EXPECT_EQ(*ta.calls, 0);
  EXPECT_EQ(st.GetVorlServer("a"), "s1");
}

TEST(State, ErrorAfterSuccessKeepsCountAndLastSuccess) {
  daemon::State st;
  st.RecordPollSuccess("s1", 4, std::chrono::milliseconds(12));
  auto first = st.GetPollStatus().at(0);
  EXPECT_EQ(first.VorlCount, 4);
  EXPECT_TRUE(first.LastErrorAt.IsZero());

  // A failed poll replaces the error and the duration but leaves the count and the success time
  // from the last good answer, so 4 vorls are still reported.
  st.RecordPollError("s1", "API error: boom", std::chrono::milliseconds(30));
  auto failed = st.GetPollStatus().at(0);
  EXPECT_EQ(failed.VorlCount, 4);
  EXPECT_EQ(failed.LastSuccessAt, first.LastSuccessAt);
  EXPECT_EQ(failed.LastError, "API error: boom");
  EXPECT_EQ(failed.DurationMs, 30);
  EXPECT_FALSE(failed.LastErrorAt.IsZero());

  // Success clears the error text, which then drops out of the JSON, but keeps the time of the
  // last error.
  st.RecordPollSuccess("s1", 2, std::chrono::milliseconds(5));
  auto again = st.GetPollStatus().at(0);
  EXPECT_EQ(again.LastError, "");
  EXPECT_EQ(again.LastErrorAt, failed.LastErrorAt);
  EXPECT_EQ(again.VorlCount, 2);
  EXPECT_FALSE(daemon::ToJSON(again).contains("lastError"));
}

TEST(State, NeverAnsweredServerShowsZeroSuccessTime) {
  daemon::State st;
  st.RecordPollError("s1", "down", std::chrono::milliseconds(1));
  auto j = daemon::ToJSON(st.GetPollStatus().at(0));
  // A success that never happened is written as the zero time, not left out, so readers of the
  // JSON find the key either way.
  EXPECT_EQ(j["lastSuccessAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["lastError"], "down");
  EXPECT_EQ(j["vorlCount"], 0);
}

TEST(State, RemoveAndStopAll) {
  daemon::State st;
  Counted a, b;
  st.SetTunnel("a", "a", 1, 1, a.fn());
  st.SetTunnel("b", "b", 2, 2, b.fn());
  EXPECT_TRUE(st.RemoveTunnel("a", 1));
  // The first removal cancelled the tunnel and dropped its entry, so a second one finds nothing,
  // returns false and does not cancel again.
  EXPECT_FALSE(st.RemoveTunnel("a", 1));
  EXPECT_EQ(*a.calls, 1);
  st.StopAllTunnels();
  EXPECT_EQ(*b.calls, 1);
  EXPECT_FALSE(st.GetTunnel("b", 2));
}

TEST(SlowPoll, ThresholdIsExclusive) {
  EXPECT_FALSE(daemon::slowPollMessage("s", 5000, 3));
  EXPECT_EQ(daemon::slowPollMessage("s", 5001, 3), "[daemon] poll s slow: 5001ms, 3 vorl(s)");
}

TEST(LogLine, StandardLoggerPrefix) {
  auto line = daemon::LogLine("[daemon] hello");
  // The prefix is 10 characters of date, a space, 8 of time and a space, 20 in all, so the message
  // starts at index 20. The assertion must come first because the indexing below relies on that
  // length.
  ASSERT_GE(line.size(), 20u);
  // "2006/01/02 15:04:05 "
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[7], '/');
  EXPECT_EQ(line[10], ' ');
  EXPECT_EQ(line[13], ':');
  EXPECT_EQ(line.substr(20), "[daemon] hello\n");
}

TEST(EncodeJSON, EscapesMarkupAndKeepsKeyOrder) {
  nlohmann::ordered_json j;
  j["b"] = "<script>&</script>";
  j["a"] = "line\u2028sep";
  EXPECT_EQ(daemon::EncodeJSON(j),
            "{\"b\":\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\",\"a\":\"line\\u2028sep\"}\n");
}

TEST(VorlEntryJSON, RoundTripAndOmissions) {
  // Covers the different kinds of absence: a missing display name leaves its key out, an empty
  // process is written as "", and a port without a tunnel gets null.
  daemon::VorlEntry v{
      "id1", "web", std::nullopt, "srv", {{3000, "", daemon::TunnelInfo{3001, true}}, {8080, "py", {}}}};
  auto j = daemon::ToJSON(v);
  EXPECT_EQ(
      j.dump(),
      R"({"vorlId":"id1","vorlName":"web","server":"srv","ports":[{"port":3000,"process":"","tunnel":{"localPort":3001,"active":true}},{"port":8080,"process":"py","tunnel":null}]})");
  // Going through dump and parse turns the ordered JSON into the plain kind passed to the reader,
  // and checks the text itself rather than the objects in memory.
  auto back = daemon::VorlEntriesFromJSON(nlohmann::json::parse(daemon::ToJSON(std::vector{v}).dump()));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], v);
  daemon::VorlEntry empty{"id2", "x", "X", "srv", {}};
  // No ports must give an empty array, not null, so a reader can loop over it without a special
  // case.
  EXPECT_EQ(daemon::ToJSON(empty)["ports"], nlohmann::ordered_json::array());
  EXPECT_EQ(daemon::ToJSON(empty)["displayName"], "X");
}

TEST(Origins, ServerKeyToOrigin) {
  EXPECT_EQ(daemon::OriginForServer("vorl.example.com"), "https://vorl.example.com");
  EXPECT_EQ(daemon::OriginForServer("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
}

}  // namespace
}  // namespace vorl
