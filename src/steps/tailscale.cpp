/*
 * Installs Tailscale on the host, logs the node in, sets its operator and publishes a local port,
 * by running shell commands over SSH and searching their JSON output as text. The node must be
 * installed and connected before its name can be read or a port served. ConnectTailscale runs the
 * login in a second thread, which passes the URL and outcome back through a locked mailbox while
 * the calling thread polls the status. The setup steps check the current state first and skip work
 * already done. Login and serve record their process ids so they can be ended on the host.
 */
#include "steps/tailscale.h"

#include <fmt/format.h>

#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "core/gofmt.h"
#include "core/strings.h"
#include "remote/detect.h"
#include "remote/run_step.h"
#include "steps/common.h"

namespace vorl::steps {
namespace {

using Clock = std::chrono::steady_clock;

// Keys and lists go to ".part" files that are renamed into place only when
// both downloads are whole, so a failed download fails the command and
// leaves apt nothing half-written to read.
constexpr const char* kInstallCommand =
    "k=/usr/share/keyrings/tailscale-archive-keyring.gpg; l=/etc/apt/sources.list.d/tailscale.list; "
    ". /etc/os-release && c=${UBUNTU_CODENAME:-$VERSION_CODENAME} && test -n \"$c\" && "
    "curl -fsSL \"https://pkgs.tailscale.com/stable/ubuntu/$c.noarmor.gpg\" -o \"$k.part\" && "
    "curl -fsSL \"https://pkgs.tailscale.com/stable/ubuntu/$c.tailscale-keyring.list\" -o \"$l.part\" && "
    "chmod 644 \"$k.part\" \"$l.part\" && mv -f \"$k.part\" \"$k\" && mv -f \"$l.part\" \"$l\" && "
    "apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y tailscale; "
    "rc=$?; rm -f \"$k.part\" \"$l.part\"; exit $rc";

// A forced login can cut SSH sessions that run over Tailscale; accepting that risk up front keeps
// the command from stopping at a warning about it.
constexpr const char* kUpCommand = "tailscale up --force-reauth --accept-risk=lose-ssh";
// Login and serve use separate pid files, so stopping one step does not touch the process recorded
// by the other.
constexpr const char* kUpPidFile = "/run/vorl-tailscale-up.pid";
constexpr const char* kServePidFile = "/run/vorl-tailscale-serve.pid";
constexpr const char* kReRun = "re-run 'vorl server install' to continue";

// The string value at `i` in a JSON text (blanks, ":", blanks, a quoted
// string without escapes); `i` ends after the closing quote when found.
std::optional<std::string_view> readStringValue(std::string_view data, size_t& i) {
  auto skipBlanks = [&] {
    while (i < data.size() && (data[i] == ' ' || data[i] == '\t')) ++i;
  };
  skipBlanks();
  if (i >= data.size() || data[i] != ':') return std::nullopt;
  ++i;
  skipBlanks();
  if (i >= data.size() || data[i] != '"') return std::nullopt;
  const size_t end = data.find('"', i + 1);
  if (end == std::string_view::npos) {
    // Without a closing quote no complete string can follow. Moving `i` to the end tells
    // FindPeerByHostName to stop searching, whereas the other failures leave it inside the text.
    i = data.size();
    return std::nullopt;
  }
  auto value = data.substr(i + 1, end - i - 1);
  i = end + 1;
  return value;
}

std::string withoutTrailingDot(std::string_view s) {
  return std::string(core::TrimSuffix(core::TrimSpace(s), "."));
}

// Automatic updates are on when the "AutoUpdate" object says "Apply": true.
bool autoUpdateApplies(std::string_view prefs) {
  const size_t obj = prefs.find("\"AutoUpdate\"");
  if (obj == std::string_view::npos) return false;
  size_t i = prefs.find("\"Apply\"", obj);
  // A closing brace between the two keys means the "AutoUpdate" object ended first, so this
  // "Apply" belongs to something else and must not count.
  if (i == std::string_view::npos || prefs.substr(obj, i - obj).find('}') != std::string_view::npos)
    return false;
  // Steps over the seven characters of "Apply" with its quotes.
  i += 7;
  while (i < prefs.size() && (prefs[i] == ' ' || prefs[i] == '\t')) ++i;
  if (i >= prefs.size() || prefs[i] != ':') return false;
  ++i;
  while (i < prefs.size() && (prefs[i] == ' ' || prefs[i] == '\t')) ++i;
  return prefs.substr(i).starts_with("true");
}

// A user name that is safe in a command line: what useradd accepts by default.
bool validUserName(std::string_view u) {
  // The empty test must come before u[0] is read. The casts matter because std::islower is
  // undefined for negative char values, which non-ASCII bytes can be.
  if (u.empty() || u.size() > 32 || !(std::islower(static_cast<unsigned char>(u[0])) || u[0] == '_'))
    return false;
  for (char c : u)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
          c == '_' || c == '-'))
      return false;
  return true;
}

