// The copy's path syntax, direction rules, size and mode text, and local
// file helpers.
#include "transfer/transfer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace vorl::transfer;
using vorl::transfertest::modeOf;
using vorl::transfertest::TempDir;
using vorl::transfertest::writeFile;

TEST(ParsePath, LocalAndRemoteForms) {
  struct Case {
    std::string in;
    ParsedPath want;
  } cases[] = {
      {"ab:/x", {"remote", "ab", "/x"}},
      {"my-vorl:rel/path", {"remote", "my-vorl", "rel/path"}},
      {"v1:/a:b", {"remote", "v1", "/a:b"}},  // only the first colon splits
      {"C:/x", {"local", "", "C:/x"}},        // one character before the colon
      {"a/b:c", {"local", "", "a/b:c"}},      // "/" before the colon
      {"ab:", {"local", "", "ab:"}},          // colon last
      {":x", {"local", "", ":x"}},
      {"/abs/with:colon", {"local", "", "/abs/with:colon"}},
      {"./my-vorl:/x", {"local", "", "./my-vorl:/x"}},
      {"plain.txt", {"local", "", "plain.txt"}},
      {"", {"local", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePath(c.in), c.want) << c.in;
}

TEST(DetectDirection, Rules) {
  struct Case {
    std::vector<std::string> sources;
    std::string dest;
    std::string wantDir, wantVorl, wantErr;
  } cases[] = {
      {{"a.txt"}, "v1:/tmp/", "push", "v1", ""},
      {{"a.txt", "./b"}, "box:rel", "push", "box", ""},
      {{"v1:/etc/hosts"}, ".", "pull", "v1", ""},
      {{"v1:/a", "v1:/b"}, "/tmp/x", "pull", "v1", ""},
      {{"a.txt"},
       "b.txt",
       "",
       "",
       "at least one path must be a remote vorl path (e.g., myvorl:/path/to/file)"},
      {{"v1:/a"}, "v2:/b", "", "", "vorl-to-vorl transfers are not supported"},
      {{"a.txt", "v1:/b"}, "/tmp", "", "", "cannot mix local and remote source paths"},
      {{"v1:/a", "v2:/b"}, "/tmp", "", "", "all remote sources must be from the same vorl"},
  };
  for (const auto& c : cases) {
    auto got = DetectDirection(c.sources, c.dest);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got) << c.dest;
      EXPECT_EQ(got.error().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->direction, c.wantDir);
    EXPECT_EQ(got->vorl, c.wantVorl);
  }
}

TEST(PathText, JoinRemotePathAndBasename) {
  EXPECT_EQ(JoinRemotePath("/tmp", "a"), "/tmp/a");
  EXPECT_EQ(JoinRemotePath("/tmp/", "a"), "/tmp/a");
  EXPECT_EQ(JoinRemotePath("", "a"), "/a");
  struct {
    std::string in, want;
  } base[] = {{"dir/", "dir"}, {"/a/b", "b"},    {"a//b//", "b"}, {"///", "/"},
              {"/", "/"},      {"name", "name"}, {"", "."},       {".", "."}};
  for (const auto& c : base) EXPECT_EQ(Basename(c.in), c.want) << c.in;
}

TEST(PathText, NormalizePathIsAbsoluteAndClean) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(NormalizePath("/a/./b/../c/"), "/a/c");
  EXPECT_EQ(NormalizePath("x/y"), std::string(cwd) + "/x/y");
  EXPECT_EQ(NormalizePath("."), std::string(cwd));
}

TEST(FormatSize, Units) {
  struct {
    std::int64_t in;
    std::string want;
  } cases[] = {{0, "0B"},
               {1, "1B"},
               {512, "512B"},
               {1023, "1023B"},
               {1024, "1.0KB"},
               {1536, "1.5KB"},
               {1048575, "1024.0KB"},
               {1048576, "1.0MB"},
               {1073741824, "1.0GB"},
               {1099511627776LL, "1.0TB"},
               {1125899906842624LL, "1024.0TB"}};
  for (const auto& c : cases) EXPECT_EQ(FormatSize(c.in), c.want) << c.in;
}

TEST(Modes, ParseFileMode) {
  struct {
    std::string in;
    mode_t want;
  } cases[] = {{"0755", 0755}, {"644", 0644},   {"0600", 0600},       {"04755", 04755},
               {"", 0644},     {"0x1", 0644},   {"9", 0644},          {"-1", 0644},
               {"+7", 0644},   {"0755 ", 0644}, {"77777777777", 0644}};
  for (const auto& c : cases) EXPECT_EQ(ParseFileMode(c.in), c.want) << c.in;
}

TEST(Modes, FileModeOfLocalFiles) {
  TempDir d;
  writeFile(d / "x", "x", 0755);
  writeFile(d / "y", "y", 0600);
  EXPECT_EQ(FileMode(d / "x"), "0755");
  EXPECT_EQ(FileMode(d / "y"), "0600");
  EXPECT_EQ(FileMode(d / "missing"), "0644");
}

TEST(LocalFiles, SizeExistsIsDirectory) {
  TempDir d;
  writeFile(d / "f", "12345");
  fs::create_directories(d / "sub");
  fs::create_symlink(d / "sub", d / "link");
  EXPECT_EQ(FileSize(d / "f"), 5);
  EXPECT_EQ(FileSize(d / "nope"), -1);
  EXPECT_TRUE(Exists(d / "f"));
  EXPECT_FALSE(Exists(d / "nope"));
  EXPECT_FALSE(IsDirectory(d / "f"));
  EXPECT_TRUE(IsDirectory(d / "sub"));
  EXPECT_TRUE(IsDirectory(d / "link"));
}

