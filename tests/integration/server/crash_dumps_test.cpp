// A provisioning command holds the vorl user's password, the GitHub App's
// secret and key or a runner token in memory: while it runs it can leave no
// core dump, and no other process of the same user can read its memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "core/strings.h"
#include "support/live_process.h"
#include "support/sshd.h"
#include "support/vorl_runner.h"

namespace vorl {
namespace {

constexpr uid_t kNobody = 65534;

TEST(CrashDumps, ARunningProvisioningCommandLeavesNoDumpAndCannotBeRead) {
  if (::getuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/prlimit", X_OK) != 0)
    GTEST_SKIP() << "needs root, prlimit and setpriv to run vorl as another user";
  testsupport::TempHome home;
  // An `ssh` that holds the connection open until vorl is gone.
  const std::string bin = home.Home() + "/bin";
  std::filesystem::create_directories(bin);
  sshtest::WriteText(bin + "/ssh", "#!/bin/sh\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.1; done\n", 0755);
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.Home()))
    ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
  ASSERT_EQ(::chown(home.Home().c_str(), kNobody, kNobody), 0);

  // Started with core dumps allowed, as uid 65534: the files of a dumpable
  // process in /proc belong to its user; those of one that is not, to root.
  std::vector<std::string> argv = {"/usr/bin/prlimit",
                                   "--core=unlimited:unlimited",
                                   "/usr/bin/setpriv",
                                   "--reuid",
                                   "65534",
                                   "--regid",
                                   "65534",
                                   "--clear-groups",
                                   VORL_BIN,
                                   "server",
                                   "update",
                                   "vorl@host.example",
                                   "--dry-run"};
  test::LiveProcess vorl(argv, home.Env({{"PATH", bin + ":/usr/bin:/bin"}}));
  ASSERT_TRUE(vorl.started());
  ASSERT_TRUE(vorl.WaitOut("Connecting to vorl@host.example...")) << vorl.out() << vorl.err();
  const std::string proc = "/proc/" + std::to_string(vorl.pid());

  const auto status = sshtest::ReadText(proc + "/status").value_or("");
  ASSERT_NE(status.find("Uid:\t65534"), std::string::npos) << status;
  struct stat st {};
  ASSERT_EQ(::stat((proc + "/mem").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "vorl is dumpable: its memory is open to every process of its user";

  const auto limits = sshtest::ReadText(proc + "/limits").value_or("");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(limits, m, std::regex(R"(Max core file size +(\S+) +(\S+))"))) << limits;
  EXPECT_EQ(m[1], "0") << limits;

  // The connection does not watch for an interrupt; the stand-in `ssh`
  // ends with vorl.
  vorl.Signal(SIGKILL);
  EXPECT_EQ(vorl.Wait(), 128 + SIGKILL);
}

}  // namespace
}  // namespace vorl
