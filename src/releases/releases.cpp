/*
 * Turns a base URL, a token and a release into authenticated HTTP requests and sorts their
 * outcomes into values or errors. GetLatestRelease goes through fetchRelease, which decodes the
 * manifest into a Release; the URL builders take that Release's Tag, and FetchURLWithTimeout
 * downloads from a finished URL. Both fetching functions split transport failures by whether
 * headers had arrived, so an error status is still reported when its body broke off. TrackEvent
 * alone drops its outcome.
 */
#include "releases/releases.h"

#include <nlohmann/json.hpp>

#include "core/gofmt.h"
#include "core/strings.h"
#include "releases/http.h"

namespace vorl::releases {
namespace {

using core::Error;
using core::Fail;
using core::Result;

// Lets callers append "/..." without doubling the slash: "base", "base/" and "base//" all give
// "base".
std::string trimSlashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// Reads "version" and "tag" of a channel record or of the manifest's top
// level. Missing or null values read as empty; a value of another type makes
// the document malformed, as a typed decoder would report it.
bool decodeRelease(const nlohmann::json& j, Release& r, std::string& why) {
  // A null record counts as an empty one, so a channel set to null falls back to the top-level
  // release.
  if (j.is_null()) return true;
  if (!j.is_object()) {
    why = "release record is not a JSON object";
    return false;
  }
  // Fields are stored as they pass: a string version followed by a numeric tag leaves r.Version
  // set and still returns false, so r counts only after true.
  for (auto [key, field] : {std::pair{"version", &r.Version}, std::pair{"tag", &r.Tag}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      why = fmt::format("\"{}\" is not a string", key);
      return false;
    }
    *field = it->get<std::string>();
  }
  return true;
}

Error invalidToken(long status) { return core::NewError("invalid install token (HTTP {})", status); }

}  // namespace

Result<Release> fetchRelease(const std::string& url, const std::string& token, std::string_view channel,
                             std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.url = url;
  req.headers = {BearerHeader(token), "Accept: application/json"};
  req.timeout = timeout;
  HttpResult res = Perform(req);
  if (!res.ok) {
    // Without headers there is no status to judge, so the transport error is all that can be
    // reported. A status other than 200 falls through to the switch.
    if (!res.gotHeaders) return Fail(core::Wrap("fetching release metadata", Error(res.error)));
    // The body broke off: a manifest cannot be decoded from part of it, and an
    // error status is reported with what came.
    if (res.status == 200) return Fail(core::Wrap("decoding release metadata", Error(res.error)));
  }

  switch (res.status) {
    case 200:
      break;
    case 401:
    case 403:
      return Fail(invalidToken(res.status));
    case 404:
      return Fail("no release found \u2014 the releases endpoint may not be configured yet");
    default:
      return Fail(core::NewError("releases endpoint returned HTTP {}: {}", res.status, res.body));
  }

  auto malformed = [](const std::string& why) {
    return Fail(core::Wrap("decoding release metadata", Error(why)));
  };
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(res.body);
  } catch (const nlohmann::json::exception& e) {
    return malformed(e.what());
  }
  std::string why;
  Release top, picked;
  if (!manifest.is_object()) return malformed("manifest is not a JSON object");
  if (!decodeRelease(manifest, top, why)) return malformed(why);
  if (auto ch = manifest.find("channels"); ch != manifest.end() && !ch->is_null()) {
    if (!ch->is_object()) return malformed("\"channels\" is not a JSON object");
    // Both records are decoded whichever channel was asked for, so a malformed "alpha" record also
    // fails a request for stable.
    for (const char* key : {"stable", "alpha"}) {
      Release rec;
      auto it = ch->find(key);
      if (it == ch->end()) continue;
      if (!decodeRelease(*it, rec, why)) return malformed(why);
      // Compares two yes/no answers: channel "beta" is not alpha and neither is key "stable", so
      // stable is picked; channel "alpha" matches only key "alpha".
      if ((channel == "alpha") == (std::string_view(key) == "alpha")) picked = rec;
    }
  }

