// The container engine and network steps on the recording fake: the file
// texts, the guards that keep a second run from changing anything, drift
// correction of the bridge and the profile, and every error text.
#include "steps/incus.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/strings.h"
#include "remote/run_step.h"
#include "ssh/quote.h"
#include "support/fake_remote_runner.h"
#include "support/sshd.h"
#include "support/step_log.h"

namespace vorl::steps {
namespace {

using sshtest::FakeCall;
using sshtest::FakeRemoteRunner;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Takes the text first and the exit code last, so a successful answer needs only its output. The
// braces fill Stdout, Stderr and ExitCode by position.
ssh::CommandOutput out(std::string stdoutText, std::string stderrText = "", int code = 0) {
  return {std::move(stdoutText), std::move(stderrText), code};
}
// A probe that says no: exit code 1 and nothing printed. The fake's default is exit code 0, so a
// test registers this for whatever the host lacks.
const ssh::CommandOutput kNo = out("", "", 1);

// Lines compared without durations, which differ from run to run.
using TestLog = vorl::test::StepLog;

// What the step wrote to `path` through WriteRootFile, if anything.
std::optional<std::string> written(const FakeRemoteRunner& fake, const std::string& path) {
  // Keeps overwriting the result, so the last write to the path counts if there are several. The
  // path is looked up in its shell-quoted form, as it stands in the command, and a path that was
  // not written gives nullopt.
  std::optional<std::string> content;
  for (const auto& c : fake.Calls())
    if (c.kind == FakeCall::Kind::RunStreamWithStdin &&
        c.command.find(ssh::ShellQuote(path)) != std::string::npos)
      content = c.input;
  return content;
}

// The commands that were not plain reads: everything but the probes and
// lookups a step makes before deciding.
std::vector<std::string> changing(const FakeRemoteRunner& fake) {
  // The pattern is anchored at the start and lists reads by their wording, so "incus network get"
  // is dropped while "incus network set" stays. When a step gains a new kind of probe it has to be
  // added here, otherwise the tests count it as a change.
  static const std::regex reads(
      "^(which |sudo (test |cat |stat |systemctl is-active|sysctl -n |incus network get |incus profile "
      "device get "
      ")|"
      "sudo sh -c 'incus (storage list|storage show|info|network show|profile show|profile device (show|get)|"
      "image list)|test -d )");
  std::vector<std::string> cmds;
  for (const auto& c : fake.Commands())
    if (!std::regex_search(c, reads)) cmds.push_back(c);
  return cmds;
}

// For tests that do not look at the output lines a long-running command passes on.
const ssh::LineFunc kNoLines = [](std::string_view) {};

// ---- Texts ----------------------------------------------------------------------

TEST(IncusTexts, FilesAreByteExact) {
  EXPECT_EQ(ModulesConfig(), "br_netfilter\n");
  // The size is 12 characters for the module name plus one newline, which guards against a stray
  // byte that is hard to see in a text comparison.
  EXPECT_EQ(ModulesConfig().size(), 13u);
  EXPECT_EQ(SysctlConfig(true),
            "# Vorl Server network settings\n"
            "net.ipv4.ip_forward=1\n"
            "net.bridge.bridge-nf-call-iptables=1\n"
            "net.bridge.bridge-nf-call-ip6tables=1\n"
            "net.ipv4.conf.vorlbr0.route_localnet=1\n"
            "net.ipv6.conf.vorlbr0.accept_ra=0\n");
  // Without IPv6 only the accept_ra line goes away. The ip6tables key stays, because it belongs to
  // the bridge module's settings under net.bridge and not to net.ipv6.
  EXPECT_EQ(SysctlConfig(false),
            "# Vorl Server network settings\n"
            "net.ipv4.ip_forward=1\n"
            "net.bridge.bridge-nf-call-iptables=1\n"
            "net.bridge.bridge-nf-call-ip6tables=1\n"
            "net.ipv4.conf.vorlbr0.route_localnet=1\n");
  // The order is checked too, since the command that adds the network card lists the settings in
  // the same order.
  EXPECT_THAT(NicSecuritySettings(),
              ElementsAre(std::pair<std::string, std::string>{"security.mac_filtering", "true"},
                          std::pair<std::string, std::string>{"security.ipv4_filtering", "true"},
                          std::pair<std::string, std::string>{"security.ipv6_filtering", "true"}));
}

TEST(IncusTexts, ImageFingerprintCommand) {
  // In jq, "aliases[]?" passes over an image without an alias list instead of failing, and "//
  // empty" prints nothing where a plain lookup would print null. A missing image therefore gives
  // empty output, which the download step reads as not found.
  EXPECT_EQ(ImageFingerprintCommand("ubuntu:24.04"),
            "incus image list --format json 2>/dev/null | jq -r '.[] | select(.aliases[]?.name == "
            "\"ubuntu:24.04\") | .fingerprint // empty' 2>/dev/null");
}

// The lookup run by a real shell and a real jq against a listing, with an
// `incus` that prints it: aliases with quotes or backslashes find exactly
// their own image, and an alias on two images finds none.
TEST(IncusTexts, ImageFingerprintLookupThroughShellAndJq) {
  // The test needs a real jq, so a machine without one skips it and does not report a failure.
  if (std::system("command -v jq >/dev/null 2>&1") != 0) GTEST_SKIP() << "jq is not installed";
  const std::string a(64, 'a'), b(64, 'b');
  struct Case {
    std::string alias;
    std::vector<std::pair<std::string, std::vector<std::string>>> images;  // fingerprint, aliases
    std::string want;
  };
  // An alias on two images prints both fingerprints on separate lines; DownloadIncusImages is what
  // then refuses to pick one. The later aliases hold quotes, a backslash and a piece of jq syntax.
  // Each must be compared as plain text, so "back\slash" does not find "backslash", and the last
  // one finds nothing.
  const std::vector<Case> cases = {
      {"ubuntu:24.04", {{a, {"ubuntu:24.04"}}, {b, {"ubuntu:22.04"}}}, a},
      {"ubuntu:24.04", {{a, {"ubuntu-24.04"}}}, ""},
      {"ubuntu:24.04", {{a, {"ubuntu:24.04"}}, {b, {"x", "ubuntu:24.04"}}}, a + "\n" + b},
      {"say \"hi\"", {{a, {"say"}}, {b, {"say \"hi\""}}}, b},
      {"it's", {{a, {"it's"}}}, a},
      {"back\\slash", {{a, {"back\\slash"}}, {b, {"backslash"}}}, a},
      {"x\") | .fingerprint, (\"", {{a, {"y"}}}, ""},
  };
  for (const auto& c : cases) {
    sshtest::TempDir dir("vorl-jq-");
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [fp, aliases] : c.images) {
      nlohmann::json al = nlohmann::json::array();
      for (const auto& n : aliases) al.push_back({{"name", n}, {"description", ""}});
      list.push_back({{"fingerprint", fp}, {"aliases", al}});
    }
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // listing and the script below are therefore complete on disk before the shell starts.
    std::ofstream(dir.file("list.json")) << list.dump();
    std::ofstream(dir.file("incus")) << "#!/bin/sh\ncat " << dir.file("list.json") << "\n";
    ::chmod(dir.file("incus").c_str(), 0755);
    // The directory comes first in PATH so that the script is found before a real incus, while jq
    // still comes from the rest. The command is quoted because popen's shell reads the line once
    // before the inner sh reads it again.
    const std::string cmd =
        "PATH=" + dir.path() + ":$PATH sh -c " + ssh::ShellQuote(ImageFingerprintCommand(c.alias));
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) got.append(buf, n);
    ::pclose(p);
    // Trimming removes the newline after the last fingerprint but keeps the one between two, so
    // the case with two images can be compared as a + newline + b.
    EXPECT_EQ(core::TrimSpace(got), c.want) << c.alias;
  }
}

