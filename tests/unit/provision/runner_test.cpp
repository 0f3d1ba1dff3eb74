// The provisioning engine on a scripted host: every flow's table run with
// step functions that each run one command ("step <id>") on the fake host,
// so a failure or a hang can be put on any step. Checked for every flow and
// mode: a fresh run executes exactly the plan's steps in order; a failure at
// any step k followed by a resume runs exactly the steps from k on plus those
// the re-run rule selects, and a failed or interrupted step is never
// recorded as done; changed answers re-run what consumed them; a state file
// written without fingerprints keeps resuming.
#include "provision/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/output.h"
#include "provision/plan.h"
#include "support/fake_remote_runner.h"

namespace vorl::provision {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A case: a flow in a mode, with the answers that pick optional rows.
struct Scenario {
  const char* name;
  Flow flow;
  steps::Mode mode;
  bool hostnameChanges = true;
  bool tailscaleReady = false;
  bool deploy = true;
  std::string password = "";
  bool repairSubuid = false;
};

Inputs inputsOf(const Scenario& sc) {
  Inputs in;
  in.mode = sc.mode;
  in.cfg.Mode = std::string(steps::ModeName(sc.mode));
  in.cfg.CurrentHostname = "ubuntu";
  in.cfg.NewHostname = sc.hostnameChanges ? "vorl-1" : "ubuntu";
  in.cfg.Domain = "vorl.example.com";
  in.cfg.AdminGitHubUser = "octocat";
  in.cfg.BaseImages = {remote::IncusBaseImage{.Alias = "ubuntu:24.04"}};
  in.cfg.TailscaleReady = sc.tailscaleReady;
  in.cfg.TailscaleFQDN = sc.tailscaleReady ? "vorl-1.tail.ts.net" : "";
  in.release = {.Version = "1.4.0", .Tag = "v1.4.0"};
  in.sshUser = "root";
  in.runnerRepo = "octo-org/platform";
  in.deploy = sc.deploy;
  in.updatePassword = sc.password;
  in.repairSubuid = sc.repairSubuid;
  return in;
}

// The flow's table with each step replaced by one command on the host; the
// rows' modes, conditions and answers are kept.
Table scripted(Flow flow) {
  Table t = TableOf(flow);
  for (auto& s : t) {
    s.run = [id = s.id](Env& e) -> core::Status {
      auto r = e.remote.Run(e.ctx, "step " + id);
      if (!r) return core::Fail(r.error());
      if (r->ExitCode != 0) return core::Fail(core::NewError("{} failed", id));
      return {};
    };
    s.skipIf = nullptr;  // the host's own checks are the steps' business
    if (s.undo)
      s.undo = [id = s.id](Env& e) -> core::Status {
        auto r = e.remote.Run(e.ctx, "undo " + id);
        if (!r) return core::Fail(r.error());
        return {};
      };
  }
  return t;
}

struct Rig {
  Flow flow;
  Table table;
  sshtest::FakeRemoteRunner host;
  installstate::InstallState state;
  std::string out;
  core::Output output{[this](std::string_view s) { out += s; }, [this](std::string_view s) { out += s; }};

  explicit Rig(Flow f) : flow(f), table(scripted(f)) {}

  // The ids of the steps the host was asked to run, in order.
  std::vector<std::string> ran() const {
    std::vector<std::string> ids;
    for (const auto& c : host.Commands())
      if (c.starts_with("step ")) ids.push_back(c.substr(5));
    return ids;
  }

  core::Status run(Inputs in, const core::Context& ctx = {}, RunReport* report = nullptr) {
    host.ClearCalls();
    const remote::Logger log;
    RunOptions o{.flow = flow, .state = flow == Flow::Update ? nullptr : &state, .save = nullptr};
    return RunTable(table, ctx, host, log, output, in, o, report);
  }
};

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"public", Flow::Install, steps::Mode::Public},
      {"public, same host name", Flow::Install, steps::Mode::Public, false},
      {"tailscale", Flow::Install, steps::Mode::Tailscale},
      {"tailscale, connected in the wizard", Flow::Install, steps::Mode::Tailscale, true, true},
      {"ci runner", Flow::CIRunner, steps::Mode::CI},
      {"update, deploy only", Flow::Update, steps::Mode::Public, true, false, true},
      {"update, packages and repair", Flow::Update, steps::Mode::Public, true, false, false, "pw", true},
      {"update, everything", Flow::Update, steps::Mode::Public, true, false, true, "pw", true},
  };
  return all;
}

