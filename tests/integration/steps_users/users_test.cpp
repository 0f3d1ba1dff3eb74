// The user and gateway steps against the simulated host over a real SSH
// client: the vorl user's password never shows in a process's arguments or
// environment nor in the log, and opens sudo afterwards; the passwd line
// forms of nsswitch.conf; the admin key cache with GitHub reachable,
// unreachable and answering without a key; the gateway on port 2200 (a real
// sshd started by the user unit) and the lockdown's three guards. Every step
// run a second time changes nothing.
#include "steps/users.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "core/process.h"
#include "core/strings.h"
#include "remote/logger.h"
#include "support/process_watcher.h"
#include "support/simhost.h"
#include "support/simhost_client.h"
#include "support/sshd.h"
#include "support/step_log.h"

namespace vorl::steps {
namespace {

using simhost::Host;
using simhost::HostClient;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

[[maybe_unused]] ::testing::Environment* const g_guard =
    ::testing::AddGlobalTestEnvironment(new simhost::MachineGuard);

std::string exec(const Host& h, const std::string& cmd) {
  auto r = h.Exec(cmd);
  EXPECT_TRUE(r && r->exitCode == 0) << cmd << ": " << (r ? r->err : r.error().message());
  return r ? r->out : "";
}

using TestLog = vorl::test::StepLog;

// What a second run must leave as it was: every file's mode, owner, size,
// modification time and link target under the steps' directories, and the
// writable layer's list of changes, one line each.
std::string state(const Host& h) {
  std::string out = exec(h,
                         "find /etc /home/vorl /usr/local/lib/vorl /var/lib/extrausers -xdev "
                         "-printf '%p %m %u:%g %s %T@ %l\\n' 2>/dev/null | sort");
  for (const auto& c : h.ChangedFiles())
    out += fmt::format("changed {} {}\n", c.path, static_cast<int>(c.kind));
  return out;
}

// The lines of `state` that differ between two snapshots, marked - and +.
std::string stateDiff(const std::string& before, const std::string& after) {
  const auto a = core::Lines(before), b = core::Lines(after);
  const std::set<std::string> sa(a.begin(), a.end()), sb(b.begin(), b.end());
  std::string out;
  for (const auto& l : a)
    if (!sb.count(l)) out += "- " + l + "\n";
  for (const auto& l : b)
    if (!sa.count(l)) out += "+ " + l + "\n";
  return out;
}

using vorl::test::ProcessWatcher;

simhost::Options withIncus() { return {.packages = {"incus"}}; }

TEST(VorlUser, PasswordTravelsOnlyOnStandardInputAndOpensSudo) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost(withIncus());
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  // Quotes, a command substitution and a percent sign: each would misbehave
  // if the password went through a shell or printf.
  const std::string password = "Wy7'q \"$(id)\" %s-Pass";
  const std::string marker = "watcher-sees-this-7f3a";
  TestLog tl;

  ProcessWatcher watcher({"Wy7'q", "%s-Pass", marker});
  // The watcher catches a short-lived process holding a needle.
  exec(*host, "sleep 0.3 && : " + marker);
  ASSERT_TRUE(SetupVorlUser(core::Context::Background(), *c, tl.log, password));
  watcher.Stop();
  const std::set<std::string> seen = watcher.Seen();
  ASSERT_FALSE(seen.empty()) << "the watcher missed the marker";
  for (const auto& s : seen) EXPECT_TRUE(s.starts_with(marker)) << s;

  const std::string log = tl.Text();
  EXPECT_THAT(log, Not(HasSubstr("Wy7")));
  EXPECT_THAT(log, HasSubstr("[DONE] Create vorl user"));
  EXPECT_THAT(log, HasSubstr("[DONE] Set vorl password"));

  EXPECT_EQ(core::TrimSpace(exec(*host, "getent passwd vorl | cut -d: -f6,7")), "/home/vorl:/bin/bash");
  EXPECT_THAT(core::Fields(exec(*host, "id -nG vorl")),
              ::testing::UnorderedElementsAre("vorl", "sudo", "systemd-journal", "incus-admin"));
  EXPECT_EQ(core::TrimSpace(exec(*host, "stat -c '%a %U:%G' /home/vorl /home/vorl/.ssh")),
            "755 vorl:vorl\n700 vorl:vorl");
  // The password is the one vorl's sudo accepts; another is refused.
  auto ok = host->Exec("runuser -u vorl -- sudo -S -k -p '' true", password + "\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->exitCode, 0) << ok->err;
  auto bad = host->Exec("runuser -u vorl -- sudo -S -k -p '' true", "Wy7'q\n");
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->exitCode, 0);

