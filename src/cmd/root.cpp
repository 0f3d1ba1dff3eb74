#include "cmd/root.h"

namespace vorl::cmd {
core::Status Execute(int, char**) { return core::Fail("not implemented yet"); }
}  // namespace vorl::cmd
