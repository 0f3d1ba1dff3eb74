/*
 * Exercises the server configuration store against real files in a temporary directory. The store
 * calls take no path, so the fixture steers them by pointing HOME and the XDG variables into that
 * directory. A large table writes a starting file, runs one operation and compares both the
 * returned text and what is left on disk. Separate tests then check file modes, symlinks,
 * migration of the older format and nested saves. The last ones fork child processes to check
 * locking and whole-file replacement under concurrent edits and SIGKILL.
 */
#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/fs.h"

namespace vorl::config {
namespace {

namespace stdfs = std::filesystem;

// Sets an environment variable for the life of the object, restoring the
// previous value (or its absence) afterwards.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, because the pointer from getenv may
  // not survive setenv. An empty string sets the variable to empty, which differs from nullopt,
  // which unsets it.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A copy would restore the variable a second time, possibly after someone else had changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  // nullopt records that the variable was unset, so the destructor can tell that apart from a
  // variable set to "".
  std::optional<std::string> old_;
};

// Each test gets its own HOME and XDG directories under a fresh temporary
// directory; the configuration directory itself does not exist yet.
class ConfigTest : public ::testing::Test {
 protected:
  // Runs before each test and leaves the process environment and umask in a known state; TearDown
  // undoes both, since they are shared by all tests in the process.
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "vorl-config-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and root_ can
    // take the name only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    stdfs::create_directories(root_ + "/home");
    home_.emplace("HOME", root_ + "/home");
    xdgConfig_.emplace("XDG_CONFIG_HOME", root_ + "/xdg-config");
    // Unset, so that a value from the developer's own session cannot leak into the log directory.
    xdgState_.emplace("XDG_STATE_HOME", std::nullopt);
    // A fixed umask makes the mode checks repeatable: under 022 a file created with 0666 comes out
    // as 0644, while 0600 and 0700 pass through unchanged.
    oldUmask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldUmask_);
    xdgState_.reset();
    xdgConfig_.reset();
    home_.reset();
    // With an error_code, a failed clean-up is ignored instead of throwing out of TearDown.
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  std::string ConfigDir() const { return root_ + "/xdg-config/vorl"; }
  std::string ConfigFile() const { return ConfigDir() + "/config.json"; }

  // The mode given to open is reduced by the umask and ignored when the file already exists, so
  // chmod applies it again. Without that, a request for 0666 would give 0644.
  void WriteConfig(const std::string& data, mode_t mode = 0600) {
    stdfs::create_directories(ConfigDir());
    int fd = ::open(ConfigFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
    ::chmod(ConfigFile().c_str(), mode);
  }
  // Any read failure becomes nullopt, which compares unequal to every expected text, so callers
  // can compare directly without a check first.
  std::optional<std::string> ReadConfig() const {
    auto r = core::ReadFile(ConfigFile());
    if (!r) return std::nullopt;
    return *r;
  }
  // Identifies the file behind a path, to detect that a save put a new file in its place. 0 stands
  // for "no such file". A write in place would keep the number, so it complements a comparison of
  // the bytes.
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // The mask drops the file type bits and keeps the permissions along with setuid, setgid and
  // sticky. If stat fails the test is marked failed and the zeroed struct yields 0.
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string root_;
  // Optional because the values depend on root_, which is known only in SetUp, and because
  // TearDown must end their lifetime at a chosen point.
  std::optional<ScopedEnv> home_, xdgConfig_, xdgState_;
  mode_t oldUmask_ = 022;
};

// Renders an operation's outcome as one comparable string.
// `s` with the first occurrence of `from` replaced by `to`.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // A `from` that is not found fails the running test, so an expected text derived from a changed
  // constant cannot quietly stay unmodified.
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Turns success into "ok" and failure into "error: " plus the full message, so a table row can
// check either with one string comparison.
std::string Outcome(const Status& s) { return s ? "ok" : "error: " + s.error().message(); }
// `show` is called only on success, since it needs the value; its text follows "ok: ".
template <class T, class F>
std::string Outcome(const Result<T>& r, F show) {
  return r ? "ok: " + show(*r) : "error: " + r.error().message();
}

// The key order differs from what a save writes ("url" comes before "accessToken" here), so a
// needless rewrite changes the bytes as well. The slash at the end of b's url shows whether an
// operation leaves a stored url as it was.
const char kTwoServers[] = R"({
  "activeServer": "a.example",
  "servers": {
    "a.example": {
      "url": "https://a.example",
      "accessToken": "tok-a",
      "user": {"login": "ann", "name": "Ann", "email": "ann@example.com"}
    },
    "b.example:8443": {
      "url": "https://b.example:8443/"
    }
  }
}
)";

// Rewritten form of kTwoServers after clearing b's (absent) auth or a no-op save.
const char kTwoServersSaved[] = R"({
  "activeServer": "a.example",
  "servers": {
    "a.example": {
      "accessToken": "tok-a",
      "url": "https://a.example",
      "user": {
        "email": "ann@example.com",
        "login": "ann",
        "name": "Ann"
      }
    },
    "b.example:8443": {
      "url": "https://b.example:8443/"
    }
  }
}
)";

