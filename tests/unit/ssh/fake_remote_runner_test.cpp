// The recording fake that provisioning tests rely on behaves like the client.
#include "support/fake_remote_runner.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorl::sshtest {
namespace {

using ::testing::ElementsAre;

TEST(FakeRemoteRunner, RulesInOrderWithUseCountsAndDefault) {
  FakeRemoteRunner fake;
  fake.On("probe", {.Stdout = "", .Stderr = "no\n", .ExitCode = 1}, 1)
      .OnPrefix("probe", {.Stdout = "yes\n", .Stderr = "", .ExitCode = 0})
      .When([](const std::string& c) { return c == "broken"; }, {{}, core::Error("fork failed")});
  EXPECT_EQ(fake.Run("probe")->ExitCode, 1);
  EXPECT_EQ(fake.Run("probe")->Stdout, "yes\n");
  EXPECT_EQ(fake.Run("other")->ExitCode, 0);
  auto broken = fake.Run("broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "running command: fork failed");
  EXPECT_THAT(fake.Commands(), ElementsAre("probe", "probe", "other", "broken"));
}

TEST(FakeRemoteRunner, StreamsDeliverLinesAndPtyMerges) {
  FakeRemoteRunner fake;
  fake.On("build", {.Stdout = "a\r\nb", .Stderr = "w\n", .ExitCode = 2});
  std::vector<std::string> out, err, pty;
  auto code = fake.RunStream("build", [&](std::string_view l) { out.emplace_back(l); },
                             [&](std::string_view l) { err.emplace_back(l); });
  EXPECT_EQ(*code, 2);
  EXPECT_THAT(out, ElementsAre("a", "b"));
  EXPECT_THAT(err, ElementsAre("w"));
  EXPECT_EQ(*fake.RunStreamPty("build", [&](std::string_view l) { pty.emplace_back(l); }), 2);
  EXPECT_THAT(pty, ElementsAre("a", "b", "w"));
  std::istringstream in("payload");
  fake.RunStreamWithStdin("tee x", in, [](std::string_view) {}, [](std::string_view) {});
  EXPECT_EQ(fake.Calls().back().input, "payload");
}

TEST(FakeRemoteRunner, FilesWrittenCanBeReadAndFailuresLookLikeTheClient) {
  FakeRemoteRunner fake;
  ASSERT_TRUE(fake.WriteFile("/tmp/it's", "data", 0644));
  EXPECT_EQ(fake.Calls().back().command, "cat > '/tmp/it'\\''s' && chmod 644 '/tmp/it'\\''s'");
  EXPECT_EQ(fake.FileMode("/tmp/it's"), 0644u);
  EXPECT_EQ(*fake.ReadFile("/tmp/it's"), "data");
  auto missing = fake.ReadFile("/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "reading file /nope: exit code 1: cat: /nope: No such file or directory\n");
  fake.OnPrefix("cat > '/ro", {.Stdout = "", .Stderr = "denied\n", .ExitCode = 1});
  auto w = fake.WriteFile("/ro/x", "d", 0600);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "writing file /ro/x: exit status 1: denied\n");
  fake.SetFile("/etc/os-release", "ID=ubuntu\n");
  EXPECT_EQ(*fake.ReadFile("/etc/os-release"), "ID=ubuntu\n");
}

}  // namespace
}  // namespace vorl::sshtest
