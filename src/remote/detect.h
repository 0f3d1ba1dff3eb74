// What the server install and CI-runner commands learn about a host before
// they change anything: operating system, tools, services, public
// addresses, Tailscale, internet reachability, host name, live patching and
// socket-activated OpenSSH. Also the two fixed tables the engine shares: the
// private address ranges and the base images offered for vorls.
//
// Probes that fail to run count as "absent"/"false"; only DetectOS,
// DetectPublicIPs and DetectInternet report errors. The parsers of remote
// output (parseOSRelease, parsePublicIPs, extractJSONString) accept any
// bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "ssh/remote_runner.h"

namespace vorl::remote {

struct OSInfo {
  std::string ID{};          ///< os-release ID ("ubuntu")
  std::string VersionID{};   ///< VERSION_ID ("24.04")
  std::string PrettyName{};  ///< PRETTY_NAME
  int Major = 0;
  int Minor = 0;
  bool operator==(const OSInfo&) const = default;
};

struct PackageInfo {
  bool Git = false;
  bool Curl = false;
  bool Incus = false;
  bool Node = false;
  std::string NodeVersion{};  ///< what `node --version` printed, trimmed ("v22.11.0")
  bool Tailscale = false;
  bool Caddy = false;
  bool UFW = false;
  bool operator==(const PackageInfo&) const = default;
};

struct ServiceInfo {
  bool PlatformRunning = false;  ///< the platform answers on its local port
  bool IncusActive = false;
  bool TailscaledActive = false;
  bool CaddyActive = false;
  bool UFWActive = false;
  bool operator==(const ServiceInfo&) const = default;
};

struct TailscaleInfo {
  std::string FQDN{};  ///< MagicDNS name, without the trailing dot
  bool Connected = false;
  std::string Operator{};  ///< the Tailscale operator user
  bool operator==(const TailscaleInfo&) const = default;
};

/// The platform's local HTTP port on the server.
inline constexpr int kPlatformLocalPort = 31225;
/// The host DetectInternet tries to reach.
inline constexpr const char* kInternetProbeHost = "github.com";

// ---- Tables -----------------------------------------------------------------------

struct IncusBaseImage {
  std::string Alias{};   ///< local image alias used for vorls ("ubuntu:24.04")
  std::string Remote{};  ///< image copied from the images: remote
  std::string Label{};   ///< shown to the user
};
/// The base images offered, in order; the wizards choose the first.
const std::vector<IncusBaseImage>& IncusBaseImages();

/// One IPv4 network of the private-range table.
struct IPv4Net {
  std::string CIDR{};
  uint32_t Network = 0;  ///< host byte order
  uint32_t Mask = 0;
  bool Contains(uint32_t addr) const { return (addr & Mask) == Network; }
};
/// 10/8, 172.16/12, 192.168/16, 127/8 and 169.254/16, in this order.
const std::vector<IPv4Net>& PrivateRanges();
/// Parses "a.b.c.d/n" (network bits outside the mask are cleared).
core::Result<IPv4Net> ParseCIDR(std::string_view cidr);

// ---- Parsers of remote output ---------------------------------------------------------

/// os-release text: KEY=value lines, split at the first "=", surrounding
/// double quotes removed, later lines winning; Major.Minor from VERSION_ID
/// (0 where a part does not parse).
OSInfo parseOSRelease(std::string_view text);
/// True for text that is not an IP address, and for addresses in a private
/// range (IPv4-mapped IPv6 addresses compared as IPv4).
bool isPrivateIP(std::string_view text);
/// The public IPv4 addresses of `ip -4 addr show` output, in output order.
std::vector<std::string> parsePublicIPs(std::string_view ipAddrOutput);
/// The string value of the first "key" in a JSON text, by a textual scan
/// (no escapes, no nesting): `"key" : "value"`, trimmed, one trailing "."
/// removed. Empty when the shape is not found.
std::string extractJSONString(std::string_view data, std::string_view key);
/// Whether `tailscale status --json` output says the node is running:
/// "BackendState" is "Running", compact or with a space after the colon.
bool isTailscaleRunning(std::string_view status);

// ---- Probes ------------------------------------------------------------------------
// Each spelling without a context runs under a background context.

/// Reads /etc/os-release; "reading /etc/os-release: ..." on failure.
core::Result<OSInfo> DetectOS(const core::Context& ctx, const ssh::RemoteRunner& r);
core::Result<OSInfo> DetectOS(const ssh::RemoteRunner& r);

PackageInfo DetectPackages(const core::Context& ctx, const ssh::RemoteRunner& r);
PackageInfo DetectPackages(const ssh::RemoteRunner& r);

ServiceInfo DetectServices(const core::Context& ctx, const ssh::RemoteRunner& r);
ServiceInfo DetectServices(const ssh::RemoteRunner& r);

/// The host's global IPv4 addresses outside the private ranges.
core::Result<std::vector<std::string>> DetectPublicIPs(const core::Context& ctx, const ssh::RemoteRunner& r);
core::Result<std::vector<std::string>> DetectPublicIPs(const ssh::RemoteRunner& r);

/// Nothing when tailscale is not installed; never an error.
core::Result<std::optional<TailscaleInfo>> DetectTailscale(const core::Context& ctx,
                                                           const ssh::RemoteRunner& r);
core::Result<std::optional<TailscaleInfo>> DetectTailscale(const ssh::RemoteRunner& r);

/// Whether the host reaches GitHub over HTTPS (curl, else wget, else bash's
/// /dev/tcp).
core::Status DetectInternet(const core::Context& ctx, const ssh::RemoteRunner& r);
core::Status DetectInternet(const ssh::RemoteRunner& r);

/// The host name, or empty when `hostname` fails.
std::string DetectHostname(const core::Context& ctx, const ssh::RemoteRunner& r);
std::string DetectHostname(const ssh::RemoteRunner& r);

/// Canonical Livepatch is installed as a snap or enabled through Ubuntu Pro.
bool DetectLivepatch(const core::Context& ctx, const ssh::RemoteRunner& r);
bool DetectLivepatch(const ssh::RemoteRunner& r);

/// OpenSSH is socket-activated (ssh.socket exists).
bool DetectSSHSocket(const core::Context& ctx, const ssh::RemoteRunner& r);
bool DetectSSHSocket(const ssh::RemoteRunner& r);

// The exact commands the probes run, for the steps that repeat one.
inline constexpr const char* kInternetCheckCommand =
    "if command -v curl >/dev/null 2>&1; then curl -sfI --connect-timeout 5 --max-time 10 https://github.com "
    ">/dev/null; elif command -v wget >/dev/null 2>&1; then wget -q --spider --timeout=10 "
    "https://github.com; "
    "else bash -c 'exec 3<>/dev/tcp/github.com/443' 2>/dev/null; fi";

}  // namespace vorl::remote
