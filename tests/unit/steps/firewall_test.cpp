// The firewall steps: the before.rules texts byte for byte (on UFW's stock
// file and on files without its landmarks), rewriting that is stable run
// after run, the test input that lets iptables-restore check a file that
// uses UFW's own chains, and, on the recording fake, which rules are added
// or skipped, when the port 22 redirect is refused, and the error texts.
#include "steps/firewall.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/strings.h"
#include "support/fake_remote_runner.h"
#include "support/sshd.h"

namespace vorl::steps {
namespace {

using sshtest::FakeCall;
using sshtest::FakeRemoteRunner;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Reads the fixture from the source tree through VORL_SOURCE_DIR, so the working directory does
// not matter. It uses EXPECT because gtest's ASSERT macros return without a value and cannot stand
// in a function that returns a string. A missing file is therefore recorded as a failure and the
// caller goes on with an empty text.
std::string stockRules() {
  auto text = sshtest::ReadText(std::string(VORL_SOURCE_DIR) + "/tests/unit/steps/testdata/ufw-before.rules");
  EXPECT_TRUE(text) << "fixture missing";
  return text.value_or("");
}

// Counts plain substring matches, not whole lines, moving one character past each hit so that
// overlapping matches count too: "aaa" holds "aa" twice. Callers put the newline into the search
// text when a line must end there.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const std::string kNatPublic =
    "*nat\n"
    ":PREROUTING ACCEPT [0:0]\n"
    ":POSTROUTING ACCEPT [0:0]\n"
    "-A PREROUTING -s 10.0.4.0/24 -d 192.30.252.0/22 -p tcp --dport 22 -j RETURN\n"
    "-A PREROUTING -s 10.0.4.0/24 -d 185.199.108.0/22 -p tcp --dport 22 -j RETURN\n"
    "-A PREROUTING -s 10.0.4.0/24 -d 140.82.112.0/20 -p tcp --dport 22 -j RETURN\n"
    "-A PREROUTING -s 10.0.4.0/24 -d 143.55.64.0/20 -p tcp --dport 22 -j RETURN\n"
    "-A PREROUTING -s 10.0.4.0/24 -d 10.0.4.1 -p tcp --dport 31225 -j DNAT --to-destination "
    "127.0.0.1:31225\n"
    "-A PREROUTING -s 10.0.4.0/24 -p tcp -j REDIRECT --to-ports 3128\n"
    "-A PREROUTING -s 10.0.4.0/24 -p udp --dport 53 -j REDIRECT --to-ports 5353\n"
    "-A PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2200\n"
    "-A POSTROUTING -s 10.0.4.0/24 -d 192.30.252.0/22 -p tcp --dport 22 -j MASQUERADE\n"
    "-A POSTROUTING -s 10.0.4.0/24 -d 185.199.108.0/22 -p tcp --dport 22 -j MASQUERADE\n"
    "-A POSTROUTING -s 10.0.4.0/24 -d 140.82.112.0/20 -p tcp --dport 22 -j MASQUERADE\n"
    "-A POSTROUTING -s 10.0.4.0/24 -d 143.55.64.0/20 -p tcp --dport 22 -j MASQUERADE\n"
    "COMMIT\n";
const std::string kRedirectLine = "-A PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2200\n";

// Works on its own copy, so the shared constant stays whole. If the two constants drift apart,
// find gives npos and erase throws std::out_of_range, which fails the test instead of comparing
// against an unchanged block.
std::string withoutRedirect(std::string block) {
  block.erase(block.find(kRedirectLine), kRedirectLine.size());
  return block;
}

// The block without the redirect is derived by deleting one line from the full one, so a match
// also proves that mode and flag change nothing else. The case {CI, true} is the one where the
// mode overrules the flag; Tailscale behaves like Public.
TEST(FirewallText, NatBlockHasTheRedirectOnlyWhenAskedAndNeverInCi) {
  struct Case {
    Mode mode;
    bool redirect;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Mode::Public, true, kNatPublic},
      {Mode::Tailscale, true, kNatPublic},
      {Mode::Public, false, withoutRedirect(kNatPublic)},
      {Mode::CI, true, withoutRedirect(kNatPublic)},
      {Mode::CI, false, withoutRedirect(kNatPublic)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(buildNATBlock(c.mode, c.redirect), c.want) << ModeName(c.mode) << c.redirect;
}

// The rule for established connections comes first so that replies pass, then the same four port
// 22 ranges as in the nat block. The DROP has to be last: it matches the whole subnet, and an
// ACCEPT after it would have no effect.
TEST(FirewallText, ForwardBlock) {
  EXPECT_EQ(buildForwardBlock(),
            "-A ufw-before-forward -s 10.0.4.0/24 -m state --state ESTABLISHED,RELATED -j ACCEPT\n"
            "-A ufw-before-forward -s 10.0.4.0/24 -d 192.30.252.0/22 -p tcp --dport 22 -j ACCEPT\n"
            "-A ufw-before-forward -s 10.0.4.0/24 -d 185.199.108.0/22 -p tcp --dport 22 -j ACCEPT\n"
            "-A ufw-before-forward -s 10.0.4.0/24 -d 140.82.112.0/20 -p tcp --dport 22 -j ACCEPT\n"
            "-A ufw-before-forward -s 10.0.4.0/24 -d 143.55.64.0/20 -p tcp --dport 22 -j ACCEPT\n"
            "-A ufw-before-forward -s 10.0.4.0/24 -j DROP\n");
}

TEST(FirewallText, StockBeforeRulesGetsBothSectionsAtUfwsLandmarks) {
  const std::string stock = stockRules();
  const std::string got = buildBeforeRules(stock, Mode::Public, true);

  // The expected text is the stock file plus two insertions, so the comparison also shows that
  // each other byte of the file is kept.
  std::string want = stock;
  const std::string decl = ":ufw-before-forward - [0:0]\n";
  // The forward rules go directly after the chain's declaration, because iptables-restore refuses
  // a rule for a chain that has not been declared yet.
  want.insert(want.find(decl) + decl.size(),
              "# BEGIN VORL FORWARD RULES\n" + buildForwardBlock() + "# END VORL FORWARD RULES\n");
  // Searching with a newline on both sides finds *filter only as a whole line. The + 1 steps over
  // the leading newline, so the nat section starts on a line of its own right before *filter, with
  // one empty line between them.
  want.insert(want.find("\n*filter\n") + 1,
              "# BEGIN VORL NAT RULES\n" + kNatPublic + "# END VORL NAT RULES\n\n");
  EXPECT_EQ(got, want);
  // The detector must tell three texts apart: a section with the redirect, a file with no section
  // at all, and a section written without the redirect. The last one matters because
  // WriteUFWBeforeRules relies on it to decide whether to keep the line.
  EXPECT_TRUE(beforeRulesHaveSshRedirect(got));
  EXPECT_FALSE(beforeRulesHaveSshRedirect(stock));
  EXPECT_FALSE(beforeRulesHaveSshRedirect(buildBeforeRules(stock, Mode::Public, false)));
}

// Builds each text twice and expects the second pass to return its input unchanged. Without that,
// the step would rewrite the file on each run and could pile up sections or empty lines.
TEST(FirewallText, RewritingIsStableAndKeepsOneSectionOfEachKind) {
  const std::string stock = stockRules();
  struct Case {
    std::string name;
    std::string text;
  };
  // Each text puts the sections in a different place or gives them different neighbours, such as a
  // last line without a newline or an empty line right after the declaration. Those joins are
  // where a second pass could add or lose a newline.
  const std::vector<Case> cases = {
      {"stock", stock},
      {"no trailing newline", stock.substr(0, stock.size() - 1)},
      {"no *filter", "# only comments\n"},
      {"empty", ""},
      {"filter without the forward declaration", "*filter\n:ufw-before-input - [0:0]\nCOMMIT\n"},
      {"blank line after the declaration", "*filter\n:ufw-before-forward - [0:0]\n\nCOMMIT\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool redirect : {false, true}) {
      const std::string once = buildBeforeRules(c.text, Mode::Public, redirect);
      EXPECT_EQ(buildBeforeRules(once, Mode::Public, redirect), once);
      EXPECT_EQ(count(once, "# BEGIN VORL NAT RULES\n"), 1u);
      EXPECT_EQ(count(once, "# END VORL NAT RULES\n"), 1u);
      // The nat table brings exactly one COMMIT of its own, so "empty" goes from 0 to 1 and the
      // text without the forward declaration from 1 to 2. Adding a newline to both sides lets a
      // final COMMIT count even when the text ends without one.
      EXPECT_EQ(count(once + "\n", "COMMIT\n"), count(c.text + "\n", "COMMIT\n") + 1);
    }
    // Switching the redirect on and off again gives back the first text.
    const std::string off = buildBeforeRules(c.text, Mode::Public, false);
    // The comparison starts from a text that already has its sections, not from the raw input,
    // because the raw input has none to go back to.
    EXPECT_EQ(buildBeforeRules(buildBeforeRules(off, Mode::Public, true), Mode::Public, false), off);
  }
}

// Runs in CI mode with the redirect asked for, so the expected nat block is the one without it.
// The cases fix where each section goes when a landmark is absent or is the first thing in the
// file.
TEST(FirewallText, FilesWithoutUfwsLandmarks) {
  // Ends without a newline, unlike fwd below, because the cases follow it either with one newline
  // at the end of the file or with two before *filter.
  const std::string nat = "# BEGIN VORL NAT RULES\n" + withoutRedirect(kNatPublic) + "# END VORL NAT RULES";
  const std::string fwd = "# BEGIN VORL FORWARD RULES\n" + buildForwardBlock() + "# END VORL FORWARD RULES\n";
  struct Case {
    std::string name, text, want;
  };
  // In the second text the forward rules must land before the first COMMIT, which closes *filter,
  // and not before the second, which closes *mangle. In the third *filter is the very first line,
  // so the nat section becomes the start of the file. With no *filter at all there is no table
  // that could hold forward rules, and only nat is written.
  const std::vector<Case> cases = {
      {"no *filter: nat appended after an empty line, no forward section", "# custom\n",
       "# custom\n\n" + nat + "\n"},
      {"no declaration: forward rules before the filter table's last COMMIT",
       "*filter\n-A INPUT -j ACCEPT\nCOMMIT\n*mangle\nCOMMIT\n",
       nat + "\n\n*filter\n-A INPUT -j ACCEPT\n" + fwd + "COMMIT\n*mangle\nCOMMIT\n"},
      {"declaration comes first", "*filter\n:ufw-before-forward - [0:0]\nCOMMIT\n",
       nat + "\n\n*filter\n:ufw-before-forward - [0:0]\n" + fwd + "COMMIT\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildBeforeRules(c.text, Mode::CI, true), c.want) << c.name;
}

TEST(FirewallText, SectionsAreReplacedNotAddedTo) {
  // A section as an older run left it, indented markers and all.
  const std::string old =
      "  # BEGIN VORL NAT RULES\n*nat\n-A PREROUTING -j OLD\nCOMMIT\n# END VORL NAT RULES  \n\n*filter\n"
      ":ufw-before-forward - [0:0]\n# BEGIN VORL FORWARD RULES\n-A ufw-before-forward -j OLD\n"
      "# END VORL FORWARD RULES\nCOMMIT\n";
  // Both old sections contain a rule named OLD, so the absence of that word shows that both were
  // replaced.
  const std::string got = buildBeforeRules(old, Mode::Public, false);
  EXPECT_THAT(got, Not(HasSubstr("OLD")));
  // The result must equal what a file without any sections gives. That covers the markers with
  // spaces around them and also the empty line behind the old nat section, which must not be
  // doubled.
  EXPECT_EQ(got, buildBeforeRules("*filter\n:ufw-before-forward - [0:0]\nCOMMIT\n", Mode::Public, false));
}

// Checks the text given to iptables-restore for a trial load, where chains that UFW would have
// created beforehand must be declared in the input itself.
TEST(FirewallText, TestInputDeclaresTheUfwChainsTheFileUsesButDoesNotDeclare) {
  const std::string stock = stockRules();
  const std::string input = beforeRulesTestInput(buildBeforeRules(stock, Mode::Public, true));
  // ufw-logging-deny is created by UFW before it loads the file.
  EXPECT_THAT(input, HasSubstr("*filter\n:ufw-logging-deny - [0:0]\n:ufw-before-input - [0:0]\n"));
  EXPECT_EQ(count(input, ":ufw-before-forward - [0:0]"), 1u) << "declared chains are not declared again";
  // The leading colon limits the count to declarations; rules that jump to the chain mention it
  // without one.
  EXPECT_EQ(count(input, ":ufw-logging-deny"), 1u);
  // Only declarations are added; the nat table is left as it is.
  std::string back = input;
  // Taking out that single line must give back the file's text exactly, so any other addition or
  // change makes the comparison fail.
  back.erase(back.find(":ufw-logging-deny - [0:0]\n"), std::string(":ufw-logging-deny - [0:0]\n").size());
  EXPECT_EQ(back, buildBeforeRules(stock, Mode::Public, true));

  // ufw-x is found as the chain a rule is added to and ufw-y as a jump target. INPUT and DROP are
  // built into iptables and get no declaration.
  EXPECT_EQ(beforeRulesTestInput("*filter\n-A ufw-x -j ufw-y\n-A INPUT -j DROP\nCOMMIT\n"),
            "*filter\n:ufw-x - [0:0]\n:ufw-y - [0:0]\n-A ufw-x -j ufw-y\n-A INPUT -j DROP\nCOMMIT\n");
}

// ---- Steps on the recording fake ------------------------------------------------------

ssh::CommandOutput answer(int exitCode, std::string out = "", std::string err = "") {
  // The exit code is the first parameter, so answer(1) is enough for a failed check. The
  // designated fields have to follow the order in which CommandOutput declares them.
  return {.Stdout = std::move(out), .Stderr = std::move(err), .ExitCode = exitCode};
}

// A host on which every rule check fails (nothing is there yet).
void freshHost(FakeRemoteRunner& f) {
  // Two prefixes are needed because "-t nat" stands before "-C" in the nat checks. The commands
  // that add rules match neither and get the fake's default, which is success.
  f.OnPrefix("sudo iptables -t nat -C ", answer(1));
  f.OnPrefix("sudo iptables -C ", answer(1));
}

// Drops only the checks, so everything else the step ran is returned, including commands that are
// not iptables calls. A test that compares the size therefore notices extra commands too.
std::vector<std::string> adds(const FakeRemoteRunner& f) {
  std::vector<std::string> out;
  for (const auto& c : f.Commands())
    if (c.find(" -C ") == std::string::npos) out.push_back(c);
  return out;
}

// The 17 commands are 4 RETURN rules, 1 DNAT, the redirect to 3128, 6 FORWARD rules, the DNS
// redirect and 4 MASQUERADE rules. The indexes below pick the borders of those groups: 0, 4, 5, 6,
// 11, 12 and 16.
TEST(SetupIptables, AddsEveryMissingRuleInOrderButNeverTheSshRedirect) {
  FakeRemoteRunner f;
  freshHost(f);
  remote::Logger log;
  ASSERT_TRUE(SetupIptables(core::Context::Background(), f, log));
  const std::vector<std::string> got = adds(f);
  ASSERT_EQ(got.size(), 17u);
  EXPECT_EQ(
      got[0],
      "sudo iptables -t nat -I PREROUTING -s 10.0.4.0/24 -d 192.30.252.0/22 -p tcp --dport 22 -j RETURN");
  // RETURN and DNAT use -I, which puts a rule at the head of the chain, so they come before a
  // catch-all that is already there. The catch-all itself is appended with -A.
  EXPECT_EQ(got[4],
            "sudo iptables -t nat -I PREROUTING -s 10.0.4.0/24 -d 10.0.4.1 -p tcp --dport 31225 -j DNAT "
            "--to-destination 127.0.0.1:31225");
  EXPECT_EQ(got[5], "sudo iptables -t nat -A PREROUTING -s 10.0.4.0/24 -p tcp -j REDIRECT --to-ports 3128");
  EXPECT_EQ(got[6], "sudo iptables -A FORWARD -s 10.0.4.0/24 -m state --state ESTABLISHED,RELATED -j ACCEPT");
  EXPECT_EQ(got[11], "sudo iptables -A FORWARD -s 10.0.4.0/24 -j DROP");
  EXPECT_EQ(
      got[12],
      "sudo iptables -t nat -A PREROUTING -s 10.0.4.0/24 -p udp --dport 53 -j REDIRECT --to-ports 5353");
  EXPECT_EQ(
      got[16],
      "sudo iptables -t nat -A POSTROUTING -s 10.0.4.0/24 -d 143.55.64.0/20 -p tcp --dport 22 -j MASQUERADE");
  // Looks through all commands, so the port 22 redirect is not even checked for here;
  // SetupSshRedirect adds it once the gateway serves.
  EXPECT_THAT(f.Commands(), Not(Contains(HasSubstr("--to-ports 2200"))));
  // Each nat rule is checked in its own chain before it is added.
  EXPECT_THAT(f.Commands(),
              Contains("sudo iptables -t nat -C POSTROUTING -s 10.0.4.0/24 -d 143.55.64.0/20 -p tcp "
                       "--dport 22 -j MASQUERADE"));
}

TEST(SetupIptables, PresentRulesAreNotAddedAgain) {
  struct Case {
    std::string name;
    std::function<void(FakeRemoteRunner&)> setup;
    size_t adds;
  };
  // In the second case the FORWARD checks fail but the other checks succeed, so finding a rule in
  // ufw-before-forward is enough to skip it. In the third the prefix covers both filter chains but
  // not the nat checks, which have "-t nat" before "-C", so just the 6 filter rules are added.
  const std::vector<Case> cases = {
      {"everything present", [](FakeRemoteRunner&) {}, 0},
      {"filter rules loaded by UFW into ufw-before-forward",
       [](FakeRemoteRunner& f) { f.OnPrefix("sudo iptables -C FORWARD ", answer(1)); }, 0},
      {"filter rules nowhere", [](FakeRemoteRunner& f) { f.OnPrefix("sudo iptables -C ", answer(1)); }, 6},
  };
  for (const auto& c : cases) {
    FakeRemoteRunner f;  // checks answer 0 unless told otherwise
    c.setup(f);
    remote::Logger log;
    ASSERT_TRUE(SetupIptables(core::Context::Background(), f, log)) << c.name;
    EXPECT_EQ(adds(f).size(), c.adds) << c.name;
  }
}

TEST(SetupIptables, StopsAtTheFirstFailedAdd) {
  FakeRemoteRunner f;
  freshHost(f);
  f.OnPrefix("sudo iptables -t nat -I PREROUTING -s 10.0.4.0/24 -d 185.199.108.0/22",
             answer(4, "", "iptables: No chain/target/match by that name.\n"));
  remote::Logger log;
  auto st = SetupIptables(core::Context::Background(), f, log);
  ASSERT_FALSE(st);
  // The message names the range and the exit code but leaves out the text from stderr. The count
  // of 2 below is the first range, which succeeds, plus the failed attempt itself.
  EXPECT_EQ(st.error().message(), "adding NAT RETURN rule for 185.199.108.0/22: exit code 4");
  EXPECT_EQ(adds(f).size(), 2u);
}

// A host whose before.rules is UFW's stock file; `redirectLive` says whether
// the kernel already has the port 22 redirect.
void ufwHost(FakeRemoteRunner& f, const std::string& rules, bool redirectLive) {
  // An IPv4-only host: the IPv6 side is the simulated host's business.
  f.On("sudo sh -c 'command -v ip6tables >/dev/null'", answer(1));
  // iptables -C exits with 0 when the rule exists and 1 when it does not. The fake uses the first
  // rule that matches, so a test that needs another answer has to register it before calling
  // ufwHost.
  f.On("sudo iptables -t nat -C PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2200",
       answer(redirectLive ? 0 : 1));
  f.On("sudo cat '/etc/ufw/before.rules'", answer(0, rules));
}

// What was installed as before.rules (the content sent to the write command).
std::optional<std::string> installed(const FakeRemoteRunner& f) {
  // The trial load by iptables-restore also receives text on stdin, so the search for mktemp is
  // what singles out the write. A write that was answered with an error is returned as well.
  for (const auto& c : f.Calls())
    if (c.kind == FakeCall::Kind::RunStreamWithStdin && c.command.find("mktemp") != std::string::npos)
      return c.input;
  return std::nullopt;
}

TEST(WriteUFWBeforeRules, ValidatesThenReplacesByRename) {
  const std::string stock = stockRules();
  FakeRemoteRunner f;
  ufwHost(f, stock, false);
  remote::Logger log;
  ASSERT_TRUE(WriteUFWBeforeRules(core::Context::Background(), f, log, Mode::Public));

  std::vector<FakeCall> stdinCalls;
  for (const auto& c : f.Calls())
    if (c.kind == FakeCall::Kind::RunStreamWithStdin) stdinCalls.push_back(c);
  // Exactly two commands get text on stdin, the trial load and then the write. In the other order
  // a file that iptables-restore refuses would already be in place.
  ASSERT_EQ(stdinCalls.size(), 2u);
  EXPECT_EQ(stdinCalls[0].command, "sudo iptables-restore --test");
  // The trial load gets the text with the extra chain declarations, while the write below gets it
  // without them. Installing the test input would leave those declarations in UFW's file.
  EXPECT_EQ(stdinCalls[0].input, beforeRulesTestInput(buildBeforeRules(stock, Mode::Public, false)));
  // The temporary file lies in the same directory as the target, because mv is a plain rename only
  // within one file system. With a rename, a reader sees the old or the new file and not a
  // half-written one.
  EXPECT_THAT(stdinCalls[1].command, HasSubstr("/etc/ufw/.vorl-write.XXXXXXXXXX"));
  EXPECT_THAT(stdinCalls[1].command, HasSubstr("chmod 640"));
  EXPECT_THAT(stdinCalls[1].command, HasSubstr("mv -fT"));
  EXPECT_EQ(stdinCalls[1].input, buildBeforeRules(stock, Mode::Public, false));
  EXPECT_THAT(f.Commands(), Not(Contains(HasSubstr("/tmp/"))));
}

TEST(WriteUFWBeforeRules, KeepsTheRedirectOnceItExistsAndDropsItInCi) {
  const std::string stock = stockRules();
  struct Case {
    std::string name;
    Mode mode;
    std::string current;
    bool live;
    bool wantRedirect;
  };
  // A live rule or a line in the file is each enough to keep the redirect, so rerunning the step
  // does not take it away from a working host. Mode ci overrules both, as the last case has it in
  // both places and must lose it.
  const std::vector<Case> cases = {
      {"fresh host", Mode::Public, stock, false, false},
      {"live redirect", Mode::Tailscale, stock, true, true},
      {"redirect in the file only (UFW not enabled, host rebooted)", Mode::Public,
       buildBeforeRules(stock, Mode::Public, true), false, true},
      {"ci never has it", Mode::CI, buildBeforeRules(stock, Mode::Public, true), true, false},
  };
  for (const auto& c : cases) {
    FakeRemoteRunner f;
    ufwHost(f, c.current, c.live);
    remote::Logger log;
    ASSERT_TRUE(WriteUFWBeforeRules(core::Context::Background(), f, log, c.mode)) << c.name;
    // When nothing was written the current file stays as it is, so that text is judged instead.
    // The case with the redirect only in the file depends on this, since its content is already
    // what the step would write.
    const std::string result = installed(f).value_or(c.current);
    EXPECT_EQ(beforeRulesHaveSshRedirect(result), c.wantRedirect) << c.name;
  }
}

TEST(WriteUFWBeforeRules, AnUpToDateFileIsNotWritten) {
  const std::string stock = stockRules();
  FakeRemoteRunner f;
  ufwHost(f, buildBeforeRules(stock, Mode::Public, false), false);
  remote::Logger log;
  ASSERT_TRUE(WriteUFWBeforeRules(core::Context::Background(), f, log, Mode::Public));
  // Forbids any command with stdin, so an unchanged file skips the trial load as well as the
  // write.
  for (const auto& c : f.Calls()) EXPECT_NE(c.kind, FakeCall::Kind::RunStreamWithStdin) << c.command;
}

TEST(WriteUFWBeforeRules, Errors) {
  const std::string stock = stockRules();
  struct Case {
    std::string name;
    std::function<void(FakeRemoteRunner&)> setup;
    std::string want;
  };
  // The expected messages show the layers: what the step was doing, the exit code, and the
  // command's output without its final newline. The file without a filter table is refused before
  // anything is installed, although buildBeforeRules accepts such a text.
  const std::vector<Case> cases = {
      {"unreadable file",
       [](FakeRemoteRunner& f) {
         f.On("sudo cat '/etc/ufw/before.rules'",
              answer(1, "", "cat: /etc/ufw/before.rules: No such file or directory\n"));
       },
       "reading /etc/ufw/before.rules: cat /etc/ufw/before.rules: exit code 1: cat: /etc/ufw/before.rules: "
       "No "
       "such file or directory"},
      {"no filter table",
       [](FakeRemoteRunner& f) { f.On("sudo cat '/etc/ufw/before.rules'", answer(0, "# x\n")); },
       "/etc/ufw/before.rules has no filter table to hold the forward rules"},
      {"rejected by iptables-restore, pointing at the line it refused",
       [&](FakeRemoteRunner& f) {
         // The line number counts lines of the test input, not of the file.
         f.On("sudo iptables -t nat -C PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2200", answer(1));
         // The position is computed from the same text the step sends. With the stock file that
         // text has one more line than the file to install, the declaration of ufw-logging-deny,
         // so lines after it sit one further down.
         const std::vector<std::string> input =
             core::Lines(beforeRulesTestInput(buildBeforeRules(stock, Mode::Public, false)));
         const auto refused = std::find(input.begin(), input.end(), "-A ufw-not-local -j DROP");
         f.On("sudo iptables-restore --test",
              answer(2, fmt::format("iptables-restore v1.8.9 (legacy): Couldn't load target `DROP'\n\nError "
                                    "occurred at line: {}\nTry `iptables-restore -h' or 'iptables-restore "
                                    "--help' for more information.\n",
                                    refused - input.begin() + 1)));
       },
       "validating before.rules: exit code 2: iptables-restore v1.8.9 (legacy): Couldn't load target `DROP' "
       "at "
       "line \"-A ufw-not-local -j DROP\""},
      {"install fails",
       [](FakeRemoteRunner& f) { f.OnContains("mktemp", answer(1, "", "mv: cannot move\n")); },
       "installing before.rules: exit code 1: mv: cannot move"},
  };
  for (const auto& c : cases) {
    FakeRemoteRunner f;
    c.setup(f);
    f.On("sudo cat '/etc/ufw/before.rules'", answer(0, stock));  // after the case's own rule
    remote::Logger log;
    auto st = WriteUFWBeforeRules(core::Context::Background(), f, log, Mode::Public);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    // In that case the write command did run and only its answer was a failure, so installed()
    // still finds its content.
    if (c.name != "install fails") {
      EXPECT_EQ(installed(f), std::nullopt) << c.name;
    }
  }
}

// Answers the gateway checks.
void gateway(FakeRemoteRunner& f, bool listening, bool auth) {
  // Both probes are scripted by exit status alone, with empty output, so the status is what the
  // step goes by.
  f.OnContains("ss -tlnp", answer(listening ? 0 : 1));
  f.OnContains("/usr/local/lib/vorl/vorl-auth vorl", answer(auth ? 0 : 1));
}

TEST(SetupSshRedirect, RefusesUnlessTheGatewayServes) {
  struct Case {
    bool listening, auth;
    std::string want;
  };
  // Covers the three combinations in which at least one probe fails; the one with both succeeding
  // is in the next test. Redirecting port 22 to a gateway that does not answer would cut off SSH
  // logins on that port.
  const std::vector<Case> cases = {
      {false, true,
       "SSH gateway not serving (sshd=false, auth=true) — refusing to redirect port 22 to 2200; vorl-sshd "
       "must be "
       "listening on port 2200 and vorl-auth must return keys"},
      {true, false,
       "SSH gateway not serving (sshd=true, auth=false) — refusing to redirect port 22 to 2200; vorl-sshd "
       "must be "
       "listening on port 2200 and vorl-auth must return keys"},
      {false, false,
       "SSH gateway not serving (sshd=false, auth=false) — refusing to redirect port 22 to 2200; vorl-sshd "
       "must "
       "be listening on port 2200 and vorl-auth must return keys"},
  };
  for (const auto& c : cases) {
    FakeRemoteRunner f;
    ufwHost(f, stockRules(), false);
    gateway(f, c.listening, c.auth);
    remote::Logger log;
    auto st = SetupSshRedirect(core::Context::Background(), f, log, Mode::Public);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // A refusal must leave both places alone, the live nat table and before.rules, or the redirect
    // could still appear when UFW next loads the file.
    EXPECT_THAT(f.Commands(), Not(Contains(HasSubstr("-A PREROUTING"))));
    EXPECT_EQ(installed(f), std::nullopt);
  }
}

TEST(SetupSshRedirect, AddsTheLiveRuleAndItsLineOnceTheGatewayServes) {
  const std::string stock = stockRules();
  // This is the file as WriteUFWBeforeRules leaves it on a host without the redirect, so the
  // expected write differs from it by the one redirect line.
  const std::string persisted = buildBeforeRules(stock, Mode::Public, false);
  FakeRemoteRunner f;
  ufwHost(f, persisted, false);
  gateway(f, true, true);
  remote::Logger log;
  ASSERT_TRUE(SetupSshRedirect(core::Context::Background(), f, log, Mode::Public));
  EXPECT_THAT(f.Commands(),
              Contains("sudo iptables -t nat -A PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2200"));
  EXPECT_EQ(installed(f), buildBeforeRules(stock, Mode::Public, true));

  // Already done: nothing is added or written.
  FakeRemoteRunner again;
  ufwHost(again, buildBeforeRules(stock, Mode::Public, true), true);
  gateway(again, true, true);
  ASSERT_TRUE(SetupSshRedirect(core::Context::Background(), again, log, Mode::Public));
  EXPECT_THAT(again.Commands(), Not(Contains(HasSubstr("-A PREROUTING"))));
  EXPECT_EQ(installed(again), std::nullopt);

  // In mode ci nothing is checked or changed.
  FakeRemoteRunner ci;
  ASSERT_TRUE(SetupSshRedirect(core::Context::Background(), ci, log, Mode::CI));
  EXPECT_THAT(ci.Commands(), IsEmpty());
}

TEST(SetupUFW, RulesByMode) {
  // DHCP on port 67 has no source address because a client asking for a lease does not have one
  // yet. The other three ports are limited to the subnet and are the ones the nat rules send its
  // traffic to: 5353, 3128 and 31225.
  const std::vector<std::string> bridge = {
      "sudo ufw allow in on vorlbr0 to any port 67 proto udp",
      "sudo ufw allow in on vorlbr0 from 10.0.4.0/24 to any port 5353 proto udp",
      "sudo ufw allow in on vorlbr0 from 10.0.4.0/24 to any port 3128 proto tcp",
      "sudo ufw allow in on vorlbr0 from 10.0.4.0/24 to any port 31225 proto tcp",
  };
  struct Case {
    Mode mode;
    // With 0 no extra port is opened, and 22 adds nothing because its limit rule is already there.
    // Another value such as 2222 gets a second limit rule after the one for 22.
    int sshPort;
    std::vector<std::string> extra;
  };
  // Port 22 is open (rate-limited) in every mode, and so is another port
  // the install came in on.
  const std::vector<Case> cases = {
      {Mode::Public,
       0,
       {"sudo ufw allow 2200", "sudo ufw allow 80", "sudo ufw allow 443", "sudo ufw limit 22/tcp"}},
      {Mode::CI, 0, {"sudo ufw limit 22/tcp"}},
      {Mode::CI, 22, {"sudo ufw limit 22/tcp"}},
      {Mode::CI, 2222, {"sudo ufw limit 22/tcp", "sudo ufw limit 2222/tcp"}},
      {Mode::Tailscale, 0, {"sudo ufw limit 22/tcp"}},
      {Mode::Public,
       2022,
       {"sudo ufw allow 2200", "sudo ufw allow 80", "sudo ufw allow 443", "sudo ufw limit 22/tcp",
        "sudo ufw limit 2022/tcp"}},
  };
  for (const auto& c : cases) {
    FakeRemoteRunner f;
    ufwHost(f, stockRules(), true);
    remote::Logger log;
    ASSERT_TRUE(SetupUFW(core::Context::Background(), f, log, c.mode, c.sshPort)) << ModeName(c.mode);
    std::vector<std::string> want = bridge;
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    // The default policy and the enable come last, and the whole list is compared in order, so an
    // allow rule that moves behind them fails the test.
    want.push_back("sudo ufw default deny incoming");
    want.push_back("sudo ufw --force enable");
    std::vector<std::string> got;
    for (const auto& cmd : f.Commands())
      if (cmd.starts_with("sudo ufw ")) got.push_back(cmd);
    EXPECT_EQ(got, want) << ModeName(c.mode);
  }
}

// Whether or not port 22 is redirected yet, UFW opens it before it
// denies the rest: until the hand-over the system sshd is the way in.
TEST(SetupUFW, OpensPort22BeforeDenyingTheRest) {
  struct Case {
    Mode mode;
    bool live;
    bool inFile;
  };
  const std::vector<Case> cases = {
      {Mode::Public, false, false}, {Mode::Tailscale, false, false}, {Mode::Public, true, false},
      {Mode::Public, false, true},  {Mode::CI, false, false},
  };
  const std::string stock = stockRules();
  for (const auto& c : cases) {
    FakeRemoteRunner f;
    ufwHost(f, c.inFile ? buildBeforeRules(stock, c.mode, true) : stock, c.live);
    remote::Logger log;
    ASSERT_TRUE(SetupUFW(core::Context::Background(), f, log, c.mode))
        << ModeName(c.mode) << c.live << c.inFile;
    const std::vector<std::string> cmds = f.Commands();
    const auto open = std::find(cmds.begin(), cmds.end(), "sudo ufw limit 22/tcp");
    const auto deny = std::find(cmds.begin(), cmds.end(), "sudo ufw default deny incoming");
    const auto enable = std::find(cmds.begin(), cmds.end(), "sudo ufw --force enable");
    // This one check against end() is enough for all three searches. A missing command gives
    // end(), which is not less than anything here, so a lost limit or deny fails one of the two
    // comparisons below.
    ASSERT_NE(enable, cmds.end()) << ModeName(c.mode);
    EXPECT_LT(open, deny) << ModeName(c.mode);
    EXPECT_LT(deny, enable) << ModeName(c.mode);
  }
}

TEST(RemoveSshRedirect, DropsEveryLiveCopyAndTheFileEntry) {
  const std::string stock = stockRules();
  FakeRemoteRunner f;
  // Two live copies (an enabled UFW loaded one more), then none.
  f.On("sudo iptables -t nat -C PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2200", answer(0), 2);
  // Registered after the answer that is good for two checks, so the third check falls through to
  // this one and reports the rule as gone. A loop that deletes until the check fails ends there.
  ufwHost(f, buildBeforeRules(stock, Mode::Public, true), false);
  remote::Logger log;
  ASSERT_TRUE(RemoveSshRedirect(core::Context::Background(), f, log, Mode::Public));
  const std::vector<std::string> cmds = f.Commands();
  // iptables -D removes one matching rule per call, so two copies need two deletes.
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(),
                       "sudo iptables -t nat -D PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2200"),
            2);
  auto written = installed(f);
  ASSERT_TRUE(written) << "before.rules was not written";
  EXPECT_EQ(*written, buildBeforeRules(stock, Mode::Public, false));
}

TEST(SetupUFW, RemovesTheCopiesOfVorlNatRulesThatEnablingAdded) {
  FakeRemoteRunner f;
  ufwHost(f, stockRules(), true);
  // These lines have the form iptables -S prints, with "-m udp" or "-m tcp" added, which differs
  // from the text the steps use when adding the same rules.
  const std::string dns = "-A PREROUTING -s 10.0.4.0/24 -p udp -m udp --dport 53 -j REDIRECT --to-ports 5353";
  const std::string ssh = "-A PREROUTING -p tcp -m tcp --dport 22 -j REDIRECT --to-ports 2200";
  // Not one of the rules these steps add. It is listed twice below and both copies must stay, so
  // being a duplicate is not enough to be deleted.
  const std::string foreign = "-A PREROUTING -p tcp -m tcp --dport 80 -j REDIRECT --to-ports 8080";
  f.On("sudo iptables -t nat -S",
       answer(0, "-P PREROUTING ACCEPT\n" + dns + "\n" + ssh + "\n" + foreign + "\n" + foreign + "\n" + dns +
                     "\n" + ssh + "\n" + dns + "\n"));
  remote::Logger log;
  ASSERT_TRUE(SetupUFW(core::Context::Background(), f, log, Mode::Public));
  std::vector<std::string> deletes;
  for (const auto& cmd : f.Commands())
    if (cmd.starts_with("sudo iptables -t nat -D ")) deletes.push_back(cmd);
  // One copy of each rule is kept: dns is listed 3 times and gets 2 deletes, ssh is listed twice
  // and gets 1. The deletes are grouped by rule, so both for dns come before the one for ssh
  // although the listing mixes them.
  EXPECT_THAT(
      deletes,
      ElementsAre("sudo iptables -t nat -D PREROUTING -s 10.0.4.0/24 -p udp -m udp --dport 53 -j REDIRECT "
                  "--to-ports 5353",
                  "sudo iptables -t nat -D PREROUTING -s 10.0.4.0/24 -p udp -m udp --dport 53 -j REDIRECT "
                  "--to-ports 5353",
                  "sudo iptables -t nat -D PREROUTING -p tcp -m tcp --dport 22 -j REDIRECT --to-ports 2200"));
}

TEST(SetupUFW, StopsAtTheFirstFailedRule) {
  FakeRemoteRunner f;
  ufwHost(f, stockRules(), true);
  // The rule for 2200 succeeds before this one, and 443 would be next. Its absence from the
  // commands shows that the step returns at once.
  f.On("sudo ufw allow 80", answer(1, "", "ERROR: Could not update running firewall\n"));
  remote::Logger log;
  auto st = SetupUFW(core::Context::Background(), f, log, Mode::Public);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "UFW rule Allow HTTP (80) failed: exit code 1: ERROR: Could not update running firewall");
  EXPECT_THAT(f.Commands(), Not(Contains("sudo ufw allow 443")));
}

}  // namespace
}  // namespace vorl::steps
