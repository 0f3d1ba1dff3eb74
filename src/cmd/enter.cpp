// vorl enter: open a vorl in OpenCode, an SSH session, VS Code or Zed.
#include "cmd/enter.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "cmd/commands.h"
#include "core/attached.h"
#include "core/env.h"
#include "core/fs.h"
#include "core/strings.h"
#include "releases/http.h"
#include "resolve/resolve.h"
#include "ssh/args.h"
#include "ssh/known_hosts.h"
#include "sshconfig/sshconfig.h"
#include "tui/forms.h"
#include "ui/palette.h"
#include "ui/printable.h"
#include "ui/spinner.h"

namespace vorl::cmd {

namespace enter {

namespace {

constexpr std::string_view kNoPlatformHost = "no platform host configured";
constexpr std::string_view kWorkspace = "/workspace";

}  // namespace

// An empty path means there is nothing to delete. The result of unlink is ignored, so calling this
// again after the file is gone does no harm.
void RemoveOnExit::Remove() const {
  if (!path_.empty()) ::unlink(path_.c_str());
}

// Returns nothing when no mode flag was given, which tells pickEntryMode to ask. An empty editor
// value counts as not given, and any other is passed on unchecked, so "zed" gives "editor:zed".
std::optional<std::string> modeFromFlags(const ModeFlags& f) {
  if (f.ssh) return "ssh";
  if (f.opencode) return "opencode";
  if (!f.editor.empty()) return "editor:" + f.editor;
  return std::nullopt;
}

std::string pickEntryMode(const ModeFlags& f) {
  if (auto m = modeFromFlags(f)) return *m;
  auto mode = tui::Select<std::string>()
                  .Title("How would you like to enter?")
                  .Options({{"OpenCode (web-based UI)", "opencode"},
                            {"SSH (terminal session)", "ssh"},
                            {"Editor (VS Code, Zed)", "editor"}})
                  .RunValue();
  // This function has no way to report failure: when a picker yields no value, the first question
  // falls back to OpenCode and the second to VS Code.
  if (!mode) return "opencode";
  if (*mode != "editor") return *mode;
  auto editor = tui::Select<std::string>()
                    .Title("Select editor")
                    .Options({{"VS Code", "vscode"}, {"Zed", "zed"}})
                    .RunValue();
  if (!editor) return "editor:vscode";
  return "editor:" + *editor;
}

// Accepts the strings pickEntryMode produces. A bare "editor" means VS Code, and anything
// unrecognised, an unknown editor name included, becomes Web.
Target targetOf(std::string_view mode) {
  if (mode == "ssh") return Target::SSH;
  if (mode == "editor" || mode == "editor:vscode") return Target::VSCode;
  if (mode == "editor:zed") return Target::Zed;
  return Target::Web;
}

// Reduces a public key line to its type and key data, so that keys compare equal whatever their
// trailing comment: "ssh-ed25519 AAAA me@laptop" and "ssh-ed25519 AAAA" give the same result. An
// empty string means the line holds no key, and callers must not match on it.
std::string keySignature(std::string_view line) {
  auto f = core::Fields(line);
  if (f.size() < 2) return "";
  return f[0] + " " + f[1];
}

std::vector<std::string> parseGitHubKeys(std::string_view body) {
  std::vector<std::string> keys;
  for (auto& line : core::Split(core::TrimSpace(body), "\n"))
    if (!line.empty()) keys.push_back(std::move(line));
  return keys;
}

// Makes two requests: the API supplies the user's login, then GitHub's public key listing for that
// login is read, one key per line. Callers treat a failure differently: buildEnterSSHArgs carries
// on without keys, enterEditor stops.
core::Result<std::vector<std::string>> fetchGitHubKeys(api::Client& client) {
  auto me = VORL_TRY(client.GetMe());
  // No time limit of its own: the caller decides how long GitHub may take.
  releases::HttpRequest req;
  req.url = fmt::format("{}/{}.keys", core::GitHubWebURL(), me.Login);
  req.timeout = std::chrono::milliseconds(0);
  auto res = releases::Perform(req);
  if (!res.ok) return core::Fail(res.error);
  return parseGitHubKeys(res.body);
}

// Looks for a ".pub" file whose key is among the given ones and returns the path of its private
// half. No value means no match or no such directory; an error means the directory could not be
// read.
core::Result<std::optional<std::string>> findMatchingPrivateKeyInDir(
    const std::string& dir, const std::vector<std::string>& githubKeys) {
  namespace fs = std::filesystem;
  std::set<std::string> wanted;
  for (const auto& k : githubKeys)
    if (auto sig = keySignature(k); !sig.empty()) wanted.insert(sig);
  if (wanted.empty()) return std::nullopt;

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
  if (ec) return core::Fail(core::OsErr("open", dir, ec.value()));
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::Fail(core::OsErr("readdirent", dir, ec.value()));
    entries.push_back(*it);
  }
  // Directory order is unspecified, so sorting makes the choice repeatable when several keys
  // match: id_ecdsa.pub is tried before id_ed25519.pub.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    if (e.is_directory(ec) || !name.ends_with(".pub")) continue;
    auto text = core::ReadFile(e.path().string());
    // One unreadable file does not end the search; a later key may still match.
    if (!text) continue;
    // The first line that yields a signature decides for the whole file; later lines are not
    // looked at.
    std::string sig;
    for (const auto& line : core::Lines(*text))
      if (sig = keySignature(line); !sig.empty()) break;
    if (sig.empty() || !wanted.contains(sig)) continue;
    std::string priv = e.path().string();
    // Drops ".pub", so "id_ed25519.pub" becomes "id_ed25519". The suffix test above guarantees the
    // four characters are there.
    priv.resize(priv.size() - 4);
    // A public key can lie here without its private half, for example when that is kept elsewhere;
    // the search then moves on to the next file.
    if (fs::exists(priv, ec) && !fs::is_directory(priv, ec)) return priv;
  }
  return std::nullopt;
}

