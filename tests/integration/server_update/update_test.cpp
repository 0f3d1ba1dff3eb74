// `vorl server update` against a simulated host prepared as an installed
// server (the vorl user with a password and key login, /opt/vorl with an
// older release, its environment file, the GitHub App key, the user service
// and the installation marker), with releases from a loopback stand-in of
// the release service. The questions are answered through a pseudo-terminal
// whose other side is the command's terminal; the platform's health route
// is served under the platform's own name by the host's curl.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "cmd/server_update_exec.h"
#include "config/config.h"
#include "core/fs.h"
#include "core/strings.h"
#include "remote/logger.h"
#include "steps/deploy.h"
#include "steps/users.h"
#include "support/health_server.h"
#include "support/process_watcher.h"
#include "support/pty.h"
#include "support/release_standin.h"
#include "support/simhost.h"
#include "support/simhost_client.h"
#include "support/sshd.h"
#include "ui/style.h"

namespace vorl::cmd {
namespace {

using simhost::Host;
using simhost::HostClient;
using simhost::MustExec;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::HealthOK;
using testsupport::ReleaseStandin;

[[maybe_unused]] ::testing::Environment* const g_guard =
    ::testing::AddGlobalTestEnvironment(new simhost::MachineGuard);

const core::Context kBg = core::Context::Background();
constexpr const char* kPlatformHost = "vorl.example.test";
constexpr const char* kClientID = "Iv1.update-test";
// Quotes, a command substitution and a percent sign: each would misbehave if
// the password went through a shell or a format string.
const std::string kPassword = "Upd'8 \"$(id)\" %s-Pw";

std::string onHost(const Host& h, const std::string& cmd) {
  auto r = h.Exec(cmd);
  EXPECT_TRUE(r && r->exitCode == 0) << cmd << ": " << (r ? r->err : r.error().message());
  return r ? r->out : "";
}

// A release tarball as the release service publishes it: one top-level
// directory holding the given files.
std::string makeTarball(const std::vector<std::pair<std::string, std::string>>& files) {
  sshtest::TempDir dir("vorl-release-");
  for (const auto& [path, content] : files) {
    const std::string full = dir.file("vorl/" + path);
    EXPECT_TRUE(core::MkdirAll(core::DirName(full), 0755));
    EXPECT_TRUE(core::AtomicWriteFile(full, content, 0644));
  }
  const std::string cmd = "tar czf " + dir.file("r.tar.gz") + " -C " + dir.path() + " vorl";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return core::ReadFile(dir.file("r.tar.gz")).value_or("");
}

std::string release(const std::string& version) {
  return makeTarball({{"apps/platform/.output/server/index.mjs", "build " + version + "\n"},
                      {"package.json", R"({"version":")" + version + R"("})"}});
}

// Publishes a release at the paths the command computes from its tag.
void publish(ReleaseStandin& srv, const std::string& version, const std::string& tarball,
             const std::string& checksumOf) {
  const std::string tag = "v" + version;
  srv.Set("/" + tag + "/vorl-" + tag + ".tar.gz", tarball);
  srv.Set("/" + tag + "/vorl-" + tag + ".tar.gz.sha256",
          ReleaseStandin::Sha256Hex(checksumOf) + "  vorl-" + tag + ".tar.gz\n");
}

using vorl::test::ProcessWatcher;

// A pseudo-terminal whose slave side is the command's terminal (input,
// output and error), read continuously from the master side.
class Terminal {
 public:
  Terminal() {
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = 120;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
    out_.emplace(slave_, slave_, slave_);
    reader_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) continue;
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Terminal() {
    stop_ = true;
    reader_.join();
    ::close(slave_);
    ::close(master_);
  }
  core::Output& Out() { return *out_; }
  void Type(std::string_view keys) { (void)!::write(master_, keys.data(), keys.size()); }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return testsupport::StripEscapes(text_);
  }
  /// Waits until `text` appears after the previous match; true when it did.
  bool WaitFor(std::string_view text, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      const std::string all = Text();
      if (auto at = all.find(text, seen_); at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  /// Everything written to the terminal so far, once it has all been read:
  /// a marker written behind it is waited for (the terminal keeps the order)
  /// and taken out again. For checks after the command has ended, when its
  /// last output may still be on its way to the reader.
  std::string Settled() {
    const std::string marker = "\x02settled " + std::to_string(++settles_) + "\x03";
    (void)!::write(slave_, marker.data(), marker.size());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (auto at = text_.find(marker); at != std::string::npos) {
          text_.erase(at, marker.size());
          return testsupport::StripEscapes(text_);
        }
      }
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the terminal's output did not arrive";
        return Text();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  int settles_ = 0;
  int master_ = -1, slave_ = -1;
  std::optional<core::Output> out_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string text_;
  size_t seen_ = 0;
};

// The command running on its own thread against a terminal.
class Running {
 public:
  Running(core::Output& out, std::vector<std::string> args, serverUpdateOptions o, const updateEnv& env)
      : thread_([this, &out, args = std::move(args), o, &env] {
          status_ = runServerUpdate(out, args, o, env);
          done_ = true;
        }) {}
  ~Running() {
    if (thread_.joinable()) thread_.join();
  }
  core::Status Wait() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!done_) {
      ADD_FAILURE() << "the command did not end";
      std::abort();  // a thread blocked on a question cannot be joined
    }
    thread_.join();
    return status_;
  }

