// The generated completion scripts in bash, zsh and fish, with the real vorl
// on PATH, against the platform stand-in: vorl names, server names, editors,
// cp's "vorl:" prefix and the tunnel daemon's ports are offered; a slow
// server gives nothing, quietly and without waiting for it; and completing
// writes nothing and asks the server nothing beyond the one listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/client.h"
#include "core/output.h"
#include "daemon/server.h"
#include "support/config_files.h"
#include "support/netns.h"
#include "support/pty.h"
#include "support/standin.h"
#include "support/vorl_runner.h"

namespace vorl {
namespace {

// The daemon's port is fixed, so the whole executable runs in a private
// network namespace; everything else here is on loopback anyway.
const bool g_inNamespace = netns::EnterPrivateNetwork();

namespace fs = std::filesystem;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::TempHome;

enum class Shell { Bash, Zsh, Fish };
const char* name(Shell s) { return s == Shell::Bash ? "bash" : s == Shell::Zsh ? "zsh" : "fish"; }
constexpr Shell kShells[] = {Shell::Bash, Shell::Zsh, Shell::Fish};

// A server in the configuration that nothing listens on.
constexpr const char* kSpare = "spare.example";

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    standin->AddVorl({.name = "webapp-a1", .repo = "webapp", .ports = {{3000, "node"}, {5432, "postgres"}}});
    standin->AddVorl({.name = "api-b2", .repo = "api", .status = "stopped"});
    auto cfg = testsupport::LoggedInConfig(standin);
    cfg["servers"][kSpare] = {{"url", "http://127.0.0.1:1"}, {"accessToken", "t"}};
    testsupport::WriteConfig(home, cfg);

    fs::create_directories(home.Home() + "/bin");
    fs::create_symlink(VORL_BIN, home.Home() + "/bin/vorl");
    fs::create_directories(home.Home() + "/work");  // an empty working directory: no file names
    for (Shell s : kShells) {
      auto r = testsupport::RunVorl(home, {"completion", name(s)});
      ASSERT_EQ(r.status, 0) << r.err;
      std::ofstream(script(s)) << r.out;
    }
    standin->ClearRequests();
  }

  std::string script(Shell s) const { return home.Home() + "/vorl." + name(s); }

  /// The shell's candidates for `line` (the command line up to the cursor),
  /// sorted, one per line, descriptions and file names left out.
  RunResult complete(Shell s, const std::string& line,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string program, cmd;
    std::vector<std::string> flags;
    const std::string quoted = "'" + line + "'";
    switch (s) {
      case Shell::Bash:
        program = "/bin/bash";
        flags = {"--norc", "--noprofile", "-c"};
        // The script registers _vorl for vorl; the test calls what bash would.
        cmd =
            "source '" + script(s) + "'; complete -p vorl >/dev/null || exit 9; line=" + quoted +
            "; read -ra COMP_WORDS <<<\"$line\"; [[ $line == *' ' ]] && COMP_WORDS+=('');"
            " COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=$line; COMP_POINT=${#line};"
            " $(complete -p vorl | sed -E 's/.*-F ([^ ]+).*/\\1/') vorl; printf '%s\\n' \"${COMPREPLY[@]}\"";
        break;
      case Shell::Zsh:
        program = "/usr/bin/zsh";
        flags = {"-f", "-c"};
        // Outside a completion widget compadd and _files do not exist: these
        // print what the script hands them.
        cmd =
            "compdef() { :; }; _files() { :; }\n"
            "compadd() { while (( $# )); do case $1 in --) shift; print -l -- \"$@\"; return ;;"
            " -S) shift 2 ;; *) shift ;; esac; done; }\n"
            "source '" +
            script(s) + "'\nline=" + quoted +
            "\nwords=(${(z)line}); [[ $line == *' ' ]] && words+=('')\nCURRENT=${#words}\n_vorl\n";
        break;
      case Shell::Fish:
        program = "/usr/bin/fish";
        flags = {"--no-config", "-c"};
        cmd = "source '" + script(s) + "'; complete -C" + quoted + " | string replace -r '\\t.*' ''";
        break;
    }
    flags.push_back("cd '" + home.Home() + "/work' && " + cmd);
    // fish and zsh take the script from -c; bash too.
    auto env = home.Env({{"PATH", home.Home() + "/bin:/usr/bin:/bin"}});
    auto r = RunProgram(program, flags, env, {.timeout = timeout});
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    r.out.clear();
    for (const auto& l : lines) r.out += l + "\n";
    return r;
  }

