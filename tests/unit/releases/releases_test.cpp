/*
 * Checks the release client over HTTP: how it builds download URLs, picks a release from a JSON
 * manifest, fetches artefacts and reports usage events. Tests that need a server create their own
 * ReleaseStandin, load it with bodies, statuses or failure modes, and pass its BaseURL() to the
 * client, so no state is shared between tests. What the client sent is then read back from the
 * service's log. Fetch failures are checked by their exact message or its fixed prefix, while
 * TrackEvent is expected to stay silent whatever the service does.
 */
#include "releases/releases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/release_standin.h"

namespace vorl::releases {
namespace {

using testsupport::ReleaseStandin;

// The tag, not the bare version, goes into the tarball URL twice: once as the directory and once
// in the file name. The checksum sits beside its file under the same name plus ".sha256".
TEST(ReleaseURLs, BuildFromTheTag) {
  const Release r{"0.3.0", "v0.3.0"};
  const std::string b = "https://releases.example.test";
  EXPECT_EQ(TarballURL(r, b), b + "/v0.3.0/vorl-v0.3.0.tar.gz");
  EXPECT_EQ(ChecksumURL(r, b), b + "/v0.3.0/vorl-v0.3.0.tar.gz.sha256");
#if defined(__linux__) && defined(__x86_64__)
  // The CLI file name carries the platform instead of the tag, so these expectations hold only on
  // Linux x86-64 and are compiled only there.
  EXPECT_EQ(CLIAssetURL(r, b), b + "/v0.3.0/vorl-linux-x64");
  EXPECT_EQ(CLIChecksumURL(r, b), b + "/v0.3.0/vorl-linux-x64.sha256");
#endif
  // A base written with a trailing slash yields the same URLs.
  EXPECT_EQ(TarballURL(r, b + "/"), b + "/v0.3.0/vorl-v0.3.0.tar.gz");
}

// Leaving out the base argument selects the configured one, so the result is compared with
// core::ReleasesBaseURL() rather than with a literal address that would break when the build
// setting changes.
TEST(ReleaseURLs, DefaultBaseIsTheHttpsBuildSetting) {
  EXPECT_TRUE(core::ReleasesBaseURL().starts_with("https://"));
  EXPECT_TRUE(TarballURL({"1.0.0", "v1.0.0"}).starts_with(std::string(core::ReleasesBaseURL()) + "/v1.0.0/"));
}

// When want holds a release, wantError is not looked at; when want is nullopt, the lookup must
// fail and wantError is compared with its message.
struct ManifestCase {
  const char* name;
  const char* manifest;
  const char* channel;
  std::optional<Release> want;
  const char* wantError;  // exact message, or a prefix when it ends with "..."
};

class ManifestTest : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestTest, Resolves) {
  const auto& c = GetParam();
  ReleaseStandin svc;
  svc.SetManifest(c.manifest);
  // GetLatestRelease takes the service's base and finds the manifest and the stable channel
  // itself. Other channels go through fetchRelease, which needs the manifest's full URL and the
  // channel name.
  auto got = std::string_view(c.channel) == "stable"
                 ? GetLatestRelease("tok", svc.BaseURL())
                 : fetchRelease(svc.BaseURL() + "/latest.json", "tok", c.channel);
  if (c.want) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, *c.want);
  } else {
    ASSERT_FALSE(got.has_value());
    std::string want = c.wantError;
    // Only the client's own wording is pinned for such cases: "decoding release metadata: ..."
    // loses its last three characters and must then start the message. The detail after it may
    // change without breaking the test.
    if (want.ends_with("...")) {
      EXPECT_TRUE(got.error().message().starts_with(want.substr(0, want.size() - 3)))
          << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), want);
    }
  }
}