// Tries the identity found by sshconfig first, then the key files in ~/.ssh. IdentitiesOnly keeps
// ssh from also offering unrelated agent keys, which could use up the server's allowed attempts.
// An empty result adds no options and leaves ssh to its own defaults.
SSHKeyArgs keyArgsFor(const std::vector<std::string>& githubKeys) {
  if (auto tmp = sshconfig::DetectAndWriteTempIdentity(githubKeys))
    return {{"-o", "IdentitiesOnly=yes", "-o", "IdentityFile=" + *tmp}, *tmp};
  auto home = core::HomeDir();
  if (!home) return {};
  auto key = findMatchingPrivateKeyInDir(core::JoinPath({*home, ".ssh"}), githubKeys);
  if (!key || !*key) return {};
  // The second field stays empty because this is the user's own key file. Callers delete whatever
  // path is stored there, so naming the key would destroy it.
  return {{"-o", "IdentitiesOnly=yes", "-i", **key}, ""};
}

SSHKeyArgs buildEnterSSHArgs(api::Client& client) {
  auto keys = fetchGitHubKeys(client);
  if (!keys) return {};
  return keyArgsFor(*keys);
}

core::Status enterOpencode(const api::VorlDetail& v, core::Output& out) {
  const auto& host = v.Connection.PlatformHost;
  if (host.empty())
    return core::Fail(fmt::format("{}. Set VORL_PLATFORM_HOST on the server", kNoPlatformHost));
  // The web address uses the vorl's ID, while the SSH destination uses its name.
  std::string url = fmt::format("https://{}/vorls/{}/", host, v.ID);
  // The address is built from the server's record: shown, never obeyed.
  const std::string shown = ui::Printable(url);
  out.Printf("Opening {}\n", ui::HighlightStyle().Render(shown));
  if (core::onPath("xdg-open")) return core::startDetached({"xdg-open", url});
  out.Printf("\nOpen this URL in your browser:\n  {}\n", shown);
  return core::Ok();
}

