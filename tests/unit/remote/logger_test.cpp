// The install and update logs: where they go with which modes, the exact
// line forms, and that concurrent writers never split a line.
#include "remote/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/fs.h"
#include "core/strings.h"
#include "support/sshd.h"

namespace vorl::remote {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The log's lines without their "HH:MM:SS " stamps; every line must have one.
std::vector<std::string> texts(const std::string& path) {
  // Returns the text after each stamp and records a failure for each line without one, so it suits
  // logs in which every entry is a single line.
  auto content = sshtest::ReadText(path);
  EXPECT_TRUE(content) << path;
  std::vector<std::string> out;
  static const std::regex stamp("^([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] ");
  for (const auto& line : core::Lines(content.value_or(""))) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << "no time stamp: " << line;
    // The stamp and its space take 9 characters. A shorter line is kept whole, because substr
    // would throw when asked to start past the end.
    out.push_back(line.size() >= 9 ? line.substr(9) : line);
  }
  return out;
}

// The lines with a leading stamp removed where there is one.
std::vector<std::string> withoutStamps(const std::string& content) {
  // Unlike texts, this accepts lines without a stamp, which the later lines of a multi-line stderr
  // are.
  static const std::regex stamp("^[0-9]{2}:[0-9]{2}:[0-9]{2} ");
  std::vector<std::string> out;
  for (const auto& line : core::Lines(content)) out.push_back(std::regex_replace(line, stamp, ""));
  return out;
}

std::string logDir(const sshtest::TempHome& home, const std::string& host) {
  // The host is used as the directory name without any change. TempHome supplies the home
  // directory, so the test stays out of the real one.
  return home.home() + "/.local/state/vorl/logs/servers/" + host;
}

