// The copy screen's state machine and views, driven by messages without a
// terminal; the push list from real local trees; the remote walk against a
// loopback server that answers with hostile entry names.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/cp_model.h"
#include "support/pty.h"
#include "support/test_files.h"
#include "ui/style.h"

namespace {

namespace fs = std::filesystem;
using namespace vorl;
using cmd::copyModel;
using cmd::transferFile;
using Clock = std::chrono::steady_clock;

}  // namespace

namespace vorl::cmd {
// Feeds the copy model the result message of each step and checks the state and text that follow;
// the commands it returns are counted but not run, so these tests need no server. newModel builds
// the model, detail and vorlOf fill its messages, and toConflictCheck brings it up to the conflict
// step. The other tests call buildPushList on temporary trees, walkRemoteDirectory against an HTTP
// server on a loopback port, and pushBatchSize on made-up sizes. PrintTo sits in vorl::cmd so that
// GoogleTest finds it by argument-dependent lookup when it prints a transferFile.
void PrintTo(const transferFile& f, std::ostream* os) {
  *os << "{" << f.sourcePath << " -> " << f.destPath << ", " << f.size << ", " << f.mode << "}";
}
}  // namespace vorl::cmd

namespace {

// A clock the test moves by hand.
struct FakeClock {
  // Shared, so that Advance also moves the clock already handed to a model. Starting an hour past
  // the epoch keeps every reading different from a default-constructed time_point.
  std::shared_ptr<Clock::time_point> t =
      std::make_shared<Clock::time_point>(Clock::time_point{} + std::chrono::hours(1));
  void Advance(std::chrono::milliseconds d) const { *t += d; }
  std::function<Clock::time_point()> Fn() const {
    // Captures the pointer by value, so the function stays valid without the FakeClock and still
    // sees later advances.
    return [t = t] { return *t; };
  }
};

struct NoColor {
  // Taken before the constructor body sets None, so the destructor can restore it.
  ui::ColorMode old = ui::ActiveColorMode();
  NoColor() { ui::SetColorMode(ui::ColorMode::None); }
  ~NoColor() { ui::SetColorMode(old); }
};

// The source path need not exist, because the file list reaches the model by message. The client's
// address is not contacted either, as no command is run.
copyModel newModel(cmd::CopyOptions opts, const std::string& direction = "push") {
  // Without the spinner, Init and Update return just the command of the step, and the size checks
  // of 1 below rely on that.
  opts.animate = false;
  return copyModel(api::Client("http://127.0.0.1:1", "t"), direction, "my-vorl",
                   {transfer::ParsePath("/src/a.txt")}, transfer::ParsePath("my-vorl:/tmp/"),
                   std::move(opts));
}

api::VorlDetail detail(const std::string& status) {
  api::VorlDetail d;
  d.ID = "0b7c7c1e-0000-4000-8000-000000000001";
  d.Name = "my-vorl";
  d.Status = status;
  return d;
}

// Cuts the detail down to its api::Vorl base, which is what the resolve message carries.
api::Vorl vorlOf(const api::VorlDetail& d) { return static_cast<api::Vorl>(d); }

std::string view(const copyModel& m) { return testsupport::StripEscapes(m.View()); }

TEST(CopyModel, WalksTheStatesToSuccessWithCountsAndRate) {
  NoColor nc;
  FakeClock clock;
  auto m = newModel({.now = clock.Fn()});
  EXPECT_EQ(m.status(), "resolving-vorl");
  EXPECT_EQ(m.Init().size(), 1u);  // the resolve step (no spinner without animation)
  EXPECT_EQ(view(m), "⣾  Resolving vorl my-vorl...\n");

  // The single command returned is the work of the next state, here loading the details.
  EXPECT_EQ(m.Update(cmd::cpResolvedMsg{vorlOf(detail("running"))}).size(), 1u);
  EXPECT_EQ(m.status(), "loading-vorl");
  EXPECT_EQ(m.vorlID(), detail("").ID);
  EXPECT_EQ(view(m), "⣾  Loading vorl details...\n");

  m.Update(cmd::cpLoadedMsg{detail("running")});
  EXPECT_EQ(m.status(), "enumerating");
  EXPECT_EQ(view(m), "⣾  Enumerating files...\n");

  std::vector<transferFile> files{{"/src/a.txt", "/tmp/a.txt", 1024, "0644"},
                                  {"/src/b.txt", "/tmp/b.txt", 2048, "0755"}};
  m.Update(cmd::cpEnumeratedMsg{files});
  EXPECT_EQ(m.status(), "checking-conflicts");
  EXPECT_EQ(view(m), "⣾  Checking for existing files...\n");

  m.Update(cmd::cpConflictsMsg{});
  EXPECT_EQ(m.status(), "transferring");
  EXPECT_EQ(m.currentIndex(), 0u);
  // The percentage counts files and includes the one in progress: file 1 of 2 gives 50% although
  // no byte has been counted. The rate is 0 because the clock has not moved.
  EXPECT_EQ(view(m), "⣾  Transferring 1/2 files... 50% (0B/s)\n");

  clock.Advance(std::chrono::seconds(1));
  // Adds 1024 bytes and moves to the second file, which already shows as 2/2 and 100%. 1024 bytes
  // in one second give 1.0KB/s.
  m.Update(cmd::cpFileTransferredMsg{1024});
  EXPECT_EQ(m.currentIndex(), 1u);
  EXPECT_EQ(m.bytesTransferred(), 1024);
  EXPECT_EQ(view(m), "⣾  Transferring 2/2 files... 100% (1.0KB/s)\n");

  clock.Advance(std::chrono::seconds(1));
  m.Update(cmd::cpFileTransferredMsg{2048});
  EXPECT_EQ(m.status(), "success");
  // 1024 + 2048 = 3072 bytes, shown as 3.0KB; over the two seconds the clock was moved that is
  // 1.5KB/s.
  EXPECT_EQ(view(m), "2 file(s) transferred (3.0KB)\nCompleted in 2.0s (1.5KB/s)\n");
}

TEST(CopyModel, VorlStatusDecidesAfterLoading) {
  // A status with no handling of its own, such as "rebooting", ends in the same error text as
  // "error". An empty wantError means the model must hold no error.
  struct {
    std::string vorlStatus, wantStatus, wantError;
  } cases[] = {
      {"running", "enumerating", ""},
      {"stopped", "prompt-start", ""},
      {"creating", "error", "Vorl is in \"creating\" state. Please wait for it to finish."},
      {"destroying", "error", "Vorl is in \"destroying\" state. Please wait for it to finish."},
      {"error", "error", "Vorl is in error state."},
      {"rebooting", "error", "Vorl is in error state."},
  };
  NoColor nc;
  for (const auto& c : cases) {
    auto m = newModel({});
    m.Update(cmd::cpResolvedMsg{vorlOf(detail(c.vorlStatus))});
    m.Update(cmd::cpLoadedMsg{detail(c.vorlStatus)});
    EXPECT_EQ(m.status(), c.wantStatus) << c.vorlStatus;
    EXPECT_EQ(m.errorMsg(), c.wantError) << c.vorlStatus;
    if (c.wantStatus == "error") {
      EXPECT_EQ(view(m), "Error: " + c.wantError + "\n");
    }
  }
  auto m = newModel({});
  m.Update(cmd::cpResolvedMsg{vorlOf(detail("stopped"))});
  m.Update(cmd::cpLoadedMsg{detail("stopped")});
  EXPECT_EQ(view(m),
            "Vorl my-vorl is stopped. Use 'vorl start' first, or press Enter to start it.\n"
            "(waiting for user input via confirm prompt)\n");
  // Leaves the start prompt with fresh details of a running vorl. Init is then called a second
  // time and has to return a command for the state reached, so the model can be run again after a
  // prompt.
  m.ResumeEnumerating(detail("running"));
  EXPECT_EQ(m.status(), "enumerating");
  EXPECT_EQ(m.Init().size(), 1u);
}

// Reaches "checking-conflicts" with `n` files.
void toConflictCheck(copyModel& m, int n) {
  // The messages have to come in this order, since the model ignores one that belongs to another
  // state.
  m.Update(cmd::cpResolvedMsg{vorlOf(detail("running"))});
  m.Update(cmd::cpLoadedMsg{detail("running")});
  std::vector<transferFile> files;
  for (int i = 0; i < n; ++i)
    files.push_back({"/s/f" + std::to_string(i), "/d/f" + std::to_string(i), 1, ""});
  // With n = 0 the model would end in "error" instead, and with force set it goes straight on to
  // "transferring".
  m.Update(cmd::cpEnumeratedMsg{files});
}

TEST(CopyModel, ConflictsListFiveAndTheRest) {
  NoColor nc;
  auto m = newModel({});
  toConflictCheck(m, 6);
  // Five paths are listed and the remainder is counted: 6 - 5 = 1 more.
  m.Update(cmd::cpConflictsMsg{{"/d/f0", "/d/f1", "/d/f2", "/d/f3", "/d/f4", "/d/f5"}});
  EXPECT_EQ(m.status(), "confirming-overwrite");
  EXPECT_EQ(view(m),
            "6 file(s) will be overwritten:\n  /d/f0\n  /d/f1\n  /d/f2\n  /d/f3\n  /d/f4\n  ...and 1 more\n");

  auto few = newModel({});
  toConflictCheck(few, 2);
  // Two files are to be copied but one exists, so the count in the text is that of the conflicts
  // and not of the transfer.
  few.Update(cmd::cpConflictsMsg{{"/d/f1"}});
  EXPECT_EQ(view(few), "1 file(s) will be overwritten:\n  /d/f1\n");

  // Confirmed: the transfer starts from the first file with nothing counted.
  few.BeginTransfer();
  EXPECT_EQ(few.status(), "transferring");
  EXPECT_EQ(few.Init().size(), 1u);

  // --force asks nothing, so it does not look for existing files at all.
  auto forced = newModel({.force = true});
  // Here the helper ends one state further than its name says, because the file list alone starts
  // a forced transfer.
  toConflictCheck(forced, 2);
  EXPECT_EQ(forced.status(), "transferring");
  EXPECT_EQ(forced.currentIndex(), 0u);
}

TEST(CopyModel, EmptyListErrorsAndCancelKeys) {
  NoColor nc;
  auto m = newModel({});
  m.Update(cmd::cpResolvedMsg{vorlOf(detail("running"))});
  m.Update(cmd::cpLoadedMsg{detail("running")});
  // An empty list is an error and not a success with zero files.
  m.Update(cmd::cpEnumeratedMsg{});
  EXPECT_EQ(m.status(), "error");
  EXPECT_EQ(m.errorMsg(), "No files to transfer.");

  for (auto key : {tui::RuneKey("q"), tui::CtrlKey('c')}) {
    // Each key gets its own model, because the first one ends it as cancelled.
    auto c = newModel({});
    c.Update(cmd::cpResolvedMsg{vorlOf(detail("running"))});
    c.Update(tui::KeyMsg{tui::RuneKey("x")});  // other keys do nothing
    EXPECT_EQ(c.status(), "loading-vorl");
    c.Update(tui::KeyMsg{key});
    EXPECT_EQ(c.status(), "cancelled");
    EXPECT_EQ(view(c), "Cancelled.\n");
  }

  auto e = newModel({});
  // The error text is shown unchanged after "Error: ", so it has to be readable as it is.
  e.Update(cmd::cpErrMsg{core::Error("API error (404): vorl not found: my-vorl")});
  EXPECT_EQ(e.status(), "error");
  EXPECT_EQ(view(e), "Error: API error (404): vorl not found: my-vorl\n");

  // A message meant for another state changes nothing.
  auto s = newModel({});
  // Both messages belong to later states. The 10 bytes must not be counted, or the totals of the
  // real transfer would start too high.
  s.Update(cmd::cpFileTransferredMsg{10});
  s.Update(cmd::cpConflictsMsg{});
  EXPECT_EQ(s.status(), "resolving-vorl");
  EXPECT_EQ(s.bytesTransferred(), 0);
}

TEST(CopyModel, VerboseShowsTheCurrentFile) {
  NoColor nc;
  auto m = newModel({.verbose = true});
  m.Update(cmd::cpResolvedMsg{vorlOf(detail("running"))});
  m.Update(cmd::cpLoadedMsg{detail("running")});
  m.Update(cmd::cpEnumeratedMsg{
      {{"/s/report.pdf", "/d/report.pdf", 1536, ""}, {"v:/etc/hosts", "/l/hosts", 0, ""}}});
  m.Update(cmd::cpConflictsMsg{});
  // The name is padded to 40 columns, here 10 characters and 30 spaces, followed by a space and
  // the size: 1536 / 1024 = 1.5KB.
  EXPECT_EQ(view(m),
            "report.pdf" + std::string(30, ' ') + " 1.5KB\n⣾  Transferring 1/2 files... 50% (0B/s)\n");
  m.Update(cmd::cpFileTransferredMsg{1536});
  // Six characters cover the name and its newline, which shows that neither padding nor a size
  // follows.
  EXPECT_EQ(view(m).substr(0, 6), "hosts\n");  // size unknown: the name alone
}

// ---- the push list from local trees --------------------------------------

using transfertest::TempDir;
using transfertest::writeFile;

TEST(PushList, FilesAndDirectories) {
  TempDir d;
  writeFile(d / "a.txt", "aaa");
  // The sizes and modes expected below come from these files: 10 bytes with 0755 here and 9 bytes
  // for main.c.
  writeFile(d / "proj/run.sh", "#!/bin/sh\n", 0755);
  writeFile(d / "proj/src/main.c", "int main;");
  // Both lambdas do the same parsing; their names only tell the reader which side a path stands
  // for.
  auto remote = [](const std::string& s) { return transfer::ParsePath(s); };
  auto local = [](const std::string& s) { return transfer::ParsePath(s); };

  // An empty wantErr means the call must succeed. Without a trailing slash the destination is the
  // new name for a file source, but still the parent for a directory: proj/ sent to /home/user
  // lands in /home/user/proj.
  struct Case {
    std::string name;
    std::vector<std::string> sources;
    std::string dest;
    bool recursive;
    std::vector<transferFile> want;
    std::string wantErr;
  } cases[] = {
      {"file into a directory",
       {d / "a.txt"},
       "vm:/tmp/",
       false,
       {{d / "a.txt", "/tmp/a.txt", 3, "0644"}},
       ""},
      {"file to a file name",
       {d / "a.txt"},
       "vm:/tmp/b.txt",
       false,
       {{d / "a.txt", "/tmp/b.txt", 3, "0644"}},
       ""},
      {"directory lands under its own name",
       {d / "proj/"},
       "vm:/home/user",
       true,
       {{d / "proj/run.sh", "/home/user/proj/run.sh", 10, "0755"},
        {d / "proj/src/main.c", "/home/user/proj/src/main.c", 9, "0644"}},
       ""},
      {"directory without -r",
       {d / "proj"},
       "vm:/x/",
       false,
       {},
       d / "proj" + " is a directory. Use -r to copy recursively"},
      {"missing source", {d / "nope"}, "vm:/x/", false, {}, "no such file or directory: " + d / "nope"},
  };
  for (const auto& c : cases) {
    std::vector<transfer::ParsedPath> srcs;
    for (const auto& s : c.sources) srcs.push_back(local(s));
    auto got = cmd::buildPushList(srcs, remote(c.dest), c.recursive);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.wantErr) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      // The comparison is ordered, so run.sh has to come before src/main.c.
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }

