/*
 * Tests how an Output judges its streams: which are terminals, how wide the output is, whether a
 * question can be asked and whether lines may be redrawn. One group of tests passes real
 * descriptors, a pseudo-terminal and a pipe, for it to probe; the other passes callbacks and
 * states the properties outright. TERM influences the probed results, so those tests pin it for
 * their duration.
 */
#include "core/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace vorl::core {
namespace {

// A pseudo-terminal 57 columns wide and a pipe: one terminal and one
// non-terminal file descriptor.
struct Fds {
  // A value of -1 marks a descriptor that couldn't be opened; the destructor skips those, and
  // tests assert on the ones they need.
  int master = -1, tty = -1, pipeRead = -1, pipeWrite = -1;
  Fds() {
    // O_NOCTTY keeps the new terminal from becoming the process's controlling terminal. The other
    // end can be opened only after grantpt and unlockpt.
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
      tty = open(ptsname(master), O_RDWR | O_NOCTTY);
    struct winsize ws {};
    // An unusual width, so a fallback such as 80 can't pass for the measured value.
    ws.ws_col = 57;
    ws.ws_row = 20;
    if (tty >= 0) ioctl(tty, TIOCSWINSZ, &ws);
    int p[2];
    if (pipe(p) == 0) {
      pipeRead = p[0];
      pipeWrite = p[1];
    }
  }
  ~Fds() {
    for (int fd : {master, tty, pipeRead, pipeWrite})
      if (fd >= 0) close(fd);
  }
};

class ScopedTerm {
 public:
  explicit ScopedTerm(std::optional<std::string> value) {
    // Copied at once, because a later setenv or unsetenv may invalidate the pointer from getenv.
    if (const char* old = getenv("TERM")) old_ = old;
    if (value)
      setenv("TERM", value->c_str(), 1);
    else
      unsetenv("TERM");
  }
  ~ScopedTerm() {
    if (old_)
      setenv("TERM", old_->c_str(), 1);
    else
      unsetenv("TERM");
  }

 private:
  // Empty when TERM was not set, in which case the destructor removes it again.
  std::optional<std::string> old_;
};

TEST(Output, ProbesEachStreamAndAsksOnlyWhenInputAndOutputAreTerminals) {
  Fds f;
  ASSERT_GE(f.tty, 0);
  ASSERT_GE(f.pipeRead, 0);
  ScopedTerm term("xterm-256color");
  struct Case {
    const char* name;
    int in, out;
    bool inTTY, outTTY, canAsk;
  } cases[] = {
      {"all on the terminal", f.tty, f.tty, true, true, true},
      {"output into a file or pipe", f.tty, f.pipeWrite, true, false, false},
      {"input from a pipe", f.pipeRead, f.tty, false, true, false},
      {"no input at all", -1, f.tty, false, true, false},
  };
  for (const auto& c : cases) {
    // The error stream is the terminal in every case, so the answers for input and output must not
    // lean on it.
    Output o(c.in, c.out, f.tty);
    EXPECT_EQ(o.InIsTerminal(), c.inTTY) << c.name;
    EXPECT_EQ(o.OutIsTerminal(), c.outTTY) << c.name;
    EXPECT_TRUE(o.ErrIsTerminal()) << c.name;
    EXPECT_EQ(o.CanAsk(), c.canAsk) << c.name;
    EXPECT_EQ(o.InFd(), c.in) << c.name;
    // Output that isn't a terminal has no width and reports 0.
    EXPECT_EQ(o.OutWidth(), c.outTTY ? 57 : 0) << c.name;
  }
  EXPECT_FALSE(Output(f.tty, f.tty).CanAsk()) << "the two-stream form has no input";
}

TEST(Output, DumbTerminalTakesNoCursorMovement) {
  Fds f;
  ASSERT_GE(f.tty, 0);
  struct Case {
    std::optional<std::string> term;
    int out;
    // An unset TERM still permits redrawing; only the value dumb or a non-terminal output forbids
    // it.
    bool redraw;
  } cases[] = {
      {"xterm-256color", f.tty, true},
      {std::nullopt, f.tty, true},
      {"dumb", f.tty, false},
      {"xterm-256color", f.pipeWrite, false},  // not a terminal at all
  };
  for (const auto& c : cases) {
    ScopedTerm term(c.term);
    Output o(f.tty, c.out, c.out);
    EXPECT_EQ(o.OutCanRedraw(), c.redraw) << c.term.value_or("(unset)");
    // TERM=dumb is still a terminal someone can answer on.
    EXPECT_EQ(o.CanAsk(), c.out == f.tty) << c.term.value_or("(unset)");
  }
}

TEST(Output, CapturingStreamsReportWhatTheyAreGiven) {
  std::string out;
  // Nothing is probed here: descriptor 7 is never opened by the test and is just handed back. The
  // dumb flag blocks redrawing but leaves asking possible, and with a callback as output there is
  // no descriptor, hence -1.
  Output o(
      [&](std::string_view s) { out += s; }, [](std::string_view) {},
      Output::Streams{.inIsTerminal = true, .outIsTerminal = true, .inFd = 7, .outWidth = 40, .dumb = true});
  EXPECT_TRUE(o.CanAsk());
  EXPECT_FALSE(o.OutCanRedraw());
  EXPECT_EQ(o.OutWidth(), 40);
  EXPECT_EQ(o.InFd(), 7);
  EXPECT_EQ(o.OutFd(), -1);
  o.Print("x");
  EXPECT_EQ(out, "x");

  Output plain([](std::string_view) {}, [](std::string_view) {}, true, true);
  EXPECT_FALSE(plain.CanAsk()) << "no input";
  EXPECT_TRUE(plain.OutCanRedraw());
  EXPECT_EQ(plain.OutWidth(), 0) << "width unknown";
}

}  // namespace
}  // namespace vorl::core
