// Tailscale steps on the recording fake: the readers of the status text,
// the serve consent detection and its messages, the operator and serve
// steps skipping what is set already, the authentication wait's limit,
// reminders and cancellation, and the connecting step handing over the
// login URL from `tailscale up`.
#include "steps/tailscale.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/strings.h"
#include "remote/run_step.h"
#include "support/fake_remote_runner.h"
#include "support/sshd.h"
#include "support/step_log.h"

namespace vorl::steps {
namespace {

using namespace std::chrono_literals;
using sshtest::FakeAnswer;
using sshtest::FakeRemoteRunner;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A fake host and a step log; the lines come without their time stamps.
struct Env : test::StepLog {
  // Each test scripts its answers here and reads the recorded commands back. A command without a
  // rule is answered with exit code 0 and no output, and several tests rely on that: an unscripted
  // `which tailscale` reads as installed, and unscripted prefs read as nothing set yet.
  FakeRemoteRunner fake;
  std::vector<std::string> logLines() const { return Lines(); }
};

// The braces fill standard output, standard error and exit code in that order. exitWith puts its
// text in the second place, so a failing command has no standard output.
ssh::CommandOutput ok(std::string out = "") { return {std::move(out), "", 0}; }
ssh::CommandOutput exitWith(int code, std::string err = "") { return {"", std::move(err), code}; }

// The tests compare commands as whole strings, so a change of a step's quoting or redirection has
// to be repeated in these constants. This plain form comes first when the FQDN is read; the sudo
// form below is its fallback and the form the other steps use.
const std::string kStatus = "tailscale status --json 2>/dev/null";
const std::string kSudoStatus = "sudo sh -c 'tailscale status --json 2>/dev/null'";
// The name ends with the root dot of DNS, as in `vorl-1.tail0a1b2.ts.net.`; the readers are
// expected to return it without that dot.
const std::string kRunning =
    "{\n  \"BackendState\": \"Running\",\n  \"Self\": {\n    \"HostName\": \"vorl-1\",\n    \"DNSName\": "
    "\"vorl-1.tail0a1b2.ts.net.\"\n  }\n}\n";
// Logged out, the host name is still present while DNSName is empty, so the presence of either key
// alone must not count as connected.
const std::string kNeedsLogin =
    "{\n  \"BackendState\": \"NeedsLogin\",\n  \"Self\": {\n    \"HostName\": \"vorl-1\",\n    \"DNSName\": "
    "\"\"\n  }\n}\n";
// The shell writes its own pid and then `exec` puts tailscale in its place under the same pid.
// Without `exec` the file would name the shell, and the stop command's look at the process's
// command line would be reading the wrong process.
const std::string kUp =
    "sudo sh -c 'echo $$ > /run/vorl-tailscale-up.pid && exec tailscale up --force-reauth "
    "--accept-risk=lose-ssh'";
const std::string kPrefs = "sudo sh -c 'tailscale debug prefs 2>/dev/null'";
const std::string kServeStatus = "sudo tailscale serve status --json";
// The pid file differs from the one of `tailscale up`, so stopping one command cannot end the
// other.
const std::string kServe =
    "sudo sh -c 'echo $$ > /run/vorl-tailscale-serve.pid && exec tailscale serve --bg 31225'";
// Ends what a pid file names if it still runs tailscale, and removes the file.
std::string stopCommand(const std::string& pidFile) {
  // The pid is read before the file is removed. The grep on /proc guards against a pid that has
  // since gone to another program. After the kill the loop looks up to 50 times, 0.1 s apart, so
  // about 5 s at most, and the closing `true` gives exit code 0 even when there was nothing to
  // stop.
  return "sudo sh -c 'p=$(cat " + pidFile + " 2>/dev/null); rm -f " + pidFile +
         "; if [ -n \"$p\" ] && grep -qa tailscale /proc/$p/cmdline 2>/dev/null; then kill $p 2>/dev/null; "
         "for i "
         "in $(seq 50); do kill -0 $p 2>/dev/null || break; sleep 0.1; done; fi; true'";
}
const std::string kStopUp = stopCommand("/run/vorl-tailscale-up.pid");
const std::string kStopServe = stopCommand("/run/vorl-tailscale-serve.pid");

// Polling every millisecond keeps the tests quick, while the limits of a second or more are there
// to end a test that hangs. The reminder is an hour away, so none is logged unless a test lowers
// it.
const TailscaleTimings kFast{.status = 1s,
                             .command = 1s,
                             .settle = 0ms,
                             .loginURL = 1s,
                             .authPoll = 1ms,
                             .authStatus = 1s,
                             .reminder = 1h,
                             .authLimit = 5s};

// ---- Readers -----------------------------------------------------------------------------

TEST(TailscaleReady, RunningWithAName) {
  struct Case {
    const char* what;
    std::string status;
    bool want;
  };
  // Both conditions are needed: state Running and a name that is not empty. The last cases but one
  // each meet just one of them. The compact case has no space after the colons, so the reader may
  // not depend on the layout of the JSON.
  for (const auto& c : {
           Case{"running", kRunning, true},
           Case{"compact", R"({"BackendState":"Running","Self":{"DNSName":"a.ts.net."}})", true},
           Case{"logged out", kNeedsLogin, false},
           Case{"running, name not yet known", R"({"BackendState": "Running", "Self": {"DNSName": ""}})",
                false},
           Case{"named, starting", R"({"BackendState": "Starting", "Self": {"DNSName": "a.ts.net."}})",
                false},
           Case{"no output", "", false},
       })
    EXPECT_EQ(TailscaleReady(c.status), c.want) << c.what;
}

TEST(ExtractTailscaleURL, Table) {
  struct Case {
    const char* line;
    const char* want;
  };
  for (const auto& c : {
           Case{"\thttps://login.tailscale.com/a/5imh057", "https://login.tailscale.com/a/5imh057"},
           Case{"To authenticate, visit https://login.tailscale.com/a/x1.",
                "https://login.tailscale.com/a/x1"},
           Case{"(see https://login.tailscale.com/f/serve?node=n1),",
                "https://login.tailscale.com/f/serve?node=n1"},
           Case{"at https://a.example/x\"']}", "https://a.example/x"},
           Case{"\"https://quoted.example/\"", ""},  // the field begins with the quote
           Case{"https:// then https://b.example", "https://b.example"},
           Case{"only https://", ""},
           Case{"http://plain.example/", ""},
           Case{"", ""},
       })
    EXPECT_EQ(extractTailscaleURL(c.line), c.want) << c.line;
}

TEST(IsTailscaleServeConsentOutput, Table) {
  struct Case {
    const char* line;
    bool want;
  };
  // One line is judged at a time. "Serve is not enabled on your tailnet." is not enough by itself,
  // nor is MagicDNS without HTTPS, nor just any https URL: the host's own address is part of
  // normal output and must not be taken for a request for consent.
  for (const auto& c : {
           Case{"https://login.tailscale.com/f/serve?node=n1", true},
           Case{"Enable MagicDNS and HTTPS for your tailnet", true},
           Case{"HTTPS certificates are not enabled", true},
           Case{"Please Enable HTTPS in the admin panel", true},
           Case{"turn on HTTPS first", true},
           Case{"Tailscale needs your consent", true},
           Case{"Serve is not enabled on your tailnet.", false},
           Case{"Available within your tailnet:", false},
           Case{"https://vorl-1.tail0a1b2.ts.net/", false},
           Case{"MagicDNS is on", false},
       })
    EXPECT_EQ(isTailscaleServeConsentOutput(c.line), c.want) << c.line;
}

TEST(FindPeerByHostName, Table) {
  // The searched host is the second peer, so a reader that took the first DNSName in the list
  // would answer with the laptop's. Self stands before the peers and has to be left out, or a host
  // would be reported as its own duplicate.
  const std::string status = R"({
  "Self": {"HostName": "vorl-2", "DNSName": "vorl-2.tail0a1b2.ts.net."},
  "Peer": {
    "nodekey:1": {"HostName": "laptop", "DNSName": "laptop.tail0a1b2.ts.net."},
    "nodekey:2": {"HostName": "vorl-1", "DNSName": "vorl-1.tail0a1b2.ts.net."}
  }
})";
  struct Case {
    const char* what;
    std::string status;
    std::string name;
    std::string want;
  };
  // 600 characters of filler push DNSName beyond the distance the reader looks ahead of a host
  // name. The peer still counts as found, and its host name is returned in place of the DNS name.
  const std::string farDNS = R"({"Peer": {"k": {"HostName": "vorl-1", "X": ")" + std::string(600, 'x') +
                             R"(", "DNSName": "far."}}})";
  // An empty result means no such peer, so the fallback to the host name matters: a match without
  // a usable DNSName must not look like no match. Text that cannot be read, such as the number 5
  // as a host name or a value without its closing quote, is passed over.
  const std::vector<Case> cases = {
      {"matched without regard to case", status, "VORL-1", "vorl-1.tail0a1b2.ts.net"},
      {"first peer", status, "laptop", "laptop.tail0a1b2.ts.net"},
      {"Self is not a peer", status, "vorl-2", ""},
      {"no such peer", status, "desk", ""},
      {"no peer list", R"({"Self": {"HostName": "vorl-1"}})", "vorl-1", ""},
      {"DNSName too far away: the host name", farDNS, "vorl-1", "vorl-1"},
      {"malformed host name skipped",
       R"({"Peer": {"a": {"HostName": 5, "HostName": "vorl-1", "DNSName": "v."}}})", "vorl-1", "v"},
      {"unterminated value", R"({"Peer": {"a": {"HostName": "vorl-1)", "vorl-1", ""},
      {"empty name", status, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FindPeerByHostName(c.status, c.name), c.want) << c.what;
}

