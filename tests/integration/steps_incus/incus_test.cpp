// The container engine and network steps against the simulated host over a
// real SSH client: a fresh host set up in the executor's order and then
// again (the second run only reads), the files they leave, their repair
// after a lost install state, drift of the bridge and the profile put back,
// and a command that fails once failing the step with its error text while
// the next run succeeds.
#include "steps/incus.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <regex>
#include <set>

#include "core/strings.h"
#include "remote/detect.h"
#include "remote/logger.h"
#include "support/simhost.h"
#include "support/simhost_client.h"
#include "support/sshd.h"
#include "support/step_log.h"

namespace vorl::steps {
namespace {

using simhost::Host;
using simhost::HostClient;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

[[maybe_unused]] ::testing::Environment* const g_guard =
    ::testing::AddGlobalTestEnvironment(new simhost::MachineGuard);

const core::Context& bg() {
  static const core::Context ctx = core::Context::Background();
  return ctx;
}

using TestLog = vorl::test::StepLog;

// Stub calls that change something: all but the engine's and systemd's queries.
std::vector<std::string> changingCalls(const Host& h) {
  static const std::set<std::string> queries = {"info",      "list",       "show",  "get",
                                                "is-active", "is-enabled", "status"};
  std::vector<std::string> out;
  for (const auto& c : h.StubCalls()) {
    const auto& a = c.args;
    bool query = false;
    if (c.tool == "incus" && !a.empty()) {
      if (a[0] == "info") query = true;
      if (a.size() >= 2 && queries.count(a[1])) query = true;
      if (a.size() >= 3 && a[0] == "profile" && a[1] == "device" && queries.count(a[2])) query = true;
    }
    if (c.tool == "systemctl" && !a.empty() && queries.count(a[0])) query = true;
    if (!query) out.push_back(c.Line());
  }
  return out;
}

// Inode, size and modification time of the step's files: a rewrite with the
// same content still shows.
std::string fileStamps(const Host& h) {
  auto r = h.Exec("stat -c '%n %i %s %Y %a %U:%G' /etc/modules-load.d/vorl.conf /etc/sysctl.d/99-vorl.conf");
  EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().message());
  return r ? r->out : "";
}

std::string hostOut(const Host& h, const std::string& cmd) {
  auto r = h.Exec(cmd);
  EXPECT_TRUE(r && r->exitCode == 0) << cmd << ": " << (r ? r->err : r.error().message());
  return r ? std::string(core::TrimSpace(r->out)) : "";
}

// The executor's order; the first error ends the run.
core::Result<std::vector<ImageFingerprint>> runAll(const ssh::RemoteRunner& r, const remote::Logger& log,
                                                   std::vector<std::string>* output = nullptr) {
  // Called from the two stream readers at once.
  std::mutex mu;
  auto onLine = [&](std::string_view l) {
    std::lock_guard lock(mu);
    if (output) output->emplace_back(l);
  };
  VORL_CHECK(InstallIncus(bg(), r, log, onLine));
  VORL_CHECK(SetupBrNetfilter(bg(), r, log));
  VORL_CHECK(SetupSysctl(bg(), r, log));
  VORL_CHECK(SetupIncusNetwork(bg(), r, log));
  VORL_CHECK(SetupIncusProfile(bg(), r, log));
  return DownloadIncusImages(bg(), r, {remote::IncusBaseImages()[0]}, log, onLine);
}

constexpr const char* kState = "/run/simhost/state/incus";

TEST(IncusSteps, AFreshHostTwiceThenAfterALostInstallState) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost();
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  const bool ipv6 = host->Exec("test -d /proc/sys/net/ipv6")->exitCode == 0;

  TestLog first;
  std::vector<std::string> output;
  auto images = runAll(*c, first.log, &output);
  ASSERT_TRUE(images) << images.error().message();
  const std::string fp = hostOut(*host, "printf %s images:ubuntu/24.04 | sha256sum | cut -d' ' -f1");
  EXPECT_THAT(*images, ElementsAre(ImageFingerprint{"ubuntu:24.04", fp}));
  EXPECT_THAT(output, Contains("Image copied successfully!"));

