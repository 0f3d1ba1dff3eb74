// `vorl destroy` through the real binary: -f, the confirmation in a
// pseudo-terminal, the refusal without a terminal, and what happens to the
// managed SSH configuration in each case.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "enter_env.h"
#include "sshconfig/sshconfig.h"
#include "support/pty.h"

namespace vorl::entertest {
namespace {

using ::testing::HasSubstr;

class Destroy : public ::testing::Test {
 protected:
  // A managed SSH entry for `name`, written as `vorl enter --editor` would.
  void WriteEntry(const std::string& name, const std::string& ip) {
    // UpsertVorlEntry runs inside the test process, so HOME and the XDG directories must point at
    // the test home before the call.
    HomeEnv scoped(env.home);
    ASSERT_TRUE(sshconfig::UpsertVorlEntry(name, "localhost", ip).has_value());
  }
  std::optional<std::string> Read(const std::string& path) { return sshtest::ReadText(path); }
  // Looks for the id anywhere in the dumped server state, so false means that no trace of it is
  // left there.
  bool Exists(const std::string& id) { return env.standin->State().dump().find(id) != std::string::npos; }

  EnterEnv env;
};

TEST_F(Destroy, ForceRemovesTheVorlAndOnlyItsEntry) {
  std::string id = env.standin->AddVorl({.name = "doomed", .repo = "app"});
  // The second vorl and its entry show that the clean-up removes one entry and keeps the managed
  // file for the rest.
  env.standin->AddVorl({.name = "keeper", .repo = "app"});
  WriteEntry("doomed", "10.0.4.10");
  WriteEntry("keeper", "10.0.4.11");

  for (const char* flag : {"-f"}) {
    auto r = env.Run({"destroy", flag, "doomed"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Done. Vorl doomed destroyed.\n");
  }
  EXPECT_FALSE(Exists(id));
  auto managed = Read(env.ManagedConfig());
  ASSERT_TRUE(managed);
  EXPECT_THAT(*managed, ::testing::Not(HasSubstr("vorl-doomed")));
  EXPECT_THAT(*managed, HasSubstr("vorl-keeper"));
}

TEST_F(Destroy, LastEntryGoneTakesTheIncludeLineWithIt) {
  env.standin->AddVorl({.name = "alone", .repo = "app"});
  fs::create_directories(env.SshDir());
  // The user's own text goes in before WriteEntry touches the SSH configuration, so the last check
  // can demand exactly this text back.
  sshtest::WriteText(env.SshDir() + "/config", "Host mine\n  User me\n");
  WriteEntry("alone", "10.0.4.12");
  auto r = env.Run({"rm", "--force", "alone"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(env.ManagedConfig()));
  EXPECT_EQ(Read(env.SshDir() + "/config").value_or(""), "Host mine\n  User me\n");
}

TEST_F(Destroy, WithoutAnEntrySucceedsWithoutANote) {
  std::string id = env.standin->AddVorl({.name = "plain", .repo = "app"});
  auto r = env.Run({"destroy", "-f", "plain"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The exact match also rules out a "Note:" line: having no entry to remove is not a clean-up
  // failure.
  EXPECT_EQ(r.out, "Done. Vorl plain destroyed.\n");
  EXPECT_FALSE(Exists(id));
}

TEST_F(Destroy, RefusedByTheServerLeavesTheSSHFilesUntouched) {
  std::string id = env.standin->AddVorl({.name = "stuck", .repo = "app"});
  WriteEntry("stuck", "10.0.4.13");
  // Read returns an optional, so comparing these later also notices a file that appeared or
  // vanished.
  auto managedBefore = Read(env.ManagedConfig());
  auto userBefore = Read(env.SshDir() + "/config");
  env.standin->SetFailure("DELETE /api/v1/vorls/{id}",
                          standin::Failure{404, R"({"error":{"message":"gone"}})"});
  auto r = env.Run({"destroy", "-f", "stuck"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The status and the message from the JSON body are joined: 404 and "gone" give "API error
  // (404): gone". Even a 404 counts as a failure and stops before the SSH clean-up.
  EXPECT_EQ(r.err, "Error: API error (404): gone\n");
  EXPECT_EQ(Read(env.ManagedConfig()), managedBefore);
  EXPECT_EQ(Read(env.SshDir() + "/config"), userBefore);
  EXPECT_TRUE(Exists(id));
}

TEST_F(Destroy, FailedCleanUpIsOnlyANote) {
  std::string id = env.standin->AddVorl({.name = "messy", .repo = "app"});
  WriteEntry("messy", "10.0.4.14");
  // The managed file cannot be rewritten where a directory stands in its way.
  fs::remove(env.ManagedConfig());
  fs::create_directory(env.ManagedConfig());
  auto r = env.Run({"destroy", "-f", "messy"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The cause between the two fixed ends is left open. The note comes before the success line, and
  // the exit status stays 0 because the vorl itself is gone.
  EXPECT_THAT(r.out, ::testing::StartsWith("Note: could not clean SSH config: "));
  EXPECT_THAT(r.out, ::testing::EndsWith("\nDone. Vorl messy destroyed.\n"));
  EXPECT_FALSE(Exists(id));
}

TEST_F(Destroy, WithoutATerminalAsksForForce) {
  std::string id = env.standin->AddVorl({.name = "asked", .repo = "app"});
  auto r = env.Run({"destroy", "asked"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: refusing to destroy without confirmation: pass --force\n");
  EXPECT_TRUE(Exists(id));
}

TEST_F(Destroy, ConfirmationInATerminal) {
  struct Case {
    std::string keys;
    bool destroyed;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"\r", false, "Cancelled."},  // default is Cancel
      {"n", false, "Cancelled."},
      {"y", true, "Done. Vorl"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::string name = "pty-" + std::to_string(i);
    std::string id = env.standin->AddVorl({.name = name, .repo = "app"});
    WriteEntry(name, "10.0.4.1" + std::to_string(i));
    // Entries of cancelled rounds stay in the file: by the third round it holds pty-0, pty-1 and
    // pty-2, so the "y" case can only ask that vorl-pty-2 is missing, not that the file is.
    auto managedBefore = Read(env.ManagedConfig());
    testsupport::PtyProcess p({.argv = {VORL_BIN, "destroy", name},
                               .env = env.home.Env(env.Env({{"TERM", "xterm-256color"}})),
                               .rows = 24,
                               .cols = 80,
                               .cwd = ""});
    // The keys are sent only once the question is on the screen.
    ASSERT_TRUE(p.WaitFor("Destroy vorl '" + name + "'? This cannot be undone.")) << p.Text();
    EXPECT_THAT(p.Text(), HasSubstr("Yes, destroy"));
    p.Write(c.keys);
    // Cancelling is a normal outcome here and exits with 0, unlike the refusal without a terminal,
    // which exits with 1.
    EXPECT_EQ(p.Wait(), 0) << p.Text();
    EXPECT_THAT(p.Text(), HasSubstr(c.says));
    EXPECT_EQ(Exists(id), !c.destroyed) << i;
    if (c.destroyed) {
      EXPECT_THAT(Read(env.ManagedConfig()).value_or(""), ::testing::Not(HasSubstr("vorl-" + name))) << i;
    } else {
      EXPECT_EQ(Read(env.ManagedConfig()), managedBefore) << i;
    }
  }
}

}  // namespace
}  // namespace vorl::entertest
