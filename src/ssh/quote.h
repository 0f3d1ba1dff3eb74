// Quoting of remote paths for the remote login shell.
#pragma once

#include <string>
#include <string_view>

namespace vorl::ssh {

/// `s` in single quotes, each inner single quote written as '\'' — safe as
/// one word for any POSIX shell: it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view s);

}  // namespace vorl::ssh
