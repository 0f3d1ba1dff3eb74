#include "sshconfig/sshconfig.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "support/sshd.h"

namespace vorl::sshconfig {
namespace {

using sshtest::FileMode;
using sshtest::ReadText;
using sshtest::TempHome;
using sshtest::WriteText;
using ::testing::HasSubstr;

// The exit status and output of `ssh -G -F <file> <host>`: how OpenSSH
// itself reads the configuration.
std::pair<int, std::string> runSshG(const std::string& file, const std::string& host) {
  std::string cmd = "ssh -G -F '" + file + "' '" + host + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, "popen failed"};
  char buf[4096];
  std::string text;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  return {::pclose(p), text};
}

// `ssh -G -F <file> <host>` as a map of lower-case keyword to value(s).
std::multimap<std::string, std::string> sshG(const std::string& file, const std::string& host) {
  std::multimap<std::string, std::string> out;
  auto [rc, text] = runSshG(file, host);
  EXPECT_EQ(rc, 0) << text;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    size_t sp = line.find(' ');
    if (sp != std::string::npos) out.emplace(line.substr(0, sp), line.substr(sp + 1));
  }
  return out;
}

std::string one(const std::multimap<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "<missing>" : it->second;
}

// ---- Pure building blocks ---------------------------------------------------

TEST(SshConfigValue, EscapesDoubleQuotes) {
  EXPECT_EQ(sshConfigValue("/home/a/.config/vorl/vorl_config"), "\"/home/a/.config/vorl/vorl_config\"");
  EXPECT_EQ(sshConfigValue("/x/we\"ird"), "\"/x/we\\\"ird\"");
  EXPECT_EQ(includeLine("/p q/vorl_config"), "Include \"/p q/vorl_config\"");
}

TEST(BuildVorlConfig, EmptyMapIsEmptyText) { EXPECT_EQ(buildVorlConfig({}, "/i", "/k"), ""); }

TEST(BuildVorlConfig, ExactTextForOneVorl) {
  VorlEntries e{{"web-1", {"web-1", "198.51.100.4", "10.0.3.17"}}};
  EXPECT_EQ(buildVorlConfig(e, "/c/vorl_identity.pub", "/c/ssh_known_hosts"),
            "# This file is managed by the Vorl CLI. Do not edit manually.\n"
            "\n"
            "Host vorl-gw-198.51.100.4\n"
            "  HostName 198.51.100.4\n"
            "  IdentityFile \"/c/vorl_identity.pub\"\n"
            "  IdentitiesOnly yes\n"
            "  StrictHostKeyChecking accept-new\n"
            "  UserKnownHostsFile \"/c/ssh_known_hosts\"\n"
            "\n"
            "Host vorl-web-1\n"
            "  HostName 10.0.3.17\n"
            "  User vorl\n"
            "  ProxyCommand ssh -W %h:%p -l web-1 vorl-gw-198.51.100.4\n"
            "  IdentityFile \"/c/vorl_identity.pub\"\n"
            "  IdentitiesOnly yes\n"
            "  StrictHostKeyChecking accept-new\n"
            "  UserKnownHostsFile \"/c/ssh_known_hosts\"\n"
            "\n");
}

TEST(BuildVorlConfig, GatewaysOncePerHostInByteOrderThenVorlsByName) {
  VorlEntries e{{"b", {"b", "z.example", "10.0.0.2"}},
                {"a", {"a", "z.example", "10.0.0.1"}},
                {"C", {"C", "a.example", "10.0.0.3"}}};
  std::string text = buildVorlConfig(e, "/i", "/k");
  size_t gwA = text.find("Host vorl-gw-a.example\n");
  size_t gwZ = text.find("Host vorl-gw-z.example\n");
  size_t vC = text.find("Host vorl-C\n"), vA = text.find("Host vorl-a\n"), vB = text.find("Host vorl-b\n");
  ASSERT_NE(gwA, std::string::npos);
  ASSERT_NE(gwZ, std::string::npos);
  EXPECT_EQ(text.find("Host vorl-gw-z.example\n", gwZ + 1), std::string::npos) << "one gateway per host";
  EXPECT_LT(gwA, gwZ);
  EXPECT_LT(gwZ, vC);  // gateways first; "C" < "a" < "b" in byte order
  EXPECT_LT(vC, vA);
  EXPECT_LT(vA, vB);
}

