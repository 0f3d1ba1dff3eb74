#include "steps/incus.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "core/gofmt.h"
#include "core/strings.h"
#include "remote/run_step.h"
#include "ssh/quote.h"
#include "steps/common.h"

namespace vorl::steps {
namespace {

// dpkg asks about changed configuration files on its own, whatever debconf's
// frontend: keep the existing file without asking so nothing stops the run.
constexpr const char* kInstallIncusCommand =
    "DEBIAN_FRONTEND=noninteractive apt-get install -y -o Dpkg::Options::=--force-confdef "
    "-o Dpkg::Options::=--force-confold incus";

constexpr const char* kRouteLocalnetKey = "net.ipv4.conf.vorlbr0.route_localnet";
constexpr const char* kAcceptRaKey = "net.ipv6.conf.vorlbr0.accept_ra";
constexpr const char* kRawDnsmasq = "port=0\ndhcp-option=6,10.0.4.1";

// The forwarding and bridge filtering settings, in the order they are applied.
struct Setting {
  const char* key;
  const char* value;
};
constexpr std::array<Setting, 3> kSysctlSettings = {{
    {"net.ipv4.ip_forward", "1"},
    {"net.bridge.bridge-nf-call-iptables", "1"},
    {"net.bridge.bridge-nf-call-ip6tables", "1"},
}};

// The trimmed standard output of a root command; empty when it could not be
// run or exited with non-zero.
std::string sudoOutput(const core::Context& ctx, const ssh::RemoteRunner& r, const std::string& command) {
  auto out = remote::RunSudo(ctx, r, command);
  if (!out || out->ExitCode != 0) return "";
  return std::string(core::TrimSpace(out->Stdout));
}

// Writes the whole sysctl file, whatever the live values: the bridge's keys
// are only applied at boot (when the bridge appears) if they are in it.
core::Status persistSysctl(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log) {
  auto ipv6 = r.Run(ctx, "test -d /proc/sys/net/ipv6");
  const bool hasIpv6 = ipv6 && ipv6->ExitCode == 0;
  VORL_CHECK_CTX(EnsureRootFile(ctx, r, log, "Persist sysctl", kSysctlConfPath, SysctlConfig(hasIpv6), 0644),
                 "writing sysctl config");
  return {};
}

// ---- Network --------------------------------------------------------------------

core::Status setRawDnsmasq(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log) {
  if (sudoOutput(ctx, r, "incus network get vorlbr0 raw.dnsmasq") == kRawDnsmasq) return {};
  log.Info("Fixing vorlbr0 raw.dnsmasq");
  return Must(ctx, r, log, "Set raw.dnsmasq",
              "incus network set vorlbr0 raw.dnsmasq \"$(printf 'port=0\\ndhcp-option=6,10.0.4.1')\"",
              {.sudo = true}, "setting vorlbr0 raw.dnsmasq");
}

core::Status setRouteLocalnet(const core::Context& ctx, const ssh::RemoteRunner& r,
                              const remote::Logger& log) {
  if (sudoOutput(ctx, r, fmt::format("sysctl -n {}", kRouteLocalnetKey)) == "1") return {};
  return Must(ctx, r, log, fmt::format("sysctl {}=1", kRouteLocalnetKey),
              fmt::format("sysctl -w {}=1", kRouteLocalnetKey), {.sudo = true},
              fmt::format("applying sysctl {}=1", kRouteLocalnetKey));
}

// Does nothing on a host without IPv6 (the key cannot be read).
core::Status disableIpv6Ra(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log) {
  const std::string v = sudoOutput(ctx, r, fmt::format("sysctl -n {}", kAcceptRaKey));
  if (v.empty() || v == "0") return {};
  return Must(ctx, r, log, fmt::format("sysctl {}=0", kAcceptRaKey),
              fmt::format("sysctl -w {}=0", kAcceptRaKey), {.sudo = true},
              fmt::format("applying sysctl {}=0", kAcceptRaKey));
}

core::Status configureBridge(const core::Context& ctx, const ssh::RemoteRunner& r,
                             const remote::Logger& log) {
  VORL_CHECK(setRawDnsmasq(ctx, r, log));
  VORL_CHECK(setRouteLocalnet(ctx, r, log));
  VORL_CHECK(disableIpv6Ra(ctx, r, log));
  // Checked even when both live values were right already: an earlier run
  // may have set them and lost the file since.
  return persistSysctl(ctx, r, log);
}

// An existing bridge: its address and NAT are the administrator's to change
// (warned about only); the DNS mode the vorls depend on is put back.
core::Status verifyIncusNetwork(const core::Context& ctx, const ssh::RemoteRunner& r,
                                const remote::Logger& log) {
  const std::string addr = sudoOutput(ctx, r, "incus network get vorlbr0 ipv4.address");
  if (addr != kBridgeAddress)
    log.Info("Warning: vorlbr0 ipv4.address is {}, expected {}", addr, kBridgeAddress);
  const std::string nat = sudoOutput(ctx, r, "incus network get vorlbr0 ipv4.nat");
  if (nat != "false") log.Info("Warning: vorlbr0 ipv4.nat is {}, expected false", nat);
  const std::string dns = sudoOutput(ctx, r, "incus network get vorlbr0 dns.mode");
  if (dns != "managed") {
    log.Info("Fixing vorlbr0 dns.mode: {} -> managed", dns);
    VORL_CHECK(Must(ctx, r, log, "Set dns.mode=managed", "incus network set vorlbr0 dns.mode=managed",
                    {.sudo = true}, "setting vorlbr0 dns.mode=managed"));
  }
  return configureBridge(ctx, r, log);
}

// ---- Profile --------------------------------------------------------------------

std::string addNicCommand() {
  std::string cmd = "incus profile device add vorl eth0 nic network=vorlbr0 name=eth0";
  for (const auto& [key, value] : NicSecuritySettings()) cmd += fmt::format(" {}={}", key, value);
  return cmd;
}

core::Status addNic(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log) {
  return Must(ctx, r, log, "Add eth0 to vorl profile", addNicCommand(), {.sudo = true},
              "adding eth0 to vorl profile");
}

// Other devices and settings of the profile are left as they are.
core::Status verifyIncusProfile(const core::Context& ctx, const ssh::RemoteRunner& r,
                                const remote::Logger& log) {
  // A run that stopped between creating the profile and adding its NIC
  // leaves a profile without one; no filter could be set on it.
  if (!remote::CheckSudo(ctx, r, "incus profile device show vorl eth0 > /dev/null 2>&1")) {
    log.Info("vorl profile has no eth0 device, adding it");
    return addNic(ctx, r, log);
  }
  for (const auto& [key, want] : NicSecuritySettings()) {
    const std::string have =
        sudoOutput(ctx, r, fmt::format("incus profile device get vorl eth0 {} 2>/dev/null", key));
    if (have == want) continue;
    log.Info("Fixing vorl profile eth0 {}: {} -> {}", key, core::Quote(have), core::Quote(want));
    VORL_CHECK(Must(ctx, r, log, "Set " + key,
                    fmt::format("incus profile device set vorl eth0 {}={}", key, want), {.sudo = true},
                    fmt::format("setting vorl profile eth0 {}={}", key, want)));
  }
  return {};
}

// ---- Images ---------------------------------------------------------------------

bool isFingerprint(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The fingerprint of the one image carrying `alias`; nullopt when none or
// several do, or the lookup fails.
std::optional<std::string> getImageFingerprint(const core::Context& ctx, const ssh::RemoteRunner& r,
                                               std::string_view alias) {
  auto out = remote::RunSudo(ctx, r, ImageFingerprintCommand(alias));
  if (!out || out->ExitCode != 0) return std::nullopt;
  std::string fp(core::TrimSpace(out->Stdout));
  if (!isFingerprint(fp)) return std::nullopt;
  return fp;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& NicSecuritySettings() {
  static const std::vector<std::pair<std::string, std::string>> settings = {
      {"security.mac_filtering", "true"},
      {"security.ipv4_filtering", "true"},
      {"security.ipv6_filtering", "true"},
  };
  return settings;
}

std::string ModulesConfig() { return "br_netfilter\n"; }

std::string SysctlConfig(bool ipv6) {
  std::string s = "# Vorl Server network settings\n";
  for (const auto& [key, value] : kSysctlSettings) s += fmt::format("{}={}\n", key, value);
  s += fmt::format("{}=1\n", kRouteLocalnetKey);
  if (ipv6) s += fmt::format("{}=0\n", kAcceptRaKey);
  return s;
}

std::string ImageFingerprintCommand(std::string_view alias) {
  // The alias stands in a JSON string inside a jq program that is one
  // single-quoted shell word.
  std::string escaped;
  for (char c : alias) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return fmt::format("incus image list --format json 2>/dev/null | jq -r {} 2>/dev/null",
                     ssh::ShellQuote(fmt::format(
                         ".[] | select(.aliases[]?.name == \"{}\") | .fingerprint // empty", escaped)));
}

core::Status InstallIncus(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                          const ssh::LineFunc& onLine) {
  log.Step("Install Incus");
  auto which = r.Run(ctx, "which incus");
  if (!which || which->ExitCode != 0)
    VORL_CHECK(MustStream(ctx, r, log, "Install Incus", kInstallIncusCommand, {.sudo = true}, onLine,
                          "installing Incus"));

  if (remote::CheckSudo(ctx, r, "systemctl is-active --quiet incus.socket")) {
    log.Info("Incus socket already running");
  } else {
    VORL_CHECK(Must(ctx, r, log, "Start Incus socket", "systemctl start incus.socket", {.sudo = true},
                    "starting Incus socket"));
  }

  // Initialised means a pool named exactly "default" (the first CSV field)
  // and the default profile's root disk on it; a run that stopped after
  // creating the pool still gets its root disk.
  constexpr const char* kHasRootDisk = "incus profile device show default root > /dev/null 2>&1";
  if (remote::CheckSudo(ctx, r, "incus storage list --format csv | grep -q '^default,'") &&
      remote::CheckSudo(ctx, r, kHasRootDisk)) {
    log.Info("Incus already installed and initialized");
    return {};
  }

  if (remote::CheckSudo(ctx, r, "incus info > /dev/null 2>&1")) {
    log.Info("Incus already initialized");
  } else {
    VORL_CHECK(Must(ctx, r, log, "Initialize Incus", "incus admin init --minimal", {.sudo = true},
                    "initializing Incus"));
  }
  if (remote::CheckSudo(ctx, r, "incus storage show default > /dev/null 2>&1")) {
    log.Info("ZFS storage pool already exists");
  } else {
    VORL_CHECK(Must(ctx, r, log, "Create ZFS storage pool", "incus storage create default zfs",
                    {.sudo = true}, "creating ZFS storage pool"));
  }
  if (remote::CheckSudo(ctx, r, kHasRootDisk)) {
    log.Info("Root disk already in default profile");
  } else {
    VORL_CHECK(Must(ctx, r, log, "Add root disk to default profile",
                    "incus profile device add default root disk path=/ pool=default", {.sudo = true},
                    "adding root disk to default profile"));
  }
  return {};
}

core::Status SetupBrNetfilter(const core::Context& ctx, const ssh::RemoteRunner& r,
                              const remote::Logger& log) {
  log.Step("Setup br_netfilter");
  // The module's settings exist once it is active, loaded or built in; a host
  // that cannot load modules itself (a container) may have it all the same.
  if (remote::CheckSudo(ctx, r, "test -e /proc/sys/net/bridge/bridge-nf-call-iptables")) {
    log.Info("br_netfilter already loaded");
  } else {
    VORL_CHECK(Must(ctx, r, log, "Load br_netfilter", "modprobe br_netfilter", {.sudo = true},
                    "loading br_netfilter"));
  }
  VORL_CHECK_CTX(EnsureRootFile(ctx, r, log, "Persist br_netfilter", kModulesConfPath, ModulesConfig(), 0644),
                 "writing modules config");
  return {};
}

core::Status SetupSysctl(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log) {
  log.Step("Setup sysctl");
  // Only what differs is set, so a second run changes nothing.
  for (const auto& [key, value] : kSysctlSettings) {
    if (sudoOutput(ctx, r, fmt::format("sysctl -n {}", key)) == value) continue;
    const std::string setting = fmt::format("{}={}", key, value);
    VORL_CHECK(Must(ctx, r, log, "sysctl " + setting, "sysctl -w " + setting, {.sudo = true},
                    "applying sysctl " + setting));
  }
  return persistSysctl(ctx, r, log);
}

core::Status SetupIncusNetwork(const core::Context& ctx, const ssh::RemoteRunner& r,
                               const remote::Logger& log) {
  log.Step("Setup Incus network");
  if (remote::CheckSudo(ctx, r, "incus network show vorlbr0 2>/dev/null")) {
    log.Info("vorlbr0 already exists, verifying config");
    return verifyIncusNetwork(ctx, r, log);
  }
  VORL_CHECK(Must(ctx, r, log, "Create vorlbr0",
                  "incus network create vorlbr0 ipv4.address=10.0.4.1/24 ipv4.nat=false ipv6.address=none "
                  "dns.mode=managed",
                  {.sudo = true}, "creating vorlbr0"));
  return configureBridge(ctx, r, log);
}

core::Status SetupIncusProfile(const core::Context& ctx, const ssh::RemoteRunner& r,
                               const remote::Logger& log) {
  log.Step("Setup Incus profile");
  if (remote::CheckSudo(ctx, r, "incus profile show vorl 2>/dev/null")) {
    log.Info("vorl profile already exists, verifying NIC security filters");
    return verifyIncusProfile(ctx, r, log);
  }
  VORL_CHECK(Must(ctx, r, log, "Create vorl profile", "incus profile create vorl", {.sudo = true},
                  "creating vorl profile"));
  return addNic(ctx, r, log);
}

core::Result<std::vector<ImageFingerprint>> DownloadIncusImages(
    const core::Context& ctx, const ssh::RemoteRunner& r, const std::vector<remote::IncusBaseImage>& images,
    const remote::Logger& log, const ssh::LineFunc& onLine) {
  log.Step("Download vorl base image");
  std::vector<ImageFingerprint> found;
  for (const auto& img : images) {
    auto fp = getImageFingerprint(ctx, r, img.Alias);
    if (!fp) {
      // Images imported before aliases took a colon carry the dash form.
      std::string dashed = img.Alias;
      std::replace(dashed.begin(), dashed.end(), ':', '-');
      fp = getImageFingerprint(ctx, r, dashed);
    }
    if (fp) {
      log.Info("{} already present (fingerprint: {}...)", img.Label, fp->substr(0, 12));
    } else {
      log.Info("Downloading {}...", img.Label);
      VORL_CHECK(MustStream(
          ctx, r, log, "Download " + img.Label,
          fmt::format("incus image copy {} local: --alias {}", img.Remote, ssh::ShellQuote(img.Alias)),
          {.sudo = true}, onLine, "downloading " + img.Label));
      fp = getImageFingerprint(ctx, r, img.Alias);
      if (!fp)
        return core::Fail(fmt::format("downloaded {} but could not retrieve its fingerprint", img.Label));
    }
    found.push_back({.Alias = img.Alias, .Fingerprint = *fp});
  }
  return found;
}

}  // namespace vorl::steps