// ---- InstallIncus ---------------------------------------------------------------

const std::string kWhich = "which incus";
const std::string kSocketActive = "sudo systemctl is-active --quiet incus.socket";
// The '\'' pieces close the outer quotes, add a quote and open them again, which leaves grep with
// '^default,'. The anchor and the comma make it match the whole first column, so a pool named
// "default2" does not pass for "default".
const std::string kHasPool = "sudo sh -c 'incus storage list --format csv | grep -q '\\''^default,'\\'''";
const std::string kHasRootDisk = "sudo sh -c 'incus profile device show default root > /dev/null 2>&1'";
const std::string kHasInfo = "sudo sh -c 'incus info > /dev/null 2>&1'";
// A second way of asking for the pool. InstallIncus uses the listing for its early exit and this
// one just before it would create the pool.
const std::string kHasPoolShow = "sudo sh -c 'incus storage show default > /dev/null 2>&1'";

struct IncusHost {
  bool installed, socket, initialized, pool, rootDisk;
};

// Registers only what is missing, since a probe without an answer of its own succeeds. Both pool
// probes are set together; otherwise the host would have the pool by one question and lack it by
// the other.
void scriptIncus(FakeRemoteRunner& fake, const IncusHost& h) {
  if (!h.installed) fake.On(kWhich, kNo);
  if (!h.socket) fake.On(kSocketActive, out("", "", 3));
  if (!h.initialized) fake.On(kHasInfo, kNo);
  if (!h.pool) {
    fake.On(kHasPool, kNo);
    fake.On(kHasPoolShow, kNo);
  }
  if (!h.rootDisk) fake.On(kHasRootDisk, kNo);
}

