// `vorl server install` end to end: the built binary under a pseudo-terminal,
// run in the client's network namespace against a simulated Ubuntu host.
// The release service and GitHub's API are loopback stand-ins in the
// client's namespace; GitHub's key pages one in the host's, where the host's
// own curl reaches it. Checked: whole installs in both modes and the second
// run, a resumed install after a failed step, a dry run that changes
// nothing, the refusal without a terminal, the refused and accepted hosts,
// the host-key repair, the hand-over held back when the gateway refuses
// the operator's key, and that the secret answers appear nowhere they could
// leak (files, command lines and environments on the host, the screen).
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core/hash.h"
#include "core/process.h"
#include "core/strings.h"
#include "provision/plan.h"
#include "ssh/quote.h"
#include "support/github_standin.h"
#include "support/process_watcher.h"
#include "support/pty.h"
#include "support/release_standin.h"
#include "support/simhost.h"
#include "support/simhost_client.h"
#include "support/vorl_runner.h"

namespace vorl {
namespace {

using simhost::Host;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::GitHubStandin;
using testsupport::PtyProcess;
using testsupport::ReleaseStandin;

[[maybe_unused]] ::testing::Environment* const g_guard =
    ::testing::AddGlobalTestEnvironment(new simhost::MachineGuard);

// Unique to each test process: another test of this program that runs at
// the same time hands its answers to vorl through the environment (as
// --answers allows), which must not look like a leak to this one's process
// watcher.
const std::string kVorlPassword = "maint-Pw-7c1e94-" + std::to_string(::getpid());
const std::string kClientSecret = "client-Secret-5b2f0d-" + std::to_string(::getpid());
constexpr const char* kClientID = "Iv1.4242abcd";
constexpr const char* kDomain = "vorl.example.test";
constexpr const char* kEnter = "\r";
constexpr const char* kDown = "\x1b[B";
constexpr const char* kArmoredKey =
    "-----BEGIN PGP ARMORED FILE-----\n\ndm9ybA==\n=ncuA\n-----END PGP ARMORED FILE-----\n";

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string mustRun(const std::vector<std::string>& argv) {
  auto r = core::Run(core::Context::Background(), core::Command{.argv = argv});
  EXPECT_TRUE(r && r->status.Success()) << argv[0] << ": " << (r ? r->err : r.error().message());
  return r ? r->out : "";
}

// Constructs a T on a thread that has joined the network namespace at
// `nsPath`, so the stand-in listens on that namespace's loopback.
template <typename T>
std::unique_ptr<T> inNetns(const std::string& nsPath) {
  std::unique_ptr<T> made;
  std::thread t([&] {
    const int fd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    made = std::make_unique<T>();
  });
  t.join();
  return made;
}

// A gzip tarball of the platform release: the server, and the gateway's key
// program (admitting `adminKey` for vorl), connect program, sshd
// configuration and unit.
std::string releaseTarball(const std::string& dir, const std::string& adminKey,
                           const std::string& version = "1.4.0") {
  const std::string root = dir + "/release-" + version;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"apps/platform/.output/server/index.mjs", "// platform\n"},
      {"package.json", R"({"version":")" + version + R"("})"},
      {"apps/platform/scripts/vorl-auth",
       "#!/bin/sh\n[ \"$1\" = vorl ] && echo '" + adminKey + "'\nexit 0\n"},
      {"apps/platform/scripts/vorl-connect", "#!/bin/sh\nexit 0\n"},
      {"apps/platform/config/sshd_config_vorl",
       "Port 2200\nHostKey /usr/local/lib/vorl/host_key\nPidFile /home/vorl/.local/run/vorl-sshd.pid\n"
       "UsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nAuthorizedKeysFile "
       ".ssh/authorized_keys\n"
       "AuthorizedKeysCommand /usr/local/lib/vorl/vorl-auth %u\nAuthorizedKeysCommandUser vorl\n"
       "AllowUsers vorl\n"},
      {"apps/platform/config/vorl-sshd.service",
       "[Unit]\nDescription=Vorl SSH gateway\n\n[Service]\nExecStart=/usr/sbin/sshd -D -f "
       "/etc/ssh/sshd_config_vorl\n\n[Install]\nWantedBy=default.target\n"},
  };
  for (const auto& [path, text] : files) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + path).parent_path());
    std::ofstream(root + "/" + path) << text;
  }
  for (const char* exe : {"/apps/platform/scripts/vorl-auth", "/apps/platform/scripts/vorl-connect"})
    std::filesystem::permissions(root + exe, std::filesystem::perms::owner_all |
                                                 std::filesystem::perms::group_read |
                                                 std::filesystem::perms::others_read);
  mustRun({"tar", "-czf", root + ".tar.gz", "-C", root, "."});
  return slurp(root + ".tar.gz");
}

// Serves `tarball` as the release `tag`, with its checksum.
void serveRelease(ReleaseStandin& releases, const std::string& tarball, const std::string& tag) {
  const std::string base = "/" + tag + "/vorl-" + tag + ".tar.gz";
  releases.Set(base, tarball);
  releases.Set(base + ".sha256", ReleaseStandin::Sha256Hex(tarball) + "  vorl-" + tag + ".tar.gz\n");
}

// The vorl user's service starts a small HTTP server on the platform's port;
// its gateway unit starts a real sshd with the gateway's configuration.
constexpr const char* kPlatformServer =
    "d=/opt/vorl/apps/platform/.data/ssh-gateway\n"
    "[ -f $d/host_key ] || { mkdir -p $d && ssh-keygen -q -t ed25519 -N '' -f $d/host_key && "
    "ssh-keygen -q -t ed25519 -N '' -f $d/service_key; }\n"
    "exec /usr/bin/python3 -c '\n"
    "import http.server as h\n"
    "class H(h.BaseHTTPRequestHandler):\n"
    "    def do_GET(s):\n"
    "        s.send_response(200); s.end_headers(); s.wfile.write(b\"{\\\"status\\\":\\\"ok\\\"}\")\n"
    "    def log_message(s, *a): pass\n"
    "h.HTTPServer((\"127.0.0.1\", 31225), H).serve_forever()'\n";
constexpr const char* kGateway = "/usr/sbin/sshd -f /etc/ssh/sshd_config_vorl -E /tmp/vorl-sshd.log";

// One simulated host with everything an install reaches prepared, a private
// home for vorl, and the stand-ins. The client has its own network
// namespace, so port 22 reaches the gateway once the install redirects it.
// vorl reaches the release service and GitHub's API on the client's
// loopback; GitHub's key pages are fetched by the host, on its loopback.
class Rig {
 public:
  explicit Rig(simhost::Options opts = {}) {
    opts.network = simhost::Network::kVeth;
    host = simhost::StartHost(opts);
    if (!host) return;
    const std::string clientNs = host->InClient({}).at(1).substr(std::string("--net=").size());
    const std::string hostNs = "/proc/" + std::to_string(host->initPid()) + "/ns/net";
    releases = inNetns<ReleaseStandin>(clientNs);
    github = inNetns<GitHubStandin>(clientNs);
    web = inNetns<ReleaseStandin>(hostNs);
    if (!releases || !web || !github) {
      ADD_FAILURE() << "stand-ins could not start in the host's network namespace";
      host.reset();
      return;
    }
    prepareHost();
    prepareServices();
    prepareClient();
  }

  explicit operator bool() const { return host != nullptr; }