TEST(ParseVorlEntries, RoundTripsBuiltText) {
  VorlEntries e{{"web-1", {"web-1", "198.51.100.4", "10.0.3.17"}},
                {"api_2", {"api_2", "gw.example.org", "10.0.3.18"}},
                {"v6", {"v6", "2001:db8::1", "fd00::5"}}};
  EXPECT_EQ(parseVorlEntries(buildVorlConfig(e, "/i \"q\"", "/k")), e);
}

TEST(ParseVorlEntries, Cases) {
  const std::string proxyA = "  ProxyCommand ssh -W %h:%p -l a vorl-gw-h\n";
  struct Case {
    const char* name;
    std::string text;
    VorlEntries want;
  };
  const Case cases[] = {
      {"foreign host closes the open entry",
       "Host vorl-a\n  HostName 10.0.0.1\n" + proxyA +
           "Host other\n  HostName 1.2.3.4\n"
           "  ProxyCommand ssh -W %h:%p -l x vorl-gw-evil\n",
       {{"a", {"a", "h", "10.0.0.1"}}}},
      {"gateway entry closes and is not an entry",
       "Host vorl-a\n  HostName 10.0.0.1\n" + proxyA +
           "Host vorl-gw-h\n  HostName h\n  ProxyCommand x y z w v\n",
       {{"a", {"a", "h", "10.0.0.1"}}}},
      {"indented and CRLF lines",
       "  Host vorl-a\r\n\tHostName 10.0.0.9\r\n  ProxyCommand ssh -W %h:%p -l a vorl-gw-h1\r\n",
       {{"a", {"a", "h1", "10.0.0.9"}}}},
      {"empty name opens nothing", "Host vorl-\n  HostName 1.1.1.1\n" + proxyA, {}},
      {"later duplicate wins",
       "Host vorl-a\n HostName 1\n" + proxyA + "Host vorl-a\n HostName 2\n" + proxyA,
       {{"a", {"a", "h", "2"}}}},
      {"lines outside entries ignored", "HostName 9\n# c\n" + proxyA, {}},
      {"trailing comments end the line as in OpenSSH",
       "Host vorl-a # the old box\n  HostName 10.0.0.1\t# moved\n  ProxyCommand ssh -W %h:%p -l a vorl-gw-h "
       "# gw\n",
       {{"a", {"a", "h", "10.0.0.1"}}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> dropped;
    EXPECT_EQ(parseVorlEntries(c.text, &dropped), c.want) << c.name;
    EXPECT_THAT(dropped, ::testing::IsEmpty()) << c.name;
  }
}

// Inputs that OpenSSH reads without complaint but whose entries, written
// back as read, made it refuse the whole file (it is included at the top of
// ~/.ssh/config, so every `ssh` failed). Each such entry is dropped with its
// reason; the valid ones are kept; what is written passes `ssh -G`.
TEST(ParseVorlEntries, InvalidEntriesReadBackAreDroppedAndTheRewriteReadsInOpenSsh) {
  const std::string good =
      "Host vorl-ok\n  HostName 10.0.0.2\n  ProxyCommand ssh -W %h:%p -l ok vorl-gw-gw\n";
  struct Case {
    const char* name;
    std::string entry;
    const char* reason;
  };
  const Case cases[] = {
      {"no ProxyCommand", "Host vorl-a\n  HostName 10.0.0.1\n", "invalid platform host: must not be empty"},
      {"short ProxyCommand", "Host vorl-a\n  HostName 10.0.0.1\n  ProxyCommand ssh -W x\n",
       "invalid platform host: must not be empty"},
      {"no HostName", "Host vorl-a\n  ProxyCommand ssh -W %h:%p -l a vorl-gw-gw\n",
       "invalid container address: must not be empty"},
      {"quote in the ProxyCommand",
       "Host vorl-a\n  HostName 10.0.0.1\n  ProxyCommand ssh -W %h:%p -l a \"x vorl-gw-gw\"\n",
       "invalid platform host \"gw\\\"\""},
      {"host beginning with #",
       "Host vorl-a\n  HostName 10.0.0.1\n  ProxyCommand ssh -W %h:%p -l a vorl-gw-#x\n",
       "invalid platform host \"#x\""},
      {"address that is a comment",
       "Host vorl-a\n  HostName #10.0.0.1\n  ProxyCommand ssh -W %h:%p -l a vorl-gw-gw\n",
       "invalid container address: must not be empty"},
      {"shell in the ProxyCommand",
       "Host vorl-a\n  HostName 10.0.0.1\n  ProxyCommand ssh -W %h:%p -l a "
       "vorl-gw-gw;touch${IFS}/tmp/owned\n",
       "invalid platform host \"gw;touch${IFS}/tmp/owned\""},
      {"two patterns",
       "Host vorl-a vorl-b\n  HostName 10.0.0.1\n  ProxyCommand ssh -W %h:%p -l a vorl-gw-gw\n",
       "invalid vorl name \"a vorl-b\""},
      {"token in the address",
       "Host vorl-a\n  HostName %h.evil\n  ProxyCommand ssh -W %h:%p -l a vorl-gw-gw\n",
       "invalid container address \"%h.evil\""},
  };
  sshtest::TempDir dir{"vorl-cfg-"};
  for (const auto& c : cases) {
    for (const std::string& text : {c.entry + good, good + c.entry}) {
      std::vector<std::string> dropped;
      VorlEntries got = parseVorlEntries(text, &dropped);
      EXPECT_EQ(got, (VorlEntries{{"ok", {"ok", "gw", "10.0.0.2"}}})) << c.name;
      ASSERT_EQ(dropped.size(), 1u) << c.name;
      EXPECT_THAT(dropped[0], ::testing::StartsWith("entry \"vorl-a")) << c.name;
      EXPECT_THAT(dropped[0], HasSubstr(c.reason)) << c.name;

      const std::string file = dir.file("vorl_config");
      WriteText(file, buildVorlConfig(got, "/i", "/k"));
      auto [rc, out] = runSshG(file, "vorl-ok");
      EXPECT_EQ(rc, 0) << c.name << ": " << out;
    }
  }
}

TEST(ValidateValue, RefusesAnythingOutsideTheSafeSet) {
  for (const char* bad : {"a b", "a;b", "$x", "a\nb", "a\"b", "a'b", "a/b", "a\\b", "", "é"})
    EXPECT_FALSE(validateValue("vorl name", bad)) << bad;
  for (const char* good : {"web-1", "a.b_c:d", "2001:db8::1", "ABC09"})
    EXPECT_TRUE(validateValue("vorl name", good));
  auto r = validateValue("platform host", "a;b");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("platform host \"a;b\""));
}

// ---- Operations on a private home ---------------------------------------------

class ManagedConfig : public ::testing::Test {
 protected:
  TempHome home;
  std::string managed() const { return home.configDir() + "/vorl_config"; }
  std::string userConfig() const { return home.sshDir() + "/config"; }
  std::string include() const { return includeLine(managed()); }
};

TEST_F(ManagedConfig, UpsertIntoNothingCreatesBothFilesAndResolvesWithSsh) {
  ASSERT_TRUE(UpsertVorlEntry("web-1", "198.51.100.4", "10.0.3.17"));
  EXPECT_EQ(ReadText(userConfig()), include() + "\n");
  EXPECT_EQ(FileMode(managed()), 0600);
  EXPECT_EQ(FileMode(userConfig()), 0600);
  EXPECT_EQ(FileMode(home.sshDir()), 0700);
  EXPECT_EQ(FileMode(home.configDir()), 0700);

  // OpenSSH resolves the alias through ~/.ssh/config's Include.
  auto g = sshG(userConfig(), "vorl-web-1");
  EXPECT_EQ(one(g, "hostname"), "10.0.3.17");
  EXPECT_EQ(one(g, "user"), "vorl");
  EXPECT_EQ(one(g, "port"), "22");
  EXPECT_EQ(one(g, "proxycommand"), "ssh -W %h:%p -l web-1 vorl-gw-198.51.100.4");
  EXPECT_EQ(one(g, "identityfile"), home.configDir() + "/vorl_identity.pub");
  EXPECT_EQ(one(g, "identitiesonly"), "yes");
  EXPECT_EQ(one(g, "stricthostkeychecking"), "accept-new");
  EXPECT_EQ(one(g, "userknownhostsfile"), home.configDir() + "/ssh_known_hosts");

  auto gw = sshG(managed(), "vorl-gw-198.51.100.4");
  EXPECT_EQ(one(gw, "hostname"), "198.51.100.4");
  EXPECT_EQ(one(gw, "identitiesonly"), "yes");
}

TEST_F(ManagedConfig, SecondVorlSharesGatewayAndNewAddressReplacesOld) {
  ASSERT_TRUE(UpsertVorlEntry("a", "gw1", "10.0.0.1"));
  ASSERT_TRUE(UpsertVorlEntry("b", "gw1", "10.0.0.2"));
  ASSERT_TRUE(UpsertVorlEntry("c", "gw0", "10.0.0.3"));
  ASSERT_TRUE(UpsertVorlEntry("a", "gw1", "10.0.0.9"));
  std::string text = *ReadText(managed());
  EXPECT_EQ(parseVorlEntries(text), (VorlEntries{{"a", {"a", "gw1", "10.0.0.9"}},
                                                 {"b", {"b", "gw1", "10.0.0.2"}},
                                                 {"c", {"c", "gw0", "10.0.0.3"}}}));
  EXPECT_LT(text.find("Host vorl-gw-gw0\n"), text.find("Host vorl-gw-gw1\n"));
  EXPECT_EQ(text.find("Host vorl-gw-gw1\n", text.find("Host vorl-gw-gw1\n") + 1), std::string::npos);
  EXPECT_EQ(one(sshG(managed(), "vorl-a"), "hostname"), "10.0.0.9");
  // The Include line is written once.
  EXPECT_EQ(ReadText(userConfig()), include() + "\n");
}

TEST_F(ManagedConfig, ExistingContentGetsIncludeFirstAndKeepsItsText) {
  std::filesystem::create_directories(home.sshDir());
  const std::string mine = "Host mybox\n  HostName 192.0.2.1\n";
  WriteText(userConfig(), mine, 0644);
  ASSERT_TRUE(UpsertVorlEntry("a", "gw", "10.0.0.1"));
  EXPECT_EQ(ReadText(userConfig()), include() + "\n\n" + mine);
  EXPECT_EQ(one(sshG(userConfig(), "mybox"), "hostname"), "192.0.2.1");
  EXPECT_EQ(one(sshG(userConfig(), "vorl-a"), "hostname"), "10.0.0.1");
}

TEST_F(ManagedConfig, IndentedIncludeIsNotRewritten) {
  std::filesystem::create_directories(home.sshDir());
  const std::string text = "Host x\n  HostName y\n\n   " + include() + "  \n";
  WriteText(userConfig(), text, 0644);
  struct stat before {};
  ASSERT_EQ(::stat(userConfig().c_str(), &before), 0);
  ASSERT_TRUE(UpsertVorlEntry("a", "gw", "10.0.0.1"));
  struct stat after {};
  ASSERT_EQ(::stat(userConfig().c_str(), &after), 0);
  EXPECT_EQ(ReadText(userConfig()), text);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the file was replaced";
  EXPECT_EQ(FileMode(userConfig()), 0644);
}

TEST_F(ManagedConfig, LegacyIncludeIsReplacedInPlace) {
  std::filesystem::create_directories(home.sshDir());
  WriteText(userConfig(), "Host x\n  HostName y\n  Include ~/.ssh/vorl_config\nHost z\n");
  ASSERT_TRUE(UpsertVorlEntry("a", "gw", "10.0.0.1"));
  EXPECT_EQ(ReadText(userConfig()), "Host x\n  HostName y\n" + include() + "\nHost z\n");
}

TEST_F(ManagedConfig, LegacyBlockMigratesAndManagedFileWins) {
  std::filesystem::create_directories(home.sshDir());
  ASSERT_TRUE(UpsertVorlEntry("keep", "gwnew", "10.9.9.9"));
  WriteText(userConfig(),
            include() +
                "\n\nHost before\n  HostName b\n\n\n"
                "# --- vorl-managed: start ---\n"
                "Host vorl-gw-gwold\n  HostName gwold\n\n"
                "Host vorl-old\n  HostName 10.1.1.1\n  ProxyCommand ssh -W %h:%p -l old vorl-gw-gwold\n\n"
                "Host vorl-keep\n  HostName 10.1.1.2\n  ProxyCommand ssh -W %h:%p -l keep vorl-gw-gwold\n"
                "# --- vorl-managed: end ---\n\n\nHost after\n  HostName c\n");
  ASSERT_TRUE(UpsertVorlEntry("new", "gwnew", "10.0.0.5"));
  EXPECT_EQ(ReadText(userConfig()), include() + "\n\nHost before\n  HostName b\nHost after\n  HostName c\n");
  EXPECT_EQ(parseVorlEntries(*ReadText(managed())), (VorlEntries{{"keep", {"keep", "gwnew", "10.9.9.9"}},
                                                                 {"old", {"old", "gwold", "10.1.1.1"}},
                                                                 {"new", {"new", "gwnew", "10.0.0.5"}}}));
}

TEST_F(ManagedConfig, InvalidEntriesReadBackAreDroppedWithAWarning) {
  std::filesystem::create_directories(home.configDir());
  std::filesystem::create_directories(home.sshDir());
  // A hand-edited managed file: one entry lost its ProxyCommand, one carries
  // a shell command in its gateway host.
  WriteText(managed(),
            "Host vorl-keep\n  HostName 10.0.0.1\n  ProxyCommand ssh -W %h:%p -l keep vorl-gw-gw\n\n"
            "Host vorl-bare\n  HostName 10.0.0.2\n\n"
            "Host vorl-evil\n  HostName 10.0.0.3\n  ProxyCommand ssh -W %h:%p -l evil vorl-gw-gw$(id)\n");
  WriteText(userConfig(), include() +
                              "\n\n# --- vorl-managed: start ---\nHost vorl-old\n  HostName \n"
                              "  ProxyCommand ssh -W %h:%p -l old vorl-gw-gw\n# --- vorl-managed: end ---\n");
  std::vector<std::string> warnings;
  auto sink = [&](std::string_view w) { warnings.emplace_back(w); };
  ASSERT_TRUE(UpsertVorlEntry("new", "gw", "10.0.0.9", sink));

  EXPECT_EQ(parseVorlEntries(*ReadText(managed())),
            (VorlEntries{{"keep", {"keep", "gw", "10.0.0.1"}}, {"new", {"new", "gw", "10.0.0.9"}}}));
  EXPECT_THAT(
      warnings,
      ::testing::ElementsAre(
          "Warning: " + userConfig() +
              " (legacy block): dropping entry \"vorl-old\": invalid container address: must not be empty",
          "Warning: " + managed() +
              ": dropping entry \"vorl-bare\": invalid platform host: must not be empty",
          "Warning: " + managed() +
              ": dropping entry \"vorl-evil\": invalid platform host \"gw$(id)\": only letters, digits, "
              "'.', '-', '_' and ':' are allowed"));
  for (const char* host : {"vorl-keep", "vorl-new", "vorl-gw-gw", "anything"})
    EXPECT_EQ(runSshG(userConfig(), host).first, 0) << host;

  // Read back clean: nothing more to drop.
  warnings.clear();
  ASSERT_TRUE(RemoveVorlEntry("new", sink));
  EXPECT_THAT(warnings, ::testing::IsEmpty());
  EXPECT_EQ(parseVorlEntries(*ReadText(managed())), (VorlEntries{{"keep", {"keep", "gw", "10.0.0.1"}}}));
}

TEST_F(ManagedConfig, RemovingTheLastValidEntryCleansUpDespiteInvalidOnes) {
  std::filesystem::create_directories(home.configDir());
  std::filesystem::create_directories(home.sshDir());
  WriteText(managed(),
            "Host vorl-a\n  HostName 10.0.0.1\n  ProxyCommand ssh -W %h:%p -l a vorl-gw-gw\n"
            "Host vorl-b\n  HostName 10.0.0.2\n");
  WriteText(userConfig(), include() + "\n\nHost mine\n  HostName m\n");
  std::vector<std::string> warnings;
  ASSERT_TRUE(RemoveVorlEntry("a", [&](std::string_view w) { warnings.emplace_back(w); }));
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(managed()));
  EXPECT_EQ(ReadText(userConfig()), "Host mine\n  HostName m\n");
}

