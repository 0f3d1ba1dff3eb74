// `vorl server install` on a booted host (support/booted_host.h): the built
// binary under a pseudo-terminal runs the whole public install, whose last
// act reboots the host; the host's init really restarts, and what an
// operator relies on must come back on its own: the way in on port 22
// through the gateway, the platform under its user manager and its health
// through Caddy, the firewall and the redirect, no failed unit of ours, and
// an update that then succeeds and leaves the same host.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "core/process.h"
#include "core/strings.h"
#include "support/booted_host.h"
#include "support/github_standin.h"
#include "support/pty.h"
#include "support/release_standin.h"
#include "support/simhost.h"
#include "support/vorl_runner.h"

namespace vorl {
namespace {

using booted::Host;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::GitHubStandin;
using testsupport::PtyProcess;
using testsupport::ReleaseStandin;

[[maybe_unused]] ::testing::Environment* const g_guard =
    ::testing::AddGlobalTestEnvironment(new simhost::MachineGuard);

const std::string kVorlPassword = "maint-Pw-booted-" + std::to_string(::getpid());
const std::string kClientSecret = "client-Secret-booted-" + std::to_string(::getpid());
constexpr const char* kClientID = "Iv1.4242abcd";
constexpr const char* kDomain = "vorl.example.test";
constexpr const char* kEnter = "\r";
constexpr const char* kDown = "\x1b[B";
constexpr const char* kArmoredKey =
    "-----BEGIN PGP ARMORED FILE-----\n\ndm9ybA==\n=ncuA\n-----END PGP ARMORED FILE-----\n";
// Caddy's local authority of the booted root (booted-root/build).
constexpr const char* kCaddyCA = "/var/lib/caddy/.local/share/caddy/pki/authorities/local/root.crt";

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

core::RunResult mustRun(const std::vector<std::string>& argv) {
  auto r = core::Run(core::Context::Background(), core::Command{.argv = argv});
  EXPECT_TRUE(r && r->status.Success()) << argv[0] << ": " << (r ? r->err : r.error().message());
  return r ? *r : core::RunResult{};
}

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

// A platform release: the server (run by the host's node), and the
// gateway's key program (admitting `adminKey` for vorl), connect program,
// sshd configuration and user unit.
std::string releaseTarball(const std::string& dir, const std::string& version, const std::string& adminKey) {
  const std::string root = dir + "/release-" + version;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"apps/platform/.output/server/index.mjs", "// platform " + version + "\n"},
      {"package.json", R"({"version":")" + version + "\"}"},
      {"apps/platform/scripts/vorl-auth",
       "#!/bin/sh\n[ \"$1\" = vorl ] && echo '" + adminKey + "'\nexit 0\n"},
      {"apps/platform/scripts/vorl-connect", "#!/bin/sh\nexec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n"},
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
    std::filesystem::permissions(root + exe, std::filesystem::perms(0755));
  const std::string out = dir + "/release-" + version + ".tar.gz";
  mustRun({"tar", "-czf", out, "-C", root, "."});
  return slurp(out);
}

