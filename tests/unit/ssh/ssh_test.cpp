/*
 * Checks how ssh command lines, control socket paths, shell quoting, line splitting and the known
 * hosts file behave. Argument lists are compared element by element, so the order of options is
 * part of what is fixed here, and one test asks the installed ssh program how it reads them. Tests
 * that touch files or the environment work in temporary directories and homes, while the line
 * reader is driven through a real pipe with a writer thread. The known hosts tests depend on call
 * order: the text returned by pinning is what restoring takes back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ssh/args.h"
#include "ssh/known_hosts.h"
#include "ssh/lines.h"
#include "ssh/quote.h"
#include "support/sshd.h"

namespace vorl::ssh {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

TEST(MasterArgs, OrderWithoutFlagsAndPort) {
  // Port 0 leaves "-p" out altogether, and with no flags set BatchMode=yes stands just before the
  // destination.
  EXPECT_EQ(MasterArgs("/tmp/vorl-ssh-00", "/k", 0, "u", "h", {}),
            (Args{"-o", "ControlPath=/tmp/vorl-ssh-00", "-o", "ControlMaster=yes", "-o", "ConnectTimeout=15",
                  "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3", "-fN", "-o",
                  "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=/k", "-o", "BatchMode=yes",
                  "u@h"}));
}

TEST(MasterArgs, OrderWithAllFlagsAndPort) {
  // Setting interactive removes BatchMode=yes, since batch mode would forbid ssh to prompt. The
  // port goes in before "-fN", and "-A" comes last before the destination.
  EXPECT_EQ(MasterArgs("/c", "/k", 2222, "root", "203.0.113.7",
                       {.forwardAgent = true, .interactive = true, .identitiesOnly = true}),
            (Args{"-o",
                  "ControlPath=/c",
                  "-o",
                  "ControlMaster=yes",
                  "-o",
                  "ConnectTimeout=15",
                  "-o",
                  "ServerAliveInterval=15",
                  "-o",
                  "ServerAliveCountMax=3",
                  "-p",
                  "2222",
                  "-fN",
                  "-o",
                  "StrictHostKeyChecking=accept-new",
                  "-o",
                  "UserKnownHostsFile=/k",
                  "-o",
                  "IdentitiesOnly=yes",
                  "-A",
                  "root@203.0.113.7"}));
}

TEST(BaseArgs, PortOnlyWhenPositiveAndExtraBeforeDestination) {
  const Args commandOnly = {"-o", "ControlMaster=no", "-o", "BatchMode=yes", "-o", "ProxyCommand=false"};
  EXPECT_EQ(CommandOnlyOptions(), commandOnly);
  // Builds the full list around the part that varies: control path, command-only options, host key
  // options, then the tail given by each case.
  auto expected = [&](Args tail) {
    Args a = {"-o", "ControlPath=/c"};
    a.insert(a.end(), commandOnly.begin(), commandOnly.end());
    a.insert(a.end(), {"-o", "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=/k"});
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  EXPECT_EQ(BaseArgs("/c", "/k", 2222, {"-tt"}, "u", "h"), expected({"-p", "2222", "-tt", "u@h"}));
  EXPECT_EQ(BaseArgs("/c", "/k", -1, {}, "u", "h"), expected({"u@h"}));
  // The exit request carries "-O exit" and the known hosts file, but neither the command-only
  // options nor StrictHostKeyChecking.
  EXPECT_EQ(ExitArgs("/c", "/k", "u", "h"),
            (Args{"-o", "ControlPath=/c", "-o", "UserKnownHostsFile=/k", "-O", "exit", "u@h"}));
}

// What OpenSSH itself makes of a command process's arguments when the user's
// configuration asks for the opposite: the command line must win, so such a
// process can neither become a master, prompt, nor reach the host by itself.
TEST(BaseArgs, OpenSshKeepsCommandProcessesClientsOfTheMaster) {
  sshtest::TempDir dir;
  const std::string config = dir.file("config");
  sshtest::WriteText(config,
                     "Host *\n  ControlMaster auto\n  ControlPath ~/.ssh/cm-%C\n  BatchMode no\n"
                     "  ProxyJump jump.example\n");
  // With -G, ssh prints the settings it resolved and exits without connecting, so host "h" need
  // not exist. -F puts the config written above in place of the user's own.
  Args argv = {"ssh", "-G", "-F", config};
  auto args = BaseArgs("/c", "/k", 2222, {}, "u", "h");
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = sshtest::RunProgram(argv);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->status.Success()) << r->err;
  // Whole lines are collected so that the lookups below are exact: "controlpath /c" would not be
  // satisfied by a longer path that merely begins with /c.
  std::set<std::string> lines;
  for (size_t pos = 0, nl; pos < r->out.size(); pos = nl + 1) {
    nl = r->out.find('\n', pos);
    // Output that lacks a final newline still yields its last line; pos then becomes size + 1,
    // which ends the loop.
    if (nl == std::string::npos) nl = r->out.size();
    lines.insert(r->out.substr(pos, nl - pos));
  }
  for (const char* want : {"controlmaster false", "controlpath /c", "batchmode yes", "proxycommand false"})
    EXPECT_TRUE(lines.count(want)) << want << " missing from:\n" << r->out;
  // In ssh, whichever of ProxyCommand and ProxyJump is set first shuts out the other, so the
  // command line's ProxyCommand=false must keep the config's jump host from appearing.
  EXPECT_THAT(r->out, ::testing::Not(HasSubstr("proxyjump")));
}

TEST(ValidateDestinationPart, RefusesOptionsWhiteSpaceAndControls) {
  // The bytes c2 a0 and c2 85 are the UTF-8 forms of the no-break space and the next-line control.
  // The first literal is split before "b" because b is a hex digit and would be read as part of
  // the \xa0 escape.
  for (const char* bad : {"-oProxyCommand=x", "a b", "a\tb", "a\nb", "a\x7f",
                          "a\xc2\xa0"
                          "b",
                          "a\xc2\x85"})
    EXPECT_FALSE(ValidateDestinationPart("host", bad)) << bad;
  // A dash is refused only at the start, and non-ASCII letters such as "ü" pass, so the check
  // cannot simply reject bytes above 0x7f.
  for (const char* good : {"203.0.113.7", "host-1.example", "ubuntu", "a-b", "::1", "ü"})
    EXPECT_TRUE(ValidateDestinationPart("host", good)) << good;
  auto r = ValidateDestinationPart("user", "-x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("user \"-x\""));
}

TEST(ControlPath, DirectoryChoice) {
  const std::string hex = "0123456789abcdef";
  EXPECT_EQ(ControlPathIn("", hex), "/tmp/vorl-ssh-0123456789abcdef");
  // A trailing slash on the directory is not doubled.
  EXPECT_EQ(ControlPathIn("/var/tmp/", hex), "/var/tmp/vorl-ssh-0123456789abcdef");
  // This directory has 91 bytes and the name adds 26, giving 117, which is longer than a socket
  // address can hold, so /tmp is used instead.
  std::string longDir = "/" + std::string(90, 'd');
  EXPECT_EQ(ControlPathIn(longDir, hex), "/tmp/vorl-ssh-0123456789abcdef");
  // Exactly at the limit stays; one more byte falls back.
  const size_t nameLen = std::string("/vorl-ssh-").size() + 16;
  // nameLen is 10 + 16 = 26. Where sun_path has 108 bytes, as on Linux, the limit is 108 - 18 =
  // 90, so atLimit is 64 bytes long and 64 + 26 fills it exactly.
  std::string atLimit = "/" + std::string(MaxControlPathLength() - nameLen - 1, 'x');
  EXPECT_EQ(ControlPathIn(atLimit, hex).size(), MaxControlPathLength());
  EXPECT_EQ(ControlPathIn(atLimit + "y", hex), "/tmp/vorl-ssh-0123456789abcdef");
  // Room for OpenSSH's ".XXXXXXXXXXXXXXXX" while it binds, and the NUL byte.
  EXPECT_EQ(MaxControlPathLength() + 17 + 1, sizeof(sockaddr_un{}.sun_path));
}

TEST(ControlPath, FreshRandomNameUnderTmpdir) {
  sshtest::TempDir dir;
  sshtest::ScopedEnv env{{"TMPDIR", dir.path()}};
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto p = NewControlPath();
    ASSERT_TRUE(p);
    // MatchesRegex must match the whole string, so exactly 16 hex digits are required.
    EXPECT_THAT(*p, ::testing::MatchesRegex(dir.path() + "/vorl-ssh-[0-9a-f]{16}"));
    seen.insert(*p);
  }
  EXPECT_EQ(seen.size(), 20u);
  // An empty TMPDIR counts the same as an unset one: both give /tmp.
  env.Set("TMPDIR", "");
  EXPECT_THAT(*NewControlPath(), ::testing::MatchesRegex("/tmp/vorl-ssh-[0-9a-f]{16}"));
  env.Set("TMPDIR", std::nullopt);
  EXPECT_THAT(*NewControlPath(), ::testing::MatchesRegex("/tmp/vorl-ssh-[0-9a-f]{16}"));
}

TEST(ShellQuote, SingleQuotesEscaped) {
  // A single quote cannot be escaped inside single quotes, so the quoting closes, adds \' and
  // opens again.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote("/tmp/a b"), "'/tmp/a b'");
  // Empty input must still give a pair of quotes, or the shell would see no argument at all.
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("$(x)`y`"), "'$(x)`y`'");
}

// Feeds the chunks in order and collects the delivered lines. Finish comes last because a final
// line without a newline is held until then.
std::vector<std::string> split(const std::vector<std::string>& chunks, size_t max = kMaxLineBuffer) {
  std::vector<std::string> lines;
  LineSplitter s([&](std::string_view l) { lines.emplace_back(l); }, max);
  for (const auto& c : chunks) s.Feed(c);
  s.Finish();
  return lines;
}

TEST(LineSplitter, Cases) {
  EXPECT_THAT(split({"a\nb\n"}), ElementsAre("a", "b"));
  EXPECT_THAT(split({"a\r\nb\r\n"}), ElementsAre("a", "b"));
  EXPECT_THAT(split({"a\nlast"}), ElementsAre("a", "last"));
  // The "\r" is stripped at the end of input too, not only before a newline.
  EXPECT_THAT(split({"last\r"}), ElementsAre("last"));
  EXPECT_THAT(split({"x\r\ry\n"}), ElementsAre("x\r\ry"));  // only the one "\r" before "\n"
  EXPECT_THAT(split({"\n\n"}), ElementsAre("", ""));
  // Chunk borders must not show: "ab" + "c" gives "abc", "d" + "e" gives "de" although its "\r"
  // and "\n" arrive apart, and Finish delivers "f".
  EXPECT_THAT(split({"ab", "c\nd", "e", "\r", "\nf"}), ElementsAre("abc", "de", "f"));
  EXPECT_THAT(split({}), ElementsAre());
}

TEST(LineSplitter, LongLinesUpToTheLimit) {
  std::string big(300 * 1024, 'x');
  auto lines = split({big.substr(0, 1000), big.substr(1000) + "\nnext"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], big);
  EXPECT_EQ(lines[1], "next");
  // A line that with its newline fills the buffer exactly still fits.
  EXPECT_THAT(split({std::string(15, 'a') + "\nb"}, 16), ElementsAre(std::string(15, 'a'), "b"));
}

TEST(LineSplitter, TooLongLineStopsDelivery) {
  // Sixteen letters and a newline need 17 bytes, one more than the limit. Delivery then ends for
  // good, so "after" is lost too, while "ok" was already handed over.
  EXPECT_THAT(split({"ok\n", std::string(16, 'a') + "\nafter\n"}, 16), ElementsAre("ok"));
  // The limit applies to the line as gathered over several chunks: 10 + 10 = 20 is over 16.
  EXPECT_THAT(split({"ok\n", std::string(10, 'a'), std::string(10, 'a'), "\nafter\n"}, 16),
              ElementsAre("ok"));
  EXPECT_THAT(split({std::string(20, 'a')}, 16), ElementsAre());
}

TEST(ReadLines, DrainsAfterTooLongLine) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::vector<std::string> lines;
  // Writing needs its own thread because the data, over 1 MiB, is more than a pipe normally holds,
  // so write blocks until the reader takes some out.
  std::thread w([fd = p[1]] {
    std::string data = "one\n" + std::string(100, 'z') + "\ntwo\n" + std::string(1 << 20, 'q');
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);  // reaching here means the reader kept draining
  });
  // The 100 "z" exceed the limit of 64, so "two" is not delivered, yet reading must go on to the
  // end of input. If it stopped early, the writer would stay blocked and the join below would
  // hang.
  ReadLines(
      p[0], [&](std::string_view l) { lines.emplace_back(l); }, -1, 64);
  w.join();
  ::close(p[0]);
  EXPECT_THAT(lines, ElementsAre("one"));
}

TEST(KnownHosts, CreatedEmptyAndModeResetEveryTime) {
  sshtest::TempHome home;
  auto p = KnownHostsPath();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, home.configDir() + "/ssh_known_hosts");
  EXPECT_EQ(sshtest::ReadText(*p), "");
  EXPECT_EQ(sshtest::FileMode(*p), 0600);
  EXPECT_EQ(sshtest::FileMode(home.configDir()), 0700);
  sshtest::WriteText(*p, "h ssh-ed25519 AAAA\n");
  ASSERT_EQ(::chmod(p->c_str(), 0644), 0);
  // A second call on an existing file tightens its mode to 0600 again but keeps its content.
  ASSERT_TRUE(KnownHostsPath());
  EXPECT_EQ(sshtest::FileMode(*p), 0600);
  EXPECT_EQ(sshtest::ReadText(*p), "h ssh-ed25519 AAAA\n");
  EXPECT_EQ(*KnownHostsOptions(),
            (Args{"-o", "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=" + *p}));
}

// The gateway's key takes the place of the host's own for the host's names,
// and an undone hand-over puts the host's own back: every other line
// (another host's key, a comment, a CA line) stays as it was.
TEST(KnownHosts, PinThenRestoreGivesBackTheHostsOwnKeys) {
  sshtest::TempHome home;
  auto p = KnownHostsPath();
  ASSERT_TRUE(p) << p.error().message();
  const std::string others =
      "# mine\nother.example ssh-ed25519 AAAAother\n@cert-authority * ssh-ed25519 AAAAca\n";
  const std::string own = "10.0.0.5 ssh-ed25519 AAAAsystem\nvorl.example ssh-rsa AAAArsa\n";
  sshtest::WriteText(*p, others + own);

  // Both of the host's lines go, whatever their key type, and come back verbatim as the result.
  // One line naming both hosts is appended, without the key's trailing comment "root@gw".
  auto pins = PinHostKey({"10.0.0.5", "vorl.example"}, "ssh-ed25519 AAAAgateway root@gw");
  ASSERT_TRUE(pins) << pins.error().message();
  EXPECT_EQ(*pins, own);
  EXPECT_EQ(sshtest::ReadText(*p), others + "10.0.0.5,vorl.example ssh-ed25519 AAAAgateway\n");
  EXPECT_EQ(sshtest::FileMode(*p), 0600);

  // Restoring removes the pinned line and puts the saved text at the end; the file matches its
  // first state byte for byte because the host's own lines stood last.
  ASSERT_TRUE(RestoreHostKeys({"10.0.0.5", "vorl.example"}, *pins));
  EXPECT_EQ(sshtest::ReadText(*p), others + own);

  // A key needs both a type and a body, and a host name with a space would break the
  // space-separated fields of a known hosts line.
  EXPECT_FALSE(PinHostKey({"10.0.0.5"}, "not-a-key"));
  EXPECT_FALSE(PinHostKey({"bad host"}, "ssh-ed25519 AAAA"));
  EXPECT_EQ(sshtest::ReadText(*p), others + own) << "a refused pin changes nothing";
}

}  // namespace
}  // namespace vorl::ssh