// The status as root under the given limit; nullopt when it cannot be read.
std::optional<std::string> sudoStatus(const core::Context& ctx, const ssh::RemoteRunner& r,
                                      std::chrono::nanoseconds limit) {
  auto [q, cancel] = core::WithTimeout(ctx, limit);
  auto out = remote::RunSudo(q, r, kTailscaleStatusCommand);
  cancel();
  if (!out) return std::nullopt;
  // The exit code is deliberately left to the caller's reading of the text: output without a
  // running state and a DNS name fails TailscaleReady anyway.
  return out->Stdout;
}

// Returns "" for every kind of failure, which lets GetTailscaleFQDN simply try again as root.
std::string extractFQDN(const core::Context& ctx, const ssh::RemoteRunner& r, bool sudo,
                        std::chrono::nanoseconds limit) {
  auto [q, cancel] = core::WithTimeout(ctx, limit);
  auto out = sudo ? remote::RunSudo(q, r, kTailscaleStatusCommand) : r.Run(q, kTailscaleStatusCommand);
  cancel();
  if (!out || out->ExitCode != 0 || out->Stdout.empty()) return "";
  return remote::extractJSONString(out->Stdout, "DNSName");
}

// `command` (run as root) recording its process id in `pidFile` first, so
// that a run cut short here can be ended on the host too (stopRecorded):
// ending the local ssh only hangs the remote terminal up, and the command
// may outlive that for a moment or, with the connection gone, for good.
std::string pidRecorded(const char* pidFile, const std::string& command) {
  // exec replaces the shell but keeps its process id, so the number written by echo is the
  // command's own. The && keeps the command from starting unrecorded when the file cannot be
  // written.
  return fmt::format("echo $$ > {} && exec {}", pidFile, command);
}

// Ends the process recorded in `pidFile` if it still runs `program` (a stale
// file names no such process), waits up to 5 s for it to go, and removes
// the file. Runs under its own short limit: the step's context may have
// ended already.
void stopRecorded(const ssh::RemoteRunner& r, const char* pidFile, std::string_view program) {
  // The id is read before the file is removed. grep needs -a because /proc cmdline separates
  // arguments with NUL bytes and would be taken for binary. Fifty polls of 0.1 s make the 5 s
  // wait, which fits inside the 10 s limit.
  auto [q, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  (void)remote::RunSudo(
      q, r,
      fmt::format("p=$(cat {0} 2>/dev/null); rm -f {0}; if [ -n \"$p\" ] && grep -qa {1} /proc/$p/cmdline "
                  "2>/dev/null; then kill $p 2>/dev/null; for i in $(seq 50); do kill -0 $p 2>/dev/null || "
                  "break; sleep 0.1; done; fi; true",
                  pidFile, program));
  cancel();
}

// WaitTailscaleAuth, giving up early once `failed` returns an error (the
// login command ended without connecting the node).
core::Status waitAuth(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                      const std::string& loginURL, const TailscaleTimings& t,
                      const std::function<std::optional<core::Error>()>& failed) {
  // `wait` spans the whole authentication, and each status query gets its own shorter limit inside
  // it, so one hanging query cannot use up all the time.
  auto [wait, stop] = core::WithTimeout(ctx, t.authLimit);
  auto lastReminder = Clock::now();
  while (!wait.Done()) {
    // The status is checked before the login command's outcome, so a node that did connect counts
    // as success even if the command ended badly.
    if (auto st = sudoStatus(wait, r, t.authStatus); st && TailscaleReady(*st)) {
      log.Info("Tailscale authenticated and connected");
      return core::Ok();
    }
    // A login command cut short by the end of the wait is no login failure.
    if (wait.Done()) break;
    // `failed` is empty when called from WaitTailscaleAuth, which has no login command to watch;
    // then only the status or the time limit ends the loop.
    if (failed)
      if (auto e = failed()) return core::Fail(core::Wrap("Tailscale login failed", *e));
    if (!loginURL.empty() && Clock::now() - lastReminder > t.reminder) {
      log.Info("Still waiting for Tailscale authentication... Open: {}", loginURL);
      lastReminder = Clock::now();
    }
    wait.WaitFor(t.authPoll);
  }
  stop();
  // `wait` ends both when the caller's context ends and when authLimit runs out. Looking at `ctx`
  // itself tells an interruption from a timeout.
  if (ctx.Done())
    return core::Fail(core::Errorf(ctx.Err(), "Tailscale authentication interrupted — {}", kReRun));
  return core::Fail(core::NewError("Tailscale authentication not completed after {} — {}",
                                   core::FormatGoDuration(t.authLimit), kReRun));
}

}  // namespace