  // Makes `version` the latest release, its gateway admitting `key` (the
  // operator's own when empty).
  void publish(const std::string& version, std::string key = "") const {
    if (key.empty()) key = core::TrimSpace(slurp(host->clientKey() + ".pub"));
    const std::string tag = "v" + version;
    releases->SetManifest(R"({"version":")" + version + R"(","tag":")" + tag + "\"}");
    serveRelease(*releases, releaseTarball(home.Home(), key, version), tag);
  }

  std::vector<std::string> env(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> e = {
        {"PATH", bin_ + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
        {"VORL_GITHUB_URL", web->BaseURL()},
        {"VORL_GITHUB_API_URL", github->URL()},
        {"VORL_SERVER_RELEASES_URL", releases->BaseURL()},
        {"VORL_NO_UPDATE_NOTIFIER", "1"},
        {"TERM", "xterm-256color"},
    };
    for (const auto& [k, v] : extra) e[k] = v;
    return home.Env(e);
  }

  // Every install log vorl wrote so far, oldest first.
  std::string installLogs() const { return home.Logs(); }

  // `vorl server install args...` from the client; `onHost` runs it in the
  // host's own network namespace instead, the way a tailnet peer reaches
  // a host whose public interface admits no SSH.
  std::unique_ptr<PtyProcess> spawn(const std::vector<std::string>& args, bool onHost = false) const {
    std::vector<std::string> argv = {VORL_BIN, "server", "install"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (onHost)
      argv.insert(argv.begin(),
                  {"nsenter", "--net=/proc/" + std::to_string(host->initPid()) + "/ns/net", "--"});
    else
      argv = host->InClient(argv);
    return std::make_unique<PtyProcess>(
        testsupport::PtyOptions{.argv = argv, .env = env(), .rows = 60, .cols = 140, .cwd = ""});
  }

  std::string target(const std::string& user = "root") const { return user + "@" + host->address(); }
  std::string stateFile() const {
    return home.ConfigHome() + "/vorl/servers/" + host->address() + "/install.json";
  }
  std::string keyPath() const { return home.Home() + "/app.pem"; }
  std::string knownHosts() const { return home.ConfigHome() + "/vorl/ssh_known_hosts"; }
  std::string configText() const { return slurp(home.ConfigHome() + "/vorl/config.json"); }

  std::unique_ptr<Host> host;
  std::unique_ptr<ReleaseStandin> releases, web;
  std::unique_ptr<GitHubStandin> github;
  testsupport::TempHome home;

 private:
  void prepareHost() {
    for (const char* url :
         {"https://github.com/", "https://archive.ubuntu.com/", "https://deb.nodesource.com/",
          "https://images.linuxcontainers.org/", "https://login.tailscale.com/",
          "https://deb.nodesource.com/gpgkey/nodesource-repo.gpg.key",
          "https://dl.cloudsmith.io/public/caddy/stable/gpg.key",
          "https://pkgs.tailscale.com/stable/ubuntu/noble.noarmor.gpg"})
      EXPECT_TRUE(host->ServeUrl(url, kArmoredKey));
    EXPECT_TRUE(host->ServeUrl("https://dl.cloudsmith.io/public/caddy/stable/debian.deb.txt",
                               "deb [signed-by=/usr/share/keyrings/caddy-stable-archive-keyring.gpg] "
                               "https://dl.cloudsmith.io/public/caddy/stable/deb/debian any-version main\n"));
    EXPECT_TRUE(host->ServeUrl("https://pkgs.tailscale.com/stable/ubuntu/noble.tailscale-keyring.list",
                               "deb [signed-by=/usr/share/keyrings/tailscale-archive-keyring.gpg] "
                               "https://pkgs.tailscale.com/stable/ubuntu noble main\n"));
    EXPECT_TRUE(host->ServeUrl(std::string("https://") + kDomain + "/", "platform"));
    // A disk and memory that pass the pre-flight minimums whatever this
    // machine has.
    EXPECT_TRUE(host->WriteFile(
        "/usr/local/sbin/df",
        "#!/bin/sh\ncase \" $* \" in *\" --output=avail \"*) ;; *) exec /usr/bin/df \"$@\";; esac\n"
        "echo '       Avail'\necho '107374182400'\n",
        0755));
    EXPECT_TRUE(
        host->WriteFile("/run/meminfo", "MemTotal:        8388608 kB\nMemFree:         4000000 kB\n"));
    simhost::MustExec(*host, "mount --bind /run/meminfo /proc/meminfo");
    EXPECT_TRUE(host->WriteFile("/run/simhost/state/tailscale/approve-login", ""));
    EXPECT_TRUE(host->OnUnitStart("user/vorl/vorl.service", kPlatformServer));
    EXPECT_TRUE(host->OnUnitStart("user/vorl/vorl-sshd.service", kGateway));
  }

  void prepareServices() {
    publish("1.4.0");
    releases->Set("/events", "");
    mustRun(
        {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", keyPath()});
    github->SetApp({200,
                    R"({"id":4242,"slug":"my-vorl-server","client_id":"Iv1.4242abcd",)"
                    R"("owner":{"login":"octocat"},"html_url":"https://github.com/apps/my-vorl-server"})"});
    web->Set("/octocat.keys", std::string(core::TrimSpace(slurp(host->clientKey() + ".pub"))) + "\n");
  }

  void prepareClient() {
    bin_ = home.Home() + "/bin";
    std::filesystem::create_directories(bin_);
    const std::string ssh = bin_ + "/ssh";
    // The test's key; host keys are vorl's own business (its known-hosts file).
    std::ofstream(ssh) << "#!/bin/sh\nexec /usr/bin/ssh -o IdentityFile=" << host->clientKey()
                       << " -o IdentitiesOnly=yes -o IdentityAgent=none -o LogLevel=ERROR \"$@\"\n";
    std::filesystem::permissions(ssh, std::filesystem::perms::owner_all);
  }

  std::string bin_;
};

// Waits for `text`, then types `keys`; a missing prompt fails the test with
// what the screen showed. A question is awaited by its focused title ("┃ "
// and the title), which the form draws once it reads keys itself: keys typed
// earlier would be echoed by the terminal.
void answer(PtyProcess& p, const std::string& text, const std::string& keys) {
  ASSERT_TRUE(p.WaitFor(text, std::chrono::seconds(60))) << "waiting for " << text << "\n" << p.Text();
  p.Mark();
  p.Write(keys);
}

struct Answers {
  std::string mode = "public";  // or "tailscale"
  std::string hostname = "";    // typed over the detected one when set
  bool resumed = false;         // the mode, domain and administrator come pre-filled
  std::string clientSecret = kClientSecret;
  std::string vorlPassword = kVorlPassword;
};

// Answers every question of a fresh install up to the start of the steps.
void answerWizard(PtyProcess& p, const Rig& rig, const Answers& a) {
  ASSERT_NO_FATAL_FAILURE(
      answer(p, "┃ Hostname",
             a.hostname.empty() ? std::string(kEnter) : std::string(20, '\x7f') + a.hostname + kEnter));
  ASSERT_NO_FATAL_FAILURE(answer(p, "┃ Infrastructure mode",
                                 a.mode == "public" && !a.resumed ? std::string(kDown) + kEnter : kEnter));
  if (a.mode == "public") {
    ASSERT_NO_FATAL_FAILURE(
        answer(p, "┃ Domain name", a.resumed ? std::string(kEnter) : kDomain + std::string(kEnter)));
  }
  ASSERT_NO_FATAL_FAILURE(answer(p, "┃ GitHub App", std::string(kDown) + kEnter));
  ASSERT_NO_FATAL_FAILURE(answer(p, "┃ Private key file path", rig.keyPath() + kEnter));
  ASSERT_NO_FATAL_FAILURE(answer(p, "┃ Client ID", kClientID + std::string(kEnter)));
  ASSERT_NO_FATAL_FAILURE(answer(p, "┃ Client Secret", a.clientSecret + kEnter));
  ASSERT_NO_FATAL_FAILURE(
      answer(p, "┃ GitHub username", a.resumed ? std::string(kEnter) : "octocat" + std::string(kEnter)));
  ASSERT_NO_FATAL_FAILURE(answer(p, "┃ Password", a.vorlPassword + kEnter));
  ASSERT_NO_FATAL_FAILURE(answer(p, "┃ Confirm password", a.vorlPassword + kEnter));
  if (a.mode == "public") {
    ASSERT_NO_FATAL_FAILURE(answer(p, "┃ Are ports 22, 80, and 443 open", kEnter));
  }
}

// Everything the command printed, and whether it ended with `status`.
void expectExit(PtyProcess& p, int status) {
  const auto st = p.Wait(std::chrono::seconds(120));
  ASSERT_TRUE(st.has_value()) << "still running:\n" << p.Text();
  EXPECT_EQ(*st, status) << p.Text();
}

std::string onHost(const Host& h, const std::string& cmd) {
  auto r = h.Exec(cmd);
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->out : "";
}

using vorl::test::ProcessWatcher;

// The secret answers never reach the install log, the state file, any
// command line seen on the host, or the screen.
void expectNoSecrets(const Rig& rig, const std::string& screen, const std::string& sessionPassword,
                     std::vector<std::string> secrets = {kVorlPassword, kClientSecret}) {
  if (!sessionPassword.empty()) secrets.push_back(sessionPassword);
  std::string logs;
  for (const auto& e : std::filesystem::recursive_directory_iterator(rig.home.Home()))
    if (e.is_regular_file() && e.path().string().find("/bin/") == std::string::npos &&
        e.path().extension() != ".pem")
      logs += slurp(e.path()) + "\n";
  std::string argvs;
  for (const auto& c : rig.host->StubCalls()) argvs += c.Line() + "\n";
  argvs += onHost(*rig.host, "cat /run/simhost/hooks.log /var/log/auth.log /var/log/sudo.log 2>/dev/null");
  for (const auto& s : secrets) {
    EXPECT_THAT(logs, Not(HasSubstr(s))) << "a file in vorl's home holds a secret";
    EXPECT_THAT(argvs, Not(HasSubstr(s))) << "a command on the host carried a secret";
    EXPECT_THAT(screen, Not(HasSubstr(s)));
  }
}

std::string envValue(const std::string& env, const std::string& key) {
  for (const auto& line : core::Split(env, "\n"))
    if (line.starts_with(key + "=")) return std::string(line.substr(key.size() + 1));
  return "";
}

// What a finished install leaves on the host, whatever commands made it.
void expectInstalledHost(const Host& h, const std::string& mode, const std::string& platformHost) {
  EXPECT_EQ(onHost(h, "id -un vorl"), "vorl\n");
  const std::string env = h.ReadFile("/opt/vorl/.env").value_or("");
  EXPECT_EQ(envValue(env, "GITHUB_APP_CLIENT_ID"), kClientID) << env;
  EXPECT_EQ(envValue(env, "GITHUB_APP_CLIENT_SECRET"), kClientSecret) << env;
  EXPECT_THAT(env, HasSubstr(platformHost));
  EXPECT_EQ(onHost(h, "stat -c '%a %U' /opt/vorl/.env"), "600 vorl\n");
  EXPECT_EQ(h.ReadFile("/opt/vorl/apps/platform/.output/server/index.mjs"), "// platform\n");
  EXPECT_THAT(h.ReadFile("/usr/local/lib/vorl/admin-github-user").value_or(""), HasSubstr("octocat"));
  EXPECT_THAT(onHost(h, "iptables -t nat -S PREROUTING"), HasSubstr("--to-ports 2200"));
  EXPECT_THAT(onHost(h, "ufw status"), HasSubstr("Status: active"));
  EXPECT_THAT(h.ReadFile("/run/simhost/state/systemd/system/active").value_or(""), HasSubstr("fail2ban"));
  EXPECT_TRUE(h.ReadFile("/home/vorl/.config/systemd/user/vorl.service"));
  EXPECT_TRUE(h.ReadFile("/etc/vorl/github-app.pem") || !onHost(h, "ls /etc/vorl/*.pem 2>/dev/null").empty());
  if (mode == "public") {
    EXPECT_THAT(h.ReadFile("/etc/caddy/Caddyfile").value_or(""), HasSubstr(platformHost));
  } else {
    EXPECT_TRUE(h.ReadFile("/run/simhost/state/tailscale/serve"));
  }
  EXPECT_THAT(h.StubLines("reboot"), Not(IsEmpty()));
}

struct Case {
  const char* name;
  Answers answers;
  std::string platformHost;
  bool tailnetOnly;  // SSH reaches the gateway only from the tailnet
};

class FullInstall : public ::testing::TestWithParam<Case> {};

TEST_P(FullInstall, WizardPlanStepsSummaryThenAlreadyInstalled) {
  SKIP_WITHOUT_HOSTS();
  const Case& tc = GetParam();
  Rig rig;
  ASSERT_TRUE(rig);
  std::string screen;
  // Both modes run the same steps with the same secrets; watching one is
  // enough (the watcher takes a core of its own).
  std::optional<ProcessWatcher> watcher;
  if (!tc.tailnetOnly) watcher.emplace(std::vector<std::string>{kVorlPassword, kClientSecret});
  {
    auto p = rig.spawn({rig.target()});
    ASSERT_NO_FATAL_FAILURE(answerWizard(*p, rig, tc.answers));
    ASSERT_NO_FATAL_FAILURE(answer(*p, "┃ Proceed with installation?", kEnter));
    ASSERT_TRUE(p->WaitFor("Vorl Server installed successfully", std::chrono::seconds(240)))
        << p->Text() << rig.installLogs();
    ASSERT_NO_FATAL_FAILURE(expectExit(*p, 0));
    screen = p->Text();
  }
  if (watcher) {
    watcher->Stop();
    EXPECT_THAT(watcher->Seen(), IsEmpty());
  }
  if (!tc.answers.hostname.empty()) {
    EXPECT_EQ(rig.host->ReadFile("/run/simhost/state/hostname"), tc.answers.hostname + "\n");
  }
  EXPECT_THAT(screen, HasSubstr("Install Plan"));
  EXPECT_THAT(screen, HasSubstr("URL:      https://" + tc.platformHost));
  EXPECT_THAT(screen, HasSubstr("vorl login https://" + tc.platformHost));
  EXPECT_FALSE(std::filesystem::exists(rig.stateFile())) << slurp(rig.stateFile());
  EXPECT_THAT(rig.configText(), HasSubstr(tc.platformHost));
  expectInstalledHost(*rig.host, tc.answers.mode, tc.platformHost);
  EXPECT_EQ(rig.releases->Requests("/events"), 1);

  // The install log names every step it ran, and holds no secret.
  const std::string log = rig.installLogs();
  for (const char* step : {"[STEP] Create vorl user", "[STEP] Download release", "[STEP] Write environment",
                           "[STEP] Setup vorl sshd", "[STEP] Write installation marker", "Finished: "})
    EXPECT_THAT(log, HasSubstr(step));
  EXPECT_THAT(log, Not(HasSubstr("[FAIL]")));
  EXPECT_THAT(log, Not(HasSubstr("FAIL: ")));
  const std::string env = rig.host->ReadFile("/opt/vorl/.env").value_or("");
  expectNoSecrets(rig, screen, envValue(env, "NUXT_SESSION_PASSWORD"));

  // The second run, through the gateway, finds the marker and does nothing
  // else. In public mode port 22 now leads there, and the gateway's host
  // key was recorded for it by the install: no question about a changed key.
  rig.host->ClearStubCalls();
  auto again = tc.tailnetOnly ? rig.spawn({"vorl@127.0.0.1", "--port", "2200"}, true)
                              : rig.spawn({rig.target("vorl")});
  ASSERT_TRUE(again->WaitFor("Vorl Server already installed", std::chrono::seconds(60))) << again->Text();
  ASSERT_NO_FATAL_FAILURE(expectExit(*again, 0));
  EXPECT_THAT(again->Text(), HasSubstr("vorl server update"));
  EXPECT_THAT(again->Text(), Not(HasSubstr("Hostname")));
  EXPECT_THAT(again->Text(), Not(HasSubstr("Host key")));
}

INSTANTIATE_TEST_SUITE_P(Modes, FullInstall,
                         ::testing::Values(Case{"Public", {.mode = "public"}, kDomain, false},
                                           Case{"Tailscale",
                                                {.mode = "tailscale", .hostname = "vorlbox"},
                                                "vorlbox.tail0a1b2.ts.net",
                                                true}),
                         [](const auto& p) { return std::string(p.param.name); });

// One install of rig's host, every question answered as `a` says and the
// plan confirmed, ending with `status`; what the screen showed goes to
// `screen`. A resumed run first says so.
void runInstall(const Rig& rig, const Answers& a, int status, std::string* screen) {
  auto p = rig.spawn({rig.target()});
  if (a.resumed) {
    ASSERT_TRUE(p->WaitFor("Resuming installation", std::chrono::seconds(60))) << p->Text();
  }
  ASSERT_NO_FATAL_FAILURE(answerWizard(*p, rig, a));
  ASSERT_NO_FATAL_FAILURE(answer(*p, "┃ Proceed with installation?", kEnter));
  if (status == 0) {
    ASSERT_TRUE(p->WaitFor("Vorl Server installed successfully", std::chrono::seconds(240)))
        << p->Text() << rig.installLogs();
  }
  ASSERT_NO_FATAL_FAILURE(expectExit(*p, status));
  *screen = p->Text();
}

// A step that fails ends the install with its error and keeps the state; the
// next run is pre-filled, skips what completed, re-runs every step that
// carries an answer or a secret (so a new client secret reaches the host),
// and finishes.
TEST(Resume, FailedStepThenRerunFinishesWithTheNewSecrets) {
  SKIP_WITHOUT_HOSTS();
  Rig rig;
  ASSERT_TRUE(rig);
  ASSERT_TRUE(
      rig.host->FailNext("incus", {.stderrText = "profile store locked", .argsContain = "profile create"}));
  std::string first;
  ASSERT_NO_FATAL_FAILURE(runInstall(rig, {}, 1, &first));
  EXPECT_THAT(first, HasSubstr("✗ Incus profile"));
  EXPECT_THAT(first, Not(HasSubstr("✓ Firewall rules")));
  const std::string state = slurp(rig.stateFile());
  EXPECT_THAT(state, HasSubstr("\"Incus bridge\""));
  EXPECT_THAT(state, Not(HasSubstr("\"Incus profile\"")));
  EXPECT_THAT(state, HasSubstr(kDomain));
  const std::string shadowBefore = onHost(*rig.host, "getent shadow vorl");
  expectNoSecrets(rig, first, "");

  const std::string newSecret = "client-Secret-second-9a8b", newPassword = "maint-Pw-second-3e5d";
  std::string second;
  ASSERT_NO_FATAL_FAILURE(
      runInstall(rig, {.resumed = true, .clientSecret = newSecret, .vorlPassword = newPassword}, 0, &second));
  for (const char* done : {"System dependencies", "Incus bridge", "NSS extrausers"})
    EXPECT_THAT(second, HasSubstr(std::string(done) + "  (already completed)")) << done;
  for (const char* rerun :
       {"Vorl user", "Incus profile", "Vorl base images", "Environment configuration", "Admin SSH setup"})
    EXPECT_THAT(second, HasSubstr(std::string("✓ ") + rerun)) << rerun;
  EXPECT_NE(onHost(*rig.host, "getent shadow vorl"), shadowBefore) << "the new vorl password was not set";
  EXPECT_EQ(envValue(rig.host->ReadFile("/opt/vorl/.env").value_or(""), "GITHUB_APP_CLIENT_SECRET"),
            newSecret);
  EXPECT_FALSE(std::filesystem::exists(rig.stateFile()));
  expectNoSecrets(rig, first + second, "", {kVorlPassword, kClientSecret, newSecret, newPassword});
}

// The environment file is written from the base images' fingerprints, which
// live only in the running install: after a failure at "Environment
// configuration" the next run fetches the images again before it writes the
// file, and the file then names them.
TEST(Resume, FailureAtEnvironmentConfigurationRerunsTheBaseImagesFirst) {
  SKIP_WITHOUT_HOSTS();
  Rig rig;
  ASSERT_TRUE(rig);
  // The file's final rename fails once, as on a full disk. The rename is
  // vorl's own (it writes in its own tree), so vorl can take the marker.
  simhost::MustExec(*rig.host, "mkdir -m 777 /run/fail-once && touch /run/fail-once/env");
  ASSERT_TRUE(
      rig.host->WriteFile("/usr/local/sbin/mv",
                          "#!/bin/sh\n"
                          "for last; do :; done\n"
                          "if [ \"$last\" = /opt/vorl/.env ] && rm /run/fail-once/env 2>/dev/null; then\n"
                          "  echo 'mv: cannot move to /opt/vorl/.env: No space left on device' >&2; exit 1\n"
                          "fi\n"
                          "exec /usr/bin/mv \"$@\"\n",
                          0755));
  std::string first;
  ASSERT_NO_FATAL_FAILURE(runInstall(rig, {}, 1, &first));
  EXPECT_THAT(first, HasSubstr("✓ Vorl base images"));
  EXPECT_THAT(first, HasSubstr("✗ Environment configuration"));
  EXPECT_FALSE(rig.host->ReadFile("/opt/vorl/.env")) << "a failed write left a file behind";
  EXPECT_THAT(onHost(*rig.host, "ls -A /opt/vorl"), Not(HasSubstr(".vorl-write.")))
      << "a temporary file was left";
  const std::string state = slurp(rig.stateFile());
  EXPECT_THAT(state, HasSubstr("\"Data directory\""));
  EXPECT_THAT(state, Not(HasSubstr("\"Environment configuration\"")));
  rig.host->ClearStubCalls();

  std::string second;
  ASSERT_NO_FATAL_FAILURE(runInstall(rig, {.resumed = true}, 0, &second));
  EXPECT_THAT(second, HasSubstr("Data directory  (already completed)"));
  const size_t images = second.find("✓ Vorl base images");
  const size_t env = second.find("✓ Environment configuration");
  ASSERT_NE(images, std::string::npos) << second;
  ASSERT_NE(env, std::string::npos) << second;
  EXPECT_LT(images, env) << "the environment was written before the images were fetched again";
  std::string imageCalls;
  for (const auto& line : rig.host->StubLines("incus"))
    if (line.find("image") != std::string::npos) imageCalls += line + "\n";
  EXPECT_THAT(imageCalls, Not(IsEmpty())) << "the base images were not fetched again";
  const std::string envFile = rig.host->ReadFile("/opt/vorl/.env").value_or("");
  EXPECT_THAT(envValue(envFile, "INCUS_VERIFIED_IMAGES"), Not(IsEmpty())) << envFile;
  EXPECT_FALSE(std::filesystem::exists(rig.stateFile()));
}

// Ctrl+C during a long remote step (the base images' download, which hangs
// once as a slow mirror would): the process on the host ends with it, the
// step is not recorded, the state is saved, the message names the command
// that resumes, the log is closed, and the next run finishes.
TEST(Interrupt, CtrlCDuringALongStepStopsItOnTheHostThenResumes) {
  SKIP_WITHOUT_HOSTS();
  Rig rig;
  ASSERT_TRUE(rig);
  ASSERT_TRUE(rig.host->WriteFile("/run/hang-images-once", ""));
  ASSERT_TRUE(rig.host->WriteFile("/usr/local/sbin/incus",
                                  "#!/bin/sh\n"
                                  "case \"$*\" in *'image copy'*)\n"
                                  "  if rm /run/hang-images-once 2>/dev/null; then\n"
                                  "    echo $$ >/run/hang-images-pid; exec sleep 3600\n"
                                  "  fi;;\n"
                                  "esac\n"
                                  "exec /usr/bin/incus \"$@\"\n",
                                  0755));
  // The hung download by its own pid (the host runs other sleeps), alive
  // and not yet reaped.
  auto hanging = [&] {
    return onHost(*rig.host,
                  "p=$(cat /run/hang-images-pid 2>/dev/null) && [ -n \"$p\" ] && "
                  "grep -q '^State:[[:space:]]*[^Z]' /proc/$p/status 2>/dev/null && echo yes || true") ==
           "yes\n";
  };
  auto waitFor = [&](bool want, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (hanging() != want && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return hanging() == want;
  };
  std::string screen;
  {
    auto p = rig.spawn({rig.target()});
    ASSERT_NO_FATAL_FAILURE(answerWizard(*p, rig, {}));
    ASSERT_NO_FATAL_FAILURE(answer(*p, "┃ Proceed with installation?", kEnter));
    ASSERT_TRUE(p->WaitFor("Vorl base images", std::chrono::seconds(240))) << p->Text() << rig.installLogs();
    // The download runs on the host before the interrupt comes.
    ASSERT_TRUE(waitFor(true, std::chrono::seconds(120))) << p->Text();
    p->Write("\x03");
    ASSERT_NO_FATAL_FAILURE(expectExit(*p, 1));
    screen = p->Text();
  }
  EXPECT_THAT(screen, HasSubstr("interrupted during \"Vorl base images\""));
  EXPECT_THAT(screen, HasSubstr("Resume with:\n    vorl server install root@" + rig.host->address()));
  // vorl ends the host's processes before it exits; they die on their own
  // time, so the test waits for that, not a moment.
  EXPECT_TRUE(waitFor(false, std::chrono::seconds(60))) << "the download still runs on the host";
  const std::string state = slurp(rig.stateFile());
  EXPECT_THAT(state, HasSubstr("\"Data directory\""));
  EXPECT_THAT(state, Not(HasSubstr("\"Vorl base images\"")));
  EXPECT_THAT(rig.installLogs(), HasSubstr("Finished: "));

  std::string second;
  ASSERT_NO_FATAL_FAILURE(runInstall(rig, {.resumed = true}, 0, &second));
  EXPECT_THAT(second, HasSubstr("Data directory  (already completed)"));
  EXPECT_THAT(second, HasSubstr("✓ Vorl base images"));
  EXPECT_FALSE(std::filesystem::exists(rig.stateFile()));
}

std::vector<std::string> paths(const std::vector<simhost::Change>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes)
    out.push_back(c.path + (c.kind == simhost::Change::Kind::kDeleted ? " (deleted)" : ""));
  return out;
}

// Stub calls that change the host, by tool and leading arguments.
bool changes(const simhost::StubCall& c) {
  static const std::vector<std::string> changing = {
      "hostnamectl set-hostname", "tailscale up",    "tailscale set",     "tailscale serve",
      "apt-get install",          "apt install",     "apt-get upgrade",   "apt-get update",
      "systemctl enable",         "systemctl start", "systemctl restart", "systemctl stop",
      "systemctl disable",        "incus admin",     "incus network",     "incus profile",
      "incus image copy",         "reboot",          "dpkg -i",           "snap install"};
  // Reads among them: a resumed step checks what an earlier run made.
  static const std::vector<std::string> reading = {
      "incus network get ",        "incus network show ",        "incus network list", "incus profile show ",
      "incus profile device get ", "incus profile device show ", "incus profile list"};
  const std::string line = c.Line();
  if (std::any_of(reading.begin(), reading.end(), [&](const std::string& p) { return line.starts_with(p); }))
    return false;
  return std::any_of(changing.begin(), changing.end(),
                     [&](const std::string& p) { return line.starts_with(p); });
}

// A dry run asks everything, shows the plan and saves the answers, but
// changes nothing on the host: in Tailscale mode it neither renames the host
// nor joins the tailnet.
TEST(DryRun, ChangesNothingOnTheHost) {
  SKIP_WITHOUT_HOSTS();
  for (const Answers& a : {Answers{.mode = "tailscale", .hostname = "vorlbox"}, Answers{}}) {
    SCOPED_TRACE(a.mode);
    Rig rig;
    ASSERT_TRUE(rig);
    const auto before = rig.host->ChangedFiles();
    rig.host->ClearStubCalls();
    std::string screen;
    {
      auto p = rig.spawn({rig.target(), "--dry-run"});
      ASSERT_NO_FATAL_FAILURE(answerWizard(*p, rig, a));
      ASSERT_TRUE(p->WaitFor("nothing executed", std::chrono::seconds(60))) << p->Text();
      ASSERT_NO_FATAL_FAILURE(expectExit(*p, 0));
      screen = p->Text();
    }
    if (a.mode == "tailscale") {
      EXPECT_THAT(screen, HasSubstr("--dry-run: the host would be renamed here"));
      EXPECT_THAT(screen, HasSubstr("--dry-run: Tailscale would be installed and joined here"));
    }
    EXPECT_THAT(screen, HasSubstr("Install Plan"));
    EXPECT_THAT(screen, Not(HasSubstr("Proceed with installation?")));
    EXPECT_EQ(paths(rig.host->ChangedFiles()), paths(before));
    for (const auto& c : rig.host->StubCalls()) EXPECT_FALSE(changes(c)) << c.Line();
    EXPECT_EQ(rig.host->ReadFile("/run/simhost/state/hostname").value_or("simhost\n"), "simhost\n");
    EXPECT_FALSE(rig.host->ReadFile("/run/simhost/state/tailscale/connected"));
    EXPECT_THAT(slurp(rig.stateFile()), HasSubstr("\"" + a.mode + "\""));
    EXPECT_EQ(rig.releases->Requests("/events"), 0);
    expectNoSecrets(rig, screen, "");
  }
}

// Without a terminal the install fails at once, before any connection.
// Without a target the command asks where to install and which host; a
// local install is not offered yet and ends before anything connects.
TEST(NoArgument, AsksForTheTargetThenInstallsThere) {
  SKIP_WITHOUT_HOSTS();
  Rig rig;
  ASSERT_TRUE(rig);
  {
    auto p = rig.spawn({});
    ASSERT_NO_FATAL_FAILURE(answer(*p, "┃ Deployment target", std::string(kDown) + kEnter));
    ASSERT_TRUE(p->WaitFor("Local VM provisioning is coming soon.", std::chrono::seconds(30))) << p->Text();
    ASSERT_NO_FATAL_FAILURE(expectExit(*p, 0));
    EXPECT_THAT(p->Text(), Not(HasSubstr("Connected")));
    EXPECT_FALSE(std::filesystem::exists(rig.knownHosts()));
  }
  auto p = rig.spawn({"--dry-run"});
  ASSERT_NO_FATAL_FAILURE(answer(*p, "┃ Deployment target", kEnter));
  ASSERT_NO_FATAL_FAILURE(answer(*p, "┃ Remote host", std::string("root@") + kEnter));
  ASSERT_TRUE(p->WaitFor("hostname cannot be empty", std::chrono::seconds(30))) << p->Text();
  p->Write(rig.host->address() + kEnter);
  ASSERT_NO_FATAL_FAILURE(answerWizard(*p, rig, {}));
  ASSERT_TRUE(p->WaitFor("nothing executed", std::chrono::seconds(60))) << p->Text();
  ASSERT_NO_FATAL_FAILURE(expectExit(*p, 0));
  EXPECT_THAT(p->Text(), HasSubstr("Connected"));
  EXPECT_THAT(slurp(rig.stateFile()), HasSubstr(kDomain));
}

TEST(NoTerminal, FailsAtOnceWithoutConnecting) {
  SKIP_WITHOUT_HOSTS();
  Rig rig;
  ASSERT_TRUE(rig);
  const std::string sshdBefore = rig.host->SshdLog();
  std::vector<std::string> argv = rig.host->InClient({VORL_BIN, "server", "install", rig.target()});
  const std::string program = argv.front();
  argv.erase(argv.begin());
  auto r = testsupport::RunProgram("/usr/bin/" + program, argv, rig.env(), {.stdinText = "yes\n"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(
      r.err,
      "Error: vorl server install is interactive and needs a terminal: run it from a terminal session\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(rig.host->SshdLog(), sshdBefore);
  EXPECT_FALSE(std::filesystem::exists(rig.stateFile()));
}

// Unattended: an answers file and --yes, with no terminal at all. The
// secrets come from environment variables; the install ends as the
// wizard's does.
TEST(Unattended, AnswersFileAndYesWithoutATerminal) {
  SKIP_WITHOUT_HOSTS();
  Rig rig;
  ASSERT_TRUE(rig);
  std::filesystem::permissions(rig.keyPath(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string answers = rig.home.Home() + "/install.json";
  std::ofstream(answers) << R"({"mode": "public", "domain": ")" << kDomain
                         << R"(", "adminGitHubUser": "octocat",
    "githubApp": {"appId": "4242", "clientId": ")"
                         << kClientID << R"(", "privateKeyFile": "app.pem",
                  "clientSecret": {"env": "APP_SECRET"}},
    "vorlPassword": {"env": "MAINT_PW"}})";

  std::vector<std::string> argv =
      rig.host->InClient({VORL_BIN, "server", "install", rig.target(), "--answers", answers, "--yes"});
  const std::string program = argv.front();
  argv.erase(argv.begin());
  auto r = testsupport::RunProgram("/usr/bin/" + program, argv,
                                   rig.env({{"APP_SECRET", kClientSecret}, {"MAINT_PW", kVorlPassword}}),
                                   {.timeout = std::chrono::seconds(240)});
  ASSERT_EQ(r.status, 0) << r.out << r.err << rig.installLogs();
  EXPECT_THAT(r.out, HasSubstr("Proceed with installation? yes (--yes)"));
  EXPECT_THAT(r.out, HasSubstr("Vorl Server installed successfully"));
  expectInstalledHost(*rig.host, "public", kDomain);
  EXPECT_THAT(rig.configText(), HasSubstr(kDomain));
  const std::string env = rig.host->ReadFile("/opt/vorl/.env").value_or("");
  EXPECT_EQ(envValue(env, "GITHUB_APP_CLIENT_SECRET"), kClientSecret);
  expectNoSecrets(rig, r.out + r.err, envValue(env, "NUXT_SESSION_PASSWORD"));
}

// A bad answers file is refused with every problem at once, before vorl
// connects; without --yes or a terminal the questions cannot be answered.
TEST(Unattended, BadAnswersRefusedBeforeConnecting) {
  SKIP_WITHOUT_HOSTS();
  Rig rig;
  ASSERT_TRUE(rig);
  const std::string sshdBefore = rig.host->SshdLog();
  const std::string answers = rig.home.Home() + "/install.json";
  std::ofstream(answers) << R"({"mode": "public", "domain": "localhost", "adminGitHubUser": "octocat",
    "githubApp": {"appId": "4242", "clientId": "x", "privateKeyFile": "app.pem", "clientSecret": "inline"},
    "vorlPassword": {"env": "MAINT_PW"}})";
  const std::string good = rig.home.Home() + "/good.json";
  std::ofstream(good) << R"({"mode": "tailscale", "adminGitHubUser": "octocat",
    "githubApp": {"appId": "4242", "clientId": "x", "privateKeyFile": "app.pem", "clientSecret": {"env": "S"}},
    "vorlPassword": {"env": "S"}})";
  std::filesystem::permissions(rig.keyPath(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto run = [&](const std::vector<std::string>& flags) {
    std::vector<std::string> args = {VORL_BIN, "server", "install", rig.target()};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<std::string> argv = rig.host->InClient(args);
    const std::string program = argv.front();
    argv.erase(argv.begin());
    return testsupport::RunProgram("/usr/bin/" + program, argv, rig.env({{"S", "long-enough-secret"}}));
  };

  auto bad = run({"--answers", answers, "--yes"});
  EXPECT_EQ(bad.status, 1) << bad.out << bad.err;
  for (const char* want : {"has 3 problems:", "\n  domain: invalid domain name",
                           "\n  githubApp.clientSecret: a secret is never written in the answers file",
                           "\n  vorlPassword: environment variable MAINT_PW is not set"})
    EXPECT_THAT(bad.err, HasSubstr(want));
  EXPECT_THAT(bad.err, Not(HasSubstr("inline")));

  auto noYes = run({"--answers", good});
  EXPECT_EQ(noYes.status, 1) << noYes.out << noYes.err;
  EXPECT_EQ(noYes.err,
            "Error: without a terminal an install with --answers needs --yes (or --dry-run) for its yes/no "
            "questions\n");
  // Neither connected.
  EXPECT_EQ(rig.host->SshdLog(), sshdBefore);
  EXPECT_FALSE(std::filesystem::exists(rig.stateFile()));

  // --dry-run checks the file and shows the plan, changing nothing.
  const auto changesBefore = paths(rig.host->ChangedFiles());
  auto dry = run({"--answers", good, "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("--dry-run: plan displayed, nothing executed"));
  EXPECT_EQ(paths(rig.host->ChangedFiles()), changesBefore);
  for (const auto& c : rig.host->StubCalls()) EXPECT_FALSE(changes(c)) << c.Line();
}

// Hosts the install refuses, and the one it accepts: nothing is asked of a
// refused host and nothing is saved for it; a marked host is reported as
// installed with nothing else done.
TEST(Refusals, OsSudoAndMarker) {
  SKIP_WITHOUT_HOSTS();
  struct Case {
    const char* name;
    simhost::Os os;
    std::string user;
    std::string marker;  // written to /opt/vorl/.installed when set
    int status;          // -1: still asking questions
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"Debian 12",
       simhost::Os::kDebian12,
       "root",
       "",
       1,
       {"Error: unsupported OS: Debian GNU/Linux 12 (bookworm) — Vorl Server requires Ubuntu >= 22.04"}},
      {"Ubuntu 21.10",
       simhost::Os::kUbuntu2110,
       "root",
       "",
       1,
       {"Error: unsupported OS: Ubuntu 21.10 — Vorl Server requires Ubuntu >= 22.04"}},
      {"Ubuntu 22.04", simhost::Os::kUbuntu2204, "root", "", -1, {"OS: Ubuntu 22.04.5 LTS", "┃ Hostname"}},
      {"no passwordless sudo",
       simhost::Os::kUbuntu2404,
       Host::kPlainUser,
       "",
       1,
       {"Error: user \"dev\" does not have passwordless sudo — install requires root or passwordless sudo "
        "access.",
        "vorl server install root@203.0.113.10",
        "echo 'dev ALL=(ALL) NOPASSWD:ALL' | sudo tee /etc/sudoers.d/dev"}},
      {"marked",
       simhost::Os::kUbuntu2404,
       "root",
       R"({"version":"1.3.0","installedAt":"2026-11-02T10:00:00Z"})",
       0,
       {"Vorl Server already installed (version 1.3.0, installed 2026-11-02T10:00:00Z)",
        "vorl server update"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({.os = c.os});
    ASSERT_TRUE(rig);
    if (!c.marker.empty()) {
      ASSERT_TRUE(rig.host->WriteFile("/opt/vorl/.installed", c.marker));
    }
    rig.host->ClearStubCalls();
    auto p = rig.spawn({rig.target(c.user)});
    if (c.status < 0) {
      ASSERT_TRUE(p->WaitFor("┃ Hostname", std::chrono::seconds(60))) << p->Text();
    } else {
      ASSERT_NO_FATAL_FAILURE(expectExit(*p, c.status));
      EXPECT_THAT(p->Text(), Not(HasSubstr("┃")));
      EXPECT_FALSE(std::filesystem::exists(rig.stateFile()));
      EXPECT_THAT(rig.host->StubCalls(), IsEmpty());
    }
    const std::string screen = p->Text();
    for (const auto& t : c.texts) EXPECT_THAT(screen, HasSubstr(t));
  }
}

// A changed host key is replaced only when the user says so: after No the
// known-hosts file is as it was and the install ends; after Yes the stale
// entry is gone and the install goes on.
TEST(HostKey, ChangedKeyRepairedOnlyAfterYes) {
  SKIP_WITHOUT_HOSTS();
  Rig rig;
  ASSERT_TRUE(rig);
  const std::string other = rig.home.Home() + "/other";
  mustRun({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other});
  std::filesystem::create_directories(rig.home.ConfigHome() + "/vorl");
  const std::string stale = rig.host->address() + " " + slurp(other + ".pub");
  std::ofstream(rig.knownHosts()) << stale;
  {
    auto p = rig.spawn({rig.target()});
    // The question's answer is No unless the user moves to Yes.
    ASSERT_NO_FATAL_FAILURE(answer(*p, "┃ Trust the new host key of " + rig.host->address() + "?", kEnter));
    ASSERT_NO_FATAL_FAILURE(expectExit(*p, 1));
    EXPECT_THAT(p->Text(), HasSubstr("Host key for " + rig.host->address() + " has changed"));
    EXPECT_THAT(p->Text(), HasSubstr("Error: SSH connection failed: "));
  }
  EXPECT_EQ(slurp(rig.knownHosts()), stale);
  {
    auto p = rig.spawn({rig.target()});
    ASSERT_NO_FATAL_FAILURE(
        answer(*p, "┃ Trust the new host key of " + rig.host->address() + "?", "\x1b[D\r"));
    ASSERT_TRUE(p->WaitFor("┃ Hostname", std::chrono::seconds(60))) << p->Text();
    EXPECT_THAT(p->Text(), HasSubstr("Removing stale known_hosts entry and retrying..."));
  }
  const std::string now = slurp(rig.knownHosts());
  EXPECT_THAT(now, Not(HasSubstr(core::TrimSpace(slurp(other + ".pub")).substr(0, 60))));
  EXPECT_THAT(now, HasSubstr(core::Split(rig.host->hostPublicKey(), " ").at(1)));
}

}  // namespace
}  // namespace vorl

namespace vorl {
namespace {

// ---- Every step: a failure there, then the command again ------------------------

// What a host looks like after an install, for comparing two installs: every
// path the install changed with its kind, mode, owner and content digest,
// and the simulated services' state. Values that differ between any two
// installs (times, generated keys and passwords, logs) are left out.
std::map<std::string, std::string> hostImage(const Host& h) {
  static const std::vector<std::string> skipped = {"/var/log/",
                                                   "/tmp/",
                                                   "/var/tmp/",
                                                   "/root/.ssh/known_hosts",
                                                   "/home/vorl/.ssh/known_hosts",
                                                   "/var/lib/ufw/",
                                                   "/run/",
                                                   "/var/lib/sudo/",
                                                   "/var/cache/",
                                                   "/home/vorl/.cache/"};
  // Files whose content is made fresh by every install: only their presence,
  // mode and owner are compared.
  // Every test host also brings its own key for the operator (so its own
  // release, whose key program names that key, and its digest), its own
  // app key, and the password hash's salt differs each time.
  static const std::vector<std::string> fresh = {"host_key",       "service_key", "/opt/vorl/.installed",
                                                 "/opt/vorl/.env", ".pid",        "/etc/shadow",
                                                 "github-app.pem", "vorl-auth",   ".release-sha256"};
  std::string script;
  for (const auto& c : h.ChangedFiles()) {
    if (std::any_of(skipped.begin(), skipped.end(),
                    [&](const std::string& s) { return c.path.starts_with(s); }))
      continue;
    if (c.kind == simhost::Change::Kind::kDeleted) {
      script += "echo " + ssh::ShellQuote(c.path + "\tdeleted") + "\n";
      continue;
    }
    const bool digest = std::none_of(fresh.begin(), fresh.end(), [&](const std::string& s) {
      return c.path.find(s) != std::string::npos;
    });
    const std::string q = ssh::ShellQuote(c.path);
    script += "printf '%s\\t%s' " + q + " \"$(stat -c '%F %a %U:%G' " + q + ")\"; ";
    if (digest)
      script += "if [ -f " + q + " ] && [ ! -L " + q + " ]; then printf ' %s' \"$(sha256sum < " + q +
                " | cut -c1-16)\"; fi; if [ -L " + q + " ]; then printf ' -> %s' \"$(readlink " + q +
                ")\"; fi; ";
    script += "echo\n";
  }
  // The simulated services: what is enabled, active, installed, named.
  script +=
      "cd /run/simhost/state && find . -type f ! -name '*.log' ! -name 'calls' | sort | while read -r f; do "
      "printf 'state:%s\\t%s\\n' \"$f\" \"$(sort \"$f\" | sha256sum | cut -c1-16)\"; done\n";
  const std::string out = onHost(h, script);
  std::map<std::string, std::string> image;
  for (const auto& line : core::Split(out, "\n")) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    image[std::string(line.substr(0, tab))] = std::string(line.substr(tab + 1));
  }
  // The session password is the one generated value in the environment
  // file; the client secret is this test process's own.
  std::string env = h.ReadFile("/opt/vorl/.env").value_or("");
  std::string masked;
  for (const auto& line : core::Split(env, "\n"))
    masked +=
        (line.starts_with("NUXT_SESSION_PASSWORD=") ? std::string("NUXT_SESSION_PASSWORD=*")
                                                    : core::ReplaceAll(line, kClientSecret, "<secret>")) +
        "\n";
  image["/opt/vorl/.env content"] = masked;
  return image;
}

// The differences between two host images, one line each.
std::vector<std::string> imageDiff(const std::map<std::string, std::string>& want,
                                   const std::map<std::string, std::string>& got) {
  std::vector<std::string> diff;
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end())
      diff.push_back("missing " + k + " (" + v + ")");
    else if (it->second != v)
      diff.push_back(k + ": want " + v + ", got " + it->second);
  }
  for (const auto& [k, v] : got)
    if (!want.contains(k)) diff.push_back("extra " + k + " (" + v + ")");
  return diff;
}

// The distinct stub calls that change the host.
std::set<std::string> changingCalls(const Host& h) {
  std::set<std::string> out;
  for (const auto& c : h.StubCalls())
    if (changes(c) && c.tool != "reboot") out.insert(c.Line());
  return out;
}

// An unattended install of rig's host (answers file, --yes), with `extra`
// in vorl's environment; returns what it printed.
testsupport::RunResult unattended(const Rig& rig, const std::map<std::string, std::string>& extra = {},
                                  const std::vector<std::string>& flags = {}) {
  const std::string answers = rig.home.Home() + "/install.json";
  if (!std::filesystem::exists(answers)) {
    std::ofstream(answers) << R"({"mode": "public", "hostname": "vorl-1", "domain": ")" << kDomain
                           << R"(", "adminGitHubUser": "octocat",
      "githubApp": {"appId": "4242", "clientId": ")"
                           << kClientID << R"(", "privateKeyFile": "app.pem",
        "clientSecret": {"env": "APP_SECRET"}},
      "vorlPassword": {"env": "MAINT_PW"}})";
    std::filesystem::permissions(rig.keyPath(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  std::vector<std::string> args = {VORL_BIN,    "server", "install", rig.target(),
                                   "--answers", answers,  "--yes"};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<std::string> argv = rig.host->InClient(args);
  const std::string program = argv.front();
  argv.erase(argv.begin());
  std::map<std::string, std::string> env = {{"APP_SECRET", kClientSecret}, {"MAINT_PW", kVorlPassword}};
  env.insert(extra.begin(), extra.end());
  return testsupport::RunProgram("/usr/bin/" + program, argv, rig.env(env),
                                 {.timeout = std::chrono::seconds(240)});
}

// The ids of a public install's steps, in order (the hostname changes).
std::vector<std::string> publicStepIds() {
  provision::Inputs in;
  in.mode = steps::Mode::Public;
  in.cfg.CurrentHostname = "simhost";
  in.cfg.NewHostname = "vorl-1";
  return provision::StepIds(provision::Flow::Install, in);
}

// The host a clean unattended public install leaves. Made once for every
// test process of this build (kept in $TMPDIR under a lock, by the built
// binary's identity), so each step's test costs one failed and one resumed
// install, not a clean one as well.
struct CleanInstall {
  std::map<std::string, std::string> image;
  std::set<std::string> calls;
};
const CleanInstall& cleanInstall() {
  static const CleanInstall clean = [] {
    CleanInstall c;
    struct stat bin {};
    if (::stat(VORL_BIN, &bin) != 0) return c;
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorl-clean-install-" +
                             std::to_string(bin.st_mtim.tv_sec) + "." + std::to_string(bin.st_mtim.tv_nsec) +
                             "-" + std::to_string(bin.st_size) + ".json";
    const int lock = ::open((path + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    // JSON, since a call's arguments may span lines.
    std::ifstream saved(path);
    if (saved) {
      const auto j = nlohmann::json::parse(saved, nullptr, false);
      if (j.is_object()) {
        c.image = j.value("image", std::map<std::string, std::string>{});
        c.calls = j.value("calls", std::set<std::string>{});
      }
    }
    if (c.image.empty()) {
      Rig rig;
      if (rig) {
        auto r = unattended(rig);
        EXPECT_EQ(r.status, 0) << r.out << r.err << rig.installLogs();
        if (r.status == 0) {
          c.image = hostImage(*rig.host);
          c.calls = changingCalls(*rig.host);
          std::ofstream(path + ".tmp") << nlohmann::json{{"image", c.image}, {"calls", c.calls}}.dump();
          std::filesystem::rename(path + ".tmp", path);
        }
      }
    }
    if (lock >= 0) ::close(lock);
    return c;
  }();
  return clean;
}

// For every step of a public install: the step does its work and then
// fails; running the same command again finishes the install, and the host
// ends exactly as a clean install leaves it (files, modes, owners, contents,
// the services' state and the changes made through them).
class EveryStep : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryStep, FailureThenRerunEndsAsACleanInstall) {
  SKIP_WITHOUT_HOSTS();
  const std::string& step = GetParam();
  const CleanInstall& clean = cleanInstall();
  ASSERT_FALSE(clean.image.empty()) << "the clean install failed";
  Rig rig;
  ASSERT_TRUE(rig);
  auto first = unattended(rig, {{"VORL_TEST_FAIL_STEP", step}});
  ASSERT_EQ(first.status, 1) << first.out << first.err;
  EXPECT_THAT(first.err, HasSubstr("injected failure")) << first.out;
  EXPECT_THAT(slurp(rig.stateFile()), Not(HasSubstr("\"" + step + "\"")));
  const auto firstCalls = changingCalls(*rig.host);
  rig.host->ClearStubCalls();
  auto second = unattended(rig);
  ASSERT_EQ(second.status, 0) << second.out << second.err << rig.installLogs();
  EXPECT_THAT(second.out, HasSubstr("Vorl Server installed successfully"));
  EXPECT_THAT(imageDiff(clean.image, hostImage(*rig.host)), IsEmpty());
  // Between them the two runs made every change a clean install makes; the
  // second made none that a clean install does not. The first may have made
  // such changes only in undoing the hand-over it did not finish.
  const auto secondCalls = changingCalls(*rig.host);
  std::set<std::string> both = firstCalls;
  both.insert(secondCalls.begin(), secondCalls.end());
  std::vector<std::string> missing, extra, undone;
  std::set_difference(clean.calls.begin(), clean.calls.end(), both.begin(), both.end(),
                      std::back_inserter(missing));
  std::set_difference(secondCalls.begin(), secondCalls.end(), clean.calls.begin(), clean.calls.end(),
                      std::back_inserter(extra));
  std::set_difference(firstCalls.begin(), firstCalls.end(), clean.calls.begin(), clean.calls.end(),
                      std::back_inserter(undone));
  EXPECT_THAT(missing, IsEmpty()) << "calls a clean install makes and these runs did not";
  EXPECT_THAT(extra, IsEmpty()) << "calls a clean install does not make";
  if (first.err.find("undone") == std::string::npos) {
    EXPECT_THAT(undone, IsEmpty()) << "calls a clean install does not make, and nothing was undone";
  }
  EXPECT_FALSE(std::filesystem::exists(rig.stateFile()));
}

// --json: standard output is JSON lines only (jq reads every one), the
// plan names every step, each step starts and finishes, and the last line
// is "done" with the summary.
TEST(Unattended, JsonEventsOfAWholeInstall) {
  SKIP_WITHOUT_HOSTS();
  Rig rig;
  ASSERT_TRUE(rig);
  auto r = unattended(rig, {}, {"--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << rig.installLogs();
  const std::string events = rig.home.Home() + "/events.jsonl";
  std::ofstream(events) << r.out;
  // One object per line, and nothing else: jq reads as many objects as
  // there are lines. (Its own reprint is not compared: it may spell a
  // number with more digits than were written.)
  const auto lines = core::Split(core::TrimSpace(r.out), "\n");
  std::string objects;
  for (size_t i = 0; i < lines.size(); ++i) objects += "\"object\"\n";
  EXPECT_EQ(mustRun({"jq", "-c", "type", events}), objects);
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("{") && line.ends_with("}")) << line;
  EXPECT_EQ(mustRun({"jq", "-r", ".type", events}).substr(0, 5), "plan\n");
  const std::string last = mustRun({"jq", "-s", "-c", ".[-1] | [.type, .ok, .summary.platformHost]", events});
  EXPECT_EQ(last, std::string("[\"done\",true,\"") + kDomain + "\"]\n");
  const auto ids = [&](const std::string& filter) {
    return core::Split(core::TrimSpace(mustRun({"jq", "-r", filter, events})), "\n");
  };
  const auto plan = ids(".steps[]?.id");
  EXPECT_EQ(plan, publicStepIds());
  EXPECT_EQ(ids("select(.type == \"finished\") | .id"), plan);
  EXPECT_EQ(ids("select(.type == \"started\") | .id"), plan);
  EXPECT_THAT(r.out, Not(HasSubstr("Vorl Server installed successfully"))) << "human text on standard output";
  EXPECT_THAT(r.err, HasSubstr("Vorl Server installed successfully"));
}

// Answers that are not secrets count as well: after a failure, a resumed
// run with another host name, and a newer release published meanwhile,
// renames the host and installs that release, and the marker names it.
TEST(Resume, ANewHostNameAndANewerReleaseReachTheHost) {
  SKIP_WITHOUT_HOSTS();
  Rig rig;
  ASSERT_TRUE(rig);
  auto first = unattended(rig, {{"VORL_TEST_FAIL_STEP", "fail2ban"}});
  ASSERT_EQ(first.status, 1) << first.out << first.err;
  EXPECT_EQ(rig.host->ReadFile("/run/simhost/state/hostname").value_or(""), "vorl-1\n");
  EXPECT_THAT(onHost(*rig.host, "cat /opt/vorl/package.json"), HasSubstr("1.4.0"));

  const std::string answers = rig.home.Home() + "/install.json";
  const std::string renamed = core::ReplaceAll(slurp(answers), "\"vorl-1\"", "\"vorl-2\"");
  std::ofstream(answers) << renamed;
  rig.publish("1.5.0");
  auto second = unattended(rig);
  ASSERT_EQ(second.status, 0) << second.out << second.err << rig.installLogs();
  EXPECT_THAT(second.out, HasSubstr("✓ Set hostname"));
  EXPECT_THAT(second.out, HasSubstr("✓ Download release"));
  EXPECT_EQ(rig.host->ReadFile("/run/simhost/state/hostname").value_or(""), "vorl-2\n");
  EXPECT_THAT(onHost(*rig.host, "cat /opt/vorl/package.json"), HasSubstr("1.5.0"));
  EXPECT_THAT(onHost(*rig.host, "cat /opt/vorl/.installed"), HasSubstr("v1.5.0"));
  EXPECT_FALSE(std::filesystem::exists(rig.stateFile()));
}

// The hand-over waits for a new login through the gateway with the
// operator's own key. Here the release's key program admits another key
// only: the install ends before port 22 moves, so the system sshd still
// serves it (a new root login works, its unit stays enabled and active),
// nothing of the redirect is live or kept for the next boot, and the state
// does not record it. Once a newer release admits the operator's key, the
// same command deploys its gateway and finishes the install.
TEST(HandOver, OperatorKeyRefusedByTheGatewayKeepsPort22ThenRerunFinishes) {
  SKIP_WITHOUT_HOSTS();
  Rig rig;
  ASSERT_TRUE(rig);
  const std::string other = rig.home.Home() + "/other";
  mustRun({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other});
  rig.publish("1.4.0", std::string(core::TrimSpace(slurp(other + ".pub"))));

  auto first = unattended(rig);
  ASSERT_EQ(first.status, 1) << first.out << first.err << rig.installLogs();
  EXPECT_THAT(first.err, HasSubstr("the gateway admits the SSH keys of GitHub user \"octocat\", and none of "
                                   "them is the key this install connected with"));
  EXPECT_THAT(first.err, HasSubstr("Permission denied")) << "refused for another reason than the key";

  const bool ip6 = onHost(*rig.host, "command -v ip6tables >/dev/null && echo yes || true") == "yes\n";
  EXPECT_THAT(onHost(*rig.host, "iptables -t nat -S PREROUTING"), Not(HasSubstr("--to-ports 2200")));
  if (ip6) {
    EXPECT_THAT(onHost(*rig.host, "ip6tables -t nat -S PREROUTING"), Not(HasSubstr("--to-ports 2200")));
  }
  // Nor waiting in UFW's rules for the next boot.
  EXPECT_THAT(rig.host->ReadFile("/etc/ufw/before.rules").value_or(""), Not(HasSubstr("--to-ports 2200")));
  EXPECT_THAT(rig.host->ReadFile("/etc/ufw/before6.rules").value_or(""), Not(HasSubstr("--to-ports 2200")));
  for (const char* file : {"enabled", "active"}) {
    const std::string units =
        rig.host->ReadFile(std::string("/run/simhost/state/systemd/system/") + file).value_or("");
    EXPECT_THAT(core::Split(units, "\n"), Contains("ssh.service")) << file << ":\n" << units;
  }
  // A new connection to port 22 reaches the system sshd: the gateway
  // admits only vorl.
  auto login = rig.host->Ssh("root", "id -un");
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(login->exitCode, 0) << login->err << rig.host->SshdLog();
  EXPECT_EQ(login->out, "root\n");
  ASSERT_TRUE(std::filesystem::exists(rig.stateFile()));
  const std::string state = slurp(rig.stateFile());
  EXPECT_THAT(state, HasSubstr("\"UFW firewall\""));
  EXPECT_THAT(state, Not(HasSubstr("\"SSH port redirect\"")));
  EXPECT_THAT(state, Not(HasSubstr("\"SSH lockdown\"")));

  const std::string operatorKey(core::TrimSpace(slurp(rig.host->clientKey() + ".pub")));
  rig.publish("1.4.1");
  auto second = unattended(rig);
  ASSERT_EQ(second.status, 0) << second.out << second.err << rig.installLogs();
  EXPECT_THAT(second.out, HasSubstr("Vorl Server installed successfully"));
  EXPECT_THAT(rig.host->ReadFile("/usr/local/lib/vorl/vorl-auth").value_or(""), HasSubstr(operatorKey));
  EXPECT_THAT(rig.host->ReadFile("/opt/vorl/.installed").value_or(""), HasSubstr("v1.4.1"));
  EXPECT_THAT(onHost(*rig.host, "iptables -t nat -S PREROUTING"), HasSubstr("--to-ports 2200"));
  EXPECT_THAT(rig.host->ReadFile("/etc/ufw/before.rules").value_or(""), HasSubstr("--to-ports 2200"));
  EXPECT_FALSE(std::filesystem::exists(rig.stateFile()));
}

INSTANTIATE_TEST_SUITE_P(PublicInstall, EveryStep, ::testing::ValuesIn(publicStepIds()), [](const auto& p) {
  std::string name = p.param;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

}  // namespace
}  // namespace vorl
