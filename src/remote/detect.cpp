/*
 * Finds out what a remote host is and what it runs by sending commands through an
 * ssh::RemoteRunner and reading exit codes or output. DetectOS, DetectPublicIPs and
 * DetectTailscale hand their output to parsers that work on plain text and need no connection.
 * DetectOS, DetectPublicIPs and DetectInternet report a failed command as an error, while the
 * other probes fold it into false or empty values. The overloads at the end forward to the same
 * probes with one shared background context.
 */
#include "remote/detect.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <map>

#include "core/strings.h"
#include "remote/run_step.h"

namespace vorl::remote {
namespace {

// Shared by the overloads without a context. It is a namespace-scope object, so it may not be
// built yet if one of them is called from another file's static initializer.
const core::Context kBackground = core::Context::Background();

// A decimal integer as a whole, with an optional sign; 0 when it is not one
// or does not fit.
int atoiOrZero(std::string_view s) {
  // std::from_chars accepts a leading "-" but not a "+", so the plus is removed by hand. Without
  // the second test "+-5" would then pass as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return 0;
  }
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Comparing end with the end of the text rejects trailing characters: "24abc" gives 0, not 24.
  // An overflow such as "99999999999" is reported through ec.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

}  // namespace

// ---- Tables -----------------------------------------------------------------------

const std::vector<IncusBaseImage>& IncusBaseImages() {
  // Built on the first call and kept for the rest of the program, so callers may hold on to the
  // returned reference.
  static const std::vector<IncusBaseImage> images = {
      {"ubuntu:24.04", "images:ubuntu/24.04", "Ubuntu 24.04 LTS (Noble Numbat)"},
      {"ubuntu:22.04", "images:ubuntu/22.04", "Ubuntu 22.04 LTS (Jammy Jellyfish)"},
  };
  return images;
}

core::Result<IPv4Net> ParseCIDR(std::string_view cidr) {
  auto [addr, bits, found] = core::Cut(cidr, "/");
  in_addr a{};
  const std::string addrText(addr);
  // Stays -1, and so is rejected below, unless the whole suffix parses: no slash, "/", "/8x" and
  // "/123" all end there. "/-1" does parse, and is caught by the range check instead.
  int n = -1;
  if (found && !bits.empty() && bits.size() <= 2) {
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n, 10);
    if (ec != std::errc() || end != bits.data() + bits.size()) n = -1;
  }
  if (n < 0 || n > 32 || inet_pton(AF_INET, addrText.c_str(), &a) != 1)
    return core::Fail(core::NewError("invalid CIDR address: {}", cidr));
  IPv4Net net;
  net.CIDR = std::string(cidr);
  // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask directly. For /12 the shift is
  // 20, which gives 0xFFF00000.
  net.Mask = n == 0 ? 0 : ~uint32_t{0} << (32 - n);
  net.Network = ntohl(a.s_addr) & net.Mask;
  return net;
}

const std::vector<IPv4Net>& PrivateRanges() {
  // Parsed once; the texts are constants, so a failure is a programming error.
  static const std::vector<IPv4Net> ranges = [] {
    std::vector<IPv4Net> out;
    for (const char* cidr :
         {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16"})
      out.push_back(ParseCIDR(cidr).value());
    return out;
  }();
  return ranges;
}

// ---- Parsers ------------------------------------------------------------------------

OSInfo parseOSRelease(std::string_view text) {
  // A key that occurs twice keeps its last value. The std::less<> comparator lets find take a
  // string_view without building a string.
  std::map<std::string, std::string, std::less<>> values;
  for (const auto& line : core::Split(text, "\n")) {
    auto [key, value, found] = core::Cut(line, "=");
    if (!found) continue;
    values[std::string(key)] = std::string(core::Trim(value, "\""));
  }
  auto get = [&](std::string_view k) {
    auto it = values.find(k);
    return it == values.end() ? std::string() : it->second;
  };
  OSInfo info;
  info.ID = get("ID");
  info.VersionID = get("VERSION_ID");
  info.PrettyName = get("PRETTY_NAME");
  // "24.04" gives Major 24 and Minor 4. With "12" there is no dot, so Minor keeps its default; a
  // missing VERSION_ID gives Major 0.
  auto [major, minor, hasMinor] = core::Cut(info.VersionID, ".");
  info.Major = atoiOrZero(major);
  if (hasMinor) info.Minor = atoiOrZero(minor);
  return info;
}

// Text that is not an address also returns true, which makes parsePublicIPs leave it out. An IPv6
// address is compared with the ranges only when it is IPv4-mapped; otherwise the result is false.
bool isPrivateIP(std::string_view text) {
  // inet_pton needs a terminated string and stops at none of our bytes: a
  // NUL inside the text would cut it short, so such text is not an address.
  if (text.find('\0') != std::string_view::npos) return true;
  const std::string s(text);
  uint32_t v4 = 0;
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    v4 = ntohl(a4.s_addr);
  } else if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    static const unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a6.s6_addr, mappedPrefix, sizeof mappedPrefix) != 0) return false;
    // Copied bytewise because s6_addr is a byte array; the bytes are in network order until ntohl
    // turns them.
    std::memcpy(&v4, a6.s6_addr + 12, 4);
    v4 = ntohl(v4);
  } else {
    return true;
  }
  for (const auto& net : PrivateRanges())
    if (net.Contains(v4)) return true;
  return false;
}