// Both parts are required: a node can report running while its DNS name is still empty, and
// GetTailscaleFQDN could not use it yet.
bool TailscaleReady(std::string_view status) {
  return remote::isTailscaleRunning(status) && !remote::extractJSONString(status, "DNSName").empty();
}

std::string extractTailscaleURL(std::string_view line) {
  for (const auto& f : core::Fields(line))
    if (f.size() > 8 && f.starts_with("https://")) return std::string(core::TrimRight(f, ".,;:)]}\"'"));
  return "";
}

// Matches ignoring case on several loose phrasings. The login host alone is enough, so a line
// holding just the URL counts; "magicdns" counts only together with "https".
bool isTailscaleServeConsentOutput(std::string_view line) {
  const std::string l = core::ToLower(line);
  auto has = [&](std::string_view s) { return l.find(s) != std::string::npos; };
  return has(kTailscaleLoginHost) || (has("magicdns") && has("https")) || has("https certificates") ||
         has("enable https") || has("turn on https") || (has("consent") && has("tailscale"));
}

std::string FindPeerByHostName(std::string_view status, std::string_view name) {
  if (name.empty()) return "";
  // Searching from the "Peer" key on keeps host names that come earlier in the status from
  // matching.
  size_t i = status.find("\"Peer\"");
  if (i == std::string_view::npos) return "";
  constexpr std::string_view kHostName = "\"HostName\"", kDNSName = "\"DNSName\"";
  for (;;) {
    const size_t h = status.find(kHostName, i);
    if (h == std::string_view::npos) return "";
    i = h + kHostName.size();
    auto value = readStringValue(status, i);
    if (!value) {
      if (i >= status.size()) return "";  // no closing quote
      // The value was not a plain string, but `i` already lies past this key, so the search moves
      // on to the next one.
      continue;
    }
    if (!core::EqualFold(*value, name)) continue;
    // The DNS name is looked for only within 500 bytes after the host name, which limits how far
    // the search can stray beyond this peer's entry.
    const size_t d = status.substr(i, 500).find(kDNSName);
    if (d != std::string_view::npos) {
      size_t j = i + d + kDNSName.size();
      if (auto dns = readStringValue(status, j)) return withoutTrailingDot(*dns);
    }
    // With no readable DNS name the host name itself is returned, so the match is still reported:
    // "" would mean that no peer was found.
    return std::string(*value);
  }
}

bool ServesPort(std::string_view serveStatus, int port) {
  const std::string a = fmt::format("http://127.0.0.1:{}", port),
                    b = fmt::format("http://localhost:{}", port);
  constexpr std::string_view kProxy = "\"Proxy\"";
  for (size_t p = serveStatus.find(kProxy); p != std::string_view::npos; p = serveStatus.find(kProxy, p)) {
    // Moving past the key guarantees progress; otherwise find would return the same position
    // forever.
    p += kProxy.size();
    size_t i = p;
    // The whole value is compared, not a prefix, so a proxy to port 8080 does not pass for port
    // 80. One trailing slash is tolerated.
    if (auto v = readStringValue(serveStatus, i); v && (*v == a || *v == b || *v == a + "/" || *v == b + "/"))
      return true;
  }
  return false;
}

