// The managed SSH file read back from disk is untrusted text (hand edits,
// older versions, a corrupt write). Properties, for any text:
// - every entry read passes the same checks as a new one;
// - rendering what was read and reading it again gives the same entries,
//   with nothing dropped, and rendering is stable;
// - for a sample, OpenSSH accepts the rendered file (`ssh -G -F`).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/gofmt.h"
#include "fuzz_support.h"
#include "sshconfig/sshconfig.h"

namespace {

using vorl::core::Quote;
using vorl::fuzz::Fail;
namespace sc = vorl::sshconfig;

// Paths as the real ones look, one with a quote to exercise the quoted form.
constexpr std::string_view kIdentity = "/home/u/.config/vorl/vorl_identity.pub";
constexpr std::string_view kKnownHosts = "/home/u/.config/we\"ird/ssh_known_hosts";

void sshAccepts(const std::string& rendered, const sc::VorlEntries& entries) {
  std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/vorl-fuzz-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) Fail("mkstemp failed");
  if (::write(fd, rendered.data(), rendered.size()) != static_cast<ssize_t>(rendered.size()))
    Fail("write failed");
  ::close(fd);
  const auto& first = entries.begin()->second;
  for (const std::string& host : {"vorl-" + first.VorlName, "vorl-gw-" + first.PlatformHost}) {
    auto r = vorl::fuzz::RunProgram({"ssh", "-G", "-F", path, host});
    if (!r.status.Success()) {
      ::unlink(path.c_str());
      Fail("ssh -G {} refused the rendered file ({}):\n{}\n{}", host, r.status.String(), r.out, rendered);
    }
  }
  ::unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  sc::VorlEntries first = sc::parseVorlEntries(text);
  for (const auto& [name, e] : first) {
    if (name != e.VorlName) Fail("entry {} stored under {}", Quote(e.VorlName), Quote(name));
    if (!sc::validateValue("vorl name", e.VorlName) || !sc::validateValue("platform host", e.PlatformHost) ||
        !sc::validateValue("container address", e.ContainerIp))
      Fail("invalid entry read: {} {} {}", Quote(e.VorlName), Quote(e.PlatformHost), Quote(e.ContainerIp));
  }
  std::string rendered = sc::buildVorlConfig(first, kIdentity, kKnownHosts);
  std::vector<std::string> dropped;
  sc::VorlEntries second = sc::parseVorlEntries(rendered, &dropped);
  if (!dropped.empty()) Fail("rendered entry dropped on reading: {}", dropped.front());
  if (second != first) Fail("entries changed through render and parse:\n{}", rendered);
  if (sc::buildVorlConfig(second, kIdentity, kKnownHosts) != rendered) Fail("rendering is not stable");
  if (!first.empty() && vorl::fuzz::Sampled(text)) sshAccepts(rendered, first);
  return 0;
}
