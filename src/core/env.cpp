/*
 * Answers lookups from the process environment, with fallbacks for the home and temporary
 * directories and the GitHub base URLs. Those all go through GetenvNonEmpty, so a variable set to
 * the empty string counts as unset there.
 */
#include "core/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/strings.h"

namespace vorl::core {

std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> GetenvNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

Result<std::string> HomeDir() {
  if (auto home = GetenvNonEmpty("HOME")) return *home;

  // No usable $HOME: fall back to the password database, as login shells do.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, hence the fixed starting size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc;
  // ERANGE means the buffer was too small. From 16384 bytes, six doublings reach the 1 MiB cap,
  // after which ERANGE is reported below.
  while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0) return Fail(NewError("looking up user {}: {}", ::getuid(), std::strerror(rc)));
  // A user without an entry is not an error to getpwuid_r: rc is 0 and found stays null.
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
    return Fail(Error("$HOME is not defined"));
  return std::string(found->pw_dir);
}

std::string TempDir() {
  if (auto t = GetenvNonEmpty("TMPDIR")) return *t;
  return "/tmp";
}

namespace {

std::string baseURL(const char* name, const char* fallback) {
  auto v = GetenvNonEmpty(name);
  return std::string(TrimRight(v ? *v : fallback, "/"));
}

}  // namespace

std::string GitHubWebURL() { return baseURL("VORL_GITHUB_URL", "https://github.com"); }
std::string GitHubAPIURL() { return baseURL("VORL_GITHUB_API_URL", "https://api.github.com"); }

}  // namespace vorl::core
