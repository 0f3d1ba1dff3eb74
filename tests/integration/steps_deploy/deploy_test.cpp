// The deployment steps against the simulated host over a real SSH client:
// releases served from a loopback stand-in of the release service (the
// workstation fetches, the host never does), swapped in with the data kept
// and left alone by every failed download, checksum or archive; secrets
// watched on the host while they are written; the user service started,
// waited for and left alone on a second run; the installation marker.
#include "steps/deploy.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>

#include "core/fs.h"
#include "core/strings.h"
#include "core/time.h"
#include "remote/logger.h"
#include "support/release_standin.h"
#include "support/simhost.h"
#include "support/simhost_client.h"
#include "support/sshd.h"

namespace vorl::steps {
namespace {

using simhost::Host;
using simhost::HostClient;
using simhost::MustExec;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::ReleaseStandin;

[[maybe_unused]] ::testing::Environment* const g_guard =
    ::testing::AddGlobalTestEnvironment(new simhost::MachineGuard);

const core::Context kBg = core::Context::Background();

std::string onHost(const Host& h, const std::string& cmd) {
  auto r = h.Exec(cmd);
  EXPECT_TRUE(r && r->exitCode == 0) << cmd << ": " << (r ? r->err : r.error().message());
  return r ? r->out : "";
}

// What a second run must leave alone: the host's changed paths, and every
// file under the deployment's directories by inode (a file replaced by
// rename gets a new one), modification time, mode and owner.
struct Snapshot {
  std::vector<simhost::Change> changed;
  std::string files;
  bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const Host& h) {
  return {
      h.ChangedFiles(),
      onHost(h,
             "find /opt/vorl /etc/vorl /home/vorl /var/lib/systemd/linger -printf '%p %i %T@ %m %u:%g\\n' "
             "2>/dev/null | sort; true")};
}
void PrintTo(const Snapshot& s, std::ostream* os) { *os << s.files; }

void addVorlUser(const Host& h) { MustExec(h, "useradd -m -s /bin/bash vorl"); }

// A release tarball as the release service publishes it: one top-level
// directory holding the tree given as (path, content) pairs.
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

struct Lines {
  std::mutex mu;
  std::vector<std::string> v;
  ssh::LineFunc fn() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      v.emplace_back(l);
    };
  }
};