  const std::vector<std::string> calls = changingCalls(*host);
  EXPECT_THAT(calls, Contains(HasSubstr("apt-get install -y")));
  EXPECT_THAT(calls, Contains("incus admin init --minimal"));
  EXPECT_THAT(calls, Contains("incus network create vorlbr0 ipv4.address=10.0.4.1/24 ipv4.nat=false "
                              "ipv6.address=none dns.mode=managed"));
  EXPECT_THAT(calls, Contains("incus profile device add vorl eth0 nic network=vorlbr0 name=eth0 "
                              "security.mac_filtering=true security.ipv4_filtering=true "
                              "security.ipv6_filtering=true"));
  EXPECT_THAT(calls, Contains("incus image copy images:ubuntu/24.04 local: --alias ubuntu:24.04"));

  // The files, byte for byte, root's and readable by all.
  EXPECT_EQ(host->ReadFile("/etc/modules-load.d/vorl.conf"), "br_netfilter\n");
  EXPECT_EQ(host->ReadFile("/etc/sysctl.d/99-vorl.conf"), SysctlConfig(ipv6));
  EXPECT_THAT(fileStamps(*host), AllOf(HasSubstr("vorl.conf"), HasSubstr(" 644 root:root\n")));
  // The kernel takes every line of the file now that the bridge exists.
  EXPECT_EQ(hostOut(*host, "sysctl -p /etc/sysctl.d/99-vorl.conf >/dev/null && echo ok"), "ok");
  // No temporary file left beside them.
  EXPECT_EQ(hostOut(*host, "ls -A /etc/modules-load.d /etc/sysctl.d | grep -c vorl-write || true"), "0");

  // What the engine and the kernel were told.
  EXPECT_EQ(host->ReadFile(std::string(kState) + "/networks/vorlbr0/raw.dnsmasq"),
            "port=0\ndhcp-option=6,10.0.4.1");
  EXPECT_EQ(host->ReadFile(std::string(kState) + "/profiles/vorl/devices/eth0/security.ipv6_filtering"),
            "true");
  EXPECT_EQ(hostOut(*host, "sysctl -n net.ipv4.ip_forward"), "1");
  EXPECT_EQ(hostOut(*host, "sysctl -n net.ipv4.conf.vorlbr0.route_localnet"), "1");
  if (ipv6) {
    EXPECT_EQ(hostOut(*host, "sysctl -n net.ipv6.conf.vorlbr0.accept_ra"), "0");
  }

  // The second run only reads: no changing stub call, no file touched.
  const auto changed = host->ChangedFiles();
  const std::string stamps = fileStamps(*host);
  host->ClearStubCalls();
  TestLog second;
  auto again = runAll(*c, second.log);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *images);
  EXPECT_THAT(changingCalls(*host), IsEmpty());
  EXPECT_EQ(host->ChangedFiles(), changed);
  EXPECT_EQ(fileStamps(*host), stamps);
  EXPECT_THAT(second.Lines(), Not(Contains(HasSubstr("[DONE]"))));
  EXPECT_THAT(second.Lines(), Contains("[INFO] Incus already installed and initialized"));

  // The install state was lost: every step runs again on a host whose live
  // values are all right already, and the files an older run left (or none)
  // are made whole.
  const std::vector<std::pair<std::string, std::string>> olderFiles = {
      // What an earlier version's sysctl step left before the bridge's keys
      // were appended again.
      {"# Vorl Server network settings\nnet.ipv4.ip_forward=1\nnet.bridge.bridge-nf-call-iptables=1\n"
       "net.bridge.bridge-nf-call-ip6tables=1\n",
       "br_netfilter"},
      {"", ""},  // both deleted
  };
  for (const auto& [sysctl, modules] : olderFiles) {
    SCOPED_TRACE("older files: " + (sysctl.empty() ? std::string("none") : sysctl));
    if (sysctl.empty()) {
      simhost::MustExec(*host, "rm -f /etc/sysctl.d/99-vorl.conf /etc/modules-load.d/vorl.conf");
    } else {
      ASSERT_TRUE(host->WriteFile("/etc/sysctl.d/99-vorl.conf", sysctl));
      ASSERT_TRUE(host->WriteFile("/etc/modules-load.d/vorl.conf", modules));
    }
    host->ClearStubCalls();
    TestLog rerun;
    auto r = runAll(*c, rerun.log);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(changingCalls(*host), IsEmpty()) << "the engine was left alone";
    EXPECT_EQ(host->ReadFile("/etc/modules-load.d/vorl.conf"), "br_netfilter\n");
    EXPECT_EQ(host->ReadFile("/etc/sysctl.d/99-vorl.conf"), SysctlConfig(ipv6));
    EXPECT_THAT(fileStamps(*host), AllOf(HasSubstr("vorl.conf"), HasSubstr(" 644 root:root\n")));
  }
}