  /// Every file under the home's configuration and state directories with
  /// its content; fish's own directories left out (fish creates them).
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const std::string& dir : {home.ConfigHome(), home.StateHome(), home.Home() + "/.local/share"}) {
      if (!fs::exists(dir)) continue;
      for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const auto& e = *it;
        if (e.path().filename() == "fish") {
          it.disable_recursion_pending();
          continue;
        }
        files[e.path().string()] = readAll(e);
      }
    }
    return files;
  }
  static std::string readAll(const fs::directory_entry& e) {
    if (e.is_symlink() || !e.is_regular_file()) return e.is_directory() ? "<dir>" : "<other>";
    std::ifstream f(e.path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  test::PlatformStandin standin;
  TempHome home;
};

TEST_F(Completion, NamesFromTheConfigurationAndTheServer) {
  const std::string self = standin.HostPort();
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"vorl describe ", "api-b2\nwebapp-a1\n"},
      {"vorl tunnel w", "webapp-a1\n"},
      {"vorl rm a", "api-b2\n"},
      {"vorl server switch ", self + "\n" + kSpare + "\n"},
      {"vorl server ssh s", std::string(kSpare) + "\n"},
      {"vorl ls --server s", std::string(kSpare) + "\n"},
      {"vorl enter --editor ", "vscode\nzed\n"},
      {"vorl exec ", "api-b2\nwebapp-a1\n"},
      {"vorl exec -t w", "webapp-a1\n"},
      {"vorl cp ./notes.txt w", "webapp-a1:\n"},
      {"vorl --server " + self + " start ", "api-b2\nwebapp-a1\n"},
      {"vorl --server spare.example start ", ""},  // that server does not answer
      {"vorl describe webapp-a1 ", ""},
  };
  for (Shell s : kShells)
    for (const auto& c : cases) {
      // The shells' statuses say only whether anything matched; a script
      // fault shows on standard error.
      auto r = complete(s, c.line);
      EXPECT_EQ(r.out, c.want) << name(s) << ": " << c.line;
      EXPECT_EQ(r.err, "") << name(s) << ": " << c.line;
    }
}

// Tab in an interactive bash and zsh on a terminal: a single candidate is
// inserted with a space after it, a vorl prefix for cp without one, so the
// remote path can follow. Ctrl+A then puts printf in front of the line, which
// shows the words as the shell split them.
TEST_F(Completion, TabOnATerminal) {
  struct Case {
    std::string typed;  // "\t" is the Tab key
    std::string want;   // printf's output
  };
  const Case cases[] = {
      {"vorl describe w\tZ", "[vorl][describe][webapp-a1][Z]"},
      {"vorl cp ./x w\tZ", "[vorl][cp][./x][webapp-a1:Z]"},
      {"vorl server switch s\tZ", std::string("[vorl][server][switch][") + kSpare + "][Z]"},
      {"vorl ls --server=s\tZ", std::string("[vorl][ls][--server=") + kSpare + "][Z]"},
  };
  for (Shell s : {Shell::Bash, Shell::Zsh}) {
    testsupport::PtyOptions o;
    o.env = home.Env({{"PATH", home.Home() + "/bin:/usr/bin:/bin"}, {"TERM", "xterm"}});
    o.cwd = home.Home() + "/work";
    std::string setup;
    if (s == Shell::Bash) {
      o.argv = {"/bin/bash", "--norc", "--noprofile", "-i"};
      setup = "source '" + script(s) + "'";
    } else {
      o.argv = {"/usr/bin/zsh", "-f", "-i"};
      setup = "autoload -Uz compinit && compinit -u -D && source '" + script(s) + "'";
    }
    testsupport::PtyProcess sh(o);
    sh.Write(setup + "; echo RE''ADY\r");
    ASSERT_TRUE(sh.WaitFor("READY\n")) << name(s) << ": " << sh.Text();
    for (const auto& c : cases) {
      sh.Mark();
      sh.Write(c.typed);
      sh.Write("\x01printf '[%s]' \r");
      EXPECT_TRUE(sh.WaitFor(c.want, std::chrono::seconds(10))) << name(s) << ": " << sh.Text();
    }
    sh.Write("exit\r");
    sh.Wait(std::chrono::seconds(5));
  }
}

