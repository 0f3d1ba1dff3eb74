// `vorl enter` through the real binary: web mode through a recording
// xdg-open, editor mode with recording and missing launchers, the refusals,
// and the interactive pickers in a pseudo-terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "enter_env.h"
#include "support/pty.h"

namespace vorl::entertest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A key pair whose public half GitHub lists for the stand-in's user "demo",
// held by a running agent.
struct AgentWithGitHubKey {
  // Creates the key, starts an agent, loads the key into it and publishes the public half in the
  // environment's GitHub listing. The checks are EXPECT because a constructor cannot use ASSERT;
  // if the agent does not start, the pointer stays null and the steps that need it are skipped.
  explicit AgentWithGitHubKey(EnterEnv& env) {
    auto pub = sshtest::GenerateKey(keyDir.file("id_ed25519"));
    EXPECT_TRUE(pub.has_value());
    publicKey = pub.value_or("");
    auto a = sshtest::SshAgent::Start();
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
    if (a) agent = std::move(*a);
    if (agent) {
      EXPECT_TRUE(agent->Add(keyDir.file("id_ed25519")).has_value());
    }
    // GitHub shows the key with another comment; only type and body count.
    env.github.Set("demo",
                   "\n" + core::Fields(publicKey)[0] + " " + core::Fields(publicKey)[1] + " github\n\n");
  }
  // Without an agent this is the empty string, the same value EnterEnv::Env() gives SSH_AUTH_SOCK
  // by default.
  std::string Socket() const { return agent ? agent->socket() : ""; }
  // Members are destroyed in reverse order, so the agent goes before the directory that holds its
  // key file.
  sshtest::TempDir keyDir{"vorl-keys-"};
  std::string publicKey;
  std::unique_ptr<sshtest::SshAgent> agent;
};

