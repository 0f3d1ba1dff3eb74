/*
 * Gets a GitHub App ready for use, by creating one in the browser or by checking an existing one;
 * both ways end in a GitHubAppSettings. CreateApp runs the manifest flow, writes the new key to a
 * temporary file and keeps the user at a checklist until GitHub confirms the settings it can
 * check. VerifyExistingApp signs a JWT with the given key and asks GitHub which app it belongs to.
 * The TempKeyFile carried in the settings owns the file on disk, so a created app's KeyPath is
 * good only while that object lives.
 */
#include "githubapp/setup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/env.h"
#include "core/fs.h"
#include "core/signals.h"
#include "core/strings.h"
#include "githubapp/githubapp.h"
#include "githubapp/http.h"
#include "ui/palette.h"

namespace vorl::githubapp {
namespace {

std::string arrow() { return ui::HighlightStyle().Render("->"); }
std::string okWord() { return ui::SuccessStyle().Render("OK"); }

// Reads one line from `fd` (the newline dropped), giving up when ctx ends.
core::Status readLine(int fd, const core::Context& ctx) {
  // poll ignores a negative descriptor, so without this test the loop would wait until ctx ended.
  if (fd < 0) return core::Fail("waiting for Enter: no input to read from");
  for (;;) {
    if (ctx.Done()) return core::Fail("interrupted");
    pollfd p{fd, POLLIN, 0};
    // The 100 ms limit brings the loop back to look at ctx about ten times a second, even when
    // nothing is typed.
    const int n = ::poll(&p, 1, 100);
    if (n < 0 && errno != EINTR)
      return core::Fail(core::Wrap("waiting for Enter", core::Error(core::ErrnoText(errno))));
    if (n <= 0) continue;
    char c;
    // Reading one byte at a time leaves anything after the newline for later reads of the
    // descriptor.
    const ssize_t r = ::read(fd, &c, 1);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) return core::Fail(core::Wrap("waiting for Enter", core::Error(core::ErrnoText(errno))));
    if (r == 0) return core::Fail("waiting for Enter: input ended");
    if (c == '\n') return core::Ok();
  }
}

}  // namespace

// ---- the temporary key file -------------------------------------------------------