  // A second run with the same password changes nothing, a third with a
  // new one sets it.
  const std::string before = state(*host);
  ASSERT_TRUE(SetupVorlUser(core::Context::Background(), *c, tl.log, password));
  EXPECT_EQ(stateDiff(before, state(*host)), "");
  EXPECT_THAT(tl.Text(), HasSubstr("vorl user already exists"));
  ASSERT_TRUE(SetupVorlUser(core::Context::Background(), *c, tl.log, "another-pass-9"));
  auto changed = host->Exec("runuser -u vorl -- sudo -S -k -p '' true", "another-pass-9\n");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->exitCode, 0) << changed->err;
}

TEST(NssExtrausers, PasswdLineFormsAndSecondRun) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost();
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  exec(*host, "useradd --system vorl");
  struct Case {
    const char* name;
    std::string before, after;  // the whole file
  } cases[] = {
      {"files systemd", "passwd:         files systemd\ngroup: files\n",
       "passwd:         files extrausers systemd\ngroup: files\n"},
      {"compat", "passwd: compat\ngroup: compat\n", "passwd: files extrausers systemd\ngroup: compat\n"},
      {"already listed", "passwd: files extrausers systemd\n", "passwd: files extrausers systemd\n"},
      // Only the passwd line counts.
      {"on the group line only", "passwd: compat\ngroup: files extrausers\n",
       "passwd: files extrausers systemd\ngroup: files extrausers\n"},
      {"in a comment", "# extrausers: see below\npasswd: compat\n",
       "# extrausers: see below\npasswd: files extrausers systemd\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(host->WriteFile("/etc/nsswitch.conf", k.before + "hosts: files dns\n"));
    TestLog tl;
    ASSERT_TRUE(ConfigureNssExtrausers(core::Context::Background(), *c, tl.log));
    EXPECT_EQ(*host->ReadFile("/etc/nsswitch.conf"), k.after + "hosts: files dns\n");
    const std::string before = state(*host);
    ASSERT_TRUE(ConfigureNssExtrausers(core::Context::Background(), *c, tl.log));
    EXPECT_EQ(stateDiff(before, state(*host)), "");
  }
  // The platform's content survives; ownership and modes are the ones the
  // platform needs to write there.
  exec(*host, "echo 'alice:x:2000:2000::/home/alice:/bin/bash' > /var/lib/extrausers/passwd");
  TestLog tl;
  ASSERT_TRUE(ConfigureNssExtrausers(core::Context::Background(), *c, tl.log));
  EXPECT_EQ(*host->ReadFile("/var/lib/extrausers/passwd"), "alice:x:2000:2000::/home/alice:/bin/bash\n");
  EXPECT_EQ(
      exec(*host,
           "stat -c '%n %a %U:%G' /var/lib/extrausers /var/lib/extrausers/passwd /var/lib/extrausers/group"),
      "/var/lib/extrausers 755 vorl:vorl\n/var/lib/extrausers/passwd 644 vorl:vorl\n"
      "/var/lib/extrausers/group 644 vorl:vorl\n");
}

// A public key, as GitHub lists one.
std::string publicKey(const Host& h, const std::string& comment) {
  return exec(h, "d=$(mktemp -d) && ssh-keygen -q -t ed25519 -N '' -C " + comment +
                     " -f $d/k && cat $d/k.pub && rm -rf $d");
}

// The vorl user (or a platform process running as vorl) owns the places
// these steps reach into; a link planted there must not lend it root:
// the step fails and the link's target keeps its owner and mode.
TEST(PlantedLinks, RootNeverChangesWhatALinkOfVorlPointsAt) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost(withIncus());
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  const auto bg = core::Context::Background();
  TestLog tl;
  ASSERT_TRUE(SetupVorlUser(bg, *c, tl.log, "planted-pass-1"));
  ASSERT_TRUE(ConfigureNssExtrausers(bg, *c, tl.log));
  ASSERT_TRUE(host->ServeUrl("https://github.com/alice.keys", publicKey(*host, "admin")));
  using Step = std::function<core::Status()>;
  struct Case {
    const char* name;
    std::string plant;   // run as vorl
    std::string target;  // what the link points at
    Step step;
    std::string error;
  } cases[] = {
      {"extrausers passwd",
       "rm -f /var/lib/extrausers/passwd && ln -s /etc/shadow /var/lib/extrausers/passwd", "/etc/shadow",
       [&] { return ConfigureNssExtrausers(bg, *c, tl.log); }, "creating /var/lib/extrausers/: exit code 1"},
      {".ssh", "rm -rf /home/vorl/.ssh && ln -s /etc/sudoers.d /home/vorl/.ssh", "/etc/sudoers.d",
       [&] { return SetupVorlUser(bg, *c, tl.log, "planted-pass-1"); },
       "creating SSH directory: exit code 1"},
      {"key cache dir", "mkdir -p /home/vorl/.cache && ln -s /etc/ssh /home/vorl/.cache/vorl", "/etc/ssh",
       [&] { return SetupSSHGateway(bg, *c, tl.log, "alice"); }, "creating admin key cache dir: exit code 1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    exec(*host, "su vorl -c '" + k.plant + "'");
    const std::string before = exec(*host, "stat -c '%a %U:%G' " + k.target);
    auto st = k.step();
    EXPECT_THAT(st ? "" : st.error().message(), ::testing::StartsWith(k.error));
    EXPECT_EQ(exec(*host, "stat -c '%a %U:%G' " + k.target), before);
  }
}