TEST(Logger, InstallLogHeaderModesNameAndTrailer) {
  sshtest::TempHome home;
  auto log = NewInstallLogger("203.0.113.7", false);
  ASSERT_TRUE(log) << log.error().message();
  const std::string path = log->Path();
  EXPECT_EQ(core::DirName(path), logDir(home, "203.0.113.7"));
  EXPECT_TRUE(std::regex_match(
      core::BaseName(path),
      std::regex(R"(install-20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9][0-5][0-9][0-6][0-9]\.log)")))
      << path;
  // Only the owner may read the log or list its directory.
  EXPECT_EQ(sshtest::FileMode(path), 0600);
  EXPECT_EQ(sshtest::FileMode(core::DirName(path)), 0700);

  log->Step("Create data directory");
  log->Info("Incus {} initialized", "already");
  log->Output("Reading package lists...");
  // Closing writes the trailer, and a later call must add nothing after it. The line count below
  // would catch a stray entry.
  log->Close();
  log->Step("after close is dropped");

  auto lines = texts(path);
  // Four header lines, the three entries written above and two trailer lines: 4 + 3 + 2 = 9.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "=== Vorl Server Install Log ===");
  EXPECT_EQ(lines[1], "Host: 203.0.113.7");
  EXPECT_TRUE(
      std::regex_match(lines[2], std::regex(R"(Started: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << lines[2];
  EXPECT_EQ(lines[3], "");  // the stamp, one space, nothing else
  EXPECT_EQ(lines[4], "[STEP] Create data directory");
  EXPECT_EQ(lines[5], "[INFO] Incus already initialized");
  EXPECT_EQ(lines[6], "  Reading package lists...");
  EXPECT_EQ(lines[7], "");
  EXPECT_TRUE(
      std::regex_match(lines[8], std::regex(R"(Finished: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << lines[8];
  // The empty text line is exactly "HH:MM:SS " (with its space).
  auto raw = core::Lines(*sshtest::ReadText(path));
  // Checked on the raw line, because texts has already cut the stamp and would give the same empty
  // text if the space were missing.
  EXPECT_EQ(raw[3].size(), 9u);
}

TEST(Logger, UpdateLogAndAHostWithAColonKeptAsGiven) {
  sshtest::TempHome home;
  auto log = NewUpdateLogger("2001:db8::1", false);
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(core::DirName(log->Path()), logDir(home, "2001:db8::1"));
  EXPECT_TRUE(core::BaseName(log->Path()).starts_with("update-"));
  // Close before reading, so that the file is complete.
  log->Close();
  auto lines = texts(log->Path());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "=== Vorl Server Update Log ===");
  EXPECT_EQ(lines[1], "Host: 2001:db8::1");
}

// An allowed failure is logged as done, with neither exit code nor stderr. Other failures show the
// exit code, followed by stderr if there is any, or by the transport error if the command never
// ran.
TEST(Logger, StepResultLines) {
  using namespace std::chrono;
  struct Case {
    const char* what;
    StepResult r;
    std::vector<std::string> want;
  };
  // The durations also pin the format: 212 ms stays in milliseconds, 1500 ms becomes 1.5s and 61 s
  // becomes 1m1s.
  const std::vector<Case> cases = {
      {"success",
       {.Name = "Create .data directory", .Duration = milliseconds(212)},
       {"[DONE] Create .data directory (212ms)"}},
      {"exit 1 allowed to fail",
       {.Name = "Stop old",
        .AllowFailure = true,
        .Duration = milliseconds(1500),
        .ExitCode = 1,
        .Stderr = "x"},
       {"[DONE] Stop old (1.5s)"}},
      {"failure with a multi-line stderr",
       {.Name = "apt", .Duration = seconds(61), .ExitCode = 100, .Stderr = "E: one\nE: two"},
       {"[FAIL] apt (1m1s) exit=100", "[STDERR] E: one", "E: two"}},
      {"failure with an empty stderr",
       {.Name = "grep", .Duration = milliseconds(5), .ExitCode = 1},
       {"[FAIL] grep (5ms) exit=1"}},
      {"transport failure",
       {.Name = "Probe",
        .Duration = milliseconds(3),
        .ExitCode = -1,
        .Err = core::Error("the SSH master is gone")},
       {"[FAIL] Probe (3ms) exit=-1", "[ERROR] the SSH master is gone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sshtest::TempDir dir;
    const std::string path = dir.file("log");
    {
      // The inner scope ends the logger's life before the file is read, and its destructor writes
      // the trailer that is cut off below.
      Logger log(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600), path, false);
      log.StepResult(c.r);
    }
    // The trailer (empty line, "Finished: ...") follows; only the result
    // lines are compared. A multi-line stderr continues without stamps.
    auto lines = withoutStamps(*sshtest::ReadText(path));
    // Guards the subtraction on the next line: with fewer than two lines, the unsigned size would
    // wrap round to a huge number.
    ASSERT_GE(lines.size(), 2u);
    lines.resize(lines.size() - 2);
    EXPECT_EQ(lines, c.want);
  }
}

TEST(Logger, WithoutAFileNothingIsWrittenAndNothingFails) {
  // A default logger has no file, so callers can log unconditionally without testing for one.
  Logger log;
  log.Step("x");
  log.Info("{}", 1);
  log.Output("y");
  log.StepResult(StepResult{.Name = "z", .ExitCode = 1});
  log.Close();
  EXPECT_EQ(log.Path(), "");
}

TEST(Logger, VerboseOutputIsEchoedAndQuietOutputIsNot) {
  sshtest::TempDir dir;
  for (bool verbose : {true, false}) {
    // The pipe takes the place of the terminal, so that the echoed bytes can be read back.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const std::string path = dir.file(verbose ? "v" : "q");
    Logger log(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600), path, verbose);
    log.SetEchoFd(p[1]);
    log.Output("Setting up git (1:2.43.0)");
    // Only command output is echoed. A step goes to the file alone, even in verbose mode.
    log.Step("not echoed");
    ::close(p[1]);
    std::string echoed;
    char buf[256];
    // The loop ends when read returns 0, which needs the write end to be closed first. With that
    // end still open, read would wait forever once the pipe was empty.
    while (ssize_t n = ::read(p[0], buf, sizeof buf)) {
      if (n < 0) break;
      echoed.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    // The echo keeps the two-space indent of the log line but has no time stamp.
    EXPECT_EQ(echoed, verbose ? "  Setting up git (1:2.43.0)\n" : "") << verbose;
  }
}

TEST(Logger, TwoLoggersInOneSecondShareTheFile) {
  sshtest::TempHome home;
  // Retry when the two creations straddle a second boundary.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto a = NewInstallLogger("h", false);
    auto b = NewInstallLogger("h", false);
    ASSERT_TRUE(a && b);
    if (a->Path() != b->Path()) continue;
    // Both loggers are open on the same file here, each with its own descriptor, and neither may
    // overwrite what the other wrote.
    a->Step("from a");
    b->Step("from b");
    a->Close();
    b->Close();
    auto lines = texts(a->Path());
    // Appended, not truncated: both headers and both steps are there.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "=== Vorl Server Install Log ==="), 2 + 2 * attempt);
    // Steps are written only in the attempt whose paths matched, so each occurs exactly once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[STEP] from a"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[STEP] from b"), 1);
    return;
  }
  FAIL() << "never got two loggers in one second";
}

TEST(Logger, CreationFailuresNameTheDirectoryOrTheFile) {
  sshtest::TempHome home;
  // The state directory is a file: the log directory cannot be made.
  const std::string state = home.home() + "/.local/state";
  // Only the parent is created, so that the next line can put a plain file where the state
  // directory belongs.
  fs::create_directories(home.home() + "/.local");
  sshtest::WriteText(state, "not a directory");
  auto log = NewInstallLogger("h", false);
  ASSERT_FALSE(log);
  EXPECT_THAT(log.error().message(), HasSubstr("creating log directory " + state + "/vorl/logs/servers/h: "));

  // The file name is taken by a directory for this and the next seconds.
  fs::remove(state);
  const std::string dir = state + "/vorl/logs/servers/h";
  // Time may move on between this setup and the call below. Taking the names for the current
  // second and the next two keeps the test from depending on that.
  for (int s = 0; s < 3; ++s) {
    std::time_t t = std::time(nullptr) + s;
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[64];
    // This must follow the logger's own naming pattern, in local time. If the two differed, the
    // logger would find a free name and succeed.
    std::strftime(name, sizeof name, "install-%Y-%m-%dT%H%M%S.log", &tm);
    fs::create_directories(dir + "/" + name);
  }
  // The directory can now be created, so the failure comes from opening the file: a directory
  // cannot be opened for writing.
  log = NewInstallLogger("h", false);
  ASSERT_FALSE(log);
  EXPECT_THAT(log.error().message(),
              ::testing::MatchesRegex("creating log file " + dir + "/install-.*\\.log: .*"));
}

// Two threads (a command's two output streams) and a second logger on the
// same file write long lines at once: every line in the file must be one
// whole line of one writer.
TEST(Logger, ConcurrentWritersNeverSplitALine) {
  sshtest::TempDir dir;
  const std::string path = dir.file("stress.log");
  // Each call opens a new descriptor, so the two loggers share nothing but the file, and append
  // mode places every write at its current end.
  auto open = [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600); };
  Logger a(open(), path, false);
  Logger b(open(), path, false);
  constexpr int kLines = 4000;
  // Each writer has its own letter and length, so a line that was cut or mixed with another shows
  // in its content. The long runs make it likelier that a line written in several pieces would be
  // interrupted.
  const std::string longA(5000, 'a'), longB(7000, 'b'), longC(300, 'c');
  {
    // The first two threads share one logger and test its own locking, while the third writes
    // through the other logger. A jthread joins when destroyed, so all writing has ended when the
    // block closes.
    std::jthread t1([&] {
      for (int i = 0; i < kLines; ++i) a.Output(fmt::format("out {} {}", i, longA));
    });
    std::jthread t2([&] {
      for (int i = 0; i < kLines; ++i) a.Output(fmt::format("err {} {}", i, longB));
    });
    std::jthread t3([&] {
      for (int i = 0; i < kLines; ++i) b.Info("other {} {}", i, longC);
    });
  }
  a.Close();
  b.Close();
  // One writer's whole line: a prefix, a number, a space and the run.
  auto whole = [](std::string_view l) {
    if (l.size() < 9) return false;
    l.remove_prefix(9);
    // The trailer's two lines are accepted as they are, because they match none of the three
    // writers.
    if (l.empty() || l.starts_with("Finished: ")) return true;
    struct Kind {
      std::string_view prefix;
      char fill;
      size_t count;
    };
    for (const Kind& k :
         {Kind{"  out ", 'a', 5000}, Kind{"  err ", 'b', 7000}, Kind{"[INFO] other ", 'c', 300}}) {
      if (!l.starts_with(k.prefix)) continue;
      auto rest = l.substr(k.prefix.size());
      size_t sp = rest.find(' ');
      // No space, or no digits before it, means that the number was cut off.
      if (sp == std::string_view::npos || sp == 0) return false;
      if (rest.substr(0, sp).find_first_not_of("0123456789") != std::string_view::npos) return false;
      auto run = rest.substr(sp + 1);
      // The exact length finds a line that was cut short or joined to another, and the letter
      // check finds foreign text inside the run.
      return run.size() == k.count && run.find_first_not_of(k.fill) == std::string_view::npos;
    }
    return false;
  };
  auto content = *sshtest::ReadText(path);
  auto lines = core::Lines(content);
  // Three writers with 4000 lines each, plus a two-line trailer from each logger: 12000 + 4 =
  // 12004. Loggers built directly on a descriptor write no header.
  EXPECT_EQ(lines.size(), 3u * kLines + 4);
  int bad = 0;
  // Every bad line is counted, but only the first three are printed, each cut to 120 characters,
  // so that a broken logger does not flood the test output.
  for (const auto& l : lines)
    if (!whole(l) && ++bad <= 3) ADD_FAILURE() << "split line: " << l.substr(0, 120);
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace vorl::remote