TEST_F(ManagedConfig, RemoveKeepsOthersThenLastRemovalCleansUp) {
  std::filesystem::create_directories(home.sshDir());
  WriteText(userConfig(), "\n\nHost mine\n  HostName m\n");
  ASSERT_TRUE(UpsertVorlEntry("a", "gw", "10.0.0.1"));
  ASSERT_TRUE(UpsertVorlEntry("b", "gw", "10.0.0.2"));
  ASSERT_TRUE(RemoveVorlEntry("a"));
  EXPECT_EQ(parseVorlEntries(*ReadText(managed())), (VorlEntries{{"b", {"b", "gw", "10.0.0.2"}}}));
  EXPECT_THAT(*ReadText(userConfig()), HasSubstr(include()));
  ASSERT_TRUE(RemoveVorlEntry("never-existed"));
  ASSERT_TRUE(RemoveVorlEntry("b"));
  EXPECT_FALSE(std::filesystem::exists(managed()));
  EXPECT_EQ(ReadText(userConfig()), "Host mine\n  HostName m\n");
}

TEST_F(ManagedConfig, RemoveWithNothingThereCreatesNothing) {
  ASSERT_TRUE(RemoveVorlEntry("a"));
  EXPECT_FALSE(std::filesystem::exists(userConfig()));
  EXPECT_FALSE(std::filesystem::exists(managed()));
}

