// `ip addr` output comes from the host being provisioned. Properties, for any
// bytes: every address kept is a piece of the input that parses as an IP
// address outside the private ranges, with no prefix length or blank left;
// and isPrivateIP of the raw input never misbehaves and agrees with a
// direct check of the private IPv4 ranges.
#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/gofmt.h"
#include "fuzz_support.h"
#include "remote/detect.h"

using vorl::core::Quote;
using vorl::fuzz::Fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& addr : vorl::remote::parsePublicIPs(in)) {
    if (addr.empty() || addr.find_first_of("/ \t\r\n") != std::string::npos)
      Fail("kept {} from {}", Quote(addr), Quote(in));
    if (in.find(addr) == std::string_view::npos) Fail("kept {}, which is not in the input", Quote(addr));
    if (vorl::remote::isPrivateIP(addr)) Fail("kept the private or invalid address {}", Quote(addr));
  }

  const bool priv = vorl::remote::isPrivateIP(in);
  if (in.find('\0') == std::string_view::npos) {
    const std::string s(in);
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) == 1) {
      const uint32_t v = ntohl(a.s_addr);
      const bool want = (v >> 24) == 10 || (v >> 20) == 0xac1 || (v >> 16) == 0xc0a8 || (v >> 24) == 127 ||
                        (v >> 16) == 0xa9fe;
      if (priv != want) Fail("isPrivateIP({}) = {}", Quote(in), priv);
    }
  }
  return 0;
}