 private:
  core::Status status_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct NoColor {
  ui::ColorMode old = ui::ActiveColorMode();
  NoColor() { ui::SetColorMode(ui::ColorMode::None); }
  ~NoColor() { ui::SetColorMode(old); }
};

// An installed server: the steps of the install that matter to an update,
// run as root, with release 1.0.0 in place.
class InstalledServer : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_HOSTS();
    // The host asks for a restart, which only a successful update offers.
    host = simhost::StartHost({.packages = {"incus"}, .rebootRequired = true});
    ASSERT_TRUE(host);
    root.emplace(*host, "root");
    ASSERT_TRUE(*root);
    const remote::Logger log;
    ASSERT_TRUE(steps::SetupVorlUser(kBg, **root, log, kPassword));
    MustExec(*host,
             "install -o vorl -g vorl -m 600 /root/.ssh/authorized_keys /home/vorl/.ssh/authorized_keys && "
             "for f in /etc/subuid /etc/subgid; do echo root:100000:1000000000 > $f; done");

    old = release("1.0.0");
    publish(srv, "1.0.0", old, old);
    ASSERT_TRUE(steps::DownloadRelease(kBg, **root, log, srv.BaseURL() + "/v1.0.0/vorl-v1.0.0.tar.gz",
                                       srv.BaseURL() + "/v1.0.0/vorl-v1.0.0.tar.gz.sha256", "tok",
                                       [](std::string_view) {}, {.sudo = true}));
    ASSERT_TRUE(steps::CreateDataDirectory(kBg, **root, log));
    MustExec(*host, "echo rows > /opt/vorl/apps/platform/.data/vorl.sqlite");
    ASSERT_TRUE(steps::WriteEnvironment(kBg, **root, log, {},
                                        {.GitHubAppID = "1",
                                         .GitHubAppClientID = kClientID,
                                         .GitHubAppClientSecret = "app-secret",
                                         .SessionPassword = "",
                                         .OAuthRedirectURL = "",
                                         .PlatformHost = kPlatformHost,
                                         .AdminGitHubUser = "admin"}));
    const std::string keyPath = local.file("app.pem");
    ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + keyPath +
                           " 2>/dev/null")
                              .c_str()),
              0);
    ASSERT_TRUE(steps::UploadPrivateKey(kBg, **root, log, keyPath));
    ASSERT_TRUE(steps::ConfigureOwnership(kBg, **root, log));
    ASSERT_TRUE(steps::SetupSystemdService(kBg, **root, log, steps::Mode::CI));
    ASSERT_TRUE(steps::WriteInstallationMarker(kBg, **root, log, "v1.0.0", steps::Mode::Public, ""));
    // The platform, by its own name, still reports the old release.
    ASSERT_TRUE(host->ServeUrl(healthURL(kPlatformHost), HealthOK("1.0.0")));
    host->ClearStubCalls();

    env.releasesBaseURL = srv.BaseURL();
    env.healthFirstWait = std::chrono::milliseconds(100);
    env.healthInterval = std::chrono::milliseconds(250);
    env.healthProbes = 20;
    env.runningVersion = "1.0.0";
    env.selfUpdate.baseURL = srv.BaseURL();
    env.selfUpdate.executablePath = local.file("vorl");
    sshtest::WriteText(env.selfUpdate.executablePath, "old cli\n", 0755);
  }

  std::string target() const { return std::string("vorl@") + host->address(); }

  // Every file of the deployment with its content digest, mode and owner.
  std::string deployment() const {
    return onHost(*host,
                  "cd /opt/vorl && find . /etc/vorl -type f -exec sha256sum {} + | sort; "
                  "find . /etc/vorl -printf '%p %m %u:%g\\n' | sort");
  }

  // The update log of the last run on this workstation.
  std::string updateLog() const {
    auto dir = remote::ServerLogDir(host->address());
    if (!dir) return "";
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(*dir))
      if (e.path().filename().string().starts_with("update-")) text += core::ReadFile(e.path()).value_or("");
    return text;
  }

  NoColor noColor;
  std::unique_ptr<Host> host;
  std::optional<HostClient> root;  // also this process's HOME and the ssh that reaches the host
  ReleaseStandin srv;
  sshtest::TempDir local{"vorl-update-"};
  std::string old;
  updateEnv env;
};