// These markers are compared by content with `after`, a std::string. Neither is valid JSON, so
// they cannot be confused with an expected file.
constexpr const char* kUnchanged = "<unchanged>";
constexpr const char* kNoFile = "<no file>";

// The operation is a callable because all rows are built before the loop starts, while the call
// itself must wait until the row's own file is in place.
struct StoreCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  std::function<std::string()> op;
  std::string want;   // Outcome text
  std::string after;  // exact bytes, kUnchanged (same file, not rewritten) or kNoFile
};

TEST_F(ConfigTest, StoreOperations) {
  // Without a file, listing gives an empty list and auth::Clear succeeds, while the setters other
  // than AddServer fail with "config not found". Operations that fail, or that find nothing to
  // change, expect kUnchanged. Successful edits expect the exact bytes, which fixes the sorted
  // keys, the two-space indent and the final newline.
  const std::vector<StoreCase> cases = {
      {"list with no file is empty", std::nullopt,
       [] {
         return Outcome(ListServers(),
                        [](const std::vector<std::string>& v) { return std::to_string(v.size()); });
       },
       "ok: 0", kNoFile},
      {"active server with no file", std::nullopt,
       [] { return Outcome(GetActiveServer(), [](const ActiveServer& a) { return a.Host; }); },
       "error: no active server configured. Run 'vorl login <url>' to authenticate with a server", kNoFile},
      {"active hostname with no file", std::nullopt,
       [] { return Outcome(GetActiveServerHostname(), [](const std::string& h) { return h; }); },
       "error: no active server configured. Run 'vorl login <url>' to authenticate with a server", kNoFile},
      {"set auth with no file", std::nullopt,
       [] { return Outcome(SetServerAuth("a.example", "t", "ann", std::nullopt, std::nullopt)); },
       "error: reading config: config not found", kNoFile},
      {"set active with no file", std::nullopt, [] { return Outcome(SetActiveServer("a.example")); },
       "error: reading config: config not found", kNoFile},
      {"remove with no file", std::nullopt, [] { return Outcome(RemoveServer("a.example")); },
       "error: reading config: config not found", kNoFile},
      {"clear all with no file", std::nullopt, [] { return Outcome(ClearAllAuth()); },
       "error: reading config: config not found", kNoFile},
      {"server config with no file", std::nullopt,
       [] { return Outcome(GetServerConfig("a.example"), [](const ServerConfig& s) { return s.URL; }); },
       "error: reading config: config not found", kNoFile},
      {"auth clear with no file does nothing", std::nullopt, [] { return Outcome(auth::Clear()); }, "ok",
       kNoFile},
      {"add to no file creates it", std::nullopt,
       [] { return Outcome(AddServer("h.example", "https://h.example")); }, "ok",
       "{\n  \"activeServer\": \"h.example\",\n  \"servers\": {\n    \"h.example\": {\n"
       "      \"url\": \"https://h.example\"\n    }\n  }\n}\n"},
      {"add existing keeps url and token, makes it active", kTwoServers,
       [] { return Outcome(AddServer("b.example:8443", "https://other")); }, "ok",
       Replace(kTwoServersSaved, "\"activeServer\": \"a.example\"", "\"activeServer\": \"b.example:8443\"")},
      {"add new host",
       "{\"activeServer\":\"a.example\",\"servers\":{\"a.example\":{\"url\":\"https://a.example\"}}}",
       [] { return Outcome(AddServer("0.example", "http://0.example")); }, "ok",
       "{\n  \"activeServer\": \"0.example\",\n  \"servers\": {\n"
       "    \"0.example\": {\n      \"url\": \"http://0.example\"\n    },\n"
       "    \"a.example\": {\n      \"url\": \"https://a.example\"\n    }\n  }\n}\n"},
      {"remove active is refused", kTwoServers, [] { return Outcome(RemoveServer("a.example")); },
       "error: cannot remove the active server. Switch to another server first", kUnchanged},
      {"remove unknown", kTwoServers, [] { return Outcome(RemoveServer("nope.example")); },
       "error: server not found: nope.example", kUnchanged},
      {"remove other", kTwoServers, [] { return Outcome(RemoveServer("b.example:8443")); }, "ok",
       "{\n  \"activeServer\": \"a.example\",\n  \"servers\": {\n    \"a.example\": {\n"
       "      \"accessToken\": \"tok-a\",\n      \"url\": \"https://a.example\",\n      \"user\": {\n"
       "        \"email\": \"ann@example.com\",\n        \"login\": \"ann\",\n        \"name\": \"Ann\"\n"
       "      }\n    }\n  }\n}\n"},
      {"clear auth of unknown host writes nothing", kTwoServers,
       [] { return Outcome(ClearServerAuth("nope.example")); }, "ok", kUnchanged},
      {"clear auth keeps url", kTwoServers, [] { return Outcome(ClearServerAuth("a.example")); }, "ok",
       "{\n  \"activeServer\": \"a.example\",\n  \"servers\": {\n"
       "    \"a.example\": {\n      \"url\": \"https://a.example\"\n    },\n"
       "    \"b.example:8443\": {\n      \"url\": \"https://b.example:8443/\"\n    }\n  }\n}\n"},
      {"auth clear clears the active server", kTwoServers, [] { return Outcome(auth::Clear()); }, "ok",
       "{\n  \"activeServer\": \"a.example\",\n  \"servers\": {\n"
       "    \"a.example\": {\n      \"url\": \"https://a.example\"\n    },\n"
       "    \"b.example:8443\": {\n      \"url\": \"https://b.example:8443/\"\n    }\n  }\n}\n"},
      {"auth clear with no active server does nothing",
       "{\"servers\":{\"a.example\":{\"url\":\"u\",\"accessToken\":\"t\"}}}",
       [] { return Outcome(auth::Clear()); }, "ok", kUnchanged},
      {"clear all auth", kTwoServers, [] { return Outcome(ClearAllAuth()); }, "ok",
       "{\n  \"activeServer\": \"a.example\",\n  \"servers\": {\n"
       "    \"a.example\": {\n      \"url\": \"https://a.example\"\n    },\n"
       "    \"b.example:8443\": {\n      \"url\": \"https://b.example:8443/\"\n    }\n  }\n}\n"},
      {"set auth without name and email writes nulls", kTwoServers,
       [] { return Outcome(SetServerAuth("b.example:8443", "tok-b", "bob", std::nullopt, std::nullopt)); },
       "ok",
       Replace(kTwoServersSaved, "      \"url\": \"https://b.example:8443/\"\n",
               "      \"accessToken\": \"tok-b\",\n      \"url\": \"https://b.example:8443/\",\n"
               "      \"user\": {\n        \"email\": null,\n        \"login\": \"bob\",\n"
               "        \"name\": null\n      }\n")},
      {"login stores the token with the url it came from", kTwoServers,
       [] {
         return Outcome(SetServerLogin("b.example:8443", "https://b.example:8443", "tok-b",
                                       User{"bob", "Bob", std::nullopt}));
       },
       "ok",
       Replace(kTwoServersSaved, "      \"url\": \"https://b.example:8443/\"\n",
               "      \"accessToken\": \"tok-b\",\n      \"url\": \"https://b.example:8443\",\n"
               "      \"user\": {\n        \"email\": null,\n        \"login\": \"bob\",\n"
               "        \"name\": \"Bob\"\n      }\n")},
      {"login replaces a foreign url and the old token and user", kTwoServers,
       [] {
         // The new user has no name or email, so both must be written as null; "Ann" and her
         // address surviving here would mean the old user was merged instead of replaced.
         return Outcome(SetServerLogin("a.example", "http://a.example", "tok-new", User{"ann2", {}, {}}));
       },
       "ok",
       "{\n  \"activeServer\": \"a.example\",\n  \"servers\": {\n    \"a.example\": {\n"
       "      \"accessToken\": \"tok-new\",\n      \"url\": \"http://a.example\",\n      \"user\": {\n"
       "        \"email\": null,\n        \"login\": \"ann2\",\n        \"name\": null\n      }\n    },\n"
       "    \"b.example:8443\": {\n      \"url\": \"https://b.example:8443/\"\n    }\n  }\n}\n"},
      {"login of unknown host", kTwoServers,
       [] {
         // A login does not create an entry, so AddServer has to come first for a new host.
         return Outcome(SetServerLogin("nope.example", "https://nope.example", "t", User{"x", {}, {}}));
       },
       "error: server not found: nope.example", kUnchanged},
      {"set auth of unknown host", kTwoServers,
       [] { return Outcome(SetServerAuth("nope.example", "t", "x", "X", std::nullopt)); },
       "error: server not found: nope.example", kUnchanged},
      {"set active unknown", kTwoServers, [] { return Outcome(SetActiveServer("nope.example")); },
       "error: server not found: nope.example", kUnchanged},
      {"set active known", kTwoServers, [] { return Outcome(SetActiveServer("b.example:8443")); }, "ok",
       Replace(kTwoServersSaved, "\"activeServer\": \"a.example\"", "\"activeServer\": \"b.example:8443\"")},
      {"servers null loads empty and saves an empty object", "{\"activeServer\":\"\",\"servers\":null}",
       [] { return Outcome(ClearAllAuth()); }, "ok", "{\n  \"activeServer\": \"\",\n  \"servers\": {}\n}\n"},
      {"unknown keys are dropped on save",
       "{\"activeServer\":\"a\",\"extra\":[1,2],\"servers\":{\"a\":"
       "{\"url\":\"u\",\"color\":\"red\",\"user\":{\"login\":\"l\",\"age\":3}}}}",
       [] { return Outcome(SetActiveServer("a")); }, "ok",
       "{\n  \"activeServer\": \"a\",\n  \"servers\": {\n    \"a\": {\n      \"url\": \"u\",\n"
       "      \"user\": {\n        \"email\": null,\n        \"login\": \"l\",\n        \"name\": null\n"
       "      }\n    }\n  }\n}\n"},
      {"broken json", "{\"activeServer\": \"a\", \"servers\": {", [] { return Outcome(AddServer("x", "y")); },
       "error: parsing config: invalid config", kUnchanged},
      {"empty file", "", [] { return Outcome(Load(), [](const Config&) { return std::string(); }); },
       "error: parsing config: invalid config", kUnchanged},
      {"wrong type", "{\"servers\": []}", [] { return Outcome(ClearAllAuth()); },
       "error: parsing config: invalid config", kUnchanged},
      {"wrong type inside an entry", "{\"servers\": {\"a\": {\"url\": 5}}}",
       [] { return Outcome(Load(), [](const Config&) { return std::string(); }); },
       "error: parsing config: invalid config", kUnchanged},
      {"active names no entry", "{\"activeServer\":\"gone\",\"servers\":{\"a\":{\"url\":\"u\"}}}",
       [] {
         // The two getters differ on a dangling name: GetActiveServer needs the entry and fails,
         // while GetActiveServerHostname returns "gone" without looking it up.
         return Outcome(GetActiveServer(), [](const ActiveServer& a) { return a.Host; }) + " / " +
                Outcome(GetActiveServerHostname(), [](const std::string& h) { return h; });
       },
       "error: no active server configured. Run 'vorl login <url>' to authenticate with a server / ok: gone",
       kUnchanged},
      {"active token and user", kTwoServers,
       [] {
         // Both results are joined into one string, so a single row checks the two getters against
         // the same file.
         return Outcome(GetActiveToken(), [](const std::string& t) { return t; }) + " / " +
                Outcome(GetActiveUser(), [](const User& u) { return u.Login + "," + u.Name.value_or("-"); });
       },
       "ok: tok-a / ok: ann,Ann", kUnchanged},
      {"active server without token", "{\"activeServer\":\"b\",\"servers\":{\"b\":{\"url\":\"u\"}}}",
       [] {
         // The entry has neither token nor user, and both getters must give the same error for it.
         return Outcome(GetActiveToken(), [](const std::string& t) { return t; }) + " / " +
                Outcome(GetActiveUser(), [](const User& u) { return u.Login; });
       },
       "error: not authenticated on the active server. Run 'vorl login' to authenticate / "
       "error: not authenticated on the active server. Run 'vorl login' to authenticate",
       kUnchanged},
      {"server config and list", kTwoServers,
       [] {
         // The list is dereferenced without a check, which relies on this row's file being valid.
         // Each host is followed by ";", so an extra, missing or reordered entry changes the text.
         auto list = ListServers();
         std::string hosts;
         for (const auto& h : *list) hosts += h + ";";
         return Outcome(GetServerConfig("b.example:8443"), [](const ServerConfig& s) { return s.URL; }) +
                " / " + Outcome(GetServerConfig("c"), [](const ServerConfig& s) { return s.URL; }) + " / " +
                hosts;
       },
       "ok: https://b.example:8443/ / error: server not found: c / a.example;b.example:8443;", kUnchanged},
      {"null values read as absent",
       "{\"activeServer\":\"a\",\"servers\":{\"a\":{\"url\":\"u\",\"accessToken\":null,\"user\":null}}}",
       [] { return Outcome(GetActiveToken(), [](const std::string& t) { return t; }); },
       "error: not authenticated on the active server. Run 'vorl login' to authenticate", kUnchanged},
  };

  // Each row starts from nothing, so the order of the rows does not matter.
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes the whole directory, not just the file, so that rows without a starting file also
    // run without the directory and without a lock file from the previous row.
    stdfs::remove_all(ConfigDir(), ec);
    if (c.before) WriteConfig(*c.before);
    // Taken after the file is written and before the operation runs; it is 0 for rows without a
    // file.
    ino_t inodeBefore = Inode(ConfigFile());

    EXPECT_EQ(c.op(), c.want);

    // The two markers must be recognised before the last branch, which would otherwise compare
    // their text with the file's contents.
    if (c.after == kNoFile) {
      EXPECT_FALSE(stdfs::exists(ConfigFile()));
    } else if (c.after == kUnchanged) {
      EXPECT_EQ(ReadConfig(), c.before);
      // Catches a save that replaced the file with one holding identical bytes, which the
      // comparison above would let through.
      EXPECT_EQ(Inode(ConfigFile()), inodeBefore) << "file was rewritten";
    } else {
      EXPECT_EQ(ReadConfig(), c.after);
    }
  }
}

