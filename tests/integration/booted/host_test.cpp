// The booted host itself (support/booted_host.h): a reboot from inside ends
// the host's init and boots the same root again, with what the host wrote,
// and nothing of the host is left on this machine.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/strings.h"
#include "support/booted_host.h"
#include "support/simhost.h"

namespace vorl {
namespace {

using booted::Host;

[[maybe_unused]] ::testing::Environment* const g_guard =
    ::testing::AddGlobalTestEnvironment(new simhost::MachineGuard);

std::string onHost(const Host& h, const std::string& cmd) {
  auto r = h.Exec(cmd);
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::string(core::TrimSpace(r->out)) : "";
}

// What nspawn keeps on the machine it runs on while a container runs, by
// name: after a host's boots, nothing of it may stay.
std::vector<std::string> nspawnLeftovers() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const char* dir : {"/run/systemd/nspawn/propagate", "/run/systemd/nspawn/locks"})
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.path().filename().string().starts_with("vorlhost")) out.push_back(e.path().string());
  return out;
}

TEST(BootedHost, RebootsIntoTheSameRootAgainAndAgain) {
  SKIP_WITHOUT_BOOTED_HOSTS();
  auto started = Host::Start();
  ASSERT_TRUE(started) << started.error().message();
  Host& h = **started;
  EXPECT_EQ(h.boots(), 1);
  ASSERT_TRUE(h.WriteFile("/var/lib/kept", "written before the reboot\n"));
  // nspawn gives each boot its own boot ID.
  std::string lastBootId = onHost(h, "cat /proc/sys/kernel/random/boot_id");

  for (int boot = 2; boot <= 3; ++boot) {
    const pid_t before = h.initPid();
    auto r = h.Exec("systemctl reboot");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(h.WaitForBoot(boot - 1)) << h.Diagnostics();
    EXPECT_EQ(h.boots(), boot);
    EXPECT_NE(h.initPid(), before) << "the host's init did not restart";
    EXPECT_EQ(h.ReadFile("/var/lib/kept").value_or(""), "written before the reboot\n");
    // A real boot: a new boot, whose system manager reached its targets.
    const std::string bootId = onHost(h, "cat /proc/sys/kernel/random/boot_id");
    EXPECT_NE(bootId, lastBootId);
    lastBootId = bootId;
    EXPECT_EQ(onHost(h, "systemctl is-active multi-user.target"), "active");
    // No unit fails at any boot. fail2ban aside: the distribution's default
    // jail reads a log file that a root without a syslog daemon never has
    // (the install's jails read the journal).
    EXPECT_EQ(onHost(h, "systemctl --failed --no-legend --plain | grep -v '^fail2ban.service '"), "")
        << h.Diagnostics();
  }
  EXPECT_EQ(nspawnLeftovers(), std::vector<std::string>{});
  h.Stop();
  EXPECT_EQ(nspawnLeftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorl
