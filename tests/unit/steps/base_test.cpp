// Base system steps on the recording fake: the checks that make a second run
// change nothing (host name, packages, Node.js, fail2ban, id ranges), the
// password fed to sudo on standard input only, and the generated texts,
// checked byte for byte and by the programs that read them (fail2ban-client,
// sh, awk) on files in a temporary directory.
#include "steps/base.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/strings.h"
#include "support/fake_remote_runner.h"
#include "support/sshd.h"
#include "support/step_log.h"

namespace vorl::steps {
namespace {

using sshtest::FakeCall;
using sshtest::FakeRemoteRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A fake host and a log file that the test can read back.
// A fake host and a step log; the lines come without their time stamps.
struct Env : test::StepLog {
  // A command without a scripted answer succeeds with empty output, so each test scripts only the
  // answers that steer the step to the branch it is about.
  FakeRemoteRunner fake;
  // The whole log as one string, for searches such as "the password appears nowhere"; logLines()
  // serves the tests that pin down exact lines and their order.
  std::string logText() const { return Text(); }
  std::vector<std::string> logLines() const { return Lines(); }
};

// The three fields are standard output, standard error and exit code, in that order.
ssh::CommandOutput ok(std::string out = "") { return {std::move(out), "", 0}; }
// The text goes to standard error. Tests pass it with its trailing newline, as a program would
// print it, and expect error messages without that newline.
ssh::CommandOutput exitWith(int code, std::string err = "") { return {"", std::move(err), code}; }

// Runs `script` with sh on this machine (only ever on files in a temp dir).
core::RunResult sh(const std::string& script) {
  // Only a failure to run sh at all is reported here, and the caller then goes on with a default
  // result. A non-zero exit of the script is an ordinary result: callers compare status.code
  // themselves, since several of them expect a failure.
  auto r = sshtest::RunProgram({"sh", "-c", script});
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : core::RunResult{};
}

// ---- Texts --------------------------------------------------------------------------

TEST(BaseText, JailLocalIsTheOneGatewayJail) {
  // Comments and blank lines count too. ConfigureFail2ban compares a host's file with this same
  // text, so even a changed comment makes it rewrite the file and restart fail2ban on hosts that
  // are already set up.
  const std::string want = R"(# Vorl Server fail2ban configuration
# Single jail — all SSH traffic flows through vorl-sshd (port 2200, redirected from port 22)

# Vorl SSH gateway (native OpenSSH sshd, port 2200 — external port 22 redirected via iptables NAT)
# Uses the standard sshd filter scoped to vorl-sshd journal entries.
[vorl-ssh]
enabled = true
port = 2200
filter = sshd
backend = systemd
journalmatch = SYSLOG_IDENTIFIER=vorl-sshd
maxretry = 5
bantime = 3600
findtime = 600

# The distribution's sshd jail reads the journal too: without a syslog daemon
# there is no auth.log, and a jail with no log keeps fail2ban from starting.
[sshd]
backend = systemd
)";
  EXPECT_EQ(JailLocal(), want);
}

TEST(BaseText, JailLocalPassesFail2bansOwnConfigurationTest) {
  // Both are needed: the client to run the test, and a readable stock configuration to copy. A
  // machine without them skips the test instead of failing it.
  if (::access("/usr/bin/fail2ban-client", X_OK) != 0 || ::access("/etc/fail2ban/jail.conf", R_OK) != 0) {
    GTEST_SKIP() << "fail2ban is not installed here";
  }
  // A copy of the stock configuration with our jail.local dropped in. The
  // distribution's own jail.d (its sshd jail wants a log file this machine
  // may not have) is left out: the test is about our jail.
  sshtest::TempDir dir;
  const std::string conf = dir.file("fail2ban");
  // The client is pointed at this copy with -c, so the machine's own /etc/fail2ban is only read.
  std::filesystem::copy("/etc/fail2ban", conf, std::filesystem::copy_options::recursive);
  for (const auto& e : std::filesystem::directory_iterator(conf + "/jail.d"))
    std::filesystem::remove(e.path());
  // fail2ban reads jail.local after jail.conf, so our settings are tested on top of the stock
  // defaults, as on a real host.
  sshtest::WriteText(conf + "/jail.local", JailLocal(), 0644);

  // The -t run only says whether the configuration loads. The -d run below prints the commands the
  // server would receive, which shows the values that really took effect.
  auto test = sshtest::RunProgram({"fail2ban-client", "-c", conf, "-t"});
  ASSERT_TRUE(test) << test.error().message();
  EXPECT_EQ(test->status.code, 0) << test->out << test->err;
  auto dump = sshtest::RunProgram({"fail2ban-client", "-c", conf, "-d"});
  ASSERT_TRUE(dump) << dump.error().message();
  // The dump is matched literally, quotes included: maxretry comes out as the number 5, while
  // findtime and bantime come out as the strings '600' and '3600'.
  for (const char* line : {"['add', 'vorl-ssh', 'systemd']",
                           "['set', 'vorl-ssh', 'addjournalmatch', 'SYSLOG_IDENTIFIER=vorl-sshd']",
                           "['set', 'vorl-ssh', 'maxretry', 5]", "['set', 'vorl-ssh', 'findtime', '600']",
                           "['set', 'vorl-ssh', 'bantime', '3600']"}) {
    EXPECT_THAT(dump->out, HasSubstr(line));
  }
  // The port appears among the parameters of the ban action and not in a "set" line of the jail
  // itself, so only the pair is looked for.
  EXPECT_THAT(dump->out, HasSubstr("['port', '2200']"));
}

// fail2ban starts only when every enabled jail has something to read. The
// distribution enables an sshd jail that reads auth.log, which a host
// without a syslog daemon never has; our jail.local makes it read the
// journal, so fail2ban (and with it the gateway's jail) starts there too.
TEST(BaseText, JailLocalStartsWithTheDistributionsSshdJailAndNoAuthLog) {
  if (::access("/usr/bin/fail2ban-client", X_OK) != 0 || ::access("/etc/fail2ban/jail.d", R_OK) != 0) {
    GTEST_SKIP() << "fail2ban is not installed here";
  }
  sshtest::TempDir dir;
  const std::string conf = dir.file("fail2ban");
  std::filesystem::copy("/etc/fail2ban", conf, std::filesystem::copy_options::recursive);
  // The distribution's jail.d as installed, and its sshd log nowhere.
  sshtest::WriteText(conf + "/jail.d/defaults-debian.conf", "[sshd]\nenabled = true\n", 0644);
  // Nothing creates no-auth.log, so the sshd jail has no log to read even on a machine that does
  // have an auth.log. Without this override the result of the first case would depend on the
  // machine.
  sshtest::WriteText(conf + "/paths-overrides.local",
                     "[DEFAULT]\nsshd_log = " + dir.file("no-auth.log") + "\n", 0644);
  struct Case {
    std::string name, jailLocal;
    bool starts;
  };
  // The first case is the control: it proves that this setup really keeps fail2ban from starting.
  // Without it the second case could pass simply because the problem was never reproduced.
  const std::vector<Case> cases = {
      {"no jail.local", "", false},
      {"our jail.local", JailLocal(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same copy and overwrite the same file. An empty jail.local sets nothing,
    // so it stands for a missing one.
    sshtest::WriteText(conf + "/jail.local", c.jailLocal, 0644);
    auto test = sshtest::RunProgram({"fail2ban-client", "-c", conf, "-t"});
    ASSERT_TRUE(test) << test.error().message();
    EXPECT_EQ(test->status.code == 0, c.starts) << test->out << test->err;
    // A configuration that is refused has no jails to look at, so the dump is read only for the
    // case that starts.
    if (!c.starts) continue;
    auto dump = sshtest::RunProgram({"fail2ban-client", "-c", conf, "-d"});
    ASSERT_TRUE(dump) << dump.error().message();
    // The last word is the backend. It shows that the distribution's jail has moved from its log
    // file to the journal, next to our own jail.
    EXPECT_THAT(dump->out, HasSubstr("['add', 'sshd', 'systemd']"));
    EXPECT_THAT(dump->out, HasSubstr("['add', 'vorl-ssh', 'systemd']"));
  }
}

// The values are intervals in days: package lists and upgrades daily, the cleanup of the package
// cache weekly.
TEST(BaseText, AutoUpgradesConfig) {
  EXPECT_EQ(AutoUpgradesConfig(),
            "APT::Periodic::Update-Package-Lists \"1\";\n"
            "APT::Periodic::Unattended-Upgrade \"1\";\n"
            "APT::Periodic::AutocleanInterval \"7\";\n");
}

// With -S sudo reads the password from standard input, and -p '' keeps its prompt out of the
// output. The command goes through one sh -c so that redirections and everything after && also run
// as root; otherwise ">> /etc/subuid" would be opened by the calling user's shell.
TEST(BaseText, SudoWithPasswordHandsShTheWholeCommand) {
  struct Case {
    std::string command, want;
  };
  // The second case shows the quoting: each single quote inside the command becomes '\'', which
  // closes the quoted text, adds one literal quote and opens it again.
  const Case cases[] = {
      {"apt-get update", "sudo -S -p '' sh -c 'apt-get update'"},
      {"echo 'root:1' >> /etc/subuid", "sudo -S -p '' sh -c 'echo '\\''root:1'\\'' >> /etc/subuid'"},
  };
  for (const auto& c : cases) EXPECT_EQ(SudoWithPassword(c.command), c.want);

  // sh must receive exactly the original text: let a real shell print the
  // argument that follows "sh -c".
  const std::string original = "sed -i '/^root:/d' /etc/subuid && echo 'it'\\''s' \"$HOME\"";
  const std::string wrapped = SudoWithPassword(original);
  const std::string prefix = "sudo -S -p '' sh -c ";
  ASSERT_TRUE(wrapped.starts_with(prefix));
  // What follows the prefix is the single quoted argument. printf %s adds no newline, so the
  // output can be compared with the original as it is.
  EXPECT_EQ(sh("printf %s " + wrapped.substr(prefix.size())).out, original);
}

// SetHostname puts the name unquoted into a shell command and into a sed expression, so this check
// also decides what reaches the shell. Accepted are labels of 1 to 63 letters, digits and inner
// hyphens, joined by single dots, up to 253 characters in total.
TEST(BaseText, ValidHostname) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The long names probe both limits. Three labels of 63, one of 61 and three dots give 189 + 61 +
  // 3 = 253, which passes; one more character in the last label gives 254, though no label is over
  // 63.
  const Case cases[] = {
      {"vorl-1", true},
      {"a", true},
      {"vorl.example.com", true},
      {"A1-b2", true},
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd'),
       true},  // 253
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       false},  // 254
      {"", false},
      {"-vorl", false},
      {"vorl-", false},
      {"vorl..1", false},
      {".vorl", false},
      {"vorl.", false},
      {"vorl_1", false},
      {"vorl;reboot", false},
      {"$(reboot)", false},
      {"vorl 1", false},
      {"vörl", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidHostname(c.name), c.valid) << c.name;
}

// The command drops root's lines, keeps the others in their order and appends one new line for
// root. Root therefore ends up last even where it stood in the middle, as in the first case.
TEST(BaseText, SetRootIdRangeCommandReplacesOnlyRootsLine) {
  struct Case {
    const char* what;
    // Without a value the file is not created at all, which is a different case from an empty
    // file.
    std::optional<std::string> before;
    std::string after;
  };
  const Case cases[] = {
      {"a short range is replaced, other users kept",
       "ubuntu:100000:65536\nroot:100000:65536\nlxd:1000000:65536\n",
       "ubuntu:100000:65536\nlxd:1000000:65536\nroot:100000:1000000000\n"},
      {"root's line was the only one", "root:100000:65536\n", "root:100000:1000000000\n"},
      {"no line for root", "ubuntu:100000:65536\n", "ubuntu:100000:65536\nroot:100000:1000000000\n"},
      {"every line for root goes", "root:1:2\nroot:3:4\n", "root:100000:1000000000\n"},
      {"a user whose name begins with root is not root", "rootless:200000:65536\n",
       "rootless:200000:65536\nroot:100000:1000000000\n"},
      {"an empty file", "", "root:100000:1000000000\n"},
      {"no file at all", std::nullopt, "root:100000:1000000000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sshtest::TempDir dir;
    const std::string file = dir.file("subuid");
    // The file starts with mode 0600 so that the 0644 expected below can only come from the
    // command. The mode matters because other users' programs read this file too.
    if (c.before) sshtest::WriteText(file, *c.before, 0600);
    auto r = sh(SetRootIdRangeCommand(file));
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(sshtest::ReadText(file), c.after);
    EXPECT_EQ(sshtest::FileMode(file), 0644);
    // Nothing is left beside the file.
    size_t n = 0;
    // The entries are only counted. One entry means that the file itself is there and any
    // temporary file used for the replacement is gone.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
    EXPECT_EQ(n, 1u);
  }
}

TEST(BaseText, SetRootIdRangeCommandLeavesTheFileWhenItCannotBeRead) {
  sshtest::TempDir dir;
  const std::string file = dir.file("subuid");
  // Reading a directory as a file fails for root as well, whereas removed read permission would
  // not stop a test run as root.
  ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);  // a directory where the file should be
  auto r = sh(SetRootIdRangeCommand(file));
  // The failed read has to show in the exit code. If it were taken for an empty file, the command
  // would go on and write a file with root's line alone, losing the other users' ranges.
  EXPECT_NE(r.status.code, 0);
  EXPECT_TRUE(std::filesystem::is_directory(file));
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
  EXPECT_EQ(n, 1u) << "the temporary file was left behind";
}

// ---- Checks that make a second run change nothing ------------------------------------

TEST(BaseSteps, SetHostname) {
  // The commands are compared as a whole list, so an extra or reordered command fails the case. An
  // empty err means that the step must succeed.
  struct Case {
    const char* what;
    std::string current, name;
    std::vector<std::string> commands;
    std::string err;
  };
  // The \b marks keep the old name from matching inside a longer word: replacing ubuntu-s-1 leaves
  // ubuntu-s-10 alone. The dot is escaped for a similar reason, since a bare web.1 would also
  // match web-1.
  const Case cases[] = {
      {"no current name: only hostnamectl", "", "vorl-1", {"sudo hostnamectl set-hostname vorl-1"}, ""},
      {"a current name is replaced in /etc/hosts too",
       "ubuntu-s-1",
       "vorl-1",
       {"sudo hostnamectl set-hostname vorl-1", "sudo sed -i 's/\\bubuntu-s-1\\b/vorl-1/g' /etc/hosts"},
       ""},
      {"dots of the old name match only dots",
       "web.1",
       "vorl-1",
       {"sudo hostnamectl set-hostname vorl-1", "sudo sed -i 's/\\bweb\\.1\\b/vorl-1/g' /etc/hosts"},
       ""},
      {"the host already has the name", "vorl-1", "vorl-1", {}, ""},
      {"a name that is not a host name runs nothing",
       "ubuntu",
       "x;reboot",
       {},
       "invalid hostname \"x;reboot\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env env;
    auto st = SetHostname(core::Context::Background(), env.fake, env.log, c.current, c.name);
    // This is checked before the outcome and for the invalid name too, where the empty list proves
    // that the name is refused before anything runs on the host.
    EXPECT_EQ(env.fake.Commands(), c.commands);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

TEST(BaseSteps, SetHostnameFailures) {
  struct Case {
    const char* failing;
    std::string err;
  };
  // The text before the exit code tells which of the two commands failed; the host's answer is the
  // same in both cases.
  const Case cases[] = {
      {"sudo hostnamectl", "setting hostname: exit code 1: Could not set property"},
      {"sudo sed", "updating /etc/hosts: exit code 1: Could not set property"},
  };
  for (const auto& c : cases) {
    Env env;
    env.fake.OnPrefix(c.failing, exitWith(1, "Could not set property\n"));
    // The current name must be set and differ from the new one, otherwise the step would never
    // reach sed and the second case could not fail.
    auto st = SetHostname(core::Context::Background(), env.fake, env.log, "old", "new");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
  }
}

TEST(BaseSteps, InstallSystemDepsSkipsOnlyWhenEveryPackageIsInstalled) {
  // dpkg -s prints one status line for each package it knows, and grep counts the fully installed
  // ones. A package that was removed but left its configuration behind has another status and is
  // not counted. The step compares the count with the length of its list, here 13.
  const std::string probe =
      "dpkg -s curl git jq build-essential iptables ca-certificates gnupg incus ufw unattended-upgrades "
      "fail2ban libnss-extrausers zfsutils-linux 2>/dev/null | grep -c '^Status: install ok installed$'";
  // The variable is set twice because an assignment in front of a command holds for that command
  // only, not for the one after &&. The two Dpkg options keep configuration files that were
  // changed on the host, without asking.
  const std::string install =
      "sudo sh -c 'DEBIAN_FRONTEND=noninteractive apt-get update && DEBIAN_FRONTEND=noninteractive apt-get "
      "install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold curl git jq "
      "build-essential iptables ca-certificates gnupg incus ufw unattended-upgrades fail2ban "
      "libnss-extrausers "
      "zfsutils-linux'";
  struct Case {
    const char* what;
    ssh::CommandOutput answer;
    bool installs;
  };
  // grep -c exits with 1 when it counts nothing, so a failing probe means "install", not an error
  // of the step. An empty answer is treated the same way.
  const Case cases[] = {
      {"all 13 installed", ok("13\n"), false},
      {"one missing", ok("12\n"), true},
      {"none installed (grep -c exits 1)", {"0\n", "", 1}, true},
      {"no answer", ok(""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env env;
    env.fake.On(probe, c.answer);
    ASSERT_TRUE(InstallSystemDeps(core::Context::Background(), env.fake, env.log, nullptr));
    if (c.installs) {
      EXPECT_THAT(env.fake.Commands(), ElementsAre(probe, install));
    } else {
      EXPECT_THAT(env.fake.Commands(), ElementsAre(probe));
      EXPECT_THAT(env.logLines(), ElementsAre("[STEP] Install system dependencies",
                                              "[INFO] System dependencies already installed, skipping"));
    }
  }
}

TEST(BaseSteps, InstallNodeKeepsOnlyTheSupportedLines) {
  struct Case {
    ssh::CommandOutput version;
    bool installs;
  };
  // Majors 24, 25 and 26 are kept. The major is compared as a whole number: v2 and v240 begin like
  // or with a supported one and are still replaced. A good version printed by a command that exits
  // with 1 does not count either.
  const Case cases[] = {
      {ok("v24.1.0\n"), false}, {ok("v25.0.0\n"), false},     {ok("v26.2.1"), false},
      {ok("v22.11.0\n"), true}, {ok("v2\n"), true},           {ok("v240.1.0\n"), true},
      {ok("v23.9.9\n"), true},  {exitWith(127), true},        {ok(""), true},
      {ok("v27.0.0\n"), true},  {{"v24.1.0\n", "", 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.Stdout + " exit " + std::to_string(c.version.ExitCode));
    Env env;
    env.fake.On("node --version", c.version);
    ASSERT_TRUE(InstallNode(core::Context::Background(), env.fake, env.log, nullptr));
    const auto commands = env.fake.Commands();
    if (!c.installs) {
      EXPECT_THAT(commands, ElementsAre("node --version"));
      EXPECT_THAT(env.logLines(),
                  ElementsAre("[STEP] Install Node.js", "[INFO] Node.js " +
                                                            std::string(core::TrimSpace(c.version.Stdout)) +
                                                            " already installed, skipping"));
      continue;
    }
    // The version probe comes first, then the five steps of the installation. The key and the
    // source list have to be in place before apt-get update, because apt checks the repository
    // against the key named in signed-by.
    ASSERT_EQ(commands.size(), 6u);
    EXPECT_EQ(commands[1], "sudo mkdir -p /etc/apt/keyrings");
    EXPECT_THAT(commands[2], HasSubstr("https://deb.nodesource.com/gpgkey/nodesource-repo.gpg.key"));
    EXPECT_THAT(commands[3], HasSubstr("'/etc/apt/sources.list.d/nodesource.list'"));
    EXPECT_EQ(commands[4], "sudo apt-get update");
    EXPECT_EQ(commands[5],
              "sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -o Dpkg::Options::=--force-confdef -o "
              "Dpkg::Options::=--force-confold nodejs");
    // Calls and commands share their index. The source line is sent on standard input, so it has
    // to be looked up in the call and not in the command text.
    EXPECT_EQ(
        env.fake.Calls()[3].input,
        "deb [signed-by=/etc/apt/keyrings/nodesource.gpg] https://deb.nodesource.com/node_24.x nodistro "
        "main\n");
  }
}

TEST(BaseSteps, InstallNodeStopsAtTheFirstFailure) {
  Env env;
  // Exit code 127 is the shell's "command not found". It means that Node.js is absent and leads to
  // the installation; it is not the failure tested here.
  env.fake.On("node --version", exitWith(127));
  // The three commands that remain are the version probe, the creation of the keyring directory
  // and this download. A source list without its key would make the next apt-get update fail or
  // ignore the repository.
  env.fake.OnContains("nodesource-repo.gpg.key", exitWith(6));
  auto st = InstallNode(core::Context::Background(), env.fake, env.log, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "installing Node.js: exit code 6");
  EXPECT_EQ(env.fake.Commands().size(), 3u) << "nothing runs after the failed key download";
}

// The key command against a local stand-in of curl: a failed or empty
// download installs no keyring and fails; a good one replaces the keyring.
TEST(BaseSteps, InstallNodeNeverInstallsAnEmptyKey) {
  if (::access("/usr/bin/gpg", X_OK) != 0) GTEST_SKIP() << "gpg is not installed here";
  Env env;
  env.fake.On("node --version", exitWith(127));
  // This run on the fake only serves to capture the key command. The cases below then execute that
  // very text with a real shell instead of a copy kept in the test.
  ASSERT_TRUE(InstallNode(core::Context::Background(), env.fake, env.log, nullptr));
  std::string keyCommand = env.fake.Commands()[2];
  // Unwrap sudo sh -c '...' and point the paths into a temp dir.
  ASSERT_TRUE(keyCommand.starts_with("sudo sh -c '"));
  // This undoes the quoting in reverse order: the prefix and the closing quote go first, then each
  // '\'' turns back into one quote. Removing the last character before the replacement matters, as
  // it is the outer quote and not part of the command.
  keyCommand = keyCommand.substr(std::string("sudo sh -c '").size());
  keyCommand.pop_back();
  keyCommand = core::ReplaceAll(keyCommand, "'\\''", "'");
  sshtest::TempDir dir;
  keyCommand = core::ReplaceAll(keyCommand, "/etc/apt/keyrings/", dir.path() + "/");
  sshtest::WriteText(dir.file("old"), "old keyring", 0644);

  struct Case {
    const char* what;
    std::string curl;  // the stand-in's body
    bool succeeds;
  };
  // An armored block whose payload is the bytes "vorl".
  const std::string armored =
      "-----BEGIN PGP ARMORED FILE-----\n\ndm9ybA==\n=ncuA\n-----END PGP ARMORED FILE-----\n";
  // In the second case curl itself succeeds but leaves an empty file, so looking at curl's exit
  // code alone would not be enough to keep the old keyring.
  const Case cases[] = {
      {"the download fails", "exit 22", false},
      {"the download is empty", ": > \"$out\"", false},
      {"a key arrives", "printf '%s' '" + armored + "' > \"$out\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The old keyring is written anew for each case, so a case does not depend on what the one
    // before it left.
    sshtest::WriteText(dir.file("nodesource.gpg"), "old keyring", 0644);
    sshtest::WriteText(
        dir.file("curl"),
        "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n" + c.curl + "\n", 0755);
    auto r = sh("PATH=" + dir.path() + ":$PATH; export GNUPGHOME=" + dir.path() + "; " + keyCommand);
    EXPECT_EQ(r.status.code == 0, c.succeeds) << r.err;
    EXPECT_EQ(sshtest::ReadText(dir.file("nodesource.gpg")), c.succeeds ? "vorl" : "old keyring");
    // The .new file must be gone in each case, whether the keyring was replaced or kept.
    EXPECT_FALSE(std::filesystem::exists(dir.file("nodesource.gpg.new")));
  }
}

TEST(BaseSteps, UnattendedUpgradesKeepAnExistingFile) {
  // The step looks only at whether the file exists, not at its content, so settings an
  // administrator has changed are kept. The three blocks cover a file that exists, one that is
  // missing and one that cannot be written.
  const std::string test = "test -f /etc/apt/apt.conf.d/20auto-upgrades";
  {
    Env env;
    ASSERT_TRUE(ConfigureUnattendedUpgrades(core::Context::Background(), env.fake, env.log));
    EXPECT_THAT(env.fake.Commands(), ElementsAre(test));
  }
  {
    Env env;
    env.fake.On(test, exitWith(1));
    ASSERT_TRUE(ConfigureUnattendedUpgrades(core::Context::Background(), env.fake, env.log));
    const auto calls = env.fake.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].kind, FakeCall::Kind::RunStreamWithStdin);
    EXPECT_THAT(calls[1].command, HasSubstr("'/etc/apt/apt.conf.d/20auto-upgrades'"));
    EXPECT_EQ(calls[1].input, AutoUpgradesConfig());
  }
  {
    Env env;
    env.fake.On(test, exitWith(1));
    // This rule fits the existence test as well, but both rules answer with exit code 1, so the
    // file counts as missing whichever applies. The text is on standard output here and still has
    // to reach the error message.
    env.fake.OnContains("20auto-upgrades", {"mktemp: failed to create file\n", "", 1});
    auto st = ConfigureUnattendedUpgrades(core::Context::Background(), env.fake, env.log);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "writing auto-upgrades config: exit code 1: mktemp: failed to create file");
  }
}

TEST(BaseSteps, Fail2banIsRewrittenAndRestartedOnlyWhenItsJailDiffers) {
  // Mode and owner are asked for first; the content is read only when they are already right,
  // since a wrong mode alone is reason enough to rewrite the file.
  const std::string stat = "sudo stat -c '%a %U:%G' '/etc/fail2ban/jail.local'";
  const std::string read = "sudo cat '/etc/fail2ban/jail.local'";
  const std::string rm = "sudo rm -f /etc/fail2ban/filter.d/vorl-ssh.conf";
  // Both halves are needed: a service that runs now but is not enabled would be gone after the
  // next boot.
  const std::string running = "systemctl is-enabled --quiet fail2ban && systemctl is-active --quiet fail2ban";
  struct Case {
    const char* what;
    ssh::CommandOutput stat, content, running;
    bool writes;
    std::string enable;  // empty: none
  };
  // After a write the service is restarted, because "enable --now" leaves a running fail2ban
  // alone, still with its old jails. When the file is already right, a stopped service is only
  // enabled and started, and a running one is not touched.
  const Case cases[] = {
      {"in place and running", ok("644 root:root\n"), ok(JailLocal()), ok(), false, ""},
      {"in place, stopped", ok("644 root:root\n"), ok(JailLocal()), exitWith(3), false,
       "sudo systemctl enable --now fail2ban"},
      {"another content", ok("644 root:root\n"), ok(JailLocal() + "[sshd]\n"), ok(), true,
       "sudo sh -c 'systemctl enable fail2ban && systemctl restart fail2ban'"},
      {"another mode", ok("600 root:root\n"), ok(JailLocal()), ok(), true,
       "sudo sh -c 'systemctl enable fail2ban && systemctl restart fail2ban'"},
      {"no file", exitWith(1), exitWith(1), ok(), true,
       "sudo sh -c 'systemctl enable fail2ban && systemctl restart fail2ban'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env env;
    env.fake.On(stat, c.stat).On(read, c.content).On(running, c.running);
    ASSERT_TRUE(ConfigureFail2ban(core::Context::Background(), env.fake, env.log));
    std::vector<std::string> commands;
    std::string written;
    // The write is replaced by a marker so that its place in the order can be compared without its
    // long command text; what was sent is kept in `written` and compared separately.
    for (const auto& call : env.fake.Calls()) {
      if (call.kind == FakeCall::Kind::RunStreamWithStdin) {
        written = call.input;
        commands.push_back("<write>");
      } else {
        commands.push_back(call.command);
      }
    }
    // The expected list follows the branches of the step: the content is read only after a good
    // stat, the old filter file is removed in each case, and the service is probed only when
    // nothing was written, as a write leads to a restart anyway.
    std::vector<std::string> want = {stat};
    if (c.stat.ExitCode == 0 && c.stat.Stdout == "644 root:root\n") want.push_back(read);
    if (c.writes) want.push_back("<write>");
    want.push_back(rm);
    if (!c.writes) want.push_back(running);
    if (!c.enable.empty()) want.push_back(c.enable);
    EXPECT_EQ(commands, want);
    EXPECT_EQ(written, c.writes ? JailLocal() : "");
  }
}

TEST(BaseSteps, Fail2banFailures) {
  struct Case {
    std::string failing;
    ssh::CommandOutput answer;
    std::string err;
  };
  // The write command contains the byte count of the text. Taking the count from JailLocal() keeps
  // the fragment matching when the jail's text changes.
  const Case cases[] = {
      {"head -c " + std::to_string(JailLocal().size()),
       {"", "", 1},
       "writing fail2ban jail config: exit code 1"},
      {"systemctl restart", exitWith(1, "Job for fail2ban.service failed.\n"),
       "enabling fail2ban: exit code 1: Job for fail2ban.service failed."},
  };
  for (const auto& c : cases) {
    Env env;
    // The file counts as missing, so the step takes the path with the write and the restart, where
    // both failures can occur.
    env.fake.On("sudo stat -c '%a %U:%G' '/etc/fail2ban/jail.local'", exitWith(1));
    env.fake.OnContains(c.failing, c.answer);
    env.fake.OnContains("filter.d", exitWith(1));  // a failed removal is not an error
    auto st = ConfigureFail2ban(core::Context::Background(), env.fake, env.log);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
  }
}

TEST(BaseSteps, CheckSystemUpdatesReadsOnlyACount) {
  struct Case {
    const char* what;
    core::Result<ssh::CommandOutput> answer;
    core::Result<int> want;
  };
  // After trimming, the whole output has to be a number: "3 packages" counts as 0, not 3. Bad
  // output and a failing command both give 0 updates; only a command that could not be run at all
  // is an error.
  const Case cases[] = {
      {"a count", ok("7\n"), 7},
      {"only the header", ok("0\n"), 0},
      {"padded", ok("  12 \n"), 12},
      {"not a number", ok("many\n"), 0},
      {"a number and more", ok("3 packages\n"), 0},
      {"nothing", ok(""), 0},
      {"apt failed", exitWith(100), 0},
      {"ssh failed", core::Fail("connection refused"),
       core::Fail("checking system updates: running command: connection refused")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRemoteRunner fake;
    // tail -n +2 starts at the second line and so drops the header that apt list prints before the
    // packages.
    const std::string cmd = "apt list --upgradable 2>/dev/null | tail -n +2 | wc -l";
    if (c.answer) {
      fake.On(cmd, *c.answer);
    } else {
      // On() scripts an answer from the host. A broken connection has no such answer, so the error
      // is scripted through When() with its own match.
      fake.When([&](const std::string& s) { return s == cmd; }, {{}, c.answer.error(), false});
    }
    auto got = CheckSystemUpdates(core::Context::Background(), fake);
    // This has to be an ASSERT: the lines below read the value or the error of both results, which
    // is valid only if they agree on which one they hold.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want.error().message());
    }
  }
}

// The awk checks of CheckSubuidRange, run on fixture files in place of
// /etc/subuid and /etc/subgid.
TEST(BaseSteps, CheckSubuidRangeNeedsABigEnoughRootRangeInBothFiles) {
  FakeRemoteRunner fake;
  // The failing answer makes the function return false and leaves the command it sent in the
  // record. Both files are checked by this one command, so its exit code covers the two of them.
  fake.SetDefault(exitWith(1));
  EXPECT_FALSE(CheckSubuidRange(core::Context::Background(), fake));
  ASSERT_EQ(fake.Commands().size(), 1u);
  const std::string check = fake.Commands()[0];
  struct Case {
    const char* what;
    std::string subuid, subgid;
    bool enough;
  };
  // Root's range must start at 100000 or lower and hold at least 1000000 ids, in both files. Start
  // and size are compared separately, so root:0:1000000 is enough. The name has to be exactly
  // root.
  const Case cases[] = {
      {"both wide", "root:100000:1000000000\n", "root:100000:1000000000\n", true},
      {"exactly the minimum", "root:100000:1000000\n", "root:100000:1000000\n", true},
      {"starting lower", "ubuntu:165536:65536\nroot:65536:2000000\n", "root:0:1000000\n", true},
      {"Ubuntu's default", "root:100000:65536\n", "root:100000:65536\n", false},
      {"only user ids", "root:100000:1000000000\n", "root:100000:65536\n", false},
      {"starting too high", "root:100001:1000000000\n", "root:100001:1000000000\n", false},
      {"another user's range", "ubuntu:100000:1000000000\n", "ubuntu:100000:1000000000\n", false},
      {"a user named like root", "rootx:100000:1000000000\n", "rootx:100000:1000000000\n", false},
      {"empty files", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sshtest::TempDir dir;
    sshtest::WriteText(dir.file("subuid"), c.subuid);
    sshtest::WriteText(dir.file("subgid"), c.subgid);
    std::string local = core::ReplaceAll(check, "/etc/subuid", dir.file("subuid"));
    local = core::ReplaceAll(local, "/etc/subgid", dir.file("subgid"));
    EXPECT_EQ(sh(local).status.code == 0, c.enough);
  }
}

TEST(BaseSteps, ConfigureSubuidRangeSkipsASufficientRange) {
  Env env;  // the fake's default answer (exit 0) makes the check pass
  ASSERT_TRUE(ConfigureSubuidRange(core::Context::Background(), env.fake, env.log, ""));
  EXPECT_EQ(env.fake.Commands().size(), 1u);
  EXPECT_THAT(env.logLines(), ElementsAre("[STEP] Configure subuid/subgid ranges for idmap isolation",
                                          "[INFO] subuid/subgid ranges already sufficient, skipping"));
}

// Steps given a password feed it to "sudo -S" on standard input; without one
// they use the plain sudo prefix and send nothing.
TEST(BaseSteps, APasswordTravelsOnlyOnStandardInput) {
  // The dollar signs, the space and the quote would be changed by a shell if the password ever got
  // into a command. Quoting would alter the ' but leave "word" whole, which is why the checks
  // below search for that part.
  const std::string password = "pa$$ 'word";
  struct Case {
    const char* what;
    // It returns nothing because ASSERT_TRUE can be used only in functions that return void.
    std::function<void(Env&, const std::string&)> run;
  };
  const Case cases[] = {
      {"upgrade",
       [](Env& e, const std::string& pw) {
         ASSERT_TRUE(UpgradeSystemPackages(core::Context::Background(), e.fake, e.log, nullptr, pw));
       }},
      {"subuid",
       [](Env& e, const std::string& pw) {
         // The range check begins with awk; making it fail sends the step on to the change that
         // needs sudo.
         e.fake.OnPrefix("awk", exitWith(1));
         ASSERT_TRUE(ConfigureSubuidRange(core::Context::Background(), e.fake, e.log, pw));
       }},
      {"reboot",
       [](Env& e, const std::string& pw) { RebootServer(core::Context::Background(), e.fake, e.log, pw); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env with, without;
    c.run(with, password);
    c.run(without, "");
    const auto calls = with.fake.Calls();
    ASSERT_FALSE(calls.empty());
    // The command that needs root is the last one. Calls before it may be plain probes, which is
    // why only this one is checked for its prefix and input.
    const auto& last = calls.back();
    EXPECT_EQ(last.kind, FakeCall::Kind::RunStreamWithStdin);
    EXPECT_TRUE(last.command.starts_with("sudo -S -p '' ")) << last.command;
    // sudo -S reads one line, so the password has to end with a newline.
    EXPECT_EQ(last.input, password + "\n");
    // The search covers each command and the log, not just the last call: a command line can be
    // seen by other users of the host in its process list.
    for (const auto& call : calls) EXPECT_THAT(call.command, Not(HasSubstr("word")));
    EXPECT_THAT(with.logText(), Not(HasSubstr("word")));

    const auto plain = without.fake.Calls();
    ASSERT_FALSE(plain.empty());
    // With no password nothing may wait on standard input, so the kind of call has to change along
    // with the sudo prefix.
    EXPECT_NE(plain.back().kind, FakeCall::Kind::RunStreamWithStdin);
    EXPECT_TRUE(plain.back().command.starts_with("sudo ")) << plain.back().command;
    EXPECT_THAT(plain.back().command, Not(HasSubstr("-S")));
  }
}

TEST(BaseSteps, FailuresCarryTheExitCode) {
  struct Case {
    const char* what;
    std::function<core::Status(Env&)> run;
    std::string err;
  };
  // These messages end with the exit code and leave out the host's "E: something", unlike those of
  // SetHostname, which include it.
  const Case cases[] = {
      {"deps", [](Env& e) { return InstallSystemDeps(core::Context::Background(), e.fake, e.log, nullptr); },
       "installing system dependencies: exit code 100"},
      {"upgrade",
       [](Env& e) { return UpgradeSystemPackages(core::Context::Background(), e.fake, e.log, nullptr, ""); },
       "upgrading system packages: exit code 100"},
      {"upgrade with a password",
       [](Env& e) {
         return UpgradeSystemPackages(core::Context::Background(), e.fake, e.log, nullptr, "pw");
       },
       "upgrading system packages: exit code 100"},
      {"subuid",
       [](Env& e) {
         e.fake.OnPrefix("awk", exitWith(1));
         return ConfigureSubuidRange(core::Context::Background(), e.fake, e.log, "");
       },
       "configuring subuid/subgid: exit code 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env env;
    // The prefix fits both "sudo" and "sudo -S" commands. Probes without sudo still get the empty
    // default answer, so the package count is missing and the installation is attempted.
    env.fake.OnPrefix("sudo", exitWith(100, "E: something\n"));
    auto st = c.run(env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
    EXPECT_THAT(env.logText(), HasSubstr("exit=100"));
  }
}

TEST(BaseSteps, RebootNeverFailsAndCheckRebootRequiredReadsTheFlagFile) {
  Env env;
  // A reboot can cut the connection before the command has answered, so this error is an expected
  // outcome. RebootServer has no result for the caller to check and leaves the error in the log
  // alone.
  env.fake.When([](const std::string& c) { return c == "sudo reboot"; },
                {{}, core::Error("connection closed"), false});
  RebootServer(core::Context::Background(), env.fake, env.log, "");
  EXPECT_THAT(env.logLines(),
              ElementsAre("[STEP] Reboot server", ::testing::StartsWith("[FAIL] Reboot server"),
                          "[ERROR] running command: connection closed"));

  FakeRemoteRunner fake;
  // The flag file is missing here, so no reboot is needed. The second fake keeps its default
  // answer of exit code 0, which means that the file exists.
  fake.On("test -f /var/run/reboot-required", exitWith(1));
  EXPECT_FALSE(CheckRebootRequired(core::Context::Background(), fake));
  FakeRemoteRunner yes;
  EXPECT_TRUE(CheckRebootRequired(core::Context::Background(), yes));
  EXPECT_THAT(yes.Commands(), ElementsAre("test -f /var/run/reboot-required"));
}

}  // namespace
}  // namespace vorl::steps