TEST_F(ConfigTest, SentinelsSurviveWrapping) {
  // No file exists yet, so this fails while reading, and the error already carries the prefix
  // "reading config: ".
  auto s = SetServerAuth("h", "t", "l", std::nullopt, std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrConfigNotFound()));
  // Adds a second layer of context: Is must find the sentinel however deep it sits, because
  // callers branch on it rather than on the message.
  EXPECT_TRUE(core::Wrap("loading host config", s.error()).Is(ErrConfigNotFound()));
  EXPECT_TRUE(GetActiveServer().error().Is(ErrNoActiveServer()));

  // From here a file exists whose only server is active and has no token. "a" therefore meets the
  // active check, "b" the unknown check, and the token getter has nothing to return.
  WriteConfig("{\"activeServer\":\"a\",\"servers\":{\"a\":{\"url\":\"u\"}}}");
  EXPECT_TRUE(RemoveServer("a").error().Is(ErrCannotRemoveActive()));
  EXPECT_TRUE(RemoveServer("b").error().Is(ErrServerNotFound()));
  EXPECT_TRUE(GetActiveToken().error().Is(ErrNotAuthenticated()));
  WriteConfig("nonsense");
  EXPECT_TRUE(Load().error().Is(ErrInvalidConfig()));
}

TEST_F(ConfigTest, UnreadableFileIsReportedWithItsCause) {
  // Reading a directory fails even for root, whereas a file with its permissions removed would
  // still be readable when the tests run as root.
  stdfs::create_directories(ConfigFile());  // a directory where the file should be
  auto r = Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading config: read " + ConfigFile() + ": is a directory");
  // The cause must stay distinct from a missing file, because a missing file is what some
  // operations treat as an empty store.
  EXPECT_FALSE(r.error().Is(ErrConfigNotFound()));
  auto list = ListServers();
  EXPECT_FALSE(list) << "only a missing file reads as an empty list";
}