// Together the cases fix the selection rule: the channel's record is used if it has a version,
// otherwise the top-level one, and the two are never mixed. A stable record with an empty version
// and tag v9.9.9 therefore yields v0.3.0 from the top level, while one with version 0.4.0 and no
// tag fails instead of borrowing the top-level tag. The case names become test names, so they must
// be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestTest,
    ::testing::Values(
        ManifestCase{
            "StableRecordWins",
            R"({"version":"0.3.0","tag":"v0.3.0","channels":{"stable":{"version":"0.4.0","tag":"v0.4.0"}}})",
            "stable", Release{"0.4.0", "v0.4.0"}, ""},
        ManifestCase{"NoChannelsUsesTopLevel", R"({"version":"0.3.0","tag":"v0.3.0"})", "stable",
                     Release{"0.3.0", "v0.3.0"}, ""},
        ManifestCase{
            "StableWithEmptyVersionUsesTopLevelAndIgnoresItsTag",
            R"({"version":"0.3.0","tag":"v0.3.0","channels":{"stable":{"version":"","tag":"v9.9.9"}}})",
            "stable", Release{"0.3.0", "v0.3.0"}, ""},
        ManifestCase{
            "AlphaOnlyStillResolvesStable",
            R"({"version":"0.3.0","tag":"v0.3.0","channels":{"alpha":{"version":"0.5.0-alpha.1","tag":"v0.5.0-alpha.1"}}})",
            "stable", Release{"0.3.0", "v0.3.0"}, ""},
        ManifestCase{
            "AlphaChannelPicksAlphaRecord",
            R"({"version":"0.3.0","tag":"v0.3.0","channels":{"stable":{"version":"0.4.0","tag":"v0.4.0"},"alpha":{"version":"0.5.0-alpha.1","tag":"v0.5.0-alpha.1"}}})",
            "alpha", Release{"0.5.0-alpha.1", "v0.5.0-alpha.1"}, ""},
        ManifestCase{"UnknownKeysIgnored",
                     R"({"version":"0.3.0","tag":"v0.3.0","notes":[1,2],"channels":{"beta":{}}})", "stable",
                     Release{"0.3.0", "v0.3.0"}, ""},
        ManifestCase{"TagMissingIsIncomplete", R"({"version":"0.3.0"})", "stable", std::nullopt,
                     R"(release metadata is incomplete (tag="", version="0.3.0"))"},
        ManifestCase{"ChosenRecordWithoutTagIsIncomplete",
                     R"({"version":"0.3.0","tag":"v0.3.0","channels":{"stable":{"version":"0.4.0"}}})",
                     "stable", std::nullopt, R"(release metadata is incomplete (tag="", version="0.4.0"))"},
        ManifestCase{"EmptyManifestIsIncomplete", "{}", "stable", std::nullopt,
                     R"(release metadata is incomplete (tag="", version=""))"},
        ManifestCase{"NotJSON", "<html>", "stable", std::nullopt, "decoding release metadata: ..."},
        ManifestCase{"VersionOfWrongType", R"({"version":3,"tag":"v3"})", "stable", std::nullopt,
                     "decoding release metadata: ..."}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Manifest, RequestCarriesTokenAcceptAndUserAgent) {
  ReleaseStandin svc;
  svc.SetManifest(R"({"version":"0.3.0","tag":"v0.3.0"})");
  ASSERT_TRUE(GetLatestRelease("secret-jwt", svc.BaseURL()).has_value());
  auto log = svc.Log();
  // Exactly one entry means the lookup needs a single request, with no probe or retry before it.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/latest.json");
  EXPECT_EQ(log[0].authorization, "Bearer secret-jwt");
  EXPECT_EQ(log[0].accept, "application/json");
  EXPECT_EQ(log[0].userAgent, "vorl-cli");
}

// One status and body are served for both the manifest and an artefact, because the two fetch
// paths word the same failure differently.
struct StatusCase {
  int status;
  const char* body;
  const char* manifestError;
  const char* artifactError;  // "{url}" stands for the artefact URL
};