// What a run of a fresh host executes is the plan's list, in order.
TEST(Engine, FreshRunExecutesThePlanInOrder) {
  for (const auto& sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    Rig rig(sc.flow);
    const Inputs in = inputsOf(sc);
    ASSERT_TRUE(rig.run(in)) << rig.out;
    const auto plan = StepIds(sc.flow, in);
    EXPECT_THAT(rig.ran(), ElementsAreArray(plan));
    EXPECT_FALSE(plan.empty());
    if (sc.flow != Flow::Update) {
      std::vector<std::string> labels;
      for (const Step* s : Applicable(rig.table, in)) labels.push_back(s->Label(in));
      EXPECT_THAT(rig.state.CompletedSteps, ElementsAreArray(labels)) << "every step recorded, in order";
    }
  }
}

// The steps that run again on every attempt: those that take a secret (the
// wizard asks for them again) and the images, whose fingerprints the
// environment file needs.
std::set<std::string> rerunEachAttempt(Flow f) {
  if (f == Flow::Install) return {"user", "images", "env", "app-key"};
  if (f == Flow::CIRunner) return {"user", "images", "env", "app-key", "sudoers", "runner"};
  return {};
}

std::string blockOf(const Table& t, const std::string& id) {
  for (const auto& s : t)
    if (s.id == id) return s.block;
  return "";
}

// The steps before k in k's block (undone and forgotten when k fails), and
// those of them that have something to undo.
size_t undoneBefore(const Table& t, const std::vector<std::string>& plan, size_t k) {
  const std::string block = blockOf(t, plan[k]);
  size_t n = 0;
  for (size_t i = 0; i < k; ++i) n += !block.empty() && blockOf(t, plan[i]) == block;
  return n;
}
// The undos a failure at k runs: those of the block's steps before k, and
// k's own when it asks for it.
size_t undosAt(const Table& t, const std::vector<std::string>& plan, size_t k) {
  const std::string block = blockOf(t, plan[k]);
  size_t n = 0;
  for (size_t i = 0; i <= k; ++i)
    for (const auto& s : t)
      if (s.id == plan[i] && !block.empty() && s.block == block && s.undo && (i < k || s.undoIfFailed)) ++n;
  return n;
}

// For every step k: a failure at k, then a resume with the same answers,
// runs exactly k and the steps after it, plus the steps before k that run on
// every attempt. The failed step is never recorded.
TEST(Engine, FailureAtEveryStepResumesFromThere) {
  for (const auto& sc : scenarios()) {
    if (sc.flow == Flow::Update) continue;  // no state to resume from
    const Inputs in = inputsOf(sc);
    const auto plan = StepIds(sc.flow, in);
    for (size_t k = 0; k < plan.size(); ++k) {
      SCOPED_TRACE(std::string(sc.name) + ", failing at " + plan[k]);
      Rig rig(sc.flow);
      rig.host.On("step " + plan[k], {"", "no space left on device\n", 1}, 1);
      RunReport report;
      auto st = rig.run(in, {}, &report);
      ASSERT_FALSE(st);
      EXPECT_EQ(report.failedId, plan[k]);
      EXPECT_FALSE(report.interrupted);
      size_t undos = 0;
      for (const auto& c : rig.host.Commands()) undos += c.starts_with("undo ");
      std::vector<std::string> before(plan.begin(), plan.begin() + static_cast<long>(k));
      EXPECT_THAT(rig.ran(), ElementsAreArray(std::vector<std::string>(plan.begin(), plan.begin() + k + 1)));
      EXPECT_EQ(rig.state.CompletedSteps.size() + undoneBefore(rig.table, plan, k), k)
          << "only the steps before the failure are recorded, less those undone";
      EXPECT_EQ(undos, undosAt(rig.table, plan, k)) << "the hand-over is undone, last first";
      if (plan[k] == "redirect" || plan[k] == "lockdown") {
        const auto cmds = rig.host.Commands();
        EXPECT_NE(std::find(cmds.begin(), cmds.end(), "undo " + plan[k]), cmds.end())
            << "the failed hand-over step is undone too: its work may be in place";
      }
      for (const Step* s : Applicable(rig.table, in))
        if (s->id == plan[k]) {
          EXPECT_FALSE(rig.state.IsCompleted(s->Label(in)));
        }

      // The state goes through its file form, as between two commands.
      rig.state = *installstate::Decode(*installstate::Encode(rig.state));
      ASSERT_TRUE(rig.run(in)) << rig.out;
      // A failure inside the hand-over undoes the block's earlier steps.
      const std::string block = blockOf(rig.table, plan[k]);
      std::vector<std::string> undone;
      for (size_t i = 0; i < k; ++i)
        if (!block.empty() && blockOf(rig.table, plan[i]) == block) undone.push_back(plan[i]);
      std::vector<std::string> want;
      const auto again = rerunEachAttempt(sc.flow);
      for (size_t i = 0; i < plan.size(); ++i)
        if (i >= k || again.contains(plan[i]) ||
            std::find(undone.begin(), undone.end(), plan[i]) != undone.end())
          want.push_back(plan[i]);
      EXPECT_THAT(rig.ran(), ElementsAreArray(want));
    }
  }
}