TEST_F(ConfigTest, Locations) {
  // For the two inputs, nullopt means unset and "" means set but empty; both fall back to the
  // defaults under HOME.
  struct Case {
    std::optional<std::string> xdgConfig, xdgState;
    std::string dir, logDir;
  };
  const std::string home = root_ + "/home";
  // The last row checks that a trailing slash is not doubled: "/x/cfg/" must give "/x/cfg/vorl"
  // and not "/x/cfg//vorl".
  const Case cases[] = {
      {std::nullopt, std::nullopt, home + "/.config/vorl", home + "/.local/state/vorl/logs"},
      {"", "", home + "/.config/vorl", home + "/.local/state/vorl/logs"},
      {"/x/cfg", "/x/state", "/x/cfg/vorl", "/x/state/vorl/logs"},
      {"/x/cfg/", "/x/state/", "/x/cfg/vorl", "/x/state/vorl/logs"},
  };
  for (const Case& c : cases) {
    // These override the fixture's values for one iteration and put them back at its end, before
    // the next row sets its own.
    ScopedEnv a("XDG_CONFIG_HOME", c.xdgConfig);
    ScopedEnv b("XDG_STATE_HOME", c.xdgState);
    EXPECT_EQ(Dir().value(), c.dir);
    EXPECT_EQ(Path().value(), c.dir + "/config.json");
    EXPECT_EQ(LogDir().value(), c.logDir);
  }
  // Path functions never create anything.
  EXPECT_FALSE(stdfs::exists(home + "/.config"));
}