TEST_F(InstalledServer, UpdatesThroughTheQuestionsAndWaitsForTheNewVersionByThePlatformName) {
  const std::string next = release("2.0.0");
  publish(srv, "2.0.0", next, next);
  srv.SetManifest(R"({"version":"2.0.0","tag":"v2.0.0"})");
  srv.PublishCLI("v2.0.0", "new cli\n", releases::CLIAssetName());
  srv.Set("/events", "");
  // The restarted service reports the new release only after a while (the
  // hook runs as vorl, who may rewrite the served answer).
  const std::string served = "/run/simhost/web/" + std::string(kPlatformHost) + "/api/v1/health";
  MustExec(*host, "chown vorl " + served);
  ASSERT_TRUE(host->OnUnitStart("user/vorl/vorl.service",
                                "sleep 1; printf '%s' '" + HealthOK("2.0.0") + "' > " + served));

  const std::string marker = "watcher-sees-this-5c1e";
  ProcessWatcher watcher({"Upd'8", "%s-Pw", marker});
  onHost(*host, "sleep 0.3 && : " + marker);  // the watcher catches a short-lived process
  Terminal term;
  Running cmd(term.Out(), {target()}, {}, env);
  ASSERT_TRUE(term.WaitFor("Installed: 1.0.0")) << term.Text();
  ASSERT_TRUE(term.WaitFor("Available: 2.0.0")) << term.Text();
  ASSERT_TRUE(term.WaitFor("Update to v2.0.0?")) << term.Text();
  term.Type("y");
  ASSERT_TRUE(term.WaitFor("Install OS package upgrades?")) << term.Text();
  term.Type("y");
  ASSERT_TRUE(term.WaitFor("Vorl user password")) << term.Text();
  term.Type(kPassword + "\r");
  ASSERT_TRUE(term.WaitFor("Restart the server now?")) << term.Text();
  term.Type("y");
  const auto st = cmd.Wait();
  watcher.Stop();
  const std::string text = term.Text();
  ASSERT_TRUE(st) << st.error().message() << "\n" << text;

  EXPECT_THAT(text, HasSubstr("Vorl Server updated to 2.0.0"));
  EXPECT_THAT(text, HasSubstr("Vorl CLI updated to 2.0.0"));
  EXPECT_THAT(text, HasSubstr("Server is restarting"));
  EXPECT_THAT(host->StubCalls(),
              Contains(::testing::AllOf(::testing::Field(&simhost::StubCall::tool, "reboot"),
                                        ::testing::Field(&simhost::StubCall::user, "root"))))
      << "the restart went through sudo with the password given for the upgrade";
  EXPECT_THAT(text, Not(HasSubstr("Upd'8")));
  EXPECT_EQ(host->ReadFile("/opt/vorl/apps/platform/.output/server/index.mjs"), "build 2.0.0\n");
  EXPECT_EQ(host->ReadFile("/opt/vorl/apps/platform/.data/vorl.sqlite"), "rows\n");
  EXPECT_EQ(sshtest::ReadText(env.selfUpdate.executablePath), "new cli\n");

  // The upgrade ran as root, through sudo with the password on its input.
  EXPECT_THAT(host->StubCalls(),
              Contains(::testing::AllOf(::testing::Field(&simhost::StubCall::tool, "apt-get"),
                                        ::testing::Field(&simhost::StubCall::user, "root"))));
  EXPECT_THAT(host->StubLines("systemctl"), Contains("systemctl --user restart vorl"));
  // The health probes asked the platform by its name, never by the address
  // the server was reached at, and the old version was not taken for the new.
  for (const auto& line : host->StubLines("curl")) EXPECT_THAT(line, HasSubstr(kPlatformHost));
  EXPECT_GT(host->StubLines("curl").size(), 1u);

  const auto seen = watcher.Seen();
  ASSERT_FALSE(seen.empty()) << "the watcher missed the marker";
  for (const auto& s : seen)
    if (!s.starts_with(marker)) ADD_FAILURE() << "the password was visible: " << s;
  const std::string log = updateLog();
  EXPECT_THAT(log, HasSubstr("=== Vorl Server Update Log ==="));
  EXPECT_THAT(log, HasSubstr("[DONE] Restart vorl"));
  EXPECT_THAT(log, Not(HasSubstr("Upd'8")));
  EXPECT_THAT(log, Not(HasSubstr("%s-Pw")));

  bool tracked = false;
  for (const auto& req : srv.Log())
    if (req.target == "/events?type=ServerWasUpdated") tracked = req.authorization.starts_with("Bearer ey");
  EXPECT_TRUE(tracked) << "the usage event carries the release token signed from the server's key";
}

