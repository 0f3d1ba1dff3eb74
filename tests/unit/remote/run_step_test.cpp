// sudoWrap's two forms, what each RunStep variant sends through the seam and
// records in its StepResult, and FormatDuration.
#include "remote/run_step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "support/fake_remote_runner.h"

namespace vorl::remote {
namespace {

using sshtest::FakeAnswer;
using sshtest::FakeCall;
using sshtest::FakeRemoteRunner;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A command's answer: standard output, standard error, exit code.
ssh::CommandOutput out(std::string stdoutText, std::string stderrText, int code) {
  return ssh::CommandOutput{std::move(stdoutText), std::move(stderrText), code};
}

// With a plain prefix sudo would cover only the first command of a list, and the calling shell
// would open a redirection's file without root rights. So a command holding any of | & ; < > is
// handed whole to an sh -c that runs under sudo.
TEST(SudoWrap, PlainPrefixUnlessAShellOperatorIsPresent) {
  struct Case {
    std::string in, want;
  };
  // In the sh -c form a single quote becomes '\'', which closes the quoted text, adds a literal
  // quote and opens it again, so 'a' turns into '\''a'\''. Nothing is trimmed: "a & " keeps its
  // trailing blank, and an empty command yields just the prefix with its space.
  const std::vector<Case> cases = {
      {"apt-get update", "sudo apt-get update"},
      {"mkdir -p /opt/x && chmod 700 /opt/x", "sudo sh -c 'mkdir -p /opt/x && chmod 700 /opt/x'"},
      {"echo 'a' > /tmp/f", "sudo sh -c 'echo '\\''a'\\'' > /tmp/f'"},
      // None of the five characters: quotes and substitutions stay as they are.
      {"sed -i 's/a/b/' /etc/f", "sudo sed -i 's/a/b/' /etc/f"},
      {"chown $(id -u vorl) /x", "sudo chown $(id -u vorl) /x"},
      // Each operator alone switches to sh -c.
      {"a | b", "sudo sh -c 'a | b'"},
      {"a; b", "sudo sh -c 'a; b'"},
      {"a < f", "sudo sh -c 'a < f'"},
      {"a & ", "sudo sh -c 'a & '"},
      {"cat <<'EOF'", "sudo sh -c 'cat <<'\\''EOF'\\'''"},
      {"", "sudo "},
  };
  for (const auto& c : cases) EXPECT_EQ(sudoWrap(c.in), c.want) << c.in;
}

TEST(SudoWrap, TheWrappedCommandIsOneShellWordWithTheOriginalText) {
  // sh -c '<...>' must hand sh exactly the original command: check by
  // letting a real shell print its single argument.
  const std::string original = "printf '%s\\n' 'it'\\''s' \"x'y\" > /dev/null; echo 'done'";
  std::string wrapped = sudoWrap(original);
  ASSERT_TRUE(wrapped.starts_with("sudo sh -c "));
  const std::string word = wrapped.substr(std::string("sudo sh -c ").size());
  // popen hands this line to a shell, which undoes the quoting of word before printf sees it. Were
  // the quoting broken, the > /dev/null or the ; in the original would take effect here, or printf
  // %s would join several arguments without their blanks, and got would differ.
  FILE* p = ::popen(("printf %s " + word).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) got.append(buf, n);
  ::pclose(p);
  EXPECT_EQ(got, original);
}

TEST(RunStep, RecordsTheCallersNameAndUnwrappedCommandAndTheOutputs) {
  FakeRemoteRunner fake;
  // The rule is keyed by the wrapped text, so the outputs checked below arrive only if RunStep
  // wrapped the command before sending it.
  fake.On("sudo sh -c 'mkdir -p /opt/vorl/.data && chmod 700 /opt/vorl/.data'", out("out\n", "warn\n", 0));
  auto r = RunStep(fake, "Create .data directory", "mkdir -p /opt/vorl/.data && chmod 700 /opt/vorl/.data",
                   {.sudo = true});
  EXPECT_EQ(r.Name, "Create .data directory");
  EXPECT_EQ(r.Command, "mkdir -p /opt/vorl/.data && chmod 700 /opt/vorl/.data");
  EXPECT_TRUE(r.Sudo);
  EXPECT_FALSE(r.AllowFailure);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout, "out\n");
  EXPECT_EQ(r.Stderr, "warn\n");
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(r.Succeeded());
  EXPECT_GE(r.Duration.count(), 0);
  EXPECT_THAT(fake.Commands(),
              ElementsAre("sudo sh -c 'mkdir -p /opt/vorl/.data && chmod 700 /opt/vorl/.data'"));
}

TEST(RunStep, SuccessRuleTable) {
  struct Case {
    const char* what;
    FakeAnswer answer;
    bool allowFailure;
    int wantExit;
    bool wantErr;
    bool wantSucceeded;
  };
  // A step succeeds on exit code 0 or when failure is allowed. An error from the runner overrides
  // the answer's own exit code: the transport rows carry 0 but must record -1. A command killed by
  // a signal also has -1, so only Err tells the two apart. Allowing failure changes the verdict
  // alone; the code and Err stay recorded.
  const std::vector<Case> cases = {
      {"exit 0", {out("", "", 0), std::nullopt, false}, false, 0, false, true},
      {"exit 1", {out("", "boom\n", 1), std::nullopt, false}, false, 1, false, false},
      {"exit 1 allowed", {out("", "", 1), std::nullopt, false}, true, 1, false, true},
      {"killed by a signal", {out("", "", -1), std::nullopt, false}, false, -1, false, false},
      {"transport failure",
       {ssh::CommandOutput{"", "", 0}, core::Error("ssh: connect refused"), false},
       false,
       -1,
       true,
       false},
      {"transport failure allowed",
       {ssh::CommandOutput{"", "", 0}, core::Error("ssh: connect refused"), false},
       true,
       -1,
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRemoteRunner fake;
    fake.When([](const std::string&) { return true; }, c.answer);
    auto r = RunStep(fake, "n", "true", {.allowFailure = c.allowFailure});
    EXPECT_EQ(r.ExitCode, c.wantExit);
    EXPECT_EQ(r.Err.has_value(), c.wantErr);
    EXPECT_EQ(r.Succeeded(), c.wantSucceeded);
  }
}

TEST(RunStep, EveryVariantUsesItsOperationAndTheCallersContext) {
  FakeRemoteRunner fake;
  // With no rules set, all four calls below get this answer. Exit code 3 differs from both 0 and
  // -1, so it can only have come from the command.
  fake.SetDefault(out("o1\no2\n", "e1\n", 3));
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::mutex mu;
  std::vector<std::string> lines;
  auto collect = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  std::istringstream input("secret-password\n");

  auto s1 = RunStepStream(ctx, fake, "stream", "apt-get update", {.sudo = true}, collect);
  auto s2 = RunStepStreamPty(ctx, fake, "pty", "incus image copy x", {}, collect);
  auto s3 = RunStepStreamPty(ctx, fake, "pty ctx", "a; b", {.sudo = true}, collect);
  // This command brings its own sudo, whose -S reads the password from standard input, so the sudo
  // option stays off; setting it would put a second sudo in front.
  auto s4 =
      RunStepStreamWithStdin(ctx, fake, "stdin", "sudo -S true", {.allowFailure = true}, input, collect);

  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].kind, FakeCall::Kind::RunStream);
  EXPECT_EQ(calls[0].command, "sudo apt-get update");
  EXPECT_EQ(calls[1].kind, FakeCall::Kind::RunStreamPty);
  EXPECT_EQ(calls[1].command, "incus image copy x");
  EXPECT_EQ(calls[2].kind, FakeCall::Kind::RunStreamPty);
  EXPECT_EQ(calls[2].command, "sudo sh -c 'a; b'");
  EXPECT_EQ(calls[3].kind, FakeCall::Kind::RunStreamWithStdin);
  EXPECT_EQ(calls[3].command, "sudo -S true");
  EXPECT_EQ(calls[3].input, "secret-password\n");
  // The caller's context reaches the seam: cancelling it is seen by every call.
  cancel();
  // The calls were copied out before cancel(), so Done() turning true shows that each recorded
  // context still shares its state with the caller's.
  for (const auto& c : calls) EXPECT_TRUE(c.context.Done());

