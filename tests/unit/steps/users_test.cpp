// The user and gateway steps on the recording fake: the exact commands of a
// fresh and of an existing vorl user, the password only ever on standard
// input, the logins refused before anything runs, the key URL setting,
// every failure's error text, and the lockdown's refusals.
#include "steps/users.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/process.h"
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
using ::testing::StartsWith;

// No test here cancels this context, so each failure below comes from a scripted answer or a
// refused argument.
const core::Context bg = core::Context::Background();

using TestLog = vorl::test::StepLog;

ssh::CommandOutput exitWith(int code, std::string err = "") { return {"", std::move(err), code}; }

// A fresh host: no vorl user, so no password yet and no groups.
void freshHost(FakeRemoteRunner& f) {
  // `id` failing means there is no such user. The perl command compares the password, and its exit
  // code 1 means that it differs, so both the creation and the setting of the password have to
  // follow.
  f.On("id vorl", exitWith(1, "id: 'vorl': no such user\n"));
  f.OnContains("perl -e", exitWith(1));
}

TEST(VorlUser, FreshHostAndThePasswordOnlyOnStandardInput) {
  FakeRemoteRunner f;
  freshHost(f);
  TestLog tl;
  // Quotes, `$(...)` and `%s` would be changed by a shell or by printf if the password ever passed
  // through one, so the exact comparison of the input below would show it.
  const std::string password = "it's \"a\" $(pass) %s";
  ASSERT_TRUE(SetupVorlUser(bg, f, tl.log, password));
  // The order counts: the user has to exist before its password and groups can be set. `id -nG`
  // has no rule and lists no group, so all three are added at once. For .ssh, `chown -h` acts on a
  // link itself and not on its target, and the chmod runs as vorl, so it can change only what vorl
  // owns.
  EXPECT_THAT(
      f.Commands(),
      ElementsAre(
          "id vorl", "sudo useradd --system --shell /bin/bash --home-dir /home/vorl --create-home vorl",
          StartsWith("sudo sh -c 'perl -e "), "sudo chpasswd", "id -nG vorl",
          "sudo usermod -aG sudo,incus-admin,systemd-journal vorl", "sudo chmod 755 /home/vorl",
          "sudo sh -c 'mkdir -p /home/vorl/.ssh && chown -h vorl:vorl /home/vorl/.ssh && runuser -u vorl -- "
          "chmod 700 /home/vorl/.ssh'"));
  // Fragments are searched for, not the whole password, because quoting would alter it: `it's`
  // would become `it'\''s`, which still contains `it'`.
  for (const FakeCall& c : f.Calls()) {
    EXPECT_THAT(c.command, Not(HasSubstr("it'"))) << c.command;
    EXPECT_THAT(c.command, Not(HasSubstr("(pass)"))) << c.command;
    // chpasswd reads `name:password` lines, so its input carries the user name, while the
    // comparison before it gets the password alone.
    if (c.command == "sudo chpasswd") {
      EXPECT_EQ(c.kind, FakeCall::Kind::RunStreamWithStdin);
      EXPECT_EQ(c.input, "vorl:" + password + "\n");
    } else if (c.command.starts_with("sudo sh -c 'perl")) {
      EXPECT_EQ(c.input, password + "\n");
    } else {
      // No other command gets any input, so the password goes to the two commands that need it and
      // nowhere else.
      EXPECT_EQ(c.input, "") << c.command;
    }
  }
  const std::string log = tl.Text();
  // The log is held to the same rule as the command lines.
  EXPECT_THAT(log, Not(HasSubstr("(pass)")));
  EXPECT_THAT(log, HasSubstr("[STEP] Create vorl user"));
  EXPECT_THAT(log, HasSubstr("[DONE] Set vorl password"));
}

