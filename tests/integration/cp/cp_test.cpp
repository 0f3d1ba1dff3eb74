// `vorl cp` through the real binary against the platform stand-in: pushes
// and pulls of files and trees, the errors, the script (no terminal) path,
// and, in a pseudo-terminal, the start and overwrite questions and the
// transfer view.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "support/pty.h"
#include "support/standin.h"
#include "support/vorl_runner.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vorl::testsupport::PtyOptions;
using vorl::testsupport::PtyProcess;
using vorl::testsupport::RunOptions;
using vorl::testsupport::RunResult;
using vorl::testsupport::TempHome;

const std::map<std::string, std::string> kEnv{{"NO_COLOR", "1"}, {"VORL_NO_UPDATE_NOTIFIER", "1"}};

std::string readLocal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeLocal(const std::string& path, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// A private home logged in to an in-process stand-in that has one running
// vorl named "box", and a scratch directory for local files.
class CpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id = standin->AddVorl({.name = "box", .repo = "box"});
    json cfg{{"activeServer", standin.HostPort()},
             {"servers",
              {{standin.HostPort(),
                {{"url", standin.URL()}, {"accessToken", standin.Token()}, {"user", {{"login", "demo"}}}}}}}};
    fs::create_directories(home.ConfigHome() + "/vorl");
    std::ofstream(home.ConfigHome() + "/vorl/config.json") << cfg.dump(2);
    work = home.Home() + "/work";
    fs::create_directories(work);
  }

  RunResult cp(std::vector<std::string> args) {
    args.insert(args.begin(), "cp");
    return vorl::testsupport::RunVorl(home, args, RunOptions{.env = kEnv});
  }

  std::string remote(const std::string& path) const {
    auto f = const_cast<CpTest*>(this)->standin->GetFile(id, path);
    return f ? f->first : "<absent>";
  }
  std::string remoteMode(const std::string& path) const {
    auto f = const_cast<CpTest*>(this)->standin->GetFile(id, path);
    return f ? f->second : "<absent>";
  }
  int pushes() {
    int n = 0;
    for (const auto& r : standin->Requests())
      if (r.method == "POST" && r.path == "/api/v1/vorls/" + id + "/files") ++n;
    return n;
  }
  std::string L(const std::string& rel) const { return work + "/" + rel; }

  vorl::test::PlatformStandin standin;
  TempHome home;
  std::string id, work;
};