  // "." names the working directory by its own name.
  char cwd[4096];
  // The working directory belongs to the whole process, so it is saved here and restored before
  // the result is checked. A failed check would otherwise leave later tests inside the temporary
  // tree.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir((d / "proj").c_str()), 0);
  auto dot = cmd::buildPushList({local(".")}, remote("vm:/up/"), true);
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(dot);
  ASSERT_EQ(dot->size(), 2u);
  EXPECT_EQ((*dot)[0].destPath, "/up/proj/run.sh");
}

// ---- the remote walk refuses names that leave the destination ----------------

TEST(RemoteWalk, RefusesUnsafeEntryNames) {
  // Besides the dot names, a name with a path inside it and an empty one are refused too. The
  // valid ok.txt comes first in the listing, so a good entry before the bad one must not let the
  // walk succeed.
  for (std::string bad : {"..", ".", "a/../../x", ""}) {
    httplib::Server srv;
    // Answers every GET with the same listing, so a walk that entered the bad directory would be
    // given it again.
    srv.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
      nlohmann::json entries = nlohmann::json::array(
          {{{"name", "ok.txt"}, {"type", "file"}, {"size", 3}}, {{"name", bad}, {"type", "directory"}}});
      res.set_content(nlohmann::json{{"success", true}, {"data", {{"entries", entries}}}}.dump(),
                      "application/json");
    });
    // Binding before the thread starts makes the port known to the client. The thread then only
    // serves, and the wait after it keeps stop() from being called before the server runs.
    int port = srv.bind_to_any_port("127.0.0.1");
    std::thread t([&] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    core::Status st;
    {
      // The client goes first: its kept-alive connection would hold stop().
      api::Client client("http://127.0.0.1:" + std::to_string(port), "t");
      std::vector<transferFile> out;
      st = cmd::walkRemoteDirectory(client, "id", "/data", "data", "/tmp/dest", out);
    }
    // The thread has to be joined before any ASSERT can return, because destroying a joinable
    // std::thread ends the program.
    srv.stop();
    t.join();
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "refusing unsafe file name \"" + bad + "\" in remote directory /data");
  }
}