core::Result<std::shared_ptr<TempKeyFile>> TempKeyFile::Create(std::string_view pem) {
  // mkostemps overwrites the six X's in place, so tmpl holds the real name afterwards. Its suffix
  // length of 4 covers ".pem", which has to stay at the end.
  std::string tmpl = core::JoinPath({core::TempDir(), "vorl-app-XXXXXX.pem"});
  // mkostemps creates the file with mode 0600 (less any umask bits), so it is
  // never readable by others, not even for a moment.
  const int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) return core::Fail(core::Wrap("creating temp PEM file", core::OsErr("open", tmpl, errno)));
  // Owned from here: every failure below removes the file, and so does an
  // interrupt or a closed terminal that ends the program.
  std::shared_ptr<TempKeyFile> file(new TempKeyFile(tmpl));
  core::RemoveFileOnFatalSignal(tmpl);
  size_t done = 0;
  while (done < pem.size()) {
    // write may take only part of the data, so each round continues from done.
    const ssize_t n = ::write(fd, pem.data() + done, pem.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close can change errno, so the write's error is saved first.
      const int err = errno;
      ::close(fd);
      return core::Fail(core::Wrap("writing temp PEM file", core::OsErr("write", tmpl, err)));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the key counts as stored only once
  // this succeeds.
  if (::close(fd) != 0)
    return core::Fail(core::Wrap("closing temp PEM file", core::OsErr("close", tmpl, errno)));
  return file;
}

TempKeyFile::~TempKeyFile() {
  // Withdraws the request made in Create, as the file is removed here. With shared ownership this
  // runs when the last holder lets go.
  core::KeepFileOnFatalSignal(path_);
  ::unlink(path_.c_str());
}

// ---- creating an app ----------------------------------------------------------------

core::Result<GitHubAppSettings> CreateApp(const core::Context& ctx, core::Output& out,
                                          std::string_view platformHost, std::string_view accountType,
                                          std::string_view organization) {
  std::string base = core::GitHubWebURL();
  // For "org" and "acme" the base gains "/organizations/acme"; any other account type keeps the
  // plain web host.
  if (accountType == "org") base += "/organizations/" + std::string(organization);
  std::vector<std::string> callbacks;
  // With no host known the list stays empty, and the manifest carries no callback URL.
  if (!platformHost.empty()) callbacks.push_back("https://" + std::string(platformHost) + "/auth/github");

  out.Printf("{} Opening browser to create GitHub App on GitHub...\n", arrow());
  out.Printf("{}\n\n", ui::MutedStyle().Render("   Give it a name and click \"Create GitHub App\"."));

  auto creds = RunManifestFlow(ctx, out, base, callbacks);
  if (!creds) return core::Fail(core::Wrap("manifest flow", creds.error()));
  out.Printf("{} GitHub App created (ID: {}, Client ID: {})\n\n", okWord(), creds->ID, creds->ClientID);

  auto key = VORL_TRY(TempKeyFile::Create(creds->PEM));
  // An early return from here on drops key, the only owner so far, and so removes the file.
  VORL_CHECK(showPostCreationInstructions(out, creds->HTMLURL, creds->ClientID, key->Path()));

  GitHubAppSettings s;
  s.AppID = std::to_string(creds->ID);
  s.ClientID = creds->ClientID;
  s.ClientSecret = creds->ClientSecret;
  s.KeyPath = key->Path();
  s.KeyIsTemp = true;
  if (accountType == "personal") s.OwnerLogin = creds->owner.Login;
  // Moved last because KeyPath above is read through key. From here the settings keep the file
  // alive.
  s.TempKey = std::move(key);
  return s;
}

// ---- an existing app ----------------------------------------------------------------

core::Status ValidateKeyPath(const std::string& path) {
  if (path.empty()) return core::Fail("private key path is required");
  const std::string expanded = expandTilde(path);
  struct stat st;
  // stat only shows that the path leads to something; whether it holds a usable key comes out when
  // a JWT is signed with it.
  if (::stat(expanded.c_str(), &st) != 0) return core::Fail("file not found or not readable: " + expanded);
  return core::Ok();
}

core::Result<GitHubAppSettings> VerifyExistingApp(core::Output& out, const std::string& keyPath,
                                                  const std::string& clientID,
                                                  const std::string& clientSecret) {
  // The client ID serves as the JWT's issuer, so a successful answer shows that the key and the ID
  // belong to the same app. clientSecret plays no part in the check and is only copied into the
  // result.
  const std::string path = expandTilde(keyPath);
  out.Printf("{} Verifying GitHub App credentials...\n", arrow());
  auto jwt = SignJWTFromFile(path, clientID);
  if (!jwt) return core::Fail(core::Wrap("signing JWT for app verification", jwt.error()));
  auto info = GetAppInfo(*jwt);
  if (!info)
    return core::Fail(core::Wrap("verifying GitHub App credentials (check PEM and Client ID)", info.error()));
  // AppInfo's ID starts at 0, so 0 here means that the answer gave none.
  if (info->ID == 0) return core::Fail("GitHub App API response missing app ID");
  out.Printf("{} Credentials verified (App ID: {})\n\n", okWord(), info->ID);

  GitHubAppSettings s;
  s.AppID = std::to_string(info->ID);
  s.ClientID = clientID;
  s.ClientSecret = clientSecret;
  // The expanded path is kept, so later users need not handle "~/". TempKey is not set, as the
  // file belongs to the user and must stay.
  s.KeyPath = path;
  return s;
}

// ---- the checklist ------------------------------------------------------------------

core::Status showPostCreationInstructions(core::Output& out, std::string_view pageURL,
                                          std::string_view clientID, const std::string& keyPath) {
  // The checklist waits for the user; a signal meanwhile ends it with an
  // error instead of the process, so the caller's cleanup (the key file)
  // still runs.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The handler only cancels ctx. readLine polls that context and both checks pass it to their
  // requests, so one signal ends whichever wait is under way.
  auto watcher = core::SignalWatcher::Start({SIGINT, SIGTERM, SIGHUP}, [cancel = cancel](int) { cancel(); });
  if (!watcher) return core::Fail(core::Wrap("watching signals", watcher.error()));

  const auto bold = ui::BoldStyle();
  // Shows the whole list again after each failed round, with no limit on rounds. It ends when both
  // checks pass, when reading input fails or when a signal arrives.
  for (;;) {
    out.Printf("{} Complete the following steps in the GitHub App settings:\n\n",
               ui::WarningStyle().Render("Action required:"));
    out.Printf("  1. Open {}\n",
               ui::HighlightStyle().Render(pageURL.empty() ? "your GitHub App settings page" : pageURL));
    out.Printf("  2. Under {}, check {}\n", bold.Render("Identifying and authorizing users"),
               bold.Render("\"Enable Device Flow\""));
    out.Printf("  3. Under {} > {}, set {} to {}\n", bold.Render("Permissions"),
               bold.Render("Account permissions"), bold.Render("Gists"), bold.Render("Read and write"));
    out.Printf("  4. Click {}\n\n", bold.Render("\"Save changes\""));
    out.Print(ui::MutedStyle().Render("Press Enter when done..."));
    VORL_CHECK(readLine(out.InFd(), ctx));
    out.Print("\n");

    out.Printf("{} Checking Device Flow...", arrow());
    const bool deviceFlow = checkDeviceFlowEnabled(clientID, ctx);
    out.Printf(" {}\n", deviceFlow ? okWord() : ui::WarningStyle().Render("not enabled"));
    out.Printf("{} Checking Gists permission...", arrow());
    const bool gists = checkGistsPermission(keyPath, clientID, ctx);
    out.Printf(" {}\n\n", gists ? okWord() : ui::WarningStyle().Render("not configured"));
    // A check cut short by a signal also returns false. Testing ctx before acting on the results
    // keeps an interrupt from being taken for missing settings and starting another round.
    if (ctx.Done()) return core::Fail("interrupted");

    if (deviceFlow && gists) {
      out.Printf("{} All verifiable settings configured correctly.\n\n", okWord());
      return core::Ok();
    }
    out.Printf("{} Some settings are still missing. Please update them and try again.\n\n",
               ui::WarningStyle().Render("Warning:"));
  }
}

// Asks GitHub to start a device flow for this client and takes a device_code in a 200 answer as
// proof that the flow is enabled. Every other outcome, a transport failure included, gives false,
// so false means not confirmed. The plain text search works for a form-encoded or a JSON answer.
bool checkDeviceFlowEnabled(std::string_view clientID, const core::Context& ctx) {
  Request req;
  req.method = "POST";
  req.url = core::GitHubWebURL() + "/login/device/code";
  req.headers = {"Content-Type: application/x-www-form-urlencoded"};
  req.body = "client_id=" + core::QueryEscape(clientID);
  req.ctx = ctx;
  auto res = Perform(req);
  return res.ok && res.status == 200 && res.body.find("device_code") != std::string::npos;
}

bool checkGistsPermission(const std::string& keyPath, std::string_view clientID, const core::Context& ctx) {
  if (keyPath.empty() || clientID.empty()) return false;
  // Signed anew for each check, because a JWT lasts only 480 seconds and the user may spend longer
  // on the checklist.
  auto jwt = SignJWTFromFile(keyPath, clientID);
  if (!jwt) return false;
  return checkAppPermissions(*jwt, "gists", ctx);
}

// Fetches the app's own description and looks for name among its permissions, whatever the access
// level. A failed request or a status other than 200 gives false, just like an absent permission.
bool checkAppPermissions(std::string_view jwt, std::string_view name, const core::Context& ctx) {
  Request req;
  req.url = core::GitHubAPIURL() + "/app";
  req.headers = APIHeaders();
  req.headers.push_back("Authorization: Bearer " + std::string(jwt));
  req.ctx = ctx;
  auto res = Perform(req);
  if (!res.ok || res.status != 200) return false;
  // GitHub lists the granted permissions as a flat object; finding the
  // quoted name between its opening key and the first "}" is enough.
  const auto at = res.body.find("\"permissions\"");
  if (at == std::string::npos) return false;
  const auto end = res.body.find('}', at);
  // For "permissions":{"gists":"write"} the slice stops before the "}", so a match further on in
  // the body does not count. If no "}" follows, the rest of the body is searched.
  const std::string_view perms =
      std::string_view(res.body).substr(at, end == std::string::npos ? std::string::npos : end - at);
  // The added quotes keep a longer name that merely contains this one from matching.
  return perms.find("\"" + std::string(name) + "\"") != std::string_view::npos;
}

// Expands only a leading "~/": with the home directory "/home/u", "~/app.pem" becomes
// "/home/u/app.pem", as substr(1) keeps the slash. A bare "~" or "~name/app.pem" comes back
// unchanged, and so does any path when the home directory cannot be found.
std::string expandTilde(const std::string& path) {
  if (!path.starts_with("~/")) return path;
  auto home = core::HomeDir();
  if (!home) return path;
  return *home + path.substr(1);
}

}  // namespace vorl::githubapp
