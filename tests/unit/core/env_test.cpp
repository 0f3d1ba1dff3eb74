// Settings read from the environment on every call.
#include "core/env.h"

#include <gtest/gtest.h>

#include "support/sshd.h"

namespace vorl::core {
namespace {

TEST(GitHubWebURL, EnvironmentOverridesTheDefault) {
  sshtest::ScopedEnv env{{"VORL_GITHUB_URL", std::nullopt}};
  EXPECT_EQ(GitHubWebURL(), "https://github.com");
  // The new value is seen by the next call in the same process, and its trailing slash is cut, so
  // that callers can append a path starting with a slash.
  env.Set("VORL_GITHUB_URL", "http://127.0.0.1:9/");
  EXPECT_EQ(GitHubWebURL(), "http://127.0.0.1:9");
  env.Set("VORL_GITHUB_URL", "");
  EXPECT_EQ(GitHubWebURL(), "https://github.com");
}

TEST(Settings, GitHubHosts) {
  {
    sshtest::ScopedEnv env{{"VORL_GITHUB_URL", std::nullopt}, {"VORL_GITHUB_API_URL", ""}};
    EXPECT_EQ(GitHubWebURL(), "https://github.com");
    EXPECT_EQ(GitHubAPIURL(), "https://api.github.com");
  }
  // Each address has its own variable. Only the final slash goes: the path in the second value
  // survives as /api.
  sshtest::ScopedEnv env{{"VORL_GITHUB_URL", "http://127.0.0.1:9/"},
                         {"VORL_GITHUB_API_URL", "http://127.0.0.1:8/api/"}};
  EXPECT_EQ(GitHubWebURL(), "http://127.0.0.1:9");
  EXPECT_EQ(GitHubAPIURL(), "http://127.0.0.1:8/api");
}

}  // namespace
}  // namespace vorl::core