std::vector<std::string> parsePublicIPs(std::string_view output) {
  std::vector<std::string> out;
  for (const auto& raw : core::Split(output, "\n")) {
    std::string_view line = core::TrimSpace(raw);
    // The space after "inet" matters: it keeps "inet6" lines out.
    if (!line.starts_with("inet ")) continue;
    auto fields = core::Fields(line);
    if (fields.size() < 2) continue;
    std::string addr(core::Cut(fields[1], "/").before);
    if (!isPrivateIP(addr)) out.push_back(std::move(addr));
  }
  return out;
}

// A text search, not a JSON parser: it takes the first occurrence of the quoted key at whatever
// depth, and the value ends at the next quote, with escapes left undecoded. A value that is not a
// string, or a line break around the colon, gives "". One trailing dot is dropped, so a DNSName of
// "node.example." becomes "node.example".
std::string extractJSONString(std::string_view data, std::string_view key) {
  const std::string needle = fmt::format("\"{}\"", key);
  size_t i = data.find(needle);
  if (i == std::string_view::npos) return "";
  i += needle.size();
  auto skipBlanks = [&] {
    while (i < data.size() && (data[i] == ' ' || data[i] == '\t')) ++i;
  };
  skipBlanks();
  if (i >= data.size() || data[i] != ':') return "";
  ++i;
  skipBlanks();
  if (i >= data.size() || data[i] != '"') return "";
  ++i;
  size_t end = data.find('"', i);
  if (end == std::string_view::npos) return "";
  std::string_view value = core::TrimSpace(data.substr(i, end - i));
  return std::string(core::TrimSuffix(value, "."));
}

// Accepts the compact and the indented way of printing the same pair; other spacing does not
// match.
bool isTailscaleRunning(std::string_view status) {
  return status.find("\"BackendState\":\"Running\"") != std::string_view::npos ||
         status.find("\"BackendState\": \"Running\"") != std::string_view::npos;
}

// ---- Probes ------------------------------------------------------------------------

core::Result<OSInfo> DetectOS(const core::Context& ctx, const ssh::RemoteRunner& r) {
  auto text = VORL_TRY_CTX(r.ReadFile(ctx, "/etc/os-release"), "reading /etc/os-release");
  return parseOSRelease(text);
}

PackageInfo DetectPackages(const core::Context& ctx, const ssh::RemoteRunner& r) {
  PackageInfo p;
  p.Git = Check(ctx, r, "which git");
  p.Curl = Check(ctx, r, "which curl");
  p.Incus = Check(ctx, r, "which incus");
  p.UFW = Check(ctx, r, "which ufw");
  p.Caddy = Check(ctx, r, "which caddy");
  p.Tailscale = Check(ctx, r, "which tailscale");
  // Runs node instead of only locating it, so Node is true only when the binary starts, and the
  // same call supplies the version.
  if (auto node = r.Run(ctx, "node --version"); node && node->ExitCode == 0) {
    p.Node = true;
    p.NodeVersion = std::string(core::TrimSpace(node->Stdout));
  }
  return p;
}

ServiceInfo DetectServices(const core::Context& ctx, const ssh::RemoteRunner& r) {
  ServiceInfo s;
  // With -f curl fails on HTTP status 400 and above, so a platform that answers with an error page
  // counts as not running.
  s.PlatformRunning = Check(
      ctx, r, fmt::format("curl -sf -o /dev/null http://localhost:{}/ 2>/dev/null", kPlatformLocalPort));
  s.IncusActive = Check(ctx, r, "systemctl is-active incus");
  s.TailscaledActive = Check(ctx, r, "systemctl is-active tailscaled");
  s.CaddyActive = Check(ctx, r, "systemctl is-active caddy");
  // ufw needs root to show its status. "Status: inactive" does not contain the searched text, so
  // it reads as false.
  s.UFWActive = CheckSudo(ctx, r, "ufw status | grep -q 'Status: active'");
  return s;
}

