/*
 * Makes two GitHub App calls: trading a manifest code for a new app's credentials, and fetching an
 * app's details with a JWT. Both send a Request through Perform, then check in order for a
 * transport failure, an unexpected status and an undecodable body, each with its own error text.
 * The helpers report bad data by throwing, which the two callers catch and turn into a failed
 * Result.
 */
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/strings.h"
#include "githubapp/githubapp.h"
#include "githubapp/http.h"

namespace vorl::githubapp {
namespace {

using nlohmann::json;

// A field of a decoded object: absent or null leaves `out` as it is, any
// other type than T fails the decoding.
template <class T>
void field(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) throw std::invalid_argument(std::string("field \"") + key + "\" is not a string");
  } else {
    // Stricter than get, which would silently convert 1.5 to 1 or true to 1.
    if (!it->is_number_integer())
      throw std::invalid_argument(std::string("field \"") + key + "\" is not an integer");
  }
  out = it->get<T>();
}

void ownerField(const json& j, Owner& out) {
  auto it = j.find("owner");
  if (it == j.end() || it->is_null()) return;
  if (!it->is_object()) throw std::invalid_argument("field \"owner\" is not an object");
  field(*it, "login", out.Login);
}

json parseObject(const std::string& body) {
  json j = json::parse(body);
  // Without this check a body such as [] would decode as success with every field unset, because
  // find on a non-object returns end().
  if (!j.is_object()) throw std::invalid_argument("not a JSON object");
  return j;
}

}  // namespace

core::Result<ManifestCredentials> ExchangeManifestCode(std::string_view code) {
  Request req;
  req.method = "POST";
  req.url = core::GitHubAPIURL() + "/app-manifests/" +
            // The code comes from a browser redirect: it must not be able to
            // change which path is requested.
            core::PathEscape(code) + "/conversions";
  req.headers = APIHeaders();
  auto res = Perform(req);
  if (!res.ok) return core::Fail(core::Wrap("exchanging manifest code", core::Error(res.error)));
  // Only 201 counts as success, so even a 200 is reported as a failure, with the response body in
  // the message.
  if (res.status != 201)
    return core::Fail(core::NewError("manifest exchange failed (HTTP {}): {}", res.status, res.body));
  ManifestCredentials c;
  try {
    json j = parseObject(res.body);
    // Missing members are not errors: without "pem" the call still succeeds and c.PEM keeps its
    // initial value, so callers must check the fields they depend on.
    field(j, "id", c.ID);
    field(j, "client_id", c.ClientID);
    field(j, "client_secret", c.ClientSecret);
    field(j, "pem", c.PEM);
    field(j, "html_url", c.HTMLURL);
    ownerField(j, c.owner);
  } catch (const std::exception& e) {
    return core::Fail(core::Wrap("decoding manifest response", core::Error(e.what())));
  }
  return c;
}

core::Result<AppInfo> GetAppInfo(std::string_view jwt) {
  Request req;
  req.url = core::GitHubAPIURL() + "/app";
  req.headers = APIHeaders();
  req.headers.push_back("Authorization: Bearer " + std::string(jwt));
  auto res = Perform(req);
  if (!res.ok) return core::Fail(core::Wrap("calling GitHub App API", core::Error(res.error)));
  if (res.status != 200)
    return core::Fail(
        core::NewError("GitHub App API returned HTTP {} (app not found or JWT invalid)", res.status));
  AppInfo a;
  try {
    json j = parseObject(res.body);
    field(j, "id", a.ID);
    field(j, "name", a.Name);
    field(j, "html_url", a.HTMLURL);
    // A missing or null owner leaves a.owner.Login unchanged, while an owner of another type fails
    // the whole call.
    ownerField(j, a.owner);
  } catch (const std::exception& e) {
    return core::Fail(core::Wrap("decoding app info", core::Error(e.what())));
  }
  return a;
}

}  // namespace vorl::githubapp