TEST(DeployRelease, FailuresLeaveTheBuildAndAGoodReleaseIsSwappedInWithTheDataKept) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost();
  ASSERT_TRUE(host);
  addVorlUser(*host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);

  ReleaseStandin srv;
  const std::string v1 = makeTarball({{"apps/platform/.output/server/index.mjs", "v1\n"},
                                      {"apps/platform/.output/server/only-in-v1.mjs", "old\n"},
                                      {"package.json", R"({"version":"1.0.0"})"}});
  const std::string v2 = makeTarball(
      {{"apps/platform/.output/server/index.mjs", "v2\n"}, {"package.json", R"({"version":"2.0.0"})"}});
  srv.Set("/v1.tar.gz", v1);
  srv.Set("/v1.tar.gz.sha256", ReleaseStandin::Sha256Hex(v1) + "  vorl-v1.tar.gz\n");
  srv.Set("/v2.tar.gz", v2);
  srv.Set("/v2.tar.gz.sha256", ReleaseStandin::Sha256Hex(v2) + "  vorl-v2.tar.gz\n");
  srv.Set("/v2.wrong.sha256", ReleaseStandin::Sha256Hex(v1) + "  vorl-v2.tar.gz\n");
  srv.Set("/cut.tar.gz", v2);
  srv.SetMode("/cut.tar.gz", ReleaseStandin::Mode::CutConnection, v2.size() / 2);
  const std::string garbage = "this is not a gzip archive";
  srv.Set("/garbage.tar.gz", garbage);
  srv.Set("/garbage.tar.gz.sha256", ReleaseStandin::Sha256Hex(garbage));
  const auto url = [&](const std::string& p) { return srv.BaseURL() + p; };

  const remote::Logger log;
  Lines out;
  ASSERT_TRUE(DownloadRelease(kBg, *c, log, url("/v1.tar.gz"), url("/v1.tar.gz.sha256"), "tok", out.fn(),
                              {.sudo = true}));
  ASSERT_TRUE(CreateDataDirectory(kBg, *c, log));
  ASSERT_TRUE(ConfigureOwnership(kBg, *c, log));
  EXPECT_EQ(onHost(*host, "stat -c '%a %U:%G' /opt/vorl"), "700 vorl:vorl\n");
  MustExec(*host,
           "echo rows > /opt/vorl/apps/platform/.data/vorl.sqlite && "
           "echo docs > /opt/vorl/apps/platform/.data/vorl-docs.sqlite && echo A=1 > /opt/vorl/.env");

  // Each failure happens before the running build is touched.
  const auto before = host->ChangedFiles();
  struct Failure {
    const char* what;
    std::string tarball, checksum, wantPrefix;
  };
  const Failure failures[] = {
      {"checksum mismatch", "/v2.tar.gz", "/v2.wrong.sha256",
       "checksum mismatch: expected " + ReleaseStandin::Sha256Hex(v1) + ", got " +
           ReleaseStandin::Sha256Hex(v2)},
      {"interrupted download", "/cut.tar.gz", "/v2.tar.gz.sha256", "downloading release tarball: "},
      {"not an archive", "/garbage.tar.gz", "/garbage.tar.gz.sha256", "extracting release: exit code 2"},
  };
  for (const auto& f : failures) {
    auto st = DownloadRelease(kBg, *c, log, url(f.tarball), url(f.checksum), "tok", out.fn(), {.sudo = true});
    ASSERT_FALSE(st) << f.what;
    EXPECT_THAT(st.error().message(), StartsWith(f.wantPrefix)) << f.what;
    EXPECT_EQ(host->ChangedFiles(), before) << f.what;
    EXPECT_EQ(host->ReadFile("/opt/vorl/apps/platform/.output/server/index.mjs"), "v1\n") << f.what;
  }

  ASSERT_TRUE(DownloadRelease(kBg, *c, log, url("/v2.tar.gz"), url("/v2.tar.gz.sha256"), "tok", out.fn(),
                              {.sudo = true}));
  ASSERT_TRUE(ConfigureOwnership(kBg, *c, log));
  EXPECT_EQ(host->ReadFile("/opt/vorl/apps/platform/.output/server/index.mjs"), "v2\n");
  EXPECT_EQ(host->ReadFile("/opt/vorl/apps/platform/.output/server/only-in-v1.mjs"), std::nullopt)
      << "the built application is replaced whole";
  EXPECT_EQ(host->ReadFile("/opt/vorl/package.json"), R"({"version":"2.0.0"})");
  EXPECT_EQ(host->ReadFile("/opt/vorl/apps/platform/.data/vorl.sqlite"), "rows\n");
  EXPECT_EQ(host->ReadFile("/opt/vorl/apps/platform/.data/vorl-docs.sqlite"), std::nullopt)
      << "the content database is rebuilt by the new release";
  EXPECT_EQ(host->ReadFile("/opt/vorl/.env"), "A=1\n");
  EXPECT_EQ(onHost(*host, "ls -A /opt/vorl"), ".env\n.release-sha256\napps\npackage.json\n");
  EXPECT_EQ(onHost(*host, "stat -c '%a %U:%G' /opt/vorl"), "700 vorl:vorl\n");

  // The same release again, and the other steps again: nothing changes.
  const auto settled = snapshot(*host);
  ASSERT_TRUE(DownloadRelease(kBg, *c, log, url("/v2.tar.gz"), url("/v2.tar.gz.sha256"), "tok", out.fn(),
                              {.sudo = true}));
  ASSERT_TRUE(CreateDataDirectory(kBg, *c, log));
  ASSERT_TRUE(ConfigureOwnership(kBg, *c, log));
  EXPECT_EQ(snapshot(*host), settled);
  EXPECT_THAT(host->StubCalls(), IsEmpty()) << "the host never fetched anything itself";
  for (const auto& seen : srv.Log()) EXPECT_EQ(seen.authorization, "Bearer tok");
}