// Drift of the bridge and of the profile's filters, each put back by the
// next run with one command per drifted setting.
TEST(IncusSteps, DriftIsCorrected) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost({.packages = {"incus"}});
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  TestLog setup;
  ASSERT_TRUE(InstallIncus(bg(), *c, setup.log, [](std::string_view) {}));
  ASSERT_TRUE(SetupIncusNetwork(bg(), *c, setup.log));
  ASSERT_TRUE(SetupIncusProfile(bg(), *c, setup.log));

  const std::string dev = std::string(kState) + "/profiles/vorl/devices/eth0/";
  struct ProfileCase {
    std::vector<std::pair<std::string, std::string>> drift;  // key, value ("" removes it)
    std::vector<std::string> calls;
  };
  const std::vector<ProfileCase> profileCases = {
      {{{"security.ipv6_filtering", "false"}},
       {"incus profile device set vorl eth0 security.ipv6_filtering=true"}},
      {{{"security.mac_filtering", ""}, {"security.ipv4_filtering", "0"}},
       {"incus profile device set vorl eth0 security.mac_filtering=true",
        "incus profile device set vorl eth0 security.ipv4_filtering=true"}},
      {{}, {}},
  };
  for (const auto& pc : profileCases) {
    for (const auto& [key, value] : pc.drift) {
      if (value.empty())
        simhost::MustExec(*host, "rm -f " + dev + key);
      else
        ASSERT_TRUE(host->WriteFile(dev + key, value));
    }
    host->ClearStubCalls();
    TestLog t;
    ASSERT_TRUE(SetupIncusProfile(bg(), *c, t.log));
    EXPECT_EQ(changingCalls(*host), pc.calls);
    for (const auto& [key, value] : NicSecuritySettings()) EXPECT_EQ(host->ReadFile(dev + key), value) << key;
    EXPECT_EQ(host->ReadFile(dev + "network"), "vorlbr0");
  }

  const std::string net = std::string(kState) + "/networks/vorlbr0/";
  struct NetworkCase {
    std::string key, value;
    std::vector<std::string> calls;
    std::string logLine;
  };
  const std::vector<NetworkCase> networkCases = {
      {"dns.mode",
       "none",
       {"incus network set vorlbr0 dns.mode=managed"},
       "[INFO] Fixing vorlbr0 dns.mode: none -> managed"},
      {"raw.dnsmasq",
       "port=53",
       {"incus network set vorlbr0 raw.dnsmasq port=0\ndhcp-option=6,10.0.4.1"},
       "[INFO] Fixing vorlbr0 raw.dnsmasq"},
      {"ipv4.address",
       "10.9.0.1/24",
       {},
       "[INFO] Warning: vorlbr0 ipv4.address is 10.9.0.1/24, expected 10.0.4.1/24"},
  };
  for (const auto& nc : networkCases) {
    ASSERT_TRUE(host->WriteFile(net + nc.key, nc.value));
    host->ClearStubCalls();
    TestLog t;
    ASSERT_TRUE(SetupIncusNetwork(bg(), *c, t.log));
    EXPECT_EQ(changingCalls(*host), nc.calls) << nc.key;
    EXPECT_THAT(t.Lines(), Contains(nc.logLine));
  }
  EXPECT_EQ(host->ReadFile(net + "dns.mode"), "managed");
  EXPECT_EQ(host->ReadFile(net + "raw.dnsmasq"), "port=0\ndhcp-option=6,10.0.4.1");
  EXPECT_EQ(host->ReadFile(net + "ipv4.address"), "10.9.0.1/24") << "the address is the administrator's";

  // The live interface settings, reset by hand, are set again.
  simhost::MustExec(*host, "sysctl -qw net.ipv4.conf.vorlbr0.route_localnet=0");
  TestLog t;
  ASSERT_TRUE(SetupIncusNetwork(bg(), *c, t.log));
  EXPECT_EQ(hostOut(*host, "sysctl -n net.ipv4.conf.vorlbr0.route_localnet"), "1");
}

