// The container engine and the network every vorl shares: the engine's
// package and initialisation, the kernel's bridged-traffic settings, the
// private bridge, the profile that attaches each vorl to it with
// address-spoofing filters, and the base images vorls are created from.
//
// Fixed network design (the firewall steps build on it): bridge vorlbr0 on
// 10.0.4.0/24 with the host at 10.0.4.1 as gateway, DNS and DHCP server; no
// NAT by the engine (the firewall forwards); no IPv6 on the bridge and no
// router advertisements accepted there; the bridge's dnsmasq does DHCP only
// and points vorls at 10.0.4.1 for DNS.
//
// Every step is idempotent: a second run on the same host only reads, and
// writes a file only when its content differs. Files are replaced whole
// (WriteRootFile), so a step cut short never leaves one half-written.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "remote/detect.h"
#include "remote/logger.h"
#include "ssh/lines.h"
#include "ssh/remote_runner.h"

namespace vorl::steps {

inline constexpr const char* kBridgeName = "vorlbr0";
inline constexpr const char* kBridgeAddress = "10.0.4.1/24";
inline constexpr const char* kProfileName = "vorl";
/// Loads br_netfilter at boot.
inline constexpr const char* kModulesConfPath = "/etc/modules-load.d/vorl.conf";
/// Every kernel setting the install relies on, applied at boot (the
/// bridge's own keys when the bridge appears).
inline constexpr const char* kSysctlConfPath = "/etc/sysctl.d/99-vorl.conf";

/// An image present on the host: the alias it was asked for under and its
/// 64-hex-digit fingerprint.
struct ImageFingerprint {
  std::string Alias{};
  std::string Fingerprint{};
  bool operator==(const ImageFingerprint&) const = default;
};

/// The filters of the profile's NIC, in order, each with the value "true".
const std::vector<std::pair<std::string, std::string>>& NicSecuritySettings();

/// The content of kModulesConfPath.
std::string ModulesConfig();
/// The content of kSysctlConfPath: a header line, the forwarding and bridge
/// filtering settings, the bridge's route_localnet and, when the host has
/// IPv6 at all, the bridge's accept_ra.
std::string SysctlConfig(bool ipv6);

/// Installs the engine when it is missing (package output to `onLine`),
/// makes sure its socket runs, and initialises it with a "default" storage
/// pool and a root disk in the default profile, each only when missing.
core::Status InstallIncus(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                          const ssh::LineFunc& onLine);

/// Loads br_netfilter unless it is active already, and makes sure it is
/// loaded at boot.
core::Status SetupBrNetfilter(const core::Context& ctx, const ssh::RemoteRunner& r,
                              const remote::Logger& log);

/// Turns on forwarding and bridge filtering, and makes sure kSysctlConfPath
/// holds every setting the install relies on.
core::Status SetupSysctl(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log);

/// Creates the bridge, or checks an existing one (warning about a different
/// address or NAT, correcting the DNS mode), then sets its dnsmasq options
/// and its interface settings, and checks they persist.
core::Status SetupIncusNetwork(const core::Context& ctx, const ssh::RemoteRunner& r,
                               const remote::Logger& log);

/// Creates the vorl profile with its NIC on the bridge, or puts an existing
/// profile's NIC filters back where they drifted.
core::Status SetupIncusProfile(const core::Context& ctx, const ssh::RemoteRunner& r,
                               const remote::Logger& log);

/// Makes each image present under its alias (downloading it, output to
/// `onLine`, when it is found neither under the alias nor under the older
/// dash form of the alias) and returns the fingerprints in input order, each
/// under the alias it was asked for.
core::Result<std::vector<ImageFingerprint>> DownloadIncusImages(
    const core::Context& ctx, const ssh::RemoteRunner& r, const std::vector<remote::IncusBaseImage>& images,
    const remote::Logger& log, const ssh::LineFunc& onLine);

/// The command that prints the fingerprint of the one image carrying
/// `alias` (nothing when none or several do).
std::string ImageFingerprintCommand(std::string_view alias);

}  // namespace vorl::steps