  for (const auto* s : {&s1, &s2, &s3, &s4}) {
    EXPECT_EQ(s->ExitCode, 3) << s->Name;
    EXPECT_EQ(s->Stdout, "") << s->Name;  // streamed, not collected
    EXPECT_EQ(s->Stderr, "") << s->Name;
  }
  EXPECT_EQ(s1.Command, "apt-get update");
  EXPECT_FALSE(s1.Succeeded());
  EXPECT_TRUE(s4.Succeeded());  // allowed to fail
  // The one callback receives both streams of every call.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "e1"), 4);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "o2"), 4);
}

TEST(RunStep, AStreamThatCannotStartIsExitMinusOneWithTheError) {
  FakeRemoteRunner fake;
  fake.When([](const std::string&) { return true; },
            {ssh::CommandOutput{"", "", 0}, core::Error("the SSH master is gone"), false});
  int calls = 0;
  auto r = RunStepStream(fake, "Install", "apt-get install -y x", {.sudo = true},
                         [&](std::string_view) { ++calls; });
  EXPECT_EQ(r.ExitCode, -1);
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(r.Err->message(), ::testing::HasSubstr("the SSH master is gone"));
  EXPECT_EQ(calls, 0);
  // A callback may be left out.
  auto none = RunStepStream(fake, "x", "true", {}, nullptr);
  EXPECT_EQ(none.ExitCode, -1);
}

