// `vorl dev ci-runner install` as a user runs it: the built binary through a
// pseudo-terminal against the simulated host. A whole install with a runner
// release served on the host (the marker written last, the token in no
// process's arguments and no log), a host reached on another port than 22
// that stays reachable through the firewall, a failure in the runner step
// resumed by a second run, and the refusals of a host that already has an
// installation.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/hash.h"
#include "core/strings.h"
#include "steps/deploy.h"
#include "support/process_watcher.h"
#include "support/pty.h"
#include "support/simhost.h"
#include "support/simhost_client.h"
#include "support/sshd.h"
#include "support/vorl_runner.h"

namespace vorl {
namespace {

using simhost::Host;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::PtyProcess;

// The initializer is what registers the guard, before main runs. GoogleTest takes ownership of the
// new object and deletes it, so nothing here may free it, and the variable itself is never read.
[[maybe_unused]] ::testing::Environment* const g_guard =
    ::testing::AddGlobalTestEnvironment(new simhost::MachineGuard);

// A carriage return is what a terminal's Enter key sends.
constexpr const char* kEnter = "\r";
// The quotes and the command substitution make any slip in shell quoting alter the token, which
// config.sh in the served release then rejects. The plain prefix AREGTOKEN is what the leak checks
// search for, so it is found even where the rest was mangled.
constexpr const char* kToken = "AREGTOKEN'$(id)\"-z9";
constexpr const char* kSecret = "client-secret-7d1e";
// Neither secret contains the other, so a file that holds this one can still be checked for the
// absence of the first.
constexpr const char* kSecondSecret = "client-secret-second-4c2a";

// A missing file reads as an empty string, which would satisfy a Not(HasSubstr) check, so test
// that the file exists first where that matters.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failed assertion returns from this helper only. The caller carries on unless it wraps the call
// in ASSERT_NO_FATAL_FAILURE.
void mustRun(const std::vector<std::string>& argv) {
  auto r = sshtest::RunProgram(argv);
  ASSERT_TRUE(r && r->status.code == 0) << argv.front() << ": " << (r ? r->err : r.error().message());
}

// Only a failure to run the command is reported. Its exit status is ignored, so callers make the
// command print what they want to know, such as "present" or "absent".
std::string onHost(const Host& h, const std::string& cmd) {
  auto r = h.Exec(cmd);
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->out : "";
}

// A simulated host with what a CI install reaches served on it, and a
// private home for vorl with an ssh that offers the test's key.
class Rig {
 public:
  // If the host does not start, the constructor returns early with host null and the rest not set
  // up, so a test must check the Rig before using it. The checks in here are EXPECT because
  // GoogleTest's ASSERT macros cannot be used in a constructor.
  explicit Rig(simhost::Options opts = {}) {
    // The caller's choice of network is overwritten; the other options pass through.
    opts.network = simhost::Network::kVeth;
    host = simhost::StartHost(opts);
    if (!host) return;
    for (const char* url :
         {"https://github.com/", "https://archive.ubuntu.com/", "https://deb.nodesource.com/",
          "https://images.linuxcontainers.org/", "https://deb.nodesource.com/gpgkey/nodesource-repo.gpg.key"})
      EXPECT_TRUE(host->ServeUrl(
          url, "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQ==\n-----END PGP PUBLIC KEY BLOCK-----\n"));
    // Trimmed because the key later becomes a whole-line grep pattern, where a trailing newline
    // would add an empty pattern that matches blank lines and spoils the count.
    adminKey = std::string(core::TrimSpace(slurp(host->clientKey() + ".pub")));
    EXPECT_TRUE(host->ServeUrl("https://github.com/octocat.keys", adminKey + "\n"));
    // Only a call with the whole argument --output=avail gets the fixed answer, 107374182400 bytes
    // or 100 GiB; any other call goes to the real df. Free space thus does not depend on the
    // machine running the test.
    EXPECT_TRUE(
        host->WriteFile("/usr/local/sbin/df",
                        "#!/bin/sh\ncase \" $* \" in *\" --output=avail \"*) ;; *) exec /usr/bin/df \"$@\";; "
                        "esac\necho '       Avail'\necho '107374182400'\n",
                        0755));
    // 8388608 kB is 8 GiB of memory. The file has to exist before the bind mount below can lay it
    // over /proc/meminfo, which cannot be written itself.
    EXPECT_TRUE(
        host->WriteFile("/run/meminfo", "MemTotal:        8388608 kB\nMemFree:         4000000 kB\n"));
    simhost::MustExec(*host, "mount --bind /run/meminfo /proc/meminfo");
    serveRunner();

    bin_ = home.Home() + "/bin";
    std::filesystem::create_directories(bin_);
    // The wrapper calls ssh by its absolute path, since it comes first in PATH and would otherwise
    // start itself again. Its options precede the caller's, and ssh keeps the first value it gets
    // for an option. IdentitiesOnly and IdentityAgent=none keep the keys in the developer's own
    // agent out of the test.
    std::ofstream(bin_ + "/ssh") << "#!/bin/sh\nexec /usr/bin/ssh -o IdentityFile=" << host->clientKey()
                                 << " -o IdentitiesOnly=yes -o IdentityAgent=none -o LogLevel=ERROR \"$@\"\n";
    std::filesystem::permissions(bin_ + "/ssh", std::filesystem::perms::owner_all);
    mustRun(
        {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", keyPath()});
  }
  explicit operator bool() const { return host != nullptr; }

  // Each call uses the same home, so a later run finds the state an earlier one left. Extra
  // arguments follow the host on the command line.
  std::unique_ptr<PtyProcess> spawn(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {VORL_BIN, "dev", "ci-runner", "install", "root@" + host->address()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string path =
        bin_ + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    return std::make_unique<PtyProcess>(testsupport::PtyOptions{
        .argv = host->InClient(argv),
        .env = home.Env({{"PATH", path}, {"VORL_NO_UPDATE_NOTIFIER", "1"}, {"TERM", "xterm-256color"}}),
        .rows = 60,
        .cols = 140,
        .cwd = ""});
  }
  std::string keyPath() const { return home.Home() + "/app.pem"; }
  // The state lies on the client's side, in a directory named by the host's address.
  std::string stateFile() const {
    return home.ConfigHome() + "/vorl/ci-runners/" + host->address() + "/install.json";
  }
  std::string logs() const { return home.Logs(); }

  std::unique_ptr<Host> host;
  testsupport::TempHome home;
  std::string adminKey;

 private:
  // A runner release whose config.sh records its arguments and whether it
  // got the token; svc.sh records its calls.
  void serveRunner() {
    sshtest::TempDir dir{"vorl-runner-"};
    // After the shell undoes the '\'' quoting, the expected value is exactly kToken, so the two
    // literals must change together. A wrong token exits 1 and fails the runner step. Only the
    // arguments go into .runner, which lets the test compare them exactly.
    sshtest::WriteText(dir.file("config.sh"),
                       "#!/bin/sh\n"
                       "[ \"$ACTIONS_RUNNER_INPUT_TOKEN\" = '" +
                           std::string("AREGTOKEN'\\''$(id)\"-z9") +
                           "' ] || { echo 'bad token' >&2; exit 1; }\n"
                           "echo \"$*\" > .runner\n",
                       0755);
    // The explicit exit 0 is needed because the test before it is false for every call but
    // install, and the script would otherwise report failure.
    sshtest::WriteText(
        dir.file("svc.sh"),
        "#!/bin/sh\necho \"$*\" >> svc.calls\n[ \"$1\" = install ] && touch .service\nexit 0\n", 0755);
    std::filesystem::create_directories(dir.file("bin"));
    sshtest::WriteText(dir.file("bin/actions.runner.service.template"), "[Service]\n", 0644);
    mustRun({"tar", "czf", dir.file("r.tar.gz"), "-C", dir.path(), "config.sh", "svc.sh", "bin"});
    const std::string tarball = slurp(dir.file("r.tar.gz"));
    // Every machine type other than aarch64 is served the x64 name.
    const auto arch = core::TrimSpace(onHost(*host, "uname -m")) == "aarch64" ? "arm64" : "x64";
    const std::string base = std::string(
                                 "https://github.com/actions/runner/releases/download/v2.321.0/"
                                 "actions-runner-linux-") +
                             arch + "-2.321.0";
    // The tag carries a leading v and so does the download directory, but the file name has the
    // bare 2.321.0.
    EXPECT_TRUE(host->ServeUrl("https://api.github.com/repos/actions/runner/releases/latest",
                               R"({"tag_name":"v2.321.0"})"));
    EXPECT_TRUE(host->ServeUrl(base + ".tar.gz", tarball));
    // The digest is taken from the very bytes served above. The name beside it is not that of the
    // served file, so only the digest can be relied on to match.
    EXPECT_TRUE(host->ServeUrl(base + "-sha256sum.txt", core::Sha256Hex(tarball) + "  runner.tar.gz\n"));
  }
  std::string bin_;
};

// The mark is set before the keys are sent, so that output caused by the keys falls after it. On a
// timeout the assertion leaves only this function, which is why callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
void answer(PtyProcess& p, const std::string& text, const std::string& keys) {
  ASSERT_TRUE(p.WaitFor(text, std::chrono::seconds(60))) << "waiting for " << text << "\n" << p.Text();
  p.Mark();
  p.Write(keys);
}

// A program that hangs fails here with its screen shown, and the status is read only once there is
// one.
void expectExit(PtyProcess& p, int status) {
  const auto st = p.Wait(std::chrono::seconds(180));
  ASSERT_TRUE(st.has_value()) << "still running:\n" << p.Text();
  EXPECT_EQ(*st, status) << p.Text();
}

// Every question of a fresh install; `resumed` when the app, administrator
// and repository come pre-filled. The secrets are asked every time.
void answerWizard(PtyProcess& p, const Rig& rig, bool resumed, const std::string& secret = kSecret,
                  const std::string& password = "ci-password-1") {
  // Enter alone accepts the value already in the field.
  const std::string keep = kEnter;
  ASSERT_NO_FATAL_FAILURE(answer(p, "┃ App ID", resumed ? keep : std::string("4242") + kEnter));
  ASSERT_NO_FATAL_FAILURE(answer(p, "┃ Client ID", resumed ? keep : std::string("Iv1.ci42") + kEnter));
  ASSERT_NO_FATAL_FAILURE(answer(p, "┃ Client Secret", secret + kEnter));
  ASSERT_NO_FATAL_FAILURE(answer(p, "┃ Private key file path", rig.keyPath() + kEnter));
  ASSERT_NO_FATAL_FAILURE(
      answer(p, "┃ Admin GitHub username", resumed ? keep : std::string("octocat") + kEnter));
  ASSERT_NO_FATAL_FAILURE(answer(p, "┃ Vorl user password", password + kEnter));
  // The twenty DEL characters act as backspaces and clear up to twenty characters of a pre-filled
  // repository before the new one is typed. A longer default would leave its beginning in front.
  ASSERT_NO_FATAL_FAILURE(answer(p, "┃ Runner repository",
                                 resumed ? keep : std::string(20, '\x7f') + "octo-org/platform" + kEnter));
  ASSERT_NO_FATAL_FAILURE(answer(p, "┃ Runner registration token", std::string(kToken) + kEnter));
}

TEST(CIInstall, FailedRunnerStepThenResumedRunFinishesWithTheMarkerLast) {
  SKIP_WITHOUT_HOSTS();
  Rig rig;
  ASSERT_TRUE(rig);
  // The token and the secret never show in any process's arguments.
  vorl::test::ProcessWatcher watcher({"AREGTOKEN", kSecret, kSecondSecret},
                                     {.environ = false, .environExemptIf = ""});

  // First attempt: GitHub's release listing answers without a release, so
  // the runner step fails after every other step completed.
  ASSERT_TRUE(rig.host->ServeUrl("https://api.github.com/repos/actions/runner/releases/latest", "{}"));
  auto p = rig.spawn({});
  ASSERT_NO_FATAL_FAILURE(answerWizard(*p, rig, false));
  ASSERT_NO_FATAL_FAILURE(answer(*p, "Proceed with CI runner installation?", kEnter));
  ASSERT_NO_FATAL_FAILURE(expectExit(*p, 1));
  EXPECT_THAT(p->Text(), HasSubstr("no tag_name in release response"));
  EXPECT_EQ(onHost(*rig.host, "test -e /opt/vorl/.installed && echo present || echo absent"), "absent\n");
  // Asserted first because the token check below would pass on a missing file.
  ASSERT_TRUE(std::filesystem::exists(rig.stateFile()));
  EXPECT_THAT(slurp(rig.stateFile()), HasSubstr("\"CI sudoers drop-in\""));
  EXPECT_THAT(slurp(rig.stateFile()), Not(HasSubstr("AREGTOKEN")));

  // Second attempt: the release answers; completed steps are skipped, and
  // the new password and client secret given now are the ones the host keeps.
  const std::string shadowBefore = onHost(*rig.host, "getent shadow vorl | cut -d: -f2");
  ASSERT_TRUE(rig.host->ServeUrl("https://api.github.com/repos/actions/runner/releases/latest",
                                 R"({"tag_name":"v2.321.0"})"));
  p = rig.spawn({});
  ASSERT_NO_FATAL_FAILURE(answerWizard(*p, rig, true, kSecondSecret, "ci-password-2"));
  ASSERT_NO_FATAL_FAILURE(answer(*p, "Proceed with CI runner installation?", kEnter));
  ASSERT_NO_FATAL_FAILURE(expectExit(*p, 0));
  const std::string screen = p->Text();
  // Stopped only after both installs have exited, so the watch spans the two of them.
  watcher.Stop();
  EXPECT_THAT(screen, HasSubstr("CI runner provisioned successfully"));
  EXPECT_THAT(screen, HasSubstr("octo-org/platform"));
  EXPECT_THAT(screen, HasSubstr("Resuming installation — wizard pre-filled from previous attempt"));
  EXPECT_THAT(screen, HasSubstr("already completed"));
  EXPECT_FALSE(std::filesystem::exists(rig.stateFile()));

  // The served config.sh wrote this file from its arguments, so the comparison pins each flag and
  // its order, and shows that the token was not among them.
  EXPECT_EQ(onHost(*rig.host, "cat /opt/actions-runner/.runner"),
            "--url https://github.com/octo-org/platform --labels vorl-test --name vorl-ci --unattended "
            "--replace --disableupdate\n");
  // The marker is the newest file the install wrote.
  EXPECT_EQ(onHost(*rig.host,
                   "ls -t /opt/vorl/.installed /opt/actions-runner/.runner /opt/actions-runner/svc.calls "
                   "/etc/sudoers.d/vorl-ci | head -1"),
            "/opt/vorl/.installed\n");
  EXPECT_THAT(onHost(*rig.host, "cat /opt/vorl/.installed"), HasSubstr("\"purpose\":\"ci\""));
  // grep counts lines equal to the key as a fixed string; after two runs, 1 means it is neither
  // missing nor doubled.
  EXPECT_EQ(onHost(*rig.host, "grep -c -x -F '" + rig.adminKey + "' /root/.ssh/authorized_keys"), "1\n");
  const std::string env = onHost(*rig.host, "cat /opt/vorl/.env");
  EXPECT_THAT(env, HasSubstr(std::string("GITHUB_APP_CLIENT_SECRET=") + kSecondSecret + "\n"));
  EXPECT_THAT(env, Not(HasSubstr(kSecret)));
  const std::string shadow = onHost(*rig.host, "getent shadow vorl | cut -d: -f2");
  EXPECT_NE(shadow, shadowBefore) << "the new vorl password was not set";
  // crypt with the stored hash as its salt gives that same hash only for the right password. This
  // proves which password was set, where the check above shows only that the hash changed. The
  // perl print adds no newline, hence the bare "yes".
  EXPECT_EQ(onHost(*rig.host,
                   "perl -e 'print crypt($ARGV[0], $ARGV[1]) eq $ARGV[1] ? \"yes\" : \"no\"' "
                   "ci-password-2 \"$(getent shadow vorl | cut -d: -f2)\""),
            "yes");
  EXPECT_THAT(env, HasSubstr("VORL_PLATFORM_HOST=localhost"));
  EXPECT_THAT(env, Not(HasSubstr("NUXT_SESSION_PASSWORD")));
  EXPECT_THAT(env, Not(HasSubstr("NUXT_OAUTH_GITHUB_REDIRECT_URL")));
  EXPECT_EQ(onHost(*rig.host, "visudo -cf /etc/sudoers.d/vorl-ci >/dev/null && echo ok"), "ok\n");
  EXPECT_THAT(onHost(*rig.host, "sudo -l -U vorl"), Not(HasSubstr("(ALL : ALL) ALL")));

  EXPECT_THAT(watcher.Seen(), IsEmpty());
  const std::string logs = rig.logs();
  EXPECT_THAT(logs, Not(HasSubstr("AREGTOKEN")));
  EXPECT_THAT(logs, Not(HasSubstr(kSecret)));
  EXPECT_THAT(logs, Not(HasSubstr(kSecondSecret)));
  EXPECT_THAT(logs, HasSubstr("Skipping SSH lockdown (CI mode — standard SSH retained)"));
  // The recorded calls still include both installs here, so this loop has to run before they are
  // cleared for the third run.
  for (const auto& c : rig.host->StubCalls()) EXPECT_THAT(c.Line(), Not(HasSubstr("AREGTOKEN")));

  // A third run is refused by the marker and changes nothing.
  const auto changed = rig.host->ChangedFiles().size();
  rig.host->ClearStubCalls();
  p = rig.spawn({});
  // The refusal counts as success: the exit status is 0, so only the text tells it from an
  // install.
  ASSERT_NO_FATAL_FAILURE(expectExit(*p, 0));
  EXPECT_THAT(p->Text(), HasSubstr("CI runner already installed (version ci"));
  EXPECT_THAT(p->Text(), HasSubstr("sudo rm /opt/vorl/.installed"));
  EXPECT_EQ(rig.host->ChangedFiles().size(), changed);
  EXPECT_THAT(rig.host->StubCalls(), IsEmpty());
}

// A CI host keeps its system sshd, and the operator may reach it on
// another port than 22 (--port): the firewall the install enables admits
// that port as well, so a new login on it still works afterwards.
TEST(CIInstall, HostReachedOnAnotherPortStaysReachableThroughTheFirewall) {
  SKIP_WITHOUT_HOSTS();
  constexpr int kPort = 2222;
  Rig rig({.extraSshPorts = {kPort}});
  ASSERT_TRUE(rig);
  auto p = rig.spawn({"--port", std::to_string(kPort)});
  ASSERT_NO_FATAL_FAILURE(answerWizard(*p, rig, false));
  ASSERT_NO_FATAL_FAILURE(answer(*p, "Proceed with CI runner installation?", kEnter));
  ASSERT_NO_FATAL_FAILURE(expectExit(*p, 0));
  EXPECT_THAT(p->Text(), HasSubstr("CI runner provisioned successfully"));

  const std::string ufw = onHost(*rig.host, "ufw status");
  EXPECT_THAT(ufw, HasSubstr("Status: active"));
  // The leading newline ties the port to the start of a line, so a rule for 12222 would not pass
  // for 2222. The repeated spaces allow for the padding of the columns.
  EXPECT_THAT(ufw, ::testing::ContainsRegex("\n" + std::to_string(kPort) + "/tcp +LIMIT +Anywhere"));
  // A new connection from the client, through the enabled firewall.
  std::vector<std::string> ssh = rig.host->SshArgs("root");
  const auto port = std::find(ssh.begin(), ssh.end(), "-p");
  ASSERT_NE(port, ssh.end());
  // The element after -p is the port. It is replaced before the insert below, which invalidates
  // the iterator.
  port[1] = std::to_string(kPort);
  ssh.insert(ssh.begin(), "ssh");
  ssh.push_back("id -un");
  auto login = sshtest::RunProgram(rig.host->InClient(ssh));
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(login->status.code, 0) << login->err << rig.host->SshdLog();
  EXPECT_EQ(login->out, "root\n");
}

TEST(CIInstall, HostWithAServerInstallationIsRefused) {
  SKIP_WITHOUT_HOSTS();
  Rig rig;
  ASSERT_TRUE(rig);
  // This marker has no purpose field, unlike the one a CI install writes with "purpose":"ci", and
  // the refusal expected below is worded for a server.
  ASSERT_TRUE(rig.host->WriteFile("/opt/vorl/.installed",
                                  R"({"version":"v1.3.0","installedAt":"2026-11-02T10:00:00Z"})"));
  // Cleared, and the changed files counted, only after the marker is planted, so that the test's
  // own write is not taken for the program's.
  rig.host->ClearStubCalls();
  const auto changed = rig.host->ChangedFiles().size();
  auto p = rig.spawn({});
  ASSERT_NO_FATAL_FAILURE(expectExit(*p, 0));
  EXPECT_THAT(p->Text(), HasSubstr("Server already has a Vorl installation (version v1.3.0"));
  EXPECT_THAT(p->Text(), HasSubstr("CI runner install requires a fresh server."));
  // Each wizard question is drawn with this bar, so its absence shows that the refusal comes
  // before the first question.
  EXPECT_THAT(p->Text(), Not(HasSubstr("┃")));
  EXPECT_EQ(rig.host->ChangedFiles().size(), changed);
  EXPECT_THAT(rig.host->StubCalls(), IsEmpty());
  // A refused run leaves nothing behind that a later run could resume.
  EXPECT_FALSE(std::filesystem::exists(rig.stateFile()));
}

}  // namespace
}  // namespace vorl