core::Status InstallTailscale(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                              const ssh::LineFunc& onLine) {
  log.Step("Install Tailscale");
  if (remote::Check(ctx, r, "which tailscale")) {
    log.Info("Tailscale already installed, skipping");
    return core::Ok();
  }
  return MustStream(ctx, r, log, "Install Tailscale", kInstallCommand, {.sudo = true}, onLine,
                    "installing Tailscale");
}

// Also false when the status cannot be read, in which case ConnectTailscale goes on to log in.
bool CheckTailscaleConnected(const core::Context& ctx, const ssh::RemoteRunner& r,
                             const TailscaleTimings& t) {
  auto st = sudoStatus(ctx, r, t.status);
  return st && TailscaleReady(*st);
}

core::Status ConnectTailscale(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                              const std::function<void(const std::string& url)>& onLoginURL,
                              const TailscaleTimings& t) {
  log.Step("Connect Tailscale");
  // This check must come before the login: kUpCommand forces a new authentication and would
  // disturb a node that is already connected.
  if (CheckTailscaleConnected(ctx, r, t)) {
    log.Info("Tailscale already connected");
    return core::Ok();
  }
  {
    // Starting the daemon is best effort: its result is dropped and the login goes ahead either
    // way.
    auto [q, cancel] = core::WithTimeout(ctx, t.command);
    (void)remote::RunSudo(q, r, "systemctl enable --now tailscaled");
    cancel();
  }
  if (!ctx.WaitFor(t.settle))
    return core::Fail(core::Errorf(ctx.Err(), "Tailscale authentication interrupted — {}", kReRun));

  // What the login task shares with this thread. The first URL it sees
  // wins; it never waits for this thread.
  struct Mailbox {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> url;  // "" once the command ended without one
    std::optional<remote::StepResult> ended;
    bool interrupted = false;
  } box;
  // Keeps the first URL and ignores later ones, so the address shown to the user does not change
  // under the waiting thread.
  auto offer = [&box](std::string url) {
    std::lock_guard lock(box.mu);
    if (!box.url) box.url = std::move(url);
    box.cv.notify_all();
  };

  auto [upCtx, cancelUp] = core::WithCancel(ctx);
  // The task holds references to `box`, `offer`, `log` and `r`, so it must be joined before this
  // function returns. The line callback runs as part of the task.
  std::thread up([&box, &offer, &log, &r, upCtx = upCtx] {
    auto res = remote::RunStepStreamPty(upCtx, r, "tailscale up", pidRecorded(kUpPidFile, kUpCommand),
                                        {.sudo = true}, [&](std::string_view line) {
                                          log.Info("{}", line);
                                          // Only lines naming the login host may supply the URL,
                                          // so other links the command prints are logged but not
                                          // offered.
                                          if (line.find(kTailscaleLoginHost) == std::string_view::npos)
                                            return;
                                          for (const auto& f : core::Fields(line))
                                            if (f.starts_with("https://")) {
                                              offer(std::string(core::TrimRight(f, "\r\n\t ")));
                                              break;
                                            }
                                        });
    std::lock_guard lock(box.mu);
    box.ended = std::move(res);
    // An empty string marks an end without a URL and wakes the waiting thread at once, instead of
    // letting it sit out the full loginURL limit.
    if (!box.url) box.url = "";
    box.cv.notify_all();
  });
  // Every way out of this function stops `tailscale up`, here and on the
  // host, and waits for its task, so nothing is left running or writing to
  // the log or the connection.
  struct Joiner {
    // Declared after the mailbox and the thread, the guard is destroyed before them, so the task
    // never outlives what it refers to. Cancelling has to precede the join, which could otherwise
    // wait for a login nobody completes; the process on the host is ended last.
    core::CancelFunc cancel;
    std::thread& task;
    const ssh::RemoteRunner& r;
    ~Joiner() {
      cancel();
      task.join();
      stopRecorded(r, kUpPidFile, "tailscale");
    }
  } joiner{cancelUp, up, r};

  std::string url;
  {
    // Registered before box.mu is locked, because the callback takes that mutex itself. Without it
    // an interruption would go unnoticed until the loginURL limit.
    auto reg = ctx.OnDone([&box] {
      std::lock_guard lock(box.mu);
      box.interrupted = true;
      box.cv.notify_all();
    });
    std::unique_lock lock(box.mu);
    // Wakes on a URL, on the end of the command, on an interruption or on the time limit. A
    // timeout leaves `url` empty and is no error: the status is still polled below.
    box.cv.wait_until(lock, Clock::now() + t.loginURL, [&] { return box.url || box.interrupted; });
    url = box.url.value_or("");
  }
  if (ctx.Done())
    return core::Fail(core::Errorf(ctx.Err(), "Tailscale authentication interrupted — {}", kReRun));
  // Called on this thread with the mailbox unlocked, so a slow callback does not block the login
  // task.
  if (!url.empty() && onLoginURL) onLoginURL(url);

  return waitAuth(ctx, r, log, url, t, [&box]() -> std::optional<core::Error> {
    // The login task may be storing its result at this moment, so `ended` is read only under the
    // lock.
    std::lock_guard lock(box.mu);
    // Cancelled only on the way out of this step: no failure of its own.
    if (box.ended && !box.ended->Succeeded() && !(box.ended->Err && box.ended->Err->Is(core::ErrCanceled())))
      return Failed("tailscale up", *box.ended);
    return std::nullopt;
  });
}

