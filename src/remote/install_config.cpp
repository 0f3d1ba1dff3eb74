/*
 * Checks the typed answers of an install and draws its session password. The three name checks
 * reject an empty answer first, then match the whole text against a pattern, so the first broken
 * rule decides the message. The patterns are function-local statics, built on first use and shared
 * by later calls.
 */
#include "remote/install_config.h"

#include <regex>

#include "core/random.h"

namespace vorl::remote {

namespace {

const std::regex& hostnamePattern() {
  // One first character, up to 61 inner ones and a last one give at most 63. The optional group
  // lets "a" pass, while "a-" fails because the last character must be a letter or digit.
  static const std::regex re("^[a-zA-Z0-9]([a-zA-Z0-9\\-]{0,61}[a-zA-Z0-9])?$");
  return re;
}

const std::regex& domainPattern() {
  // The trailing + demands at least one dotted part: "example" fails, "example.com" passes.
  static const std::regex re(
      "^[a-zA-Z0-9]([a-zA-Z0-9\\-]{0,61}[a-zA-Z0-9])?(\\.[a-zA-Z0-9]([a-zA-Z0-9\\-]{0,61}[a-zA-Z0-9])?)+$");
  return re;
}

const std::regex& githubNamePattern() {
  // Here 1 + 37 + 1 gives the limit of 39.
  static const std::regex re("^[a-zA-Z0-9]([a-zA-Z0-9\\-]{0,37}[a-zA-Z0-9])?$");
  return re;
}

bool matches(std::string_view s, const std::regex& re) { return std::regex_match(s.begin(), s.end(), re); }

}  // namespace

core::Status ValidateHostname(std::string_view name) {
  if (name.empty()) return core::Fail("hostname is required");
  // Tested before the pattern, which would also refuse 64 characters but with the message about
  // allowed characters.
  if (name.size() >= 64) return core::Fail("hostname must be 63 characters or fewer");
  if (!matches(name, hostnamePattern()))
    return core::Fail(
        "invalid hostname (only letters, digits, and hyphens allowed; no leading/trailing hyphen)");
  return {};
}

core::Status ValidateDomain(std::string_view domain) {
  if (domain.empty()) return core::Fail("domain is required");
  if (!matches(domain, domainPattern()))
    return core::Fail("invalid domain name (only letters, digits, hyphens, and dots allowed)");
  return {};
}

core::Status ValidateGitHubUser(std::string_view login) {
  if (login.empty()) return core::Fail("username is required");
  if (!matches(login, githubNamePattern()))
    return core::Fail("invalid GitHub username (only letters, digits, and hyphens allowed)");
  return {};
}

core::Status ValidateVorlPassword(std::string_view password) {
  if (password.size() < 8) return core::Fail("minimum 8 characters");
  return {};
}

core::Result<std::string> GenerateSessionPassword() {
  auto bytes = VORL_TRY(core::RandomBytes(32));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    // High half first, so the byte 0x3f becomes "3f".
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace vorl::remote
