// vorl server list, switch, remove, status, logs and ssh through the real
// binary with a private home.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/process.h"
#include "support/health_server.h"
#include "support/pty.h"
#include "support/release_standin.h"
#include "support/sshd.h"
#include "support/standin.h"
#include "support/vorl_runner.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::DownURL;
using testsupport::HealthOK;
using testsupport::HealthServer;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::RunVorl;
using testsupport::TempHome;

constexpr const char* kNoServers = "No servers configured. Run 'vorl login <url>' to add a server.\n";

// ---- The commands through the binary ----------------------------------------

class ServerCmd : public ::testing::Test {
 protected:
  std::string ConfigPath() const { return home.ConfigHome() + "/vorl/config.json"; }
  // The stream is a temporary, so the file is flushed and closed when the statement ends and the
  // binary started next sees all of it.
  void WriteConfig(const json& cfg) {
    fs::create_directories(home.ConfigHome() + "/vorl");
    std::ofstream(ConfigPath()) << cfg.dump(2);
  }
  // A missing file reads as empty text, which lets tests compare before and after without a
  // special case. ReadConfig is stricter: json::parse throws on empty text and the test fails.
  std::string ReadConfigText() const { return sshtest::ReadText(ConfigPath()).value_or(""); }
  json ReadConfig() const { return json::parse(ReadConfigText()); }
  // Colour is turned off so that output can be compared as plain text. emplace does not overwrite,
  // so a NO_COLOR passed in by the caller wins.
  RunResult Run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    extra.emplace("NO_COLOR", "1");
    return RunVorl(home, args, RunOptions{.env = extra});
  }
  // Three servers; "b.example" active and logged in.
  json Three(const std::string& aURL = "https://a.example", const std::string& bURL = "https://b.example",
             const std::string& cURL = "https://c.example") {
    // An empty login for a.example and no user at all for c.example are two forms of "not logged
    // in" that must look the same in the output. The entries are given out of order, but
    // nlohmann::json keeps object keys sorted, so the file has them as a, b, c.
    return {{"activeServer", "b.example"},
            {"servers",
             {{"c.example", {{"url", cURL}}},
              {"a.example", {{"url", aURL}, {"user", {{"login", ""}}}}},
              {"b.example", {{"url", bURL}, {"user", {{"login", "alice"}}}}}}}};
  }
  // Runs the binary on a pseudo-terminal, which the pickers need. The screen size is fixed so that
  // the layout does not depend on where the tests run.
  std::unique_ptr<testsupport::PtyProcess> Pty(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VORL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<testsupport::PtyProcess>(
        testsupport::PtyOptions{.argv = argv,
                                .env = home.Env({{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}),
                                .rows = 24,
                                .cols = 80,
                                .cwd = ""});
  }
  // GoogleTest builds a new fixture for each test, so no configuration carries over from one to
  // the next.
  TempHome home;
};

