// Keeping the secrets a process holds (passwords, client secrets, private
// keys, tokens) out of crash artefacts.
#pragma once

#include "core/error.h"

namespace vorl::core {

/// Leaves no core dump of this process: the soft RLIMIT_CORE becomes 0 (the
/// hard limit stays, so a child may raise it again) and the process is no
/// longer dumpable, which also keeps other processes of the same user from
/// attaching to it with ptrace or reading its memory through /proc. A
/// debugger or tracer that started the process keeps working. Fails with
/// the first refused call; what succeeded before stays in force.
Status KeepSecretsOutOfCrashDumps();

}  // namespace vorl::core
