// The remote file commands, run here by the shells a remote login uses, in a
// scratch directory: what they leave behind is what a remote host would get.
#include "ssh/file_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/process.h"
#include "support/sshd.h"

namespace vorl::ssh {
namespace {

using ::testing::HasSubstr;

TEST(FileCommands, Text) {
  EXPECT_EQ(UploadCommand("/tmp/it's"), "cat > '/tmp/it'\\''s'");
  EXPECT_EQ(ReadFileCommand("/tmp/a b"), "cat '/tmp/a b'");
  EXPECT_EQ(WriteFileCommand("/tmp/a b/it's", 5, 0600),
            "umask 077 && t=$(mktemp '/tmp/a b/.vorl-write.XXXXXXXXXX') || exit; "
            "if head -c 5 > \"$t\" && [ \"$(wc -c < \"$t\")\" -eq 5 ] && chmod 600 \"$t\" && "
            "mv -fT -- \"$t\" '/tmp/a b/it'\\''s'; then exit 0; fi; rm -f -- \"$t\"; exit 1");
  // The temporary file lies beside the target; a relative directory cannot
  // read as an option of mktemp.
  struct Case {
    std::string path, temp;
  };
  for (const Case& c : {Case{"x", "'./.vorl-write."}, Case{"/x", "'/.vorl-write."},
                        Case{"-d/x", "'./-d/.vorl-write."}, Case{"a//b", "'./a/.vorl-write."}})
    EXPECT_THAT(WriteFileCommand(c.path, 1, 0644), HasSubstr("mktemp " + c.temp)) << c.path;
  EXPECT_THAT(WriteFileCommand("/x", 1, 04755), HasSubstr("chmod 4755 "));
  // The owner changes before the mode: chown would clear a set-id bit.
  EXPECT_THAT(WriteFileCommand("/x", 1, 0600, "vorl:vorl"),
              HasSubstr(" -eq 1 ] && chown -- 'vorl:vorl' \"$t\" && chmod 600 "));
  EXPECT_THAT(WriteFileCommand("/x", 1, 0600, "-x"), HasSubstr("chown -- '-x' "));
}

class WriteFileCommandRun : public ::testing::TestWithParam<const char*> {
 protected:
  // Runs the command under the shell of the parameter, with a umask that
  // would make every new file world-readable and writable.
  core::RunResult run(const std::string& path, const std::string& input, size_t size, mode_t mode) {
    core::Command cmd;
    cmd.argv = {GetParam(), "-c", "umask 000; " + WriteFileCommand(path, size, mode)};
    cmd.dir = dir_.path();
    auto r = core::Run(core::Context::Background(), cmd, input);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : core::RunResult{};
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with(".vorl-write.")) names.push_back(e.path().string());
    return names;
  }
  sshtest::TempDir dir_;
};

TEST_P(WriteFileCommandRun, WritesContentAndModeForAnyPath) {
  std::string content("bin\0ary\nline\n", 13);
  struct Case {
    std::string name;
    mode_t mode;
  };
  for (const Case& c :
       {Case{"plain", 0600}, Case{"it's a file", 0644}, Case{"$(touch pwned)`touch pwned`", 0640},
        Case{"-n", 0600}, Case{"ümlaut\tand tab", 0400}}) {
    for (const std::string& path : {dir_.file(c.name), c.name}) {  // absolute, and relative to the cwd
      auto r = run(path, content, content.size(), c.mode);
      EXPECT_EQ(r.status.code, 0) << path << ": " << r.err;
      EXPECT_EQ(sshtest::ReadText(dir_.file(c.name)), content) << path;
      EXPECT_EQ(sshtest::FileMode(dir_.file(c.name)), static_cast<int>(c.mode)) << path;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file("pwned")));
  auto empty = run(dir_.file("empty"), "", 0, 0600);
  EXPECT_EQ(empty.status.code, 0) << empty.err;
  EXPECT_EQ(sshtest::ReadText(dir_.file("empty")), "");
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_P(WriteFileCommandRun, ReplacesAnExistingFileInOneStep) {
  const std::string target = dir_.file("secret");
  sshtest::WriteText(target, "old public text", 0644);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  auto r = run(target, "new secret", 10, 0600);
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(sshtest::ReadText(target), "new secret");
  EXPECT_EQ(sshtest::FileMode(target), 0600);
  // A new file took its place: the old one never held the new content.
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);

  // A symbolic link is replaced, not written through.
  const std::string elsewhere = dir_.file("elsewhere");
  sshtest::WriteText(elsewhere, "untouched", 0644);
  ASSERT_EQ(::symlink(elsewhere.c_str(), dir_.file("link").c_str()), 0);
  r = run(dir_.file("link"), "data", 4, 0600);
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(sshtest::ReadText(elsewhere), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(dir_.file("link")));
  EXPECT_EQ(sshtest::ReadText(dir_.file("link")), "data");
}

TEST_P(WriteFileCommandRun, FailuresLeaveTheTargetAndNoTemporaryFile) {
  const std::string target = dir_.file("target");
  sshtest::WriteText(target, "keep me", 0644);
  struct Case {
    std::string what, path, input;
    size_t size;
    std::string stderrHas;
  };
  ASSERT_TRUE(std::filesystem::create_directory(dir_.file("adir")));
  for (const Case& c : {
           Case{"input cut short", target, "new", 10, ""},
           Case{"missing directory", dir_.file("nodir/x"), "x", 1, "No such file or directory"},
           Case{"target is a directory", dir_.file("adir"), "x", 1, "adir"},
       }) {
    auto r = run(c.path, c.input, c.size, 0600);
    EXPECT_NE(r.status.code, 0) << c.what;
    EXPECT_THAT(r.err, HasSubstr(c.stderrHas)) << c.what;
  }
  EXPECT_EQ(sshtest::ReadText(target), "keep me");
  EXPECT_EQ(sshtest::FileMode(target), 0644);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("adir")));
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Shells, WriteFileCommandRun, ::testing::Values("sh", "bash"));

}  // namespace
}  // namespace vorl::ssh