TEST_F(InstalledServer, DryRunAndEqualVersionsChangeNothingAndABadChecksumKeepsTheOldRelease) {
  const std::string before = deployment();
  const auto changedBefore = host->ChangedFiles();

  // A dry run asks nothing, so it needs no terminal: versions, the
  // downgrade warning, and no change.
  {
    const int requests = srv.TotalRequests();
    std::string out, err;
    core::Output captured([&](std::string_view s) { out += s; }, [&](std::string_view s) { err += s; });
    const auto st = runServerUpdate(captured, {target()}, {.dryRun = true, .version = "0.9.0"}, env);
    ASSERT_TRUE(st) << st.error().message() << "\n" << out;
    EXPECT_THAT(out, HasSubstr("Installed: 1.0.0"));
    EXPECT_THAT(out, HasSubstr("Available: 0.9.0"));
    EXPECT_THAT(out, HasSubstr("Warning: This would downgrade from 1.0.0 to 0.9.0."));
    EXPECT_THAT(out, HasSubstr("--dry-run: nothing executed"));
    EXPECT_EQ(srv.TotalRequests(), requests) << "a given version needs no manifest and nothing is fetched";
  }
  EXPECT_EQ(deployment(), before);
  EXPECT_EQ(host->ChangedFiles(), changedBefore);
  EXPECT_THAT(host->StubLines("systemctl"), IsEmpty());

  // The installed release again: only the package question, then nothing.
  {
    Terminal term;
    Running cmd(term.Out(), {target()}, {.version = "v1.0.0"}, env);
    ASSERT_TRUE(term.WaitFor("Install OS package upgrades?")) << term.Text();
    term.Type("n");
    const auto st = cmd.Wait();
    ASSERT_TRUE(st) << st.error().message();
    const std::string text = term.Settled();
    EXPECT_THAT(text, HasSubstr("No changes applied."));
    EXPECT_THAT(text, Not(HasSubstr("Update to")));
    EXPECT_THAT(text, Not(HasSubstr("Vorl user password")));
  }
  EXPECT_EQ(deployment(), before);

  // A release whose published checksum does not match its tarball.
  const std::string next = release("2.0.0");
  publish(srv, "2.0.0", next, old);
  srv.SetManifest(R"({"version":"2.0.0","tag":"v2.0.0"})");
  Terminal term;
  Running cmd(term.Out(), {target()}, {}, env);
  ASSERT_TRUE(term.WaitFor("Update to v2.0.0?")) << term.Text();
  term.Type("y");
  ASSERT_TRUE(term.WaitFor("Install OS package upgrades?")) << term.Text();
  term.Type("n");
  const auto st = cmd.Wait();
  ASSERT_FALSE(st) << term.Text();
  EXPECT_THAT(st.error().message(), HasSubstr("checksum mismatch"));
  EXPECT_THAT(
      st.error().message(),
      HasSubstr("The server still runs its previous release (1.0.0): the new release was not installed."));
  EXPECT_EQ(deployment(), before);
  EXPECT_EQ(host->ChangedFiles(), changedBefore);
  EXPECT_THAT(host->StubLines("systemctl"), IsEmpty()) << "the service was not restarted";
  EXPECT_EQ(sshtest::ReadText(env.selfUpdate.executablePath), "old cli\n");
}