TEST(InstallIncus, DoesOnlyWhatIsMissing) {
  struct Case {
    std::string name;
    IncusHost host;
    std::vector<std::string> log;
  };
  // The short path, "already installed and initialized", needs both the pool and the root disk. If
  // either is missing, each part is checked on its own and reported as done or already there. That
  // is how a run that stopped after creating the pool picks up at the root disk, without
  // initialising or creating the pool again.
  const std::vector<Case> cases = {
      {"fresh host",
       {false, false, false, false, false},
       {"[STEP] Install Incus", "[DONE] Install Incus", "[DONE] Start Incus socket",
        "[DONE] Initialize Incus", "[DONE] Create ZFS storage pool",
        "[DONE] Add root disk to default profile"}},
      {"installed and initialised",
       {true, true, true, true, true},
       {"[STEP] Install Incus", "[INFO] Incus socket already running",
        "[INFO] Incus already installed and initialized"}},
      {"socket stopped",
       {true, false, true, true, true},
       {"[STEP] Install Incus", "[DONE] Start Incus socket",
        "[INFO] Incus already installed and initialized"}},
      {"package installed, never initialised",
       {true, true, false, false, false},
       {"[STEP] Install Incus", "[INFO] Incus socket already running", "[DONE] Initialize Incus",
        "[DONE] Create ZFS storage pool", "[DONE] Add root disk to default profile"}},
      {"initialised without a default pool",
       {true, true, true, false, true},
       {"[STEP] Install Incus", "[INFO] Incus socket already running", "[INFO] Incus already initialized",
        "[DONE] Create ZFS storage pool", "[INFO] Root disk already in default profile"}},
      {"stopped after creating the pool",
       {true, true, true, true, false},
       {"[STEP] Install Incus", "[INFO] Incus socket already running", "[INFO] Incus already initialized",
        "[INFO] ZFS storage pool already exists", "[DONE] Add root disk to default profile"}},
  };
  for (const auto& c : cases) {
    FakeRemoteRunner fake;
    scriptIncus(fake, c.host);
    TestLog t;
    std::vector<std::string> lines;
    fake.OnPrefix("sudo DEBIAN_FRONTEND=noninteractive apt-get install", out("Setting up incus\n"));
    auto st = InstallIncus(core::Context::Background(), fake, t.log,
                           [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(t.Lines(true), c.log) << c.name;
    // Only the fresh host installs the package, so only there do lines of apt reach the callback.
    // In the other cases the list must stay empty.
    EXPECT_EQ(lines,
              c.host.installed ? std::vector<std::string>{} : std::vector<std::string>{"Setting up incus"})
        << c.name;
  }
}

TEST(InstallIncus, ExactCommandsOfAFreshAndAnInitialisedHost) {
  FakeRemoteRunner fresh;
  scriptIncus(fresh, {false, false, false, false, false});
  TestLog t1;
  ASSERT_TRUE(InstallIncus(core::Context::Background(), fresh, t1.log, kNoLines));
  // The failed pool check ends the early test, so the root disk is asked for once, right before it
  // is added. The pool has to exist by then, because the device names pool=default. The two dpkg
  // options keep existing configuration files without asking, which an unattended install needs.
  EXPECT_THAT(
      fresh.Commands(),
      ElementsAre(kWhich,
                  "sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -o "
                  "Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold incus",
                  kSocketActive, "sudo systemctl start incus.socket", kHasPool, kHasInfo,
                  "sudo incus admin init --minimal", kHasPoolShow, "sudo incus storage create default zfs",
                  kHasRootDisk, "sudo incus profile device add default root disk path=/ pool=default"));

  FakeRemoteRunner done;
  TestLog t2;
  // No answers are registered, so each probe succeeds. Four reads are enough to find that nothing
  // is to be done, and "incus info" is not among them.
  ASSERT_TRUE(InstallIncus(core::Context::Background(), done, t2.log, kNoLines));
  EXPECT_THAT(done.Commands(), ElementsAre(kWhich, kSocketActive, kHasPool, kHasRootDisk));
}

TEST(InstallIncus, ErrorsNameTheFailedCommand) {
  struct Case {
    std::string command;
    ssh::CommandOutput answer;
    std::string want;
  };
  // The message for apt has only the exit code, while the others end with the command's stderr.
  // The output of apt goes to the line callback instead, as the first InstallIncus test shows.
  const std::vector<Case> cases = {
      {"sudo DEBIAN_FRONTEND=noninteractive apt-get install", out("", "E: broken\n", 100),
       "installing Incus: exit code 100"},
      {"sudo systemctl start incus.socket", out("", "Unit incus.socket not found.\n", 5),
       "starting Incus socket: exit code 5: Unit incus.socket not found."},
      {"sudo incus admin init --minimal", out("", "Error: no\n", 1),
       "initializing Incus: exit code 1: Error: no"},
      {"sudo incus storage create default zfs", out("", "Error: zfs missing\n", 1),
       "creating ZFS storage pool: exit code 1: Error: zfs missing"},
      {"sudo incus profile device add default root", out("", "Error: x\n", 1),
       "adding root disk to default profile: exit code 1: Error: x"},
  };
  for (const auto& c : cases) {
    FakeRemoteRunner fake;
    // Starts from a host that lacks everything, because only there does the step get as far as
    // each of the five commands.
    scriptIncus(fake, {false, false, false, false, false});
    fake.OnPrefix(c.command, c.answer);
    TestLog t;
    auto st = InstallIncus(core::Context::Background(), fake, t.log, kNoLines);
    ASSERT_FALSE(st) << c.command;
    EXPECT_EQ(st.error().message(), c.want);
    // Nothing runs after the failed command.
    EXPECT_THAT(fake.Commands().back(), StartsWith(c.command));
  }

  // A lost connection is reported with the transport's error.
  FakeRemoteRunner gone;
  // Only the socket is stopped, so the start command is reached without an install before it.
  scriptIncus(gone, {true, false, true, true, true});
  // Answers with an error of the connection and no exit status, which is a different path from a
  // command that ran and failed.
  gone.When([](const std::string& cmd) { return cmd == "sudo systemctl start incus.socket"; },
            {{}, core::Error("connection closed"), false});
  TestLog t;
  auto st = InstallIncus(core::Context::Background(), gone, t.log, kNoLines);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              AllOf(StartsWith("starting Incus socket: "), HasSubstr("connection closed")));
}

// ---- br_netfilter and sysctl ------------------------------------------------------

const std::string kBridgeActive = "sudo test -e /proc/sys/net/bridge/bridge-nf-call-iptables";
const std::string kCatModules = "sudo cat '/etc/modules-load.d/vorl.conf'";
const std::string kCatSysctl = "sudo cat '/etc/sysctl.d/99-vorl.conf'";
// stat prints mode and owner in the form "644 root:root". The file steps compare this as well as
// the content, so a right text with wrong rights is written again.
const std::string kStatModules = "sudo stat -c '%a %U:%G' '/etc/modules-load.d/vorl.conf'";
const std::string kStatSysctl = "sudo stat -c '%a %U:%G' '/etc/sysctl.d/99-vorl.conf'";

TEST(SetupBrNetfilter, LoadsAndPersistsOnlyWhatIsMissing) {
  struct Case {
    std::string name;
    bool active;
    // An empty value makes cat fail as it does for a file that does not exist, which differs from
    // a file that exists and is empty.
    std::optional<std::string> file;  // nullopt: missing
    std::vector<std::string> changes;
    // Stands last with a default, so the cases that are not about rights can leave it out and get
    // a file with the right mode and owner.
    std::string attrs = "644 root:root\n";
  };
  // The content must match to the byte. A file with another module is replaced and not added to,
  // and a missing last newline is enough for a write. The last two cases have the right text and
  // are written only because of the mode or the owner. Loading the module depends on the live
  // probe alone.
  const std::vector<Case> cases = {
      {"fresh", false, std::nullopt, {"sudo modprobe br_netfilter", "write"}},
      {"loaded, not persisted", true, std::nullopt, {"write"}},
      {"loaded, file with another module", true, "overlay\n", {"write"}},
      {"loaded, file without its newline", true, "br_netfilter", {"write"}},
      {"done", true, "br_netfilter\n", {}},
      {"loaded, file writable by others", true, "br_netfilter\n", {"write"}, "666 root:root\n"},
      {"loaded, file of another owner", true, "br_netfilter\n", {"write"}, "644 ubuntu:ubuntu\n"},
  };
  for (const auto& c : cases) {
    FakeRemoteRunner fake;
    if (!c.active) fake.On(kBridgeActive, kNo);
    fake.On(kStatModules, out(c.attrs));
    fake.On(kCatModules, c.file ? out(*c.file) : out("", "cat: no such file\n", 1));
    TestLog t;
    ASSERT_TRUE(SetupBrNetfilter(core::Context::Background(), fake, t.log)) << c.name;
    std::vector<std::string> changes;
    // The write command is long and holds a temporary name pattern, so it is shortened to "write"
    // here. The order still shows that modprobe runs before the file is written.
    for (const auto& cmd : changing(fake))
      changes.push_back(cmd.find("mktemp") != std::string::npos ? "write" : cmd);
    EXPECT_EQ(changes, c.changes) << c.name;
    if (!c.changes.empty() && c.changes.back() == "write") {
      EXPECT_EQ(written(fake, kModulesConfPath), "br_netfilter\n") << c.name;
    }
  }
}

TEST(SetupBrNetfilter, Errors) {
  FakeRemoteRunner fake;
  fake.On(kBridgeActive, kNo);
  fake.On("sudo modprobe br_netfilter", out("", "modprobe: FATAL: Module br_netfilter not found\n", 1));
  TestLog t;
  auto st = SetupBrNetfilter(core::Context::Background(), fake, t.log);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "loading br_netfilter: exit code 1: modprobe: FATAL: Module br_netfilter not found");

  // Persisting is checked: a failed write fails the step.
  FakeRemoteRunner ro;
  // The module counts as loaded by the default answer, and cat returns an empty text that differs
  // from the wanted one. The step therefore goes straight to the write, which fails.
  ro.OnContains("mktemp", out("", "mktemp: Read-only file system\n", 1));
  TestLog t2;
  st = SetupBrNetfilter(core::Context::Background(), ro, t2.log);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      "writing modules config: writing /etc/modules-load.d/vorl.conf: exit code 1: mktemp: Read-only file "
      "system");
}

