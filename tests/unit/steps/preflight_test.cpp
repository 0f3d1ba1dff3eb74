// Pre-install checks on the recording fake: the thresholds and the text of
// every outcome (measured, unreadable, failed, transport error), the exact
// probe commands, and the formatter's layout byte for byte.
#include "steps/preflight.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_remote_runner.h"

namespace vorl::steps {

// Readable failure messages for the records compared below.
void PrintTo(const PreflightResult& r, std::ostream* os) {
  *os << "{" << r.Name << " | " << r.Category << " | " << (r.Passed ? "passed" : "failed")
      << (r.Hard ? " hard" : "") << " | " << r.Detail << " | " << r.Hint << "}";
}

namespace {

using sshtest::FakeRemoteRunner;
using ::testing::ElementsAre;

// Asks for free space on / in single bytes (-B1) so the limit can be tested to the byte; tail
// drops df's header line and leaves the bare number. The fake is keyed on this text, so it has to
// match the production command character for character.
constexpr const char* kDf = "df --output=avail -B1 / | tail -1";
// The second field of the MemTotal line is a count of kB, not bytes, so the memory figures below
// are 1024 times smaller than the disk figures for the same size.
constexpr const char* kMem = "grep MemTotal /proc/meminfo | awk '{print $2}'";

// Every command matching `command` fails as if ssh could not run.
void breakOn(FakeRemoteRunner& f, const std::string& command, const std::string& why) {
  // The lambda keeps its own copy of the command: callers pass string literals, so the parameter
  // refers to a temporary that is gone by the time the preflight runs and the fake calls the
  // predicate. The match is on the whole command, not a part of it.
  f.When([command](const std::string& c) { return c == command; },
         {ssh::CommandOutput{}, core::Error(why), false});
}

// Builds an expected System record. Hard is not set and keeps its default, as these checks are
// expected to be soft.
PreflightResult sys(std::string name, bool passed, std::string detail, std::string hint) {
  return {.Name = std::move(name),
          .Category = kCategorySystem,
          .Passed = passed,
          .Detail = std::move(detail),
          .Hint = std::move(hint)};
}

// Sizes are in units of 1024: 20 GB is 20 * 1024^3 = 21474836480 bytes, and 2 GB is 2 * 1024^2 =
// 2097152 kB. The limit itself passes. One byte less divides down to 19, so a failing disk never
// reads "20 GB free (minimum: 20 GB)". A command that exits non-zero gives "Could not check",
// while one that succeeds with unusable text gives "Could not parse"; both are failed records with
// a manual hint, not errors.
TEST(Preflight, DiskAndMemoryThresholdsAndUnreadableAnswers) {
  const std::string dfHint = "Check disk space manually with: df -h /";
  const std::string memHint = "Check memory manually with: free -h";
  struct Case {
    const char* what;
    // Each is written as stdout, stderr and exit code.
    ssh::CommandOutput df, mem;
    PreflightResult disk, memory;
  };
  const Case cases[] = {
      {"exactly the minimum passes",
       {"21474836480\n", "", 0},
       {"2097152\n", "", 0},
       sys("Disk space", true, "20 GB free (minimum: 20 GB)", ""),
       sys("Memory", true, "2 GB (minimum: 2 GB)", "")},
      {"one unit below the minimum fails, rounded down",
       {"21474836479\n", "", 0},
       {"2097151\n", "", 0},
       sys("Disk space", false, "19 GB free (minimum: 20 GB)",
           "Free up space or expand the volume before proceeding."),
       sys("Memory", false, "1 GB (minimum: 2 GB)", "Add more RAM or use a larger instance type.")},
      {"19 GiB free and 1.9 GiB of memory",
       {"20401094656\n", "", 0},
       {"1992294\n", "", 0},
       sys("Disk space", false, "19 GB free (minimum: 20 GB)",
           "Free up space or expand the volume before proceeding."),
       sys("Memory", false, "1 GB (minimum: 2 GB)", "Add more RAM or use a larger instance type.")},
      {"white space around the numbers",
       {"  40802189312 \n", "", 0},
       {"\t16318252\n", "", 0},
       sys("Disk space", true, "38 GB free (minimum: 20 GB)", ""),
       sys("Memory", true, "15 GB (minimum: 2 GB)", "")},
      {"commands that fail",
       {"", "df: /: No such file or directory\n", 1},
       {"", "grep: /proc/meminfo: No such file or directory\n", 2},
       sys("Disk space", false, "Could not check available disk space", dfHint),
       sys("Memory", false, "Could not check total memory", memHint)},
      {"output that is not a number",
       {"Avail\n", "", 0},
       {"2097152 kB\n", "", 0},
       sys("Disk space", false, "Could not parse available disk space", dfHint),
       sys("Memory", false, "Could not parse total memory", memHint)},
      {"no output, and a number too large to hold",
       {"", "", 0},
       {"99999999999999999999999\n", "", 0},
       sys("Disk space", false, "Could not parse available disk space", dfHint),
       sys("Memory", false, "Could not parse total memory", memHint)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRemoteRunner f;
    // The curl probes get no answer here, because only the first two records are compared.
    f.On(kDf, c.df).On(kMem, c.mem);
    auto res = RunCommonPreflight(core::Context::Background(), f);
    ASSERT_TRUE(res) << res.error().message();
    // Two local checks plus four endpoints. This is an ASSERT because the indexing below would run
    // past the end of a shorter list.
    ASSERT_EQ(res->size(), 6u);
    EXPECT_EQ((*res)[0], c.disk);
    EXPECT_EQ((*res)[1], c.memory);
  }
}

// A failed endpoint must not stop the later probes or turn the whole call into an error; it only
// yields a failed record in its own place.
TEST(Preflight, ProbesEveryEndpointInOrderWithItsOwnOutcome) {
  FakeRemoteRunner f;
  // 30 GB of disk and 4 GB of memory, both above the minimum, so the run gets past the local
  // checks to the endpoints.
  f.On(kDf, {"32212254720\n", "", 0}).On(kMem, {"4194304\n", "", 0});
  // Different curl exit codes, 6 (host not resolved) and 28 (timed out), are expected to give the
  // same "Unreachable" wording. No answer is set for github.com, and the expected "Reachable"
  // relies on the fake reporting success for such a command.
  f.OnContains("https://archive.ubuntu.com", {"", "", 6});
  f.OnContains("https://deb.nodesource.com", {"", "", 28});
  breakOn(f, "curl -sf --max-time 5 -o /dev/null https://images.linuxcontainers.org",
          "the SSH master is gone");
  auto res = RunCommonPreflight(core::Context::Background(), f);
  ASSERT_TRUE(res) << res.error().message();
  // ElementsAre fixes the order and the number of commands, so an added, dropped or moved probe
  // fails here.
  EXPECT_THAT(f.Commands(),
              ElementsAre(kDf, kMem, "curl -sf --max-time 5 -o /dev/null https://github.com",
                          "curl -sf --max-time 5 -o /dev/null https://archive.ubuntu.com",
                          "curl -sf --max-time 5 -o /dev/null https://deb.nodesource.com",
                          "curl -sf --max-time 5 -o /dev/null https://images.linuxcontainers.org"));
  const std::string firewall = "Check outbound firewall rules or DNS resolution.";
  auto conn = [](std::string host, bool passed, std::string detail, std::string hint) {
    return PreflightResult{.Name = std::move(host),
                           .Category = kCategoryConnectivity,
                           .Passed = passed,
                           .Detail = std::move(detail),
                           .Hint = std::move(hint)};
  };
  // Skips the disk and memory records. A non-zero exit names what the host is needed for, while a
  // transport error carries the cause and a hint about the SSH connection instead of the firewall.
  EXPECT_THAT(std::vector<PreflightResult>(res->begin() + 2, res->end()),
              ElementsAre(conn("github.com", true, "Reachable", ""),
                          conn("archive.ubuntu.com", false, "Unreachable — Ubuntu packages", firewall),
                          conn("deb.nodesource.com", false, "Unreachable — Node.js repository", firewall),
                          conn("images.linuxcontainers.org", false,
                               "Check failed — running command: the SSH master is gone",
                               "SSH connection to the host may have been interrupted.")));
  for (const auto& r : *res) EXPECT_FALSE(r.Hard) << r.Name;
}

// Without disk or memory figures the preflight gives up at once: a broken disk check leaves one
// command recorded, a broken memory check two, and no endpoint is probed. The message wraps the
// cause from the outside in: the check, then "running command", then the transport's own text.
TEST(Preflight, OnlyATransportFailureOfDiskOrMemoryIsAnError) {
  struct Case {
    const char* broken;
    std::string want;
    size_t commands;  // run before stopping
  };
  for (const auto& c : {Case{kDf, "checking disk space: running command: connection reset", 1},
                        Case{kMem, "checking memory: running command: connection reset", 2}}) {
    SCOPED_TRACE(c.broken);
    FakeRemoteRunner f;
    breakOn(f, c.broken, "connection reset");
    // The broken command now matches two rules. The test depends on the one registered first, by
    // breakOn, winning, so these two calls must stay in this order.
    f.On(kDf, {"32212254720\n", "", 0}).On(kMem, {"4194304\n", "", 0});
    auto res = RunCommonPreflight(core::Context::Background(), f);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.want);
    EXPECT_EQ(f.Commands().size(), c.commands);
  }
}

// This call returns its records directly, with no error to unwrap, so even a transport failure has
// to show up as a failed record.
TEST(Preflight, TailscaleCoordinationServer) {
  const std::string cmd = "curl -sf --max-time 5 -o /dev/null https://login.tailscale.com";
  struct Case {
    const char* what;
    // When set, the command never ran and the exit code means nothing: the transport row has exit
    // code 0 and must still fail.
    std::optional<core::Error> err;
    int exitCode;
    PreflightResult want;
  };
  auto conn = [](bool passed, std::string detail, std::string hint) {
    return PreflightResult{.Name = "login.tailscale.com",
                           .Category = kCategoryConnectivity,
                           .Passed = passed,
                           .Detail = std::move(detail),
                           .Hint = std::move(hint)};
  };
  const Case cases[] = {
      {"reachable", std::nullopt, 0, conn(true, "Reachable", "")},
      {"blocked", std::nullopt, 7,
       conn(false, "Unreachable", "Tailscale requires outbound HTTPS to its coordination server.")},
      {"transport error", core::Error("ssh: exit status 255"), 0,
       conn(false, "Check failed — running command: ssh: exit status 255",
            "SSH connection to the host may have been interrupted.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRemoteRunner f;
    f.When([&](const std::string& command) { return command == cmd; },
           {ssh::CommandOutput{"", "", c.exitCode}, c.err, false});
    auto res = RunTailscaleModePreflight(core::Context::Background(), f);
    EXPECT_THAT(res, ElementsAre(c.want));
    EXPECT_THAT(f.Commands(), ElementsAre(cmd));
  }
}

// Names are padded to 26 columns: "github.com" has 10 characters and gets 16 spaces, while
// "images.linuxcontainers.org" has exactly 26 and gets none, so its detail follows directly.
// Longer names are not cut.
TEST(Preflight, FormatGroupsAndPadsNames) {
  auto r = [](std::string name, std::string cat, bool passed, std::string detail) {
    return PreflightResult{
        .Name = std::move(name), .Category = std::move(cat), .Passed = passed, .Detail = std::move(detail)};
  };
  struct Case {
    const char* what;
    std::vector<PreflightResult> in;
    std::string want;
  };
  // The title is printed even for no results. Each group that has entries is preceded by a blank
  // line, and an empty group leaves out its heading too. Within a group the input order stays.
  // "Prüfung" is 7 characters but 8 bytes in UTF-8, so padding by bytes would come out one space
  // short.
  const Case cases[] = {
      {"nothing", {}, "Pre-flight checks\n"},
      {"system only",
       {r("Disk space", "System", true, "38 GB free (minimum: 20 GB)"),
        r("Memory", "System", false, "1 GB (minimum: 2 GB)")},
       "Pre-flight checks\n"
       "\n"
       "  System\n"
       "  ✓ Disk space                38 GB free (minimum: 20 GB)\n"
       "  ✗ Memory                    1 GB (minimum: 2 GB)\n"},
      {"connectivity only: no System heading; a long name runs into its detail",
       {r("github.com", "Connectivity", true, "Reachable"),
        r("images.linuxcontainers.org", "Connectivity", false, "Unreachable — Incus base images"),
        r("a-very-long-endpoint-name.example.org", "Connectivity", true, "Reachable")},
       "Pre-flight checks\n"
       "\n"
       "  Connectivity\n"
       "  ✓ github.com                Reachable\n"
       "  ✗ images.linuxcontainers.orgUnreachable — Incus base images\n"
       "  ✓ a-very-long-endpoint-name.example.orgReachable\n"},
      {"groups in fixed order whatever the input order; every other category is Mode-specific",
       {r("Port confirmation (22, 80, 443)", "Mode-specific", true, ""),
        r("login.tailscale.com", "Connectivity", false, "Unreachable"),
        r("Memory", "System", true, "8 GB (minimum: 2 GB)"), r("Ports", "Firewall", false, "closed"),
        r("system", "system", true, "lower case is not System")},
       "Pre-flight checks\n"
       "\n"
       "  System\n"
       "  ✓ Memory                    8 GB (minimum: 2 GB)\n"
       "\n"
       "  Connectivity\n"
       "  ✗ login.tailscale.com       Unreachable\n"
       "\n"
       "  Mode-specific\n"
       "  ✓ Port confirmation (22, 80, 443)\n"
       "  ✗ Ports                     closed\n"
       "  ✓ system                    lower case is not System\n"},
      {"names padded by characters, not bytes",
       {r("Prüfung", "System", true, "ok")},
       "Pre-flight checks\n"
       "\n"
       "  System\n"
       "  ✓ Prüfung                   ok\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FormatPreflightResults(c.in), c.want);
  }
}

}  // namespace
}  // namespace vorl::steps
