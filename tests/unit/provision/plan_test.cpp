// The install plan in both modes, with completed steps and each skip rule,
// the rows' marks taken from the steps they stand for, the CI runner's plan,
// and the grouping for display.
#include "provision/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace vorl::provision {
namespace {

using remote::PackageInfo;

using ::testing::ElementsAre;

// The result points into the given plan, so it is valid only while that vector lives unchanged. It
// is null when no row has the name.
const InstallStep* find(const std::vector<InstallStep>& plan, const std::string& name) {
  for (const auto& s : plan)
    if (s.Name == name) return &s;
  return nullptr;
}

std::vector<std::string> names(const std::vector<InstallStep>& plan) {
  std::vector<std::string> out;
  for (const auto& s : plan) out.push_back(s.Name);
  return out;
}

// The rows that both modes share: 12 here and 14 in the tail. Two Caddy rows between them make 28
// for public mode, three Tailscale rows make 29.
const std::vector<std::string> kCommonHead = {
    "Set hostname", "System dependencies", "Node.js",        "Incus",
    "Vorl user",    "NSS extrausers",      "Kernel modules", "Network forwarding",
    "Incus bridge", "Incus profile",       "Firewall rules", "Firewall persistence"};
const std::vector<std::string> kCommonTail = {"Download release",
                                              "Data directory",
                                              "Vorl base images",
                                              "Environment configuration",
                                              "Upload GitHub App private key",
                                              "File ownership",
                                              "Admin SSH setup",
                                              "Systemd service",
                                              "Vorl SSH gateway",
                                              "Unattended upgrades",
                                              "Fail2ban",
                                              "UFW firewall",
                                              "Verify installation",
                                              "SSH lockdown"};

// The mode stays text so that a test can pass spellings such as "Public" or "".
struct PlanConfig {
  std::string mode;
  std::string current;
  std::string next;
};

// Fills both the parsed mode and the raw text in the configuration, so the two always come from
// the same string.
Inputs inputsFor(const PlanConfig& c) {
  Inputs in;
  in.mode = steps::ParseMode(c.mode);
  in.cfg.Mode = c.mode;
  in.cfg.CurrentHostname = c.current;
  in.cfg.NewHostname = c.next;
  return in;
}

// A state whose completed steps ran with the answers of `c`.
installstate::InstallState stateWith(const PlanConfig& c, const std::vector<std::string>& completed) {
  // A step's label may depend on the inputs, so the same inputs serve to find the step and to
  // compute its fingerprint.
  const Inputs in = inputsFor(c);
  installstate::InstallState st;
  for (const auto& label : completed) {
    // Stays empty for a label that matches no step. Such a label is still recorded, which lets the
    // tests check that the plan ignores unknown names.
    std::string fp;
    for (const auto& s : InstallTable())
      if (s.Label(in) == label) fp = AnswerFingerprint(s, in);
    st.MarkCompleted(label, fp);
  }
  return st;
}

std::vector<InstallStep> BuildInstallPlan(const PackageInfo& pkgs, const PlanConfig& c,
                                          const std::vector<std::string>& completed) {
  const auto st = stateWith(c, completed);
  // The qualifier selects the function under test rather than this helper of the same name. The
  // state is passed by pointer and stays alive through the call.
  return provision::BuildInstallPlan(pkgs, inputsFor(c), &st);
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& mid,
                                const std::vector<std::string>& b) {
  a.insert(a.end(), mid.begin(), mid.end());
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BuildInstallPlan, RowsOfBothModes) {
  const PackageInfo none;
  auto pub = BuildInstallPlan(none, {"public", "old", "new"}, {});
  // Compares the order as well as the names, with the rows of the mode between head and tail.
  EXPECT_EQ(names(pub), concat(kCommonHead, {"Caddy", "Caddy configuration"}, kCommonTail));
  EXPECT_EQ(pub.size(), 28u);
  // Every mode other than exactly "public" is Tailscale (also "Public" and "").
  for (const char* mode : {"tailscale", "Public", ""}) {
    auto ts = BuildInstallPlan(none, {mode, "old", "new"}, {});
    EXPECT_EQ(names(ts),
              concat(kCommonHead, {"Tailscale", "Tailscale connect", "Tailscale serve"}, kCommonTail))
        << mode;
  }
  // Descriptions and groups of a few rows, exactly.
  EXPECT_EQ(pub[0], (InstallStep{"Set hostname", "new", "System", false, ""}));
  EXPECT_EQ(*find(pub, "Incus bridge"),
            (InstallStep{"Incus bridge", "vorlbr0 (10.0.4.0/24)", "Network", false, ""}));
  EXPECT_EQ(*find(pub, "Caddy configuration"),
            (InstallStep{"Caddy configuration", "Reverse proxy + TLS", "Infrastructure", false, ""}));
  EXPECT_EQ(*find(pub, "Download release"),
            (InstallStep{"Download release", "", "Vorl Platform", false, ""}));
  EXPECT_EQ(*find(pub, "SSH lockdown"),
            (InstallStep{"SSH lockdown", "Disable system sshd (admin via vorl-sshd on port 22)", "Security",
                         false, ""}));
}

TEST(BuildInstallPlan, SkipRulesAndCompletedSteps) {
  struct Want {
    std::string name;
    bool skip;
    std::string reason;
  };
  struct Case {
    const char* what;
    PackageInfo pkgs;
    PlanConfig cfg;
    std::vector<std::string> completed;
    size_t rows;
    // Must name every row expected to be skipped, because their number is compared with the whole
    // plan. Rows that are not skipped are listed only where that is the point of the case.
    std::vector<Want> want;
  };
  const PackageInfo node22{.Node = true, .NodeVersion = "v22.11.0"};
  // A completed step outranks detection: Incus both found and completed reads "already completed",
  // not "already installed". A row that stands for several steps needs all of their labels, so
  // "SSH lockdown" is done in the case that also lists "Installation marker" and the other extra
  // labels, and not done in the case that leaves them out.
  const std::vector<Case> cases = {
      {"public, node detected, incus and caddy absent",
       node22,
       {"public", "a", "b"},
       {},
       28,
       {{"Node.js", true, "v22.11.0 installed"},
        {"Incus", false, ""},
        {"Caddy", false, ""},
        {"Caddy configuration", false, ""},
        {"Set hostname", false, ""}}},
      {"tailscale detected",
       {.Tailscale = true},
       {"tailscale", "a", "b"},
       {},
       29,
       {{"Tailscale", true, "already installed"},
        {"Tailscale connect", false, ""},
        {"Tailscale serve", false, ""}}},
      {"caddy detected only matters in public mode",
       {.Caddy = true},
       {"public", "a", "b"},
       {},
       28,
       {{"Caddy", true, "already installed"}}},
      {"completed beats the own rule",
       {.Incus = true},
       {"public", "a", "b"},
       {"Incus"},
       28,
       {{"Incus", true, "already completed"}}},
      {"same host name", {}, {"public", "vorl-1", "vorl-1"}, {}, 28, {{"Set hostname", true, "no change"}}},
      {"host names compared exactly",
       {},
       {"public", "Vorl-1", "vorl-1"},
       {},
       28,
       {{"Set hostname", false, ""}}},
      {"completed host name even when the names differ",
       {},
       {"public", "a", "b"},
       {"Set hostname"},
       28,
       {{"Set hostname", true, "already completed"}}},
      {"completed rows anywhere, unknown and differently cased names ignored",
       {},
       {"tailscale", "a", "b"},
       {"Firewall rules", "SSH port redirect", "SSH lockdown", "Installation marker", "Tailscale operator",
        "Tailscale serve", "caddy", "fail2ban", "Not a step"},
       29,
       {{"Firewall rules", true, "already completed"},
        {"SSH lockdown", true, "already completed"},
        {"Tailscale serve", true, "already completed"},
        {"Fail2ban", false, ""},
        {"Tailscale connect", false, ""}}},
      // A row stands for steps the plan does not list: it is done only when
      // all of them are.
      {"a row is done only when every step it stands for is",
       {},
       {"tailscale", "a", "b"},
       {"SSH lockdown", "Tailscale serve", "System dependencies", "Download release", "Vorl SSH gateway"},
       29,
       {{"SSH lockdown", false, ""},
        {"Tailscale serve", false, ""},
        {"System dependencies", false, ""},
        {"Download release", true, "already completed"},
        {"Vorl SSH gateway", true, "already completed"}}},
      // The gateway is deployed from the release: it runs again with it.
      {"the gateway is not done while the release runs again",
       {},
       {"public", "a", "b"},
       {"Vorl SSH gateway"},
       28,
       {{"Download release", false, ""}, {"Vorl SSH gateway", false, ""}}},
      // Steps that take a secret run on every attempt, and the images feed
      // the environment, which takes secrets: none of them shows as done.
      {"rows of steps that run again are not shown as done",
       {},
       {"public", "a", "b"},
       {"Subuid ranges", "Vorl user", "Vorl base images", "Environment configuration",
        "Upload GitHub App private key", "Data directory"},
       28,
       {{"Vorl user", false, ""},
        {"Vorl base images", false, ""},
        {"Environment configuration", false, ""},
        {"Upload GitHub App private key", false, ""},
        {"Data directory", true, "already completed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = BuildInstallPlan(c.pkgs, c.cfg, c.completed);
    EXPECT_EQ(plan.size(), c.rows);
    size_t skipped = 0;
    for (const auto& s : plan) {
      // Adds one for each skipped row, since a true bool counts as 1.
      skipped += s.Skip;
      // Skip and reason go together: a skipped row must say why, and a row that will run must give
      // no reason.
      EXPECT_EQ(s.Skip, !s.SkipReason.empty()) << s.Name;
    }
    size_t wantSkipped = 0;
    for (const auto& w : c.want) {
      const InstallStep* s = find(plan, w.name);
      // Stops the test when a row is missing, as the checks below go through the pointer.
      ASSERT_NE(s, nullptr) << w.name;
      EXPECT_EQ(s->Skip, w.skip) << w.name;
      EXPECT_EQ(s->SkipReason, w.reason) << w.name;
      wantSkipped += w.skip;
    }
    // In the last case only "Data directory" is expected, so both counts must be 1. Had "Vorl
    // user" been skipped without being listed, the plan's count would be 2.
    EXPECT_EQ(skipped, wantSkipped) << "a row not in the table is skipped";
  }
}

// A step whose answers changed since it ran is not shown as done.
TEST(BuildInstallPlan, ChangedAnswersAreNotDone) {
  const PlanConfig before{"public", "old", "vorl-1"};
  // Each label is stored with the fingerprint of the answers in before, that is with the new host
  // name vorl-1.
  const auto st = stateWith(before, {"Set hostname", "Caddy configuration", "Caddy"});
  Inputs now = inputsFor({"public", "old", "vorl-2"});
  // Nothing is detected on the host, so a skip here can come only from the saved state or from
  // equal host names.
  auto plan = provision::BuildInstallPlan({}, now, &st);
  // The names old and vorl-2 differ, so the "no change" rule does not apply, and the fingerprint
  // made with vorl-1 no longer matches.
  EXPECT_FALSE(find(plan, "Set hostname")->Skip) << "a new host name is set again";
  // The host name is not among the answers this step depends on, so its fingerprint still matches.
  EXPECT_TRUE(find(plan, "Caddy")->Skip);
  // The same answers as before: done.
  now.cfg.NewHostname = "vorl-1";
  plan = provision::BuildInstallPlan({}, now, &st);
  // The current name is still old, so this reason comes from the matching fingerprint and not from
  // equal names.
  EXPECT_EQ(find(plan, "Set hostname")->SkipReason, "already completed");
}

// Every step of the install is stood for by exactly one row of its mode's
// plan, so no step's progress is left out of the marks.
TEST(InstallPlanRows, EveryStepHasExactlyOneRow) {
  for (steps::Mode mode : {steps::Mode::Public, steps::Mode::Tailscale}) {
    SCOPED_TRACE(std::string(steps::ModeName(mode)));
    // A multiset keeps duplicates, so a step claimed by two rows is counted twice and fails. A
    // plain set would hide that.
    std::multiset<std::string> stood;
    for (const auto& row : InstallPlanRows(mode)) stood.insert(row.standsFor.begin(), row.standsFor.end());
    for (const auto& step : InstallTable()) {
      // The modes of a step are a bit mask. A step outside this mode is passed over without being
      // erased, so a row that claims it is caught by the final check.
      if (!(step.modes & Bit(mode))) continue;
      EXPECT_EQ(stood.count(step.id), 1u) << step.id;
      // Erasing by value removes every copy, so a step claimed twice is reported once here and not
      // again at the end.
      stood.erase(step.id);
    }
    // The message is evaluated only when the check fails, so begin() is read only when the set
    // holds something.
    EXPECT_TRUE(stood.empty()) << "a row stands for a step this mode does not run: " << *stood.begin();
  }
}

TEST(GroupSteps, SixGroupsInOrderOfFirstAppearance) {
  auto plan = BuildInstallPlan({}, {"tailscale", "a", "b"}, {});
  auto groups = GroupSteps(plan);
  std::vector<std::string> gnames;
  std::vector<size_t> sizes;
  for (const auto& g : groups) {
    gnames.push_back(g.Name);
    sizes.push_back(g.Steps.size());
  }
  EXPECT_THAT(gnames,
              ElementsAre("System", "Network", "Infrastructure", "Vorl Platform", "Services", "Security"));
  // The sizes add up to the 29 rows of the Tailscale plan, so no row is lost in the grouping.
  EXPECT_THAT(sizes, ElementsAre(6, 6, 3, 6, 3, 5));
  EXPECT_EQ(groups[2].Steps[1].Name, "Tailscale connect");

  // Groups keep first appearance even when rows come back to an earlier group.
  std::vector<InstallStep> mixed = {{"a", "", "G2"}, {"b", "", "G1"}, {"c", "", "G2"}};
  // G2 comes first because row a does, and it also takes row c, which follows G1's row b. Within a
  // group the rows keep the order of the plan.
  auto g = GroupSteps(mixed);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].Name, "G2");
  EXPECT_EQ(g[0].Steps.size(), 2u);
  EXPECT_EQ(g[0].Steps[1].Name, "c");
  // An empty plan gives no groups, not one empty group.
  EXPECT_TRUE(GroupSteps({}).empty());
}

}  // namespace
}  // namespace vorl::provision
