// Caddy steps on the recording fake: the install commands and where they
// stop, the Caddyfile written only when it changes (and Caddy restarted only
// then), the HTTPS readiness wait with its journal scan, limit and
// cancellation, and the Caddyfile text, byte for byte and as Caddy itself
// reads it (`caddy validate` on a file in a temporary directory).
#include "steps/caddy.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/strings.h"
#include "remote/run_step.h"
#include "ssh/file_commands.h"
#include "support/fake_remote_runner.h"
#include "support/sshd.h"
#include "support/step_log.h"

namespace vorl::steps {
namespace {

using namespace std::chrono_literals;
using sshtest::FakeCall;
using sshtest::FakeRemoteRunner;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

// A fake host and a step log; the lines come without their time stamps.
struct Env : test::StepLog {
  FakeRemoteRunner fake;
  std::vector<std::string> logLines() const { return Lines(); }
};

// Fills the output in the order standard output, standard error, exit code, so a bare ok() is a
// command that printed nothing and succeeded.
ssh::CommandOutput ok(std::string out = "") { return {std::move(out), "", 0}; }
// The text goes to standard error here, because that is the stream the steps quote in their error
// messages; see the restart case in the Errors table.
ssh::CommandOutput exitWith(int code, std::string err = "") { return {"", std::move(err), code}; }

// curl prints only the status code: the body goes to /dev/null and -w writes the number, which is
// 000 when no HTTP response came back. The string has to equal the step's command character for
// character, since the tests compare recorded commands with it.
const std::string kProbe = "curl -s -o /dev/null -w '%{http_code}' https://vorl.example.com/ 2>/dev/null";
const std::string kJournal = "journalctl -u caddy --since '5 seconds ago' --no-pager -q 2>/dev/null";
// Built with the same helpers as the step uses, so a change to the quoting or to the sudo wrapper
// moves both sides together.
const std::string kReadCaddyfile = remote::sudoWrap(ssh::ReadFileCommand("/etc/caddy/Caddyfile"));
// Three checks joined by &&: the snippet directory exists, the unit is enabled, the unit is
// active. One failing check makes the whole command fail, and an unchanged Caddyfile is then
// deployed again.
const std::string kRunning =
    "test -d /etc/caddy/conf.d && systemctl is-enabled --quiet caddy && systemctl is-active --quiet caddy";
// The directory is created before the restart because the Caddyfile imports from it, and && keeps
// Caddy from being restarted when an earlier part failed.
const std::string kDeploy =
    "sudo sh -c 'mkdir -p /etc/caddy/conf.d && systemctl enable caddy && systemctl restart caddy'";
// Polling every millisecond makes repeated probes quick, while the hour for progress lines and for
// the limit keeps both from occurring in tests that are not about them.
const HttpsWait kFast{.poll = 1ms, .progress = 1h, .limit = 1h};

// ---- Texts -------------------------------------------------------------------------------

TEST(CaddyfileText, ExactText) {
  // Both arguments show up once: the domain opens the site block and the port ends the
  // reverse_proxy line. Indentation is a tab, and a change of even one byte makes an installed
  // server's file count as different, which means a rewrite and a restart.
  EXPECT_EQ(CaddyfileText("vorl.example.com", 31225),
            "import /etc/caddy/conf.d/*.caddy\n"
            "\n"
            "vorl.example.com {\n"
            "\theader -Server\n"
            "\treverse_proxy localhost:31225\n"
            "}\n");
}

// Caddy reads the text as meant: the site, the header rule and the proxy to
// the port, with no snippet directory present.
TEST(CaddyfileText, CaddyValidatesIt) {
  // A machine without Caddy reports a skip, not a failure; the exact text is still checked by the
  // test above.
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "caddy is not installed";
  struct Case {
    std::string domain;
    int port;
  };
  // The second pair has a hyphen, a digit and another port, so a domain or port fixed in the text
  // would be noticed.
  for (const auto& c : {Case{"vorl.example.com", 31225}, Case{"ingress.dev-1.example.org", 8080}}) {
    SCOPED_TRACE(c.domain);
    sshtest::TempDir dir;
    const std::string file = dir.file("Caddyfile");
    sshtest::WriteText(file, CaddyfileText(c.domain, c.port), 0644);
    // Caddy keeps its state under HOME and the XDG directories: a temp dir.
    auto r = sshtest::RunProgram({"env", "HOME=" + dir.path(), "XDG_DATA_HOME=" + dir.path(),
                                  "XDG_CONFIG_HOME=" + dir.path(), "/usr/bin/caddy", "validate", "--config",
                                  file, "--adapter", "caddyfile"});
    // Two separate questions: whether the program could be run at all, and then what exit code it
    // gave. Reading r->status without the first check would use a result that is not there.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status.code, 0) << r->out << r->err;
    // Both streams are joined so that the check does not depend on which one Caddy writes the
    // message to.
    EXPECT_THAT(r->out + r->err, HasSubstr("Valid configuration"));

    // The adapted JSON holds the domain and the upstream.
    auto adapted = sshtest::RunProgram(
        {"env", "HOME=" + dir.path(), "/usr/bin/caddy", "adapt", "--config", file, "--adapter", "caddyfile"});
    ASSERT_TRUE(adapted) << adapted.error().message();
    // The closing bracket right after the domain matters: it shows that the site has this one host
    // and no second one.
    EXPECT_THAT(adapted->out, HasSubstr("\"host\":[\"" + c.domain + "\"]"));
    EXPECT_THAT(adapted->out, HasSubstr("\"dial\":\"localhost:" + std::to_string(c.port) + "\""));
    // The line "header -Server" turns up in the JSON as a delete list, which shows Caddy took the
    // minus sign as removal and not as part of a header name.
    EXPECT_THAT(adapted->out, HasSubstr("\"delete\":[\"Server\"]"));
  }
}

// The domain is pasted into the Caddyfile as it is, so a space, brace or newline in it could open
// another site block. The table pairs accepted names with near misses, down to the label length:
// 63 characters pass and 64 do not.
TEST(ValidCaddyDomain, Table) {
  struct Case {
    std::string domain;
    bool want;
  };
  for (const auto& c : {
           Case{"vorl.example.com", true},
           Case{"a-b.c1.example", true},
           Case{"xn--bcher-kva.example", true},
           Case{"localhost", false},  // one label: no public certificate
           Case{"", false},
           Case{"-a.example.com", false},
           Case{"a-.example.com", false},
           Case{"a..example.com", false},
           Case{"example.com.", false},
           Case{"vorl.example.com {\n\trespond hi\n}\nx.example.com", false},  // would add a site
           Case{"a.example.com;reboot", false},
           Case{"a.example.com/x", false},
           Case{"*.example.com", false},
           Case{std::string(64, 'a') + ".com", false},
           Case{std::string(63, 'a') + ".com", true},
       })
    EXPECT_EQ(ValidCaddyDomain(c.domain), c.want) << c.domain;
}

// The result is the known text in its own spelling, not the journal's: "nxdomain looking up A"
// gives "NXDOMAIN", and "Too Many Certificates Already Issued" comes back in lower case. A journal
// with both "DNS problem" and "NXDOMAIN" gives the single answer "DNS problem".
TEST(FindACMEError, FirstListedTextWins) {
  struct Case {
    const char* journal;
    // No value means that the journal holds no known error, so the wait may go on.
    std::optional<std::string> want;
  };
  for (
      const auto& c : {
          Case{
              R"({"level":"error","msg":"could not get certificate","error":"HTTP 429 urn:ietf:params:acme:error:rateLimited"})",
              "rateLimited"},
          Case{"DNS problem: NXDOMAIN looking up A for vorl.example.com", "DNS problem"},
          Case{"nxdomain looking up A", "NXDOMAIN"},
          Case{"Too Many Certificates Already Issued for example.com",
               "too many certificates already issued"},
          Case{"403 urn:ietf:params:acme:error:unauthorized: Invalid response", "unauthorized"},
          Case{"CAA record for example.com prevents issuance", "CAA record"},
          Case{"no valid DNS records", "no valid DNS"},
          Case{"certificate obtained successfully", std::nullopt},
          Case{"", std::nullopt},
      })
    EXPECT_EQ(FindACMEError(c.journal), c.want) << c.journal;
}

// ---- InstallCaddy ------------------------------------------------------------------------

TEST(InstallCaddy, SkipsWhenPresent) {
  // No answer is set for `which caddy`, so the fake's default applies, which counts as success and
  // means that Caddy is present.
  Env e;
  std::vector<std::string> lines;
  ASSERT_TRUE(InstallCaddy({}, e.fake, e.log, [&](std::string_view l) { lines.emplace_back(l); }));
  EXPECT_THAT(e.fake.Commands(), ElementsAre("which caddy"));
  EXPECT_THAT(e.logLines(), ElementsAre("[STEP] Install Caddy", "[INFO] Caddy already installed, skipping"));
}

TEST(InstallCaddy, RepositoryThenPackage) {
  Env e;
  // A failing `which` is what sends the step down the install path.
  e.fake.On("which caddy", exitWith(1));
  // The answer ends in a newline, yet the callback is expected to receive the line without it, as
  // checked further down.
  e.fake.OnContains("apt-get install -y caddy", {"Setting up caddy (2.6.2) ...\n", "", 0});
  std::vector<std::string> lines;
  ASSERT_TRUE(InstallCaddy({}, e.fake, e.log, [&](std::string_view l) { lines.emplace_back(l); }));
  const auto cmds = e.fake.Commands();
  // Stops the test here if the count is wrong, because the lines below index into the vector up to
  // 5.
  ASSERT_EQ(cmds.size(), 6u);
  EXPECT_EQ(cmds[1], "sudo apt-get install -y debian-keyring debian-archive-keyring apt-transport-https");
  // The odd quoting is a single quote inside the single-quoted `sh -c` argument: '\'' closes the
  // string, adds an escaped quote and opens it again.
  EXPECT_THAT(cmds[2],
              HasSubstr("curl -1sLf '\\''https://dl.cloudsmith.io/public/caddy/stable/gpg.key'\\''"));
  // --batch and --yes keep gpg from asking whether to overwrite an existing file, a question
  // nobody could answer in a remote command.
  EXPECT_THAT(cmds[2], HasSubstr("gpg --batch --yes --dearmor"));
  EXPECT_THAT(cmds[2], HasSubstr("/usr/share/keyrings/caddy-stable-archive-keyring.gpg"));
  EXPECT_THAT(cmds[3], HasSubstr("https://dl.cloudsmith.io/public/caddy/stable/debian.deb.txt"));
  EXPECT_THAT(cmds[3], HasSubstr("/etc/apt/sources.list.d/caddy-stable.list"));
  EXPECT_EQ(cmds[4], "sudo apt-get update");
  // The variable stands after sudo so that it is set for apt-get itself; sudo normally resets the
  // caller's environment.
  EXPECT_EQ(cmds[5], "sudo DEBIAN_FRONTEND=noninteractive apt-get install -y caddy");
  EXPECT_THAT(lines, Contains("Setting up caddy (2.6.2) ..."));
  EXPECT_THAT(e.logLines(), Contains("[INFO] Caddy already installed, skipping").Times(0));
}

TEST(InstallCaddy, StopsAtTheFirstFailure) {
  Env e;
  e.fake.On("which caddy", exitWith(1));
  // Matches the third command, the key download. The three recorded commands are then `which
  // caddy`, the prerequisite packages and this one.
  e.fake.OnContains("gpg.key", exitWith(6));
  auto st = InstallCaddy({}, e.fake, e.log, [](std::string_view) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "installing Caddy: exit code 6");
  EXPECT_EQ(e.fake.Commands().size(), 3u);  // nothing after the key
  EXPECT_THAT(e.logLines(), Contains(::testing::StartsWith("[FAIL] Install Caddy (")));
}

// The key and list commands, run by sh on this machine against a fake curl
// in a temp dir: a failed download fails the command and leaves no file.
TEST(InstallCaddy, FailedDownloadLeavesNoFile) {
  if (::access("/usr/bin/gpg", X_OK) != 0) GTEST_SKIP() << "gpg is not installed";
  Env e;
  e.fake.On("which caddy", exitWith(1));
  ASSERT_TRUE(InstallCaddy({}, e.fake, e.log, [](std::string_view) {}));
  const auto calls = e.fake.Calls();
  // Positions 2 and 3 are the key and the list command, in the order that RepositoryThenPackage
  // checks.
  for (int i : {2, 3}) {
    // The command as sh runs it, with the absolute paths moved into the dir.
    sshtest::TempDir dir;
    std::string cmd = calls[i].command;
    // This prefix is exactly 12 characters long, which the substr below relies on.
    ASSERT_TRUE(cmd.starts_with("sudo sh -c '"));
    // Undoes the sudo wrapper: skipping 12 characters drops the prefix, and the length of size
    // minus 13 also drops the closing quote. Each '\'' then becomes a plain quote again, leaving
    // the script that the inner sh would see.
    cmd = core::ReplaceAll(cmd.substr(12, cmd.size() - 13), "'\\''", "'");
    cmd = core::ReplaceAll(cmd, "/usr/share/keyrings/", dir.path() + "/");
    cmd = core::ReplaceAll(cmd, "/etc/apt/sources.list.d/", dir.path() + "/");
    std::filesystem::create_directories(dir.file("bin"));
    // Prints some output before it fails, as a broken transfer does. A command that looked only at
    // whether data arrived, or took only gpg's exit code, would pass over this failure.
    sshtest::WriteText(dir.file("bin/curl"), "#!/bin/sh\necho partial\nexit 56\n", 0755);
    // The temporary bin directory comes first in PATH, so sh finds the fake curl before a real
    // one, while gpg still comes from the system. GNUPGHOME keeps gpg away from the user's own
    // keyring.
    auto r = sshtest::RunProgram({"env", "PATH=" + dir.path() + "/bin:/usr/bin:/bin", "HOME=" + dir.path(),
                                  "GNUPGHOME=" + dir.path(), "sh", "-c", cmd});
    ASSERT_TRUE(r) << r.error().message();
    // curl's own code has to come through unchanged, not the code of a later command in the
    // script.
    EXPECT_EQ(r->status.code, 56) << cmd << "\n" << r->err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("caddy-stable-archive-keyring.gpg"))) << cmd;
    // The partial file under its temporary name has to be gone too, not only the final one.
    EXPECT_FALSE(std::filesystem::exists(dir.file("caddy-stable-archive-keyring.gpg.part"))) << cmd;
    EXPECT_FALSE(std::filesystem::exists(dir.file("caddy-stable.list"))) << cmd;
    EXPECT_FALSE(std::filesystem::exists(dir.file("caddy-stable.list.part"))) << cmd;
  }
}

