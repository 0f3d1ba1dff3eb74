// Process-wide values of the API layer, set once by the entry point and the
// pre-command hook.
#pragma once

#include <string>

namespace vorl::api {

/// The version sent in X-Vorl-CLI-Version; empty or "dev" sends none.
const std::string& ClientVersion();
void SetClientVersion(std::string version);

/// Host name given with --server for this invocation; empty when none.
const std::string& ServerOverride();
void SetServerOverride(std::string host);

}  // namespace vorl::api
