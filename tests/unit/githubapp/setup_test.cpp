// The wizard's side of the GitHub App: creating an app end to end against
// the GitHub stand-in (with a plain HTTP client as the browser), the
// temporary key file, the checklist and its checks, and an existing app.
#include "githubapp/setup.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "core/process.h"
#include "core/secrets.h"
#include "core/signals.h"
#include "githubapp/githubapp.h"
#include "support/github_standin.h"
#include "support/live_process.h"
#include "support/sshd.h"
#include "ui/style.h"

namespace vorl::githubapp {
namespace {

using namespace std::chrono_literals;

// Key files named like the temporary key file in `dir`.
std::vector<std::string> keyFiles(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with("vorl-app-")) found.push_back(e.path());
  return found;
}

std::string ReplaceQuotes(const std::string& s) {
  std::string out;
  for (char ch : s) out += ch == '"' ? std::string("&#34;") : std::string(1, ch);
  return out;
}

int modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Output captured into a string, with a pipe as its input.
class Console {
 public:
  Console() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    core::Output::Streams s;
    s.inFd = fds_[0];
    out = std::make_unique<core::Output>([this](std::string_view t) { append(t); },
                                         [this](std::string_view t) { append(t); }, s);
  }
  ~Console() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    ::close(fds_[0]);
  }
  void Type(std::string_view s) { (void)!::write(fds_[1], s.data(), s.size()); }
  void CloseInput() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Waits until `needle` has been printed `n` times.
  bool WaitFor(const std::string& needle, int n = 1) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mu_);
        int seen = 0;
        for (auto at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) ++seen;
        if (seen >= n) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::unique_ptr<core::Output> out;

 private:
  void append(std::string_view t) {
    std::lock_guard lock(mu_);
    text_ += t;
  }
  int fds_[2];
  std::mutex mu_;
  std::string text_;
};

// Ends a CreateApp that a failed assertion left waiting (for the browser or
// for Enter), so the test fails instead of hanging; declared after the
// future so that it runs first.
struct Unblock {
  core::CancelFunc cancel;
  Console& console;
  ~Unblock() {
    cancel();
    console.CloseInput();
  }
};

class AppSetup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys = new sshtest::TempDir("vghk-");
    for (const char* k : {"a", "b"}) {
      auto r = core::CommandOutput(
          core::Context::Background(),
          core::Command{.argv = {"openssl", "genrsa", "-out", keys->file(std::string(k) + ".pem"), "2048"}});
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  static void TearDownTestSuite() {
    delete keys;
    keys = nullptr;
  }
  static std::string pem() { return *sshtest::ReadText(keys->file("a.pem")); }

  AppSetup()
      : env_{{"VORL_GITHUB_URL", gh.URL()},
             {"VORL_GITHUB_API_URL", gh.URL()},
             {"VORL_INSTALL_CALLBACK_PORT", std::nullopt},
             {"TMPDIR", tmp.path()},
             {"PATH", "/nonexistent"}} {
    ui::SetColorMode(ui::ColorMode::None);
  }

  // Plays the browser: loads the form page printed on `console` and comes
  // back to the callback with `code` and the page's state (or `state`).
  void browse(Console& console, std::optional<std::string> state = std::nullopt) {
    ASSERT_TRUE(console.WaitFor("/create\n")) << console.Text();
    static const std::regex portRe(R"(http://localhost:(\d+)(/[0-9a-f]{32})/create)");
    std::smatch m;
    const std::string text = console.Text();
    ASSERT_TRUE(std::regex_search(text, m, portRe));
    httplib::Client c("127.0.0.1", std::stoi(m[1]));
    const std::string secret = m[2];
    auto page = c.Get(secret + "/create");
    ASSERT_TRUE(page);
    static const std::regex stateRe(R"re(\?state=([0-9a-f]+)")re");
    ASSERT_TRUE(std::regex_search(page->body, m, stateRe)) << page->body;
    c.Get(secret + "/callback?code=the-code&state=" + (state ? *state : std::string(m[1])));
  }

  static sshtest::TempDir* keys;
  testsupport::GitHubStandin gh;
  sshtest::TempDir tmp{"vgha-"};
  sshtest::ScopedEnv env_;
};
sshtest::TempDir* AppSetup::keys = nullptr;

constexpr const char* kPermsWithGists =
    R"({"id":4242,"name":"My Vorl Server","permissions":{"contents":"write","gists":"write","metadata":"read"},"events":[]})";
constexpr const char* kPermsWithoutGists =
    R"({"id":4242,"name":"My Vorl Server","permissions":{"contents":"write","metadata":"read"},"events":["gists"]})";