// A booted host, the stand-ins, and a private home for vorl.
class Rig {
 public:
  Rig() {
    auto h = Host::Start({.hosts = {std::string("127.0.0.1 ") + kDomain}});
    if (!h) {
      ADD_FAILURE() << h.error().message();
      return;
    }
    host = std::move(*h);
    releases = inNetns<ReleaseStandin>(host->clientNetns());
    github = inNetns<GitHubStandin>(host->clientNetns());
    web = inNetns<ReleaseStandin>(host->hostNetns());
    if (!releases || !github || !web) {
      ADD_FAILURE() << "the stand-ins could not start";
      host.reset();
      return;
    }
    // Downloads from outside the host: what its curl is answered.
    for (const char* url :
         {"https://github.com/", "https://archive.ubuntu.com/", "https://deb.nodesource.com/",
          "https://images.linuxcontainers.org/", "https://login.tailscale.com/"})
      EXPECT_TRUE(host->ServeUrl(url, kArmoredKey));
    adminKey = std::string(core::TrimSpace(slurp(host->clientKey() + ".pub")));
    publish("1.4.0");
    mustRun(
        {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", keyPath()});
    github->SetApp({200,
                    R"({"id":4242,"slug":"my-vorl-server","client_id":"Iv1.4242abcd",)"
                    R"("owner":{"login":"octocat"},"html_url":"https://github.com/apps/my-vorl-server"})"});
    web->Set("/octocat.keys", adminKey + "\n");
    releases->Set("/events", "");
    bin_ = home.Home() + "/bin";
    std::filesystem::create_directories(bin_);
    std::ofstream(bin_ + "/ssh") << "#!/bin/sh\nexec /usr/bin/ssh -o IdentityFile=" << host->clientKey()
                                 << " -o IdentitiesOnly=yes -o IdentityAgent=none -o LogLevel=ERROR \"$@\"\n";
    std::filesystem::permissions(bin_ + "/ssh", std::filesystem::perms::owner_all);
  }
  explicit operator bool() const { return host != nullptr; }

  // Makes `version` the latest release.
  void publish(const std::string& version) {
    const std::string tag = "v" + version;
    const std::string tarball = releaseTarball(home.Home(), version, adminKey);
    releases->SetManifest(R"({"version":")" + version + R"(","tag":")" + tag + "\"}");
    const std::string base = "/" + tag + "/vorl-" + tag + ".tar.gz";
    releases->Set(base, tarball);
    releases->Set(base + ".sha256", ReleaseStandin::Sha256Hex(tarball) + "  vorl-" + tag + ".tar.gz\n");
  }

  std::unique_ptr<PtyProcess> spawn(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {VORL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string path = bin_ + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
    return std::make_unique<PtyProcess>(
        testsupport::PtyOptions{.argv = host->InClient(argv),
                                .env = home.Env({{"PATH", path},
                                                 {"VORL_GITHUB_URL", web->BaseURL()},
                                                 {"VORL_GITHUB_API_URL", github->URL()},
                                                 {"VORL_SERVER_RELEASES_URL", releases->BaseURL()},
                                                 {"VORL_NO_UPDATE_NOTIFIER", "1"},
                                                 {"TERM", "xterm-256color"}}),
                                .rows = 60,
                                .cols = 140,
                                .cwd = ""});
  }
  std::string keyPath() const { return home.Home() + "/app.pem"; }

  std::unique_ptr<Host> host;
  std::unique_ptr<ReleaseStandin> releases, web;
  std::unique_ptr<GitHubStandin> github;
  testsupport::TempHome home;
  std::string adminKey;

 private:
  std::string bin_;
};

void answer(PtyProcess& p, const std::string& text, const std::string& keys,
            std::chrono::seconds limit = std::chrono::seconds(60)) {
  ASSERT_TRUE(p.WaitFor(text, limit)) << "waiting for " << text << "\n" << p.Text();
  p.Mark();
  p.Write(keys);
}

std::string onHost(const Host& h, const std::string& cmd) {
  auto r = h.Exec(cmd);
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->out : "";
}

// `command` as vorl, reaching vorl's user manager as a login would.
std::string asVorl(const std::string& command) {
  return "runuser -u vorl -- env XDG_RUNTIME_DIR=/run/user/$(id -u vorl) " + command;
}

// Waits until vorl's user manager, started at boot because vorl lingers,
// has finished starting its units (the platform and the gateway).
void waitForVorlsManager(const Host& h) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    last = onHost(h, "systemctl is-active user@$(id -u vorl).service && " +
                         asVorl("systemctl --user is-system-running --wait 2>&1"));
    if (last.ends_with("running\n") || last.ends_with("degraded\n")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "vorl's user manager did not start: " << last << h.Diagnostics();
}

// What must hold on the host after it booted with the platform installed:
// each check names what an operator would miss.
void expectServing(const Rig& rig, const std::string& version) {
  const Host& h = *rig.host;
  ASSERT_NO_FATAL_FAILURE(waitForVorlsManager(h));
  // 1. Port 22 leads through the gateway: the operator's key logs in as vorl
  //    (the gateway admits no other user), and the key the client sees is
  //    the gateway's.
  auto in = h.Ssh("vorl", "id -un", 22);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->exitCode, 0) << in->err << h.Diagnostics();
  EXPECT_EQ(in->out, "vorl\n");
  auto rootIn = h.Ssh("root", "true", 22);
  ASSERT_TRUE(rootIn);
  EXPECT_NE(rootIn->exitCode, 0) << "root got in on port 22: the system sshd still answers";
  auto scan =
      core::Run(core::Context::Background(),
                core::Command{.argv = h.InClient({"ssh-keyscan", "-t", "ed25519", "-p", "22", h.address()})});
  ASSERT_TRUE(scan);
  const std::string gatewayKey = onHost(h, "cut -d' ' -f2 /usr/local/lib/vorl/host_key.pub");
  EXPECT_THAT(scan->out, HasSubstr(std::string(core::TrimSpace(gatewayKey))));

  // 2. The platform runs under vorl's user manager, kept by linger, and its
  //    health answers through Caddy by the platform's name.
  EXPECT_EQ(onHost(h, "loginctl show-user vorl -p Linger --value"), "yes\n");
  EXPECT_EQ(onHost(h, asVorl("systemctl --user is-active vorl.service vorl-sshd.service")),
            "active\nactive\n")
      << h.Diagnostics();
  const std::string ca = rig.home.Home() + "/caddy-root.crt";
  std::ofstream(ca) << h.ReadFile(kCaddyCA).value_or("");
  auto health =
      core::Run(core::Context::Background(),
                core::Command{.argv = h.InClient({"curl", "-sS", "--max-time", "20", "--cacert", ca,
                                                  "--resolve", std::string(kDomain) + ":443:" + h.address(),
                                                  std::string("https://") + kDomain + "/api/v1/health"})});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->out, R"({"data": {"status": "ok", "version": ")" + version + "\"}}")
      << health->err << h.Diagnostics();

  // 3. The firewall came back with the boot, the redirect with it; the
  //    system sshd neither runs nor starts at boot.
  EXPECT_THAT(onHost(h, "iptables -t nat -S PREROUTING"), HasSubstr("--to-ports 2200"));
  EXPECT_THAT(onHost(h, "ufw status"), HasSubstr("Status: active"));
  EXPECT_EQ(onHost(h, "systemctl is-enabled ssh.service ssh.socket 2>&1 | sort -u"), "disabled\n");
  EXPECT_EQ(onHost(h, "systemctl is-active ssh.service ssh.socket; true"), "inactive\ninactive\n");
  EXPECT_EQ(onHost(h, "ss -Hltn 'sport = :22'"), "");

  // 4. No unit of ours failed, at system or user level.
  const std::string failed = onHost(h, "systemctl --failed --no-legend --plain; " +
                                           asVorl("systemctl --user --failed --no-legend --plain"));
  for (const char* unit : {"fail2ban", "caddy", "vorl.service", "vorl-sshd", "ufw", "incus"})
    EXPECT_THAT(failed, Not(HasSubstr(unit))) << failed;
  EXPECT_EQ(onHost(h, "systemctl is-active fail2ban caddy ufw"), "active\nactive\nactive\n")
      << h.Diagnostics();
  EXPECT_THAT(onHost(h, "fail2ban-client status"), HasSubstr("vorl-ssh"));
}

// The whole public install, answered through the terminal, to its reboot
// and the host's second boot.
void installAndReboot(Rig& rig) {
  const auto start = std::chrono::steady_clock::now();
  {
    auto p = rig.spawn({"server", "install", std::string("root@") + rig.host->address()});
    ASSERT_NO_FATAL_FAILURE(answer(*p, "┃ Hostname", kEnter));
    ASSERT_NO_FATAL_FAILURE(answer(*p, "┃ Infrastructure mode", std::string(kDown) + kEnter));
    ASSERT_NO_FATAL_FAILURE(answer(*p, "┃ Domain name", kDomain + std::string(kEnter)));
    ASSERT_NO_FATAL_FAILURE(answer(*p, "┃ GitHub App", std::string(kDown) + kEnter));
    ASSERT_NO_FATAL_FAILURE(answer(*p, "┃ Private key file path", rig.keyPath() + kEnter));
    ASSERT_NO_FATAL_FAILURE(answer(*p, "┃ Client ID", kClientID + std::string(kEnter)));
    ASSERT_NO_FATAL_FAILURE(answer(*p, "┃ Client Secret", kClientSecret + kEnter));
    ASSERT_NO_FATAL_FAILURE(answer(*p, "┃ GitHub username", "octocat" + std::string(kEnter)));
    ASSERT_NO_FATAL_FAILURE(answer(*p, "┃ Password", kVorlPassword + kEnter));
    ASSERT_NO_FATAL_FAILURE(answer(*p, "┃ Confirm password", kVorlPassword + kEnter));
    ASSERT_NO_FATAL_FAILURE(answer(*p, "┃ Are ports 22, 80, and 443 open", kEnter));
    ASSERT_NO_FATAL_FAILURE(answer(*p, "┃ Proceed with installation?", kEnter));
    ASSERT_TRUE(p->WaitFor("Vorl Server installed successfully", std::chrono::seconds(600)))
        << p->Text() << rig.home.Logs() << rig.host->Diagnostics();
    const auto st = p->Wait(std::chrono::seconds(120));
    ASSERT_TRUE(st.has_value()) << p->Text();
    EXPECT_EQ(*st, 0) << p->Text();
    // Every check of the install's own verification passed on a real host.
    EXPECT_THAT(rig.home.Logs(), HasSubstr("Verification: "));
    EXPECT_THAT(rig.home.Logs(), Not(HasSubstr("  FAIL: ")));
  }
  const auto installed = std::chrono::steady_clock::now();
  // The install's reboot: the host's init ends and boots again.
  if (auto up = rig.host->WaitForBoot(1, std::chrono::seconds(180)); !up) FAIL() << up.error().message();
  const auto secs = [](auto d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); };
  std::cerr << "install " << secs(installed - start) << " s, reboot "
            << secs(std::chrono::steady_clock::now() - installed) << " s\n";
}