TEST(AdminKeyCache, ReachableUnreachableAndEmptyAnswers) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost();
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  exec(*host, "useradd --system --create-home --home-dir /home/vorl vorl");
  const std::string keyA = publicKey(*host, "a"), keyB = publicKey(*host, "b");
  ASSERT_TRUE(host->ServeUrl("https://github.com/alice.keys", keyA));
  ASSERT_TRUE(host->ServeUrl("https://github.com/bob.keys", keyB));
  ASSERT_TRUE(host->ServeUrl("https://github.com/nokeys.keys", ""));
  ASSERT_TRUE(host->ServeUrl("https://github.com/portal.keys", "<html>sign in to the hotel wifi</html>\n"));
  const std::string cache = kAdminKeysCache;
  const std::string unreachable =
      "admin key cache is empty: could not fetch https://github.com/offline.keys "
      "(GitHub may be unreachable); run again once the host can reach it";
  const std::string noKeys =
      "admin key cache is empty: GitHub lists no public SSH keys for nokeys; add one and run again";
  struct Case {
    const char* name;
    std::string login;
    std::string error;                 // empty: the step succeeds
    std::optional<std::string> cache;  // the cache afterwards (nullopt: absent)
    std::string logLine;
  } cases[] = {
      {"unreachable, no cache yet", "offline", unreachable, std::nullopt,
       "Warning: failed to pre-seed admin key cache (GitHub may be unreachable)"},
      {"no keys listed, no cache yet", "nokeys", noKeys, std::nullopt,
       "GitHub lists no public SSH keys for nokeys"},
      {"reachable: a re-run repairs", "alice", "", keyA, "key cache ready"},
      {"same keys again", "alice", "", keyA, "key cache ready"},
      {"unreachable keeps the cache", "offline", "", keyA, "failed to pre-seed admin key cache"},
      {"no keys listed keeps the cache", "nokeys", "", keyA, "GitHub lists no public SSH keys for nokeys"},
      {"an answer without a key keeps the cache", "portal", "", keyA,
       "GitHub lists no public SSH keys for portal"},
      {"new keys replace the cache", "bob", "", keyB, "key cache ready"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestLog tl;
    auto st = SetupSSHGateway(core::Context::Background(), *c, tl.log, k.login);
    if (k.error.empty())
      EXPECT_TRUE(st) << st.error().message();
    else
      EXPECT_EQ(st ? "" : st.error().message(), k.error);
    EXPECT_EQ(host->ReadFile(cache), k.cache);
    if (k.cache) {
      EXPECT_EQ(exec(*host, "stat -c '%a %U:%G' " + cache), "600 vorl:vorl\n");
    }
    EXPECT_THAT(tl.Text(), HasSubstr(k.logLine));
    EXPECT_EQ(*host->ReadFile("/usr/local/lib/vorl/admin-github-user"), k.login + "\n");
    // No temporary file is left beside the cache.
    EXPECT_EQ(exec(*host, "ls -A /home/vorl/.cache/vorl"), k.cache ? "admin-keys-cache\n" : "");
  }
  EXPECT_EQ(*host->ReadFile("/etc/profile.d/vorl-xdg-runtime.sh"), XdgRuntimeProfileScript());
  EXPECT_EQ(
      exec(*host,
           "stat -c '%a %U:%G' /etc/profile.d/vorl-xdg-runtime.sh /usr/local/lib/vorl/admin-github-user"),
      "644 root:root\n644 root:root\n");
  const std::string before = state(*host);
  TestLog tl;
  ASSERT_TRUE(SetupSSHGateway(core::Context::Background(), *c, tl.log, "bob"));
  EXPECT_EQ(stateDiff(before, state(*host)), "");
}