TEST_F(CpTest, PushFileIntoDirectoryAndToAFileName) {
  writeLocal(L("a.txt"), "hello", 0640);
  auto r = cp({L("a.txt"), "box:/tmp/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(remote("/tmp/a.txt"), "hello");
  EXPECT_EQ(remoteMode("/tmp/a.txt"), "0640");
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "[1/1] " + L("a.txt") + " -> /tmp/a.txt (5B)\n");
  EXPECT_NE(r.out.find("1 file(s) transferred (5B)\n"), std::string::npos) << r.out;

  r = cp({L("a.txt"), "box:/tmp/b.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(remote("/tmp/b.txt"), "hello");
}

TEST_F(CpTest, RecursivePushLandsUnderTheDirectorysOwnName) {
  writeLocal(L("proj/run.sh"), "#!/bin/sh\necho hi\n", 0755);
  writeLocal(L("proj/src/main.c"), "int main(void){return 0;}\n", 0600);
  // Typed as "./proj/" from inside the scratch directory.
  auto r = vorl::testsupport::RunProgram(
      "/bin/sh", {"-c", "cd \"$1\" && exec \"$2\" cp -r ./proj/ box:/home/vorl/", "sh", work, VORL_BIN},
      home.Env(kEnv));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(remote("/home/vorl/proj/run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(remoteMode("/home/vorl/proj/run.sh"), "0755");
  EXPECT_EQ(remote("/home/vorl/proj/src/main.c"), "int main(void){return 0;}\n");
  EXPECT_EQ(remoteMode("/home/vorl/proj/src/main.c"), "0600");
  EXPECT_NE(r.out.find("2 file(s) transferred"), std::string::npos) << r.out;
}

TEST_F(CpTest, PullIntoAnExistingDirectoryAndRecursively) {
  ASSERT_TRUE(standin->PutFile(id, "/etc/hosts", "127.0.0.1 localhost\n", "0644"));
  fs::create_directories(L("in"));
  auto r = cp({"box:/etc/hosts", L("in")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readLocal(L("in/hosts")), "127.0.0.1 localhost\n");

  ASSERT_TRUE(standin->PutFile(id, "/srv/data/bin/tool", "#!/bin/sh\n", "0755"));
  ASSERT_TRUE(standin->PutFile(id, "/srv/data/notes.txt", "n", "0600"));
  ASSERT_TRUE(standin->PutFile(id, "/srv/data/deep/er/x", "x", "0644"));
  r = cp({"-r", "box:/srv/data", L("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readLocal(L("out/data/bin/tool")), "#!/bin/sh\n");
  EXPECT_EQ(modeOf(L("out/data/bin/tool")), 0755u);
  EXPECT_EQ(modeOf(L("out/data/notes.txt")), 0600u);
  EXPECT_EQ(readLocal(L("out/data/deep/er/x")), "x");
  EXPECT_NE(r.out.find("3 file(s) transferred (12B)"), std::string::npos) << r.out;
}

TEST_F(CpTest, BinaryContentSurvivesBothWays) {
  // Past 3 MiB, so that the base64 text is written in more than one block.
  std::string data((3 << 20) + 2, '\0');
  std::mt19937 rng(42);
  for (auto& c : data) c = static_cast<char>(rng());
  for (int i = 0; i < 256; ++i) data[static_cast<size_t>(i)] = static_cast<char>(i);
  writeLocal(L("blob.bin"), data);
  auto r = cp({L("blob.bin"), "box:/tmp/blob.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(remote("/tmp/blob.bin") == data);
  r = cp({"box:/tmp/blob.bin", L("back.bin")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readLocal(L("back.bin")) == data);

  // Every base64 padding case, the empty file included.
  for (std::string small : {"", "a", "ab", "abc", "abcd"}) {
    writeLocal(L("s.bin"), small);
    r = cp({"-f", L("s.bin"), "box:/tmp/s.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(remote("/tmp/s.bin"), small);
  }
}

TEST_F(CpTest, Errors) {
  writeLocal(L("a.txt"), "a");
  fs::create_directories(L("empty"));
  fs::create_directories(L("dir"));
  ASSERT_TRUE(standin->PutFile(id, "/srv/d/f", "f"));
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;
  } cases[] = {
      {{L("a.txt"), L("b.txt")}, "at least one path must be a remote vorl path (e.g., myvorl:/path/to/file)"},
      {{"box:/a", "other:/b"}, "vorl-to-vorl transfers are not supported"},
      {{L("a.txt"), "box:/a", L("x")}, "cannot mix local and remote source paths"},
      {{"box:/a", "other:/b", L("x")}, "all remote sources must be from the same vorl"},
      {{"-r", L("empty"), "box:/tmp/"}, "No files to transfer."},
      {{L("missing.txt"), "box:/tmp/"}, "no such file or directory: " + L("missing.txt")},
      {{"box:/nope", L("x")}, "no such file or directory: /nope"},
      {{L("dir"), "box:/tmp/"}, L("dir") + " is a directory. Use -r to copy recursively"},
      {{"box:/srv/d", L("x")}, "/srv/d is a directory. Use -r to copy recursively"},
      {{L("a.txt"), "ghost:/tmp/"}, "API error (404): vorl not found: ghost"},
      // The vorl answers 200 but did not write the file: not a success.
      {{"-f", L("a.txt"), "box:/srv/d"}, "pushing /srv/d: path is a directory"},
  };
  for (const auto& c : cases) {
    auto r = cp(c.args);
    EXPECT_EQ(r.status, 1) << c.wantErr;
    EXPECT_EQ(r.err, "Error: " + c.wantErr + "\n");
  }
  EXPECT_FALSE(fs::exists(L("x")));
}

// Small files go several to a request, in batches that grow 1, 1, 2, 4, ...;
// each lands with its content and mode, and a file of a batch that the vorl
// did not write fails the copy with its name.
TEST_F(CpTest, SmallFilesArePushedSeveralToARequest) {
  auto name = [](int i) { return fmt::format("f{:02}", i); };
  for (int i = 0; i < 20; ++i)
    writeLocal(L("many/" + name(i)), "content " + std::to_string(i), i % 2 ? 0600 : 0644);
  auto r = cp({"-r", "-f", L("many"), "box:/tmp/"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(remote("/tmp/many/" + name(i)), "content " + std::to_string(i)) << i;
    EXPECT_EQ(remoteMode("/tmp/many/" + name(i)), i % 2 ? "0600" : "0644") << i;
  }
  EXPECT_NE(r.out.find("20 file(s) transferred"), std::string::npos) << r.out;
  EXPECT_EQ(pushes(), 6) << "batches of 1, 1, 2, 4, 8 and the last 4";

  // A directory stands where f13 (in the batch of eight) would go.
  ASSERT_TRUE(standin->PutFile(id, "/srv/many/f13/x", "x"));
  r = cp({"-r", "-f", L("many"), "box:/srv/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: pushing /srv/many/f13: path is a directory\n");
  EXPECT_EQ(remote("/srv/many/f19"), "<absent>") << "nothing is sent after the failed batch";
}

TEST_F(CpTest, ScriptsGetNoQuestions) {
  writeLocal(L("a.txt"), "new");
  ASSERT_TRUE(standin->PutFile(id, "/tmp/a.txt", "old"));
  standin->ClearRequests();
  auto r = cp({L("a.txt"), "box:/tmp/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "Error: 1 existing file(s) would be overwritten (first: /tmp/a.txt) and there is no terminal to ask: "
      "pass --force to overwrite them\n");
  EXPECT_EQ(remote("/tmp/a.txt"), "old");
  EXPECT_EQ(pushes(), 0);

  r = cp({"--force", L("a.txt"), "box:/tmp/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(remote("/tmp/a.txt"), "new");

  standin->SetVorlStatus(id, "stopped");
  r = cp({L("a.txt"), "box:/tmp/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: vorl 'box' is stopped and there is no terminal to ask: start it with 'vorl start box'\n");
}

// A pull that cannot be written whole (here: past the file-size limit, the
// way a full disk fails a write) leaves what was there: the old file as it
// was, or no file, and no temporary file beside it.
TEST_F(CpTest, FailedPullLeavesTheOldFileAndNoTemporaryFile) {
  ASSERT_TRUE(standin->PutFile(id, "/srv/big.bin", std::string(256 << 10, 'b')));
  struct Case {
    std::string name;
    std::optional<std::string> before;
  } cases[] = {{"over an existing file", "old content\n"}, {"to a new file", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = L("pull-" + std::to_string(c.before.has_value()));
    fs::create_directories(dir);
    if (c.before) writeLocal(dir + "/big.bin", *c.before, 0640);
    // 32 blocks of 512 or 1024 bytes, whichever the shell counts in; SIGXFSZ
    // ignored, so the write fails instead of killing the process.
    auto r = vorl::testsupport::RunProgram("/bin/sh",
                                           {"-c", "trap '' XFSZ; ulimit -f 32 && exec \"$0\" \"$@\"",
                                            VORL_BIN, "cp", "-f", "box:/srv/big.bin", dir + "/big.bin"},
                                           home.Env(kEnv));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "Error: writing " + dir + "/big.bin: write " + dir + "/big.bin: file too large\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    if (c.before) {
      EXPECT_EQ(names, std::vector<std::string>{"big.bin"});
      EXPECT_EQ(readLocal(dir + "/big.bin"), *c.before);
      EXPECT_EQ(modeOf(dir + "/big.bin"), 0640u);
    } else {
      EXPECT_EQ(names, std::vector<std::string>{});
    }
  }
  // Without the limit the same pull replaces the file whole and keeps its mode.
  auto r = cp({"-f", "box:/srv/big.bin", L("pull-1/big.bin")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readLocal(L("pull-1/big.bin")), std::string(256 << 10, 'b'));
  EXPECT_EQ(modeOf(L("pull-1/big.bin")), 0640u);
}

// A recursive push follows symbolic links: a link to a file is sent as the
// file's content, a link to a directory as that directory. What cannot be
// sent (a link back into the tree, a broken link, a FIFO) is skipped with a
// warning, and the copy goes on to the end.
TEST_F(CpTest, RecursivePushFollowsLinksAndSkipsLoopsWithAWarning) {
  writeLocal(L("tree/a.txt"), "a");
  writeLocal(L("tree/sub/b.txt"), "b");
  writeLocal(L("tree/z.txt"), "z");
  writeLocal(L("elsewhere/lib/x.txt"), "x");
  fs::create_symlink("a.txt", L("tree/to-file"));
  fs::create_symlink(L("elsewhere/lib"), L("tree/to-dir"));
  fs::create_symlink("..", L("tree/sub/up"));
  fs::create_symlink("nowhere", L("tree/broken"));
  ASSERT_EQ(::mkfifo(L("tree/pipe").c_str(), 0644), 0);

  auto r = cp({"-r", L("tree"), "box:/dst/"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(remote("/dst/tree/a.txt"), "a");
  EXPECT_EQ(remote("/dst/tree/to-file"), "a");
  EXPECT_EQ(remote("/dst/tree/to-dir/x.txt"), "x");
  EXPECT_EQ(remote("/dst/tree/sub/b.txt"), "b");
  EXPECT_EQ(remote("/dst/tree/z.txt"), "z");
  EXPECT_EQ(remote("/dst/tree/sub/up/a.txt"), "<absent>");
  EXPECT_NE(r.out.find("5 file(s) transferred (5B)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "Warning: skipped " + L("tree/broken") + ": broken symbolic link\n" + "Warning: skipped " +
                       L("tree/pipe") + ": not a regular file\n" + "Warning: skipped " + L("tree/sub/up") +
                       ": symbolic link to a directory that contains it (a loop)\n");
}

// A remote directory that contains itself (a link to "." on the vorl, or a
// server that lies) ends the pull with a clear error before anything is
// written, after a bounded number of listings.
TEST_F(CpTest, RecursivePullRefusesADirectoryThatContainsItself) {
  ASSERT_TRUE(standin->PutFile(id, "/srv/self/f.txt", "f"));
  struct Case {
    std::string name;
    bool hidden;
    std::string wantErr;
    int maxListings;
  } cases[] = {
      {"the listing names the directory it is", false,
       "refusing to copy /srv/self/loop: it leads back to /srv/self, a directory being copied already", 2},
      {"the listing hides it: the depth limit stops the walk", true,
       "refusing to copy below /srv/self: directories nested more than 128 levels deep", 130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin->SetFileLoop("/srv/self", c.hidden);
    standin->ClearRequests();
    auto r = cp({"-r", "box:/srv/self", L("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + c.wantErr + "\n");
    int listings = 0;
    for (const auto& q : standin->Requests())
      if (q.method == "GET" && q.target.find("list=true") != std::string::npos) ++listings;
    EXPECT_LE(listings, c.maxListings);
    EXPECT_FALSE(fs::exists(L("out")));
  }
}

// ---- in a pseudo-terminal ------------------------------------------------------

class CpPtyTest : public CpTest {
 protected:
  std::unique_ptr<PtyProcess> spawn(std::vector<std::string> args) {
    args.insert(args.begin(), {VORL_BIN, "cp"});
    return std::make_unique<PtyProcess>(
        PtyOptions{.argv = args, .env = home.Env(kEnv), .rows = 24, .cols = 100, .cwd = ""});
  }
};

TEST_F(CpPtyTest, OverwriteQuestionNoSendsNothingYesOverwrites) {
  writeLocal(L("a.txt"), "new");
  ASSERT_TRUE(standin->PutFile(id, "/tmp/a.txt", "old"));
  standin->ClearRequests();
  {
    auto p = spawn({L("a.txt"), "box:/tmp/"});
    ASSERT_TRUE(p->WaitFor("Overwrite 1 existing file(s)?")) << p->Text();
    EXPECT_NE(p->Text().find("1 file(s) will be overwritten:\n  /tmp/a.txt\n"), std::string::npos)
        << p->Text();
    p->Write("n");
    ASSERT_TRUE(p->WaitFor("Cancelled.")) << p->Text();
    EXPECT_EQ(p->Wait(), 0);
  }
  EXPECT_EQ(pushes(), 0);
  EXPECT_EQ(remote("/tmp/a.txt"), "old");

  auto p = spawn({L("a.txt"), "box:/tmp/"});
  ASSERT_TRUE(p->WaitFor("Overwrite 1 existing file(s)?")) << p->Text();
  p->Write("y");
  ASSERT_TRUE(p->WaitFor("1 file(s) transferred (3B)")) << p->Text();
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(remote("/tmp/a.txt"), "new");
}

TEST_F(CpPtyTest, StoppedVorlIsStartedAfterYes) {
  writeLocal(L("a.txt"), "a");
  standin->SetVorlStatus(id, "stopped");
  {
    auto p = spawn({L("a.txt"), "box:/tmp/"});
    ASSERT_TRUE(p->WaitFor("Vorl 'box' is stopped. Start it?")) << p->Text();
    EXPECT_NE(p->Text().find("Vorl box is stopped. Use 'vorl start' first, or press Enter to start it."),
              std::string::npos);
    p->Write("n");
    ASSERT_TRUE(p->WaitFor("Cancelled.")) << p->Text();
    EXPECT_EQ(p->Wait(), 0);
  }
  EXPECT_EQ(remote("/tmp/a.txt"), "<absent>");

  auto p = spawn({L("a.txt"), "box:/tmp/"});
  ASSERT_TRUE(p->WaitFor("Start it?")) << p->Text();
  p->Write("y");
  ASSERT_TRUE(p->WaitFor("1 file(s) transferred (1B)")) << p->Text();
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(remote("/tmp/a.txt"), "a");
}

TEST_F(CpPtyTest, TransferViewShowsCountPercentageAndRateAndQuitCancels) {
  for (int i = 0; i < 4; ++i) writeLocal(L("many/f" + std::to_string(i) + ".txt"), std::string(2048, 'x'));
  standin->SetLatency(std::chrono::milliseconds(80));
  {
    auto p = spawn({"-r", "-v", L("many"), "box:/tmp/"});
    ASSERT_TRUE(p->WaitFor("Transferring 2/4 files... 50% (")) << p->Text();
    EXPECT_NE(p->Text().find("f1.txt" + std::string(34, ' ') + " 2.0KB"), std::string::npos) << p->Text();
    ASSERT_TRUE(p->WaitFor("4 file(s) transferred (8.0KB)")) << p->Text();
    ASSERT_TRUE(p->WaitFor("Completed in ")) << p->Text();
    EXPECT_EQ(p->Wait(), 0);
  }
  standin->SetLatency(std::chrono::milliseconds(250));
  auto p = spawn({"-r", "--force", L("many"), "box:/tmp/again/"});
  ASSERT_TRUE(p->WaitFor("Transferring 1/4 files")) << p->Text();
  p->Write("q");
  ASSERT_TRUE(p->WaitFor("Cancelled.")) << p->Text();
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(remote("/tmp/again/many/f3.txt"), "<absent>");
}

}  // namespace
