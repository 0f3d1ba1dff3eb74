// The helpers every step shares: what a failed write reports, when a file
// counts as in place, what a command fed on standard input keeps of its
// output, and what an unreadable file reports.
#include "steps/common.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "core/strings.h"
#include "remote/run_step.h"
#include "ssh/file_commands.h"
#include "support/fake_remote_runner.h"
#include "support/sshd.h"
#include "support/step_log.h"

namespace vorl::steps {
namespace {

using sshtest::FakeAnswer;
using sshtest::FakeCall;
using sshtest::FakeRemoteRunner;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

const core::Context bg = core::Context::Background();

using TestLog = vorl::test::StepLog;

// The answer to every command containing `needle`: exit code, both streams,
// or a transport error when `error` is set.
FakeAnswer answer(int code, std::string err = "", std::optional<std::string> error = std::nullopt) {
  // Callers that pass an error use exit code -1, since a command that was never run has no code of
  // its own.
  FakeAnswer a{{"", std::move(err), code}, std::nullopt, false};
  if (error) a.error = core::Error(*error);
  return a;
}

constexpr const char* kPath = "/etc/vorl/x.conf";

TEST(WriteRootFile, TheContentTravelsOnStandardInputWithOwnerAndMode) {
  FakeRemoteRunner fake;
  TestLog t;
  ASSERT_TRUE(WriteRootFile(bg, fake, t.log, "Write x", kPath, "secret=1\n", 0640, "vorl:vorl"));
  const auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, FakeCall::Kind::RunStreamWithStdin);
  // 9 is the length of "secret=1\n" with its newline, given as a number so that the test does not
  // repeat the step's own calculation.
  EXPECT_EQ(calls[0].command, remote::sudoWrap(ssh::WriteFileCommand(kPath, 9, 0640, "vorl:vorl")));
  EXPECT_EQ(calls[0].input, "secret=1\n");
  // The log may name the step but must not show the content, as these files can hold secrets.
  EXPECT_THAT(t.Text(), Not(HasSubstr("secret")));
}

TEST(WriteRootFile, WhatAFailureReports) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    // Empty selects the default wording, "writing" and the path; any other text replaces it at the
    // front of the error.
    std::string what;
    // Failed adds what the command printed, without its trailing newline. FailedCode leaves that
    // out and reports only the exit code, for commands whose output should not appear in an error.
    FailureText failure;
    std::string want;
  };
  const Case cases[] = {
      {"what the command printed", answer(1, "mv: cannot move\n"), "", Failed,
       "writing /etc/vorl/x.conf: exit code 1: mv: cannot move"},
      {"the caller's words", answer(1, "mv: cannot move\n"), "deploying x", Failed,
       "deploying x: exit code 1: mv: cannot move"},
      {"the exit code only", answer(1, "mv: cannot move\n"), "deploying x", FailedCode,
       "deploying x: exit code 1"},
      {"nothing printed", answer(2), "", Failed, "writing /etc/vorl/x.conf: exit code 2"},
      {"not run at all", answer(-1, "", "connection closed"), "", Failed,
       "writing /etc/vorl/x.conf: starting command: connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRemoteRunner fake;
    // The write command contains mktemp, so this matches it without repeating its full text.
    fake.When([](const std::string& cmd) { return cmd.find("mktemp") != std::string::npos; }, c.answer);
    TestLog t;
    auto st = WriteRootFile(bg, fake, t.log, "Write x", kPath, "a\n", 0644, "root:root", c.what, c.failure);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST(EnsureRootFile, WritesUnlessContentModeAndOwnerAllMatch) {
  // Mode and owner are read by one command in the form "640 vorl:vorl", which is compared with the
  // wanted mode and owner.
  const std::string stat = "sudo stat -c '%a %U:%G' '/etc/vorl/x.conf'";
  const std::string cat = "sudo cat '/etc/vorl/x.conf'";
  const std::string content = "key=1\n";
  struct Case {
    const char* name;
    ssh::CommandOutput stat, cat;
    // `reads` tells whether the content is fetched at all, `writes` whether the file is replaced.
    // A missing file fails at stat, so it is written without a read; a file whose content cannot
    // be read is written too, as it cannot be shown to match.
    bool reads, writes;
  };
  const Case cases[] = {
      {"in place", {"640 vorl:vorl\n", "", 0}, {content, "", 0}, true, false},
      {"other content", {"640 vorl:vorl\n", "", 0}, {"key=2\n", "", 0}, true, true},
      {"content without its newline", {"640 vorl:vorl\n", "", 0}, {"key=1", "", 0}, true, true},
      // The content is not read when it would be replaced anyway.
      {"other mode", {"644 vorl:vorl\n", "", 0}, {content, "", 0}, false, true},
      {"other owner", {"640 root:root\n", "", 0}, {content, "", 0}, false, true},
      {"missing", {"", "stat: cannot stat\n", 1}, {"", "cat: no such file\n", 1}, false, true},
      {"unreadable", {"640 vorl:vorl\n", "", 0}, {"", "cat: denied\n", 1}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRemoteRunner fake;
    // Both answers are set in every case, even where no read is expected, so the count below shows
    // the step's own choice.
    fake.On(stat, c.stat).On(cat, c.cat);
    TestLog t;
    ASSERT_TRUE(EnsureRootFile(bg, fake, t.log, "Write x", kPath, content, 0640, "vorl:vorl"));
    const auto cmds = fake.Commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.front(), stat);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), cat), c.reads ? 1 : 0);
    bool wrote = false;
    // Only a call with standard input can be the write, and it counts only when it carries exactly
    // the wanted content.
    for (const auto& call : fake.Calls())
      if (call.kind == FakeCall::Kind::RunStreamWithStdin) wrote = call.input == content;
    EXPECT_EQ(wrote, c.writes);
    if (c.writes)
      EXPECT_THAT(t.Text(), Not(HasSubstr("is up to date")));
    else
      EXPECT_THAT(t.Text(), HasSubstr("[INFO] /etc/vorl/x.conf is up to date"));
  }
}