core::Result<SSHSession> sshSession(api::Client& client, const api::VorlDetail& v,
                                    const std::vector<std::string>& extraOptions) {
  const auto& host = v.Connection.PlatformHost;
  if (host.empty())
    return core::Fail(fmt::format("{}. Set VORL_PLATFORM_HOST on the server", kNoPlatformHost));
  // Both parts come from the server's record and are joined into one ssh argument, so each is
  // checked first. A refusal returns before any temporary identity is written.
  VORL_CHECK(ssh::ValidateDestinationPart("vorl name", v.Name));
  VORL_CHECK(ssh::ValidateDestinationPart("platform host", host));
  SSHSession s;
  s.destination = fmt::format("{}@{}", v.Name, host);

  SSHKeyArgs keys = buildEnterSSHArgs(client);
  // Holds the temporary identity while preparing known_hosts can still return early; Release then
  // passes the path on in the session.
  RemoveOnExit tempIdentity(keys.tempIdentity);
  auto known = VORL_TRY_CTX(ssh::KnownHostsOptions(), "preparing SSH known_hosts file");

  // Options go before the destination, since ssh takes what follows it as the remote command. For
  // most options ssh keeps the first value it sees, so the known_hosts and key options take
  // precedence over extraOptions.
  s.argv = {"ssh"};
  s.argv.insert(s.argv.end(), known.begin(), known.end());
  s.argv.insert(s.argv.end(), keys.args.begin(), keys.args.end());
  s.argv.insert(s.argv.end(), extraOptions.begin(), extraOptions.end());
  s.argv.push_back(s.destination);
  s.tempIdentity = tempIdentity.Release();  // from here on the caller's
  return s;
}

core::Status enterSSH(api::Client& client, const api::VorlDetail& v, core::Output& out) {
  auto session = VORL_TRY(sshSession(client, v));
  RemoveOnExit tempIdentity(session.tempIdentity);
  out.Printf("Connecting to {}...\n", ui::HighlightStyle().Render(session.destination));
  // A clean screen for the session, where the terminal can be cleared.
  if (out.OutCanRedraw()) out.Print("\033[2J\033[H");
  // The callback lets runAttached delete the temporary identity itself. The guard stays in scope
  // around the call, and a repeated removal is harmless.
  return core::runAttached(session.argv, [&] { tempIdentity.Remove(); });
}

// Expects the alias to be in the SSH config already, since VS Code gets no other address. A
// missing "code" command is not an error: the manual steps are printed and the result is Ok.
core::Status launchVSCode(const std::string& alias, core::Output& out) {
  if (core::onPath("code")) {
    out.Printf("Opening VS Code \u2192 {}\n", ui::HighlightStyle().Render(ui::Printable(alias)));
    return core::startDetached({"code", "--remote", "ssh-remote+" + alias, std::string(kWorkspace)});
  }
  out.Printf("\n{}\n", ui::BoldStyle().Render("VS Code CLI not found in PATH"));
  out.Print("Install the Remote - SSH extension and connect manually:\n");
  out.Printf("  SSH host: {}\n", ui::HighlightStyle().Render(ui::Printable(alias)));
  out.Printf("  Workspace: {}\n", ui::HighlightStyle().Render(kWorkspace));
  out.Print(
      "\nOr install the 'code' CLI via VS Code \u2192 Shell Command \u2192 Install 'code' command in PATH\n");
  return core::Ok();
}

core::Status launchZed(const std::string& alias, core::Output& out) {
  std::string url = fmt::format("ssh://{}{}", alias, kWorkspace);
  if (core::onPath("zed")) {
    out.Printf("Opening Zed \u2192 {}\n", ui::HighlightStyle().Render(ui::Printable(url)));
    return core::startDetached({"zed", url});
  }
  out.Printf("\n{}\n", ui::BoldStyle().Render("Zed CLI not found in PATH"));
  out.Print("Connect manually by running:\n");
  out.Printf("  zed ssh://{}{}\n", ui::HighlightStyle().Render(ui::Printable(alias)), kWorkspace);
  out.Print("\nTo install the CLI, open Zed \u2192 Command Palette \u2192 'zed: install cli'\n");
  return core::Ok();
}