TEST(SetupSysctl, AppliesTheSettingsAndWritesTheWholeFile) {
  struct Case {
    std::string name;
    bool ipv6;
    std::optional<std::string> file;
    std::optional<std::string> want;  // nullopt: not written
  };
  // The settings this step applies live, without the ones for vorlbr0 that SysctlConfig adds. It
  // plays the part of an incomplete file on the host.
  const std::string spec3 =
      "# Vorl Server network settings\nnet.ipv4.ip_forward=1\nnet.bridge.bridge-nf-call-iptables=1\n"
      "net.bridge.bridge-nf-call-ip6tables=1\n";
  // The file is owned as a whole: a line added by hand, such as vm.swappiness=1, is removed by the
  // rewrite. On a host without IPv6 the shorter text counts as complete, so the step does not
  // write it again and again.
  const std::vector<Case> cases = {
      {"missing", true, std::nullopt, SysctlConfig(true)},
      {"missing, no IPv6", false, std::nullopt, SysctlConfig(false)},
      // An older file without the bridge's keys gets them although this
      // step does not apply them live.
      {"without the bridge keys", true, spec3, SysctlConfig(true)},
      {"edited", true, SysctlConfig(true) + "vm.swappiness=1\n", SysctlConfig(true)},
      {"complete", true, SysctlConfig(true), std::nullopt},
      {"complete, no IPv6", false, SysctlConfig(false), std::nullopt},
  };
  for (const auto& c : cases) {
    FakeRemoteRunner fake;
    if (!c.ipv6) fake.On("test -d /proc/sys/net/ipv6", kNo);
    // The rights are correct in each case, so only the content decides whether the file is
    // written.
    fake.On(kStatSysctl, out("644 root:root\n"));
    fake.On(kCatSysctl, c.file ? out(*c.file) : out("", "cat: no such file\n", 1));
    TestLog t;
    ASSERT_TRUE(SetupSysctl(core::Context::Background(), fake, t.log)) << c.name;
    std::vector<std::string> applied;
    for (const auto& cmd : fake.Commands())
      if (cmd.starts_with("sudo sysctl -w")) applied.push_back(cmd);
    // All three settings are applied in each case, even where the file is complete, because the
    // live reads are not scripted and return nothing, which is not the wanted 1. File and live
    // values are handled separately.
    EXPECT_THAT(applied, ElementsAre("sudo sysctl -w net.ipv4.ip_forward=1",
                                     "sudo sysctl -w net.bridge.bridge-nf-call-iptables=1",
                                     "sudo sysctl -w net.bridge.bridge-nf-call-ip6tables=1"))
        << c.name;
    EXPECT_EQ(written(fake, kSysctlConfPath), c.want) << c.name;
    if (c.want) {
      EXPECT_THAT(t.Lines(true), Contains("[DONE] Persist sysctl")) << c.name;
      // Root-owned and world-readable, replaced in one rename.
      EXPECT_THAT(changing(fake).back(),
                  AllOf(HasSubstr("chmod 644"), HasSubstr("root:root"), HasSubstr("mv -fT")))
          << c.name;
    }
  }
}