TEST(EnumerateDirectory, LexicalDepthFirstFilesOnly) {
  TempDir d;
  writeFile(d / "t/b.txt", "");
  writeFile(d / "t/a/z", "");
  writeFile(d / "t/a-c", "");  // "a" sorts before "a-c": the directory's files come first
  writeFile(d / "t/A", "");
  fs::create_directories(d / "t/empty");
  fs::create_symlink(d / "t/a", d / "t/link");  // followed: walked under its own name
  auto got = EnumerateDirectory(d / "t");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"A", "a/z", "a-c", "b.txt", "link/z"}));
}

// Links are followed wherever they point; only what would never end (a link
// back into a directory the walk is inside) or cannot be read as a file is
// left out, and each such entry is reported rather than failing the walk.
TEST(EnumerateDirectory, FollowsLinksAndSkipsWhatCannotBeSent) {
  TempDir d;
  writeFile(d / "t/f", "");
  writeFile(d / "t/sub/g", "");
  writeFile(d / "shared/s", "");
  fs::create_symlink("f", d / "t/to-f");                // a file: listed
  fs::create_symlink("to-f", d / "t/to-to-f");          // a chain to a file: listed
  fs::create_symlink(d / "shared", d / "t/sub/one");    // the same directory twice is no loop:
  fs::create_symlink("../../shared", d / "t/sub/two");  //   both are walked
  fs::create_symlink("..", d / "t/sub/parent");         // a loop through a relative link
  fs::create_symlink(d / "t", d / "t/sub/root");        // a loop through an absolute link
  fs::create_symlink("self", d / "t/self");             // a link to itself
  fs::create_symlink("missing", d / "t/dangling");
  ASSERT_EQ(::mkfifo((d / "t/fifo").c_str(), 0600), 0);
  std::vector<SkippedEntry> skipped;
  auto got = EnumerateDirectory(d / "t", &skipped);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"f", "sub/g", "sub/one/s", "sub/two/s", "to-f", "to-to-f"}));
  const std::string loop = "symbolic link to a directory that contains it (a loop)";
  EXPECT_EQ(skipped, (std::vector<SkippedEntry>{{"dangling", "broken symbolic link"},
                                                {"fifo", "not a regular file"},
                                                {"self", "symbolic link: too many levels of symbolic links"},
                                                {"sub/parent", loop},
                                                {"sub/root", loop}}));
  // Without a list to report to, the same entries are left out quietly.
  EXPECT_EQ(EnumerateDirectory(d / "t").value_or(std::vector<std::string>{}), *got);
}

TEST(EnumerateDirectory, ErrorsAbortTheWalk) {
  auto missing = EnumerateDirectory("/nonexistent-vorl-dir");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);
  if (::geteuid() == 0) GTEST_SKIP() << "root reads unreadable directories";
  TempDir d;
  writeFile(d / "t/ok/f", "");
  fs::create_directories(d / "t/locked");
  ::chmod((d / "t/locked").c_str(), 0);
  auto got = EnumerateDirectory(d / "t");
  ::chmod((d / "t/locked").c_str(), 0755);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("permission denied"), std::string::npos) << got.error().message();
}

TEST(WriteFileWithMode, CreatesParentsNewModeAndKeepsExistingMode) {
  TempDir d;
  mode_t old = ::umask(022);
  auto st = WriteFileWithMode(d / "a/b/c.sh", "#!/bin/sh\n", 0755);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(modeOf(d / "a/b/c.sh"), 0755u);
  EXPECT_EQ(modeOf(d / "a/b"), 0755u);

  writeFile(d / "keep", "old content that is longer", 0600);
  ASSERT_TRUE(WriteFileWithMode(d / "keep", "new", 0777));
  EXPECT_EQ(modeOf(d / "keep"), 0600u);
  std::ifstream in(d / "keep");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");

  // Only permission bits are applied: a set-id bit from the server is not.
  ASSERT_TRUE(WriteFileWithMode(d / "suid", "x", 04755));
  EXPECT_EQ(modeOf(d / "suid"), 0755u);
  // The umask applies to a new file, as it would to any program's.
  ASSERT_TRUE(WriteFileWithMode(d / "shared", "x", 0666));
  EXPECT_EQ(modeOf(d / "shared"), 0644u);
  ::umask(old);

  // A file its owner made read-only is not replaced behind its back.
  if (::geteuid() != 0) {
    writeFile(d / "ro", "keep", 0444);
    auto ro = WriteFileWithMode(d / "ro", "new", 0644);
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error().message(), "open " + d / "ro" + ": permission denied");
  }
  // A device is written in place.
  EXPECT_TRUE(WriteFileWithMode("/dev/null", "x", 0644));

  writeFile(d / "file", "");
  auto bad = WriteFileWithMode(d / "file/under", "x", 0644);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("creating directories: ")) << bad.error().message();
}

// A write that fails part-way (here the file-size limit, as a full disk
// would) leaves the old file whole and nothing else in its directory.
TEST(WriteFileWithMode, FailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  TempDir d;
  writeFile(d / "out/f", "old", 0640);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto st = WriteFileWithMode(d / "out/f", std::string(64 << 10, 'x'), 0644);
    bool named = !st && st.error().message() == "write " + d / "out/f" + ": file too large";
    ::_exit(named ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the write did not fail with the target's name";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d / "out")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"f"});
  std::ifstream in(d / "out/f");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  EXPECT_EQ(modeOf(d / "out/f"), 0640u);
}

}  // namespace
