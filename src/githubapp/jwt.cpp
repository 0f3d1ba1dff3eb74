/*
 * Builds RS256 app JWTs with OpenSSL. SignJWT takes the first PEM block as DER, parses it as an
 * RSA private key, joins the encoded header and claims with a dot, signs that text and appends the
 * encoded signature. The steps share OpenSSL's per-thread error queue, so old entries are cleared
 * before a key is parsed and each reason is read before the next attempt can add its own.
 */
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/gofmt.h"
#include "githubapp/githubapp.h"

namespace vorl::githubapp {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The reason of the most recent OpenSSL error, or `fallback`; clears the
// error queue either way.
std::string opensslReason(std::string_view fallback) {
  std::string why(fallback);
  if (unsigned long e = ERR_peek_last_error(); e != 0) {
    // ERR_reason_error_string returns null for a code it has no text for; the fallback then stands
    // alone.
    if (const char* r = ERR_reason_error_string(e)) why += std::string(" (") + r + ")";
  }
  ERR_clear_error();
  return why;
}

// A PKCS #1 RSAPrivateKey in DER.
Pkey decodePKCS1(const std::string& der) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA",
                                                         OSSL_KEYMGMT_SELECT_PRIVATE_KEY, nullptr, nullptr);
  if (!dctx) return nullptr;
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  const bool ok = OSSL_DECODER_from_data(dctx, &data, &len) == 1;
  OSSL_DECODER_CTX_free(dctx);
  if (!ok) {
    // EVP_PKEY_free accepts null, so this holds whether or not the decoder stored a key.
    EVP_PKEY_free(key);
    return nullptr;
  }
  return Pkey(key);
}

// A PKCS #8 PrivateKeyInfo in DER, of any algorithm; nothing else (a key in
// its algorithm's own form is not accepted here).
Pkey decodePKCS8(const std::string& der) {
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &data, static_cast<long>(der.size()));
  if (!info) return nullptr;
  // The new key does not take over info, which is freed here on success and failure alike. A
  // failed conversion leaves the Pkey empty.
  Pkey key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  return key;
}

// Tries PKCS #1 first, then PKCS #8, and reports both reasons when neither fits. PKCS #8 can wrap
// other algorithms, such as EC, so that path also checks for RSA, which RS256 needs.
core::Result<Pkey> parseRSAKey(const std::string& der) {
  ERR_clear_error();
  if (auto k = decodePKCS1(der)) return k;
  const std::string pkcs1 = opensslReason("not a PKCS #1 RSA private key");
  Pkey k = decodePKCS8(der);
  if (!k) {
    const std::string pkcs8 = opensslReason("not a PKCS #8 private key");
    return core::Fail(core::NewError("parsing private key: PKCS1 error: {}; PKCS8 error: {}", pkcs1, pkcs8));
  }
  ERR_clear_error();
  if (!EVP_PKEY_is_a(k.get(), "RSA")) return core::Fail("parsed PKCS8 key is not an RSA private key");
  return k;
}

// The first PEM block of `data` (any type, text around it ignored), as DER.
std::optional<std::string> firstPEMBlock(std::string_view data) {
  // The BIO reads the caller's bytes in place, so data must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())),
                                                &BIO_free);
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio.get(), &name, &header, &der, &len);
  ERR_clear_error();
  // The three buffers are handed over only on success, so there is nothing to free here.
  if (ok != 1) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  return out;
}

// Base64 with the URL alphabet and no "=" padding, as JWTs require. Three bytes form 24 bits, cut
// into four 6-bit indexes: "Man" is 0x4D616E, which gives 19, 22, 5 and 46, or "TWFu".
std::string base64URL(std::string_view in) {
  static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
    out += tbl[v >> 6 & 63];
    out += tbl[v & 63];
  }
  // One byte left over gives two characters and two give three, with zero bits filling the last:
  // "M" becomes "TQ" and "Ma" becomes "TWE".
  if (in.size() - i == 1) {
    const unsigned v = byte(i) << 16;
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
  } else if (in.size() - i == 2) {
    const unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
    out += tbl[v >> 6 & 63];
  }
  return out;
}

// Signs with SHA-256 and the RSA key's default PKCS #1 v1.5 padding, which is what RS256 means.
// The first EVP_DigestSign has no output buffer and only reports the size to allocate.
core::Result<std::string> signRS256(EVP_PKEY* key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, data, input.size()) != 1)
    return core::Fail(opensslReason("cannot sign with this key"));
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data, input.size()) != 1)
    return core::Fail(opensslReason("cannot sign with this key"));
  // The first call reports an upper bound; the second sets the real length.
  sig.resize(len);
  ERR_clear_error();
  return sig;
}

}  // namespace

core::Result<std::string> SignJWT(std::string_view pem, std::string_view issuer,
                                  std::chrono::system_clock::time_point now) {
  auto der = firstPEMBlock(pem);
  if (!der) return core::Fail("no PEM block found in provided data");
  auto key = VORL_TRY(parseRSAKey(*der));

  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  nlohmann::ordered_json claims;
  claims["iss"] = std::string(issuer);
  // With now at 1000000 s, iat is 999940 and exp is 1000480. The earlier iat keeps the token valid
  // when this machine's clock runs slightly ahead of GitHub's.
  claims["iat"] = secs - 60;
  claims["exp"] = secs + 480;
  // The signature covers exactly these bytes, so the same string is signed and returned. Invalid
  // UTF-8 in the issuer is replaced instead of making dump throw.
  const std::string input =
      base64URL(R"({"alg":"RS256","typ":"JWT"})") + "." +
      base64URL(claims.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  auto sig = signRS256(key.get(), input);
  if (!sig) return core::Fail(core::Wrap("signing JWT", sig.error()));
  return input + "." + base64URL(*sig);
}

core::Result<std::string> SignJWTFromFile(const std::string& path, std::string_view issuer) {
  auto data = core::ReadFile(path);
  if (!data)
    return core::Fail(
        core::Errorf(data.error(), "reading PEM file {}: {}", core::Quote(path), data.error().message()));
  return SignJWT(*data, issuer);
}

}  // namespace vorl::githubapp