TEST(ServesPort, Table) {
  const std::string served =
      R"({"TCP": {"443": {"HTTPS": true}}, "Web": {"vorl-1.ts.net:443": {"Handlers": {"/": {"Proxy": "http://127.0.0.1:31225"}}}}})";
  // The port has to match as a whole number: 3122 is the beginning of 31225, and 312250 begins
  // with it, and neither may count as served.
  EXPECT_TRUE(ServesPort(served, 31225));
  EXPECT_FALSE(ServesPort(served, 3122));
  EXPECT_FALSE(ServesPort(served, 312250));
  EXPECT_TRUE(ServesPort(R"({"Web": {"x": {"Handlers": {"/": {"Proxy":"http://localhost:8080"}}}}})", 8080));
  EXPECT_FALSE(ServesPort("{}", 31225));
  EXPECT_FALSE(ServesPort("", 31225));
}

// ---- Install, status, name ------------------------------------------------------------------

TEST(InstallTailscale, InstallsOrSkips) {
  {
    // `which tailscale` has no rule here, so it succeeds and the install is skipped after that
    // single command.
    Env e;
    ASSERT_TRUE(InstallTailscale({}, e.fake, e.log, [](std::string_view) {}));
    EXPECT_THAT(e.fake.Commands(), ElementsAre("which tailscale"));
    EXPECT_THAT(e.logLines(), Contains("[INFO] Tailscale already installed, skipping"));
  }
  Env e;
  // The install is matched by a part of its text because it is one long command. Its exit code 100
  // has to appear in the error unchanged.
  e.fake.On("which tailscale", exitWith(1));
  e.fake.OnContains("apt-get install -y tailscale", exitWith(100));
  auto st = InstallTailscale({}, e.fake, e.log, [](std::string_view) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "installing Tailscale: exit code 100");
  const auto cmds = e.fake.Commands();
  // The probe and one install command: key, source list, update and install go to the host
  // together, so one exit code speaks for all of them.
  ASSERT_EQ(cmds.size(), 2u);
  // `$c` stays as it is in the expected text, since it is a shell variable and gets its value on
  // the host.
  for (const char* part : {"https://pkgs.tailscale.com/stable/ubuntu/$c.noarmor.gpg",
                           "/usr/share/keyrings/tailscale-archive-keyring.gpg",
                           "https://pkgs.tailscale.com/stable/ubuntu/$c.tailscale-keyring.list",
                           "/etc/apt/sources.list.d/tailscale.list", "apt-get update",
                           "DEBIAN_FRONTEND=noninteractive apt-get install -y tailscale"})
    EXPECT_THAT(cmds[1], HasSubstr(part));
}

TEST(GetTailscaleFQDN, FallsBackToSudo) {
  Env e;
  // A user without the right to ask tailscaled gets an error from the plain command, so the same
  // question is put again through sudo before the step gives up.
  e.fake.On(kStatus, exitWith(1, "access denied"));
  e.fake.On(kSudoStatus, ok(kRunning));
  auto fqdn = GetTailscaleFQDN({}, e.fake);
  ASSERT_TRUE(fqdn) << fqdn.error().message();
  EXPECT_EQ(*fqdn, "vorl-1.tail0a1b2.ts.net");
  EXPECT_THAT(e.fake.Commands(), ElementsAre(kStatus, kSudoStatus));

  Env none;
  // Whichever of these two answers is read, it holds no name. Both commands exit with 0, so
  // success of the command is no proof of a name, and the step returns an error in place of an
  // empty string.
  none.fake.On(kStatus, ok(kNeedsLogin));
  none.fake.On(kSudoStatus, ok(""));
  auto err = GetTailscaleFQDN({}, none.fake);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "Tailscale FQDN is empty — is Tailscale connected?");
}

TEST(CheckTailnetDuplicateHostname, ReadsTheStatusAsRoot) {
  Env e;
  // Only the sudo form has a rule. Had the check used the plain form, it would have got empty
  // output and found no peer.
  e.fake.On(kSudoStatus,
            ok(R"({"Peer": {"k": {"HostName": "vorl-1", "DNSName": "vorl-1.tail0a1b2.ts.net."}}})"));
  EXPECT_EQ(CheckTailnetDuplicateHostname({}, e.fake, "VORL-1"), "vorl-1.tail0a1b2.ts.net");
  FakeRemoteRunner gone;
  gone.SetDefault(exitWith(0));
  // The rule matches every command and gives a transport error with no output. The function has no
  // error to return, so a check that could not be made gives the same empty string as a name that
  // is free.
  gone.When([](const std::string&) { return true; }, {ssh::CommandOutput{}, core::Error("gone"), false});
  EXPECT_EQ(CheckTailnetDuplicateHostname({}, gone, "vorl-1"), "");
}

// ---- Operator ----------------------------------------------------------------------------

TEST(SetupTailscaleOperator, SetsOnceAndSkipsAfter) {
  Env e;
  // The prefs have no rule and come back empty, which counts as not set, so the set command
  // follows the read.
  e.fake.On("sudo tailscale set --operator=vorl --auto-update", ok());
  ASSERT_TRUE(SetupTailscaleOperator({}, e.fake, e.log, "vorl"));
  EXPECT_THAT(e.fake.Commands(), ElementsAre(kPrefs, "sudo tailscale set --operator=vorl --auto-update"));
  EXPECT_THAT(e.logLines(), Contains("[INFO] stdout= stderr= exit=0"));

  struct Case {
    const char* what;
    std::string prefs;
    bool skips;
  };
  // Skipping needs both the right operator and `Apply` true inside the AutoUpdate object. The last
  // case has `Apply` true in a neighbouring object, which a plain text search would accept.
  for (const auto& c : {
           Case{"set", R"({"OperatorUser": "vorl", "AutoUpdate": {"Check": true, "Apply": true}})", true},
           Case{"compact", R"({"OperatorUser":"vorl","AutoUpdate":{"Check":true,"Apply":true}})", true},
           Case{"updates off", R"({"OperatorUser": "vorl", "AutoUpdate": {"Check": true, "Apply": false}})",
                false},
           Case{"another operator", R"({"OperatorUser": "ubuntu", "AutoUpdate": {"Apply": true}})", false},
           Case{"Apply outside AutoUpdate",
                R"({"OperatorUser": "vorl", "AutoUpdate": {}, "X": {"Apply": true}})", false},
       }) {
    SCOPED_TRACE(c.what);
    Env again;
    again.fake.On(kPrefs, ok(c.prefs));
    ASSERT_TRUE(SetupTailscaleOperator({}, again.fake, again.log, "vorl"));
    // One command is the read of the prefs alone; two are the read and the set.
    EXPECT_EQ(again.fake.Commands().size(), c.skips ? 1u : 2u);
  }
}

TEST(SetupTailscaleOperator, Errors) {
  Env e;
  // The line break at the end of the host's error text is trimmed, both in the error message and
  // in the log line.
  e.fake.On("sudo tailscale set --operator=vorl --auto-update", exitWith(1, "no such user\n"));
  auto st = SetupTailscaleOperator({}, e.fake, e.log, "vorl");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "setting Tailscale operator: exit code 1: no such user");
  EXPECT_THAT(e.logLines(), Contains("[INFO] stdout= stderr=no such user exit=1"));

  Env gone;
  // Here the command never gave an exit code, so the message says "running command" and the
  // transport's error where the case above has an exit code.
  gone.fake.When([](const std::string& c) { return c.starts_with("sudo tailscale set"); },
                 {ssh::CommandOutput{}, core::Error("connection lost"), false});
  auto st2 = SetupTailscaleOperator({}, gone.fake, gone.log, "vorl");
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), "setting Tailscale operator: running command: connection lost");

  // The user name becomes part of a shell command line, where `;` would begin a second command. It
  // is refused before the prefs are read, so the host sees nothing at all.
  Env bad;
  auto st3 = SetupTailscaleOperator({}, bad.fake, bad.log, "vorl; reboot");
  ASSERT_FALSE(st3);
  EXPECT_EQ(st3.error().message(), "setting Tailscale operator: invalid user name \"vorl; reboot\"");
  EXPECT_TRUE(bad.fake.Commands().empty());
}

