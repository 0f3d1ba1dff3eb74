// App JWTs checked by an independent implementation: PyJWT verifies the
// RS256 signature with the public key and reads the claims back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "githubapp/githubapp.h"
#include "support/sshd.h"

namespace vorl::githubapp {
namespace {

using nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";

// Prints {"header": ..., "claims": ...} for a token whose signature the
// public key verifies; exits non-zero otherwise. Time claims are read, not
// judged, so fixed instants can be checked too.
constexpr const char* kVerify = R"PY(
import json, sys, jwt
pub = open(sys.argv[1]).read()
tok = sys.argv[2]
claims = jwt.decode(tok, pub, algorithms=["RS256"],
                    options={"verify_exp": False, "verify_iat": False, "verify_nbf": False})
print(json.dumps({"header": jwt.get_unverified_header(tok), "claims": claims}))
)PY";

class AppJWT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new sshtest::TempDir("vjwt-");
    // PKCS #1 ("BEGIN RSA PRIVATE KEY"), PKCS #8 ("BEGIN PRIVATE KEY") and an
    // EC key in PKCS #8 and in its own (SEC 1) form.
    run({"openssl", "genrsa", "-traditional", "-out", dir->file("pkcs1.pem"), "2048"});
    run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
         dir->file("pkcs8.pem")});
    run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
         dir->file("ec8.pem")});
    run({"openssl", "ec", "-in", dir->file("ec8.pem"), "-out", dir->file("sec1.pem")});
    for (const char* k : {"pkcs1", "pkcs8"})
      run({"openssl", "pkey", "-in", dir->file(std::string(k) + ".pem"), "-pubout", "-out",
           dir->file(std::string(k) + ".pub")});
    sshtest::WriteText(dir->file("verify.py"), kVerify);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static void run(std::vector<std::string> argv) {
    auto r = core::CommandOutput(core::Context::Background(), core::Command{.argv = std::move(argv)});
    ASSERT_TRUE(r) << r.error().message();
  }
  static std::string key(const std::string& name) { return *sshtest::ReadText(dir->file(name)); }

  // The verifier's view of `token` under public key `pub`, or nullopt when
  // it refuses the token.
  static std::optional<json> verify(const std::string& pub, const std::string& token) {
    auto r =
        core::CommandOutput(core::Context::Background(),
                            core::Command{.argv = {kPython, dir->file("verify.py"), dir->file(pub), token}});
    if (!r) return std::nullopt;
    return json::parse(*r);
  }

  void SetUp() override {
    if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is missing";
    auto probe = core::CommandOutput(core::Context::Background(),
                                     core::Command{.argv = {kPython, "-c", "import jwt, cryptography"}});
    ASSERT_TRUE(probe) << "PyJWT is missing (scripts/install-deps installs python3-jwt): "
                       << probe.error().message();
  }

  static sshtest::TempDir* dir;
};
sshtest::TempDir* AppJWT::dir = nullptr;

TEST_F(AppJWT, RSAKeysInBothFormsSignTokensPyJWTAccepts) {
  struct Case {
    const char* name;
    const char* begin;
  };
  for (const Case c :
       {Case{"pkcs1", "-----BEGIN RSA PRIVATE KEY-----"}, Case{"pkcs8", "-----BEGIN PRIVATE KEY-----"}}) {
    const std::string pem = key(std::string(c.name) + ".pem");
    ASSERT_TRUE(pem.starts_with(c.begin)) << c.name << " fixture is not in the form it claims";

    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto token = SignJWTFromFile(dir->file(std::string(c.name) + ".pem"), "Iv1.client");
    const auto after =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ASSERT_TRUE(token) << c.name << ": " << token.error().message();

    auto seen = verify(std::string(c.name) + ".pub", *token);
    ASSERT_TRUE(seen) << c.name << ": PyJWT refused " << *token;
    EXPECT_EQ((*seen)["header"], json({{"alg", "RS256"}, {"typ", "JWT"}})) << c.name;
    const json& claims = (*seen)["claims"];
    EXPECT_EQ(claims["iss"], "Iv1.client") << c.name;
    ASSERT_TRUE(claims["iat"].is_number_integer() && claims["exp"].is_number_integer()) << claims.dump();
    const int64_t iat = claims["iat"], exp = claims["exp"];
    EXPECT_GE(iat, before - 60) << c.name;
    EXPECT_LE(iat, after - 60) << c.name;
    EXPECT_EQ(exp - iat, 540) << c.name;
    EXPECT_EQ(claims.size(), 3u) << claims.dump();
  }
}

