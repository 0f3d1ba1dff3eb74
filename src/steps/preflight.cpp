/*
 * Runs read-only shell probes on the target host and turns their output into results and a
 * printable report. RunCommonPreflight runs the commands one after another and hands exit code and
 * output to checkDisk and checkMemory, which judge them without using the connection; probe does
 * both for one HTTPS host. FormatPreflightResults then groups finished results by category. The
 * calls share nothing but the fixed endpoint list.
 */
#include "steps/preflight.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/strings.h"

namespace vorl::steps {

namespace {

// Available bytes on the root filesystem; tail drops the header. A plain shell pipeline reports
// only its last command's exit status, so a failing df can still exit 0 and is then caught by the
// parse step.
constexpr const char* kDiskCommand = "df --output=avail -B1 / | tail -1";
constexpr const char* kMemoryCommand = "grep MemTotal /proc/meminfo | awk '{print $2}'";
constexpr const char* kDiskHint = "Check disk space manually with: df -h /";
constexpr const char* kMemoryHint = "Check memory manually with: free -h";
constexpr const char* kTransportHint = "SSH connection to the host may have been interrupted.";
constexpr int kNameWidth = 26;

// A decimal integer with an optional sign, the whole trimmed text; nullopt
// for anything else, including values that do not fit.
std::optional<int64_t> parseDecimal(std::string_view s) {
  s = core::TrimSpace(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Trailing text is refused as well as overflow: "12 kB" gives nullopt, not 12.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string probeCommand(std::string_view host) {
  // With -f an HTTP status of 400 or above makes curl fail, so a host that answers with an error
  // page also counts as unreachable.
  return fmt::format("curl -sf --max-time 5 -o /dev/null https://{}", host);
}

// The name padded with spaces to kNameWidth characters (code points, so a
// non-ASCII name lines up like an ASCII one); longer names are kept whole.
std::string padName(std::string_view name) {
  size_t chars = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a two-byte "é"
  // counts once.
  for (unsigned char c : name)
    if ((c & 0xC0) != 0x80) ++chars;
  std::string out(name);
  // Compared first because the subtraction is unsigned and would wrap for a longer name. "Disk
  // space" has 10 characters and gets 16 spaces.
  if (chars < static_cast<size_t>(kNameWidth)) out.append(kNameWidth - chars, ' ');
  return out;
}

PreflightResult checkDisk(int exitCode, std::string_view out) {
  PreflightResult res{.Name = "Disk space", .Category = kCategorySystem};
  if (exitCode != 0) {
    res.Detail = "Could not check available disk space";
    res.Hint = kDiskHint;
    return res;
  }
  auto bytes = parseDecimal(out);
  if (!bytes) {
    res.Detail = "Could not parse available disk space";
    res.Hint = kDiskHint;
    return res;
  }
  // Exact bytes decide, while the detail rounds down: 21474836480 bytes pass and show 20 GB, one
  // byte less fails and shows 19 GB.
  res.Passed = *bytes >= static_cast<int64_t>(kMinFreeDiskBytes);
  res.Detail =
      fmt::format("{} GB free (minimum: {} GB)", *bytes / (int64_t{1} << 30), kMinFreeDiskBytes >> 30);
  if (!res.Passed) res.Hint = "Free up space or expand the volume before proceeding.";
  return res;
}

PreflightResult checkMemory(int exitCode, std::string_view out) {
  PreflightResult res{.Name = "Memory", .Category = kCategorySystem};
  if (exitCode != 0) {
    res.Detail = "Could not check total memory";
    res.Hint = kMemoryHint;
    return res;
  }
  auto kb = parseDecimal(out);
  if (!kb) {
    res.Detail = "Could not parse total memory";
    res.Hint = kMemoryHint;
    return res;
  }
  // MemTotal counts units of 1024 bytes, so the limit is 2097152. A host with 2000000 fails and
  // shows 1 GB.
  res.Passed = *kb >= static_cast<int64_t>(kMinMemoryKB);
  res.Detail = fmt::format("{} GB (minimum: {} GB)", *kb / (int64_t{1} << 20), kMinMemoryKB >> 20);
  if (!res.Passed) res.Hint = "Add more RAM or use a larger instance type.";
  return res;
}

// Probes https://<host>; `unreachable` is the detail of a non-zero exit.
PreflightResult probe(const core::Context& ctx, const ssh::RemoteRunner& r, const std::string& host,
                      std::string unreachable, std::string unreachableHint) {
  PreflightResult res{.Name = host, .Category = kCategoryConnectivity};
  auto out = r.Run(ctx, probeCommand(host));
  // An error here says nothing about the probed host, hence the separate wording. It becomes a
  // failed result so that later probes still run.
  if (!out) {
    res.Detail = "Check failed — " + out.error().message();
    res.Hint = kTransportHint;
  } else if (out->ExitCode != 0) {
    res.Detail = std::move(unreachable);
    res.Hint = std::move(unreachableHint);
  } else {
    res.Passed = true;
    res.Detail = "Reachable";
  }
  return res;
}

void writeGroup(std::string& out, std::string_view heading,
                const std::vector<const PreflightResult*>& group) {
  if (group.empty()) return;
  out += fmt::format("\n  {}\n", heading);
  for (const PreflightResult* res : group)
    out += fmt::format("  {} {}{}\n", res->Passed ? "✓" : "✗", padName(res->Name), res->Detail);
}

}  // namespace

const std::vector<PreflightEndpoint>& PreflightEndpoints() {
  static const std::vector<PreflightEndpoint> endpoints = {
      {"github.com", "GitHub (releases, SSH keys)"},
      {"archive.ubuntu.com", "Ubuntu packages"},
      {"deb.nodesource.com", "Node.js repository"},
      {"images.linuxcontainers.org", "Incus base images"},
  };
  return endpoints;
}

core::Result<std::vector<PreflightResult>> RunCommonPreflight(const core::Context& ctx,
                                                              const ssh::RemoteRunner& r) {
  std::vector<PreflightResult> results;
  // A transport error ends the whole check here, so the network probes are not tried one by one
  // over a dead connection.
  auto disk = VORL_TRY_CTX(r.Run(ctx, kDiskCommand), "checking disk space");
  results.push_back(checkDisk(disk.ExitCode, disk.Stdout));
  auto mem = VORL_TRY_CTX(r.Run(ctx, kMemoryCommand), "checking memory");
  results.push_back(checkMemory(mem.ExitCode, mem.Stdout));
  for (const auto& ep : PreflightEndpoints())
    results.push_back(probe(ctx, r, ep.Host, "Unreachable — " + ep.Description,
                            "Check outbound firewall rules or DNS resolution."));
  return results;
}

std::vector<PreflightResult> RunTailscaleModePreflight(const core::Context& ctx, const ssh::RemoteRunner& r) {
  return {probe(ctx, r, kTailscaleLoginHost, "Unreachable",
                "Tailscale requires outbound HTTPS to its coordination server.")};
}

std::string FormatPreflightResults(const std::vector<PreflightResult>& results) {
  // Pointers avoid copying the results and stay valid because the caller's vector is not changed
  // during this call. Input order is kept within each group.
  std::vector<const PreflightResult*> system, connectivity, other;
  for (const auto& res : results) {
    if (res.Category == kCategorySystem)
      system.push_back(&res);
    else if (res.Category == kCategoryConnectivity)
      connectivity.push_back(&res);
    else
      other.push_back(&res);
  }
  std::string out = "Pre-flight checks\n";
  writeGroup(out, kCategorySystem, system);
  writeGroup(out, kCategoryConnectivity, connectivity);
  writeGroup(out, kCategoryModeSpecific, other);
  return out;
}

}  // namespace vorl::steps