core::Status enterEditor(api::Client& client, const api::VorlDetail& v, const std::string& editor,
                         core::Output& out) {
  const auto& host = v.Connection.PlatformHost;
  const auto& ip = v.Connection.ContainerIp;
  // Host and container address are both checked before the first step that changes anything, so a
  // vorl without an address leaves keys and SSH config untouched.
  if (host.empty()) return core::Fail(std::string(kNoPlatformHost));
  if (ip.empty())
    return core::Fail(fmt::format(
        "vorl {} has no static IP yet \u2014 start the vorl first to trigger IP assignment", v.Name));
  auto status = [&](std::string_view line) { out.Printf("{}\n", ui::MutedStyle().Render(line)); };

  status("Injecting SSH keys...");
  VORL_CHECK_CTX(client.InjectSSHKeys(v.ID), "failed to inject SSH keys");
  auto keys = VORL_TRY_CTX(fetchGitHubKeys(client), "failed to fetch GitHub SSH keys");

  status("Detecting SSH identity...");
  // Unlike enterSSH, nothing here removes the identity afterwards: the editor is started detached
  // and may connect once this command has ended.
  if (auto id = sshconfig::DetectAndWriteIdentity(keys); !id)
    return core::Fail(
        core::Errorf(id.error(),
                     "SSH key setup failed: {}\n\nAdd a matching SSH key to your agent with: ssh-add "
                     "~/.ssh/your_key",
                     id.error().message()));
  // The container's address may have belonged to a vorl since destroyed,
  // whose key would now be refused: forget the key pinned for that address
  // only. The gateway's key, which tunnels and the daemon rely on, and the
  // keys of provisioned servers stay pinned.
  if (auto forgot = ssh::ForgetHostKeys({ip}); !forgot)
    status("Warning: could not forget the old host key of " + ip + ": " + forgot.error().message());

  status("Writing SSH config...");
  // Has to be done before the launch, because the editor finds the vorl through this entry.
  VORL_CHECK_CTX(sshconfig::UpsertVorlEntry(v.Name, host, ip), "failed to write SSH config");

  // Must equal the host alias in the entry just written, or the editor cannot resolve it; a vorl
  // named "api" is reached as "vorl-api".
  std::string alias = "vorl-" + v.Name;
  return editor == "zed" ? launchZed(alias, out) : launchVSCode(alias, out);
}

}  // namespace enter

namespace {

core::Status runEnter(Invocation& ctx, const enter::ModeFlags& flags) {
  auto client = VORL_TRY(api::NewClient());
  auto picked = VORL_TRY(resolve::resolveOrPickVorl(client, ctx.args, {}, ctx.out));
  auto detail = VORL_TRY(ui::RunWithSpinnerResult<api::VorlDetail>(
      "Loading vorl details...", [&] { return client.GetVorl(picked.ID); }, ctx.out));
  // The detail is replaced by the one returned after starting, because the steps below read the
  // platform host and container address from it.
  if (detail.Status == "stopped") detail = VORL_TRY(resolve::promptStartVorl(client, detail, ctx.out));

  switch (enter::targetOf(enter::pickEntryMode(flags))) {
    case enter::Target::SSH:
      return enter::enterSSH(client, detail, ctx.out);
    case enter::Target::VSCode:
      return enter::enterEditor(client, detail, "vscode", ctx.out);
    case enter::Target::Zed:
      return enter::enterEditor(client, detail, "zed", ctx.out);
    // Web leaves the switch for the shared return below, so a path that matches no case opens
    // OpenCode too.
    case enter::Target::Web:
      break;
  }
  return enter::enterOpencode(detail, ctx.out);
}

}  // namespace

void registerEnter(Command& root) {
  auto& c = root.AddCommand({
      .usage = "enter [vorl]",
      .shortHelp = "Open a vorl in OpenCode, SSH, or an editor",
      .longHelp = "Open a vorl in one of several modes:\n\n"
                  "  --opencode          (default) Open the web-based OpenCode UI in your browser\n"
                  "  --ssh               Open an interactive SSH session\n"
                  "  --editor vscode     Open the vorl in VS Code via Remote SSH\n"
                  "  --editor zed        Open the vorl in Zed via SSH\n\n"
                  "If no vorl is specified, an interactive picker is shown.\n"
                  "If no mode is specified, an interactive picker is shown.",
      .args = MaximumNArgs(1),
  });
  auto& o = c.NewOptions<enter::ModeFlags>();
  c.BoolFlag(&o.ssh, "ssh", 0, "Open an interactive SSH session");
  c.BoolFlag(&o.opencode, "opencode", 0, "Open the web-based OpenCode UI (default)");
  c.StringFlag(&o.editor, "editor", 0, "Open vorl in an editor (vscode, zed)");
  c.CompleteArgs({cli::Candidates::Vorls}).CompleteFlag("editor", cli::Candidates::Editors);
  // Without this, modeFromFlags would silently settle a conflict by its own order: ssh, then
  // opencode, then editor.
  c.MarkFlagsMutuallyExclusive({"ssh", "opencode", "editor"});
  c.SetAction([&o](Invocation& ctx) { return runEnter(ctx, o); });
}

}  // namespace vorl::cmd