// ---- ConfigureCaddy ----------------------------------------------------------------------

TEST(ConfigureCaddy, WritesRestartsAndWaits) {
  Env e;
  // A Caddyfile that cannot be read counts as different, so the step goes on to write it.
  e.fake.On(kReadCaddyfile, exitWith(1, "cat: /etc/caddy/Caddyfile: No such file or directory"));
  e.fake.On(kProbe, ok("200"));
  ASSERT_TRUE(ConfigureCaddy({}, e.fake, e.log, "vorl.example.com", 31225, kFast));
  const auto calls = e.fake.Calls();
  // Read, write, restart, probe. The check whether Caddy is running is absent, since a changed
  // file needs the restart either way.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].command, kReadCaddyfile);
  EXPECT_EQ(calls[1].kind, FakeCall::Kind::RunStreamWithStdin);
  // The write command carries the content's size, while the content itself travels on standard
  // input.
  EXPECT_EQ(calls[1].command,
            remote::sudoWrap(ssh::WriteFileCommand(
                "/etc/caddy/Caddyfile", CaddyfileText("vorl.example.com", 31225).size(), 0644, "root:root")));
  EXPECT_EQ(calls[1].input, CaddyfileText("vorl.example.com", 31225));
  EXPECT_EQ(calls[2].command, kDeploy);
  EXPECT_EQ(calls[3].command, kProbe);
  const auto lines = e.logLines();
  EXPECT_EQ(lines.front(), "[STEP] Configure Caddy");
  EXPECT_THAT(lines, Contains(::testing::StartsWith("[DONE] Deploy Caddyfile (")));
  EXPECT_THAT(lines, Contains("[INFO] Waiting for Let's Encrypt certificate..."));
  // The first probe already succeeds, so the elapsed time, counted in whole seconds, is 0.
  EXPECT_EQ(lines.back(), "[INFO] Certificate ready after 0s");
}