class StatusTest : public ::testing::TestWithParam<StatusCase> {};

// The service's address is known only at run time, so the table holds a placeholder that is filled
// in here. Only the first "{url}" is replaced (5 is its length), and a pattern without one comes
// back unchanged.
std::string fill(std::string pattern, const std::string& url) {
  if (auto at = pattern.find("{url}"); at != std::string::npos) pattern.replace(at, 5, url);
  return pattern;
}

TEST_P(StatusTest, ManifestAndArtefactMessages) {
  const auto& c = GetParam();
  ReleaseStandin svc;
  svc.SetManifest(c.body, c.status);
  svc.Set("/v1.0.0/vorl-v1.0.0.tar.gz", c.body, c.status);

  auto rel = GetLatestRelease("tok", svc.BaseURL());
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error().message(), c.manifestError);

  const std::string url = TarballURL({"1.0.0", "v1.0.0"}, svc.BaseURL());
  auto art = FetchURLWithTimeout(url, "tok", std::chrono::seconds(10));
  ASSERT_FALSE(art.has_value());
  EXPECT_EQ(art.error().message(), fill(c.artifactError, url));
}

// For 401, 403 and 404 the body is left out of the message; for other failures it is appended. An
// empty body still leaves the colon and space, as the 418 case shows.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusTest,
    ::testing::Values(
        StatusCase{401, "nope", "invalid install token (HTTP 401)", "invalid install token (HTTP 401)"},
        StatusCase{403, "nope", "invalid install token (HTTP 403)", "invalid install token (HTTP 403)"},
        StatusCase{404, "missing", "no release found \u2014 the releases endpoint may not be configured yet",
                   "artifact not found at {url}"},
        StatusCase{500, "boom", "releases endpoint returned HTTP 500: boom", "HTTP 500 from {url}: boom"},
        StatusCase{418, "", "releases endpoint returned HTTP 418: ", "HTTP 418 from {url}: "}),
    [](const auto& p) { return "HTTP" + std::to_string(p.param.status); });

TEST(Transport, UnreachableServiceIsAFetchError) {
  // The base URL is copied out of the inner scope because the service must be destroyed before the
  // request, yet its address is still needed.
  std::string base;
  {
    ReleaseStandin gone;
    base = gone.BaseURL();
  }  // nothing listens there any more
  auto rel = GetLatestRelease("tok", base);
  ASSERT_FALSE(rel.has_value());
  EXPECT_TRUE(rel.error().message().starts_with("fetching release metadata: ")) << rel.error().message();

  const std::string url = base + "/v1/vorl-linux-x64";
  auto art = FetchURLWithTimeout(url, "tok", std::chrono::seconds(10));
  ASSERT_FALSE(art.has_value());
  EXPECT_TRUE(art.error().message().starts_with("fetching " + url + ": ")) << art.error().message();
}

TEST(Artefact, ReturnsBodyAndSendsTokenAndUserAgent) {
  ReleaseStandin svc;
  std::string blob(70000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values before repeating, starting with a
  // zero byte. A body cut at a NUL or altered as text would not compare equal.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7);
  svc.Set("/v1/blob", blob);
  auto got = FetchURLWithTimeout(svc.BaseURL() + "/v1/blob", "tok", std::chrono::seconds(10));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, blob);
  auto log = svc.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].authorization, "Bearer tok");
  EXPECT_EQ(log[0].userAgent, "vorl-cli");
}