// The update connects as vorl and deploys without sudo.
TEST(DeployRelease, AsTheServiceUserWithoutSudo) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost();
  ASSERT_TRUE(host);
  addVorlUser(*host);
  MustExec(*host,
           "install -d -o vorl -g vorl -m 700 /home/vorl/.ssh /opt/vorl /opt/vorl/apps/platform/.data && "
           "install -o vorl -g vorl -m 600 /root/.ssh/authorized_keys /home/vorl/.ssh/authorized_keys && "
           "echo rows > /opt/vorl/apps/platform/.data/vorl.sqlite && chown -R vorl:vorl /opt/vorl");
  HostClient c(*host, "vorl");
  ASSERT_TRUE(c);
  ReleaseStandin srv;
  const std::string v2 = makeTarball({{"apps/platform/.output/server/index.mjs", "v2\n"}});
  srv.Set("/v2.tar.gz", v2);
  Lines out;
  ASSERT_TRUE(DownloadRelease(kBg, *c, remote::Logger(), srv.BaseURL() + "/v2.tar.gz", "", "tok", out.fn()));
  EXPECT_EQ(host->ReadFile("/opt/vorl/apps/platform/.output/server/index.mjs"), "v2\n");
  EXPECT_EQ(host->ReadFile("/opt/vorl/apps/platform/.data/vorl.sqlite"), "rows\n");
  EXPECT_EQ(onHost(*host, "find /opt/vorl ! -user vorl"), "");
  EXPECT_THAT(out.v, Not(Contains("Checksum verified.")));
}