TEST_F(ConfigTest, SaveCreatesPrivateDirectoriesAndFile) {
  // Three levels are missing above the "vorl" directory, so the save has to create the parents
  // too. With the fixture's umask of 022 a plain directory creation would give 0755, so 0700 shows
  // that the mode was asked for.
  ScopedEnv xdg("XDG_CONFIG_HOME", root_ + "/deep/er/cfg");
  ASSERT_TRUE(AddServer("h", "https://h"));
  EXPECT_EQ(ModeOf(root_ + "/deep"), 0700u);
  EXPECT_EQ(ModeOf(root_ + "/deep/er/cfg"), 0700u);
  EXPECT_EQ(ModeOf(root_ + "/deep/er/cfg/vorl"), 0700u);
  EXPECT_EQ(ModeOf(root_ + "/deep/er/cfg/vorl/config.json"), 0600u);
  // Only the file and its lock file are left in the directory.
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(root_ + "/deep/er/cfg/vorl"))
    names.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  // A temporary file left behind by the save would show up here as an additional name.
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "config.json.lock"}));
  EXPECT_EQ(ModeOf(root_ + "/deep/er/cfg/vorl/config.json.lock"), 0600u);
}

TEST_F(ConfigTest, ExistingFileKeepsItsMode) {
  // Neither this file nor the one saved below holds a token, which is why 0640 may stay; the next
  // test covers the case where it may not.
  WriteConfig("{\"activeServer\":\"a\",\"servers\":{\"a\":{\"url\":\"u\"}}}", 0640);
  ASSERT_TRUE(AddServer("b", "https://b"));
  EXPECT_EQ(ModeOf(ConfigFile()), 0640u);
  // Calls Save directly, so the mode is checked outside the load-and-change path that AddServer
  // takes.
  ASSERT_TRUE(Save(Config{}));
  EXPECT_EQ(ModeOf(ConfigFile()), 0640u);
}

