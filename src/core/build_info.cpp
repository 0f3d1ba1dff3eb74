/*
 * Supplies the strings fixed at compile time: a value the build defines for a macro takes
 * precedence, and otherwise the fallback given here is used.
 */
#include "core/build_info.h"

#ifndef VORL_BUILD_VERSION
#define VORL_BUILD_VERSION "dev"
#endif
#ifndef VORL_RELEASES_BASE_URL
#define VORL_RELEASES_BASE_URL "https://releases.vorl.dev"
#endif
#ifndef VORL_HOMEPAGE_URL
#define VORL_HOMEPAGE_URL "https://vorl.dev"
#endif

namespace vorl::core {
std::string_view BuildVersion() { return VORL_BUILD_VERSION; }
std::string_view ReleasesBaseURL() { return VORL_RELEASES_BASE_URL; }
std::string_view HomepageURL() { return VORL_HOMEPAGE_URL; }
}  // namespace vorl::core