  // The channel's record wins when it names a version; otherwise the whole
  // top-level release is used (the record's tag alone never is).
  Release chosen = picked.Version.empty() ? top : picked;
  // Version and Tag are never mixed from two records: a picked record with version "1.2.0" and no
  // tag fails here even if the top level has both.
  if (chosen.Tag.empty() || chosen.Version.empty()) {
    return Fail(core::NewError("release metadata is incomplete (tag={}, version={})", core::Quote(chosen.Tag),
                               core::Quote(chosen.Version)));
  }
  return chosen;
}

Result<Release> GetLatestRelease(const std::string& token, std::string_view baseURL) {
  return fetchRelease(trimSlashes(baseURL) + "/latest.json", token, "stable");
}

// The compiler's target macros decide the name, so it is fixed at build time. Builds for neither
// x86-64 nor arm64 get the suffix "unknown".
std::string CLIAssetName() {
#if defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "linux";
#endif
#if defined(__x86_64__)
  std::string arch = "x64";
#elif defined(__aarch64__)
  std::string arch = "arm64";
#else
  std::string arch = "unknown";
#endif
  return "vorl-" + os + "-" + arch;
}

// The tag appears twice: base "B/" and tag "v1.2.0" give "B/v1.2.0/vorl-v1.2.0.tar.gz".
std::string TarballURL(const Release& r, std::string_view baseURL) {
  return trimSlashes(baseURL) + "/" + r.Tag + "/vorl-" + r.Tag + ".tar.gz";
}
std::string ChecksumURL(const Release& r, std::string_view baseURL) {
  return TarballURL(r, baseURL) + ".sha256";
}
std::string CLIAssetURL(const Release& r, std::string_view baseURL) {
  return trimSlashes(baseURL) + "/" + r.Tag + "/" + CLIAssetName();
}
std::string CLIChecksumURL(const Release& r, std::string_view baseURL) {
  return CLIAssetURL(r, baseURL) + ".sha256";
}

Result<std::string> FetchURLWithTimeout(const std::string& url, const std::string& token,
                                        std::chrono::milliseconds timeout, std::size_t maxBytes) {
  HttpRequest req;
  req.url = url;
  req.headers = {BearerHeader(token)};
  req.timeout = timeout;
  req.maxBody = maxBytes;
  HttpResult res = Perform(req);
  if (!res.ok) {
    // Must fail before the switch: case 200 would otherwise hand out the partial bytes as the
    // whole artefact. A cut at maxBytes is different, since Perform reports that as ok.
    if (res.gotHeaders && res.status == 200)
      return Fail(core::Wrap("reading response body", Error(res.error)));
    if (!res.gotHeaders) return Fail(core::Wrap(fmt::format("fetching {}", url), Error(res.error)));
    // An error status whose body broke off: report the status with what came.
  }
  switch (res.status) {
    case 200:
      // res.body is a member, not a local variable, so without the move the whole download would
      // be copied.
      return std::move(res.body);
    case 401:
    case 403:
      return Fail(invalidToken(res.status));
    case 404:
      return Fail(core::NewError("artifact not found at {}", url));
    default:
      return Fail(core::NewError("HTTP {} from {}: {}", res.status, url, res.body));
  }
}

void TrackEvent(const std::string& token, std::string_view eventType, std::string_view baseURL,
                std::chrono::milliseconds deadline) {
  HttpRequest req;
  req.method = "POST";
  // Escaping keeps a "&" or "=" inside eventType from being read as another query parameter.
  req.url = trimSlashes(baseURL) + "/events?type=" + core::QueryEscape(eventType);
  req.headers = {BearerHeader(token)};
  req.timeout = deadline;
  req.discardBody = true;
  (void)Perform(req);
}

}  // namespace vorl::releases
