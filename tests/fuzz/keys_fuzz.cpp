// Terminal input is untrusted bytes (a paste, a hostile program's output
// echoed back, a line-noise modem). Properties, for any bytes:
// - the decoder never reads out of bounds or overflows (the sanitizers);
// - the bytes cut into pieces anywhere give the same keys as the whole.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "tui/keys.h"

namespace {

using vorl::tui::Key;
using vorl::tui::KeyDecoder;

std::vector<Key> decode(const std::vector<std::string_view>& pieces) {
  KeyDecoder d;
  std::vector<Key> keys;
  for (auto piece : pieces) {
    auto got = d.Feed(piece);
    keys.insert(keys.end(), got.begin(), got.end());
  }
  auto rest = d.Flush();
  keys.insert(keys.end(), rest.begin(), rest.end());
  if (d.Pending()) vorl::fuzz::Fail("bytes left after Flush");
  return keys;
}

std::string names(const std::vector<Key>& keys) {
  std::string out;
  for (const auto& k : keys) out += k.String() + " ";
  return out;
}

void sameAsWhole(const std::vector<Key>& whole, const std::vector<std::string_view>& pieces,
                 const char* how) {
  auto got = decode(pieces);
  if (got != whole) vorl::fuzz::Fail("{} gave [{}], the whole gave [{}]", how, names(got), names(whole));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto whole = decode({in});

  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
  sameAsWhole(whole, bytes, "byte by byte");

  // Every cut of a short input; a few spread over a long one.
  size_t step = in.size() <= 64 ? 1 : in.size() / 16;
  for (size_t cut = 1; cut < in.size(); cut += step)
    sameAsWhole(whole, {in.substr(0, cut), in.substr(cut)}, "two pieces");
  return 0;
}
