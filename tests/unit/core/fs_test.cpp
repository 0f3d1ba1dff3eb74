/*
 * Runs the file helpers against a real scratch directory that is made for each test and removed
 * afterwards. Reads and failures are checked by sentinel and by errno, atomic writes by content,
 * mode, inode and the names left in the directory, and locks by competing for them within one
 * process and across two. The path functions at the end work on text alone and need no fixture.
 * Two tests fork, and there the child must never return into the test framework.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vorl::core {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so it needs a writable string of its own.
    std::string tmpl = (stdfs::temp_directory_path() / "vorl-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The umask belongs to the whole process. A fixed 022 makes the expected modes independent of
    // the caller's shell, and TearDown puts the old one back.
    oldUmask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldUmask_);
    // With an error code passed in, remove_all reports failure without throwing, so cleanup can't
    // abort the run.
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    // lstat looks at the path itself, so a symlink isn't silently followed to its target.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static void Put(const std::string& path, const std::string& data, mode_t mode) {
    // The umask strips bits from the mode given to open, and open ignores the mode for an existing
    // file; the chmod afterwards sets it exactly.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
    ::chmod(path.c_str(), mode);
  }
  // Names in the test directory, to spot temporary files left behind.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before tests compare them
    // with a list.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  mode_t oldUmask_ = 022;
};

TEST_F(FsTest, ReadFileMissingIsNotExistWithErrno) {
  auto r = ReadFile(P("missing"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotExist()));
  EXPECT_EQ(ErrnoOf(r.error()), ENOENT);
  EXPECT_EQ(r.error().message(), "open " + P("missing") + ": no such file or directory");
  // Wrapping keeps both the sentinel and the errno reachable.
  Error wrapped = Wrap("reading thing", r.error());
  EXPECT_TRUE(wrapped.Is(ErrNotExist()));
  EXPECT_EQ(ErrnoOf(wrapped), ENOENT);
}

TEST_F(FsTest, ReadFileOfDirectoryIsAnotherError) {
  auto r = ReadFile(dir_);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrNotExist()));
  EXPECT_EQ(ErrnoOf(r.error()), EISDIR);
}

TEST_F(FsTest, ReadFileReturnsEveryByte) {
  std::string data(200000, '\0');
  // Since 7 is odd, the pattern goes through all 256 byte values, zero included, and would expose
  // a read that stops at a NUL or repeats a block.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  Put(P("blob"), data, 0644);
  auto r = ReadFile(P("blob"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, data);
}

TEST_F(FsTest, AtomicWriteNewFileGetsExactModeDespiteUmask) {
  struct Case {
    mode_t mode;
    mode_t umask;
  };
  // The third case is the telling one: 0640 under umask 077 would come out as 0600 if the mode
  // were left to open alone.
  const Case cases[] = {{0600, 022}, {0644, 022}, {0640, 077}, {0666, 0}};
  int i = 0;
  for (const Case& c : cases) {
    // Every case needs a new name, because a file that already exists keeps its own mode.
    std::string path = P("new" + std::to_string(i++));
    ::umask(c.umask);
    // The result is examined only after the umask is back at 022, so a failed assertion can't
    // leave the changed one behind.
    auto r = AtomicWriteFile(path, "hello\n", c.mode);
    ::umask(022);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ModeOf(path), c.mode) << std::oct << c.mode;
    EXPECT_EQ(*ReadFile(path), "hello\n");
  }
}

TEST_F(FsTest, AtomicWriteKeepsExistingModeAndReplacesContents) {
  Put(P("f"), "a much longer old content that must not survive as a tail", 0644);
  struct stat before {};
  ASSERT_EQ(::stat(P("f").c_str(), &before), 0);
  // The 0600 applies to newly created files only; this one exists with 0644 and keeps it.
  ASSERT_TRUE(AtomicWriteFile(P("f"), "short", 0600));
  EXPECT_EQ(ModeOf(P("f")), 0644u);
  EXPECT_EQ(*ReadFile(P("f")), "short");
  struct stat after {};
  ASSERT_EQ(::stat(P("f").c_str(), &after), 0);
  // Old and new file exist side by side until the rename, so their inode numbers can't be equal by
  // chance.
  EXPECT_NE(before.st_ino, after.st_ino) << "expected a new file renamed into place";
  EXPECT_EQ(Entries(), std::vector<std::string>{"f"});
}

TEST_F(FsTest, AtomicWriteThroughSymlinksKeepsTheLinks) {
  ASSERT_TRUE(MkdirAll(P("real"), 0755));
  Put(P("real/target"), "old", 0640);
  // A relative link to an absolute link to the file.
  ASSERT_EQ(::symlink(P("real/target").c_str(), P("abs-link").c_str()), 0);
  // Writing goes through rel-link to abs-link to real/target. A rename onto either link would
  // replace it with a plain file and leave the target old.
  ASSERT_EQ(::symlink("abs-link", P("rel-link").c_str()), 0);

  ASSERT_TRUE(AtomicWriteFile(P("rel-link"), "new", 0600));
  EXPECT_EQ(*ReadFile(P("real/target")), "new");
  EXPECT_EQ(ModeOf(P("real/target")), 0640u);
  struct stat st {};
  ASSERT_EQ(::lstat(P("rel-link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat(P("abs-link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"abs-link", "real", "rel-link"}));
}

TEST_F(FsTest, AtomicWriteThroughDanglingSymlinkCreatesItsTarget) {
  ASSERT_EQ(::symlink("made-later", P("link").c_str()), 0);
  // The link's relative target is resolved from the directory that holds the link, not from the
  // working directory.
  ASSERT_TRUE(AtomicWriteFile(P("link"), "x", 0600));
  EXPECT_EQ(*ReadFile(P("made-later")), "x");
  EXPECT_EQ(ModeOf(P("made-later")), 0600u);
}

TEST_F(FsTest, AtomicWriteRefusesDirectoryTarget) {
  ASSERT_TRUE(MkdirAll(P("d"), 0755));
  EXPECT_FALSE(AtomicWriteFile(P("d"), "x", 0600));
  EXPECT_EQ(Entries(), std::vector<std::string>{"d"});
}

TEST_F(FsTest, AtomicWriteIntoMissingDirectoryFails) {
  // Missing parent directories are not created on the way; the caller has to make them first.
  auto r = AtomicWriteFile(P("no/such/file"), "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotExist()));
}

// A write that fails half-way (file size limit) leaves the old file intact
// and no temporary file behind.
TEST_F(FsTest, AtomicWriteFailureKeepsOldFileAndRemovesTemporary) {
  Put(P("f"), "original", 0600);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The size limit affects the whole process and a lowered hard limit can't normally be raised
  // again, so it is set in a child.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // The 100000 bytes exceed the 4096 limit. With SIGXFSZ ignored, the write fails with EFBIG in
    // place of killing the process. The exit code carries the outcome: 0 for success, 42 for
    // EFBIG, 43 for another error. _exit skips the inherited test teardown, which would delete the
    // directory under the parent.
    auto r = AtomicWriteFile(P("f"), std::string(100000, 'x'), 0600);
    ::_exit(r ? 0 : (ErrnoOf(r.error()) == EFBIG ? 42 : 43));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  EXPECT_EQ(*ReadFile(P("f")), "original");
  EXPECT_EQ(Entries(), std::vector<std::string>{"f"});
}

TEST_F(FsTest, MkdirAllCreatesParentsWithMode) {
  ASSERT_TRUE(MkdirAll(P("a/b/c"), 0700));
  // The mode holds for each directory that had to be made, not just for the last one.
  EXPECT_EQ(ModeOf(P("a")), 0700u);
  EXPECT_EQ(ModeOf(P("a/b")), 0700u);
  EXPECT_EQ(ModeOf(P("a/b/c")), 0700u);
  // Existing directories are fine and keep their mode.
  ::chmod(P("a").c_str(), 0755);
  EXPECT_TRUE(MkdirAll(P("a/b/c"), 0700));
  EXPECT_TRUE(MkdirAll(P("a/b/c/"), 0700));
  EXPECT_EQ(ModeOf(P("a")), 0755u);
}

TEST_F(FsTest, MkdirAllFailsOnFileInTheWay) {
  Put(P("file"), "", 0600);
  // A file at the final path counts as a failure, although something by that name exists; only an
  // existing directory is accepted.
  auto r = MkdirAll(P("file"), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrnoOf(r.error()), ENOTDIR);
  auto r2 = MkdirAll(P("file/sub"), 0700);
  ASSERT_FALSE(r2);
  EXPECT_EQ(ErrnoOf(r2.error()), ENOTDIR);
}

TEST_F(FsTest, FileLockExcludesSecondHolderInSameProcess) {
  auto first = FileLock::Acquire(P("x.lock"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(ModeOf(P("x.lock")), 0600u);

  // The second attempt comes from the same process and must still be refused. Locks owned by the
  // process as a whole, such as classic fcntl record locks, would let it through.
  auto second = FileLock::Acquire(P("x.lock"), std::chrono::milliseconds(20));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrLockTimeout()));
  EXPECT_EQ(second.error().message(), "locking " + P("x.lock") + ": timed out waiting for lock");

  first->Release();
  EXPECT_FALSE(first->held());
  // A timeout of zero still obtains a lock that is free.
  auto third = FileLock::Acquire(P("x.lock"), std::chrono::milliseconds(0));
  ASSERT_TRUE(third) << third.error().message();
  // The lock file stays: removing it would let two holders lock different files.
  third = FileLock();
  EXPECT_TRUE(stdfs::exists(P("x.lock")));
}

TEST_F(FsTest, FileLockMovedOwnerStillHoldsIt) {
  FileLock outer;
  {
    auto l = FileLock::Acquire(P("m.lock"));
    ASSERT_TRUE(l);
    // The moved-from lock is destroyed at the end of this block and must not release what outer
    // now holds.
    outer = std::move(*l);
  }
  EXPECT_TRUE(outer.held());
  EXPECT_FALSE(FileLock::Acquire(P("m.lock"), std::chrono::milliseconds(0)));
}

// A holder that dies releases the lock; a blocking waiter then gets it.
TEST_F(FsTest, FileLockHeldByOtherProcessUntilItDies) {
  // The child reports over this pipe once it has tried the lock; without that the parent could ask
  // first and win.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    auto l = FileLock::Acquire(P("p.lock"));
    char c = l ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    // Keeps the lock held until the parent kills the child, and keeps the child out of the rest of
    // the test.
    for (;;) ::pause();
  }
  // Reaps the child however the test ends.
  std::unique_ptr<pid_t, void (*)(pid_t*)> reap(&pid, [](pid_t* p) {
    ::kill(*p, SIGKILL);
    ::waitpid(*p, nullptr, 0);
  });
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  auto busy = FileLock::Acquire(P("p.lock"), std::chrono::milliseconds(20));
  EXPECT_FALSE(busy);

  // Kills the child and waits for it, so the holder is gone before the blocking call below, which
  // could otherwise hang for good.
  reap.reset();
  auto got = FileLock::Acquire(P("p.lock"));  // blocking
  EXPECT_TRUE(got);
}

TEST_F(FsTest, FileLockInMissingDirectoryFails) {
  auto r = FileLock::Acquire(P("nodir/x.lock"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotExist()));
}

// Paths are tidied as text: doubled slashes and dot parts vanish, and a double dot removes the
// part before it, so a and ../b give b. At the root a double dot is dropped, while at the start of
// a relative path it stays.
TEST(PathTest, JoinDirBase) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {JoinPath({"/a/", "b"}), "/a/b"},
      {JoinPath({"/a", "", "b/"}), "/a/b"},
      {JoinPath({"a", "../b"}), "b"},
      {JoinPath({"/", "..", "x"}), "/x"},
      {JoinPath({"../a", "./b"}), "../a/b"},
      {JoinPath({"", ""}), ""},
      {JoinPath({"/home//u/", ".config", "vorl"}), "/home/u/.config/vorl"},
      {DirName("/a/b"), "/a"},
      {DirName("/a"), "/"},
      {DirName("b"), "."},
      {DirName("/"), "/"},
      {BaseName("/a/b/"), "b"},
      {BaseName("b"), "b"},
      {BaseName("/"), "/"},
      {BaseName(""), "."},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(OsErrTest, MapsErrnoToSentinels) {
  EXPECT_TRUE(OsErr("open", "/x", ENOENT).Is(ErrNotExist()));
  EXPECT_TRUE(OsErr("open", "/x", EEXIST).Is(ErrExist()));
  EXPECT_TRUE(OsErr("open", "/x", EACCES).Is(ErrPermission()));
  // EACCES and EPERM share one sentinel; ErrnoOf is the way to tell them apart.
  EXPECT_TRUE(OsErr("open", "/x", EPERM).Is(ErrPermission()));
  Error other = OsErr("write", "/x", ENOSPC);
  EXPECT_FALSE(other.Is(ErrNotExist()));
  EXPECT_EQ(other.message(), "write /x: no space left on device");
  // An errno without a sentinel of its own still travels with the error, and an error that has
  // none reports 0.
  EXPECT_EQ(ErrnoOf(other), ENOSPC);
  EXPECT_EQ(ErrnoOf(Error("plain")), 0);
}

}  // namespace
}  // namespace vorl::core