// Which consecutive files share one push request: small files of known size,
// up to the file count (the caller's and the fixed one) and byte limits;
// anything else goes alone.
TEST(CopyModel, PushBatchesTakeSmallFilesOfKnownSizeUpToTheLimits) {
  // Only the sizes matter here; the running number just keeps the remote paths distinct.
  auto sized = [](std::vector<std::int64_t> sizes) {
    std::vector<transferFile> files;
    for (auto n : sizes) files.push_back({"/l", "/r" + std::to_string(files.size()), n, ""});
    return files;
  };
  // The limit is inclusive: files of exactly this size are batched in the "byte limit" case, and
  // one byte more goes alone.
  constexpr auto kSmall = cmd::kPushBatchFileBytes;
  // Has to be at least kPushBatchFiles, or the "file count limit" case would stop at the caller's
  // limit instead.
  constexpr std::size_t kAny = 1000;
  struct Case {
    std::string what;
    std::vector<transferFile> files;
    std::size_t first;
    std::size_t maxFiles;
    std::size_t want;
  };
  // In the "byte limit" case the 40 files must together exceed kPushBatchBytes, and the quotient
  // must not exceed kPushBatchFiles, for the bytes to be what ends the batch. The smallest result
  // is 1, so a transfer moves on even when the next file fits no batch.
  const std::vector<Case> cases = {
      {"all small", sized({10, 20, 30}), 0, kAny, 3},
      {"from the middle", sized({10, 20, 30}), 1, kAny, 2},
      {"the caller's limit", sized({10, 20, 30}), 0, 2, 2},
      {"a limit of one", sized({10, 20, 30}), 0, 1, 1},
      {"a large file goes alone", sized({kSmall + 1, 10}), 0, kAny, 1},
      {"stops before a large file", sized({10, 10, kSmall + 1, 10}), 0, kAny, 2},
      {"unknown size goes alone", sized({0, 10}), 0, kAny, 1},
      {"stops before an unknown size", sized({10, 0, 10}), 0, kAny, 1},
      {"file count limit", sized(std::vector<std::int64_t>(cmd::kPushBatchFiles + 5, 1)), 0, kAny,
       cmd::kPushBatchFiles},
      {"byte limit", sized(std::vector<std::int64_t>(40, kSmall)), 0, kAny,
       static_cast<std::size_t>(cmd::kPushBatchBytes / kSmall)},
      {"last file", sized({10, 10}), 1, kAny, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::pushBatchSize(c.files, c.first, c.maxFiles), c.want) << c.what;
}

// A batch counts all its files at once and the transfer goes on after them.
TEST(CopyModel, ABatchAdvancesByItsFileCount) {
  NoColor nc;
  auto m = newModel({.force = true});
  toConflictCheck(m, 5);
  ASSERT_EQ(m.status(), "transferring");
  // The second field is the number of files done: 0 + 3 leaves the index at 3 of 5, and 3 + 2
  // reaches the end. The tests above omit it and advance by one.
  m.Update(cmd::cpFileTransferredMsg{300, 3});
  EXPECT_EQ(m.currentIndex(), 3u);
  EXPECT_EQ(m.status(), "transferring");
  m.Update(cmd::cpFileTransferredMsg{200, 2});
  EXPECT_EQ(m.status(), "success");
}

}  // namespace