// The gateway from the release: its key program prints the test's key for
// vorl, its configuration a non-root sshd on 2200 that asks the program.
void unpackRelease(const Host& h, const std::string& clientPub) {
  ASSERT_TRUE(h.WriteFile("/opt/vorl/apps/platform/scripts/vorl-auth",
                          "#!/bin/sh\n[ \"$1\" = vorl ] && echo '" + clientPub + "'\nexit 0\n", 0755));
  ASSERT_TRUE(h.WriteFile("/opt/vorl/apps/platform/scripts/vorl-connect", "#!/bin/sh\nexit 0\n", 0755));
  ASSERT_TRUE(h.WriteFile("/opt/vorl/apps/platform/config/sshd_config_vorl",
                          "Port 2200\n"
                          "HostKey /usr/local/lib/vorl/host_key\n"
                          "PidFile /home/vorl/.local/run/vorl-sshd.pid\n"
                          "UsePAM no\n"
                          "PasswordAuthentication no\n"
                          "KbdInteractiveAuthentication no\n"
                          "AuthorizedKeysFile none\n"
                          "AuthorizedKeysCommand /usr/local/lib/vorl/vorl-auth %u\n"
                          "AuthorizedKeysCommandUser vorl\n"
                          "AllowUsers vorl\n"));
  ASSERT_TRUE(h.WriteFile("/opt/vorl/apps/platform/config/vorl-sshd.service",
                          "[Unit]\nDescription=Vorl SSH gateway\n\n[Service]\n"
                          "ExecStart=/usr/sbin/sshd -D -f /etc/ssh/sshd_config_vorl\n\n"
                          "[Install]\nWantedBy=default.target\n"));
  exec(
      h,
      "mkdir -p /opt/vorl/apps/platform/.data/ssh-gateway && cd /opt/vorl/apps/platform/.data/ssh-gateway && "
      "ssh-keygen -q -t ed25519 -N '' -f host_key && ssh-keygen -q -t ed25519 -N '' -f service_key && "
      "chown -R vorl:vorl /opt/vorl && chmod 700 /opt/vorl");
}

constexpr const char* kStartGateway = "/usr/sbin/sshd -f /etc/ssh/sshd_config_vorl -E /tmp/vorl-sshd.log";

bool gatewayLogin(const Host& h) {
  auto argv = h.SshArgs("vorl");
  auto port = std::find(argv.begin(), argv.end(), "-p");
  *(port + 1) = "2200";
  argv.insert(argv.begin(), "ssh");
  argv.push_back("id -un");
  auto p = core::Run(core::Context::Background(), core::Command{.argv = h.InClient(argv)});
  return p && p->status.code == 0 && core::TrimSpace(p->out) == "vorl";
}

