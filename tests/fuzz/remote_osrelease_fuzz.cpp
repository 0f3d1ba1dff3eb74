// os-release text comes from the host being provisioned. Properties, for
// any bytes: the three values are pieces of one line of the input with no
// surrounding double quotes, and Major/Minor agree with VERSION_ID.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/gofmt.h"
#include "fuzz_support.h"
#include "remote/detect.h"

using vorl::core::Quote;
using vorl::fuzz::Fail;

namespace {

void checkValue(std::string_view in, const std::string& v, const char* what) {
  if (v.find('\n') != std::string::npos) Fail("{} {} spans lines", what, Quote(v));
  if (!v.empty() && (v.front() == '"' || v.back() == '"')) Fail("{} {} keeps a quote", what, Quote(v));
  if (!v.empty() && in.find(v) == std::string_view::npos) Fail("{} {} is not in the input", what, Quote(v));
}

int digits(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() ? v : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto info = vorl::remote::parseOSRelease(in);
  checkValue(in, info.ID, "ID");
  checkValue(in, info.VersionID, "VERSION_ID");
  checkValue(in, info.PrettyName, "PRETTY_NAME");
  // For plain digit parts the numbers must be exactly what they say.
  const std::string_view v = info.VersionID;
  const size_t dot = v.find('.');
  const std::string_view major = v.substr(0, dot);
  if (!major.empty() && major.find_first_not_of("0123456789") == std::string_view::npos && major.size() < 9 &&
      info.Major != digits(major))
    Fail("VERSION_ID {} gave major {}", Quote(info.VersionID), info.Major);
  if (dot == std::string_view::npos && info.Minor != 0)
    Fail("VERSION_ID {} without a dot gave minor {}", Quote(info.VersionID), info.Minor);
  return 0;
}