TEST(SetupSysctl, SetsOnlyTheSettingsThatDiffer) {
  const std::vector<std::string> keys = {"net.ipv4.ip_forward", "net.bridge.bridge-nf-call-iptables",
                                         "net.bridge.bridge-nf-call-ip6tables"};
  struct Case {
    std::vector<std::string> live;  // per key
    std::vector<std::string> set;
  };
  // A value that cannot be read, written here as an empty string, is treated like a wrong one and
  // set. In the third case 1 is left alone, 0 is corrected and the unreadable key is set too.
  const std::vector<Case> cases = {
      {{"1", "1", "1"}, {}},
      {{"0", "1", "1"}, {"sudo sysctl -w net.ipv4.ip_forward=1"}},
      {{"1", "0", ""},
       {"sudo sysctl -w net.bridge.bridge-nf-call-iptables=1",
        "sudo sysctl -w net.bridge.bridge-nf-call-ip6tables=1"}},
  };
  for (const auto& c : cases) {
    FakeRemoteRunner fake;
    for (size_t i = 0; i < keys.size(); ++i)
      fake.On("sudo sysctl -n " + keys[i], c.live[i].empty() ? kNo : out(c.live[i] + "\n"));
    fake.On(kStatSysctl, out("644 root:root\n"));
    // The file is already complete, so the list of changes consists of the sysctl calls alone and
    // can be compared directly.
    fake.On(kCatSysctl, out(SysctlConfig(true)));
    TestLog t;
    ASSERT_TRUE(SetupSysctl(core::Context::Background(), fake, t.log));
    EXPECT_EQ(changing(fake), c.set);
  }
}

TEST(SetupSysctl, Errors) {
  FakeRemoteRunner fake;
  fake.On(
      "sudo sysctl -w net.bridge.bridge-nf-call-iptables=1",
      out("", "sysctl: cannot stat /proc/sys/net/bridge/bridge-nf-call-iptables: No such file or directory\n",
          255));
  TestLog t;
  auto st = SetupSysctl(core::Context::Background(), fake, t.log);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "applying sysctl net.bridge.bridge-nf-call-iptables=1: exit code 255: sysctl: cannot stat "
            "/proc/sys/net/bridge/bridge-nf-call-iptables: No such file or directory");
  // Not even a read of the third key appears, so each key is read and set before the next one is
  // looked at, and the first failure ends the step.
  EXPECT_THAT(fake.Commands(), Not(Contains(HasSubstr("ip6tables"))));

  FakeRemoteRunner ro;
  // The three settings succeed by default and only the write fails, so the message has two layers:
  // the step's own and the one naming the path.
  ro.OnContains("mktemp", out("", "mv: cannot move\n", 1));
  TestLog t2;
  st = SetupSysctl(core::Context::Background(), ro, t2.log);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "writing sysctl config: writing /etc/sysctl.d/99-vorl.conf: exit code 1: mv: cannot move");
}

// ---- Network --------------------------------------------------------------------

const std::string kNetworkShow = "sudo sh -c 'incus network show vorlbr0 2>/dev/null'";
const std::string kSetRaw =
    "sudo incus network set vorlbr0 raw.dnsmasq \"$(printf 'port=0\\ndhcp-option=6,10.0.4.1')\"";

// The defaults describe a bridge exactly as the step leaves it, so a test names only the fields
// that differ. The raw value holds a real newline, which is what reading it back from incus gives.
struct Bridge {
  std::string address = "10.0.4.1/24", nat = "false", dns = "managed", raw = "port=0\ndhcp-option=6,10.0.4.1";
  std::string routeLocalnet = "1";
  std::optional<std::string> acceptRa = "0";  // nullopt: no IPv6
};

void scriptBridge(FakeRemoteRunner& fake, const Bridge& b) {
  fake.On("sudo incus network get vorlbr0 ipv4.address", out(b.address + "\n"));
  fake.On("sudo incus network get vorlbr0 ipv4.nat", out(b.nat + "\n"));
  fake.On("sudo incus network get vorlbr0 dns.mode", out(b.dns + "\n"));
  fake.On("sudo incus network get vorlbr0 raw.dnsmasq", out(b.raw + "\n"));
  fake.On("sudo sysctl -n net.ipv4.conf.vorlbr0.route_localnet", out(b.routeLocalnet + "\n"));
  // Without IPv6 the key cannot be read and the directory probe further down fails too. Both must
  // agree, and so must the sysctl file, which is scripted with the text for the same kind of host.
  fake.On("sudo sysctl -n net.ipv6.conf.vorlbr0.accept_ra",
          b.acceptRa ? out(*b.acceptRa + "\n")
                     : out("", "sysctl: cannot stat /proc/sys/net/ipv6/conf/vorlbr0/accept_ra\n", 255));
  if (!b.acceptRa) fake.On("test -d /proc/sys/net/ipv6", kNo);
  fake.On(kStatSysctl, out("644 root:root\n"));
  fake.On(kCatSysctl, out(SysctlConfig(b.acceptRa.has_value())));
}

TEST(SetupIncusNetwork, CreatesTheBridge) {
  FakeRemoteRunner fake;
  fake.On(kNetworkShow, kNo);
  // Registered before scriptBridge, which also answers this command with a complete file; the
  // earlier answer wins, so here the file is missing.
  fake.On(kCatSysctl, out("", "", 1));
  // These are the values read after the bridge is created. Address, NAT and DNS mode keep their
  // defaults because the create command sets them, while the other three still have to be put
  // right.
  scriptBridge(fake, {.raw = "", .routeLocalnet = "0", .acceptRa = "1"});
  TestLog t;
  ASSERT_TRUE(SetupIncusNetwork(core::Context::Background(), fake, t.log));
  EXPECT_THAT(changing(fake),
              ElementsAre("sudo incus network create vorlbr0 ipv4.address=10.0.4.1/24 ipv4.nat=false "
                          "ipv6.address=none dns.mode=managed",
                          kSetRaw, "sudo sysctl -w net.ipv4.conf.vorlbr0.route_localnet=1",
                          "sudo sysctl -w net.ipv6.conf.vorlbr0.accept_ra=0", HasSubstr("mktemp")));
  EXPECT_EQ(written(fake, kSysctlConfPath), SysctlConfig(true));
  EXPECT_THAT(
      t.Lines(true),
      ElementsAre("[STEP] Setup Incus network", "[DONE] Create vorlbr0", "[INFO] Fixing vorlbr0 raw.dnsmasq",
                  "[DONE] Set raw.dnsmasq", "[DONE] sysctl net.ipv4.conf.vorlbr0.route_localnet=1",
                  "[DONE] sysctl net.ipv6.conf.vorlbr0.accept_ra=0", "[DONE] Persist sysctl"));
}