TEST(VorlUser, ExistingUser) {
  struct Case {
    const char* name;
    std::string passwd;  // getent's answer
    bool samePassword;
    std::string groups;  // id -nG's answer
    std::vector<std::string> commands;
    // The first user has only sudo, so all three groups are named again; `-aG` adds and removes
    // none. In the other two cases the groups come in different orders and still count as
    // complete. `vorl:x:998` has too few fields to hold a home or a shell, so nothing is repaired
    // or reported from it.
    std::string logLine;
  } cases[] = {
      {"shell /bin/sh is repaired, password and groups set",
       "vorl:x:998:998::/home/vorl:/bin/sh\n",
       false,
       "vorl sudo\n",
       {"id vorl", "getent passwd vorl", "sudo usermod --shell /bin/bash vorl", "perl", "sudo chpasswd",
        "id -nG vorl", "sudo usermod -aG sudo,incus-admin,systemd-journal vorl", "sudo chmod 755 /home/vorl",
        "mkdir"},
       "[DONE] Fix vorl shell"},
      {"another home is reported and left",
       "vorl:x:998:998::/srv/vorl:/bin/bash\n",
       true,
       "vorl sudo systemd-journal incus-admin\n",
       {"id vorl", "getent passwd vorl", "perl", "id -nG vorl", "sudo chmod 755 /home/vorl", "mkdir"},
       "[INFO] Warning: vorl user home is /srv/vorl, expected /home/vorl"},
      {"a short passwd line is not examined",
       "vorl:x:998\n",
       true,
       "vorl incus-admin systemd-journal sudo\n",
       {"id vorl", "getent passwd vorl", "perl", "id -nG vorl", "sudo chmod 755 /home/vorl", "mkdir"},
       "[INFO] vorl password already set"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeRemoteRunner f;
    f.On("getent passwd vorl", {k.passwd, "", 0});
    f.On("id -nG vorl", {k.groups, "", 0});
    // Without this rule the perl comparison succeeds, which means the password is the same, and
    // chpasswd must not appear in the commands.
    if (!k.samePassword) f.OnContains("perl -e", exitWith(1));
    TestLog tl;
    ASSERT_TRUE(SetupVorlUser(bg, f, tl.log, "a-password"));
    // The two long commands are cut to one word each, so the table shows only which commands ran
    // and in what order. The full .ssh command is checked in the fresh-host test.
    std::vector<std::string> got;
    for (const auto& c : f.Commands()) {
      if (c.starts_with("sudo sh -c 'perl"))
        got.push_back("perl");
      else if (c.starts_with("sudo sh -c 'mkdir"))
        got.push_back("mkdir");
      else
        got.push_back(c);
    }
    EXPECT_EQ(got, k.commands);
    EXPECT_THAT(tl.Text(), HasSubstr("[INFO] vorl user already exists"));
    EXPECT_THAT(tl.Text(), HasSubstr(k.logLine));
  }
}

TEST(VorlUser, PasswordsChpasswdCannotTakeAreRefusedBeforeAnythingRuns) {
  struct Case {
    // chpasswd takes one record per line, so `secret\nroot:owned` would be read as a second
    // record, for root. The length 7 in the last case is needed: without it the string would end
    // at the NUL byte and hold only `sec`.
    std::string password, error;
  } cases[] = {
      {"", "vorl user password is empty"},
      {"secret\nroot:owned", "vorl user password must not contain a line break or NUL byte"},
      {"secret\r", "vorl user password must not contain a line break or NUL byte"},
      {std::string("sec\0ret", 7), "vorl user password must not contain a line break or NUL byte"},
  };
  for (const Case& k : cases) {
    FakeRemoteRunner f;
    TestLog tl;
    auto st = SetupVorlUser(bg, f, tl.log, k.password);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), k.error);
    // Neither a command nor a log line may appear, so the check stands before even the step's
    // heading is logged.
    EXPECT_THAT(f.Commands(), IsEmpty());
    EXPECT_EQ(tl.Text(), "");
  }
}

TEST(SSHGateway, LoginsAreCheckedBeforeAnythingRuns) {
  struct Case {
    // The limit is 39 characters, so 39 pass and 40 do not. The last login is made of bytes
    // outside ASCII, which must not count as letters whatever the locale.
    std::string login;
    bool valid;
  } cases[] = {
      {"alice", true},
      {"Ab-c_9", true},
      {std::string(39, 'a'), true},
      {std::string(40, 'a'), false},
      {"", false},
      {"has space", false},
      {"dot.ted", false},
      {"x;rm -rf /", false},
      {"\xc3\xa9t\xc3\xa9", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.login);
    EXPECT_EQ(ValidGitHubLogin(k.login), k.valid);
    // For a valid login only the check itself is tested here; the step with a valid login is run
    // in the tests below.
    if (k.valid) continue;
    FakeRemoteRunner f;
    TestLog tl;
    auto st = SetupSSHGateway(bg, f, tl.log, k.login);
    ASSERT_FALSE(st);
    EXPECT_THAT(f.Commands(), IsEmpty());
    EXPECT_EQ(tl.Text(), "");
  }
  FakeRemoteRunner f;
  TestLog tl;
  // The message quotes the login as given, so that a space or an empty value can be seen in it.
  EXPECT_EQ(SetupSSHGateway(bg, f, tl.log, "has space").error().message(),
            "invalid GitHub username \"has space\": must match [a-zA-Z0-9_-]{1,39}");
}

