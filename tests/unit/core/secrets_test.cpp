#include "core/secrets.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorl::core {
namespace {

// In a child, so the test process itself stays dumpable: starting with core
// dumps allowed, the helper leaves the soft core limit at 0, the hard limit
// as it was (a child may raise its own limit again) and the process not
// dumpable.
TEST(Secrets, NoCoreDumpAndNotDumpable) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit allowed = before;
    allowed.rlim_cur = before.rlim_max;
    long report[4] = {::setrlimit(RLIMIT_CORE, &allowed), ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), -1, -1};
    const bool ok = static_cast<bool>(KeepSecretsOutOfCrashDumps());
    rlimit after{};
    ::getrlimit(RLIMIT_CORE, &after);
    report[2] = ok ? ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) : -2;
    report[3] = after.rlim_cur == 0 && after.rlim_max == before.rlim_max ? 1 : 0;
    (void)!::write(fds[1], report, sizeof report);
    ::_exit(0);
  }
  ::close(fds[1]);
  long report[4] = {};
  EXPECT_EQ(::read(fds[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(report[0], 0) << "raising the soft core limit in the child";
  EXPECT_EQ(report[1], 1) << "the child starts dumpable";
  EXPECT_EQ(report[2], 0) << "dumpable after the helper (-2: the helper failed)";
  EXPECT_EQ(report[3], 1) << "soft core limit not 0, or the hard limit changed";
}

}  // namespace
}  // namespace vorl::core