TEST(Gateway, SetupVorlSshdThenLockdownGuards) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost(withIncus());
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  const auto bg = core::Context::Background();
  TestLog tl;
  ASSERT_TRUE(SetupVorlUser(bg, *c, tl.log, "gateway-pass-1"));
  ASSERT_TRUE(host->ServeUrl("https://github.com/alice.keys", publicKey(*host, "admin")));
  ASSERT_TRUE(SetupSSHGateway(bg, *c, tl.log, "alice"));
  auto pub = sshtest::ReadText(host->clientKey() + ".pub");
  ASSERT_TRUE(pub);
  unpackRelease(*host, std::string(core::TrimSpace(*pub)));

  // Started, but nothing listens: the unit's program never came up.
  auto st = SetupVorlSshd(bg, *c, tl.log, std::chrono::milliseconds(300));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "vorl-sshd not listening on port 2200 after start");
  EXPECT_THAT(host->StubLines("systemctl"), Contains("systemctl --user start vorl-sshd"));

  // With the unit starting a real sshd, a re-run succeeds.
  ASSERT_TRUE(host->OnUnitStart("user/vorl/vorl-sshd.service", kStartGateway));
  exec(*host, "su vorl -c 'systemctl --user stop vorl-sshd'");
  ASSERT_TRUE(SetupVorlSshd(bg, *c, tl.log));
  EXPECT_TRUE(gatewayLogin(*host)) << *host->ReadFile("/tmp/vorl-sshd.log");
  EXPECT_EQ(exec(*host,
                 "stat -c '%n %a %U:%G %N' /usr/local/lib/vorl/* /etc/ssh/sshd_config_vorl "
                 "/home/vorl/.config/systemd/user/vorl-sshd.service"),
            "/usr/local/lib/vorl/admin-github-user 644 root:root '/usr/local/lib/vorl/admin-github-user'\n"
            "/usr/local/lib/vorl/host_key 777 root:root '/usr/local/lib/vorl/host_key' -> "
            "'/opt/vorl/apps/platform/.data/ssh-gateway/host_key'\n"
            "/usr/local/lib/vorl/service_key 777 root:root '/usr/local/lib/vorl/service_key' -> "
            "'/opt/vorl/apps/platform/.data/ssh-gateway/service_key'\n"
            "/usr/local/lib/vorl/vorl-auth 755 root:root '/usr/local/lib/vorl/vorl-auth'\n"
            "/usr/local/lib/vorl/vorl-connect 755 root:root '/usr/local/lib/vorl/vorl-connect'\n"
            "/etc/ssh/sshd_config_vorl 644 root:root '/etc/ssh/sshd_config_vorl'\n"
            "/home/vorl/.config/systemd/user/vorl-sshd.service 644 vorl:vorl "
            "'/home/vorl/.config/systemd/user/vorl-sshd.service'\n");

  // A second run changes nothing and starts nothing.
  {
    const std::string before = state(*host);
    host->ClearStubCalls();
    ASSERT_TRUE(SetupVorlSshd(bg, *c, tl.log));
    EXPECT_EQ(stateDiff(before, state(*host)), "");
    for (const auto& line : host->StubLines("systemctl"))
      EXPECT_THAT(line, ::testing::AnyOf(HasSubstr(" is-enabled "), HasSubstr(" is-active "))) << line;
  }

  // The lockdown refuses while any guard fails, and changes nothing then.
  const std::string refused =
      " — refusing to disable system sshd; vorl-sshd must be listening, vorl-auth must return keys, and key "
      "cache "
      "must exist before lockdown";
  struct Case {
    const char* name;
    std::string breakIt, repair;
    std::string error;
  } cases[] = {
      {"gateway not listening", "kill $(cat /home/vorl/.local/run/vorl-sshd.pid) && sleep 0.2",
       std::string("su vorl -c '") + kStartGateway + "'",
       "admin auth verification failed (sshd=false, auth=true, cache=true)" + refused},
      {"key program prints nothing",
       "mv /usr/local/lib/vorl/vorl-auth /tmp/vorl-auth && printf '#!/bin/sh\\nexit 0\\n' > "
       "/usr/local/lib/vorl/vorl-auth && chmod 755 /usr/local/lib/vorl/vorl-auth",
       "mv /tmp/vorl-auth /usr/local/lib/vorl/vorl-auth",
       "admin auth verification failed (sshd=true, auth=false, cache=true)" + refused},
      {"key cache empty", std::string("mv ") + kAdminKeysCache + " /tmp/cache && : > " + kAdminKeysCache,
       std::string("mv /tmp/cache ") + kAdminKeysCache,
       "admin auth verification failed (sshd=true, auth=true, cache=false)" + refused},
      {"all three hold", "", "", ""},
  };
  // As on Ubuntu 22.04 and later, the system sshd is socket-activated.
  exec(*host, "systemctl enable ssh.socket && systemctl start ssh.socket");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (!k.breakIt.empty()) exec(*host, k.breakIt);
    host->ClearStubCalls();
    auto lock = LockdownSSH(bg, *c, tl.log);
    if (k.error.empty()) {
      ASSERT_TRUE(lock) << lock.error().message();
      EXPECT_THAT(host->StubLines("systemctl"), Contains("systemctl stop ssh.socket"));
      EXPECT_THAT(host->StubLines("systemctl"), Contains("systemctl disable ssh.service"));
    } else {
      EXPECT_EQ(lock ? "" : lock.error().message(), k.error);
      EXPECT_THAT(host->StubLines("systemctl"), IsEmpty());
      EXPECT_TRUE(host->Ssh("root", "true")) << "the system sshd still answers";
      exec(*host, k.repair);
    }
  }
  // The system sshd is gone; the administrator logs in through the gateway.
  EXPECT_EQ(host->Exec("ss -tln | grep -q ':22 '")->exitCode, 1);
  EXPECT_TRUE(gatewayLogin(*host));
  EXPECT_EQ(exec(*host, "cat /run/simhost/state/systemd/system/enabled 2>/dev/null | grep -c '^ssh' || true"),
            "0\n");
  // A second lockdown stops nothing more.
  host->ClearStubCalls();
  ASSERT_TRUE(LockdownSSH(bg, *c, tl.log));
  for (const auto& line : host->StubLines("systemctl"))
    EXPECT_THAT(line, Not(::testing::AnyOf(HasSubstr(" stop "), HasSubstr(" disable ")))) << line;
  EXPECT_THAT(tl.Text(), HasSubstr("ssh.service already stopped and disabled"));
}

}  // namespace
}  // namespace vorl::steps