TEST(SSHGateway, KeysComeFromTheGitHubSetting) {
  struct Case {
    // An empty setting counts the same as none. The slash at the end of the third value must not
    // be doubled in front of `alice.keys`.
    std::optional<std::string> setting;
    std::string url;
  } cases[] = {
      {std::nullopt, "https://github.com/alice.keys"},
      {"", "https://github.com/alice.keys"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/alice.keys"},
  };
  for (const Case& k : cases) {
    // The variable is set for each case, also to "not set", so that a value in the environment of
    // the test run cannot change the result.
    sshtest::ScopedEnv env{{"VORL_GITHUB_URL", k.setting}};
    FakeRemoteRunner f;
    TestLog tl;
    ASSERT_TRUE(SetupSSHGateway(bg, f, tl.log, "alice"));
    // The count is checked after the loop, because the expectation inside it would also pass if no
    // fetch had been found at all.
    int fetches = 0;
    for (const auto& c : f.Commands())
      if (c.find("curl -sf --max-time 5") != std::string::npos) {
        // The `'\''` on both sides of the URL closes the outer quote, adds a literal quote and
        // opens the outer one again, so the inner shell sees the URL in single quotes.
        ++fetches;
        // The URL is one quoted word inside the sudo shell's quoting.
        EXPECT_THAT(c, HasSubstr("curl -sf --max-time 5 '\\''" + k.url + "'\\'' > ")) << c;
      }
    EXPECT_EQ(fetches, 1);
  }
}

TEST(SSHGateway, FilesAlreadyInPlaceAreNotRewritten) {
  FakeRemoteRunner f;
  // A file counts as in place only when its mode and owner as well as its content match, so both
  // files need a stat rule and a cat rule. If one of them were missing, the file would be written
  // again.
  f.On("sudo stat -c '%a %U:%G' '/usr/local/lib/vorl/admin-github-user'", {"644 root:root\n", "", 0});
  f.On("sudo stat -c '%a %U:%G' '/etc/profile.d/vorl-xdg-runtime.sh'", {"644 root:root\n", "", 0});
  f.On("sudo cat '/usr/local/lib/vorl/admin-github-user'", {"alice\n", "", 0});
  f.On("sudo cat '/etc/profile.d/vorl-xdg-runtime.sh'", {XdgRuntimeProfileScript(), "", 0});
  TestLog tl;
  ASSERT_TRUE(SetupSSHGateway(bg, f, tl.log, "alice"));
  // `.vorl-write.` is the mark of a writing command, so its absence shows that neither file was
  // touched.
  for (const auto& c : f.Commands()) EXPECT_THAT(c, Not(HasSubstr(".vorl-write."))) << c;
  // A changed login is written again.
  f.ClearCalls();
  // ClearCalls drops the recorded calls but keeps the rules. The host still answers `alice`, which
  // no longer matches `bob`, although mode and owner are right.
  ASSERT_TRUE(SetupSSHGateway(bg, f, tl.log, "bob"));
  int writes = 0;
  for (const FakeCall& c : f.Calls())
    if (c.command.find("admin-github-user") != std::string::npos &&
        c.command.find(".vorl-write.") != std::string::npos) {
      ++writes;
      // The new content goes in on standard input with its line break, as the cat rule above has
      // it for `alice`.
      EXPECT_EQ(c.input, "bob\n");
    }
  EXPECT_EQ(writes, 1);
}

TEST(SSHGateway, AnEmptyCacheFailsTheStep) {
  struct Case {
    const char* name;
    // The exit code of the fetch command tells the two causes apart: 2 means the keys could not be
    // fetched, 3 that the answer held no key. Each leads to different advice for the user.
    int fetchExit;
    std::string error;
  } cases[] = {
      {"unreachable", 2,
       "admin key cache is empty: could not fetch https://github.com/alice.keys (GitHub may be unreachable); "
       "run again "
       "once the host can reach it"},
      {"no key in the answer", 3,
       "admin key cache is empty: GitHub lists no public SSH keys for alice; add one and run again"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sshtest::ScopedEnv env{{"VORL_GITHUB_URL", std::nullopt}};
    FakeRemoteRunner f;
    f.OnContains("curl -sf", exitWith(k.fetchExit));
    // `test -s` fails for a file that is missing or empty, and this is what makes the cache count
    // as empty. The rule for the fetch only supplies the cause.
    f.On("sudo test -s /home/vorl/.cache/vorl/admin-keys-cache", exitWith(1));
    TestLog tl;
    auto st = SetupSSHGateway(bg, f, tl.log, "alice");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), k.error);
    EXPECT_THAT(tl.Text(), Not(HasSubstr("key cache ready")));
  }
}