TEST(DeploySecrets, NeverVisibleToOthersWhileWritten) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost();
  ASSERT_TRUE(host);
  addVorlUser(*host);
  MustExec(*host, "install -d -m 700 -o vorl -g vorl /opt/vorl");
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);

  // Every file that holds or will hold a secret, temporary ones included,
  // with its mode and owner, and every process whose arguments hold one, as
  // often as the host can look.
  ASSERT_TRUE(host->WriteFile(
      "/tmp/secrets", "client-secret-value\nsession-password-value\nanother-session-password\nMIIEvQ\n"));
  MustExec(
      *host,
      "setsid sh -c 'while [ ! -e /tmp/watch.stop ]; do "
      "for f in /opt/vorl/.env /opt/vorl/.vorl-write.* /etc/vorl/github-app.pem /etc/vorl/.vorl-write.*; do "
      "[ -e \"$f\" ] && stat -c \"%a %U %n\" \"$f\" 2>/dev/null; done; "
      "grep -l -a -F -f /tmp/secrets /proc/[0-9]*/cmdline 2>/dev/null | sed \"s/^/ARGV /\"; "
      "done; echo done' </dev/null >/tmp/watch.log 2>&1 &");

  sshtest::TempDir dir("vorl-key-");
  const std::string key =
      "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n";
  ASSERT_TRUE(core::AtomicWriteFile(dir.file("app.pem"), key, 0600));
  EnvironmentConfig cfg;
  cfg.GitHubAppID = "1";
  cfg.GitHubAppClientID = "Iv1.x";
  cfg.GitHubAppClientSecret = "client-secret-value";
  cfg.SessionPassword = "session-password-value";
  cfg.PlatformHost = "vorl.example.com";
  cfg.AdminGitHubUser = "octo";
  const std::vector<ImageFingerprint> fps = {{"ubuntu:24.04", std::string(64, 'b')}};
  sshtest::TempDir logDir("vorl-log-");
  remote::Logger log(::open(logDir.file("log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600),
                     logDir.file("log"), true);
  log.SetEchoFd(-1);
  ASSERT_TRUE(WriteEnvironment(kBg, *c, log, fps, cfg));
  ASSERT_TRUE(UploadPrivateKey(kBg, *c, log, dir.file("app.pem")));
  // A changed secret is written again, the same way.
  cfg.SessionPassword = "another-session-password";
  ASSERT_TRUE(WriteEnvironment(kBg, *c, log, fps, cfg));
  MustExec(*host,
           "touch /tmp/watch.stop; for i in $(seq 200); do grep -q done /tmp/watch.log && exit 0; sleep "
           "0.05; done; exit 1");

  const std::string seen = host->ReadFile("/tmp/watch.log").value_or("");
  EXPECT_THAT(seen, HasSubstr("600 vorl /opt/vorl/.env\n"));
  EXPECT_THAT(seen, HasSubstr("600 vorl /etc/vorl/github-app.pem\n"));
  for (const auto& line : core::Split(seen, "\n")) {
    if (line.empty() || line == "done") continue;
    EXPECT_THAT(line, StartsWith("600 ")) << line;
    if (line.find(".vorl-write.") == std::string::npos) {
      EXPECT_THAT(line, StartsWith("600 vorl ")) << line;
    }
  }
  EXPECT_EQ(host->ReadFile("/opt/vorl/.env"), EnvironmentFile(fps, cfg).value());
  EXPECT_EQ(host->ReadFile("/etc/vorl/github-app.pem"), key);

  // A second run rewrites nothing; no secret reached the log (the ARGV lines
  // above would show one in a program's arguments).
  const auto settled = snapshot(*host);
  ASSERT_TRUE(WriteEnvironment(kBg, *c, log, fps, cfg));
  ASSERT_TRUE(UploadPrivateKey(kBg, *c, log, dir.file("app.pem")));
  EXPECT_EQ(snapshot(*host), settled);
  const std::string logText = core::ReadFile(logDir.file("log")).value_or("");
  EXPECT_THAT(logText, HasSubstr("[DONE] Deploy .env"));
  for (const std::string s :
       {"client-secret-value", "session-password-value", "another-session-password", "MIIEvQ"}) {
    EXPECT_THAT(logText, Not(HasSubstr(s)));
  }
}

// The vorl user's service: hooks of the simulated service manager start a
// small HTTP server on the platform's port when the unit starts.
std::string httpServer(int status, int delaySeconds) {
  return "sleep " + std::to_string(delaySeconds) +
         "\nexec /usr/bin/python3 -c '\n"
         "import http.server as h\n"
         "class H(h.BaseHTTPRequestHandler):\n"
         "    def do_GET(s):\n"
         "        s.send_response(" +
         std::to_string(status) +
         "); s.end_headers()\n"
         "    def log_message(s, *a): pass\n"
         "h.HTTPServer((\"127.0.0.1\", 31225), H).serve_forever()'\n";
}

TEST(DeployService, StartsWaitsForTheAnswerAndIsLeftAloneTheSecondTime) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost();
  ASSERT_TRUE(host);
  addVorlUser(*host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      host->OnUnitStart("user/vorl/vorl.service", "echo $$ > /tmp/health.pid\n" + httpServer(200, 2)));
  const HealthWait wait{std::chrono::seconds(20), std::chrono::milliseconds(250)};

  ASSERT_TRUE(SetupSystemdService(kBg, *c, remote::Logger(), Mode::Public, wait));
  // It kept asking through the two seconds without an answer, and returned
  // once the service answered.
  const auto probes = host->StubLines("curl");
  EXPECT_GE(
      std::count_if(probes.begin(), probes.end(),
                    [](const std::string& l) { return l.find("localhost:31225") != std::string::npos; }),
      4);
  MustExec(*host, "curl -sf -o /dev/null http://127.0.0.1:31225/");
  const auto unitPath = "/home/vorl/.config/systemd/user/vorl.service";
  EXPECT_EQ(host->ReadFile(unitPath), ServiceUnit());
  EXPECT_EQ(onHost(*host, std::string("stat -c '%a %U:%G' ") + unitPath + " /home/vorl/.config"),
            "644 vorl:vorl\n755 vorl:vorl\n");
  EXPECT_THAT(host->StubLines("loginctl"), Contains("loginctl enable-linger vorl"));
  std::vector<std::string> userCalls;
  for (const auto& call : host->StubCalls())
    if (call.tool == "systemctl" && call.user == "vorl") userCalls.push_back(call.Line());
  EXPECT_THAT(userCalls, Contains("systemctl --user daemon-reload"));
  EXPECT_THAT(userCalls, Contains("systemctl --user enable vorl"));
  EXPECT_THAT(userCalls, Contains("systemctl --user start vorl"));

  // Second run: only questions.
  host->ClearStubCalls();
  const auto settled = snapshot(*host);
  ASSERT_TRUE(SetupSystemdService(kBg, *c, remote::Logger(), Mode::Public, wait));
  EXPECT_EQ(snapshot(*host), settled);
  for (const auto& call : host->StubCalls()) {
    EXPECT_THAT(
        call.args,
        Not(Contains(::testing::AnyOf("start", "restart", "enable", "daemon-reload", "enable-linger"))))
        << call.Line();
  }

  // A service that answers only 500: the wait fails with its limit, and a
  // rerun of the step restarts it.
  const std::string serve500 = "echo $$ > /tmp/health.pid\n" + httpServer(500, 0);
  MustExec(*host,
           "kill $(cat /tmp/health.pid); for i in $(seq 100); do curl -s http://127.0.0.1:31225/ >/dev/null "
           "|| exit 0; "
           "sleep 0.1; done; exit 1");
  ASSERT_TRUE(host->WriteFile("/tmp/serve500", serve500, 0755));
  ASSERT_TRUE(host->OnUnitStart("user/vorl/vorl.service", serve500));
  MustExec(
      *host,
      "setsid /tmp/serve500 </dev/null >/dev/null 2>&1 & for i in $(seq 100); do "
      "[ \"$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:31225/)\" = 500 ] && exit 0; sleep 0.1; "
      "done; exit 1");
  const auto st = WaitForHealth(kBg, *c, std::chrono::seconds(2), std::chrono::milliseconds(250));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "health endpoint not responding after 2s");
  host->ClearStubCalls();
  const auto rerun = SetupSystemdService(kBg, *c, remote::Logger(), Mode::Public,
                                         {std::chrono::seconds(2), std::chrono::milliseconds(250)});
  ASSERT_FALSE(rerun);
  EXPECT_EQ(rerun.error().message(), "health endpoint not responding after 2s");
  EXPECT_THAT(host->StubLines("systemctl"), Contains("systemctl --user restart vorl"));
}

