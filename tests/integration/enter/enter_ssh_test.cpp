// `vorl enter --ssh` against a real sshd. The gateway is reached on the
// default port 22, so this test executable moves itself (and everything it
// starts) into a private network namespace with only a loopback interface,
// where the test sshd also listens on port 22. Where no namespace can be
// had, the suite is skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "enter_env.h"
#include "support/netns.h"

namespace vorl::entertest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Before any thread exists.
const bool g_inNamespace = netns::EnterPrivateNetwork();

class EnterSSH : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_inNamespace) GTEST_SKIP() << "no private network namespace: " << netns::PrivateNetworkError();
    env = std::make_unique<EnterEnv>("127.0.0.1");
    auto d = sshtest::Sshd::Start({.extraConfig = {"Port 22"}});
    ASSERT_TRUE(d) << d.error().message();
    sshd = std::move(*d);
    // The gateway maps the SSH user to the vorl: the vorl carries the name
    // of the account the test sshd admits.
    env->standin->AddVorl({.name = sshd->user(), .repo = "app"});
    auto f = core::Fields(sshd->clientPublicKey());
    env->github.Set("demo", f[0] + " " + f[1] + " from-github\n");
  }

  RunResult Enter(const std::string& script, const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> vars = {{"SSH_AUTH_SOCK", sshd->agentSocket()}};
    for (const auto& [k, v] : extra) vars[k] = v;
    return env->Run({"enter", "--ssh", sshd->user()}, vars, script);
  }

  std::unique_ptr<EnterEnv> env;
  std::unique_ptr<sshtest::Sshd> sshd;
};

TEST_F(EnterSSH, ReachesAShellAndReturnsItsStatus) {
  auto r = Enter("echo shell-says-hello\nexit 0\n");
  ASSERT_EQ(r.status, 0) << r.err << "\n" << sshd->log();
  EXPECT_THAT(r.out, HasSubstr("Connecting to " + sshd->user() + "@127.0.0.1...\n"));
  // Output is piped here: there is no screen to clear, so no escape sequence is written.
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b[")));
  EXPECT_THAT(r.out, HasSubstr("shell-says-hello\n"));
  EXPECT_TRUE(env->TempFiles("vorl-identity-").empty());
  // The gateway's host key went to the CLI's own known-hosts file.
  auto known = sshtest::ReadText(env->home.ConfigHome() + "/vorl/ssh_known_hosts");
  ASSERT_TRUE(known);
  EXPECT_THAT(*known, HasSubstr(core::Fields(sshd->hostPublicKey())[1]));
}

TEST_F(EnterSSH, NonZeroExitBecomesTheErrorAndTheTemporaryIdentityIsGone) {
  auto r = Enter("exit 3\n");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.err, HasSubstr("Error: exit status 3\n"));
  EXPECT_TRUE(env->TempFiles("vorl-identity-").empty());
  // The session used the pinned agent key.
  EXPECT_THAT(sshd->log(), HasSubstr("Accepted publickey"));
}

TEST_F(EnterSSH, FailedConnectionLeavesNoTemporaryIdentity) {
  sshd->Stop();
  auto r = Enter("");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.err, HasSubstr("Connection refused"));
  EXPECT_THAT(r.err, HasSubstr("Error: exit status 255\n"));
  EXPECT_TRUE(env->TempFiles("vorl-identity-").empty());
}

TEST_F(EnterSSH, UnreachableGitHubFallsBackToOpenSSHDefaults) {
  // No key pinning: OpenSSH offers what the agent holds, and the gateway
  // still decides.
  auto r = Enter("exit 0\n", {{"VORL_GITHUB_URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(env->TempFiles("vorl-identity-").empty());
}

}  // namespace
}  // namespace vorl::entertest