TEST_F(Completion, ASlowServerGivesNothingWithinTheLimit) {
  // The server answers after 4 s; a completion that waited for it would
  // outlast the run's limit.
  standin->SetLatency(std::chrono::seconds(4));
  for (Shell s : kShells) {
    auto r = complete(s, "vorl describe ", std::chrono::milliseconds(3500));
    EXPECT_FALSE(r.timedOut) << name(s);
    EXPECT_EQ(r.out, "") << name(s);
    EXPECT_EQ(r.err, "") << name(s);
  }
  standin->SetLatency(std::chrono::milliseconds(0));
}

TEST_F(Completion, WritesNothingAndAsksOnlyForTheList) {
  const auto before = snapshot();
  const std::string config = before.at(testsupport::ConfigPath(home));
  for (const char* line : {"vorl describe ", "vorl server switch ", "vorl --server nowhere.example stop ",
                           "vorl cp w", "vorl tunnel webapp-a1 "})
    complete(Shell::Bash, line);
  standin->SetFailure("GET /api/v1/vorls", 401);  // an expired token changes nothing either
  complete(Shell::Fish, "vorl describe ");

  EXPECT_EQ(snapshot(), before);
  std::ifstream f(testsupport::ConfigPath(home), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), config);
  // No server-list sync, no update check: the listing is all it asked for.
  for (const auto& r : standin->Requests()) EXPECT_EQ(r.method + " " + r.path, "GET /api/v1/vorls");
  // describe, cp and the failed describe; server names, an unknown server
  // and the daemon's ports need no request.
  EXPECT_EQ(testsupport::CountRequests(standin, "GET", "/api/v1/vorls"), 3);
}

TEST_F(Completion, WithoutAConfigurationNothingIsOfferedOrCreated) {
  fs::remove_all(home.ConfigHome() + "/vorl");
  for (Shell s : kShells)
    for (const char* line : {"vorl describe ", "vorl server switch ", "vorl cp w"}) {
      auto r = complete(s, line);
      EXPECT_EQ(r.out, "") << name(s) << ": " << line;
      EXPECT_EQ(r.err, "") << name(s) << ": " << line;
    }
  EXPECT_FALSE(fs::exists(home.ConfigHome() + "/vorl"));
  EXPECT_TRUE(standin->Requests().empty());
}

TEST_F(Completion, TunnelPortsFromTheDaemon) {
  if (!g_inNamespace) GTEST_SKIP() << "no private network namespace: " << netns::PrivateNetworkError();
  for (Shell s : kShells)
    EXPECT_EQ(complete(s, "vorl tunnel webapp-a1 ").out, "") << name(s) << ": no daemon";

  std::string log;
  core::Output out([&](std::string_view) {}, [&](std::string_view) {});
  daemon::Options o;
  o.pollInterval = std::chrono::milliseconds(50);
  o.watchSignals = false;
  daemon::Daemon d({{standin.HostPort(), std::make_shared<api::Client>(standin.URL(), standin.Token())}}, o,
                   out, [](std::string_view) {});
  std::thread runner([&] { (void)d.Run(); });
  struct Stop {
    daemon::Daemon& d;
    std::thread& t;
    ~Stop() {
      d.Shutdown();
      t.join();
    }
  } stop{d, runner};
  ASSERT_TRUE(d.WaitListening(std::chrono::seconds(5)));
  for (int i = 0; i < 500 && d.state().GetVorls().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"vorl tunnel webapp-a1 ", "3000\n5432\n"},
      {"vorl tunnel webapp-a1 5", "5432\n"},
      {"vorl tunnel api-b2 ", ""},                            // no open ports
      {"vorl --server spare.example tunnel webapp-a1 ", ""},  // the daemon saw it on another server
  };
  for (Shell s : kShells)
    for (const auto& c : cases) {
      auto r = complete(s, c.line);
      EXPECT_EQ(r.out, c.want) << name(s) << ": " << c.line;
      EXPECT_EQ(r.err, "") << name(s) << ": " << c.line;
    }
}

}  // namespace
}  // namespace vorl