TEST_F(AppSetup, TempKeyFileIsPrivateFromCreationAndRemovedWithItsOwner) {
  // With no umask to help, the file must still never be readable by others:
  // it is created 0600 and its mode never changes (no attribute event).
  const mode_t old = ::umask(0);
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, tmp.path().c_str(), IN_CREATE | IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE),
            0);
  auto file = TempKeyFile::Create("-----BEGIN KEY-----\n");
  ::umask(old);
  ASSERT_TRUE(file) << file.error().message();
  const std::string path = (*file)->Path();

  std::vector<uint32_t> events;
  alignas(inotify_event) char buf[4096];
  ssize_t n;
  while ((n = ::read(in, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if (e->len && tmp.path() + "/" + e->name == path) events.push_back(e->mask);
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(in);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.front() & IN_CREATE);
  for (uint32_t e : events)
    EXPECT_FALSE(e & IN_ATTRIB) << "the key file's mode or owner changed after creation";
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_TRUE(std::regex_match(path, std::regex(tmp.path() + R"(/vorl-app-[A-Za-z0-9]+\.pem)"))) << path;
  EXPECT_EQ(sshtest::ReadText(path), "-----BEGIN KEY-----\n");

  auto copy = *file;
  file->reset();
  EXPECT_EQ(modeOf(path), 0600) << "a copy still owns it";
  copy.reset();
  EXPECT_EQ(modeOf(path), -1) << "removed with its last owner";
}

TEST_F(AppSetup, TempKeyFileThatCannotBeWrittenIsRemoved) {
  // A file size limit below the key's size makes the write fail (EFBIG
  // once SIGXFSZ is ignored).
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto file = TempKeyFile::Create(std::string(64, 'k'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().message().starts_with("writing temp PEM file: ")) << file.error().message();
  EXPECT_TRUE(keyFiles(tmp.path()).empty());
}

// The child side of the test below, run instead of the tests when this
// program starts with VORL_TEMPKEY_CHILD set: it creates a key file, prints
// its path and waits to be signalled. "subscribed" takes SIGINT through a
// subscription first (as a command's orderly shutdown does), lets the
// subscription go and prints what it received; "ignored" ignores SIGHUP (as under
// nohup).
[[maybe_unused]] const int g_tempKeyChild = [] {
  const char* mode = std::getenv("VORL_TEMPKEY_CHILD");
  if (!mode) return 0;
  const std::string m = mode;
  // As vorl itself does: a SIGQUIT then leaves no core file behind.
  (void)core::KeepSecretsOutOfCrashDumps();
  if (m == "ignored") ::signal(SIGHUP, SIG_IGN);
  auto file = TempKeyFile::Create("-----BEGIN KEY-----\n");
  if (!file) std::_Exit(3);
  std::optional<core::SignalSubscription> sub;
  if (m == "subscribed") {
    auto s = core::SignalSubscription::Subscribe({SIGINT});
    if (!s) std::_Exit(4);
    sub.emplace(std::move(*s));
  }
  std::printf("key %s\n", (*file)->Path().c_str());
  std::fflush(stdout);
  if (sub) {
    const auto sig = sub->NextFor(std::chrono::seconds(20));
    sub->Close();
    std::printf("received %d\n", sig.value_or(0));
    std::fflush(stdout);
  }
  for (;;) ::pause();
}();

// A program ended by an interrupt, a termination request, a quit or its
// terminal closing takes the new app's key file with it; one that takes the signal
// itself keeps the file until it ends in order.
TEST_F(AppSetup, TempKeyFileGoesWhenASignalEndsTheProgram) {
  char self[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto start = [&](const std::string& mode) {
    return std::make_unique<test::LiveProcess>(
        std::vector<std::string>{self},
        std::vector<std::string>{"TMPDIR=" + tmp.path(), "VORL_TEMPKEY_CHILD=" + mode, "PATH=/usr/bin:/bin"});
  };
  auto keyPath = [](const test::LiveProcess& p) {
    const std::string out = p.out();
    const size_t at = out.find("key ");
    return out.substr(at + 4, out.find('\n', at) - at - 4);
  };
  struct Case {
    const char* what;
    const char* mode;
    int sig;
    bool ends;  // the signal ends the program (and the file with it)
  };
  const Case cases[] = {
      {"Ctrl+C", "plain", SIGINT, true},
      {"termination request", "plain", SIGTERM, true},
      {"terminal closed", "plain", SIGHUP, true},
      {"quit (Ctrl+Backslash)", "plain", SIGQUIT, true},
      {"terminal closed under nohup", "ignored", SIGHUP, false},
  };
  for (const auto& c : cases) {
    auto p = start(c.mode);
    ASSERT_TRUE(p->WaitOut(".pem\n")) << c.what << ": " << p->out() << p->err();
    const std::string path = keyPath(*p);
    ASSERT_EQ(modeOf(path), 0600) << c.what;
    p->Signal(c.sig);
    if (c.ends) {
      EXPECT_EQ(p->Wait(), 128 + c.sig) << c.what;
      EXPECT_EQ(modeOf(path), -1) << c.what << ": the key file outlived the program";
    } else {
      EXPECT_FALSE(p->Wait(std::chrono::milliseconds(300))) << c.what << ": the ignored signal ended it";
      std::filesystem::remove(path);
    }
  }

  auto p = start("subscribed");
  ASSERT_TRUE(p->WaitOut(".pem\n")) << p->out() << p->err();
  const std::string path = keyPath(*p);
  p->Signal(SIGINT);
  ASSERT_TRUE(p->WaitOut("received 2\n")) << p->out();
  EXPECT_EQ(modeOf(path), 0600) << "removed while the program still handles the interrupt itself";
  // Once nothing takes it any more, an interrupt ends the program again and
  // the file goes with it.
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 128 + SIGINT);
  EXPECT_EQ(modeOf(path), -1);
}

TEST_F(AppSetup, CreateAppUntilTheChecklistPasses) {
  struct Case {
    const char* account;
    const char* org;
    const char* host;
    std::string pagePath, callbacks, owner;
  };
  const Case cases[] = {
      {"personal", "", "vorl.example.com", "/settings/apps/new",
       R"(["https://vorl.example.com/auth/github"])", "octocat"},
      {"org", "acme", "", "/organizations/acme/settings/apps/new", "[]", ""},
  };
  for (const auto& c : cases) {
    testsupport::GitHubStandin site;
    sshtest::ScopedEnv env{{"VORL_GITHUB_URL", site.URL()}, {"VORL_GITHUB_API_URL", site.URL()}};
    site.SetConversion({201, site.DefaultCredentials(pem())});
    // The first round finds neither setting; the second finds both.
    site.SetDeviceCode({404, "Not Found"});
    site.SetApp({200, kPermsWithoutGists});

    Console console;
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    auto result = std::async(std::launch::async, [&, ctx = ctx] {
      return CreateApp(ctx, *console.out, c.host, c.account, c.org);
    });
    Unblock unblock{cancel, console};
    ASSERT_TRUE(console.WaitFor("/create\n")) << console.Text();
    {
      static const std::regex portRe(R"(http://localhost:(\d+)(/[0-9a-f]{32})/create)");
      std::smatch m;
      const std::string text = console.Text();
      ASSERT_TRUE(std::regex_search(text, m, portRe));
      httplib::Client local("127.0.0.1", std::stoi(m[1]));
      const std::string secret = m[2];
      auto page = local.Get(secret + "/create");
      ASSERT_TRUE(page);
      // The form goes to the account's creation page on the web host.
      static const std::regex formRe(R"re(action="([^"?]*)\?state=([0-9a-f]+)")re");
      ASSERT_TRUE(std::regex_search(page->body, m, formRe)) << page->body;
      EXPECT_EQ(m[1], site.URL() + c.pagePath) << c.account;
      EXPECT_NE(page->body.find("&#34;callback_urls&#34;:" + ReplaceQuotes(c.callbacks)), std::string::npos)
          << page->body;
      local.Get(secret + "/callback?code=the-code&state=" + std::string(m[2]));
    }

    ASSERT_TRUE(console.WaitFor("Press Enter when done...")) << console.Text();
    const auto files = keyFiles(tmp.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(modeOf(files[0]), 0600);
    EXPECT_EQ(sshtest::ReadText(files[0]), pem());
    console.Type("\n");
    ASSERT_TRUE(console.WaitFor("Press Enter when done...", 2)) << console.Text();
    site.SetDeviceCode({200, "device_code=3584d83530557fdd1f46af8289938c8ef79f9dc5&user_code=WDJB-MJHT"});
    site.SetApp({200, kPermsWithGists});
    console.Type("\n");

    auto settings = result.get();
    ASSERT_TRUE(settings) << settings.error().message();
    EXPECT_EQ(settings->AppID, "4242");
    EXPECT_EQ(settings->ClientID, "Iv1.4242abcd");
    EXPECT_EQ(settings->ClientSecret, "s3cr3t");
    EXPECT_EQ(settings->KeyPath, files[0]);
    EXPECT_TRUE(settings->KeyIsTemp);
    EXPECT_EQ(settings->OwnerLogin, c.owner) << c.account;

    const std::string page = site.URL() + "/settings/apps/my-vorl-server";
    const std::string checklist =
        "Action required: Complete the following steps in the GitHub App settings:\n\n"
        "  1. Open " +
        page +
        "\n"
        "  2. Under Identifying and authorizing users, check \"Enable Device Flow\"\n"
        "  3. Under Permissions > Account permissions, set Gists to Read and write\n"
        "  4. Click \"Save changes\"\n\n"
        "Press Enter when done...\n";
    const std::string text = console.Text();
    EXPECT_TRUE(
        text.starts_with("-> Opening browser to create GitHub App on GitHub...\n"
                         "   Give it a name and click \"Create GitHub App\".\n\n"
                         "Open this URL in your browser to create the GitHub App:\n  http://localhost:"))
        << text;
    EXPECT_NE(text.find("/create\nOK GitHub App created (ID: 4242, Client ID: Iv1.4242abcd)\n\n" + checklist +
                        "-> Checking Device Flow... not enabled\n"
                        "-> Checking Gists permission... not configured\n\n"
                        "Warning: Some settings are still missing. Please update them and try again.\n\n" +
                        checklist +
                        "-> Checking Device Flow... OK\n"
                        "-> Checking Gists permission... OK\n\n"
                        "OK All verifiable settings configured correctly.\n\n"),
              std::string::npos)
        << text;

    // The checks: the device-code form, and /app with a JWT from the key file.
    bool sawDevice = false, sawApp = false;
    for (const auto& s : site.Log()) {
      if (s.path == "/login/device/code") {
        sawDevice = true;
        EXPECT_EQ(s.body, "client_id=Iv1.4242abcd");
        EXPECT_EQ(s.contentType, "application/x-www-form-urlencoded");
      }
      if (s.path == "/app") {
        sawApp = true;
        EXPECT_TRUE(s.authorization.starts_with("Bearer ey")) << s.authorization;
        EXPECT_EQ(s.accept, "application/vnd.github+json");
      }
    }
    EXPECT_TRUE(sawDevice && sawApp);

    // The key file lives as long as the settings.
    EXPECT_EQ(modeOf(files[0]), 0600);
    auto copy = *settings;
    settings = core::Fail("dropped");
    EXPECT_EQ(modeOf(files[0]), 0600);
    copy = GitHubAppSettings{};
    EXPECT_TRUE(keyFiles(tmp.path()).empty()) << c.account;
  }
}

TEST_F(AppSetup, KeyFileIsRemovedWhenTheChecklistIsLeftEarly) {
  struct Case {
    const char* name;
    std::function<void(Console&)> leave;
    std::string error;
  };
  const Case cases[] = {
      {"input ends", [](Console& c) { c.CloseInput(); }, "waiting for Enter: input ended"},
      {"Ctrl+C", [](Console&) { ::kill(::getpid(), SIGINT); }, "interrupted"},
      {"terminal hung up", [](Console&) { ::kill(::getpid(), SIGHUP); }, "interrupted"},
  };
  for (const auto& c : cases) {
    gh.SetConversion({201, gh.DefaultCredentials(pem())});
    Console console;
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    auto result = std::async(std::launch::async,
                             [&, ctx = ctx] { return CreateApp(ctx, *console.out, "", "personal", ""); });
    Unblock unblock{cancel, console};
    browse(console);
    ASSERT_TRUE(console.WaitFor("Press Enter when done...")) << console.Text();
    ASSERT_EQ(keyFiles(tmp.path()).size(), 1u) << c.name;
    c.leave(console);
    auto r = result.get();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_TRUE(keyFiles(tmp.path()).empty()) << c.name;
  }
}

TEST_F(AppSetup, FailedFlowLeavesNoKeyFile) {
  Console console;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto result = std::async(std::launch::async,
                           [&, ctx = ctx] { return CreateApp(ctx, *console.out, "", "personal", ""); });
  Unblock unblock{cancel, console};
  browse(console, "0000");
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "manifest flow: CSRF state mismatch");
  EXPECT_TRUE(keyFiles(tmp.path()).empty());
}

TEST_F(AppSetup, ChecksReadOnlyWhatTheyNeed) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool gists;
  };
  const Case apps[] = {
      {"granted", 200, kPermsWithGists, true},
      {"not granted, mentioned elsewhere", 200, kPermsWithoutGists, false},
      {"after the permissions object", 200, R"({"permissions":{"metadata":"read"},"x":{"gists":"write"}})",
       false},
      {"no permissions", 200, R"({"id":1,"gists":"write"})", false},
      {"unauthorised", 401, R"({"permissions":{"gists":"write"}})", false},
  };
  for (const auto& c : apps) {
    gh.SetApp({c.status, c.body});
    EXPECT_EQ(checkAppPermissions("jwt", "gists"), c.gists) << c.name;
    EXPECT_EQ(checkGistsPermission(keys->file("a.pem"), "Iv1.x"), c.gists) << c.name;
  }
  gh.SetApp({200, kPermsWithGists});
  EXPECT_FALSE(checkGistsPermission("", "Iv1.x"));
  EXPECT_FALSE(checkGistsPermission(keys->file("a.pem"), ""));
  EXPECT_FALSE(checkGistsPermission(keys->file("absent.pem"), "Iv1.x"));

  const Case devices[] = {
      {"enabled", 200, "device_code=abc&expires_in=899", true},
      {"200 without a code", 200, "error=device_flow_disabled", false},
      {"not found", 404, "device_code", false},
  };
  for (const auto& c : devices) {
    gh.SetDeviceCode({c.status, c.body});
    EXPECT_EQ(checkDeviceFlowEnabled("Iv1.a b&c"), c.gists) << c.name;
  }
  EXPECT_EQ(gh.Log().back().body, "client_id=Iv1.a+b%26c");

  sshtest::ScopedEnv down{{"VORL_GITHUB_URL", "http://127.0.0.1:1"},
                          {"VORL_GITHUB_API_URL", "http://127.0.0.1:1"}};
  EXPECT_FALSE(checkDeviceFlowEnabled("Iv1.x"));
  EXPECT_FALSE(checkAppPermissions("jwt", "gists"));
}

TEST_F(AppSetup, ExistingApp) {
  sshtest::TempHome home;
  std::filesystem::copy_file(keys->file("a.pem"), home.home() + "/app.pem");
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string body;
    std::string error;  // empty: verified
  };
  const Case cases[] = {
      {"verified, path under home", "~/app.pem", 200, R"({"id":77,"name":"n","owner":{"login":"o"}})", ""},
      {"GitHub refuses the JWT", keys->file("a.pem"), 401, R"({"message":"Bad credentials"})",
       "verifying GitHub App credentials (check PEM and Client ID): GitHub App API returned HTTP 401 (app "
       "not found "
       "or JWT invalid)"},
      {"no id", keys->file("a.pem"), 200, R"({"name":"n"})", "GitHub App API response missing app ID"},
      {"id of the wrong type", keys->file("a.pem"), 200, R"({"id":"77"})",
       "verifying GitHub App credentials (check PEM and Client ID): decoding app info: field \"id\" is not "
       "an "
       "integer"},
      {"no key file", keys->file("absent.pem"), 200, R"({"id":77})",
       "signing JWT for app verification: reading PEM file \"" + keys->file("absent.pem") + "\": "},
  };
  for (const auto& c : cases) {
    gh.SetApp({c.status, c.body});
    Console console;
    auto s = VerifyExistingApp(*console.out, c.path, "Iv1.client", "secret");
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().message();
      EXPECT_EQ(s->AppID, "77");
      EXPECT_EQ(s->ClientID, "Iv1.client");
      EXPECT_EQ(s->ClientSecret, "secret");
      EXPECT_EQ(s->KeyPath, home.home() + "/app.pem");
      EXPECT_FALSE(s->KeyIsTemp);
      EXPECT_EQ(s->OwnerLogin, "");
      EXPECT_EQ(console.Text(),
                "-> Verifying GitHub App credentials...\nOK Credentials verified (App ID: 77)\n\n");
      EXPECT_TRUE(gh.Log().back().authorization.starts_with("Bearer ey"));
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_TRUE(s.error().message().starts_with(c.error)) << c.name << ": " << s.error().message();
    }
  }
}

TEST_F(AppSetup, KeyPathsAndTilde) {
  sshtest::TempHome home;
  sshtest::WriteText(home.home() + "/k.pem", "x");
  struct Case {
    std::string path, expanded;
  };
  const Case cases[] = {
      {"~/k.pem", home.home() + "/k.pem"}, {"~/", home.home() + "/"},
      {"~root/k.pem", "~root/k.pem"},      {"~", "~"},
      {"/abs/~/k.pem", "/abs/~/k.pem"},    {"rel/k.pem", "rel/k.pem"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandTilde(c.path), c.expanded) << c.path;

  EXPECT_TRUE(ValidateKeyPath("~/k.pem"));
  auto empty = ValidateKeyPath("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "private key path is required");
  auto missing = ValidateKeyPath("~/absent.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "file not found or not readable: " + home.home() + "/absent.pem");
}

}  // namespace
}  // namespace vorl::githubapp
