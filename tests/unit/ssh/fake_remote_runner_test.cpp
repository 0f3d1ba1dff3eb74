// The recording fake that provisioning tests rely on behaves like the client.
#include "support/fake_remote_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>

#include "ssh/file_commands.h"

namespace vorl::sshtest {
namespace {

using ::testing::ElementsAre;

TEST(FakeRemoteRunner, RulesInOrderWithUseCountsAndDefault) {
  FakeRemoteRunner fake;
  // Rules are tried in the order they were added, and the last argument limits the exact rule to
  // one use. So the first probe takes exit code 1, the second falls through to the prefix rule and
  // gets yes, and other, which no rule matches, gets the default exit code 0.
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
  // The carriage return before the newline is dropped, and b is delivered although no newline ends
  // it. The pty form has one callback, which gets the standard output lines first and then those
  // of standard error.
  fake.On("build", {.Stdout = "a\r\nb", .Stderr = "w\n", .ExitCode = 2});
  std::vector<std::string> out, err, pty;
  auto code = fake.RunStream(
      "build", [&](std::string_view l) { out.emplace_back(l); },
      [&](std::string_view l) { err.emplace_back(l); });
  EXPECT_EQ(*code, 2);
  EXPECT_THAT(out, ElementsAre("a", "b"));
  EXPECT_THAT(err, ElementsAre("w"));
  EXPECT_EQ(*fake.RunStreamPty("build", [&](std::string_view l) { pty.emplace_back(l); }), 2);
  EXPECT_THAT(pty, ElementsAre("a", "b", "w"));
  std::istringstream in("payload");
  fake.RunStreamWithStdin(
      "tee x", in, [](std::string_view) {}, [](std::string_view) {});
  EXPECT_EQ(fake.Calls().back().input, "payload");
}

TEST(FakeRemoteRunner, FilesWrittenCanBeReadAndFailuresLookLikeTheClient) {
  FakeRemoteRunner fake;
  ASSERT_TRUE(fake.WriteFile("/tmp/it's", "data", 0644));
  // The write is recorded as the full shell command, with the content's length in it: 4 bytes for
  // data.
  EXPECT_EQ(fake.Calls().back().command, ssh::WriteFileCommand("/tmp/it's", 4, 0644));
  EXPECT_EQ(fake.FileMode("/tmp/it's"), 0644u);
  EXPECT_EQ(*fake.ReadFile("/tmp/it's"), "data");
  auto missing = fake.ReadFile("/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "reading file /nope: exit code 1: cat: /nope: No such file or directory\n");
  // The rule looks for the quoted target inside the write command. The temporary file's name there
  // begins '/ro/.vorl-write, so only the target matches. The rule's exit code and standard error
  // then become part of the error text of WriteFile.
  fake.OnContains("'/ro/x'", {.Stdout = "", .Stderr = "denied\n", .ExitCode = 1});
  auto w = fake.WriteFile("/ro/x", "d", 0600);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "writing file /ro/x: exit status 1: denied\n");
  fake.SetFile("/etc/os-release", "ID=ubuntu\n");
  EXPECT_EQ(*fake.ReadFile("/etc/os-release"), "ID=ubuntu\n");
}

// Every operation, in each of its spellings, is recorded as its one
// operation with the context it ran under: the caller's, or a background
// one for the spellings without a context.
TEST(FakeRemoteRunner, EveryOperationIsRecordedWithItsContext) {
  using Kind = FakeCall::Kind;
  using Call = std::function<bool(const FakeRemoteRunner&, const core::Context*)>;
  const ssh::LineFunc none = [](std::string_view) {};
  // One operation in both spellings: call passes the context when the pointer is set, uses the
  // form without one when it is null, and returns whether the result holds a value. The command
  // and input are what the fake must record in either case.
  struct Op {
    const char* name;
    Kind kind;
    std::string command, input;
    Call call;
  };
  // Each call gets a new stream, because reading drains it: a shared one would leave the second
  // call with empty input. The shared_ptr keeps the stream alive until the calling lambda returns.
  auto in = [](const char* text) { return std::make_shared<std::istringstream>(text); };
  const std::vector<Op> ops = {
      {"Run", Kind::Run, "c", "",
       [](auto& f, auto* ctx) { return ctx ? f.Run(*ctx, "c").has_value() : f.Run("c").has_value(); }},
      {"RunWithStdin", Kind::RunWithStdin, "c", "token",
       [](auto& f, auto* ctx) {
         return ctx ? f.RunWithStdin(*ctx, "c", "token").has_value()
                    : f.RunWithStdin("c", "token").has_value();
       }},
      {"RunStream", Kind::RunStream, "c", "",
       [&](auto& f, auto* ctx) {
         return ctx ? f.RunStream(*ctx, "c", none, none).has_value()
                    : f.RunStream("c", none, none).has_value();
       }},
      {"RunStreamWithStdin", Kind::RunStreamWithStdin, "c", "feed",
       [&](auto& f, auto* ctx) {
         auto s = in("feed");
         return ctx ? f.RunStreamWithStdin(*ctx, "c", *s, none, none).has_value()
                    : f.RunStreamWithStdin("c", *s, none, none).has_value();
       }},
      {"RunStreamPty", Kind::RunStreamPty, "c", "",
       [&](auto& f, auto* ctx) {
         return ctx ? f.RunStreamPty(*ctx, "c", none).has_value() : f.RunStreamPty("c", none).has_value();
       }},
      {"UploadReader", Kind::UploadReader, "cat > '/up'", "bytes",
       [&](auto& f, auto* ctx) {
         auto s = in("bytes");
         return ctx ? f.UploadReader(*ctx, "/up", *s).has_value() : f.UploadReader("/up", *s).has_value();
       }},
      {"WriteFile", Kind::WriteFile, ssh::WriteFileCommand("/w", 3, 0600), "key",
       [](auto& f, auto* ctx) {
         return ctx ? f.WriteFile(*ctx, "/w", "key", 0600).has_value()
                    : f.WriteFile("/w", "key", 0600).has_value();
       }},
      {"ReadFile", Kind::ReadFile, "cat '/r'", "",
       [](auto& f, auto* ctx) {
         return ctx ? f.ReadFile(*ctx, "/r").has_value() : f.ReadFile("/r").has_value();
       }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    FakeRemoteRunner fake;
    // ReadFile fails for a path the fake does not hold, so /r must exist before the calls.
    fake.SetFile("/r", "content");
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    ASSERT_TRUE(op.call(fake, &ctx));
    ASSERT_TRUE(op.call(fake, nullptr));
    cancel();
    EXPECT_FALSE(op.call(fake, &ctx)) << "an ended context fails the call";

    auto calls = fake.Calls();
    // The call on the ended context is recorded too, with the same command and input, although it
    // failed.
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& c : calls) {
      EXPECT_EQ(c.kind, op.kind);
      EXPECT_EQ(c.command, op.command);
      EXPECT_EQ(c.input, op.input);
    }
    // The caller's context was recorded: it has ended now.
    EXPECT_TRUE(calls.front().context.Done());
    // The second call was made without a context. Its recorded one is untouched by cancel() and
    // has no deadline, as a background context must be.
    EXPECT_FALSE(calls[1].context.Done());
    EXPECT_FALSE(calls[1].context.Deadline().has_value());
  }
}

TEST(FakeRemoteRunner, HangingAnswerEndsWithTheContext) {
  FakeRemoteRunner fake;
  // untilDone holds the answer back until the call's context ends, so the caller must pass one
  // that will end; here that takes 50 milliseconds.
  fake.When([](const std::string& c) { return c == "hang"; }, {.output = {}, .error = {}, .untilDone = true});
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(50));
  auto r = fake.RunStream(
      ctx, "hang", [](std::string_view) {}, [](std::string_view) {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrDeadlineExceeded()));
  // The context has already expired, so even a command that would get the default answer fails,
  // and it is still recorded.
  EXPECT_TRUE(fake.Run(ctx, "other").error().Is(core::ErrDeadlineExceeded()));
  EXPECT_THAT(fake.Commands(), ElementsAre("hang", "other"));
}

}  // namespace
}  // namespace vorl::sshtest