// Makes every command containing `needle` fail with `code` and `err`.
using Prepare = std::function<void(FakeRemoteRunner&)>;
// The lambda copies its captures, since it is stored in the table and called long after the
// parameters of this function are gone.
Prepare failOn(std::string needle, int code, std::string err) {
  return [=](FakeRemoteRunner& f) { f.OnContains(needle, exitWith(code, err)); };
}

TEST(Steps, EachFailureNamesItsCommand) {
  using Run = std::function<core::Status(FakeRemoteRunner&, const remote::Logger&)>;
  // These wrappers give four steps with different parameters one signature, so that a single table
  // can run them all.
  const Run user = [](FakeRemoteRunner& f, const remote::Logger& l) {
    return SetupVorlUser(bg, f, l, "pw-123456");
  };
  const Run nss = [](FakeRemoteRunner& f, const remote::Logger& l) {
    return ConfigureNssExtrausers(bg, f, l);
  };
  const Run gw = [](FakeRemoteRunner& f, const remote::Logger& l) {
    return SetupSSHGateway(bg, f, l, "alice");
  };
  const Run sshd = [](FakeRemoteRunner& f, const remote::Logger& l) {
    // The short limit is for the "not listening" case, where the port never opens and the wait
    // runs to its end.
    return SetupVorlSshd(bg, f, l, std::chrono::milliseconds(100));
  };
  // Each `setup` names a piece of text that picks out one command of the step. The two nsswitch
  // cases differ in this way: `extrausers\2` is in the first edit, the complete passwd line in the
  // one after it. Where the error text of the host is kept, its final line break is gone.
  struct Case {
    const char* name;
    Run run;
    Prepare setup;
    std::string error;
  } cases[] = {
      {"useradd", user, failOn("useradd", 9, "useradd: boom\n"),
       "creating vorl user: exit code 9: useradd: boom"},
      {"chpasswd", user, failOn("chpasswd", 1, "chpasswd: PAM failure\n"),
       "setting vorl user password: exit code 1: chpasswd: PAM failure"},
      {"groups", user, failOn("usermod -aG", 6, "usermod: group 'incus-admin' does not exist\n"),
       "adding vorl to groups: exit code 6: usermod: group 'incus-admin' does not exist"},
      {".ssh", user, failOn("/home/vorl/.ssh", 1, "mkdir: denied\n"),
       "creating SSH directory: exit code 1: mkdir: denied"},
      {"nsswitch", nss, failOn("extrausers\\2", 4, "sed: read-only\n"),
       "updating /etc/nsswitch.conf: exit code 4: sed: read-only"},
      {"nsswitch fallback", nss, failOn("passwd: files extrausers systemd/", 4, "sed: read-only\n"),
       "setting passwd in /etc/nsswitch.conf: exit code 4: sed: read-only"},
      {"extrausers", nss,
       failOn("mkdir -p /var/lib/extrausers", 1, "/var/lib/extrausers/passwd is a symbolic link\n"),
       "creating /var/lib/extrausers/: exit code 1: /var/lib/extrausers/passwd is a symbolic link"},
      // These name the exit code only.
      {"lib dir", gw, failOn("mkdir -p /usr/local/lib/vorl", 1, "mkdir: denied\n"),
       "creating /usr/local/lib/vorl/: exit code 1"},
      {"admin user", gw, failOn("/usr/local/lib/vorl/admin-github-user", 1, "mv: denied\n"),
       "deploying admin-github-user: exit code 1"},
      {"cache dir", gw, failOn("mkdir -p /home/vorl/.cache/vorl", 2, ""),
       "creating admin key cache dir: exit code 2"},
      {"profile", gw, failOn("/etc/profile.d/vorl-xdg-runtime.sh", 1, ""),
       "deploying /etc/profile.d/vorl-xdg-runtime.sh: exit code 1"},
      {"scripts", sshd, failOn("scripts/vorl-auth", 1, "cp: missing\n"),
       "deploying gateway scripts: exit code 1"},
      {"config", sshd, failOn("cat /opt/vorl/apps/platform/config/sshd_config_vorl", 1, ""),
       "deploying sshd_config_vorl: exit code 1"},
      {"unit dir", sshd, failOn("mkdir -p /home/vorl/.config/systemd/user", 1, ""),
       "creating systemd user service dir: exit code 1"},
      {"unit", sshd, failOn("cp /opt/vorl/apps/platform/config/vorl-sshd.service", 1, ""),
       "deploying vorl-sshd.service: exit code 1"},
      {"service key", sshd, failOn("/usr/local/lib/vorl/service_key", 1, ""),
       "symlinking service_key: exit code 1"},
      {"host key", sshd, failOn("/usr/local/lib/vorl/host_key", 1, ""), "symlinking host_key: exit code 1"},
      {"start", sshd,
       failOn("systemctl --user start", 1, "Failed to start vorl-sshd.service: Unit not found.\n"),
       "enabling/starting vorl-sshd: exit code 1: Failed to start vorl-sshd.service: Unit not found."},
      {"not listening", sshd, failOn("ss -tlnp", 1, ""), "vorl-sshd not listening on port 2200 after start"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The failure's rule comes first: the first matching rule answers.
    // Nothing is in place yet: every probe for "already done" says no.
    FakeRemoteRunner g;
    k.setup(g);
    // The user is missing and the password differs, so useradd and chpasswd are both reached and
    // can fail. For the other steps these rules have no effect.
    freshHost(g);
    // The grep keeps saying that passwd has no extrausers entry, even after the first edit has
    // succeeded. This is how the fallback case gets to the second edit.
    g.OnContains("grep -q '^passwd:.*extrausers'", exitWith(1));
    // With stat failing, the files count as not in place, so the commands that write them run and
    // can fail.
    g.OnPrefix("sudo stat -c", exitWith(1));
    // A failing `cmp` means the installed copy differs, so the copying is not skipped.
    g.OnPrefix("sudo runuser -u vorl -- cmp -s", exitWith(1));
    // The service counts as not enabled, which leads to the start command that the "start" case
    // makes fail.
    g.OnContains("is-enabled --quiet vorl-sshd", exitWith(1));
    TestLog tl;
    auto st = k.run(g, tl.log);
    ASSERT_FALSE(st);
    // The whole message is compared, so a failure in an earlier or later command of the same step
    // would not pass for the expected one.
    EXPECT_EQ(st.error().message(), k.error);
  }
}

TEST(Lockdown, RefusesUnlessAllThreeGuardsHold) {
  const std::string tail =
      " — refusing to disable system sshd; vorl-sshd must be listening, vorl-auth must return keys, and key "
      "cache "
      "must exist before lockdown";
  // The three values are what the host answers, and the message repeats them. When the first guard
  // fails, the other two are still reported with their real values, so the step asks for all three
  // before it refuses.
  struct Case {
    bool listening, auth, cache;
    std::string error;
  } cases[] = {
      {false, true, true, "admin auth verification failed (sshd=false, auth=true, cache=true)" + tail},
      {true, false, true, "admin auth verification failed (sshd=true, auth=false, cache=true)" + tail},
      {true, true, false, "admin auth verification failed (sshd=true, auth=true, cache=false)" + tail},
      {false, false, false, "admin auth verification failed (sshd=false, auth=false, cache=false)" + tail},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.error);
    FakeRemoteRunner f;
    // An exit code of 0 means the guard holds. The three texts pick out the check of the listening
    // port, the call of vorl-auth and the test of the cache file.
    f.OnContains("ss -tlnp", exitWith(k.listening ? 0 : 1));
    f.OnContains("vorl-auth vorl", exitWith(k.auth ? 0 : 1));
    f.OnContains("test -s", exitWith(k.cache ? 0 : 1));
    TestLog tl;
    auto st = LockdownSSH(bg, f, tl.log);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), k.error);
    // The refusal has to come before any systemctl command: once the system sshd is stopped, a
    // gateway that does not work would leave no way in.
    for (const auto& c : f.Commands()) EXPECT_THAT(c, Not(HasSubstr("systemctl"))) << c;
  }
}