TEST(DeployService, CiModeDeploysTheUnitOnly) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost();
  ASSERT_TRUE(host);
  addVorlUser(*host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  ASSERT_TRUE(SetupSystemdService(kBg, *c, remote::Logger(), Mode::CI));
  EXPECT_EQ(host->ReadFile("/home/vorl/.config/systemd/user/vorl.service"), ServiceUnit());
  EXPECT_EQ(host->ReadFile("/var/lib/systemd/linger/vorl"), "");
  for (const auto& call : host->StubCalls()) EXPECT_NE(call.user, "vorl") << call.Line();
}

TEST(DeployMarker, WrittenOnceReadBackAndMissingOrEmptyMeansNone) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost();
  ASSERT_TRUE(host);
  addVorlUser(*host);
  MustExec(*host, "install -d -m 700 -o vorl -g vorl /opt/vorl");
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);

  EXPECT_EQ(ReadInstallationMarker(kBg, *c), std::nullopt);
  ASSERT_TRUE(WriteInstallationMarker(kBg, *c, remote::Logger(), "v0.2.0", Mode::Public, ""));
  const auto m = ReadInstallationMarker(kBg, *c);
  ASSERT_TRUE(m) << "read as root: /opt/vorl is private to vorl";
  EXPECT_EQ(m->Version, "v0.2.0");
  EXPECT_EQ(m->Mode, "public");
  EXPECT_EQ(m->Purpose, "");
  EXPECT_TRUE(core::ParseRFC3339(m->InstalledAt)) << m->InstalledAt;
  EXPECT_EQ(m->InstalledAt.back(), 'Z');
  EXPECT_EQ(host->ReadFile("/opt/vorl/.installed"), EncodeInstallMarker(*m));
  EXPECT_EQ(onHost(*host, "stat -c '%a %U:%G' /opt/vorl/.installed"), "644 vorl:vorl\n");

  const auto settled = snapshot(*host);
  ASSERT_TRUE(WriteInstallationMarker(kBg, *c, remote::Logger(), "v0.2.0", Mode::Public, ""));
  EXPECT_EQ(snapshot(*host), settled);
  EXPECT_EQ(ReadInstallationMarker(kBg, *c), m);

  ASSERT_TRUE(host->WriteFile("/opt/vorl/.installed", "{}", 0644));
  EXPECT_EQ(ReadInstallationMarker(kBg, *c), std::nullopt);
}

}  // namespace
}  // namespace vorl::steps