// ---- Serve -------------------------------------------------------------------------------

TEST(SetupTailscaleServe, Outcomes) {
  struct Case {
    const char* what;
    FakeAnswer serve;
    std::string want;  // empty: success
  };
  // The first line alone does not count as a request for consent; the URL further down does. The
  // step therefore has to look through the whole output and not stop at the first line.
  const std::string consentOut =
      "Serve is not enabled on your tailnet.\nTo enable, visit:\n\n   "
      "https://login.tailscale.com/f/serve?node=n1\n";
  // A recognised request for consent takes the place of the exit code in the message. For other
  // failures the last six lines are quoted, trimmed and without blank ones: of l1 to l7, l1 is
  // dropped and `  l3  ` becomes `l3`. In the last case the answer never comes, so only the time
  // limit ends the call.
  const std::vector<Case> cases = {
      {"started", {ok("Serve started and running in the background.\n"), std::nullopt, false}, ""},
      {"consent with a URL",
       {{consentOut, "", 1}, std::nullopt, false},
       "Tailscale Serve needs HTTPS consent before it can continue. Open "
       "https://login.tailscale.com/f/serve?node=n1, enable MagicDNS and HTTPS certificates for the tailnet, "
       "then re-run 'vorl server install'"},
      {"consent without a URL",
       {{"HTTPS certificates are not enabled for this tailnet\n", "", 1}, std::nullopt, false},
       "Tailscale Serve needs HTTPS certificates enabled for this tailnet. Enable MagicDNS and HTTPS "
       "certificates in the Tailscale admin, then re-run 'vorl server install'"},
      {"exit code, last six lines",
       {{"l1\nl2\n\n  l3  \nl4\nl5\nl6\nl7\n", "", 2}, std::nullopt, false},
       "setting up Tailscale serve: exit code 2; last output: l2 | l3 | l4 | l5 | l6 | l7"},
      {"exit code, no output", {{"", "", 2}, std::nullopt, false}, "setting up Tailscale serve: exit code 2"},
      {"transport error",
       {ssh::CommandOutput{}, core::Error("connection lost"), false},
       "setting up Tailscale serve: starting command: connection lost"},
      {"time limit",
       {ssh::CommandOutput{}, std::nullopt, true},
       "setting up Tailscale serve timed out after 50ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env e;
    // An empty configuration serves no port, so the step goes on to the serve command.
    e.fake.On(kServeStatus, ok("{}"));
    e.fake.When([](const std::string& cmd) { return cmd == kServe; }, c.serve);
    TailscaleTimings t = kFast;
    // The limit is short because the last case waits it out in full, and its value appears in that
    // case's message.
    t.command = 50ms;
    auto st = SetupTailscaleServe({}, e.fake, e.log, 31225, t);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
    // The stop command follows in every case, success included, so no outcome leaves the pid file
    // or a waiting command behind.
    EXPECT_THAT(e.fake.Commands(), ElementsAre(kServeStatus, kServe, kStopServe));
  }
}

TEST(SetupTailscaleServe, SkipsWhenServed) {
  Env e;
  e.fake.On(kServeStatus,
            ok(R"({"Web": {"a:443": {"Handlers": {"/": {"Proxy": "http://127.0.0.1:31225"}}}}})"));
  ASSERT_TRUE(SetupTailscaleServe({}, e.fake, e.log, 31225));
  // Nothing was started, so there is nothing to stop and the status read stays the only command.
  EXPECT_THAT(e.fake.Commands(), ElementsAre(kServeStatus));
  EXPECT_THAT(e.logLines(), Contains("[INFO] Tailscale serve already publishes port 31225, skipping"));
}

// ---- Authentication ------------------------------------------------------------------------

TEST(WaitTailscaleAuth, PollsUntilConnected) {
  Env e;
  // This rule answers twice and is then used up, so the third poll reaches the Running rule below
  // it. The order of the two lines matters.
  e.fake.On(kSudoStatus, ok(kNeedsLogin), 2);
  e.fake.On(kSudoStatus, ok(kRunning));
  TailscaleTimings t = kFast;
  // With no time between reminders one is due while the login is still open, so the test sees it
  // without waiting.
  t.reminder = 0ms;
  ASSERT_TRUE(WaitTailscaleAuth({}, e.fake, e.log, "https://login.tailscale.com/a/x", t));
  EXPECT_THAT(e.fake.Commands(), ElementsAre(kSudoStatus, kSudoStatus, kSudoStatus));
  EXPECT_THAT(e.logLines(), Contains("[INFO] Still waiting for Tailscale authentication... Open: "
                                     "https://login.tailscale.com/a/x"));
  EXPECT_EQ(e.logLines().back(), "[INFO] Tailscale authenticated and connected");
}

TEST(WaitTailscaleAuth, LimitAndCancellation) {
  {
    Env e;
    e.fake.On(kSudoStatus, ok(kNeedsLogin));
    TailscaleTimings t = kFast;
    // The limit is far above the 1 ms between polls, so the number of polls depends on timing and
    // is not checked. The value itself appears in the message.
    t.authLimit = 20ms;
    auto st = WaitTailscaleAuth({}, e.fake, e.log, "", t);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "Tailscale authentication not completed after 20ms — re-run 'vorl server install' to continue");
    EXPECT_THAT(e.logLines(), Not(Contains(HasSubstr("Open:"))));  // no URL, no reminder
  }
  Env e;
  // The status command never answers. Together with the hour-long limits set below, this leaves
  // the cancellation as the only thing that can end the wait.
  e.fake.When([](const std::string& c) { return c == kSudoStatus; },
              {ssh::CommandOutput{}, std::nullopt, true});
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The thread gets its own copy of `cancel` and sleeps first, so that the wait has normally begun
  // when the cancellation comes.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  TailscaleTimings t = kFast;
  t.authStatus = 1h;
  t.authLimit = 1h;
  auto st = WaitTailscaleAuth(ctx, e.fake, e.log, "", t);
  // The join comes before the assertions: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable would terminate the whole program.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Tailscale authentication interrupted — re-run 'vorl server install' to continue");
  // The readable message must not hide the cause, so that a caller can still tell a cancellation
  // from a failure.
  EXPECT_TRUE(st.error().Is(core::ErrCanceled()));
}

TEST(ConnectTailscale, AlreadyConnected) {
  Env e;
  e.fake.On(kSudoStatus, ok(kRunning));
  // The callback fails the test if it is called: a host that is already connected has no login URL
  // to hand over.
  ASSERT_TRUE(ConnectTailscale(
      {}, e.fake, e.log, [](const std::string&) { FAIL(); }, kFast));
  EXPECT_THAT(e.fake.Commands(), ElementsAre(kSudoStatus));
  EXPECT_THAT(e.logLines(), ElementsAre("[STEP] Connect Tailscale", "[INFO] Tailscale already connected"));
}

TEST(ConnectTailscale, HandsOverTheLoginURL) {
  Env e;
  // The first of the two answers is for the check on entry, the second for the first poll after
  // `tailscale up`. The next poll then finds Running, which gives the three status reads in the
  // expected commands.
  e.fake.On(kSudoStatus, ok(kNeedsLogin), 2);
  e.fake.On(kSudoStatus, ok(kRunning));
  // The URL line has a tab before it and a tab and a space after it. The callback gets the bare
  // URL, while the log keeps the line as the host sent it.
  e.fake.On(kUp, ok("\nTo authenticate, visit:\n\n\thttps://login.tailscale.com/a/5imh057\t \n\nSuccess.\n"));
  std::vector<std::string> urls;
  ASSERT_TRUE(ConnectTailscale(
      {}, e.fake, e.log, [&](const std::string& u) { urls.push_back(u); }, kFast));
  EXPECT_THAT(urls, ElementsAre("https://login.tailscale.com/a/5imh057"));
  // The daemon is enabled and started before `tailscale up`, which needs it. The stop command
  // comes last, after the wait has seen the connection.
  EXPECT_THAT(e.fake.Commands(), ElementsAre(kSudoStatus, "sudo systemctl enable --now tailscaled", kUp,
                                             kSudoStatus, kSudoStatus, kStopUp));
  EXPECT_THAT(e.logLines(), Contains("[INFO] \thttps://login.tailscale.com/a/5imh057\t "));
  EXPECT_EQ(e.logLines().back(), "[INFO] Tailscale authenticated and connected");
}

TEST(ConnectTailscale, LoginCommandFailing) {
  Env e;
  // This answer never changes, so the failure of the login command has to end the step by itself;
  // polling on would end with the message of the authentication limit.
  e.fake.On(kSudoStatus, ok(kNeedsLogin));
  e.fake.On(kUp, {"", "", 1});
  // The counter is atomic so that the test does not depend on the thread the callback runs on.
  std::atomic<int> urls = 0;
  auto st = ConnectTailscale(
      {}, e.fake, e.log, [&](const std::string&) { ++urls; }, kFast);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Tailscale login failed: tailscale up: exit code 1");
  EXPECT_EQ(urls, 0);
}

// `tailscale up` waits for the user: when the caller gives up, the step
// stops it and returns only once its task has ended.
TEST(ConnectTailscale, CancellationStopsTheLoginCommand) {
  Env e;
  e.fake.On(kSudoStatus, ok(kNeedsLogin));
  // `tailscale up` prints nothing and does not return, like a login nobody completes.
  e.fake.When([](const std::string& c) { return c == kUp; }, {ssh::CommandOutput{}, std::nullopt, true});
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  TailscaleTimings t = kFast;
  // With the default of one second replaced by an hour, the wait for the URL cannot run out, and
  // only the cancellation can end it.
  t.loginURL = 1h;
  auto st = ConnectTailscale(
      ctx, e.fake, e.log, [](const std::string&) {}, t);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Tailscale authentication interrupted — re-run 'vorl server install' to continue");
  // The login command's own call ended (its context was cancelled), and the
  // step ended it on the host too, before returning.
  const auto calls = e.fake.Calls();
  // Status, daemon, login and stop: the cancellation came during the wait for the URL, so no poll
  // for authentication took place.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].command, kUp);
  EXPECT_TRUE(calls[2].context.Done());
  // The stop command is sent although the caller's context is already cancelled. Ending the call
  // alone would not prove that the process on the host has ended.
  EXPECT_EQ(calls[3].command, kStopUp);
}

}  // namespace
}  // namespace vorl::steps