// A step that takes an answer runs again when the answer changed since it
// ran; with the same answers it is skipped.
TEST(Engine, ChangedAnswersRerunWhatConsumedThem) {
  struct Case {
    const char* what;
    Flow flow;
    steps::Mode mode;
    std::function<void(Inputs&)> change;
    std::set<std::string> rerun;  // besides the steps run on every attempt
  };
  const std::vector<Case> cases = {
      {"same answers", Flow::Install, steps::Mode::Public, [](Inputs&) {}, {}},
      {"new host name",
       Flow::Install,
       steps::Mode::Public,
       [](Inputs& in) { in.cfg.NewHostname = "vorl-2"; },
       {"hostname"}},
      {"newer release",
       Flow::Install,
       steps::Mode::Public,
       [](Inputs& in) { in.release = {.Version = "1.5.0", .Tag = "v1.5.0"}; },
       {"release", "gateway", "marker"}},
      {"new domain",
       Flow::Install,
       steps::Mode::Public,
       [](Inputs& in) { in.cfg.Domain = "other.example.com"; },
       {"caddy-config"}},
      {"new administrator",
       Flow::Install,
       steps::Mode::Tailscale,
       [](Inputs& in) { in.cfg.AdminGitHubUser = "hubot"; },
       {"admin-ssh"}},
      {"new base image",
       Flow::CIRunner,
       steps::Mode::CI,
       [](Inputs& in) { in.cfg.BaseImages = {remote::IncusBaseImage{.Alias = "ubuntu:22.04"}}; },
       {}},
      {"new administrator on a CI host",
       Flow::CIRunner,
       steps::Mode::CI,
       [](Inputs& in) { in.cfg.AdminGitHubUser = "hubot"; },
       {"admin-ssh", "admin-keys"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario sc{"", c.flow, c.mode};
    Inputs in = inputsOf(sc);
    Rig rig(c.flow);
    const auto plan = StepIds(c.flow, in);
    rig.host.On("step " + plan.back(), {"", "", 1}, 1);  // fail the last step
    ASSERT_FALSE(rig.run(in));
    c.change(in);
    ASSERT_TRUE(rig.run(in)) << rig.out;
    std::set<std::string> want = rerunEachAttempt(c.flow);
    want.insert(c.rerun.begin(), c.rerun.end());
    // The failed step, and the steps of its block, undone with it.
    const std::string block = blockOf(rig.table, plan.back());
    for (const auto& id : plan)
      if (id == plan.back() || (!block.empty() && blockOf(rig.table, id) == block)) want.insert(id);
    const auto ran = rig.ran();
    EXPECT_EQ(std::set<std::string>(ran.begin(), ran.end()), want);
  }
}

// A state file as the current release writes it: labels only, no
// fingerprints. Adopted after loading, it resumes where it stopped, and a
// changed answer still re-runs its step.
TEST(Engine, StateWithoutFingerprintsKeepsResuming) {
  const std::string file = R"({
  "host": "203.0.113.7",
  "releaseTag": "v1.4.0",
  "config": {
    "mode": "public",
    "domain": "vorl.example.com",
    "adminGitHubUser": "octocat",
    "newHostname": "vorl-1",
    "baseImageAlias": "ubuntu:24.04"
  },
  "completedSteps": [
    "Set hostname",
    "System dependencies",
    "Upgrade packages",
    "Node.js",
    "Incus",
    "Subuid ranges",
    "Vorl user",
    "NSS extrausers",
    "Kernel modules",
    "Network forwarding",
    "Incus bridge",
    "Incus profile",
    "Firewall rules",
    "Firewall persistence",
    "Caddy",
    "Caddy configuration",
    "Download release"
  ],
  "startedAt": "2025-03-01T14:22:33.123456789+01:00",
  "updatedAt": "2025-03-01T14:25:02.5+01:00"
}
)";
  for (bool newName : {false, true}) {
    SCOPED_TRACE(newName ? "a new host name" : "the same answers");
    Rig rig(Flow::Install);
    rig.state = *installstate::Decode(file);
    AdoptLegacyState(InstallTable(), rig.state, steps::Mode::Public, "root");
    Inputs in = inputsOf({"", Flow::Install, steps::Mode::Public});
    if (newName) in.cfg.NewHostname = "vorl-9";
    ASSERT_TRUE(rig.run(in)) << rig.out;
    const auto ran = rig.ran();
    ASSERT_FALSE(ran.empty());
    std::vector<std::string> head(ran.begin(), ran.begin() + (newName ? 3 : 2));
    if (newName)
      EXPECT_THAT(head, ElementsAreArray({"hostname", "user", "data-dir"}));
    else
      EXPECT_THAT(head, ElementsAreArray({"user", "data-dir"}));
  }
}

