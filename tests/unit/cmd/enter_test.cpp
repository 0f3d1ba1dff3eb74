// The pure parts of `vorl enter`: mode choice from flags, key signatures,
// GitHub key listings, the private-key search in ~/.ssh and the key options
// of SSH mode.
#include "cmd/enter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/sshd.h"

namespace vorl::cmd::enter {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Checks both halves of the mode choice: modeFromFlags turns the flags into a mode string, and
// targetOf turns that string into the target.
TEST(EnterMode, FlagsDecideBeforeAnyPicker) {
  struct Case {
    ModeFlags flags;
    std::optional<std::string> mode;
    Target target;
  };
  // Rows with two flags fix the precedence: ssh and opencode each beat an editor. The editor name
  // isn't checked when the mode is built: "vim" becomes "editor:vim", and only targetOf falls back
  // to Web for it.
  const std::vector<Case> cases = {
      {{.ssh = true}, "ssh", Target::SSH},
      {{.ssh = true, .editor = "zed"}, "ssh", Target::SSH},
      {{.opencode = true}, "opencode", Target::Web},
      {{.opencode = true, .editor = "zed"}, "opencode", Target::Web},
      {{.editor = "vscode"}, "editor:vscode", Target::VSCode},
      {{.editor = "zed"}, "editor:zed", Target::Zed},
      {{.editor = "vim"}, "editor:vim", Target::Web},
      {{}, std::nullopt, Target::Web},
  };
  for (const auto& c : cases) {
    auto got = modeFromFlags(c.flags);
    EXPECT_EQ(got, c.mode);
    // The row without flags yields no mode, so its target is never compared.
    if (got) {
      EXPECT_EQ(targetOf(*got), c.target) << *got;
    }
  }
  // Values only the pickers produce.
  EXPECT_EQ(targetOf("editor"), Target::VSCode);
  EXPECT_EQ(targetOf("opencode"), Target::Web);
  // The bare word "editor" means VSCode, but the prefix with no name after it falls back to Web
  // like an unknown editor.
  EXPECT_EQ(targetOf("editor:"), Target::Web);
  EXPECT_EQ(targetOf(""), Target::Web);
}

// A signature is the first two fields joined by one space. Copies of one key often differ in their
// comment, so comparing whole lines would miss matches.
TEST(KeySignature, TypeAndBodyOnly) {
  EXPECT_EQ(keySignature("ssh-ed25519 AAAAC3 me@laptop"), "ssh-ed25519 AAAAC3");
  EXPECT_EQ(keySignature("  ssh-rsa\tAAAAB3  "), "ssh-rsa AAAAB3");
  // A type without a body gives the empty signature, which must never count as a match;
  // NoResultCases below relies on that.
  EXPECT_EQ(keySignature("ssh-ed25519"), "");
  EXPECT_EQ(keySignature(""), "");
}

TEST(ParseGitHubKeys, TrimsAndDropsEmptyLines) {
  EXPECT_THAT(parseGitHubKeys("\n ssh-ed25519 AAA\n\nssh-rsa BBB\n\n"),
              ElementsAre("ssh-ed25519 AAA", "ssh-rsa BBB"));
  EXPECT_TRUE(parseGitHubKeys(" \n\n").empty());
}

class PrivateKeySearch : public ::testing::Test {
 protected:
  // The private half holds only a placeholder word, so a match can rest on the public text and on
  // the private file being there, not on its content.
  void Key(const std::string& name, const std::string& pubText, bool withPrivate = true) {
    sshtest::WriteText(dir.file(name + ".pub"), pubText);
    if (withPrivate) sshtest::WriteText(dir.file(name), "PRIVATE");
  }
  sshtest::TempDir dir{"vorl-sshdir-"};
  // The comment here differs from those in the local files, so only a comparison by signature
  // finds the pair.
  const std::vector<std::string> github = {"ssh-ed25519 AAAGOOD github-comment", "ssh-rsa AAARSA"};
};

TEST_F(PrivateKeySearch, FindsTheFirstMatchingPairInNameOrder) {
  Key("a_unrelated", "ssh-ed25519 AAAOTHER me\n");
  Key("b_orphan", "ssh-ed25519 AAAGOOD me\n", /*withPrivate=*/false);  // no private half: skipped
  fs::create_directory(dir.file("c_dir.pub"));                         // a directory: skipped
  // The leading blank line must not hide the key after it.
  Key("d_good", "\nssh-ed25519 AAAGOOD laptop\nssh-rsa AAARSA second-line-ignored\n");
  // This pair matches too, so getting d_good shows that the first name in order wins.
  Key("e_also", "ssh-rsa AAARSA me\n");
  auto got = findMatchingPrivateKeyInDir(dir.path(), github);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dir.file("d_good"));
}