// Whatever modes an earlier setup left (a legacy file, a hand-made
// directory), a file that holds a token ends up readable by its owner only.
TEST_F(ConfigTest, TokenFileIsPrivateWhateverModesItHad) {
  // This text gains its token from the operation, while withToken already has one and is only
  // edited elsewhere. Together they show that the contents being saved decide the mode, not the
  // kind of operation.
  const std::string noToken = "{\"activeServer\":\"a\",\"servers\":{\"a\":{\"url\":\"https://a\"}}}";
  const std::string withToken =
      "{\"activeServer\":\"a\",\"servers\":{\"a\":{\"url\":\"https://a\",\"accessToken\":\"t\"}}}";
  // dirMode is applied to the configuration directory itself, whose permissions must be tightened
  // along with the file's.
  struct Case {
    const char* name;
    std::string before;
    mode_t fileMode, dirMode;
    std::function<Status()> op;
  } cases[] = {
      {"token stored in a legacy 0644 file", noToken, 0644, 0755,
       [] { return SetServerAuth("a", "tok", "ann", std::nullopt, std::nullopt); }},
      {"login into a world-writable setup", noToken, 0666, 0777,
       [] {
         return SetServerLogin("a", "https://a", "tok", User{"ann", {}, {}});
       }},
      {"an unrelated change to a file that holds a token", withToken, 0644, 0755,
       [] { return AddServer("b", "https://b"); }},
      {"group-readable file in a group-searchable directory", withToken, 0640, 0710,
       [] { return SetActiveServer("a"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    stdfs::remove_all(ConfigDir(), ec);
    // Creates the directory as well, so its mode can be changed only afterwards. That needs chmod,
    // since the umask would reduce a 0777 request to 0755.
    WriteConfig(c.before, c.fileMode);
    ::chmod(ConfigDir().c_str(), c.dirMode);
    // Going through Outcome puts the error message in the test output when the operation fails.
    ASSERT_EQ(Outcome(c.op()), "ok");
    EXPECT_EQ(ModeOf(ConfigFile()), 0600u);
    EXPECT_EQ(ModeOf(ConfigDir()), 0700u);
    // Confirms that a token really is in the file, as otherwise the mode checks would say nothing
    // about token files.
    EXPECT_NE(ReadConfig().value_or("").find("\"accessToken\""), std::string::npos);
  }
}

TEST_F(ConfigTest, SaveWritesThroughSymlinkedConfig) {
  stdfs::create_directories(ConfigDir());
  stdfs::create_directories(root_ + "/dotfiles");
  // The link's target does not exist yet, so the first save must create it at the far end of the
  // link.
  ASSERT_EQ(::symlink((root_ + "/dotfiles/vorl.json").c_str(), ConfigFile().c_str()), 0);
  ASSERT_TRUE(AddServer("h", "https://h"));
  // Renaming a new file over the link's own path would turn it into a regular file and cut it off
  // from the dotfiles directory.
  EXPECT_TRUE(stdfs::is_symlink(ConfigFile()));
  EXPECT_EQ(GetActiveServerHostname().value(), "h");
  EXPECT_TRUE(stdfs::is_regular_file(root_ + "/dotfiles/vorl.json"));
}

TEST_F(ConfigTest, SaveAndLoadRoundTrip) {
  // The values are picked to strain the writer: quotes and a newline that need escaping, a
  // non-ASCII url, an empty token without a user, and a user whose login is empty but who must
  // still come back as present.
  Config cfg;
  cfg.ActiveServer = "b";
  cfg.Servers["b"] = ServerConfig{
      .URL = "https://b", .AccessToken = "t\"ok\n", .User = User{"bob", "Bob \"B\"", std::nullopt}};
  cfg.Servers["a"] = ServerConfig{.URL = "https://ä.example", .AccessToken = "", .User = std::nullopt};
  cfg.Servers["c"] = ServerConfig{.URL = "u", .AccessToken = "x", .User = User{"", std::nullopt, "c@c"}};
  ASSERT_TRUE(Save(cfg));
  auto back = Load();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, cfg);
  std::string text = *ReadConfig();
  // Servers were added in the order b, a, c, and the file must list them sorted by name.
  EXPECT_LT(text.find("\"a\": {"), text.find("\"b\": {"));
  EXPECT_LT(text.find("\"b\": {"), text.find("\"c\": {"));
  // Together with the next check this requires exactly one newline at the end.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');
}

TEST_F(ConfigTest, LegacyFileIsMigratedOnFirstLoad) {
  // The older format has one host and one token at the top level instead of a map of servers.
  WriteConfig("{\"host\": \"old.example:8443\", \"token\": \"secret\"}", 0644);
  auto cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->ActiveServer, "old.example:8443");
  ASSERT_EQ(cfg->Servers.size(), 1u);
  // Migration turns the host into an https url and keeps the port, but drops the token, so the
  // user has to log in again.
  EXPECT_EQ(cfg->Servers.at("old.example:8443"),
            (ServerConfig{.URL = "https://old.example:8443", .AccessToken = "", .User = std::nullopt}));
  // Load itself wrote the new form, so a plain read can modify the file.
  EXPECT_EQ(ReadConfig(),
            "{\n  \"activeServer\": \"old.example:8443\",\n  \"servers\": {\n    \"old.example:8443\": {\n"
            "      \"url\": \"https://old.example:8443\"\n    }\n  }\n}\n");
  // The migrated file holds no token, so its old mode is left alone.
  EXPECT_EQ(ModeOf(ConfigFile()), 0644u);
}

TEST_F(ConfigTest, LegacyMigrationInsideAnUpdateDoesNotDeadlock) {
  WriteConfig("{\"host\": \"old.example\"}");
  // AddServer loads the file while holding the lock, and that load triggers the migration's own
  // save. If that save waited for the same lock, this call would hang and not fail.
  ASSERT_TRUE(AddServer("new.example", "https://new.example"));
  auto cfg = Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->ActiveServer, "new.example");
  // The migrated server and the new one must both be there, so the change was applied on top of
  // the migrated record.
  EXPECT_EQ(cfg->Servers.size(), 2u);
  EXPECT_EQ(cfg->Servers.at("old.example").URL, "https://old.example");
}

