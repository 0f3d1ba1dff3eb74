#include "steps/caddy.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <vector>

#include "core/gofmt.h"
#include "core/strings.h"
#include "remote/run_step.h"
#include "steps/common.h"

namespace vorl::steps {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCaddyfilePath = "/etc/caddy/Caddyfile";
constexpr const char* kKeyURL = "https://dl.cloudsmith.io/public/caddy/stable/gpg.key";
constexpr const char* kListURL = "https://dl.cloudsmith.io/public/caddy/stable/debian.deb.txt";
constexpr const char* kKeyring = "/usr/share/keyrings/caddy-stable-archive-keyring.gpg";
constexpr const char* kSourceList = "/etc/apt/sources.list.d/caddy-stable.list";

// In the order they are looked for: the first one found is reported.
constexpr std::array<std::string_view, 8> kACMEErrors = {
    "no valid DNS",
    "DNS problem",
    "too many certificates already issued",
    "too many failed authorizations",
    "rateLimited",
    "NXDOMAIN",
    "unauthorized",
    "CAA record",
};

// Whole seconds, rounded half away from zero, in Go's duration form (42s, 1m5s).
std::string roundedSeconds(std::chrono::nanoseconds d) {
  return core::FormatGoDuration(
      std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)));
}

// The commands that add Caddy's repository and install it. A download goes to
// a ".part" file renamed into place only once it is whole (a key through
// gpg's dearmoring), so a failed or cut download fails the command with
// curl's exit code and leaves no file that apt would read.
std::vector<std::string> installCommands() {
  return {
      "apt-get install -y debian-keyring debian-archive-keyring apt-transport-https",
      fmt::format("k={}; key=$(curl -1sLf '{}') && printf '%s\\n' \"$key\" | "
                  "gpg --batch --yes --dearmor -o \"$k.part\" && mv -f \"$k.part\" \"$k\"; "
                  "rc=$?; rm -f \"$k.part\"; exit $rc",
                  kKeyring, kKeyURL),
      fmt::format("l={}; curl -1sLf '{}' -o \"$l.part\" && mv -f \"$l.part\" \"$l\"; "
                  "rc=$?; rm -f \"$l.part\"; exit $rc",
                  kSourceList, kListURL),
      "apt-get update",
      "DEBIAN_FRONTEND=noninteractive apt-get install -y caddy",
  };
}

}  // namespace

std::string CaddyfileText(std::string_view domain, int port) {
  return fmt::format(
      "import /etc/caddy/conf.d/*.caddy\n"
      "\n"
      "{} {{\n"
      "\theader -Server\n"
      "\treverse_proxy localhost:{}\n"
      "}}\n",
      domain, port);
}

bool ValidCaddyDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  const auto labels = core::Split(domain, ".");
  if (labels.size() < 2) return false;
  for (const auto& l : labels) {
    if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
    for (char c : l)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  }
  return true;
}

std::optional<std::string> FindACMEError(std::string_view journal) {
  const std::string lower = core::ToLower(journal);
  for (auto text : kACMEErrors)
    if (lower.find(core::ToLower(text)) != std::string::npos) return std::string(text);
  return std::nullopt;
}

core::Status InstallCaddy(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                          const ssh::LineFunc& onLine) {
  log.Step("Install Caddy");
  if (remote::Check(ctx, r, "which caddy")) {
    log.Info("Caddy already installed, skipping");
    return core::Ok();
  }
  for (const auto& cmd : installCommands())
    VORL_CHECK(MustStream(ctx, r, log, "Install Caddy", cmd, {.sudo = true}, onLine, "installing Caddy"));
  return core::Ok();
}

core::Status ConfigureCaddy(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                            const std::string& domain, int port, const HttpsWait& wait) {
  log.Step("Configure Caddy");
  if (!ValidCaddyDomain(domain)) return core::Fail(core::NewError("invalid domain {}", core::Quote(domain)));
  if (port < 1 || port > 65535) return core::Fail(core::NewError("invalid port {}", port));

  // Written in place of the old file, whole, as root: a temporary file in
  // /tmp could be replaced by another user of the host before it is moved.
  const std::string text = CaddyfileText(domain, port);
  const bool changed = ReadRootFile(ctx, r, kCaddyfilePath) != text;
  if (changed) {
    if (auto st = WriteRootFile(ctx, r, log, "Write Caddyfile", kCaddyfilePath, text, 0644); !st)
      return core::Fail(core::Wrap("writing Caddyfile", st.error()));
  }
  // A restart drops Caddy's connections; it is needed only for a new file or
  // a Caddy that is not enabled and running.
  if (!changed && remote::Check(ctx, r,
                                "test -d /etc/caddy/conf.d && systemctl is-enabled --quiet caddy && "
                                "systemctl is-active --quiet caddy")) {
    log.Info("Caddyfile unchanged and Caddy running, skipping restart");
  } else {
    VORL_CHECK(Must(ctx, r, log, "Deploy Caddyfile",
                    "mkdir -p /etc/caddy/conf.d && systemctl enable caddy && systemctl restart caddy",
                    {.sudo = true}, "configuring Caddy"));
  }

  log.Info("Waiting for Let's Encrypt certificate...");
  VORL_CHECK_CTX(WaitForHTTPS(ctx, r, log, domain, wait), "waiting for HTTPS certificate");
  return core::Ok();
}

core::Status WaitForHTTPS(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                          const std::string& domain, const HttpsWait& wait) {
  if (!ValidCaddyDomain(domain)) return core::Fail(core::NewError("invalid domain {}", core::Quote(domain)));
  const std::string probe =
      fmt::format("curl -s -o /dev/null -w '%{{http_code}}' https://{}/ 2>/dev/null", domain);
  const auto start = Clock::now();
  auto lastProgress = start;
  for (;;) {
    if (ctx.Done()) break;
    // Any HTTP status means TLS works; "000" is curl's "no answer".
    if (auto out = r.Run(ctx, probe); out && out->ExitCode == 0) {
      const auto code = core::TrimSpace(out->Stdout);
      if (!code.empty() && code != "000") {
        log.Info("Certificate ready after {}", roundedSeconds(Clock::now() - start));
        return core::Ok();
      }
    }
    if (ctx.Done()) break;
    VORL_CHECK(CheckCaddyACMEErrors(ctx, r));

    const auto now = Clock::now();
    if (now - lastProgress > wait.progress) {
      log.Info("Still waiting for certificate... ({} elapsed)", roundedSeconds(now - start));
      lastProgress = now;
    }
    if (now - start >= wait.limit)
      return core::Fail(
          core::NewError("no certificate after {} (check 'journalctl -u caddy' on the server for details)",
                         roundedSeconds(now - start)));
    if (!ctx.WaitFor(wait.poll)) break;
  }
  return core::Fail(core::Errorf(ctx.Err(), "interrupted after {}: {}", roundedSeconds(Clock::now() - start),
                                 ctx.Err().message()));
}

core::Status CheckCaddyACMEErrors(const core::Context& ctx, const ssh::RemoteRunner& r) {
  auto out = r.Run(ctx, "journalctl -u caddy --since '5 seconds ago' --no-pager -q 2>/dev/null");
  if (!out || out->Stdout.empty()) return core::Ok();
  if (auto text = FindACMEError(out->Stdout))
    return core::Fail(core::NewError(
        "ACME certificate error: {} (check 'journalctl -u caddy' on the server for details)", *text));
  return core::Ok();
}

}  // namespace vorl::steps