TEST(EnterWeb, OpensTheVorlPageWithXdgOpen) {
  EnterEnv env;
  std::string id = env.standin->AddVorl({.name = "web-one", .repo = "app"});
  env.Stub("xdg-open");
  auto r = env.Run({"enter", "--opencode", "web-one"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string url = "https://localhost/vorls/" + id + "/";
  EXPECT_EQ(r.out, "Opening " + url + "\n");
  // Recorded polls for up to ten seconds, since the opener may still be running in the background
  // when the command returns.
  auto args = env.Recorded("xdg-open");
  ASSERT_TRUE(args);
  EXPECT_THAT(*args, ElementsAre(url));
}

TEST(EnterWeb, PrintsTheURLWithoutABrowserOpener) {
  // Modes that end in the web UI: the flag, an unknown editor, and no flag
  // at all without a terminal to ask (the mode picker fails and falls back).
  const std::vector<std::vector<std::string>> cases = {{"--opencode"}, {"--editor", "vim"}, {}};
  // No xdg-open stub is written, and PATH holds only the stub directory, so an opener installed on
  // the machine is not found either.
  EnterEnv env;
  std::string id = env.standin->AddVorl({.name = "web-two", .repo = "app"});
  for (const auto& flags : cases) {
    std::vector<std::string> args = {"enter"};
    // The flags go between the command and the name; the empty case becomes plain "enter web-two".
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back("web-two");
    auto r = env.Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string url = "https://localhost/vorls/" + id + "/";
    EXPECT_EQ(r.out, "Opening " + url + "\n\nOpen this URL in your browser:\n  " + url + "\n")
        << ::testing::PrintToString(flags);
  }
}

TEST(EnterWeb, EmptyPlatformHostIsAnError) {
  EnterEnv env("");
  env.standin->AddVorl({.name = "nohost", .repo = "app"});
  for (const char* mode : {"--opencode", "--ssh"}) {
    auto r = env.Run({"enter", mode, "nohost"});
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_EQ(r.err, "Error: no platform host configured. Set VORL_PLATFORM_HOST on the server\n") << mode;
  }
  // Editor mode reports the same condition with a shorter message, without the hint about the
  // server variable.
  auto r = env.Run({"enter", "--editor", "zed", "nohost"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no platform host configured\n");
}

TEST(EnterWeb, ExclusiveModeFlagsAreRefused) {
  EnterEnv env;
  env.standin->AddVorl({.name = "both", .repo = "app"});
  auto r = env.Run({"enter", "--ssh", "--editor", "zed", "both"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              HasSubstr("if any flags in the group [ssh opencode editor] are set none of the others can be"));
}

TEST(EnterEditor, VSCodeGetsTheAliasAndTheEntryIsWritten) {
  EnterEnv env;
  AgentWithGitHubKey agent(env);
  // The address is set explicitly because the ssh -G check below expects to find it as the host
  // name.
  std::string id = env.standin->AddVorl({.name = "ed-one", .repo = "app", .containerIp = "10.0.4.77"});
  env.Stub("code");
  // Variables passed here override the defaults of Env(), which would otherwise leave
  // SSH_AUTH_SOCK empty.
  auto r = env.Run({"enter", "--editor", "vscode", "ed-one"}, {{"SSH_AUTH_SOCK", agent.Socket()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Injecting SSH keys...\nDetecting SSH identity...\nWriting SSH config...\n"
            "Opening VS Code \u2192 vorl-ed-one\n");
  auto args = env.Recorded("code");
  ASSERT_TRUE(args);
  EXPECT_THAT(*args, ElementsAre("--remote", "ssh-remote+vorl-ed-one", "/workspace"));
  EXPECT_EQ(env.standin->SSHKeyInjections(id), 1);

  // The identity file holds the agent key, and OpenSSH resolves the alias.
  auto identity = sshtest::ReadText(env.home.ConfigHome() + "/vorl/vorl_identity.pub");
  ASSERT_TRUE(identity);
  // The comment of the key tells the sources apart: GitHub lists it with "github", so an exact
  // match with publicKey shows that the agent's line was written.
  EXPECT_EQ(*identity, agent.publicKey + "\n");
  // With -G, ssh prints the settings it would use and does not connect. Starting from the user's
  // own config file shows that the managed entry is reachable from there.
  auto g = sshtest::RunProgram({"ssh", "-G", "-F", env.SshDir() + "/config", "vorl-ed-one"});
  ASSERT_TRUE(g && g->status.Success()) << (g ? g->err : g.error().message());
  // The newlines on both sides pin a whole line, so a longer option name or a longer address
  // cannot match.
  EXPECT_THAT(g->out, HasSubstr("\nhostname 10.0.4.77\n"));
  EXPECT_THAT(g->out, HasSubstr("\nuser vorl\n"));
}

TEST(EnterEditor, ZedGetsTheSSHURL) {
  EnterEnv env;
  AgentWithGitHubKey agent(env);
  env.standin->AddVorl({.name = "ed-two", .repo = "app"});
  env.Stub("zed");
  auto r = env.Run({"enter", "--editor", "zed", "ed-two"}, {{"SSH_AUTH_SOCK", agent.Socket()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Opening Zed \u2192 ssh://vorl-ed-two/workspace\n"));
  auto args = env.Recorded("zed");
  ASSERT_TRUE(args);
  // Zed takes the alias and the folder as one URL, where VS Code takes them as separate arguments.
  EXPECT_THAT(*args, ElementsAre("ssh://vorl-ed-two/workspace"));
}

// Editor mode forgets the key pinned for the vorl's container address (a
// new vorl may have taken over an old one's address), and only that: the
// gateway's key, which tunnels and the daemon rely on, and every other pin
// stay, whether OpenSSH wrote them plainly or hashed.
TEST(EnterEditor, ForgetsOnlyTheContainersOldHostKey) {
  EnterEnv env;
  AgentWithGitHubKey agent(env);
  env.standin->AddVorl({.name = "ed-keys", .repo = "app", .containerIp = "10.0.4.78"});
  env.Stub("code");

  sshtest::TempDir keys{"vorl-hostkeys-"};
  // Returns only the key type and body, dropping any comment, so that a host name can be put in
  // front to form a known-hosts line. The fallback "x y" has two fields, which keeps f[0] and f[1]
  // valid when key generation failed.
  auto hostKey = [&](const std::string& name) {
    auto pub = sshtest::GenerateKey(keys.file(name), "");
    EXPECT_TRUE(pub.has_value());
    auto f = core::Fields(pub.value_or("x y"));
    return f[0] + " " + f[1];
  };
  const std::string gateway = hostKey("gw"), oldVorl = hostKey("old"), other = hostKey("other");
  // A hashed line, as OpenSSH writes it with HashKnownHosts.
  const std::string hashedPath = keys.file("hashed");
  sshtest::WriteText(hashedPath, "10.0.4.78 " + oldVorl + "\n");
  // Hashes the file in place: the plain address becomes a salted hash starting with "|1|", which
  // can be matched only by hashing the address again with that salt.
  auto hashed = sshtest::RunProgram({"ssh-keygen", "-H", "-f", hashedPath});
  ASSERT_TRUE(hashed && hashed->status.Success());
  const std::string hashedLine = sshtest::ReadText(hashedPath).value_or("");
  ASSERT_TRUE(hashedLine.starts_with("|1|")) << hashedLine;

  const std::vector<std::string> stay = {
      "# pinned by vorl\n",       "localhost " + gateway + "\n", "[localhost]:2200 " + gateway + "\n",
      "10.0.4.9 " + other + "\n", "10.0.4.780 " + other + "\n",  "@revoked 10.0.4.78 " + other + "\n",
  };
  const std::vector<std::string> go = {"10.0.4.78 " + oldVorl + "\n", hashedLine};
  const std::string known = env.home.ConfigHome() + "/vorl/ssh_known_hosts";
  // The lines to be removed sit between lines that stay, so the exact comparison below also checks
  // that the remaining order is kept.
  sshtest::WriteText(known, stay[0] + go[0] + stay[1] + stay[2] + go[1] + stay[3] + stay[4] + stay[5]);

  auto r = env.Run({"enter", "--editor", "vscode", "ed-keys"}, {{"SSH_AUTH_SOCK", agent.Socket()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sshtest::ReadText(known), stay[0] + stay[1] + stay[2] + stay[3] + stay[4] + stay[5]);
  // The rewritten file must be readable and writable by its owner alone.
  EXPECT_EQ(sshtest::FileMode(known), 0600);
  // OpenSSH agrees: the gateway is still pinned, the old container key is
  // not (only its revocation is left).
  auto found = [&](const std::string& host) {
    // ssh-keygen -F exits with a failure when the host has no line at all, which counts as not
    // found.
    auto f = sshtest::RunProgram({"ssh-keygen", "-F", host, "-f", known});
    if (!f || !f->status.Success()) return false;
    for (const auto& line : core::Split(f->out, "\n"))
      if (line.starts_with("# Host ") && !line.ends_with("REVOKED")) return true;
    return false;
  };
  EXPECT_TRUE(found("localhost"));
  EXPECT_TRUE(found("[localhost]:2200"));
  EXPECT_FALSE(found("10.0.4.78"));
}

TEST(EnterEditor, MissingLaunchersPrintTheManualSteps) {
  EnterEnv env;
  AgentWithGitHubKey agent(env);
  env.standin->AddVorl({.name = "ed-three", .repo = "app"});
  // The progress lines come first in both cases: a missing launcher is noticed only after the keys
  // and the SSH config have been set up.
  const std::string steps = "Injecting SSH keys...\nDetecting SSH identity...\nWriting SSH config...\n";
  struct Case {
    std::string editor, want;
  };
  const std::vector<Case> cases = {
      {"vscode",
       steps +
           "\nVS Code CLI not found in PATH\n"
           "Install the Remote - SSH extension and connect manually:\n"
           "  SSH host: vorl-ed-three\n"
           "  Workspace: /workspace\n"
           "\nOr install the 'code' CLI via VS Code \u2192 Shell Command \u2192 Install 'code' command in "
           "PATH\n"},
      {"zed", steps + "\nZed CLI not found in PATH\n"
                      "Connect manually by running:\n"
                      "  zed ssh://vorl-ed-three/workspace\n"
                      "\nTo install the CLI, open Zed \u2192 Command Palette \u2192 'zed: install cli'\n"},
  };
  for (const auto& c : cases) {
    auto r = env.Run({"enter", "--editor", c.editor, "ed-three"}, {{"SSH_AUTH_SOCK", agent.Socket()}});
    // A missing launcher is not an error, since the printed steps let the user finish by hand.
    EXPECT_EQ(r.status, 0) << c.editor << r.err;
    EXPECT_EQ(r.out, c.want) << c.editor;
  }
  // The printed steps use the alias vorl-ed-three, which works only if the managed entry was
  // written.
  EXPECT_TRUE(fs::exists(env.ManagedConfig()));
}

TEST(EnterEditor, RefusalsNameTheCause) {
  EnterEnv env;
  AgentWithGitHubKey agent(env);
  // An empty containerIp stands for a vorl that has not been given an address; the runs below
  // share this environment, and what they change is not undone.
  std::string id = env.standin->AddVorl({.name = "no-ip", .repo = "app", .containerIp = ""});
  env.standin->AddVorl({.name = "has-ip", .repo = "app"});

  // No container address yet: editor mode stops before anything happens...
  auto r = env.Run({"enter", "--editor", "vscode", "no-ip"}, {{"SSH_AUTH_SOCK", agent.Socket()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: vorl no-ip has no static IP yet \u2014 start the vorl first to trigger IP assignment\n");
  // No injection was counted, so the address check comes before the first change on the platform.
  EXPECT_EQ(env.standin->SSHKeyInjections(id), 0);
  // ...while web mode still works.
  r = env.Run({"enter", "--opencode", "no-ip"});
  EXPECT_EQ(r.status, 0) << r.err;

  // An agent without any of the GitHub keys.
  ASSERT_TRUE(agent.agent->Clear());
  // The key is still listed on GitHub, but the emptied agent no longer holds it, so no identity
  // can be chosen.
  r = env.Run({"enter", "--editor", "vscode", "has-ip"}, {{"SSH_AUTH_SOCK", agent.Socket()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: SSH key setup failed: "));
  EXPECT_THAT(r.err, HasSubstr("\n\nAdd a matching SSH key to your agent with: ssh-add ~/.ssh/your_key\n"));
  // The managed file does not exist after either refusal, so identity detection has to succeed
  // before anything is written to it.
  EXPECT_FALSE(fs::exists(env.ManagedConfig()));

  // GitHub unreachable.
  r = env.Run({"enter", "--editor", "vscode", "has-ip"},
              {{"SSH_AUTH_SOCK", agent.Socket()}, {"VORL_GITHUB_URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(r.status, 1);
  // The unreachable address is passed to this run only; the next one reaches the GitHub listing
  // again.
  EXPECT_THAT(r.err, HasSubstr("Error: failed to fetch GitHub SSH keys: "));

  // The platform refuses the key injection.
  env.standin->SetFailure("/api/v1/vorls/{id}/ssh-keys", 500);
  r = env.Run({"enter", "--editor", "vscode", "has-ip"}, {{"SSH_AUTH_SOCK", agent.Socket()}});
  EXPECT_EQ(r.status, 1);
  // The agent is still empty from the earlier step, yet the injection is what gets reported: it
  // comes before the search for a matching identity.
  EXPECT_EQ(r.err, "Error: failed to inject SSH keys: API error (500): injected failure\n");
}

TEST(EnterStopped, WithoutATerminalNamesTheWayOut) {
  EnterEnv env;
  env.standin->AddVorl({.name = "sleepy", .repo = "app", .status = "stopped"});
  env.Stub("xdg-open");
  auto r = env.Run({"enter", "--opencode", "sleepy"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("start it with 'vorl start sleepy'"));
  // A zero wait makes Recorded look once instead of polling ten seconds for a file that should not
  // appear.
  EXPECT_FALSE(env.Recorded("xdg-open", std::chrono::milliseconds(0)));
}

// The interactive paths, in a pseudo-terminal.
class EnterPty : public ::testing::Test {
 protected:
  // Starts the binary on a terminal of its own, so that it asks questions instead of falling back.
  // The agent socket is left empty here; a test that needs an agent builds its own PtyProcess.
  std::unique_ptr<testsupport::PtyProcess> Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VORL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<testsupport::PtyProcess>(
        testsupport::PtyOptions{.argv = argv,
                                .env = env.home.Env(env.Env({{"TERM", "xterm-256color"}})),
                                .rows = 30,
                                .cols = 100,
                                .cwd = ""});
  }
  EnterEnv env;
};

TEST_F(EnterPty, CancelledModePickerOpensTheWebUI) {
  std::string id = env.standin->AddVorl({.name = "pick-a", .repo = "app"});
  env.Stub("xdg-open");
  auto p = Start({"enter", "pick-a"});
  ASSERT_TRUE(p->WaitFor("How would you like to enter?")) << p->Text();
  // A lone escape cancels the picker, which chooses the web UI rather than ending the command,
  // hence the exit status 0.
  p->Write("\x1b");
  EXPECT_EQ(p->Wait(), 0) << p->Text();
  auto args = env.Recorded("xdg-open");
  ASSERT_TRUE(args) << p->Text();
  EXPECT_THAT(*args, ElementsAre("https://localhost/vorls/" + id + "/"));
}

TEST_F(EnterPty, CancelledEditorPickerOpensVSCode) {
  AgentWithGitHubKey agent(env);
  env.standin->AddVorl({.name = "pick-b", .repo = "app"});
  env.Stub("code");
  std::vector<std::string> argv = {VORL_BIN, "enter", "pick-b"};
  // Built by hand instead of through Start, because editor mode needs the agent's socket in the
  // environment.
  testsupport::PtyProcess p(
      {.argv = argv,
       .env = env.home.Env(env.Env({{"TERM", "xterm-256color"}, {"SSH_AUTH_SOCK", agent.Socket()}})),
       .rows = 30,
       .cols = 100,
       .cwd = ""});
  ASSERT_TRUE(p.WaitFor("How would you like to enter?")) << p.Text();
  p.Write("\x1b[B\x1b[B\r");  // down twice: "Editor (VS Code, Zed)"
  ASSERT_TRUE(p.WaitFor("Select editor")) << p.Text();
  // Cancelling the second picker does not go back to the first one or to the web UI: it falls back
  // to VS Code, and the whole key and config set-up still runs.
  p.Write("\x1b");
  EXPECT_EQ(p.Wait(), 0) << p.Text();
  auto args = env.Recorded("code");
  ASSERT_TRUE(args) << p.Text();
  EXPECT_THAT(*args, ElementsAre("--remote", "ssh-remote+vorl-pick-b", "/workspace"));
}

TEST_F(EnterPty, DecliningToStartAStoppedVorlEndsTheCommand) {
  env.standin->AddVorl({.name = "pick-c", .repo = "app", .status = "stopped"});
  env.Stub("xdg-open");
  auto p = Start({"enter", "--opencode", "pick-c"});
  ASSERT_TRUE(p->WaitFor("is stopped. Start it?")) << p->Text();
  p->Write("n");
  // Declining ends with 1, in contrast to the cancelled pickers above, which fall back to a
  // default and end with 0.
  EXPECT_EQ(p->Wait(), 1) << p->Text();
  EXPECT_THAT(p->Text(), HasSubstr("Error: cancelled"));
  EXPECT_FALSE(env.Recorded("xdg-open", std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace vorl::entertest