core::Status WaitTailscaleAuth(const core::Context& ctx, const ssh::RemoteRunner& r,
                               const remote::Logger& log, const std::string& loginURL,
                               const TailscaleTimings& t) {
  return waitAuth(ctx, r, log, loginURL, t, nullptr);
}

core::Status SetupTailscaleOperator(const core::Context& ctx, const ssh::RemoteRunner& r,
                                    const remote::Logger& log, const std::string& user,
                                    const TailscaleTimings& t) {
  log.Step("Setup Tailscale operator");
  // The name goes unquoted into a root command line below, so it is checked before anything runs.
  if (!validUserName(user))
    return core::Fail(core::NewError("setting Tailscale operator: invalid user name {}", core::Quote(user)));
  {
    auto [q, cancel] = core::WithTimeout(ctx, t.command);
    auto prefs = remote::RunSudo(q, r, "tailscale debug prefs 2>/dev/null");
    cancel();
    // One command sets both the operator and automatic updates, so the step is skipped only if
    // both are already in place. A failed query just leads to setting them again.
    if (prefs && prefs->ExitCode == 0 && remote::extractJSONString(prefs->Stdout, "OperatorUser") == user &&
        autoUpdateApplies(prefs->Stdout)) {
      log.Info("Tailscale operator already {} with automatic updates, skipping", user);
      return core::Ok();
    }
  }
  auto [q, cancel] = core::WithTimeout(ctx, t.command);
  const auto res =
      remote::RunStep(q, r, "Setup Tailscale operator",
                      fmt::format("tailscale set --operator={} --auto-update", user), {.sudo = true});
  cancel();
  log.StepResult(res);
  // `Err` means the run itself failed; a command that ran and refused shows up in the exit code
  // further down, after its output is logged.
  if (res.Err) return core::Fail(core::Wrap("setting Tailscale operator", *res.Err));
  log.Info("stdout={} stderr={} exit={}", core::TrimSpace(res.Stdout), core::TrimSpace(res.Stderr),
           res.ExitCode);
  if (res.ExitCode != 0) return core::Fail(Failed("setting Tailscale operator", res));
  return core::Ok();
}

