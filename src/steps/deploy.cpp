/*
 * Installs a platform release under /opt/vorl on a remote host, together with its environment
 * file, private key, user-level systemd unit and installation marker. DownloadRelease fetches and
 * hashes the tarball locally, streams it into kStaging and swaps it into place; on request the old
 * build stays in kPrevious for RestorePreviousRelease or DropPreviousRelease. SetupSystemdService
 * starts the result outside CI mode, so the release and .env have to be there by then. The digest,
 * unit and marker on the host are compared first, which lets a rerun skip finished work.
 */
#include "steps/deploy.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <spanstream>

#include "core/fs.h"
#include "core/gofmt.h"
#include "core/hash.h"
#include "core/strings.h"
#include "core/time.h"
#include "releases/releases.h"
#include "remote/run_step.h"
#include "ssh/quote.h"
#include "steps/common.h"

namespace vorl::steps {
namespace {

constexpr const char* kAppDir = "/opt/vorl";
// ServiceUnit spells out this layout literally: its working directory is the parent of .output and
// its ExecStart starts with .output. A change here has to be made there too, and the same goes for
// kEnvPath.
constexpr const char* kOutputDir = "/opt/vorl/apps/platform/.output";
constexpr const char* kDataDir = "/opt/vorl/apps/platform/.data";
constexpr const char* kEnvPath = "/opt/vorl/.env";
constexpr const char* kKeyPath = "/etc/vorl/github-app.pem";
constexpr const char* kMarkerPath = "/opt/vorl/.installed";
constexpr const char* kUnitDir = "/home/vorl/.config/systemd/user";
constexpr const char* kUnitPath = "/home/vorl/.config/systemd/user/vorl.service";
// The release is unpacked here, beside the running build, and moved into
// place only once it is complete; the previous build waits in kPrevious
// until the new one is in.
constexpr const char* kStaging = "/opt/vorl/.release-staging";
// Staging, previous and live builds all sit below /opt/vorl, so moving a build between them is a
// plain rename as long as no other filesystem is mounted in between.
constexpr const char* kPrevious = "/opt/vorl/.release-previous";
// The digest of the release in place, so the same release is not unpacked
// over itself again.
constexpr const char* kDigestPath = "/opt/vorl/.release-sha256";

/// The command as one argument of sh: the same text runs as the connected
/// user and through sudoWrap.
std::string script(const std::string& body) { return "sh -c " + ssh::ShellQuote(body); }

/// `body` run by sh as vorl: as the connected user (vorl itself) or, with
/// `sudo`, from root through runuser. The platform's files belong to vorl,
/// so root never creates, opens or renames anything below /opt/vorl and
/// never follows a link planted there.
std::string asVorl(const std::string& body, bool sudo) {
  // With `sudo` the returned text still has to be started as root, because runuser needs root to
  // switch users. Callers therefore pass the same flag in StepOptions or wrap the text with
  // sudoWrap.
  return sudo ? "runuser -u vorl -- " + script(body) : script(body);
}

/// Makes /opt/vorl vorl's (/opt is root's, so the name cannot be a link of
/// vorl's); everything below it is then created by vorl.
constexpr const char* kOwnAppDir =
    "mkdir -p /opt/vorl && chown -h vorl:vorl /opt/vorl && chmod 700 /opt/vorl";

/// "sudo -u vorl XDG_RUNTIME_DIR=... DBUS_SESSION_BUS_ADDRESS=... systemctl --user <args>"
std::string userSystemctl(std::string_view args) {
  // `sudo -u` opens no login session, so the runtime directory and bus address that systemctl
  // --user needs are given explicitly. The shell on the host expands $(id -u vorl): with uid 1001
  // the bus is /run/user/1001/bus. `args` is pasted in as shell text, so pass fixed strings only.
  return fmt::format(
      "sudo -u vorl XDG_RUNTIME_DIR=/run/user/$(id -u vorl) "
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$(id -u vorl)/bus systemctl --user {}",
      args);
}

bool healthy(const core::Context& ctx, const ssh::RemoteRunner& r) {
  auto out = r.Run(ctx, "curl -sf -o /dev/null -w '%{http_code}' http://localhost:31225/ 2>/dev/null");
  if (!out || out->ExitCode != 0) return false;
  const std::string_view code = core::TrimSpace(out->Stdout);
  return !code.empty() && code != "000";
}

}  // namespace

// ---- Release ------------------------------------------------------------------------

core::Status RestorePreviousRelease(const core::Context& ctx, const ssh::RemoteRunner& r,
                                    const remote::Logger& log, bool sudo) {
  log.Step("Restore previous release");
  // Without kPrevious there is nothing to undo and the script succeeds. The new .output is deleted
  // before the move, because mv onto an existing directory would put the old build inside it.
  // kPrevious is deleted last, so a run that was cut short can be repeated: a build already moved
  // back is skipped and the files are copied again. The digest file comes back with the build, so
  // DownloadRelease compares against what is really in place.
  const std::string restore = fmt::format(
      "set -e\n"
      "[ -d {prev} ] || exit 0\n"
      "if [ -e {prev}/.output ]; then rm -rf {out}; mv {prev}/.output {out}; fi\n"
      "for f in package.json version.json .release-sha256; do\n"
      "  if [ -f {prev}/$f ]; then cp -a {prev}/$f /opt/vorl/$f; fi\n"
      "done\n"
      "rm -rf {prev}\n",
      fmt::arg("prev", kPrevious), fmt::arg("out", kOutputDir));
  return Must(ctx, r, log, "Restore previous release", asVorl(restore, sudo), {.sudo = sudo},
              "restoring the previous release");
}

// Gives up the way back: once kPrevious is gone, RestorePreviousRelease finds nothing and succeeds
// without changing anything.
core::Status DropPreviousRelease(const core::Context& ctx, const ssh::RemoteRunner& r,
                                 const remote::Logger& log, bool sudo) {
  log.Step("Remove previous release");
  return Must(ctx, r, log, "Remove previous release", asVorl(fmt::format("rm -rf {}", kPrevious), sudo),
              {.sudo = sudo}, "removing the previous release");
}

core::Status DownloadRelease(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                             const std::string& tarballURL, const std::string& checksumURL,
                             const std::string& token, const ssh::LineFunc& output, ReleaseOptions opts) {
  log.Step("Download release");
  const bool sudo = opts.sudo;

  // Everything that can fail off the host comes first: until the release is
  // verified, the host is not touched.
  std::string expected;
  // An empty checksumURL leaves `expected` empty, and the comparison further down is skipped.
  if (!checksumURL.empty()) {
    const std::string body =
        VORL_TRY_CTX(releases::FetchURLWithTimeout(checksumURL, token, releases::kArtifactTimeout),
                     "downloading checksum");
    const std::vector<std::string> fields = core::Fields(body);
    if (fields.empty()) return core::Fail("checksum file is empty");
    expected = fields.front();
  }
  output("Downloading release tarball locally...");
  const std::string tarball =
      VORL_TRY_CTX(releases::FetchURLWithTimeout(tarballURL, token, releases::kArtifactTimeout),
                   "downloading release tarball");
  // Used three times: against the checksum file, against the digest recorded on the host, and as
  // the value the swap records for the next run.
  const std::string digest = core::Sha256Hex(tarball);
  if (!expected.empty()) {
    if (digest != expected)
      return core::Fail(core::NewError("checksum mismatch: expected {}, got {}", expected, digest));
    output("Checksum verified.");
  }

  // Without sudo no ownership is set, so the connected user must be able to create /opt/vorl or
  // already have it.
  VORL_CHECK(Must(ctx, r, log, "Create /opt/vorl", sudo ? kOwnAppDir : "mkdir -p /opt/vorl", {.sudo = sudo},
                  "creating /opt/vorl"));

  // The digest counts only while the built application exists, so a deleted .output leads to a
  // full install. A failing probe is normal on a new host, which is why this goes through Run
  // instead of Must; whatever goes wrong here, the code falls through to the install.
  const auto current = r.Run(
      ctx, sudo ? remote::sudoWrap(asVorl(fmt::format("test -d {} && cat {}", kOutputDir, kDigestPath), true))
                : script(fmt::format("test -d {} && cat {}", kOutputDir, kDigestPath)));
  if (current && current->ExitCode == 0 && core::TrimSpace(current->Stdout) == digest) {
    log.Info("Release {} already in place", digest);
    return {};
  }

  // Unpacked from standard input into a fresh private directory: a transfer
  // cut short or a broken archive ends here, with the running build intact.
  output("Uploading tarball to remote host...");
  std::ispanstream in(std::span<const char>(tarball.data(), tarball.size()));
  // Leftovers of an earlier attempt are removed first, since mkdir without -p fails on an existing
  // directory. --strip-components=1 drops the archive's top directory, so "release/apps/x" lands
  // as "apps/x" in staging. --no-same-owner leaves the files with the user who unpacks, whatever
  // owner the archive records.
  const remote::StepResult res = remote::RunStepStreamWithStdin(
      ctx, r, "Extract release",
      asVorl(fmt::format(
                 "rm -rf {0} && mkdir -m 700 {0} && tar xzf - -C {0} --strip-components=1 --no-same-owner",
                 kStaging),
             sudo),
      {.sudo = sudo}, in, output);
  log.StepResult(res);
  if (!res.Succeeded()) {
    // Cleanup is logged but does not decide the outcome: the error returned below still describes
    // the failed extraction.
    log.StepResult(remote::RunStep(ctx, r, "Remove staged release", fmt::format("rm -rf {}", kStaging),
                                   {.sudo = sudo, .allowFailure = true}));
    // A transport error is reported as a failed upload, an exit code as a failed unpack. The
    // command's own messages have already gone to `output`.
    if (res.Err) return core::Fail(core::Wrap("uploading tarball", *res.Err));
    return core::Fail(core::NewError("extracting release: exit code {}", res.ExitCode));
  }

  // The swap: the built application is replaced whole (the old one is moved
  // back if the new one cannot be moved in), then the rest of the release is
  // laid over /opt/vorl as unpacking there would, so the data directory and
  // the files the release does not ship stay. The content database is
  // rebuilt by the new release.
  // With `opts.keepPrevious` the previous build, its version files and its
  // digest wait in kPrevious until the new build is known to be healthy
  // (RestorePreviousRelease / DropPreviousRelease).
  const std::string swap = fmt::format(
      "set -e\n"
      "rm -rf {prev}\n"
      "mkdir -p /opt/vorl/apps/platform {prev}\n"
      "for f in package.json version.json .release-sha256; do\n"
      "  if [ -f /opt/vorl/$f ]; then cp -a /opt/vorl/$f {prev}/$f; fi\n"
      "done\n"
      "if [ -e {stage}/apps/platform/.output ]; then\n"
      "  if [ -e {out} ]; then mv {out} {prev}/.output; fi\n"
      "  mv {stage}/apps/platform/.output {out} || {{ [ ! -e {prev}/.output ] || mv {prev}/.output {out}; "
      "exit 1; }}\n"
      "fi\n"
      "cp -a --remove-destination {stage}/. /opt/vorl/\n"
      "rm -f {data}/vorl-docs.sqlite\n"
      "echo {digest} > {digestPath}\n"
      "rm -rf {stage}\n"
      "{dropPrevious}",
      fmt::arg("prev", kPrevious), fmt::arg("stage", kStaging), fmt::arg("out", kOutputDir),
      fmt::arg("data", kDataDir), fmt::arg("digest", digest), fmt::arg("digestPath", kDigestPath),
      fmt::arg("dropPrevious", opts.keepPrevious ? "" : fmt::format("rm -rf {}\n", kPrevious)));
  // Under `set -e` the digest is recorded only after the copy has succeeded, so a swap that stops
  // earlier is not taken for a finished install of this release. The new .output has left staging
  // by the time cp runs, so cp lays down only the remaining files. --remove-destination unlinks
  // each existing target file first, so nothing is written through a link or into a file that is
  // still open.
  return Must(ctx, r, log, "Install release", asVorl(swap, sudo), {.sudo = sudo}, "installing release");
}

// Root only prepares /opt/vorl. The mkdir then runs as vorl, so the intermediate directories also
// belong to vorl, and existing data is left alone.
core::Status CreateDataDirectory(const core::Context& ctx, const ssh::RemoteRunner& r,
                                 const remote::Logger& log) {
  log.Step("Create data directory");
  VORL_CHECK(Must(ctx, r, log, "Create /opt/vorl", kOwnAppDir, {.sudo = true}, "creating data directory"));
  return Must(ctx, r, log, "Create .data directory", asVorl(fmt::format("mkdir -p {}", kDataDir), true),
              {.sudo = true}, "creating data directory");
}

core::Status ConfigureOwnership(const core::Context& ctx, const ssh::RemoteRunner& r,
                                const remote::Logger& log) {
  log.Step("Configure ownership");
  VORL_CHECK(Must(ctx, r, log, "Configure ownership", fmt::format("chown -R vorl:vorl {}", kAppDir),
                  {.sudo = true}, "configuring ownership"));
  // Only the top directory needs the mode: without search permission on it, other users reach
  // nothing below. A recursive chmod would also make every file executable.
  return Must(ctx, r, log, "Configure ownership", fmt::format("chmod 700 {}", kAppDir), {.sudo = true},
              "configuring ownership");
}

// ---- Secrets --------------------------------------------------------------------------

core::Result<std::string> EnvironmentFile(std::span<const ImageFingerprint> fingerprints,
                                          const EnvironmentConfig& cfg) {
  // Each line of the file is one variable, so a line break inside a value would begin another: a
  // host of "a\nPORT=1" would add a second PORT. A new field of EnvironmentConfig that is written
  // below belongs in this table too. Pointers are stored so that the secrets are not copied.
  const std::pair<const char*, const std::string*> values[] = {
      {"GITHUB_APP_ID", &cfg.GitHubAppID},
      {"GITHUB_APP_CLIENT_ID", &cfg.GitHubAppClientID},
      {"GITHUB_APP_CLIENT_SECRET", &cfg.GitHubAppClientSecret},
      {"NUXT_SESSION_PASSWORD", &cfg.SessionPassword},
      {"NUXT_OAUTH_GITHUB_REDIRECT_URL", &cfg.OAuthRedirectURL},
      {"VORL_PLATFORM_HOST", &cfg.PlatformHost},
      {"VORL_ADMIN_GITHUB_USER", &cfg.AdminGitHubUser},
  };
  for (const auto& [name, value] : values) {
    if (value->find_first_of("\r\n") != std::string::npos)
      return core::Fail(core::NewError("{} must not contain a line break", name));
  }
  for (const auto& f : fingerprints) {
    if ((f.Alias + f.Fingerprint).find_first_of("\r\n") != std::string::npos)
      return core::Fail(core::NewError("INCUS_VERIFIED_IMAGES must not contain a line break"));
  }

  // The text holds no time or other varying value. Equal input gives equal bytes, and that is what
  // lets EnsureFileAs recognise a file that is up to date.
  std::string s =
      "# Vorl Server Environment Configuration\n"
      "# Generated by vorl server install\n"
      "\n";
  s += fmt::format("GITHUB_APP_ID={}\n", cfg.GitHubAppID);
  s += fmt::format("GITHUB_APP_CLIENT_ID={}\n", cfg.GitHubAppClientID);
  s += fmt::format("GITHUB_APP_CLIENT_SECRET={}\n", cfg.GitHubAppClientSecret);
  s += fmt::format("GITHUB_APP_PRIVATE_KEY_PATH={}\n", kKeyPath);
  // The client id and secret are written a second time under the NUXT_OAUTH names; both pairs come
  // from the same fields and cannot drift apart.
  s += fmt::format("NUXT_OAUTH_GITHUB_CLIENT_ID={}\n", cfg.GitHubAppClientID);
  s += fmt::format("NUXT_OAUTH_GITHUB_CLIENT_SECRET={}\n", cfg.GitHubAppClientSecret);
  // An empty value is left out altogether, because "NAME=" would set the variable to an empty
  // string.
  if (!cfg.SessionPassword.empty()) s += fmt::format("NUXT_SESSION_PASSWORD={}\n", cfg.SessionPassword);
  if (!cfg.OAuthRedirectURL.empty())
    s += fmt::format("NUXT_OAUTH_GITHUB_REDIRECT_URL={}\n", cfg.OAuthRedirectURL);
  s += fmt::format("VORL_PLATFORM_HOST={}\n", cfg.PlatformHost);
  s += fmt::format("VORL_ADMIN_GITHUB_USER={}\n", cfg.AdminGitHubUser);
  // The health probe has port 31225 and the loopback address built into its URL, so these values
  // and healthy() must change together.
  s += "PORT=31225\n"
       "HOST=127.0.0.1\n"
       "\n"
       "# Service ports (iptables redirects 53->5353)\n"
       "DNS_PROXY_LISTEN_PORT=5353\n";
  // Entries are joined as alias:fingerprint with commas: ("a", "11") and ("b", "22") give
  // "a:11,b:22". Without fingerprints the variable does not appear.
  if (!fingerprints.empty()) {
    std::string images;
    for (const auto& f : fingerprints) {
      if (!images.empty()) images += ",";
      images += f.Alias + ":" + f.Fingerprint;
    }
    s += fmt::format("\nINCUS_VERIFIED_IMAGES={}\n", images);
  }
  s += "\n"
       "# Proxy settings (defaults)\n"
       "# PROXY_ENABLED=true\n"
       "# PROXY_PORT=3128\n"
       "# PROXY_BIND_HOST=0.0.0.0\n"
       "\n"
       "# DNS proxy (defaults)\n"
       "# DNS_PROXY_LISTEN_IP=10.0.4.1\n"
       "# DNS_PROXY_LISTEN_PORT is set above (5353)\n"
       "# DNS_PROXY_UPSTREAM=1.1.1.1:53\n"
       "\n"
       "# Incus (defaults)\n"
       "# INCUS_SOCKET_PATH=/var/lib/incus/unix.socket\n"
       "# INCUS_PROFILE=vorl\n"
       "# INCUS_BRIDGE_IP=10.0.4.1\n"
       "\n"
       "# Resource limits (defaults)\n"
       "# VORL_CPU_LIMIT=4\n"
       "# VORL_MEMORY_MB=8192\n"
       "# VORL_PROCESS_LIMIT=512\n"
       "# VORL_DISK_GB=50\n";
  return s;
}

core::Status WriteEnvironment(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                              std::span<const ImageFingerprint> fingerprints, const EnvironmentConfig& cfg) {
  log.Step("Write environment");
  // The text is built before the first remote command, so a rejected value leaves the host
  // unchanged.
  const std::string text = VORL_TRY_CTX(EnvironmentFile(fingerprints, cfg), "writing .env file");
  // The next call writes as vorl, which works only once /opt/vorl exists and belongs to vorl.
  VORL_CHECK(Must(ctx, r, log, "Create /opt/vorl", kOwnAppDir, {.sudo = true}, "deploying .env file"));
  return EnsureFileAs(ctx, r, log, "Deploy .env", "vorl", kEnvPath, text, 0600, "vorl:vorl",
                      "deploying .env file");
}

core::Status UploadPrivateKey(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                              const std::string& keyPath) {
  log.Step("Upload GitHub App private key");
  // keyPath is on the machine running this program. Reading it first means a wrong path fails
  // before anything is created on the host.
  auto key = core::ReadFile(keyPath);
  if (!key) return core::Fail(core::Wrap(fmt::format("reading private key file {}", keyPath), key.error()));
  VORL_CHECK(
      Must(ctx, r, log, "Create /etc/vorl", "mkdir -p /etc/vorl", {.sudo = true}, "creating /etc/vorl"));
  // The file belongs to vorl so that the service can read it, but /etc/vorl is created by root.
  // That is why root writes it here, unlike the files below /opt/vorl.
  return EnsureRootFile(ctx, r, log, "Deploy private key", kKeyPath, *key, 0600, "vorl:vorl",
                        "deploying private key");
}

// ---- Service --------------------------------------------------------------------------

std::string ServiceUnit() {
  // SetupSystemdService compares this text byte for byte with the installed unit, so any edit
  // makes the next run rewrite the file, reload the manager and restart a running service. The
  // relative path in ExecStart is an argument to node and is resolved against WorkingDirectory.
  return "[Unit]\n"
         "Description=Vorl Platform - Isolated Sandboxes for AI Agents\n"
         "After=network.target incus.service\n"
         "Wants=incus.service\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "WorkingDirectory=/opt/vorl/apps/platform\n"
         "EnvironmentFile=/opt/vorl/.env\n"
         "ExecStart=/usr/bin/node .output/server/index.mjs\n"
         "Restart=on-failure\n"
         "RestartSec=10\n"
         "StandardOutput=journal\n"
         "StandardError=journal\n"
         "SyslogIdentifier=vorl\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

// The order matters: the unit file, then lingering, then vorl's service manager, and only then
// systemctl --user, which needs that manager's bus. Each part is probed first and skipped when
// already done.
core::Status SetupSystemdService(const core::Context& ctx, const ssh::RemoteRunner& r,
                                 const remote::Logger& log, Mode mode, HealthWait wait) {
  log.Step("Setup systemd service");
  log.Info("Using Incus service: {}", "incus.service");

  const std::string unit = ServiceUnit();
  // Taken before the unit is written and kept, because it later decides on the reload and the
  // restart; asking again after the write would say "unchanged".
  const bool unitChanged = !InPlace(ctx, r, kUnitPath, unit, 0644, "vorl:vorl");
  if (unitChanged) {
    // vorl's home is vorl's: the directories and the unit are made by vorl.
    VORL_CHECK(Must(ctx, r, log, "Deploy vorl.service", asVorl(fmt::format("mkdir -p {}", kUnitDir), true),
                    {.sudo = true}, "deploying systemd unit"));
    VORL_CHECK(WriteFileAs(ctx, r, log, "Deploy vorl.service", "vorl", kUnitPath, unit, 0644,
                           "deploying systemd unit"));
  } else {
    log.Info("{} is up to date", kUnitPath);
  }
  // Lingering keeps the vorl user's service manager running without a login.
  if (!remote::CheckSudo(ctx, r, "test -e /var/lib/systemd/linger/vorl")) {
    // logind records lingering as a file named after the user, which the test above looks for.
    VORL_CHECK(Must(ctx, r, log, "Deploy vorl.service", "loginctl enable-linger vorl", {.sudo = true},
                    "deploying systemd unit"));
  }
  if (!remote::CheckSudo(ctx, r, "systemctl is-active --quiet user@$(id -u vorl).service")) {
    VORL_CHECK(Must(ctx, r, log, "Deploy vorl.service", "systemctl start user@$(id -u vorl).service",
                    {.sudo = true}, "deploying systemd unit"));
  }

  // A CI host stops here with the unit in place and the manager running. The service is neither
  // started nor waited for.
  if (mode == Mode::CI) {
    log.Info("Standalone mode: unit file deployed but service not enabled/started");
    return {};
  }

  const auto start = [&](std::string_view args) {
    return Must(ctx, r, log, "Start vorl.service", userSystemctl(args), {.sudo = true},
                "starting systemd service");
  };
  // Must come before enable, start and restart, or the manager would go on using the unit it has
  // already loaded.
  if (unitChanged) VORL_CHECK(start("daemon-reload"));
  if (!remote::CheckSudo(ctx, r, userSystemctl("is-enabled --quiet vorl"))) VORL_CHECK(start("enable vorl"));
  // An inactive service is started. An active one is restarted if its unit changed, without a
  // probe, or if the unit is the same but healthy() says no. An active, answering service with an
  // unchanged unit is left running.
  if (!remote::CheckSudo(ctx, r, userSystemctl("is-active --quiet vorl"))) {
    VORL_CHECK(start("start vorl"));
  } else if (unitChanged || !healthy(ctx, r)) {
    // Running an old unit, or running without answering: a restart is what
    // a rerun of this step is for.
    VORL_CHECK(start("restart vorl"));
  }
  log.Info("Waiting for vorl service to start...");
  return WaitForHealth(ctx, r, wait.timeout, wait.interval);
}

core::Status WaitForHealth(const core::Context& ctx, const ssh::RemoteRunner& r,
                           std::chrono::nanoseconds timeout, std::chrono::nanoseconds interval) {
  // The steady clock keeps the wait independent of changes to the system time. The deadline is
  // tested only before a probe, so the call can overrun: with a 30 s timeout and a 5 s interval, a
  // probe failing at 29 s returns at about 34 s. A timeout of zero fails without probing.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (healthy(ctx, r)) return {};
    // WaitFor returns false when the context ends during the pause; the caller then gets the
    // context's error instead of the timeout message.
    if (!ctx.WaitFor(interval)) return core::Fail(ctx.Err());
  }
  return core::Fail(
      core::NewError("health endpoint not responding after {}", core::FormatGoDuration(timeout)));
}

// ---- Installation marker ------------------------------------------------------------

std::string EncodeInstallMarker(const InstallMarker& m) {
  // The ordered variant keeps the keys in the order they are added. Empty mode and purpose are
  // omitted, and ParseInstallMarker reads a missing key as empty, so a marker survives the round
  // trip.
  nlohmann::ordered_json j;
  j["version"] = m.Version;
  j["installedAt"] = m.InstalledAt;
  if (!m.Mode.empty()) j["mode"] = m.Mode;
  if (!m.Purpose.empty()) j["purpose"] = m.Purpose;
  return j.dump();
}

std::optional<InstallMarker> ParseInstallMarker(std::string_view text) {
  text = core::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  // With exceptions turned off, malformed text yields a discarded value, so a damaged marker reads
  // as no marker.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // A missing key and a value of another type both become an empty string. {"version": 3}
  // therefore ends as nullopt, while {"version": "1.2.0"} is a valid marker with its other fields
  // empty.
  const auto str = [&](const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  InstallMarker m{str("version"), str("installedAt"), str("mode"), str("purpose")};
  if (m.Version.empty()) return std::nullopt;
  return m;
}

core::Status WriteInstallationMarker(const core::Context& ctx, const ssh::RemoteRunner& r,
                                     const remote::Logger& log, const std::string& version, Mode mode,
                                     const std::string& purpose) {
  log.Step("Write installation marker");
  const std::string modeName(ModeName(mode));
  // The install time is left out of the comparison, so repeating the same install keeps the first
  // date. A different version, mode or purpose writes a new marker with the current time.
  if (auto current = ReadInstallationMarker(ctx, r);
      current && current->Version == version && current->Mode == modeName && current->Purpose == purpose) {
    log.Info("Installation marker already records {} (installed {})", version, current->InstalledAt);
    return {};
  }
  const InstallMarker m{version, core::FormatRFC3339(core::Time::Now(), true), modeName, purpose};
  VORL_CHECK(
      Must(ctx, r, log, "Create /opt/vorl", kOwnAppDir, {.sudo = true}, "deploying installation marker"));
  return WriteFileAs(ctx, r, log, "Deploy installation marker", "vorl", kMarkerPath, EncodeInstallMarker(m),
                     0644, "deploying installation marker");
}

core::Status RemoveInstallationMarker(const core::Context& ctx, const ssh::RemoteRunner& r,
                                      const remote::Logger& log) {
  // rm -f also succeeds when there is no marker, so this can be repeated.
  return Must(ctx, r, log, "Remove installation marker", asVorl(std::string("rm -f ") + kMarkerPath, true),
              {.sudo = true}, "removing the installation marker");
}

std::optional<InstallMarker> ReadInstallationMarker(const core::Context& ctx, const ssh::RemoteRunner& r) {
  // The direct read works when the connected user may enter /opt/vorl, which has mode 700 once
  // prepared for vorl; otherwise the file is read as root. The second read happens only if the
  // first one failed, not when its text does not parse.
  if (auto text = r.ReadFile(ctx, kMarkerPath)) return ParseInstallMarker(*text);
  if (auto text = ReadRootFile(ctx, r, kMarkerPath)) return ParseInstallMarker(*text);
  return std::nullopt;
}

}  // namespace vorl::steps
