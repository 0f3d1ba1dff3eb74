// The copy's path syntax, direction rules, size and mode text, and local
// file helpers.
#include "transfer/transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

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
      {{"a.txt"}, "b.txt", "", "", "at least one path must be a remote vorl path (e.g., myvorl:/path/to/file)"},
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
  } base[] = {{"dir/", "dir"}, {"/a/b", "b"}, {"a//b//", "b"}, {"///", "/"}, {"/", "/"},
              {"name", "name"}, {"", "."}, {".", "."}};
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
  } cases[] = {{0, "0B"},           {1, "1B"},         {512, "512B"},           {1023, "1023B"},
               {1024, "1.0KB"},     {1536, "1.5KB"},   {1048575, "1024.0KB"},   {1048576, "1.0MB"},
               {1073741824, "1.0GB"}, {1099511627776LL, "1.0TB"}, {1125899906842624LL, "1024.0TB"}};
  for (const auto& c : cases) EXPECT_EQ(FormatSize(c.in), c.want) << c.in;
}

TEST(Modes, ParseFileMode) {
  struct {
    std::string in;
    mode_t want;
  } cases[] = {{"0755", 0755}, {"644", 0644}, {"0600", 0600}, {"04755", 04755}, {"", 0644}, {"0x1", 0644},
               {"9", 0644},    {"-1", 0644},  {"+7", 0644},   {"0755 ", 0644},  {"77777777777", 0644}};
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
  fs::create_symlink(d / "t/a", d / "t/link");  // listed, not followed
  auto got = EnumerateDirectory(d / "t");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"A", "a/z", "a-c", "b.txt", "link"}));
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
  ::umask(old);

  writeFile(d / "file", "");
  auto bad = WriteFileWithMode(d / "file/under", "x", 0644);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("creating directories: ")) << bad.error().message();
}

}  // namespace