TEST_F(ServerCmd, ListShowsEveryServerSorted) {
  WriteConfig(Three());
  auto r = Run({"server", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The ACTIVE column is padded, so the trailing spaces are part of the expected text. Both
  // logged-out servers show "-".
  EXPECT_EQ(r.out,
            "SERVER     URL                USER   ACTIVE\n"
            "a.example  https://a.example  -            \n"
            "b.example  https://b.example  alice  *     \n"
            "c.example  https://c.example  -            \n");
  r = Run({"server", "ls", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Parsing both sides compares the content only, not the spacing or the order of keys. A missing
  // user is null here, not "-".
  EXPECT_EQ(json::parse(r.out), json::parse(R"([
    {"server":"a.example","url":"https://a.example","user":null,"active":false},
    {"server":"b.example","url":"https://b.example","user":"alice","active":true},
    {"server":"c.example","url":"https://c.example","user":null,"active":false}])"));
}

TEST_F(ServerCmd, EmptyRegistryIsNotAnError) {
  // No configuration file exists yet. Even the commands that would open a picker must find the
  // registry empty before they ask for a terminal, since Run expects the message and status 0.
  for (const auto& args : std::vector<std::vector<std::string>>{{"server", "list"},
                                                                {"server", "status"},
                                                                {"server", "logs"},
                                                                {"server", "ssh"},
                                                                {"server", "switch"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 0) << args[1] << r.err;
    EXPECT_EQ(r.out, kNoServers) << args[1];
  }
  for (const char* cmd : {"list", "status"}) {
    auto r = Run({"server", cmd, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    // With --json the notice is replaced by an empty array, so that a script can still parse the
    // output.
    EXPECT_EQ(r.out, "[]\n") << cmd;
  }
  // A file with an empty server list must behave like no file at all.
  WriteConfig({{"activeServer", ""}, {"servers", json::object()}});
  EXPECT_EQ(Run({"server", "list"}).out, kNoServers);
}

TEST_F(ServerCmd, SwitchWithAnArgument) {
  WriteConfig(Three());
  auto r = Run({"server", "switch", "c.example"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Done! Switched to c.example\n");
  EXPECT_EQ(ReadConfig()["activeServer"], "c.example");

  // The raw text is compared, not the parsed value, so a failed switch may not even reformat the
  // file.
  std::string before = ReadConfigText();
  r = Run({"server", "switch", "nowhere.example"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("server not found"));
  EXPECT_EQ(ReadConfigText(), before);
}

TEST_F(ServerCmd, PickersWithoutATerminalNameTheArgument) {
  WriteConfig(Three());
  std::string before = ReadConfigText();
  // Servers are configured this time, so each command gets as far as needing a choice, and without
  // a terminal it must fail with advice instead of waiting for keys.
  for (const char* cmd : {"switch", "remove", "logs", "ssh"}) {
    auto r = Run({"server", cmd});
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_THAT(r.err, HasSubstr("pass the hostname as an argument")) << cmd;
  }
  EXPECT_EQ(ReadConfigText(), before);
}

TEST_F(ServerCmd, SwitchPickerInATerminal) {
  WriteConfig(Three());
  std::string before = ReadConfigText();

  // The active server is marked; choosing it changes nothing.
  auto p = Pty({"server", "switch"});
  // Keys are sent only after the picker has been drawn; "\x1b[B" is the Down arrow and "\r" is
  // Enter. The cursor starts on the first entry, a.example, and not on the active server, so one
  // Down reaches b.example.
  ASSERT_TRUE(p->WaitFor("Select a server")) << p->Text();
  ASSERT_TRUE(p->WaitFor("b.example (active)")) << p->Text();
  p->Write("\x1b[B\r");  // a.example -> b.example
  EXPECT_EQ(p->Wait(), 0) << p->Text();
  EXPECT_THAT(p->Text(), HasSubstr("No change. Already on b.example"));
  EXPECT_EQ(ReadConfigText(), before);

  // Abandoned: no output of its own and nothing changed.
  p = Pty({"server", "switch"});
  ASSERT_TRUE(p->WaitFor("Select a server")) << p->Text();
  p->Mark();
  // A lone escape byte is the Esc key, but it is also the first byte of an arrow key, so the
  // program has to tell the two apart. Abandoning the picker ends with status 0.
  p->Write("\x1b");
  EXPECT_EQ(p->Wait(), 0) << p->Text();
  EXPECT_THAT(p->Text(), ::testing::Not(HasSubstr("Switched")));
  EXPECT_THAT(p->Text(), ::testing::Not(HasSubstr("Error")));
  EXPECT_EQ(ReadConfigText(), before);

  // Another server.
  p = Pty({"server", "switch"});
  ASSERT_TRUE(p->WaitFor("Select a server")) << p->Text();
  // Enter alone takes the first entry, a.example.
  p->Write("\r");
  EXPECT_EQ(p->Wait(), 0) << p->Text();
  EXPECT_THAT(p->Text(), HasSubstr("Done! Switched to a.example"));
  EXPECT_EQ(ReadConfig()["activeServer"], "a.example");
}

TEST_F(ServerCmd, RemoveRefusesTheActiveServer) {
  WriteConfig(Three());
  std::string before = ReadConfigText();
  auto r = Run({"server", "remove", "b.example"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: cannot remove the active server; switch to another server first\n");
  EXPECT_EQ(ReadConfigText(), before);

  r = Run({"server", "rm", "nowhere.example"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("server not found"));
  EXPECT_EQ(ReadConfigText(), before);
}

TEST_F(ServerCmd, RemoveWithOnlyTheActiveServer) {
  WriteConfig({{"activeServer", "b.example"}, {"servers", {{"b.example", {{"url", "https://b.example"}}}}}});
  // No terminal is needed here: with only the active server configured there is nothing to choose
  // from, and the command says so with status 0 instead of asking for a hostname.
  auto r = Run({"server", "remove"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No removable servers. The active server cannot be removed.\n");
}

TEST_F(ServerCmd, RemoveDropsTheServerHereAndFromTheSharedList) {
  test::PlatformStandin standin;
  json cfg = Three("https://a.example", standin.URL());
  cfg["servers"]["b.example"]["accessToken"] = standin.Token();
  WriteConfig(cfg);
  auto r = Run({"server", "remove", "c.example"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Done! Removed c.example\n");
  EXPECT_FALSE(ReadConfig()["servers"].contains("c.example"));
  auto put = standin->LastRequest("PUT", "/api/v1/user/config");
  ASSERT_TRUE(put);
  // The shared list is told the URL of the removed server, not the hostname that serves as its key
  // in the local file.
  EXPECT_EQ(put->Json()["removedUrls"], json::array({"https://c.example"}));
}

TEST_F(ServerCmd, RemovePickerListsOnlyRemovableServers) {
  WriteConfig(Three());
  auto p = Pty({"server", "remove"});
  ASSERT_TRUE(p->WaitFor("Select a server to remove")) << p->Text();
  ASSERT_TRUE(p->WaitFor("c.example")) << p->Text();
  // b.example would be sorted between the other two, so once c.example is on the screen its
  // absence shows that it was left out and not merely late.
  EXPECT_THAT(p->Text(), ::testing::Not(HasSubstr("b.example")));
  // One Down is enough because the active server is not in this list; in the switch picker the
  // same keys choose b.example.
  p->Write("\x1b[B\r");  // a.example -> c.example
  EXPECT_EQ(p->Wait(), 0) << p->Text();
  EXPECT_THAT(p->Text(), HasSubstr("Done! Removed c.example"));
  auto servers = ReadConfig()["servers"];
  EXPECT_TRUE(servers.contains("a.example"));
  EXPECT_FALSE(servers.contains("c.example"));
}

TEST_F(ServerCmd, StatusOfSeveralServers) {
  HealthServer online(200, HealthOK("1.4.2"));
  // An HTTP 200 is not enough to count as online: the status in the body must be right too, so
  // this server is expected to be offline.
  HealthServer degraded(200, R"({"data":{"status":"degraded","version":"1.4.2"}})");
  test::PlatformStandin standin;  // reports 0.22.2
  // A healthy answer without a version leaves the column blank, while an offline server shows "-".
  HealthServer noVersion(200, R"({"data":{"status":"ok"}})");
  // The URL of c.example ends in a slash. The request must still arrive at /api/v1/health, without
  // a doubled slash, for the lookup below to find it.
  WriteConfig({{"activeServer", "b.example"},
               {"servers",
                {{"a.example", {{"url", online.URL()}}},
                 {"b.example", {{"url", degraded.URL()}}},
                 {"c.example", {{"url", standin.URL() + "/"}}},
                 {"d.example", {{"url", noVersion.URL()}}},
                 {"e.example", {{"url", DownURL()}}}}}});
  // Servers that are down are part of the report, not a failure of the command, so the status is
  // 0.
  auto r = Run({"server", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "SERVER     STATUS   VERSION  ACTIVE\n"
            "a.example  online   1.4.2          \n"
            "b.example  offline  -        *     \n"
            "c.example  online   0.22.2         \n"
            "d.example  online                  \n"
            "e.example  offline  -              \n");
  // Public endpoint: no credentials are sent.
  auto health = standin->LastRequest("GET", "/api/v1/health");
  ASSERT_TRUE(health);
  EXPECT_FALSE(health->HasHeader("authorization"));

  r = Run({"server", "status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // In JSON the version is "" both for an offline server and for one that gives no version; only
  // "online" tells them apart.
  EXPECT_EQ(json::parse(r.out), json::parse(R"([
    {"server":"a.example","online":true,"version":"1.4.2","active":false},
    {"server":"b.example","online":false,"version":"","active":true},
    {"server":"c.example","online":true,"version":"0.22.2","active":false},
    {"server":"d.example","online":true,"version":"","active":false},
    {"server":"e.example","online":false,"version":"","active":false}])"));
}

// logs and ssh run the system `ssh`; a stub first on PATH records exactly
// what it was given.
class ServerSSH : public ServerCmd {
 protected:
  // Only the path of the record is chosen here. The file appears when the stub runs, so its
  // absence proves that ssh was never started.
  void SetUp() override {
    stubs = std::make_unique<sshtest::TempDir>("vorl-stubs-");
    record = stubs->file("ssh.args");
  }
  // The stub writes one argument per line and then ends with the given status. The single ">"
  // truncates the file, so the record holds just the latest call.
  void StubSSH(int exitCode) {
    sshtest::WriteText(
        stubs->file("ssh"),
        "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + "'\nexit " + std::to_string(exitCode) + "\n", 0755);
  }
  // Splitting at line ends keeps spaces inside an argument, so the whole journalctl command comes
  // back as one entry.
  std::vector<std::string> Recorded() const {
    std::vector<std::string> args;
    std::istringstream in(sshtest::ReadText(record).value_or(""));
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }
  // The stub directory goes in front of the existing PATH, so "ssh" resolves to the stub while
  // other tools are still found.
  RunResult RunSSH(const std::vector<std::string>& args) {
    return Run(args, {{"PATH", stubs->path() + ":" + std::string(getenv("PATH"))}});
  }
  // vorl keeps its known hosts next to its configuration, apart from the user's own SSH file.
  std::string KnownHosts() const {
    return "UserKnownHostsFile=" + home.ConfigHome() + "/vorl/ssh_known_hosts";
  }

  std::unique_ptr<sshtest::TempDir> stubs;
  std::string record;
};

TEST_F(ServerSSH, LogsRunsTheJournalOverSSH) {
  StubSSH(0);
  // No configuration is written in this test: a hostname given as an argument does not have to be
  // registered. With -f the message says "Streaming" instead of "Fetching".
  auto r = RunSSH({"server", "logs", "-n", "100", "-f", "myhost"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "-> Streaming logs from myhost (Ctrl+C to stop)...\n\n");
  // The remote command must be a single argument after the destination, with -n and -f carried
  // into it for journalctl and not taken as options of ssh.
  EXPECT_THAT(Recorded(), ElementsAre("-o", "StrictHostKeyChecking=accept-new", "-o", KnownHosts(), "-p",
                                      "22", "vorl@myhost", "journalctl --user -u vorl --no-pager -n 100 -f"));

  r = RunSSH({"server", "logs", "myhost"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "-> Fetching logs from myhost...\n\n");
  // Without -n the command asks for 30 lines, and without -f it does not follow the journal.
  EXPECT_EQ(Recorded().back(), "journalctl --user -u vorl --no-pager -n 30");
}

TEST_F(ServerSSH, SSHForwardsTheAgent) {
  StubSSH(0);
  auto r = RunSSH({"server", "ssh", "myhost"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "-> Connecting to vorl@myhost (port 22)...\n");
  // -A forwards the agent, which the logs command does not do. No command follows the destination,
  // so ssh opens a login shell.
  EXPECT_THAT(Recorded(), ElementsAre("-o", "StrictHostKeyChecking=accept-new", "-o", KnownHosts(), "-p",
                                      "22", "-A", "vorl@myhost"));
}

TEST_F(ServerSSH, SSHFailureIsTheCommandsError) {
  // 255 is the status ssh uses for its own errors. vorl names it in the message but itself exits
  // with 1.
  StubSSH(255);
  for (const char* cmd : {"logs", "ssh"}) {
    auto r = RunSSH({"server", cmd, "myhost"});
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_EQ(r.err, "Error: exit status 255\n") << cmd;
  }
}

TEST_F(ServerSSH, HostThatLooksLikeAnOptionNeverReachesSSH) {
  StubSSH(0);
  // The "--" ends vorl's own option parsing, so the first value arrives as a hostname despite its
  // dash; ssh would read it as an option. The second is refused for its space.
  for (const char* host : {"-oProxyCommand=touch /tmp/x", "my host"}) {
    auto r = RunSSH({"server", "ssh", "--", host});
    EXPECT_EQ(r.status, 1) << host;
    EXPECT_THAT(r.err, HasSubstr("invalid SSH host")) << host;
  }
  EXPECT_FALSE(sshtest::ReadText(record));
}

TEST_F(ServerSSH, PickerChoosesTheHost) {
  StubSSH(0);
  WriteConfig(Three());
  std::vector<std::string> argv = {VORL_BIN, "server", "ssh"};
  // Started by hand because Pty() does not let a test change PATH, and the stub must be found
  // first.
  testsupport::PtyProcess p({.argv = argv,
                             .env = home.Env({{"TERM", "xterm-256color"},
                                              {"NO_COLOR", "1"},
                                              {"PATH", stubs->path() + ":" + std::string(getenv("PATH"))}}),
                             .rows = 24,
                             .cols = 80,
                             .cwd = ""});
  ASSERT_TRUE(p.WaitFor("Select a server")) << p.Text();
  // Two Downs go from a.example past b.example to c.example, since this picker also lists the
  // active server. The destination is the last argument ssh receives.
  p.Write("\x1b[B\x1b[B\r");  // c.example
  EXPECT_EQ(p.Wait(), 0) << p.Text();
  EXPECT_EQ(Recorded().back(), "vorl@c.example");
}

}  // namespace
}  // namespace vorl
