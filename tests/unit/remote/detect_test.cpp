// The parsers of remote output (with hostile input), the fixed tables, and
// each probe's exact commands and reading of answers, against the recording
// fake. The same probes run against the simulated host in
// tests/integration/remote.
#include "remote/detect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_remote_runner.h"

namespace vorl::remote {
namespace {

using sshtest::FakeRemoteRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A command's answer: standard output, standard error, exit code.
ssh::CommandOutput out(std::string stdoutText, std::string stderrText, int code) {
  return ssh::CommandOutput{std::move(stdoutText), std::move(stderrText), code};
}

// One mebibyte of a single letter, shared by the tests below as an oversized value, an oversized
// address and a JSON string that never ends.
const std::string kBig(1 << 20, 'x');

// Each case pins one parsing rule by comparing the whole struct, so a field that should have
// stayed empty or 0 is checked as well. The numbers come from the version text split at its first
// dot: "24.04" gives 24 and 4, while "21.10.3" gives 21 and 0, because "10.3" is not a whole
// number.
TEST(ParseOSRelease, Table) {
  struct Case {
    const char* what;
    std::string text;
    // Filled by position: the ID, the version text, the pretty name, then the major and minor
    // numbers. Reordering the fields of OSInfo would silently change what these rows mean, or stop
    // them compiling.
    OSInfo want;
  };
  // A part that does not parse becomes 0 without spoiling the other part or the text. In
  // "+7.99999999999999999999" the sign is accepted and gives 7, the second part overflows and
  // gives 0, and the version text is still kept exactly as read.
  const std::vector<Case> cases = {
      {"ubuntu 24.04",
       "PRETTY_NAME=\"Ubuntu 24.04.1 "
       "LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\nID=ubuntu\nID_LIKE=debian\n",
       {"ubuntu", "24.04", "Ubuntu 24.04.1 LTS", 24, 4}},
      {"major only", "ID=debian\nVERSION_ID=\"12\"\n", {"debian", "12", "", 12, 0}},
      {"unquoted value unchanged", "ID=ubuntu\nVERSION_ID=22.04\n", {"ubuntu", "22.04", "", 22, 4}},
      {"later lines win", "ID=debian\nID=ubuntu\n", {"ubuntu", "", "", 0, 0}},
      {"split at the first = only", "PRETTY_NAME=a=b\n", {"", "", "a=b", 0, 0}},
      {"every surrounding quote goes", "ID=\"\"\"x\"\"\n", {"x", "", "", 0, 0}},
      {"keys are not trimmed", " ID=ubuntu\nID =debian\n", {"", "", "", 0, 0}},
      {"lines without = ignored", "garbage\n\n#comment\nID=alpine", {"alpine", "", "", 0, 0}},
      {"non-numeric version", "VERSION_ID=\"jammy.x\"\n", {"", "jammy.x", "", 0, 0}},
      {"three parts", "VERSION_ID=21.10.3\n", {"", "21.10.3", "", 21, 0}},
      {"sign and overflow",
       "VERSION_ID=+7.99999999999999999999\n",
       {"", "+7.99999999999999999999", "", 7, 0}},
      {"negative", "VERSION_ID=-1.-2\n", {"", "-1.-2", "", -1, -2}},
      {"spaces are not digits", "VERSION_ID= 24 . 04\n", {"", " 24 . 04", "", 0, 0}},
      {"empty", "", {}},
      {"CRLF keeps the carriage return", "ID=ubuntu\r\n", {"ubuntu\r", "", "", 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseOSRelease(c.text), c.want) << c.what;
}

// Most of these inputs have no interesting result. The point is that parsing returns at all, and
// that quote stripping and splitting hold up on lone quotes, bare separators, NUL bytes and
// invalid UTF-8.
TEST(ParseOSRelease, HostileInputNeverMisbehaves) {
  // The first entry needs its explicit length of 27, since a plain literal would end at the first
  // NUL byte and the rest would not be tested.
  const std::vector<std::string> inputs = {
      std::string("ID=\0ubuntu\nVERSION_ID=\"2\0\"\n", 27),
      "=\n==\n===",
      "\"\"\"\"",
      "VERSION_ID=.",
      "VERSION_ID=..",
      "VERSION_ID=\"",
      "ID=" + kBig,
      std::string(100000, '\n'),
      std::string(100000, '='),
      "\xff\xfe=\xc3\x28\n",
  };
  // An ID is cut out of the input, so it can never be longer than the input. This bound holds for
  // every entry, whatever its content.
  for (const auto& in : inputs) {
    auto info = parseOSRelease(in);
    EXPECT_LE(info.ID.size(), in.size());
  }
  // The size bound above would also accept a truncated value, so the large ID is compared in full
  // here.
  EXPECT_EQ(parseOSRelease("ID=" + kBig).ID, kBig);
}

// The order is part of the check, because ElementsAre compares position by position. A range that
// is added, dropped or moved has to be changed here too.
TEST(PrivateRanges, TableInOrder) {
  std::vector<std::string> cidrs;
  for (const auto& n : PrivateRanges()) cidrs.push_back(n.CIDR);
  EXPECT_THAT(cidrs,
              ElementsAre("10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16"));
  // Rejected in turn: no prefix length, a prefix above 32, three octets, no address, a negative
  // prefix, a second slash and empty text.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0/8", "x/8", "10.0.0.0/-1", "10.0.0.0/8/8", ""})
    EXPECT_FALSE(ParseCIDR(bad)) << bad;
}

TEST(IsPrivateIP, Table) {
  struct Case {
    std::string addr;
    // True also for text that does not parse strictly as an address, including a leading zero, a
    // surrounding space, a prefix length, a zone suffix or a trailing NUL byte.
    bool priv;
  };
  const std::vector<Case> cases = {
      {"203.0.113.7", false},
      {"8.8.8.8", false},
      {"10.1.2.3", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"172.20.0.1", true},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.0", false},
      {"192.168.1.1", true},
      {"192.169.0.1", false},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"169.254.1.1", true},
      {"169.255.0.1", false},
      // IPv4-mapped IPv6 is compared as IPv4; other IPv6 is never private here.
      {"::ffff:10.0.0.1", true},
      {"::ffff:203.0.113.7", false},
      {"2001:db8::1", false},
      {"::1", false},
      {"fe80::1", false},
      // Text that is not an address counts as private (it is dropped).
      {"", true},
      {"not-an-ip", true},
      {"10.0.0.1/8", true},
      {"256.1.1.1", true},
      {"1.2.3", true},
      {" 8.8.8.8", true},
      {"8.8.8.8 ", true},
      {"010.0.0.1", true},
      {"fe80::1%eth0", true},
      {std::string("8.8.8.8\0", 8), true},
      {kBig, true},
  };
  // The address is cut to 40 characters so that a failure on the oversized row does not print a
  // megabyte.
  for (const auto& c : cases) EXPECT_EQ(isPrivateIP(c.addr), c.priv) << "'" << c.addr.substr(0, 40) << "'";
}

TEST(ParsePublicIPs, KeepsPublicAddressesInOrder) {
  // Modelled on the output of the ip command, with lines added to probe the edges: an address
  // without a prefix length, a line indented with a tab, text that is no address, and an inet6
  // line, whose first word must not be taken for inet.
  const std::string out =
      "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP group default qlen 1000\n"
      "    inet 203.0.113.7/24 brd 203.0.113.255 scope global eth0\n"
      "       valid_lft forever preferred_lft forever\n"
      "    inet 10.1.2.3/8 scope global eth0\n"
      "    inet 172.20.0.1/16 scope global docker0\n"
      "    inet 192.168.1.1/24 scope global br0\n"
      "    inet 127.0.0.1/8 scope global lo\n"
      "    inet 169.254.1.1/16 scope global eth1\n"
      "    inet garbage/24 scope global eth2\n"
      "    inet 198.51.100.9 scope global eth3\n"
      "\tinet 192.0.2.1/32 scope global eth4\n"
      "inet6 2001:db8::1/64 scope global\n";
  // Of the nine inet lines, five hold private addresses and one holds garbage, which isPrivateIP
  // counts as private. The three left keep the order in which they were printed.
  EXPECT_THAT(parsePublicIPs(out), ElementsAre("203.0.113.7", "198.51.100.9", "192.0.2.1"));
}

TEST(ParsePublicIPs, HostileInput) {
  struct Case {
    std::string out;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"inet ", {}},
      {"inet\n", {}},
      {"    inet 8.8.8.8/", {"8.8.8.8"}},
      {"inet /24", {}},
      {"inet 8.8.8.8/24/24", {"8.8.8.8"}},
      {"inetinet 8.8.8.8", {}},
      {"inet \t 8.8.8.8", {"8.8.8.8"}},
      {"inet 8.8.8.8\r\n", {"8.8.8.8"}},
      {std::string("inet 8.8.8.8\0/24", 16), {}},
      {"inet " + kBig, {}},
      {std::string(100000, '\n'), {}},
      {"\xff inet 8.8.4.4", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePublicIPs(c.out), c.want) << c.out.substr(0, 40);
}

// The function searches text and does not parse JSON, and these rows fix what follows from that.
// It takes the first quoted occurrence of the key, skips spaces and tabs around the colon, and
// reads up to the next quote. Anything else yields an empty string, so a caller cannot tell a
// missing key from an empty value.
TEST(ExtractJSONString, Table) {
  struct Case {
    const char* what;
    std::string data, key, want;
  };
  // Two rows are easy to misread. With an escaped quote, the value ends at that quote and keeps
  // the backslash. When the key's text appears first as a value, the search stops there, because
  // no colon follows, and does not go on to the real key.
  const std::vector<Case> cases = {
      {"space before the colon", R"({"OperatorUser" : "vorl"})", "OperatorUser", "vorl"},
      {"trailing dot removed", R"({"DNSName": "a.b."})", "DNSName", "a.b"},
      {"one trailing dot only", R"({"DNSName": "a.b.."})", "DNSName", "a.b."},
      {"missing key", R"({"Other": "x"})", "DNSName", ""},
      {"first occurrence wins", R"({"Self":{"DNSName":"me.ts.net."},"Peer":{"DNSName":"p."}})", "DNSName",
       "me.ts.net"},
      {"tabs skipped", "{\"K\"\t:\t\"v\"}", "K", "v"},
      {"newline before the colon is not skipped", "{\"K\"\n: \"v\"}", "K", ""},
      {"value trimmed", R"({"K": "  v  "})", "K", "v"},
      {"no escape handling", R"({"K": "a\"b"})", "K", "a\\"},
      {"not a string", R"({"K": 5})", "K", ""},
      {"null", R"({"K": null})", "K", ""},
      {"unterminated", R"({"K": "abc)", "K", ""},
      {"no colon", R"({"K" "v"})", "K", ""},
      {"key at the end", R"({"K")", "K", ""},
      {"key after colon at the end", R"({"K":)", "K", ""},
      {"empty value", R"({"K": ""})", "K", ""},
      {"key as a value first", R"({"a": "K", "K": "v"})", "K", ""},
      {"empty document", "", "K", ""},
      {"NUL bytes are ordinary", std::string("{\"K\": \"a\0b\"}", 12), "K", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(extractJSONString(c.data, c.key), c.want) << c.what;
  // The closing quote is missing after a megabyte of text, so the result is empty and not the
  // partial value.
  EXPECT_EQ(extractJSONString("{\"K\": \"" + kBig, "K"), "");
  // A long run of quotes gives a search for quoted text many near matches, but the quoted key is
  // not among them.
  EXPECT_EQ(extractJSONString(std::string(200000, '"'), "K"), "");
}

// The check looks for text and not for valid JSON: the second row has a trailing comma, which JSON
// forbids, and still counts as running.
TEST(IsTailscaleRunning, Forms) {
  struct Case {
    const char* status;
    bool want;
  };
  for (const auto& c : {
           Case{R"({"BackendState":"Running"})", true},
           Case{"{\n  \"BackendState\": \"Running\",\n}", true},
           Case{R"({"BackendState": "NeedsLogin"})", false},
           Case{R"({"BackendState": "Starting"})", false},
           Case{R"({"BackendState":  "Running"})", false},  // only the two forms tailscale prints
           Case{R"({"State": "Running"})", false},
           Case{"", false},
       })
    EXPECT_EQ(isTailscaleRunning(c.status), c.want) << c.status;
}

TEST(IncusBaseImages, Table) {
  const auto& images = IncusBaseImages();
  // Stops the test on a wrong size, because the lines below index the table directly.
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].Alias, "ubuntu:24.04");
  EXPECT_EQ(images[0].Remote, "images:ubuntu/24.04");
  EXPECT_EQ(images[0].Label, "Ubuntu 24.04 LTS (Noble Numbat)");
  EXPECT_EQ(images[1].Alias, "ubuntu:22.04");
  EXPECT_EQ(images[1].Remote, "images:ubuntu/22.04");
  EXPECT_EQ(images[1].Label, "Ubuntu 22.04 LTS (Jammy Jellyfish)");
}

// ---- Probes against the fake -----------------------------------------------------

FakeRemoteRunner& down(FakeRemoteRunner& f) {
  // Matches every command and answers with an error instead of an exit code. Probes must treat
  // this case, where the command could not be run, apart from a command that ran and failed.
  f.When([](const std::string&) { return true; },
         {ssh::CommandOutput{"", "", 0}, core::Error("the SSH master is gone"), false});
  // Returns the caller's own fake so that the call can be nested inside a probe call. The fake
  // must outlive that use.
  return f;
}

TEST(DetectOS, ReadsTheFileAndNamesItOnFailure) {
  FakeRemoteRunner fake;
  fake.SetFile("/etc/os-release", "ID=ubuntu\nVERSION_ID=\"24.04\"\n");
  auto os = DetectOS(fake);
  ASSERT_TRUE(os);
  EXPECT_EQ(os->Major, 24);
  // The file is read by exactly one command, with the path in single quotes for the remote shell.
  EXPECT_THAT(fake.Commands(), ElementsAre("cat '/etc/os-release'"));

  // No file is set on this fake, so the read fails and the error has to name the path.
  FakeRemoteRunner missing;
  auto err = DetectOS(missing);
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().message(), ::testing::StartsWith("reading /etc/os-release: "));
}

// PackageInfo has no error channel, so each probe that fails in some way shows up as an absent
// package.
TEST(DetectPackages, CommandsInOrderAndNodeVersion) {
  FakeRemoteRunner fake;
  // With failure as the default, only the commands scripted below can report a package as present.
  fake.SetDefault(out("", "", 1));
  fake.On("which git", out("", "", 0));
  fake.On("which caddy", out("", "", 0));
  fake.On("node --version", out("v22.11.0\n", "", 0));
  auto p = DetectPackages(fake);
  EXPECT_THAT(fake.Commands(), ElementsAre("which git", "which curl", "which incus", "which ufw",
                                           "which caddy", "which tailscale", "node --version"));
  // Comparing the whole struct also proves that curl, incus, ufw and tailscale stayed false. The
  // version has lost the newline that the command printed.
  EXPECT_EQ(p, (PackageInfo{.Git = true, .Node = true, .NodeVersion = "v22.11.0", .Caddy = true}));

  // A node that prints but fails is absent; a probe that cannot run is absent.
  FakeRemoteRunner broken;
  // Text on standard output is not enough: the exit code decides, so "v1" must not show up as a
  // version.
  broken.On("node --version", out("v1\n", "", 127));
  broken.On("which curl", out("", "", 0), 0);
  broken.When([](const std::string& c) { return c == "which ufw"; },
              {ssh::CommandOutput{"", "", 0}, core::Error("gone"), false});
  auto q = DetectPackages(broken);
  EXPECT_FALSE(q.Node);
  EXPECT_EQ(q.NodeVersion, "");
  EXPECT_FALSE(q.UFW);
  // Git has no scripted answer here and the fake's default is success, so one broken probe does
  // not blank the results of the others.
  EXPECT_TRUE(q.Git);
  FakeRemoteRunner gone;
  EXPECT_EQ(DetectPackages(down(gone)), PackageInfo{});
}

TEST(DetectServices, CommandsInOrderWithUfwUnderSudo) {
  FakeRemoteRunner fake;
  // A nonzero default makes every unscripted service read as inactive.
  fake.SetDefault(out("", "", 3));
  fake.On("systemctl is-active caddy", out("active\n", "", 0));
  // The check passes through two levels of quoting. The inner command already contains single
  // quotes, and each of them is written as a closing quote, an escaped quote and a reopening quote
  // inside the sudo sh -c argument. The fake matches the exact string, so a change in quoting
  // fails here.
  fake.On("sudo sh -c 'ufw status | grep -q '\\''Status: active'\\'''", out("", "", 0));
  auto s = DetectServices(fake);
  EXPECT_THAT(fake.Commands(), ElementsAre("curl -sf -o /dev/null http://localhost:31225/ 2>/dev/null",
                                           "systemctl is-active incus", "systemctl is-active tailscaled",
                                           "systemctl is-active caddy",
                                           "sudo sh -c 'ufw status | grep -q '\\''Status: active'\\'''"));
  EXPECT_EQ(s, (ServiceInfo{.CaddyActive = true, .UFWActive = true}));
  FakeRemoteRunner gone;
  // When nothing can be run, the result is the default struct with every service inactive, and not
  // an error.
  EXPECT_EQ(DetectServices(down(gone)), ServiceInfo{});
}

TEST(DetectPublicIPs, ErrorsAndResult) {
  FakeRemoteRunner fake;
  // One public and one private address, to show that the probe passes its output through the same
  // filter as parsePublicIPs.
  fake.On("ip -4 addr show scope global", out("    inet 203.0.113.7/24 scope global eth0\n"
                                              "    inet 10.1.2.3/8 scope global eth1\n",
                                              "", 0));
  auto ips = DetectPublicIPs(fake);
  ASSERT_TRUE(ips);
  EXPECT_THAT(*ips, ElementsAre("203.0.113.7"));

  // Having no public address is a valid answer, for instance behind NAT: the call succeeds with an
  // empty list.
  FakeRemoteRunner none;
  none.On("ip -4 addr show scope global", out("    inet 10.1.2.3/8 scope global eth1\n", "", 0));
  ASSERT_TRUE(DetectPublicIPs(none));
  EXPECT_THAT(*DetectPublicIPs(none), IsEmpty());

  FakeRemoteRunner failing;
  failing.On("ip -4 addr show scope global", out("", "ip: not found", 127));
  auto e1 = DetectPublicIPs(failing);
  ASSERT_FALSE(e1);
  // A command that ran and failed is reported by its exit code, without its standard error. A
  // command that could not run gets a different message, checked below.
  EXPECT_EQ(e1.error().message(), "ip addr returned exit code 127");

  FakeRemoteRunner gone;
  auto e2 = DetectPublicIPs(down(gone));
  ASSERT_FALSE(e2);
  EXPECT_THAT(e2.error().message(), ::testing::StartsWith("detecting public IPs: "));
}

// Each row checks the result and the exact commands, because the path matters as much as the
// answer: the status is asked without sudo first, then with sudo if that gave nothing usable, and
// the preferences come last for the operator.
TEST(DetectTailscale, Table) {
  const std::string running =
      "{\n  \"BackendState\": \"Running\",\n  \"Self\": {\n    \"DNSName\": \"vorl-1.tail0a1b2.ts.net.\"\n  "
      "}\n}\n";
  const std::string prefs = "{\n  \"OperatorUser\": \"vorl\",\n  \"WantRunning\": true\n}\n";
  struct Case {
    const char* what;
    std::function<void(FakeRemoteRunner&)> setup;
    // Empty means not installed. A default TailscaleInfo means installed but with nothing learned,
    // and callers can tell the two apart.
    std::optional<TailscaleInfo> want;
    std::vector<std::string> commands;
  };
  // The path when the status works without sudo.
  const std::vector<std::string> all = {"which tailscale", "tailscale status --json 2>/dev/null",
                                        "sudo sh -c 'tailscale debug prefs 2>/dev/null'"};
  // The path when the plain status fails and is asked again under sudo.
  const std::vector<std::string> withSudo = {"which tailscale", "tailscale status --json 2>/dev/null",
                                             "sudo sh -c 'tailscale status --json 2>/dev/null'",
                                             "sudo sh -c 'tailscale debug prefs 2>/dev/null'"};
  const std::vector<Case> cases = {
      {"not installed",
       [](FakeRemoteRunner& f) { f.On("which tailscale", out("", "", 1)); },
       std::nullopt,
       {"which tailscale"}},
      {"connected with an operator",
       [&](FakeRemoteRunner& f) {
         f.On("tailscale status --json 2>/dev/null", out(running, "", 0));
         f.On("sudo sh -c 'tailscale debug prefs 2>/dev/null'", out(prefs, "", 0));
       },
       TailscaleInfo{"vorl-1.tail0a1b2.ts.net", true, "vorl"}, all},
      {"compact status form",
       [&](FakeRemoteRunner& f) {
         // The preferences are not scripted in this row, so the fake answers with empty output and
         // the operator stays empty without affecting the rest.
         f.On("tailscale status --json 2>/dev/null",
              out(R"({"BackendState":"Running","Self":{"DNSName":"vorl-1.tail0a1b2.ts.net."}})", "", 0));
       },
       TailscaleInfo{"vorl-1.tail0a1b2.ts.net", true, ""}, all},
      {"status needs sudo",
       [&](FakeRemoteRunner& f) {
         f.On("tailscale status --json 2>/dev/null", out("", "access denied", 1));
         f.On("sudo sh -c 'tailscale status --json 2>/dev/null'", out(running, "", 0));
         // The preferences are printed but the command fails, so the operator in them must be
         // ignored.
         f.On("sudo sh -c 'tailscale debug prefs 2>/dev/null'", out(prefs, "", 1));
       },
       TailscaleInfo{"vorl-1.tail0a1b2.ts.net", true, ""}, withSudo},
      // A document alone is not a connection: logged out, or running before
      // the node has its name.
      {"logged out",
       [&](FakeRemoteRunner& f) {
         f.On("tailscale status --json 2>/dev/null",
              out("{\n  \"BackendState\": \"NeedsLogin\",\n  \"Self\": {\"DNSName\": \"\"}\n}\n", "", 0));
       },
       TailscaleInfo{}, all},
      {"running without a name",
       [&](FakeRemoteRunner& f) {
         f.On("tailscale status --json 2>/dev/null",
              out("{\n  \"BackendState\": \"Running\",\n  \"Self\": {\"DNSName\": \"\"}\n}\n", "", 0));
       },
       TailscaleInfo{}, all},
      {"named but stopped",
       [&](FakeRemoteRunner& f) {
         // The name is reported even though the backend is stopped. Name and connection are
         // separate facts.
         f.On("tailscale status --json 2>/dev/null",
              out("{\"BackendState\": \"Stopped\", \"Self\": {\"DNSName\": \"vorl-1.ts.net.\"}}", "", 0));
       },
       TailscaleInfo{"vorl-1.ts.net", false, ""}, all},
      {"installed, every probe fails to run",
       [](FakeRemoteRunner& f) {
         // This answer has to win over the catch-all below. Otherwise the first probe would fail
         // too and the row would no longer describe an installed client.
         f.On("which tailscale", out("", "", 0));
         f.When([](const std::string&) { return true; },
                {ssh::CommandOutput{"", "", 0}, core::Error("gone"), false});
       },
       TailscaleInfo{}, withSudo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRemoteRunner fake;
    c.setup(fake);
    auto got = DetectTailscale(fake);
    // The outer result is a success in every row, even when all probes fail. Whether the client
    // exists is told by the optional inside it.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(fake.Commands(), c.commands);
  }
}

TEST(DetectInternet, ReachableUnreachableAndBroken) {
  FakeRemoteRunner ok;
  EXPECT_TRUE(DetectInternet(ok));
  EXPECT_THAT(ok.Commands(), ElementsAre(kInternetCheckCommand));

  FakeRemoteRunner blocked;
  // Here the command runs and exits with a nonzero code, which gives the fixed advice below. A
  // command that cannot run gives the transport message at the end of the test instead.
  blocked.SetDefault(out("", "", 6));
  auto e = DetectInternet(blocked);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "no internet connectivity — the host cannot reach github.com. Check DNS and firewall settings");

  FakeRemoteRunner gone;
  auto t = DetectInternet(down(gone));
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().message(), ::testing::StartsWith("checking internet connectivity: "));
}