TEST_F(ManagedConfig, InvalidValuesTouchNoFile) {
  const char* bad[][3] = {{"a b", "gw", "10.0.0.1"},
                          {"a", "gw;rm -rf ~", "10.0.0.1"},
                          {"a", "gw", "$(id)"},
                          {"a\nHost *", "gw", "10.0.0.1"}};
  for (auto& b : bad) {
    auto r = UpsertVorlEntry(b[0], b[1], b[2]);
    EXPECT_FALSE(r) << b[0] << " " << b[1] << " " << b[2];
  }
  EXPECT_FALSE(std::filesystem::exists(home.configDir()));
  EXPECT_FALSE(std::filesystem::exists(home.sshDir()));
}

TEST_F(ManagedConfig, QuoteInConfigPathIsEscapedAndOpenSshReadsIt) {
  std::string odd = home.home() + "/we\"ird";
  home.Set("XDG_CONFIG_HOME", odd);
  ASSERT_TRUE(UpsertVorlEntry("a", "gw", "10.0.0.1"));
  std::string managedOdd = odd + "/vorl/vorl_config";
  EXPECT_EQ(ReadText(userConfig()), "Include \"" + home.home() + "/we\\\"ird/vorl/vorl_config\"\n");
  EXPECT_THAT(*ReadText(managedOdd),
              HasSubstr("IdentityFile \"" + home.home() + "/we\\\"ird/vorl/vorl_identity.pub\""));
  EXPECT_EQ(one(sshG(userConfig(), "vorl-a"), "hostname"), "10.0.0.1");
}