core::Status SetupTailscaleServe(const core::Context& ctx, const ssh::RemoteRunner& r,
                                 const remote::Logger& log, int port, const TailscaleTimings& t) {
  log.Step("Setup Tailscale serve");
  if (port < 1 || port > 65535)
    return core::Fail(core::NewError("setting up Tailscale serve: invalid port {}", port));
  {
    auto [q, cancel] = core::WithTimeout(ctx, t.status);
    auto cur = remote::RunSudo(q, r, "tailscale serve status --json");
    cancel();
    // Only a readable status that already proxies this port skips the step; any failure of the
    // query falls through to the setup.
    if (cur && cur->ExitCode == 0 && ServesPort(cur->Stdout, port)) {
      log.Info("Tailscale serve already publishes port {}, skipping", port);
      return core::Ok();
    }
  }

  auto [q, cancel] = core::WithTimeout(ctx, t.command);
  std::deque<std::string> last;
  std::string consentURL;
  bool consent = false;
  const auto res = remote::RunStepStreamPty(
      q, r, "Setup Tailscale serve", pidRecorded(kServePidFile, fmt::format("tailscale serve --bg {}", port)),
      {.sudo = true}, [&](std::string_view raw) {
        const auto line = core::TrimSpace(raw);
        if (line.empty()) return;
        log.Info("{}", line);
        last.emplace_back(line);
        // Keeps the last six non-empty lines for the error message; a seventh pushes out the
        // oldest.
        if (last.size() > 6) last.pop_front();
        // The first URL on the login host wins, and it may arrive on a different line from the
        // consent wording, so the two are tracked separately.
        if (consentURL.empty())
          if (auto u = extractTailscaleURL(line); u.find(kTailscaleLoginHost) != std::string::npos)
            consentURL = std::move(u);
        // The command would wait for the user: stop it now.
        if (isTailscaleServeConsentOutput(line)) {
          consent = true;
          cancel();
        }
      });
  // Must be read before the cancel below ends `q` for good. A stop for consent ends `q` as
  // cancelled, not by deadline, and an ended `ctx` is the caller's interruption, so neither counts
  // as a timeout.
  const bool timedOut = q.Done() && q.Err().Is(core::ErrDeadlineExceeded()) && !ctx.Done();
  cancel();
  stopRecorded(r, kServePidFile, "tailscale");
  if (res.Err || res.ExitCode != 0) {
    // Consent is examined before the timeout and the run error, because stopping the command for
    // it can itself surface as a run error and would hide the useful message.
    if (consent && !consentURL.empty())
      return core::Fail(core::NewError(
          "Tailscale Serve needs HTTPS consent before it can continue. Open {}, enable MagicDNS and HTTPS "
          "certificates for the tailnet, then re-run 'vorl server install'",
          consentURL));
    if (consent)
      return core::Fail(core::NewError(
          "Tailscale Serve needs HTTPS certificates enabled for this tailnet. Enable MagicDNS and HTTPS "
          "certificates in the Tailscale admin, then re-run 'vorl server install'"));
    const std::string suffix =
        last.empty()
            ? ""
            : "; last output: " + core::Join(std::vector<std::string>(last.begin(), last.end()), " | ");
    if (timedOut)
      return core::Fail(core::NewError("setting up Tailscale serve timed out after {}{}",
                                       core::FormatGoDuration(t.command), suffix));
    if (res.Err)
      return core::Fail(
          core::Errorf(*res.Err, "setting up Tailscale serve: {}{}", res.Err->message(), suffix));
    return core::Fail(core::NewError("setting up Tailscale serve: exit code {}{}", res.ExitCode, suffix));
  }
  return core::Ok();
}

core::Result<std::string> GetTailscaleFQDN(const core::Context& ctx, const ssh::RemoteRunner& r,
                                           const TailscaleTimings& t) {
  // Asks as the login user first and as root only if that gives no name.
  std::string fqdn = extractFQDN(ctx, r, false, t.status);
  if (fqdn.empty()) fqdn = extractFQDN(ctx, r, true, t.status);
  if (fqdn.empty()) return core::Fail(core::NewError("Tailscale FQDN is empty — is Tailscale connected?"));
  return fqdn;
}

std::string CheckTailnetDuplicateHostname(const core::Context& ctx, const ssh::RemoteRunner& r,
                                          const std::string& name, const TailscaleTimings& t) {
  auto st = sudoStatus(ctx, r, t.status);
  // An unreadable status gives "" just as a missing duplicate does, so an empty result does not
  // prove that the name is free.
  if (!st || st->empty()) return "";
  return FindPeerByHostName(*st, name);
}

}  // namespace vorl::steps