core::Result<std::vector<std::string>> DetectPublicIPs(const core::Context& ctx, const ssh::RemoteRunner& r) {
  auto out = VORL_TRY_CTX(r.Run(ctx, "ip -4 addr show scope global"), "detecting public IPs");
  if (out.ExitCode != 0) return core::Fail(core::NewError("ip addr returned exit code {}", out.ExitCode));
  // Global scope still includes private LAN addresses, which the parser removes. A host with only
  // such addresses gives an empty list, not an error.
  return parsePublicIPs(out.Stdout);
}

core::Result<std::optional<TailscaleInfo>> DetectTailscale(const core::Context& ctx,
                                                           const ssh::RemoteRunner& r) {
  // An empty optional means not installed; an installed but logged-out node gives a filled one
  // with Connected false.
  if (!Check(ctx, r, "which tailscale")) return std::optional<TailscaleInfo>();
  TailscaleInfo info;
  const std::string statusCmd = "tailscale status --json 2>/dev/null";
  std::string status;
  // Tried without sudo first, and sudo is used only if that fails. If neither run gives output,
  // status stays empty, so FQDN is empty and Connected false.
  auto plain = r.Run(ctx, statusCmd);
  if (plain && plain->ExitCode == 0) {
    status = plain->Stdout;
  } else if (auto su = RunSudo(ctx, r, statusCmd)) {
    status = su->Stdout;
  }
  info.FQDN = extractJSONString(status, "DNSName");
  // The status command prints a document while logged out or starting too:
  // connected means the node runs and has its name.
  info.Connected = isTailscaleRunning(status) && !info.FQDN.empty();

  // Optional detail: if the command fails or names no operator, Operator is left empty and the
  // rest of info is still returned.
  if (auto prefs = RunSudo(ctx, r, "tailscale debug prefs 2>/dev/null"); prefs && prefs->ExitCode == 0)
    info.Operator = extractJSONString(prefs->Stdout, "OperatorUser");
  return info;
}

core::Status DetectInternet(const core::Context& ctx, const ssh::RemoteRunner& r) {
  // Failing to run the command and the command itself failing are kept apart: only a nonzero exit
  // code is reported as missing connectivity.
  auto out = VORL_TRY_CTX(r.Run(ctx, kInternetCheckCommand), "checking internet connectivity");
  if (out.ExitCode != 0)
    return core::Fail(
        core::NewError("no internet connectivity — the host cannot reach {}. Check DNS and firewall settings",
                       kInternetProbeHost));
  return core::Ok();
}

// An empty result means unknown: a failed run, a nonzero exit code and blank output look alike to
// the caller.
std::string DetectHostname(const core::Context& ctx, const ssh::RemoteRunner& r) {
  auto out = r.Run(ctx, "hostname");
  if (!out || out->ExitCode != 0) return "";
  return std::string(core::TrimSpace(out->Stdout));
}

bool DetectLivepatch(const core::Context& ctx, const ssh::RemoteRunner& r) {
  // Either source is enough, and the second is asked only when the snap is not found.
  if (Check(ctx, r, "snap list canonical-livepatch 2>/dev/null")) return true;
  return Check(ctx, r, "pro status 2>/dev/null | grep -q 'livepatch.*enabled'");
}

bool DetectSSHSocket(const core::Context& ctx, const ssh::RemoteRunner& r) {
  // Tells whether the unit file is installed, not whether the socket is enabled or active. The
  // pipeline's exit code is that of grep.
  return Check(ctx, r, "systemctl list-unit-files ssh.socket 2>/dev/null | grep -q ssh.socket");
}

// ---- Context-less spellings -------------------------------------------------------------

core::Result<OSInfo> DetectOS(const ssh::RemoteRunner& r) { return DetectOS(kBackground, r); }
// Like its neighbours it only passes kBackground on, so a change to a probe belongs in the
// overload that takes a context.
PackageInfo DetectPackages(const ssh::RemoteRunner& r) { return DetectPackages(kBackground, r); }
ServiceInfo DetectServices(const ssh::RemoteRunner& r) { return DetectServices(kBackground, r); }
core::Result<std::vector<std::string>> DetectPublicIPs(const ssh::RemoteRunner& r) {
  return DetectPublicIPs(kBackground, r);
}
core::Result<std::optional<TailscaleInfo>> DetectTailscale(const ssh::RemoteRunner& r) {
  return DetectTailscale(kBackground, r);
}
core::Status DetectInternet(const ssh::RemoteRunner& r) { return DetectInternet(kBackground, r); }
std::string DetectHostname(const ssh::RemoteRunner& r) { return DetectHostname(kBackground, r); }
bool DetectLivepatch(const ssh::RemoteRunner& r) { return DetectLivepatch(kBackground, r); }
bool DetectSSHSocket(const ssh::RemoteRunner& r) { return DetectSSHSocket(kBackground, r); }

}  // namespace vorl::remote