TEST(SetupIncusNetwork, AnExistingBridgeIsCheckedAndItsDriftCorrected) {
  struct Case {
    std::string name;
    Bridge bridge;
    std::vector<std::string> changes;
    std::vector<std::string> info;
  };
  // Differences are treated in two ways. Another address or NAT setting is only reported, and the
  // list of changes stays empty. A wrong DNS mode, dnsmasq text or interface setting is corrected.
  // In the case with the interface settings the file is already right, so only live values are
  // set.
  const std::vector<Case> cases = {
      {"as set up",
       {},
       {},
       {"[INFO] vorlbr0 already exists, verifying config",
        "[INFO] /etc/sysctl.d/99-vorl.conf is up to date"}},
      {"other address and NAT: warned about only",
       {.address = "10.9.0.1/24", .nat = "true"},
       {},
       {"[INFO] vorlbr0 already exists, verifying config",
        "[INFO] Warning: vorlbr0 ipv4.address is 10.9.0.1/24, expected 10.0.4.1/24",
        "[INFO] Warning: vorlbr0 ipv4.nat is true, expected false",
        "[INFO] /etc/sysctl.d/99-vorl.conf is up to date"}},
      {"dns.mode none",
       {.dns = "none"},
       {"sudo incus network set vorlbr0 dns.mode=managed"},
       {"[INFO] vorlbr0 already exists, verifying config", "[INFO] Fixing vorlbr0 dns.mode: none -> managed",
        "[INFO] /etc/sysctl.d/99-vorl.conf is up to date"}},
      {"raw.dnsmasq edited by hand",
       {.raw = "port=0"},
       {kSetRaw},
       {"[INFO] vorlbr0 already exists, verifying config", "[INFO] Fixing vorlbr0 raw.dnsmasq",
        "[INFO] /etc/sysctl.d/99-vorl.conf is up to date"}},
      {"interface settings reset",
       {.routeLocalnet = "0", .acceptRa = "1"},
       {"sudo sysctl -w net.ipv4.conf.vorlbr0.route_localnet=1",
        "sudo sysctl -w net.ipv6.conf.vorlbr0.accept_ra=0"},
       {"[INFO] vorlbr0 already exists, verifying config",
        "[INFO] /etc/sysctl.d/99-vorl.conf is up to date"}},
      {"no IPv6 on the host",
       {.acceptRa = std::nullopt},
       {},
       {"[INFO] vorlbr0 already exists, verifying config",
        "[INFO] /etc/sysctl.d/99-vorl.conf is up to date"}},
  };
  for (const auto& c : cases) {
    FakeRemoteRunner fake;
    // The lookup of the bridge has no answer of its own and so succeeds, which is what takes the
    // step down the path for an existing bridge.
    scriptBridge(fake, c.bridge);
    TestLog t;
    ASSERT_TRUE(SetupIncusNetwork(core::Context::Background(), fake, t.log)) << c.name;
    EXPECT_EQ(changing(fake), c.changes) << c.name;
    std::vector<std::string> info;
    // Keeps only the information lines, since the changes are already compared through the
    // commands above.
    for (const auto& l : t.Lines(true))
      if (l.starts_with("[INFO]")) info.push_back(l);
    EXPECT_EQ(info, c.info) << c.name;
  }
}

// Live values already right, the file lost or left by an older run: the
// file is written whole all the same.
TEST(SetupIncusNetwork, RestoresTheSysctlFileWhenLiveValuesAreRight) {
  for (const std::string& file :
       {std::string(), std::string("# Vorl Server network settings\nnet.ipv4.ip_forward=1\n")}) {
    FakeRemoteRunner fake;
    // An empty string stands for a lost file and makes cat fail; the second text is an incomplete
    // file that cat does return.
    fake.On(kCatSysctl, file.empty() ? out("", "", 1) : out(file));
    // All live values are right with the default bridge, so the write can only come from the
    // comparison of the file.
    scriptBridge(fake, {});
    TestLog t;
    ASSERT_TRUE(SetupIncusNetwork(core::Context::Background(), fake, t.log));
    EXPECT_EQ(written(fake, kSysctlConfPath), SysctlConfig(true));
  }
}

TEST(SetupIncusNetwork, Errors) {
  struct Case {
    std::string command;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"sudo incus network create", "creating vorlbr0: exit code 1: Error: boom"},
      {"sudo incus network set vorlbr0 raw.dnsmasq", "setting vorlbr0 raw.dnsmasq: exit code 1: Error: boom"},
      {"sudo sysctl -w net.ipv4.conf.vorlbr0.route_localnet=1",
       "applying sysctl net.ipv4.conf.vorlbr0.route_localnet=1: exit code 1: Error: boom"},
      {"sudo sysctl -w net.ipv6.conf.vorlbr0.accept_ra=0",
       "applying sysctl net.ipv6.conf.vorlbr0.accept_ra=0: exit code 1: Error: boom"},
  };
  for (const auto& c : cases) {
    FakeRemoteRunner fake;
    fake.On(kNetworkShow, kNo);
    // A new bridge with wrong live values makes the step go through creation, the dnsmasq text and
    // both interface settings, so each command in the list is reached.
    scriptBridge(fake, {.raw = "", .routeLocalnet = "0", .acceptRa = "1"});
    fake.OnPrefix(c.command, out("", "Error: boom\n", 1));
    TestLog t;
    auto st = SetupIncusNetwork(core::Context::Background(), fake, t.log);
    ASSERT_FALSE(st) << c.command;
    EXPECT_EQ(st.error().message(), c.want);
  }
  FakeRemoteRunner fake;
  // The DNS mode needs a host of its own: the bridges in the loop report "managed", so the command
  // that corrects it does not run there.
  scriptBridge(fake, {.dns = "none"});
  fake.OnPrefix("sudo incus network set vorlbr0 dns.mode", out("", "Error: boom\n", 1));
  TestLog t;
  auto st = SetupIncusNetwork(core::Context::Background(), fake, t.log);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "setting vorlbr0 dns.mode=managed: exit code 1: Error: boom");
}