// The operator's agent reaches no session of the update: the service that
// the update restarts runs as vorl, like every command the update runs, and
// finds neither SSH_AUTH_SOCK nor a forwarded agent's socket on the host.
TEST_F(InstalledServer, CommandsRunAsVorlDuringTheUpdateGetNoAgent) {
  const std::string next = release("2.0.0");
  publish(srv, "2.0.0", next, next);
  srv.SetManifest(R"({"version":"2.0.0","tag":"v2.0.0"})");
  srv.PublishCLI("v2.0.0", "new cli\n", releases::CLIAssetName());
  srv.Set("/events", "");
  const std::string served = "/run/simhost/web/" + std::string(kPlatformHost) + "/api/v1/health";
  MustExec(*host, "chown vorl " + served);
  const std::string seen = "/tmp/agent-seen";
  ASSERT_TRUE(host->OnUnitStart("user/vorl/vorl.service",
                                "{ id -un; printf 'SSH_AUTH_SOCK=%s\\n' \"${SSH_AUTH_SOCK:-}\"; "
                                "ls -d /tmp/ssh-*/agent.* 2>/dev/null; } > " +
                                    seen + "; printf '%s' '" + HealthOK("2.0.0") + "' > " + served));

  Terminal term;
  Running cmd(term.Out(), {target()}, {}, env);
  ASSERT_TRUE(term.WaitFor("Update to v2.0.0?")) << term.Text();
  term.Type("y");
  ASSERT_TRUE(term.WaitFor("Install OS package upgrades?")) << term.Text();
  term.Type("n");
  ASSERT_TRUE(term.WaitFor("Restart the server now?")) << term.Text();
  term.Type("n");
  const auto st = cmd.Wait();
  ASSERT_TRUE(st) << st.error().message() << "\n" << term.Text();
  EXPECT_THAT(term.Text(), HasSubstr("Vorl Server updated to 2.0.0"));
  EXPECT_EQ(host->ReadFile("/opt/vorl/apps/platform/.output/server/index.mjs"), "build 2.0.0\n");
  EXPECT_EQ(host->ReadFile(seen), "vorl\nSSH_AUTH_SOCK=\n");
}

// Without an argument the configured servers are offered; leaving the list,
// or having none, ends the command without an error and without connecting.
TEST(ServerUpdatePick, OffersTheConfiguredServersAndLeavingEndsQuietly) {
  NoColor noColor;
  sshtest::TempHome home;
  sshtest::TempDir emptyBin("vorl-no-ssh-");
  home.Set("PATH", emptyBin.path());  // a connection attempt would fail the command
  {
    Terminal term;
    Running cmd(term.Out(), {}, {}, {});
    const auto st = cmd.Wait();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_THAT(term.Settled(), HasSubstr("No servers configured."));
  }
  ASSERT_TRUE(config::AddServer("b.example.com", "https://b.example.com"));
  ASSERT_TRUE(config::AddServer("a.example.com", "https://a.example.com"));
  ASSERT_TRUE(config::SetActiveServer("b.example.com"));
  Terminal term;
  Running cmd(term.Out(), {}, {}, {});
  ASSERT_TRUE(term.WaitFor("Select a server to update")) << term.Text();
  ASSERT_TRUE(term.WaitFor("a.example.com")) << term.Text();
  ASSERT_TRUE(term.WaitFor("b.example.com (active)")) << term.Text();
  term.Type("\x1b");
  const auto st = cmd.Wait();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(term.Settled(), Not(HasSubstr("Connecting")));
}

}  // namespace
}  // namespace vorl::cmd
