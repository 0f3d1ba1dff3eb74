// The deployment mode a server install or a CI runner is set up in. The
// steps branch on it; the provisioning tables choose their rows by it. Its
// text ("public", "tailscale", "ci") is data only: the install state, the
// JSON events and the installation marker hold it, converted at that edge.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorl::steps {

enum class Mode : uint8_t { Public, Tailscale, CI };

/// "public", "tailscale", "ci".
std::string_view ModeName(Mode m);

/// The mode a saved or answered text names: exactly "public" and "ci" are
/// those; anything else is Tailscale, as the install has always read it.
Mode ParseMode(std::string_view text);

}  // namespace vorl::steps