// ---- Profile --------------------------------------------------------------------

const std::string kProfileShow = "sudo sh -c 'incus profile show vorl 2>/dev/null'";
// Only the exit status of this probe counts, since all its output is thrown away.
const std::string kHasNic = "sudo sh -c 'incus profile device show vorl eth0 > /dev/null 2>&1'";
// The filters are given in the same command that adds the card, so it does not exist for a moment
// without them.
const std::string kAddNic =
    "sudo incus profile device add vorl eth0 nic network=vorlbr0 name=eth0 security.mac_filtering=true "
    "security.ipv4_filtering=true security.ipv6_filtering=true";

// Builds the read for one setting exactly as the step sends it; the fake compares whole commands,
// so a difference in the redirection or the quotes would leave the answer unused.
std::string getFilter(const std::string& key) {
  return "sudo sh -c 'incus profile device get vorl eth0 " + key + " 2>/dev/null'";
}

TEST(SetupIncusProfile, CreatesTheProfile) {
  FakeRemoteRunner fake;
  fake.On(kProfileShow, kNo);
  TestLog t;
  ASSERT_TRUE(SetupIncusProfile(core::Context::Background(), fake, t.log));
  // A new profile has no devices, so the step adds the card without first asking whether it is
  // there and without reading its filters.
  EXPECT_THAT(fake.Commands(), ElementsAre(kProfileShow, "sudo incus profile create vorl", kAddNic));
}

TEST(SetupIncusProfile, DriftedFiltersAreCorrected) {
  struct Case {
    std::string mac, ipv4, ipv6;
    std::vector<std::string> changes;
    std::vector<std::string> fixing;
  };
  // Only the exact text "true" is accepted: an empty value, "no" and "TRUE" are all set again.
  // Filters that are right are left alone, so one drifted value leads to one command.
  const std::vector<Case> cases = {
      {"true", "true", "true", {}, {}},
      {"true",
       "true",
       "false",
       {"sudo incus profile device set vorl eth0 security.ipv6_filtering=true"},
       {"[INFO] Fixing vorl profile eth0 security.ipv6_filtering: \"false\" -> \"true\""}},
      {"",
       "true",
       "true",
       {"sudo incus profile device set vorl eth0 security.mac_filtering=true"},
       {"[INFO] Fixing vorl profile eth0 security.mac_filtering: \"\" -> \"true\""}},
      {"false",
       "no",
       "TRUE",
       {"sudo incus profile device set vorl eth0 security.mac_filtering=true",
        "sudo incus profile device set vorl eth0 security.ipv4_filtering=true",
        "sudo incus profile device set vorl eth0 security.ipv6_filtering=true"},
       {"[INFO] Fixing vorl profile eth0 security.mac_filtering: \"false\" -> \"true\"",
        "[INFO] Fixing vorl profile eth0 security.ipv4_filtering: \"no\" -> \"true\"",
        "[INFO] Fixing vorl profile eth0 security.ipv6_filtering: \"TRUE\" -> \"true\""}},
  };
  for (const auto& c : cases) {
    FakeRemoteRunner fake;
    fake.On(getFilter("security.mac_filtering"), out(c.mac + "\n"));
    fake.On(getFilter("security.ipv4_filtering"), out(c.ipv4 + "\n"));
    fake.On(getFilter("security.ipv6_filtering"), out(c.ipv6 + "\n"));
    TestLog t;
    ASSERT_TRUE(SetupIncusProfile(core::Context::Background(), fake, t.log));
    // The messages put the old value in quotes, which keeps an unset filter visible as "" in the
    // log.
    EXPECT_EQ(changing(fake), c.changes) << c.mac << c.ipv4 << c.ipv6;
    std::vector<std::string> fixing;
    for (const auto& l : t.Lines(true))
      if (l.starts_with("[INFO] Fixing")) fixing.push_back(l);
    EXPECT_EQ(fixing, c.fixing);
  }
}

TEST(SetupIncusProfile, AProfileWithoutItsNicGetsIt) {
  FakeRemoteRunner fake;
  fake.On(kHasNic, kNo);
  TestLog t;
  ASSERT_TRUE(SetupIncusProfile(core::Context::Background(), fake, t.log));
  // After adding the card the step ends without reading the filters, since the add command has
  // just set all three.
  EXPECT_THAT(fake.Commands(), ElementsAre(kProfileShow, kHasNic, kAddNic));
}