TEST(DetectSmallProbes, HostnameLivepatchAndSshSocket) {
  FakeRemoteRunner fake;
  fake.On("hostname", out("  vorl-1 \n", "", 0));
  // The snap lookup fails, so the answer for livepatch has to come from the pro command on the
  // next line.
  fake.On("snap list canonical-livepatch 2>/dev/null", out("", "", 1));
  fake.On("pro status 2>/dev/null | grep -q 'livepatch.*enabled'", out("", "", 0));
  fake.On("systemctl list-unit-files ssh.socket 2>/dev/null | grep -q ssh.socket", out("", "", 1));
  EXPECT_EQ(DetectHostname(fake), "vorl-1");
  EXPECT_TRUE(DetectLivepatch(fake));
  EXPECT_FALSE(DetectSSHSocket(fake));

  FakeRemoteRunner snap;
  EXPECT_TRUE(DetectLivepatch(snap));
  EXPECT_THAT(snap.Commands(), ElementsAre("snap list canonical-livepatch 2>/dev/null"));  // pro not asked

  FakeRemoteRunner failing;
  // The name is printed but the exit code is 1, so it is discarded and the result is empty.
  failing.On("hostname", out("x\n", "", 1));
  EXPECT_EQ(DetectHostname(failing), "");
  FakeRemoteRunner gone;
  // These three probes return plain values, so a lost connection looks the same as an empty
  // hostname or an absent feature.
  down(gone);
  EXPECT_EQ(DetectHostname(gone), "");
  EXPECT_FALSE(DetectLivepatch(gone));
  EXPECT_FALSE(DetectSSHSocket(gone));
}

}  // namespace
}  // namespace vorl::remote