TEST(RunStep, ACancelledContextEndsTheStepWithTheContextsError) {
  FakeRemoteRunner fake;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  // The fake has no rules and would answer with exit code 0, so the failure can only come from the
  // context, which ended before the call.
  auto r = RunStepStreamPty(ctx, fake, "Images", "incus image copy", {.sudo = true}, nullptr);
  EXPECT_EQ(r.ExitCode, -1);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Is(core::ErrCanceled()));
}

TEST(SudoProbes, RunSudoAndCheckSudoWrapTheCommand) {
  FakeRemoteRunner fake;
  fake.On("sudo sh -c 'ufw status | grep -q '\\''Status: active'\\'''", out("", "", 0));
  fake.On("sudo test -d /x", out("", "", 1));
  // Exit code 0 reads as true and 1 as false. The pipe gives the first command the sh -c form,
  // while the second gets the plain prefix.
  EXPECT_TRUE(CheckSudo(fake, "ufw status | grep -q 'Status: active'"));
  EXPECT_FALSE(CheckSudo(fake, "test -d /x"));
  // From here on out is this result and hides the helper of the same name, so the later answer is
  // spelled as ssh::CommandOutput. No rule matches id -u, so the fake's default answer serves both
  // overloads.
  auto out = RunSudo(fake, "id -u");
  ASSERT_TRUE(out);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  ASSERT_TRUE(RunSudo(ctx, fake, "id -u"));
  EXPECT_THAT(fake.Commands(), ElementsAre("sudo sh -c 'ufw status | grep -q '\\''Status: active'\\'''",
                                           "sudo test -d /x", "sudo id -u", "sudo id -u"));
  // A probe that cannot run at all is "no".
  FakeRemoteRunner down;
  down.When([](const std::string&) { return true; },
            {ssh::CommandOutput{"", "", 0}, core::Error("gone"), false});
  EXPECT_FALSE(CheckSudo(down, "true"));
}

TEST(FormatDuration, Table) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // Below one second the text is whole milliseconds, below one minute seconds with one decimal,
  // and from there minutes and seconds. Fractions are cut, not rounded: 999999 microseconds give
  // 999ms and 61999 milliseconds give 1m1s. Minutes do not roll over into hours: 3723 seconds are
  // 62 * 60 + 3, so 62m3s.
  const std::vector<Case> cases = {
      {milliseconds(0), "0ms"},      {microseconds(999999), "999ms"}, {milliseconds(999), "999ms"},
      {milliseconds(1000), "1.0s"},  {milliseconds(1500), "1.5s"},    {milliseconds(59940), "59.9s"},
      {seconds(60), "1m0s"},         {seconds(61), "1m1s"},           {seconds(3723), "62m3s"},
      {milliseconds(61999), "1m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace vorl::remote
