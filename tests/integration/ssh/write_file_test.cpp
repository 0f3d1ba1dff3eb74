// WriteFile on a host whose umask lets everyone read new files: a watcher
// that keeps looking at the target's directory never finds the secret in a
// file with group or other bits, neither while a new file is written nor
// while an existing public one is replaced.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace vorl::ssh {
namespace {

// Every remote command of this suite runs with umask 000, as a login whose
// profile sets it would.
class SshWriteFile : public SshClient {
 protected:
  static void SetUpTestSuite() {
    sshtest::Sshd::Options opts;
    opts.extraConfig = {"ForceCommand umask 000; eval \"$SSH_ORIGINAL_COMMAND\""};
    startSuite(opts);
  }
};

// Scans a directory over and over; notes every regular file that holds the
// secret (its first byte is 'S') while its mode lets group or others read
// (the first few such sightings).
class Watcher {
 public:
  explicit Watcher(std::string dir) : dir_(std::move(dir)), thread_([this] { loop(); }) {}
  ~Watcher() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int scans() const { return scans_; }
  std::vector<std::string> violations() {
    std::lock_guard lock(mu_);
    return violations_;
  }

 private:
  void loop() {
    while (!stop_) {
      DIR* d = ::opendir(dir_.c_str());
      if (!d) continue;
      while (dirent* e = ::readdir(d)) {
        const std::string path = dir_ + "/" + e->d_name;
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        char first = 0;
        // Mode and content of the same file, so a rename between them cannot
        // pair one file's bits with another's content.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
            ::pread(fd, &first, 1, 0) == 1 && first == 'S') {
          std::lock_guard lock(mu_);
          if (violations_.size() < 5)
            violations_.push_back(fmt::format("{} mode {:o}", e->d_name, st.st_mode & 07777));
        }
        ::close(fd);
      }
      ::closedir(d);
      ++scans_;
    }
  }

  std::string dir_;
  std::atomic<bool> stop_{false};
  std::atomic<int> scans_{0};
  std::mutex mu_;
  std::vector<std::string> violations_;
  std::thread thread_;
};

TEST_F(SshWriteFile, SecretIsNeverReadableByOthersAtAnyMoment) {
  Client c = connect();
  Closer closer{c};
  auto umask = c.Run("umask");
  ASSERT_TRUE(umask) << umask.error().message();
  ASSERT_EQ(umask->Stdout, "0000\n")
      << "the remote side must create files world-readable for this test to mean anything";

  const std::string secret(4 << 20, 'S');
  const std::string target = work_->file("token");
  Watcher watcher(work_->path());
  for (int round = 0; round < 4; ++round) {
    // Even rounds create the file; odd rounds replace a public one.
    if (round % 2 == 1) {
      ::unlink(target.c_str());
      sshtest::WriteText(target, "Public text", 0644);
      ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    } else {
      ::unlink(target.c_str());
    }
    auto w = c.WriteFile(target, secret, 0600);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(sshtest::FileMode(target), 0600);
    EXPECT_TRUE(sshtest::ReadText(target) == secret) << "round " << round;
  }
  watcher.Stop();
  EXPECT_GT(watcher.scans(), 100) << "the watcher hardly ran";
  EXPECT_THAT(watcher.violations(), ::testing::IsEmpty());
  // Nothing else is left beside the target.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(work_->path()))
    names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::ElementsAre("token"));
}

}  // namespace
}  // namespace vorl::ssh