TEST(Lockdown, SocketCommandsOnlyWhereTheSocketUnitExists) {
  for (bool socket : {true, false}) {
    SCOPED_TRACE(socket);
    FakeRemoteRunner f;
    // Only the existence of the socket unit is scripted. The three guards have no rule and so
    // succeed, which lets the lockdown go ahead.
    f.OnContains("list-unit-files ssh.socket", exitWith(socket ? 0 : 1));
    TestLog tl;
    ASSERT_TRUE(LockdownSSH(bg, f, tl.log));
    std::vector<std::string> changing;
    // Commands that only ask about a unit are left out; what is compared is the list of those that
    // stop one.
    for (const auto& c : f.Commands())
      if (c.find("systemctl stop") != std::string::npos) changing.push_back(c);
    std::vector<std::string> want;
    // The socket goes first, because systemd would start the service again for a connection to a
    // socket that is still listening. Stopping a unit ends it now, disabling keeps it off after a
    // restart, and `&&` disables only what was stopped.
    if (socket) want.push_back("sudo sh -c 'systemctl stop ssh.socket && systemctl disable ssh.socket'");
    want.push_back("sudo sh -c 'systemctl stop ssh.service && systemctl disable ssh.service'");
    EXPECT_EQ(changing, want);
    EXPECT_THAT(tl.Text(), HasSubstr("[INFO] System sshd disabled — admin access via vorl-sshd on port 22"));
  }
}