TEST(BootedInstall, PublicInstallComesBackAfterItsReboot) {
  SKIP_WITHOUT_BOOTED_HOSTS();
  const auto start = std::chrono::steady_clock::now();
  Rig rig;
  ASSERT_TRUE(rig);
  std::cerr
      << "host booted and stand-ins up in "
      << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()
      << " s\n";
  ASSERT_NO_FATAL_FAILURE(installAndReboot(rig));
  ASSERT_NO_FATAL_FAILURE(expectServing(rig, "1.4.0"));
}

TEST(BootedInstall, UpdateThroughTheGatewayThenTheHostComesBackAgain) {
  SKIP_WITHOUT_BOOTED_HOSTS();
  Rig rig;
  ASSERT_TRUE(rig);
  ASSERT_NO_FATAL_FAILURE(installAndReboot(rig));
  ASSERT_NO_FATAL_FAILURE(waitForVorlsManager(*rig.host));

  // An update to a newer release, through the gateway on port 22 (whose key
  // the install pinned: no question about it), then the same checks.
  rig.publish("1.5.0");
  const int boots = rig.host->boots();
  {
    auto p = rig.spawn({"server", "update", std::string("vorl@") + rig.host->address()});
    ASSERT_NO_FATAL_FAILURE(answer(*p, "Update to v1.5.0?", "y"));
    ASSERT_NO_FATAL_FAILURE(answer(*p, "Install OS package upgrades?", "n"));
    ASSERT_NO_FATAL_FAILURE(answer(*p, "Vorl user password", kVorlPassword + kEnter));
    ASSERT_NO_FATAL_FAILURE(answer(*p, "Restart the server now?", "y", std::chrono::seconds(300)));
    const auto st = p->Wait(std::chrono::seconds(120));
    ASSERT_TRUE(st.has_value()) << p->Text();
    EXPECT_EQ(*st, 0) << p->Text() << rig.home.Logs();
    EXPECT_THAT(p->Text(), Not(HasSubstr("Trust the new host key")));
  }
  if (auto up = rig.host->WaitForBoot(boots, std::chrono::seconds(180)); !up) FAIL() << up.error().message();
  ASSERT_NO_FATAL_FAILURE(expectServing(rig, "1.5.0"));
}

}  // namespace
}  // namespace vorl