TEST(ConfigureCaddy, SecondRunWritesAndRestartsNothing) {
  Env e;
  e.fake.On(kReadCaddyfile, ok(CaddyfileText("vorl.example.com", 31225)));
  e.fake.On(kProbe, ok("200"));
  ASSERT_TRUE(ConfigureCaddy({}, e.fake, e.log, "vorl.example.com", 31225, kFast));
  // The probe still runs when nothing was changed: an untouched file does not prove that the
  // certificate is there.
  EXPECT_THAT(e.fake.Commands(), ElementsAre(kReadCaddyfile, kRunning, kProbe));
  EXPECT_THAT(e.logLines(), Contains("[INFO] Caddyfile unchanged and Caddy running, skipping restart"));
}

TEST(ConfigureCaddy, UnchangedFileButCaddyStoppedIsRestarted) {
  Env e;
  e.fake.On(kReadCaddyfile, ok(CaddyfileText("vorl.example.com", 31225)));
  // systemctl is-active exits with 3 for a unit that is not running.
  e.fake.On(kRunning, exitWith(3));
  e.fake.On(kProbe, ok("200"));
  ASSERT_TRUE(ConfigureCaddy({}, e.fake, e.log, "vorl.example.com", 31225, kFast));
  EXPECT_THAT(e.fake.Commands(), ElementsAre(kReadCaddyfile, kRunning, kDeploy, kProbe));
}