// Finding nothing is a success that holds nullopt, and so is a missing directory; an error is kept
// for a path that can't be listed.
TEST_F(PrivateKeySearch, NoResultCases) {
  Key("a", "ssh-ed25519 AAAOTHER me\n");
  fs::create_directory(dir.file("b"));
  sshtest::WriteText(dir.file("b.pub"), "ssh-ed25519 AAAGOOD me\n");  // private path is a directory
  struct Case {
    std::string name, dir;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"nothing matches", dir.path(), github},
      {"missing directory", dir.file("nope"), github},
      {"no GitHub key with a signature", dir.path(), {"ssh-ed25519", ""}},
  };
  for (const auto& c : cases) {
    auto got = findMatchingPrivateKeyInDir(c.dir, c.keys);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, std::nullopt) << c.name;
  }
  // A "directory" that is a file cannot be listed.
  EXPECT_FALSE(findMatchingPrivateKeyInDir(dir.file("a"), github));
}

// The key options: the agent first, then ~/.ssh, then none.
TEST(KeyArgs, AgentThenKeyFileThenNothing) {
  sshtest::TempHome home;
  sshtest::TempDir tmp{"vorl-tmp-"};
  // A temp directory of its own lets the loop at the end spot any identity file left behind.
  home.Set("TMPDIR", tmp.path());
  sshtest::TempDir keys{"vorl-keys-"};
  auto pub = sshtest::GenerateKey(keys.file("id_ed25519"));
  ASSERT_TRUE(pub);
  const std::vector<std::string> github = {keySignature(*pub) + " from-github"};

  // A matching pair in ~/.ssh, and an agent that holds the key.
  fs::create_directories(home.sshDir());
  // The copy has a name that ssh doesn't try by default, so it can only be found by its content.
  fs::copy_file(keys.file("id_ed25519"), home.sshDir() + "/work_key");
  fs::copy_file(keys.file("id_ed25519.pub"), home.sshDir() + "/work_key.pub");
  auto agent = sshtest::SshAgent::Start();
  ASSERT_TRUE(agent) << agent.error().message();
  ASSERT_TRUE((*agent)->Add(keys.file("id_ed25519")));
  home.Set("SSH_AUTH_SOCK", (*agent)->socket());

  // With the key in the agent, its public half goes to a temp file. IdentitiesOnly then makes ssh
  // offer just that key, while the agent does the signing.
  auto viaAgent = keyArgsFor(github);
  ASSERT_FALSE(viaAgent.tempIdentity.empty());
  EXPECT_THAT(viaAgent.args,
              ElementsAre("-o", "IdentitiesOnly=yes", "-o", "IdentityFile=" + viaAgent.tempIdentity));
  EXPECT_EQ(fs::path(viaAgent.tempIdentity).parent_path(), fs::path(tmp.path()));
  EXPECT_EQ(keySignature(sshtest::ReadText(viaAgent.tempIdentity).value_or("")), keySignature(*pub));
  // The caller owns the temp identity and has to remove it; left in place, it would fail the check
  // at the end.
  fs::remove(viaAgent.tempIdentity);

  // The agent holds no GitHub key: the key file in ~/.ssh.
  ASSERT_TRUE((*agent)->Clear());
  auto viaFile = keyArgsFor(github);
  EXPECT_EQ(viaFile.tempIdentity, "");
  EXPECT_THAT(viaFile.args, ElementsAre("-o", "IdentitiesOnly=yes", "-i", home.sshDir() + "/work_key"));

  // Neither: OpenSSH's defaults.
  auto none = keyArgsFor({"ssh-ed25519 AAAUNKNOWN"});
  EXPECT_TRUE(none.args.empty());
  EXPECT_EQ(none.tempIdentity, "");
  // The first identity was removed by hand above, so this shows that the two later calls wrote
  // none.
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("vorl-identity-")) << e.path();
}

}  // namespace
}  // namespace vorl::cmd::enter