TEST_F(ConfigTest, NotLegacyUnlessHostIsAString) {
  // Covers a host of the wrong type, an empty one, a missing one and a null one, plus a file whose
  // whole content is null. All of these load as an empty configuration instead of an error.
  for (const char* file : {"{\"host\": 5}", "{\"host\": \"\"}", "{}", "null", "{\"host\": null}"}) {
    SCOPED_TRACE(file);
    WriteConfig(file);
    auto cfg = Load();
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(*cfg, Config{});
    EXPECT_EQ(ReadConfig(), file) << "no migration, so nothing written";
  }
}

// The migrated record is returned even when it cannot be saved.
TEST_F(ConfigTest, LegacyMigrationSaveFailureIsIgnored) {
  WriteConfig("{\"host\": \"old.example\"}");
  // The file size limit is set in a child because it would otherwise stay in force for the rest of
  // the test process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it does not run the fixture's TearDown, which would delete
  // the directory the parent still uses. SIGXFSZ is ignored so that a write over the limit returns
  // an error instead of killing the child.
  if (pid == 0) {
    // No file may grow beyond 0 bytes: every save fails.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      0, 0
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto cfg = Load();
    bool ok = cfg && cfg->ActiveServer == "old.example" && cfg->Servers.size() == 1;
    // Proves that the limit really blocks saving; without this, a migration that saved normally
    // would pass too.
    bool saveFails = !Save(Config{});
    ::_exit(ok && saveFails ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The failed save must leave the original bytes in place, so the migration can be tried again on
  // a later load.
  EXPECT_EQ(ReadConfig(), "{\"host\": \"old.example\"}");
}

TEST_F(ConfigTest, UpdateSavesOnlyWhenChangedAndPassesErrorsThrough) {
  WriteConfig("{\"activeServer\":\"a\",\"servers\":{\"a\":{\"url\":\"u\"}}}");
  ino_t before = Inode(ConfigFile());
  // Returning false says that nothing changed, so the file must keep its inode.
  ASSERT_TRUE(Update([](Config&) -> Result<bool> { return false; }));
  EXPECT_EQ(Inode(ConfigFile()), before);

  // The servers are cleared before the failure to show that edits made by a failing change are
  // discarded. The error must arrive as "boom", without an added prefix.
  auto failed = Update([](Config& c) -> Result<bool> {
    c.Servers.clear();
    return core::Fail(core::Error("boom"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "boom");
  EXPECT_EQ(Inode(ConfigFile()), before);

  // Save from inside a change runs under the lock already held.
  ASSERT_TRUE(Update([](Config& c) -> Result<bool> {
    // The change returns false after saving by itself, so finding "z" afterwards can only come
    // from the inner Save.
    c.Servers["z"].URL = "https://z";
    VORL_CHECK(Save(c));
    return false;
  }));
  EXPECT_EQ(GetServerConfig("z").value().URL, "https://z");
}

TEST_F(ConfigTest, UpdateAllowMissingStartsEmpty) {
  // Without the second argument a missing file is an error, even though the change asks for a
  // save.
  ASSERT_FALSE(Update([](Config&) -> Result<bool> { return true; }));
  ASSERT_TRUE(Update(
      [](Config& c) -> Result<bool> {
        // With the flag set, the change receives an empty configuration and its result creates the
        // file.
        EXPECT_EQ(c, Config{});
        c.Servers["s"].URL = "https://s";
        return true;
      },
      true));
  EXPECT_EQ(ListServers().value(), std::vector<std::string>{"s"});
}

// Returns how many children could not be reaped, died from a signal or exited with a nonzero
// status. It goes on after a failure so that no child is left as a zombie.
int WaitAll(const std::vector<pid_t>& pids) {
  int failures = 0;
  for (pid_t p : pids) {
    int status = 0;
    if (::waitpid(p, &status, 0) != p || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  return failures;
}

// Many processes adding different servers at once: none of them is lost.
TEST_F(ConfigTest, ConcurrentAddServerLosesNothing) {
  // The seed gives the children an existing file with a token to preserve, so a lost update can
  // show up in older data as well as in their own.
  ASSERT_TRUE(AddServer("seed.example", "https://seed.example"));
  ASSERT_TRUE(SetServerAuth("seed.example", "seed-token", "seed", std::nullopt, std::nullopt));
  constexpr int kChildren = 16;
  // The pipe works as a starting gate: children block in read until every write end is closed, so
  // the edits begin close together instead of in fork order. Each child must close its inherited
  // write end, or it would hold the gate shut for itself and the others.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // returns at EOF, when the parent opens the gate
      std::string host = "host" + std::to_string(i) + ".example";
      // The second call needs the entry made by the first, so if another process overwrote it in
      // between, SetServerAuth would fail with "server not found" and the child would exit with 1.
      bool ok = static_cast<bool>(AddServer(host, "https://" + host));
      // A second kind of edit racing with the adds.
      ok = ok && static_cast<bool>(SetServerAuth(host, "token" + std::to_string(i), "u", std::nullopt, "e"));
      ::_exit(ok ? 0 : 1);
    }
    pids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  EXPECT_EQ(WaitAll(pids), 0);

  auto cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  // 16 children plus the seed make 17 entries.
  EXPECT_EQ(cfg->Servers.size(), static_cast<size_t>(kChildren + 1));
  EXPECT_EQ(cfg->Servers.at("seed.example").AccessToken, "seed-token");
  for (int i = 0; i < kChildren; ++i) {
    std::string host = "host" + std::to_string(i) + ".example";
    ASSERT_TRUE(cfg->Servers.contains(host)) << host;
    EXPECT_EQ(cfg->Servers.at(host).AccessToken, "token" + std::to_string(i));
  }
  // Each add makes its own host active, so the last one to run wins. Which one that is depends on
  // scheduling, so only membership is checked.
  EXPECT_TRUE(cfg->Servers.contains(cfg->ActiveServer));
}

// Kills and reaps a child process when the test leaves the scope early.
class KillOnExit {
 public:
  explicit KillOnExit(pid_t pid) : pid_(pid) {}
  // Two owners of one process id would both try to kill and reap it.
  KillOnExit(const KillOnExit&) = delete;
  KillOnExit& operator=(const KillOnExit&) = delete;
  ~KillOnExit() { Kill(); }
  // Returns only after the child has been reaped, so nothing it was doing is still running. A
  // second call does nothing.
  void Kill() {
    // kill treats 0 and negative values as process groups or as every process it may signal, so
    // they must not reach it.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Once reaped, the number may be given to another process; clearing it keeps the destructor
    // from signalling that one.
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// Large records keep a save busy long enough for a kill to land inside it: 100 servers carry
// 200,000 bytes of tokens alone. Fill character and server count both vary, so a mixture of two
// records equals neither.
Config BigConfig(char fill, int servers) {
  Config cfg;
  for (int i = 0; i < servers; ++i) {
    std::string host = "server" + std::to_string(i) + ".example";
    cfg.Servers[host] = ServerConfig{.URL = "https://" + host,
                                     .AccessToken = std::string(2000, fill),
                                     .User = User{std::string(1, fill), std::nullopt, std::nullopt}};
  }
  cfg.ActiveServer = "server0.example";
  return cfg;
}

// A writer killed at random moments while saving never leaves a partial or
// corrupt file; readers running beside it always load a whole record.
TEST_F(ConfigTest, KilledWriterNeverCorruptsTheFile) {
  const Config a = BigConfig('a', 100);
  const Config b = BigConfig('b', 150);
  // Saved before the first fork, so that a read that comes before the child's first save still
  // finds a whole record.
  ASSERT_TRUE(Save(a));
  // A fixed seed repeats the same read counts and delays on every run, though the exact point of
  // each kill still depends on scheduling.
  std::mt19937 rng(12345);
  for (int round = 0; round < 25; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Alternates between the two records, starting with b, and has no exit, so the child never
      // gets back into the test code and only the kill ends it.
      for (int n = 0;; ++n) (void)Save(n % 2 ? a : b);
    }
    // The ASSERT in the loop below returns from the test at once, and without this guard the
    // endless writer would outlive it.
    KillOnExit reap(pid);
    // Read while the writer runs, then kill it at a random moment.
    int reads = static_cast<int>(rng() % 4);
    for (int r = 0; r < reads; ++r) {
      auto cfg = Load();
      ASSERT_TRUE(cfg) << "round " << round << ": " << cfg.error().message();
      // Either record is acceptable, since the writer may have finished any number of saves; what
      // matters is that it is one of them in full.
      EXPECT_TRUE(*cfg == a || *cfg == b);
    }
    ::usleep(static_cast<useconds_t>(rng() % 3000));
    // The writer must be gone before the next load, so that the load sees what the kill left
    // behind and not a later save that replaced it.
    reap.Kill();
    auto cfg = Load();
    ASSERT_TRUE(cfg) << "round " << round << ": " << cfg.error().message();
    EXPECT_TRUE(*cfg == a || *cfg == b) << "round " << round;
  }
  // The store stays usable: the dead writer's lock went with it.
  EXPECT_TRUE(AddServer("after.example", "https://after.example"));
}

}  // namespace
}  // namespace vorl::config