TEST(RunWithInput, KeepsTheLinesOfBothStreamsUpToTheLimitAndShowsEveryOne) {
  struct Case {
    const char* name;
    ssh::CommandOutput out;
    size_t lines;
  };
  std::string many;
  // Lines of 14 to 16 bytes, 15,890 bytes in all, which is more than the step keeps.
  for (int i = 0; i < 1000; ++i) many += "line number " + std::to_string(i) + "\n";
  const Case cases[] = {
      {"both streams", {"from stdout\n", "from stderr\n", 3}, 2},
      {"more than the limit", {many, "", 1}, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRemoteRunner fake;
    // The caller passes plain "chpasswd"; the helper adds sudo itself.
    fake.On("sudo chpasswd", c.out);
    // Atomic, so the count stays right whichever thread calls the callback.
    std::atomic<size_t> seen{0};
    const remote::StepResult res =
        RunWithInput(bg, fake, "Set password", "chpasswd", "vorl:pw\n", [&](std::string_view) { ++seen; });
    EXPECT_EQ(res.ExitCode, c.out.ExitCode);
    // The limit applies to the kept text only: the callback still gets all 1000 lines.
    EXPECT_EQ(seen.load(), c.lines);
    EXPECT_EQ(fake.Calls().at(0).input, "vorl:pw\n");
    // The 64 bytes leave room for the line that crosses the limit. Both streams end up in Stderr,
    // so an error message can quote either.
    EXPECT_LE(res.Stderr.size(), kKeptOutput + 64);
    if (c.lines == 2) {
      // Compared without order, because nothing fixes which stream's line arrives first.
      EXPECT_THAT(core::Lines(res.Stderr), UnorderedElementsAre("from stdout", "from stderr"));
    } else {
      EXPECT_GE(res.Stderr.size(), kKeptOutput);
      // What is kept is the beginning of the output, and the later lines are dropped.
      EXPECT_TRUE(res.Stderr.starts_with("line number 0\n"));
    }
  }
}

// An empty file is a valid result and differs from a failure: it gives an empty string, not an
// error. A command that ran and failed reports its exit code and output, while one that could not
// be run reports the connection's error.
TEST(ReadRootFileChecked, TheContentOrWhyNot) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::optional<std::string> content;  // nullopt: fails with `error`
    std::string error;
  };
  const Case cases[] = {
      {"read", {{"a\nb\n", "", 0}, std::nullopt, false}, "a\nb\n", ""},
      {"empty", {{"", "", 0}, std::nullopt, false}, "", ""},
      {"missing", answer(1, "cat: /etc/vorl/x.conf: No such file or directory\n"), std::nullopt,
       "cat /etc/vorl/x.conf: exit code 1: cat: /etc/vorl/x.conf: No such file or directory"},
      {"not run", answer(-1, "", "connection closed"), std::nullopt,
       "running cat: running command: connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRemoteRunner fake;
    // Compares the whole command, so the test also fixes the quoting of the path.
    fake.When([](const std::string& cmd) { return cmd == "sudo cat '/etc/vorl/x.conf'"; }, c.answer);
    auto got = ReadRootFileChecked(bg, fake, kPath);
    if (c.content) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.content);
      // The unchecked variant returns the same content but reduces every failure to nullopt, so a
      // caller that must know why a read failed needs ReadRootFileChecked.
      EXPECT_EQ(ReadRootFile(bg, fake, kPath), c.content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(ReadRootFile(bg, fake, kPath), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace vorl::steps
