// Values fixed when the binary is built.
#pragma once
#include <string_view>

namespace vorl::core {
/// The version this build carries: "0.22.2" in release builds, "dev" otherwise.
std::string_view BuildVersion();
/// Origin of the release service (manifests, artefacts, usage events).
std::string_view ReleasesBaseURL();
/// The product homepage.
std::string_view HomepageURL();
}  // namespace vorl::core
