// When a tunnel's shared SSH master is taken for alive, and when it is
// replaced: a stand-in control socket plays the master's part.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "daemon/tunnel.h"
#include "ssh/client.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;

// What the stand-in master does with each client that connects.
enum class Answer {
  Greet,  // a live master: it speaks first
  Hangup  // a dying one: it still accepts, then drops the client unanswered
};

// A listening Unix socket at `path` that answers its clients as told.
class FakeMaster {
 public:
  FakeMaster(const std::string& path, Answer answer) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, 8) == 0;
    if (!ok_) return;
    thread_ = std::thread([this, answer] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (answer == Answer::Greet) (void)::send(c, "\0\0\0\5hello", 9, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~FakeMaster() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

TEST(Master, ReconnectsOnlyWhenTheControlSocketHasNoLiveMaster) {
  struct Case {
    const char* what;
    bool listening;
    Answer answer;
    bool wantReconnect;
  };
  const Case cases[] = {
      {"a master that greets is kept", true, Answer::Greet, false},
      {"a master that accepts and drops the client is replaced", true, Answer::Hangup, true},
      {"no socket at all is replaced", false, Answer::Greet, true},
  };
  for (const auto& c : cases) {
    char tmpl[] = "/tmp/vorl-master-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string oldPath = dir + "/old", newPath = dir + "/new";
    {
      std::optional<FakeMaster> fake;
      if (c.listening) {
        fake.emplace(oldPath, c.answer);
        ASSERT_TRUE(fake->ok()) << c.what;
      }
      std::atomic<int> reconnects{0};
      std::string notes;
      daemon::Master m(
          ssh::Client("/bin/false", "h", 22, "u", oldPath, dir + "/kh"),
          [&]() -> core::Result<ssh::Client> {
            ++reconnects;
            return ssh::Client("/bin/false", "h", 22, "u", newPath, dir + "/kh");
          },
          [&](std::string_view note) { notes += std::string(note) + "\n"; });
      auto current = m.Current();
      EXPECT_EQ(reconnects.load(), c.wantReconnect ? 1 : 0) << c.what;
      EXPECT_EQ(current->ControlPath(), c.wantReconnect ? newPath : oldPath) << c.what;
      EXPECT_EQ(notes.find("was gone; reconnected") != std::string::npos, c.wantReconnect) << c.what << notes;
      // A closed master is never replaced, whatever its socket says.
      (void)m.Close();
      EXPECT_EQ(m.Current()->ControlPath(), current->ControlPath()) << c.what;
    }
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace vorl
