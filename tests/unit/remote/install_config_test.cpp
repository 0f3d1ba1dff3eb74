/*
 * Checks the rules for the answers given during an installation, and the generator of session
 * passwords. One table drives all validators through a common function type, giving each an input
 * and the exact error text expected, so a changed wording fails as well as a changed rule. The
 * generator is called repeatedly, and its results are checked for length, alphabet and repetition.
 */
#include "remote/install_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace vorl::remote {
namespace {

// One row of the table. The validators differ only in their rules, so a std::function holds any of
// them.
struct Case {
  const char* what;
  std::function<core::Status(std::string_view)> check;
  std::string input;
  const char* error;  // nullptr: valid
};

TEST(InstallConfig, AnswerChecks) {
  const std::string label63(63, 'a');
  // The length limits are tested on both sides: 63 and 64 characters for a hostname or a domain
  // label, 39 and 40 for a username, 7 and 8 for a password. The hostname ending in a newline
  // guards against a pattern whose end anchor would let that newline through.
  const Case cases[] = {
      {"hostname", ValidateHostname, "vorl-1", nullptr},
      {"hostname", ValidateHostname, label63, nullptr},
      {"hostname", ValidateHostname, "a", nullptr},
      {"hostname", ValidateHostname, "", "hostname is required"},
      {"hostname", ValidateHostname, std::string(64, 'a'), "hostname must be 63 characters or fewer"},
      {"hostname", ValidateHostname, "-vorl",
       "invalid hostname (only letters, digits, and hyphens allowed; no leading/trailing hyphen)"},
      {"hostname", ValidateHostname, "vorl-",
       "invalid hostname (only letters, digits, and hyphens allowed; no leading/trailing hyphen)"},
      {"hostname", ValidateHostname, "vorl.example",
       "invalid hostname (only letters, digits, and hyphens allowed; no leading/trailing hyphen)"},
      {"hostname", ValidateHostname, "vorl\n",
       "invalid hostname (only letters, digits, and hyphens allowed; no leading/trailing hyphen)"},
      {"domain", ValidateDomain, "vorl.example.com", nullptr},
      {"domain", ValidateDomain, "a.b", nullptr},
      {"domain", ValidateDomain, label63 + ".example", nullptr},
      {"domain", ValidateDomain, "", "domain is required"},
      {"domain", ValidateDomain, "localhost",
       "invalid domain name (only letters, digits, hyphens, and dots allowed)"},
      {"domain", ValidateDomain, "my_host.example.com",
       "invalid domain name (only letters, digits, hyphens, and dots allowed)"},
      {"domain", ValidateDomain, "vorl.example.com.",
       "invalid domain name (only letters, digits, hyphens, and dots allowed)"},
      {"domain", ValidateDomain, std::string(64, 'a') + ".example",
       "invalid domain name (only letters, digits, hyphens, and dots allowed)"},
      {"domain", ValidateDomain, "vorl.example.com;reboot",
       "invalid domain name (only letters, digits, hyphens, and dots allowed)"},
      {"github", ValidateGitHubUser, "octo-cat", nullptr},
      {"github", ValidateGitHubUser, std::string(39, 'o'), nullptr},
      {"github", ValidateGitHubUser, "", "username is required"},
      {"github", ValidateGitHubUser, std::string(40, 'o'),
       "invalid GitHub username (only letters, digits, and hyphens allowed)"},
      {"github", ValidateGitHubUser, "octo_cat",
       "invalid GitHub username (only letters, digits, and hyphens allowed)"},
      {"github", ValidateGitHubUser, "octo-",
       "invalid GitHub username (only letters, digits, and hyphens allowed)"},
      {"password", ValidateVorlPassword, "12345678", nullptr},
      {"password", ValidateVorlPassword, "1234567", "minimum 8 characters"},
      {"password", ValidateVorlPassword, "", "minimum 8 characters"},
  };
  for (const Case& c : cases) {
    auto st = c.check(c.input);
    if (!c.error) {
      // The error is read only when the expectation fails, since gtest evaluates the streamed text
      // just in that case. A valid result has no error to read.
      EXPECT_TRUE(st) << c.what << " '" << c.input << "': " << st.error().message();
    } else {
      // An assertion and not an expectation, because the next line reads the error, which does not
      // exist if the input was accepted.
      ASSERT_FALSE(st) << c.what << " '" << c.input << "' was accepted";
      EXPECT_EQ(st.error().message(), c.error) << c.what << " '" << c.input << "'";
    }
  }
}

TEST(InstallConfig, SessionPasswordsAreFreshLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    // Generation can fail, so the result is checked before it is used.
    auto p = GenerateSessionPassword();
    ASSERT_TRUE(p) << p.error().message();
    // Two hexadecimal digits encode one byte, so 64 characters carry 32 bytes.
    ASSERT_EQ(p->size(), 64u);
    EXPECT_EQ(p->find_first_not_of("0123456789abcdef"), std::string::npos) << *p;
    seen.insert(*p);
  }
  // A set drops duplicates, so 20 entries after 20 rounds means that no password was repeated.
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace vorl::remote
