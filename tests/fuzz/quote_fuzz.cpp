// The quoting helpers carry arbitrary bytes (server-supplied names, remote
// paths). Properties, for any bytes:
// - %q quoting then unquoting gives the bytes back, and unquoting arbitrary
//   text never misbehaves;
// - a shell-quoted text is one word whose value is the original bytes: for a
//   sample, `sh -c 'printf %s <quoted>'` prints exactly them.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/gofmt.h"
#include "fuzz_support.h"
#include "ssh/quote.h"

using vorl::core::Quote;
using vorl::fuzz::Fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string quoted = Quote(in);
  auto back = vorl::core::Unquote(quoted);
  if (!back) Fail("Quote gave {}, which Unquote refuses: {}", quoted, back.error().message());
  if (*back != in) Fail("Unquote(Quote(x)) differs for {}", quoted);
  if (auto u = vorl::core::Unquote(in)) {
    auto again = vorl::core::Unquote(Quote(*u));
    if (!again || *again != *u) Fail("unquoted text {} does not survive quoting", Quote(*u));
  }

  // A shell word cannot hold a NUL byte (nor can an argument or a path).
  if (in.find('\0') == std::string_view::npos && vorl::fuzz::Sampled(in)) {
    std::string word = vorl::ssh::ShellQuote(in);
    auto r = vorl::fuzz::RunProgram({"sh", "-c", "printf %s " + word});
    if (!r.status.Success() || r.out != in)
      Fail("sh read {} as {} ({})", Quote(word), Quote(r.out), r.status.String());
  }
  return 0;
}
