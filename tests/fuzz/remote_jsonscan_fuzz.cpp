// The textual JSON scan reads `tailscale` output from the host being
// provisioned. Input: the first byte gives the key's length, the key
// follows, the rest is the document. Properties: the value found holds no
// double quote and is a piece of the document; and a document that starts
// with the key and a plain string value gives that value back.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/gofmt.h"
#include "core/strings.h"
#include "fuzz_support.h"
#include "remote/detect.h"

using vorl::core::Quote;
using vorl::fuzz::Fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t klen = std::min<size_t>(data[0] % 16, in.size());
  const std::string_view key = in.substr(0, klen);
  const std::string_view doc = in.substr(klen);

  const std::string v = vorl::remote::extractJSONString(doc, key);
  if (v.find('"') != std::string::npos) Fail("value {} holds a quote", Quote(v));
  if (!v.empty() && doc.find(v) == std::string_view::npos) Fail("value {} is not in the document", Quote(v));

  if (key.find('"') == std::string_view::npos) {
    const std::string_view value = doc.substr(0, doc.find('"'));
    const std::string built = "{\"" + std::string(key) + "\" :\t\"" + std::string(value) + "\", \"x\": 1}";
    std::string want(vorl::core::TrimSpace(value));
    if (want.ends_with('.')) want.pop_back();
    const std::string got = vorl::remote::extractJSONString(built, key);
    if (got != want)
      Fail("{} with key {} gave {}, want {}", Quote(built), Quote(key), Quote(got), Quote(want));
  }
  return 0;
}