TEST(SetupIncusProfile, Errors) {
  struct Case {
    bool exists;
    std::string command;
    std::string want;
  };
  const std::vector<Case> cases = {
      {false, "sudo incus profile create vorl", "creating vorl profile: exit code 1: Error: boom"},
      {false, "sudo incus profile device add vorl eth0",
       "adding eth0 to vorl profile: exit code 1: Error: boom"},
      {true, "sudo incus profile device set vorl eth0 security.ipv4_filtering",
       "setting vorl profile eth0 security.ipv4_filtering=true: exit code 1: Error: boom"},
  };
  for (const auto& c : cases) {
    FakeRemoteRunner fake;
    if (!c.exists) fake.On(kProfileShow, kNo);
    // Matters only for the existing profile. There the unscripted read of mac_filtering returns
    // nothing, so that filter is set first and succeeds, and the error then comes from
    // ipv4_filtering.
    fake.On(getFilter("security.ipv4_filtering"), out("false\n"));
    fake.OnPrefix(c.command, out("", "Error: boom\n", 1));
    TestLog t;
    auto st = SetupIncusProfile(core::Context::Background(), fake, t.log);
    ASSERT_FALSE(st) << c.command;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

// ---- Images ---------------------------------------------------------------------

TEST(DownloadIncusImages, FoundUnderEitherAliasOrDownloaded) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  const std::vector<remote::IncusBaseImage> images = remote::IncusBaseImages();
  struct Case {
    std::string name;
    std::map<std::string, ssh::CommandOutput> lookups;  // alias -> answer
    std::vector<std::string> downloads;
    std::vector<ImageFingerprint> want;
  };
  // The colon form of an alias is tried first and the dash form second, but the result is listed
  // under the colon form either way. Fingerprints come with and without a final newline and must
  // give the same value. Two fingerprints for one alias count as no answer, so the image is
  // downloaded although copies are there.
  const std::vector<Case> cases = {
      {"both present",
       {{"ubuntu:24.04", out(a + "\n")}, {"ubuntu:22.04", out(b + "\n")}},
       {},
       {{"ubuntu:24.04", a}, {"ubuntu:22.04", b}}},
      {"one under the dash form",
       {{"ubuntu:24.04", out("")}, {"ubuntu-24.04", out(a + "\n")}, {"ubuntu:22.04", out(b)}},
       {},
       {{"ubuntu:24.04", a}, {"ubuntu:22.04", b}}},
      {"two images carry the alias",
       {{"ubuntu:24.04", out(a + "\n" + c + "\n")}, {"ubuntu-24.04", out("")}, {"ubuntu:22.04", out(b)}},
       {"sudo incus image copy images:ubuntu/24.04 local: --alias 'ubuntu:24.04'"},
       {}},
  };
  for (const auto& cs : cases) {
    FakeRemoteRunner fake;
    for (const auto& [alias, answer] : cs.lookups)
      fake.On(remote::sudoWrap(ImageFingerprintCommand(alias)), answer);
    TestLog t;
    auto got = DownloadIncusImages(core::Context::Background(), fake, images, t.log, kNoLines);
    if (!cs.downloads.empty()) {
      // After the copy the alias is on one image only.
      ASSERT_FALSE(got) << cs.name;
      // The scripted lookup keeps returning two fingerprints after the copy, so the step still
      // cannot name one image and reports that instead of choosing.
      EXPECT_EQ(got.error().message(),
                "downloaded Ubuntu 24.04 LTS (Noble Numbat) but could not retrieve its fingerprint");
      // The list holds only the copy for 24.04, so the step did not go on to the second image
      // after the error.
      EXPECT_EQ(changing(fake), cs.downloads) << cs.name;
      continue;
    }
    ASSERT_TRUE(got) << cs.name << ": " << got.error().message();
    EXPECT_EQ(*got, cs.want) << cs.name;
    EXPECT_THAT(changing(fake), IsEmpty()) << cs.name;
    // The log shortens the fingerprint to its first 12 characters, while the returned value
    // compared above has all 64.
    EXPECT_THAT(
        t.Lines(true),
        Contains("[INFO] Ubuntu 24.04 LTS (Noble Numbat) already present (fingerprint: aaaaaaaaaaaa...)"));
  }
}

TEST(DownloadIncusImages, DownloadsAMissingImage) {
  const std::string a(64, 'a');
  FakeRemoteRunner fake;
  const std::string lookup = remote::sudoWrap(ImageFingerprintCommand("ubuntu:24.04"));
  // Good for one call only. The first lookup finds nothing, and the one after the copy falls
  // through to the next answer with the fingerprint. The dash form is not scripted and returns
  // empty output, so it counts as not found too.
  fake.On(lookup, out(""), 1);
  fake.On(lookup, out(a + "\n"));
  fake.OnPrefix("sudo incus image copy", out("Image copied successfully!\n"));
  TestLog t;
  std::vector<std::string> lines;
  // Passes just the first base image, so the log and the result can be compared in full.
  auto got = DownloadIncusImages(core::Context::Background(), fake, {remote::IncusBaseImages()[0]}, t.log,
                                 [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(got) << got.error().message();
  // The fingerprint comes from the second lookup and not from the output of the copy command,
  // which holds only a message.
  EXPECT_THAT(*got, ElementsAre(ImageFingerprint{"ubuntu:24.04", a}));
  EXPECT_THAT(lines, ElementsAre("Image copied successfully!"));
  EXPECT_THAT(t.Lines(true), ElementsAre("[STEP] Download vorl base image",
                                         "[INFO] Downloading Ubuntu 24.04 LTS (Noble Numbat)...",
                                         "[DONE] Download Ubuntu 24.04 LTS (Noble Numbat)"));
}

TEST(DownloadIncusImages, Errors) {
  FakeRemoteRunner fake;
  fake.OnPrefix("sudo incus image copy", out("", "Error: not found\n", 1));
  TestLog t;
  // No lookup is scripted, so both base images count as missing. The copy of the first one fails
  // and must be the only change, which shows that the second is not tried.
  auto got =
      DownloadIncusImages(core::Context::Background(), fake, remote::IncusBaseImages(), t.log, kNoLines);
  ASSERT_FALSE(got);
  // As with the package install, the message has the exit code but not the stderr text of the
  // command.
  EXPECT_EQ(got.error().message(), "downloading Ubuntu 24.04 LTS (Noble Numbat): exit code 1");
  EXPECT_THAT(changing(fake), ElementsAre(HasSubstr("images:ubuntu/24.04")));
}

}  // namespace
}  // namespace vorl::steps