TEST_F(ManagedConfig, SymlinkedUserConfigIsWrittenThrough) {
  std::filesystem::create_directories(home.sshDir());
  std::string real = home.home() + "/dotfiles-ssh-config";
  WriteText(real, "Host mine\n  HostName m\n", 0644);
  std::filesystem::create_symlink("../dotfiles-ssh-config", userConfig());
  ASSERT_TRUE(UpsertVorlEntry("a", "gw", "10.0.0.1"));
  EXPECT_TRUE(std::filesystem::is_symlink(userConfig()));
  EXPECT_EQ(ReadText(real), include() + "\n\nHost mine\n  HostName m\n");
}

TEST_F(ManagedConfig, ConcurrentUpsertsLoseNoEntry) {
  constexpr int kThreads = 6, kEach = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([i, &failures] {
      for (int j = 0; j < kEach; ++j)
        if (!UpsertVorlEntry(fmt::format("v{}-{}", i, j), "gw", fmt::format("10.0.{}.{}", i, j))) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(parseVorlEntries(*ReadText(managed())).size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(ReadText(userConfig()), include() + "\n");
}

TEST_F(ManagedConfig, FailedWriteLeavesOldFileAndNoTempFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  ASSERT_TRUE(UpsertVorlEntry("a", "gw", "10.0.0.1"));
  std::string before = *ReadText(managed());
  ASSERT_EQ(::chmod(home.configDir().c_str(), 0500), 0);
  EXPECT_FALSE(UpsertVorlEntry("b", "gw", "10.0.0.2"));
  ASSERT_EQ(::chmod(home.configDir().c_str(), 0700), 0);
  EXPECT_EQ(ReadText(managed()), before);
  for (auto& e : std::filesystem::directory_iterator(home.configDir()))
    EXPECT_EQ(e.path().filename().string().rfind(".ssh_config_tmp_", 0), std::string::npos) << e.path();
}

// ---- Identity detection with a real ssh-agent ----------------------------------

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = sshtest::SshAgent::Start();
    ASSERT_TRUE(a) << a.error().message();
    agent = std::move(*a);
    home.Set("SSH_AUTH_SOCK", agent->socket());
    home.Set("TMPDIR", keys.path());
    for (const char* name : {"k1", "k2", "k3"}) {
      auto pub = sshtest::GenerateKey(keys.file(name), std::string("comment-") + name);
      ASSERT_TRUE(pub) << pub.error().message();
      pubs.push_back(*pub);
    }
  }
  // "type body" plus another comment: what GitHub lists for the same key.
  std::string asGithub(const std::string& pub) { return pub.substr(0, pub.rfind(' ')) + " github-comment"; }

  TempHome home;
  sshtest::TempDir keys{"vid-"};
  std::unique_ptr<sshtest::SshAgent> agent;
  std::vector<std::string> pubs;
};

TEST_F(Identity, FirstAgentKeyListedOnGithubWinsWhateverItsComment) {
  ASSERT_TRUE(agent->Add(keys.file("k1")));
  ASSERT_TRUE(agent->Add(keys.file("k2")));
  ASSERT_TRUE(agent->Add(keys.file("k3")));
  auto m = detectMatchingAgentKey({"junk", asGithub(pubs[2]), asGithub(pubs[1])});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, pubs[1]) << "agent order decides, and the agent's line is returned";

  auto path = DetectAndWriteIdentity({asGithub(pubs[2])});
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, home.configDir() + "/vorl_identity.pub");
  EXPECT_EQ(ReadText(*path), pubs[2] + "\n");
  EXPECT_EQ(FileMode(*path), 0644);

  auto tmp = DetectAndWriteTempIdentity({asGithub(pubs[0])});
  ASSERT_TRUE(tmp) << tmp.error().message();
  EXPECT_THAT(*tmp, ::testing::MatchesRegex(keys.path() + "/vorl-identity-.*\\.pub"));
  EXPECT_EQ(ReadText(*tmp), pubs[0] + "\n");
  EXPECT_EQ(FileMode(*tmp), 0600);
  auto tmp2 = DetectAndWriteTempIdentity({asGithub(pubs[0])});
  ASSERT_TRUE(tmp2);
  EXPECT_NE(*tmp, *tmp2);
}

TEST_F(Identity, NoMatchAndNoKeys) {
  const std::string noKeys =
      "No SSH keys available in agent. Add a key with `ssh-add` or use an SSH key agent.";
  auto empty = detectMatchingAgentKey({asGithub(pubs[0])});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), noKeys);

  ASSERT_TRUE(agent->Add(keys.file("k1")));
  auto none = DetectAndWriteIdentity({asGithub(pubs[1]), asGithub(pubs[2])});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "None of your GitHub SSH keys are available locally. Add one to your SSH agent or `~/.ssh/` "
            "directory.");
  EXPECT_FALSE(std::filesystem::exists(home.configDir() + "/vorl_identity.pub"));

  home.Set("SSH_AUTH_SOCK", std::nullopt);
  auto noAgent = detectMatchingAgentKey({asGithub(pubs[0])});
  ASSERT_FALSE(noAgent);
  EXPECT_EQ(noAgent.error().message(), noKeys);
}

}  // namespace
}  // namespace vorl::sshconfig