// The undo turns on again what the lockdown turned off, and nothing else: a
// socket unit that was off before the install stays off. Without a record
// (the lockdown ran in an earlier command) ssh.service alone is enough for
// port 22.
TEST(Lockdown, RestoreTurnsOnWhatTheLockdownTurnedOff) {
  // Each undo command is the counterpart of a lockdown command: enable for the next boot, and then
  // start for now.
  const std::string socket = "sudo sh -c 'systemctl enable ssh.socket && systemctl start ssh.socket'";
  const std::string service = "sudo sh -c 'systemctl enable ssh.service && systemctl start ssh.service'";
  // `stopped` is what the lockdown writes into its record, `restored` the commands the undo makes
  // of it. A socket that was off appears in neither.
  struct Case {
    bool socketOn;  // before the lockdown
    std::vector<std::string> stopped, restored;
  } cases[] = {
      {true, {"ssh.socket", "ssh.service"}, {socket, service}},
      {false, {"ssh.service"}, {service}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.socketOn);
    FakeRemoteRunner f;
    // The socket unit exists in both cases and only its being active differs, so the record cannot
    // be based on existence alone.
    f.OnContains("list-unit-files ssh.socket", exitWith(0));
    f.OnContains("is-active --quiet ssh.socket", exitWith(k.socketOn ? 0 : 1));
    TestLog tl;
    std::vector<std::string> stopped;
    // The pointer receives the names of the units that were turned off, in the order they were
    // stopped. It may be left out, as the tests above do.
    ASSERT_TRUE(LockdownSSH(bg, f, tl.log, &stopped));
    EXPECT_EQ(stopped, k.stopped);
    // A second fake is used so that its commands are those of the undo alone.
    FakeRemoteRunner g;
    ASSERT_TRUE(RestoreSystemSSH(bg, g, tl.log, stopped));
    EXPECT_EQ(g.Commands(), k.restored);
  }
  FakeRemoteRunner g;
  TestLog tl;
  ASSERT_TRUE(RestoreSystemSSH(bg, g, tl.log, {}));
  EXPECT_EQ(g.Commands(), std::vector<std::string>{service});
}

TEST(Profile, TheScriptIsValidShell) {
  const std::string script = XdgRuntimeProfileScript();
  // The exact size pins the text of the script: an edit that changes its length has to change this
  // number as well.
  EXPECT_EQ(script.size(), 524u);
  EXPECT_TRUE(script.ends_with("fi\n"));
  // `sh -n` parses its input without executing it, so the script has no effect on the machine
  // running the test. This uses the local `sh`, not the fake.
  auto r = core::Run(bg, core::Command{.argv = {"sh", "-n"}}, script);
  // The result is checked first, since without a run there would be no exit code or error text to
  // read below.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 0) << r->err;
}

}  // namespace
}  // namespace vorl::steps