namespace vorl::steps {
namespace {

// Links vorl plants in its own tree (its home, /opt/vorl) before a step runs
// again: root follows none of them, so what they point at stays as it was.
TEST(PlantedLinks, RootNeverChangesWhatALinkOfVorlPointsAt) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost();
  ASSERT_TRUE(host);
  addVorlUser(*host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  ReleaseStandin srv;
  const std::string v1 = makeTarball({{"apps/platform/.output/server/index.mjs", "v1\n"}});
  const std::string v2 = makeTarball({{"apps/platform/.output/server/index.mjs", "v2\n"}});
  srv.Set("/v1.tar.gz", v1);
  srv.Set("/v2.tar.gz", v2);
  Lines out;
  const remote::Logger log;
  ASSERT_TRUE(
      DownloadRelease(kBg, *c, log, srv.BaseURL() + "/v1.tar.gz", "", "tok", out.fn(), {.sudo = true}));
  ASSERT_TRUE(CreateDataDirectory(kBg, *c, log));
  ASSERT_TRUE(ConfigureOwnership(kBg, *c, log));

  using Step = std::function<core::Status()>;
  struct Case {
    const char* name;
    std::string plant;   // run as vorl
    std::string target;  // what the link points at: its listing must stay the same
    Step step;
  } cases[] = {
      {"user unit directory",
       "mkdir -p /home/vorl/.config/systemd && ln -s /etc/systemd/system /home/vorl/.config/systemd/user",
       "/etc/systemd/system", [&] { return SetupSystemdService(kBg, *c, log, Mode::CI); }},
      {"release digest", "ln -sf /etc/shadow /opt/vorl/.release-sha256", "/etc/shadow",
       [&] {
         return DownloadRelease(kBg, *c, log, srv.BaseURL() + "/v2.tar.gz", "", "tok", out.fn(),
                                {.sudo = true});
       }},
      {"data directory", "rm -rf /opt/vorl/apps && ln -s /etc /opt/vorl/apps", "/etc",
       [&] { return CreateDataDirectory(kBg, *c, log); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MustExec(*host, "su vorl -c '" + k.plant + "'");
    const std::string listing =
        "stat -c '%n %a %U:%G %s %Y' " + k.target + " " + k.target + "/* 2>/dev/null; true";
    const std::string before = onHost(*host, listing);
    const std::string sum = onHost(*host, "sha256sum /etc/shadow");
    (void)k.step();  // refused or done beside the link: either way the target is untouched
    EXPECT_EQ(onHost(*host, listing), before);
    EXPECT_EQ(onHost(*host, "sha256sum /etc/shadow"), sum);
  }
}

}  // namespace
}  // namespace vorl::steps
