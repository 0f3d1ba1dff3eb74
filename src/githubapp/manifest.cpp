/*
 * Prepares what the manifest flow hands to the browser. BuildManifest describes the app for one
 * loopback port and secret path, marshalManifest turns that into JSON, and ManifestFormHTML puts
 * the JSON into a hidden field of a page that submits itself. The text is escaped twice, first
 * inside the JSON and then for the HTML attribute, and the browser undoes the second layer before
 * posting.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/build_info.h"
#include "core/env.h"
#include "core/strings.h"
#include "githubapp/githubapp.h"

namespace vorl::githubapp {

using nlohmann::ordered_json;

namespace {

// What HTML needs escaped in text and in quoted attribute values.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  // A single pass, so the "&" of an entity just written is not escaped again.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

int CallbackPort() {
  auto v = core::Getenv("VORL_INSTALL_CALLBACK_PORT");
  if (!v) return 0;
  std::string_view s = *v;
  if (s.starts_with('+')) s.remove_prefix(1);
  // Checking length and digits first means stoi cannot throw. "+8080" gives 8080 and "00080" gives
  // 80, while "70000" passes here and is turned into 0 by the range check below.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  const int port = std::stoi(std::string(s));
  return port >= 1 && port <= 65535 ? port : 0;
}

AppManifest BuildManifest(int port, std::string_view secretPath,
                          const std::vector<std::string>& callbackURLs) {
  AppManifest m;
  m.Name = "My Vorl Server";
  m.URL = std::string(core::HomepageURL());
  m.RedirectURL = "http://localhost:" + std::to_string(port) + std::string(secretPath) + "/callback";
  m.CallbackURLs = callbackURLs;
  m.Public = true;
  m.DefaultPermissions = {{"contents", "write"}, {"metadata", "read"}, {"workflows", "write"}};
  return m;
}

core::Result<std::string> marshalManifest(const AppManifest& m) {
  try {
    ordered_json j;
    j["name"] = m.Name;
    j["url"] = m.URL;
    if (m.Hook) j["hook_attributes"] = ordered_json{{"url", m.Hook->url}, {"active", m.Hook->active}};
    j["redirect_url"] = m.RedirectURL;
    // Set even with no URLs, so the key is written as an empty array.
    j["callback_urls"] = ordered_json::array();
    for (const auto& u : m.CallbackURLs) j["callback_urls"].push_back(u);
    j["public"] = m.Public;
    // Sorts a copy because m is const; ordered_json keeps insertion order, so the order must be
    // made here.
    auto perms = m.DefaultPermissions;
    std::sort(perms.begin(), perms.end());
    ordered_json p = ordered_json::object();
    for (const auto& [name, level] : perms) p[name] = level;
    j["default_permissions"] = std::move(p);
    j["default_events"] = ordered_json::array();
    for (const auto& e : m.DefaultEvents) j["default_events"].push_back(e);

    return core::EscapeHTMLInJSON(j.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return core::Fail(core::Wrap("marshaling manifest", core::Error(e.what())));
  }
}

std::string ManifestFormHTML(std::string_view base, std::string_view state, std::string_view manifestJSON) {
  // Nothing is URL-encoded here, so state must already be valid in a query string; htmlEscape
  // below only protects the attribute.
  std::string action = std::string(base) + "/settings/apps/new?state=" + std::string(state);
  return "<!DOCTYPE html>\n"
         "<html>\n"
         "<head><meta charset=\"utf-8\"><title>Creating Vorl GitHub App...</title></head>\n"
         "<body>\n"
         "<p>Redirecting to GitHub to create your Vorl app...</p>\n"
         "<form id=\"manifest-form\" method=\"post\" action=\"" +
         htmlEscape(action) +
         "\">\n"
         "<input type=\"hidden\" name=\"manifest\" value=\"" +
         htmlEscape(manifestJSON) +
         "\">\n"
         "</form>\n"
         "<script>document.getElementById(\"manifest-form\").submit();</script>\n"
         "</body>\n"
         "</html>\n";
}

}  // namespace vorl::githubapp
