/*
 * Checks what a step prints around the action it runs. In plain mode that is a start line and a
 * result line; in animated mode, spinner frames are drawn while the action runs and the result
 * then overwrites them. The action is called inside RunStep, so several tests look at the output,
 * or wait for it, from within the action. Output goes to a Capture that is told whether to act as
 * a terminal, and in one test to a real pseudo-terminal.
 */
#include "ui/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "test_util.h"

namespace vorl::ui {
namespace {

using namespace std::chrono_literals;
using testutil::Capture;
using testutil::ScopedColorMode;

// The unit is picked from the duration before rounding: whole milliseconds below a second, seconds
// with one decimal below a minute, then minutes and whole seconds. So 59960ms is still in the
// seconds range and rounds to "60.0s", while 60s gives "1m0s". There is no hour unit, as 3605
// seconds give "60m5s", and a negative duration counts as zero.
TEST(FmtDur, Formats) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0ms"},       {999ms, "999ms"},      {999999999ns, "999ms"},  // truncated, not rounded
      {1s, "1.0s"},       {1500ms, "1.5s"},      {59960ms, "60.0s"},     {60s, "1m0s"},
      {125900ms, "2m5s"}, {3600s + 5s, "60m5s"}, {-5ms, "0ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtDur(c.d), c.want) << c.d.count();
}

// Up to 80 bytes pass unchanged. Longer texts keep 77 bytes plus three dots, which makes 80 again,
// so the 81-byte text loses four.
TEST(ShortenStepError, CutsLongTextsTo77BytesAndDots) {
  std::string s200(200, 'x'), s80(80, 'y'), s81(81, 'z');
  EXPECT_EQ(shortenStepError(s200), std::string(77, 'x') + "...");
  EXPECT_EQ(shortenStepError(s80), s80);
  EXPECT_EQ(shortenStepError(s81), std::string(77, 'z') + "...");
  EXPECT_EQ(shortenStepError(""), "");
  // A multi-byte character straddling byte 77 is dropped whole.
  std::string straddle = std::string(76, 'a') + "✓" + std::string(20, 'b');  // ✓ is bytes 76..78
  EXPECT_EQ(shortenStepError(straddle), std::string(76, 'a') + "...");
  std::string before = std::string(74, 'a') + "✓" + std::string(20, 'b');  // ✓ is bytes 74..76
  // Here the check mark ends exactly at the cut, 74 + 3 = 77 bytes, and is kept.
  EXPECT_EQ(shortenStepError(before), std::string(74, 'a') + "✓...");
}

TEST(Progress, PlainStepToNonTerminal) {
  Capture cap(false);
  Progress p = NewProgress("", false, cap.out());
  EXPECT_FALSE(p.isTTY());
  std::string seenBeforeAction;
  auto r = p.RunStep("Installing packages", [&]() -> core::Status {
    // Taken while the action runs, this shows that the start line is written before the action and
    // not together with the result.
    seenBeforeAction = cap.text();
    return core::Ok();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(seenBeforeAction, "  · Installing packages...\n");
  std::string out = cap.text();
  ASSERT_TRUE(out.starts_with("  · Installing packages...\n  ✓ Installing packages  ")) << out;
  // The duration differs from run to run, so only the text around it is compared; the "ms" ending
  // holds as long as the step takes less than a second.
  EXPECT_TRUE(out.ends_with("ms\n")) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST(Progress, DumbTerminalGetsPlainStepLines) {
  Capture cap(core::Output::Streams{.outIsTerminal = true, .errIsTerminal = true, .dumb = true});
  Progress p = NewProgress("", false, cap.out());
  // Both streams are terminals here, yet the dumb setting alone is enough to select plain lines.
  EXPECT_FALSE(p.isTTY());
  ASSERT_TRUE(p.RunStep("Installing packages", [] { return core::Ok(); }));
  std::string out = cap.text();
  EXPECT_TRUE(out.starts_with("  · Installing packages...\n  ✓ Installing packages  ")) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

TEST(Progress, FailedStepShowsShortErrorAndLogHint) {
  struct Case {
    const char* name;
    std::string error;
    std::string logPath;
    std::string want;
  } cases[] = {
      {"200-byte error cut, log hint", std::string(200, 'e'), "/tmp/install.log",
       "  · Step...\n  ✗ Step  " + std::string(77, 'e') + "...\n\n  Log: /tmp/install.log\n"},
      {"80-byte error whole, no log", std::string(80, 'e'), "",
       "  · Step...\n  ✗ Step  " + std::string(80, 'e') + "\n"},
  };
  for (const auto& c : cases) {
    Capture cap(false);
    // The constructor takes the terminal flag as its last argument, where NewProgress works it out
    // from the output.
    Progress p("" + c.logPath, false, cap.out(), false);
    auto r = p.RunStep("Step", [&]() -> core::Status { return core::Fail(c.error); });
    ASSERT_FALSE(r) << c.name;
    // Only the printed text is shortened; the caller gets all 200 bytes of the first case.
    EXPECT_EQ(r.error().message(), c.error) << c.name;  // returned unchanged
    EXPECT_EQ(cap.text(), c.want) << c.name;
  }
}

TEST(Progress, FailedStepReturnsTheSameErrorValue) {
  Capture cap(false);
  Progress p("", false, cap.out(), false);
  core::Error sentinel = core::Error::Sentinel("boom");
  // The sentinel is wrapped, so finding it with Is shows that the error comes back with its chain
  // and was not rebuilt from its message.
  auto r = p.RunStep("x", [&]() -> core::Status { return core::Fail(core::Wrap("ctx", sentinel)); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(sentinel));
  EXPECT_EQ(r.error().message(), "ctx: boom");
}

TEST(Progress, ColouredResultLines) {
  // Colour follows the active mode, not the kind of output: the capture is no terminal, and the
  // result lines are still coloured.
  ScopedColorMode m(ColorMode::TrueColor);
  Capture cap(false);
  Progress p("/l", false, cap.out(), false);
  ASSERT_TRUE(p.RunStep("ok", [] { return core::Ok(); }));
  std::string out = cap.text();
  // The check mark in the success colour, the duration in the timing colour.
  EXPECT_NE(out.find("  \x1b[38;2;166;227;161m✓\x1b[0m ok  \x1b[38;2;203;166;247m"), std::string::npos)
      << out;
  Capture cap2(false);
  Progress p2("/l", false, cap2.out(), false);
  ASSERT_FALSE(p2.RunStep("bad", [] { return core::Status(core::Fail("no")); }));
  // A failed step prints no duration, so the whole output can be compared exactly.
  EXPECT_EQ(cap2.text(),
            "  · bad...\n  \x1b[38;2;243;139;168m✗\x1b[0m bad  \x1b[38;2;243;139;168mno\x1b[0m\n\n"
            "  \x1b[38;2;108;112;134mLog:\x1b[0m /l\n");
}

TEST(Progress, StartGroupAndSkipStep) {
  ScopedColorMode m(ColorMode::TrueColor);
  Capture cap(false);
  Progress p("", false, cap.out(), false);
  p.StartGroup("Base system");
  // A skipped step takes no action and prints a single line, with the reason in brackets where a
  // duration would stand.
  p.SkipStep("Install Docker", "already installed");
  const std::string muted = "\x1b[38;2;108;112;134m";
  EXPECT_EQ(cap.text(), "\n  \x1b[1mBase system\x1b[0m\n\n  " + muted + "·\x1b[0m " + muted +
                            "Install Docker\x1b[0m  " + muted + "(already installed)\x1b[0m\n");
}

TEST(Progress, VerboseForcesPlainModeOnTerminal) {
  Capture cap(true);
  Progress p = NewProgress("", true, cap.out());
  // The flag still reports a terminal; verbose overrides it only in how the step is printed.
  EXPECT_TRUE(p.isTTY());
  ASSERT_TRUE(p.RunStep("s", [] { return core::Ok(); }));
  EXPECT_TRUE(cap.text().starts_with("  · s...\n  ✓ s  ")) << cap.text();
  EXPECT_EQ(cap.text().find('\r'), std::string::npos);
}

// Waits until the animator has drawn at least `n` frames.
void WaitForWrites(Capture& cap, size_t n) {
  // The deadline keeps a stalled animator from hanging the test. The wait then just returns, and
  // the caller's checks on the output are what fail.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (cap.writes() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
}

TEST(Progress, AnimatedStepDrawsFramesThenResultLine) {
  Capture cap(true);
  Progress p = NewProgress("", false, cap.out());
  p.SetFrameInterval(1ms);
  auto r = p.RunStep("Deploying", [&]() -> core::Status {
    // The wait has to happen inside the action, because the frames are drawn only while it runs.
    // Ten writes show each frame once, and the eleventh is the first one again.
    WaitForWrites(cap, 12);  // more than one cycle of the ten frames
    return core::Ok();
  });
  ASSERT_TRUE(r);
  size_t writesAtReturn = cap.writes();
  std::string out = cap.text();
  // No dotted start line in animated mode.
  EXPECT_EQ(out.find("..."), std::string::npos);
  // Frames in order from the first one, each erasing the line.
  EXPECT_TRUE(out.starts_with("\r\x1b[K  ⠋ Deploying\r\x1b[K  ⠙ Deploying\r\x1b[K  ⠹ Deploying")) << out;
  EXPECT_NE(out.find("\r\x1b[K  ⠏ Deploying\r\x1b[K  ⠋ Deploying"), std::string::npos)
      << "frames wrap after ten";
  // The result line overwrites the spinner and is the last thing written.
  size_t result = out.rfind("\r\x1b[K  ✓ Deploying  ");
  // Searched from the end. Without this check, npos would pass unnoticed, as the position is not
  // used further on.
  ASSERT_NE(result, std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\n"));
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "exactly one line";
  // The animator is joined before RunStep returns: nothing more ever arrives.
  std::this_thread::sleep_for(20ms);
  // With a frame interval of 1ms, a thread still running would have had time for many writes
  // during the 20ms sleep.
  EXPECT_EQ(cap.writes(), writesAtReturn);
}

TEST(Progress, AnimatedFailureShowsErrorAndLogHintAfterFrames) {
  Capture cap(true);
  Progress p("/var/log/x.log", false, cap.out(), true);
  p.SetFrameInterval(1ms);
  auto r = p.RunStep("Step", [&]() -> core::Status {
    // Without this wait the action could fail before any frame was drawn, and the check on the
    // first frame would depend on timing.
    WaitForWrites(cap, 2);
    return core::Fail("exit code 1: nope");
  });
  ASSERT_FALSE(r);
  std::string out = cap.text();
  EXPECT_TRUE(out.starts_with("\r\x1b[K  ⠋ Step")) << out;
  EXPECT_TRUE(out.ends_with("\r\x1b[K  ✗ Step  exit code 1: nope\n\n  Log: /var/log/x.log\n")) << out;
}

TEST(Progress, AnimatedStepOnRealTerminal) {
  testutil::Pty pty;
  ASSERT_TRUE(pty.ok());
  // The output is built on the descriptors of the slave side, so the terminal is detected and not
  // declared. What is written there is read back from the master side.
  core::Output out(pty.slave, pty.slave);
  Progress p = NewProgress("", false, out);
  ASSERT_TRUE(p.isTTY());
  ASSERT_TRUE(p.RunStep("Pty step", [&]() -> core::Status {
    // The first frame is drawn as soon as the animator runs: wait for it.
    pollfd pfd{pty.master, POLLIN, 0};
    ::poll(&pfd, 1, 10000);
    return core::Ok();
  }));
  std::string got = pty.Drain();
  EXPECT_TRUE(got.starts_with("\r\x1b[K  ⠋ Pty step")) << got;
  EXPECT_NE(got.find("\r\x1b[K  ✓ Pty step  "), std::string::npos) << got;
}

}  // namespace
}  // namespace vorl::ui