TEST_F(AppJWT, ClaimsAreWholeSecondsWithTheFractionDropped) {
  // 2026-03-01T12:00:00.7Z
  const std::chrono::system_clock::time_point at =
      std::chrono::sys_seconds(std::chrono::seconds(1772366400)) + std::chrono::milliseconds(700);
  auto token = SignJWT(key("pkcs8.pem"), "Iv1.x", at);
  ASSERT_TRUE(token) << token.error().message();
  auto seen = verify("pkcs8.pub", *token);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["claims"]["iat"], 1772366400 - 60);   // 11:59:00
  EXPECT_EQ((*seen)["claims"]["exp"], 1772366400 + 480);  // 12:08:00
}

TEST_F(AppJWT, SignatureIsCheckedAgainstTheRightKey) {
  // The verifier is not vacuous: the other key's public half refuses it.
  auto token = SignJWT(key("pkcs1.pem"), "Iv1.x");
  ASSERT_TRUE(token);
  EXPECT_TRUE(verify("pkcs1.pub", *token));
  EXPECT_FALSE(verify("pkcs8.pub", *token));
}

TEST_F(AppJWT, FirstPEMBlockIsUsedWhateverSurroundsIt) {
  auto token = SignJWT("issued by GitHub\n" + key("pkcs1.pem") + key("ec8.pem"), "Iv1.x");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_TRUE(verify("pkcs1.pub", *token));
}

TEST_F(AppJWT, KeysThatCannotSign) {
  struct Case {
    const char* name;
    std::string data;
    std::string error;  // the whole message, or its beginning when it ends in "..."
  };
  const Case cases[] = {
      {"EC key in PKCS #8", key("ec8.pem"), "parsed PKCS8 key is not an RSA private key"},
      {"EC key in its own form", key("sec1.pem"), "parsing private key: PKCS1 error: ...; PKCS8 error: "},
      {"a public key", key("pkcs1.pub"), "parsing private key: PKCS1 error: ..."},
      {"no PEM at all", "not a key", "no PEM block found in provided data"},
      {"empty", "", "no PEM block found in provided data"},
      {"cut base64", "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\n",
       "parsing private key: PKCS1 error: ..."},
  };
  for (const auto& c : cases) {
    auto token = SignJWT(c.data, "Iv1.x");
    ASSERT_FALSE(token) << c.name;
    const std::string& msg = token.error().message();
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(msg.starts_with(c.error.substr(0, c.error.size() - 3))) << c.name << ": " << msg;
    } else if (c.error.find("...") != std::string::npos) {
      const auto dots = c.error.find("...");
      EXPECT_TRUE(msg.starts_with(c.error.substr(0, dots))) << c.name << ": " << msg;
      EXPECT_NE(msg.find(c.error.substr(dots + 3)), std::string::npos) << c.name << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.error) << c.name;
    }
  }
}

TEST_F(AppJWT, MissingKeyFileNamesThePath) {
  auto token = SignJWTFromFile(dir->file("absent.pem"), "Iv1.x");
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().message().starts_with("reading PEM file \"" + dir->file("absent.pem") + "\": "))
      << token.error().message();
}

}  // namespace
}  // namespace vorl::githubapp