TEST(ConfigureCaddy, Errors) {
  struct Case {
    const char* what;
    std::string domain;
    std::function<void(FakeRemoteRunner&)> setup;
    std::string want;
    // How many commands were sent before the step gave up, which shows where it stopped: 0 for a
    // domain refused up front, 2 for read and write, 3 with the restart, 5 with one probe and one
    // journal scan.
    size_t commands;
  };
  const std::vector<Case> cases = {
      {"domain that would change the file", "a.example.com {\n}\nb.example.com", [](FakeRemoteRunner&) {},
       "invalid domain \"a.example.com {\\n}\\nb.example.com\"", 0},
      {"write fails", "vorl.example.com", [](FakeRemoteRunner& f) { f.OnContains("mktemp", exitWith(1)); },
       "writing Caddyfile: writing /etc/caddy/Caddyfile: exit code 1", 2},
      {"restart fails", "vorl.example.com",
       [](FakeRemoteRunner& f) {
         // The message in the expected error has no trailing newline, so the step trims what the
         // command printed.
         f.On(kDeploy, exitWith(1, "Job for caddy.service failed because the control process exited.\n"));
       },
       "configuring Caddy: exit code 1: Job for caddy.service failed because the control process exited.", 3},
      {"certificate refused", "vorl.example.com",
       [](FakeRemoteRunner& f) {
         f.On(kProbe, ok("000"));
         f.On(kJournal, ok("acme: error: 429 urn:ietf:params:acme:error:rateLimited\n"));
       },
       "waiting for HTTPS certificate: ACME certificate error: rateLimited (check 'journalctl -u caddy' on "
       "the server for details)",
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env e;
    // Sends the cases with a valid domain down the write path. It is set before the case's own
    // answers, which add the failure under test.
    e.fake.On(kReadCaddyfile, exitWith(1));
    c.setup(e.fake);
    auto st = ConfigureCaddy({}, e.fake, e.log, c.domain, 31225, kFast);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(e.fake.Commands().size(), c.commands);
  }
}

// ---- WaitForHTTPS ------------------------------------------------------------------------

TEST(WaitForHTTPS, AnyStatusCodeIsReady) {
  Env e;
  // The count limits this answer to two uses; after that the next answer for the same command
  // applies.
  e.fake.On(kProbe, ok("000"), 2);  // no connection yet, twice
  e.fake.On(kProbe, ok("502"));
  ASSERT_TRUE(WaitForHTTPS({}, e.fake, e.log, "vorl.example.com", kFast));
  // Each probe that is not ready is followed by a journal scan, and the ready one ends the wait
  // without a scan. A 502 is enough because curl verifies the certificate before it gets any
  // status, so only the proxied service is missing.
  EXPECT_THAT(e.fake.Commands(), ElementsAre(kProbe, kJournal, kProbe, kJournal, kProbe));
}

TEST(WaitForHTTPS, EmptyOrFailedProbeIsNotReady) {
  Env e;
  e.fake.On(kProbe, ok(""), 1);
  e.fake.On(kProbe, {"200", "", 7}, 1);  // exit code wins over the text
  // The trailing newline must not keep the code from being recognised.
  e.fake.On(kProbe, ok("200\n"));
  ASSERT_TRUE(WaitForHTTPS({}, e.fake, e.log, "vorl.example.com", kFast));
  // Three probes with a journal scan after each of the first two.
  EXPECT_EQ(e.fake.Commands().size(), 5u);
}

TEST(WaitForHTTPS, ProgressLinesAndLimit) {
  Env e;
  e.fake.On(kProbe, ok("000"));
  // With a progress interval of zero a waiting line is due at once, and the 30 ms limit then ends
  // a wait whose probe never succeeds. The patterns below take any number of seconds, as the time
  // spent depends on the machine.
  auto st =
      WaitForHTTPS({}, e.fake, e.log, "vorl.example.com", {.poll = 5ms, .progress = 0ms, .limit = 30ms});
  ASSERT_FALSE(st);
  EXPECT_THAT(
      st.error().message(),
      MatchesRegex(
          R"(no certificate after [0-9]+s \(check 'journalctl -u caddy' on the server for details\))"));
  EXPECT_THAT(e.logLines(),
              Contains(MatchesRegex(R"(\[INFO\] Still waiting for certificate\.\.\. \([0-9]+s elapsed\))")));
}

TEST(WaitForHTTPS, CancellationEndsTheWait) {
  Env e;
  e.fake.On(kProbe, ok("000"));
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancels from a second thread because the test's own thread is blocked inside WaitForHTTPS,
  // whose pause between polls is a whole hour here.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = WaitForHTTPS(ctx, e.fake, e.log, "vorl.example.com", {.poll = 1h, .progress = 1h, .limit = 1h});
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that was not joined would terminate the whole program.
  canceller.join();
  ASSERT_FALSE(st);
  // The cause can still be identified behind the added text "interrupted after", so callers can
  // tell a cancellation from a timeout.
  EXPECT_TRUE(st.error().Is(core::ErrCanceled()));
  EXPECT_THAT(st.error().message(), MatchesRegex("interrupted after [0-9]+s: context canceled"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // did not sleep the hour
}

}  // namespace
}  // namespace vorl::steps
