// The CI install's plan as shown before confirmation (every step the
// executor runs, the marker last) and the runner repository question's
// checks.
#include "cmd/ci_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/strings.h"
#include "ui/style.h"

namespace vorl::cmd {
namespace {

using ::testing::HasSubstr;

// Compares the whole plan text and each answer's error message with literal strings, so a reworded
// step, a moved section or a changed count fails here. NoColor switches the shared color mode off
// for the plan test, since escape codes would break the comparison, and its destructor puts the
// old mode back when the test's scope ends.
struct NoColor {
  // Read before the constructor body runs, so it holds the mode from before the switch to None.
  ui::ColorMode old = ui::ActiveColorMode();
  NoColor() { ui::SetColorMode(ui::ColorMode::None); }
  ~NoColor() { ui::SetColorMode(old); }
};

TEST(CIRunnerPlan, EveryStepInOrderWithTheMarkerLast) {
  NoColor nc;
  CIInstallConfig cfg;
  cfg.RunnerRepo = "octo-org/platform";
  // The total has to match the listed steps: 7 system, 6 network, 5 platform, 4 services, 4
  // security and 2 runner steps make 28.
  EXPECT_EQ(formatCIInstallPlan("ubuntu", false, cfg),
            "\nCI Install Plan\n\n"
            "  System\n"
            "    · System dependencies\n    · Upgrade packages\n    · Node.js\n    · Incus\n"
            "    · Subuid ranges\n    · Vorl user\n    · NSS extrausers\n\n"
            "  Network\n"
            "    · Kernel modules\n    · Network forwarding\n    · Incus bridge\n    · Incus profile\n"
            "    · Firewall rules\n    · Firewall persistence\n\n"
            "  Vorl Platform\n"
            "    · Data directory\n    · Vorl base images\n    · Environment configuration\n"
            "    · Upload GitHub App private key\n    · File ownership\n\n"
            "  Services\n"
            "    · Admin SSH setup\n    · Admin SSH keys for ubuntu\n"
            "    · Systemd service (CI — unit file only)\n    · CI sudoers drop-in\n\n"
            "  Security\n"
            "    · Unattended upgrades\n    · Fail2ban\n    · UFW firewall (CI — port 22 only)\n"
            "    · Verify installation\n\n"
            "  GitHub Actions Runner\n"
            "    · Install and configure runner (octo-org/platform)\n    · Installation marker\n\n"
            "  28 steps to execute\n");
  // The dry run still counts 28 steps and puts its note after the total; the first argument names
  // the user in the SSH keys step.
  const std::string dry = formatCIInstallPlan("root", true, cfg);
  EXPECT_TRUE(dry.ends_with("  28 steps to execute\n\n  --dry-run: plan displayed, nothing executed\n"))
      << dry;
  EXPECT_THAT(dry, HasSubstr("Admin SSH keys for root\n"));
}

TEST(CIRunnerWizard, RepositoryAnswer) {
  struct Case {
    const char* repo;
    const char* error;  // empty: accepted
  } cases[] = {
      {"ostrel/codebase", ""},
      {"octo-org/platform.web", ""},
      {"", "repository is required"},
      {"   ", "repository is required"},
      {"codebase", "must be in owner/repo format"},
      {"owner/repo\"; id #", "not a GitHub repository name (owner/repo)"},
      {"owner/..", "not a GitHub repository name (owner/repo)"},
  };
  for (const auto& c : cases) {
    auto st = validateRunnerRepoAnswer(c.repo);
    if (!*c.error) {
      EXPECT_TRUE(st) << c.repo << ": " << st.error().message();
    } else {
      // Stops the test on an accepted answer, because the next line reads an error that would not
      // be there.
      ASSERT_FALSE(st) << c.repo;
      EXPECT_EQ(st.error().message(), c.error) << c.repo;
    }
  }
}

}  // namespace
}  // namespace vorl::cmd