TEST(Artefact, BodyBeyondTheReadLimitIsCutWithoutError) {
  ReleaseStandin svc;
  std::string blob(50000, 'x');
  // Index 999 is the last byte inside the limit of 1000, so the marker must survive the cut.
  blob[999] = 'L';
  svc.Set("/big", blob);
  svc.Set("/exact", blob.substr(0, 1000));
  auto cut = FetchURLWithTimeout(svc.BaseURL() + "/big", "tok", std::chrono::seconds(10), 1000);
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  EXPECT_EQ(*cut, blob.substr(0, 1000));
  // A body exactly as long as the limit is returned whole. Both results are 1000 bytes long, so
  // the length alone does not tell a caller whether something was cut.
  auto exact = FetchURLWithTimeout(svc.BaseURL() + "/exact", "tok", std::chrono::seconds(10), 1000);
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  EXPECT_EQ(exact->size(), 1000u);
}

TEST(Artefact, ConnectionDroppedMidBodyIsAReadError) {
  ReleaseStandin svc;
  svc.Set("/v1/vorl-linux-x64", std::string(100000, 'b'));
  svc.SetMode("/v1/vorl-linux-x64", ReleaseStandin::Mode::CutConnection, 1000);
  auto got = FetchURLWithTimeout(svc.BaseURL() + "/v1/vorl-linux-x64", "tok", std::chrono::seconds(10));
  ASSERT_FALSE(got.has_value());
  // This prefix differs from the "fetching" one used when no response arrives, so the message
  // shows that the transfer broke after it had begun.
  EXPECT_TRUE(got.error().message().starts_with("reading response body: ")) << got.error().message();
}

TEST(Artefact, TimeLimitCoversTheWholeRequest) {
  ReleaseStandin svc;
  svc.SetDefaultMode(ReleaseStandin::Mode::Hang);
  const std::string url = svc.BaseURL() + "/v1/vorl-linux-x64";
  auto got = FetchURLWithTimeout(url, "tok", std::chrono::milliseconds(200));
  ASSERT_FALSE(got.has_value());
  // Running out of time is reported with the same prefix as an unreachable service.
  EXPECT_TRUE(got.error().message().starts_with("fetching " + url + ": ")) << got.error().message();
}

TEST(TrackEvent, PostsTypeWithTokenAndPrintsNothing) {
  ReleaseStandin svc;
  // The 500 status and the conspicuous body give TrackEvent something to complain about. It must
  // print neither, and the second event must still go out after the first one failed.
  svc.Set("/events", "THIS BODY MUST NOT BE PRINTED", 500);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  TrackEvent("tok", "ServerWasInstalled", svc.BaseURL());
  TrackEvent("tok", "Odd type&x=1", svc.BaseURL());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  auto log = svc.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/events?type=ServerWasInstalled");
  EXPECT_EQ(log[0].authorization, "Bearer tok");
  EXPECT_EQ(log[0].userAgent, "vorl-cli");
  // The type is one query value, escaped, never extra parameters.
  EXPECT_EQ(log[1].target, "/events?type=Odd+type%26x%3D1");
}

TEST(TrackEvent, ServiceThatNeverAnswersIsAbandonedAtTheDeadline) {
  ReleaseStandin svc;
  svc.SetDefaultMode(ReleaseStandin::Mode::Hang);
  const auto start = std::chrono::steady_clock::now();
  // The production deadline is kEventDeadline (5 s); a shorter one keeps the
  // suite fast while exercising the same bound.
  TrackEvent("tok", "ServerWasUpdated", svc.BaseURL(), std::chrono::milliseconds(300));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The request did reach the service, so the short elapsed time comes from giving up on the wait
  // and not from never sending. It also shows that the event is not retried.
  EXPECT_EQ(svc.Requests("/events"), 1);
  // Three seconds leaves a slow machine ample room above the 300 ms deadline, yet stays below the
  // default of 5 s, so ignoring the deadline argument would fail here.
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  EXPECT_EQ(kEventDeadline, std::chrono::seconds(5));
}

TEST(TrackEvent, UnreachableServiceIsSilent) {
  std::string base;
  {
    ReleaseStandin gone;
    base = gone.BaseURL();
  }
  ::testing::internal::CaptureStderr();
  TrackEvent("tok", "ServerWasInstalled", base);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vorl::releases
