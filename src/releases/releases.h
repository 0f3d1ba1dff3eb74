// The release channel client: the only code that talks to the release
// service. It resolves the latest release from the service's manifest, builds
// the download URLs of a release's artefacts, downloads one artefact into
// memory, and reports usage events. It keeps no state and writes nothing.
//
// Every operation takes the service's base URL as a parameter whose default is
// the build setting core::ReleasesBaseURL(); only tests pass another one.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/build_info.h"
#include "core/error.h"

namespace vorl::releases {

/// One release: Version without a leading "v" (what comparisons use), Tag
/// naming the artefacts.
struct Release {
  std::string Version;
  std::string Tag;
  bool operator==(const Release&) const = default;
};

/// Bytes of an artefact that are read at most; the rest is not read and no
/// error is raised, so an oversized artefact fails its checksum instead.
inline constexpr std::size_t kMaxArtifactBytes = 209715200;  // 200 MiB
/// Limit of the manifest request.
inline constexpr std::chrono::seconds kManifestTimeout{15};
/// Limit every caller passes to FetchURLWithTimeout.
inline constexpr std::chrono::minutes kArtifactTimeout{10};
/// Deadline of a usage event.
inline constexpr std::chrono::seconds kEventDeadline{5};

/// The latest release of the stable channel, from base + "/latest.json".
core::Result<Release> GetLatestRelease(const std::string& token,
                                       std::string_view baseURL = core::ReleasesBaseURL());

/// GETs the manifest at `url` and picks the release of `channel` ("alpha"
/// picks the alpha record, anything else the stable one), falling back to the
/// manifest's top-level version and tag.
core::Result<Release> fetchRelease(const std::string& url, const std::string& token, std::string_view channel,
                                   std::chrono::milliseconds timeout = kManifestTimeout);

/// B/T/vorl-T.tar.gz: the platform server release tarball.
std::string TarballURL(const Release& r, std::string_view baseURL = core::ReleasesBaseURL());
/// B/T/vorl-T.tar.gz.sha256.
std::string ChecksumURL(const Release& r, std::string_view baseURL = core::ReleasesBaseURL());
/// B/T/vorl-<os>-<arch>: the CLI binary for the platform this build runs on.
std::string CLIAssetURL(const Release& r, std::string_view baseURL = core::ReleasesBaseURL());
/// B/T/vorl-<os>-<arch>.sha256.
std::string CLIChecksumURL(const Release& r, std::string_view baseURL = core::ReleasesBaseURL());
/// "vorl-linux-x64" on Linux x86-64; "vorl-" + OS + "-" + architecture elsewhere.
std::string CLIAssetName();

/// Downloads `url` into memory (status 200 only) within `timeout` for the
/// whole request. At most `maxBytes` are read; a longer body arrives cut.
core::Result<std::string> FetchURLWithTimeout(const std::string& url, const std::string& token,
                                              std::chrono::milliseconds timeout,
                                              std::size_t maxBytes = kMaxArtifactBytes);

/// POSTs base + "/events?type=<eventType>" and waits for the answer or the
/// deadline, whichever comes first. Never fails and never prints.
void TrackEvent(const std::string& token, std::string_view eventType,
                std::string_view baseURL = core::ReleasesBaseURL(),
                std::chrono::milliseconds deadline = kEventDeadline);

}  // namespace vorl::releases