// A command that fails once fails its step with the step's error text; the
// next run picks up where it stopped and succeeds.
TEST(IncusSteps, AFailureOnceThenSuccess) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost();
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  using Step = std::function<core::Status(const remote::Logger&)>;
  const auto none = [](std::string_view) {};
  struct Case {
    std::string tool;
    simhost::Failure failure;
    Step step;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"apt-get",
       {.exitCode = 100, .stderrText = "E: Unable to locate package incus"},
       [&](const remote::Logger& l) { return InstallIncus(bg(), *c, l, none); },
       "installing Incus: exit code 100"},
      {"incus",
       {.argsContain = "storage create"},
       [&](const remote::Logger& l) {
         // Initialisation made no pool this time: the ZFS pool is created.
         simhost::MustExec(*host, "rm -f /run/simhost/state/incus/storage/default");
         return InstallIncus(bg(), *c, l, none);
       },
       "creating ZFS storage pool: exit code 1: simulated failure"},
      {"incus",
       {.argsContain = "network create"},
       [&](const remote::Logger& l) { return SetupIncusNetwork(bg(), *c, l); },
       "creating vorlbr0: exit code 1: simulated failure"},
      {"incus",
       {.argsContain = "set vorlbr0 raw.dnsmasq"},
       [&](const remote::Logger& l) {
         EXPECT_TRUE(host->WriteFile(std::string(kState) + "/networks/vorlbr0/raw.dnsmasq", "port=53"));
         return SetupIncusNetwork(bg(), *c, l);
       },
       "setting vorlbr0 raw.dnsmasq: exit code 1: simulated failure"},
      // The profile is created, its NIC is not; the next run adds it.
      {"incus",
       {.argsContain = "device add vorl"},
       [&](const remote::Logger& l) { return SetupIncusProfile(bg(), *c, l); },
       "adding eth0 to vorl profile: exit code 1: simulated failure"},
      {"incus",
       {.exitCode = 2, .stderrText = "Error: remote unreachable", .argsContain = "image copy"},
       [&](const remote::Logger& l) {
         auto got = DownloadIncusImages(bg(), *c, {remote::IncusBaseImages()[1]}, l, none);
         return got ? core::Ok() : core::Status(core::Fail(got.error()));
       },
       "downloading Ubuntu 22.04 LTS (Jammy Jellyfish): exit code 2"},
  };
  for (const auto& cs : cases) {
    ASSERT_TRUE(host->FailNext(cs.tool, cs.failure));
    TestLog t1;
    auto st = cs.step(t1.log);
    ASSERT_FALSE(st) << cs.want;
    EXPECT_EQ(st.error().message(), cs.want);
    EXPECT_THAT(t1.Lines(), Contains(HasSubstr("[FAIL] "))) << cs.want;
    TestLog t2;
    st = cs.step(t2.log);
    EXPECT_TRUE(st) << cs.want << ": " << st.error().message();
  }
  // The installed state is whole after the failures.
  EXPECT_EQ(host->ReadFile(std::string(kState) + "/storage/default"), "zfs");
  EXPECT_EQ(host->ReadFile(std::string(kState) + "/profiles/vorl/devices/eth0/security.mac_filtering"),
            "true");
  EXPECT_EQ(host->ReadFile(std::string(kState) + "/networks/vorlbr0/raw.dnsmasq"),
            "port=0\ndhcp-option=6,10.0.4.1");
}

// An image imported under the older dash alias is found and reported under
// the alias asked for; nothing is downloaded.
TEST(IncusSteps, ImageUnderTheDashAlias) {
  SKIP_WITHOUT_HOSTS();
  auto host = simhost::StartHost({.packages = {"incus"}});
  ASSERT_TRUE(host);
  HostClient c(*host, Host::kSudoUser);
  ASSERT_TRUE(c);
  const std::string fp(64, 'e');
  ASSERT_TRUE(host->WriteFile(std::string(kState) + "/images/" + fp, "ubuntu-24.04\n"));
  TestLog t;
  auto got = DownloadIncusImages(bg(), *c, {remote::IncusBaseImages()[0]}, t.log, [](std::string_view) {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(*got, ElementsAre(ImageFingerprint{"ubuntu:24.04", fp}));
  EXPECT_THAT(changingCalls(*host), IsEmpty());
  EXPECT_THAT(
      t.Lines(),
      Contains("[INFO] Ubuntu 24.04 LTS (Noble Numbat) already present (fingerprint: eeeeeeeeeeee...)"));
}

}  // namespace
}  // namespace vorl::steps
