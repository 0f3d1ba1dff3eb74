#include "cmd/server_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "cmd/server_install_wizard.h"
#include "config/config.h"
#include "core/build_info.h"
#include "installstate/installstate.h"
#include "ssh/known_hosts.h"
#include "support/sshd.h"
#include "ui/style.h"

namespace vorl::cmd {
namespace {

struct NoColor {
  ui::ColorMode old = ui::ActiveColorMode();
  NoColor() { ui::SetColorMode(ui::ColorMode::None); }
  ~NoColor() { ui::SetColorMode(old); }
};

TEST(ServerInstall, SplitTarget) {
  struct Case {
    std::string arg, flagUser;
    installTarget want;
  };
  const Case cases[] = {
      {"203.0.113.5", "root", {"root", "203.0.113.5"}},
      {"203.0.113.5", "ubuntu", {"ubuntu", "203.0.113.5"}},
      {"admin@203.0.113.5", "root", {"admin", "203.0.113.5"}},
      {"admin@203.0.113.5", "ubuntu", {"admin", "203.0.113.5"}},
      // Split at the first "@" only: the rest, with its "@", is the host.
      {"a@b@c", "root", {"a", "b@c"}},
      {"@host", "root", {"", "host"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitInstallTarget(c.arg, c.flagUser), c.want) << c.arg;
}

TEST(ServerInstall, HostKeyChangedErrors) {
  EXPECT_TRUE(isHostKeyChanged(core::Error("ssh: @@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@")));
  EXPECT_TRUE(isHostKeyChanged(core::Error("connecting: Host key verification failed.")));
  EXPECT_FALSE(isHostKeyChanged(core::Error("ssh: connect to host x port 22: Connection refused")));
  EXPECT_FALSE(isHostKeyChanged(core::Error("Permission denied (publickey).")));
}

// The release origin of an install: the build setting unless overridden;
// an override is https, or http to a loopback host only.
TEST(ServerInstall, ReleasesOriginOverride) {
  struct Case {
    std::optional<std::string> env;
    std::string want;  // empty: refused
  };
  const std::string built(core::ReleasesBaseURL());
  const std::vector<Case> cases = {
      {std::nullopt, built},
      {"", built},
      {"https://mirror.example.com/", "https://mirror.example.com"},
      {"https://mirror.example.com:8443/releases", "https://mirror.example.com:8443/releases"},
      {"http://127.0.0.1:4311", "http://127.0.0.1:4311"},
      {"http://localhost:4311/", "http://localhost:4311"},
      {"http://[::1]:4311", "http://[::1]:4311"},
      {"http://mirror.example.com", ""},
      {"http://127.0.0.1.example.com", ""},
      {"http://localhost@mirror.example.com", ""},
      {"http://localhost:4311@mirror.example.com", ""},
      {"https://", ""},
      {"ftp://127.0.0.1", ""},
      {"127.0.0.1:4311", ""},
  };
  for (const auto& c : cases) {
    sshtest::ScopedEnv env({{"VORL_SERVER_RELEASES_URL", c.env}});
    auto got = serverReleasesBaseURL();
    if (c.want.empty()) {
      ASSERT_FALSE(got) << *c.env;
      EXPECT_EQ(got.error().message(),
                "VORL_SERVER_RELEASES_URL must be an https:// origin (http:// only on "
                "loopback), got \"" +
                    *c.env + "\"");
    } else {
      ASSERT_TRUE(got) << c.env.value_or("(unset)") << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ServerInstall, RemoveKnownHostEntriesForgetsOnlyThatHost) {
  sshtest::TempHome home;
  auto path = ssh::KnownHostsPath();
  ASSERT_TRUE(path) << path.error().message();
  std::filesystem::create_directories(std::filesystem::path(*path).parent_path());
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
  {
    std::ofstream f(*path);
    f << "203.0.113.5 " << key << "\n"
      << "203.0.113.6 " << key << "\n";
  }
  ASSERT_TRUE(removeKnownHostEntries("203.0.113.5"));
  std::ifstream f(*path);
  std::string all((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(all.find("203.0.113.5 "), std::string::npos) << all;
  EXPECT_NE(all.find("203.0.113.6 "), std::string::npos) << all;
}

TEST(ServerInstall, CleanStaleInstallStatesClearsRegisteredHostsOnly) {
  sshtest::TempHome home;
  for (const char* h : {"vorl.example.com", "203.0.113.9"}) {
    installstate::InstallState st;
    st.Host = h;
    st.CompletedSteps = {"System dependencies"};
    ASSERT_TRUE(installstate::Save(st));
  }
  cleanStaleInstallStates();  // no servers registered: nothing to do
  ASSERT_EQ(installstate::ListHosts()->size(), 2u);

  ASSERT_TRUE(config::AddServer("vorl.example.com", "https://vorl.example.com"));
  cleanStaleInstallStates();
  auto hosts = installstate::ListHosts();
  ASSERT_TRUE(hosts);
  EXPECT_EQ(*hosts, std::vector<std::string>{"203.0.113.9"});
}

TEST(ServerInstall, PlanDisplay) {
  NoColor nc;
  std::vector<provision::InstallStep> plan = {
      {"System dependencies", "curl, git, jq", "System", true, "already completed"},
      {"Incus", "container engine", "System", false, ""},
      {"Kernel modules", "", "Network", false, ""},
  };
  EXPECT_EQ(formatInstallPlan(plan, false),
            "\nInstall Plan\n"
            "\n  System\n"
            "    · System dependencies (already completed)\n"
            "    · Incus  container engine\n"
            "\n  Network\n"
            "    · Kernel modules\n"
            "\n  2 steps to execute, 1 already done\n");
  plan[0].Skip = false;
  EXPECT_EQ(formatInstallPlan(plan, true).substr(formatInstallPlan(plan, true).find("\n  3 steps")),
            "\n  3 steps to execute\n\n  --dry-run: plan displayed, nothing executed\n");
}

TEST(ServerInstall, DnsCheckComparesTheWholeAnswer) {
  NoColor nc;
  const std::vector<std::string> ips = {"203.0.113.10", "198.51.100.7"};
  EXPECT_EQ(dnsCheckLine("vorl.example.com", "198.51.100.7", ips),
            "OK DNS verified: vorl.example.com -> 198.51.100.7\n\n");
  // Two A records: the answer is not one of the server's addresses, even
  // though it contains one.
  EXPECT_EQ(dnsCheckLine("vorl.example.com", "203.0.113.10\n192.0.2.1", ips),
            "Warning: DNS resolves to 203.0.113.10\n192.0.2.1 but server IP is 203.0.113.10, 198.51.100.7 — "
            "verify your DNS settings\n\n");
  EXPECT_EQ(
      dnsCheckLine("vorl.example.com", "192.0.2.1", {}),
      "Warning: DNS resolves to 192.0.2.1 but server IP is none detected — verify your DNS settings\n\n");
}

}  // namespace
}  // namespace vorl::cmd