// An interrupt while a step runs: the step's command is cancelled, the
// step is not recorded, the run fails as interrupted, and the next run
// continues with it.
TEST(Engine, InterruptedStepIsNotRecordedAndResumes) {
  Rig rig(Flow::Install);
  const Inputs in = inputsOf({"", Flow::Install, steps::Mode::Public});
  rig.host.When([](const std::string& c) { return c == "step images"; },
                {.output = {}, .error = std::nullopt, .untilDone = true}, 1);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  RunReport report;
  std::thread interrupter([&] {
    // The interrupt comes once the long step has started on the host.
    while (true) {
      auto calls = rig.host.Commands();
      if (!calls.empty() && calls.back() == "step images") break;
      std::this_thread::yield();
    }
    cancel();
  });
  auto st = rig.run(in, ctx, &report);
  interrupter.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrInterrupted())) << st.error().message();
  EXPECT_TRUE(report.interrupted);
  EXPECT_EQ(report.failedLabel, "Vorl base images");
  EXPECT_FALSE(rig.state.IsCompleted("Vorl base images"));
  EXPECT_TRUE(rig.state.IsCompleted("Data directory"));

  ASSERT_TRUE(rig.run(in)) << rig.out;
  const auto ran = rig.ran();
  ASSERT_GE(ran.size(), 2u);
  EXPECT_EQ(ran[0], "user");
  EXPECT_EQ(ran[1], "images");
}

// An interrupt before a step starts stops the run there.
TEST(Engine, InterruptBeforeAStepStopsTheRun) {
  Rig rig(Flow::CIRunner);
  const Inputs in = inputsOf({"", Flow::CIRunner, steps::Mode::CI});
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto st = rig.run(in, ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrInterrupted()));
  EXPECT_THAT(rig.ran(), IsEmpty());
  EXPECT_THAT(rig.state.CompletedSteps, IsEmpty());
}

// The state never holds a secret: not in the answers it keeps, nor in a
// fingerprint (a step that takes only secrets has none).
TEST(Engine, StateHoldsNoSecret) {
  Rig rig(Flow::CIRunner);
  Inputs in = inputsOf({"", Flow::CIRunner, steps::Mode::CI});
  in.cfg.VorlUserPassword = "vorl-Pw-33";
  in.cfg.GitHubAppClientSecret = "client-Secret-44";
  in.runnerToken = "AAAA-runner-token";
  ASSERT_TRUE(rig.run(in));
  const std::string text = *installstate::Encode(rig.state);
  for (const char* secret : {"vorl-Pw-33", "client-Secret-44", "AAAA-runner-token"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_FALSE(rig.state.StepAnswers.contains("Vorl user"));
  EXPECT_TRUE(rig.state.StepAnswers.contains("Admin SSH setup"));
}

}  // namespace
}  // namespace vorl::provision
