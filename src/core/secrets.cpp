#include "core/secrets.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace vorl::core {

Status KeepSecretsOutOfCrashDumps() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_CORE, &lim) != 0) return Fail(NewError("getrlimit: {}", std::strerror(errno)));
  lim.rlim_cur = 0;
  if (::setrlimit(RLIMIT_CORE, &lim) != 0) return Fail(NewError("setrlimit: {}", std::strerror(errno)));
  // The limit alone does not stop a core_pattern pipe (the kernel hands the
  // helper the memory whatever the limit); not dumpable stops every dump.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return Fail(NewError("prctl(PR_SET_DUMPABLE): {}", std::strerror(errno)));
  return Ok();
}

}  // namespace vorl::core
