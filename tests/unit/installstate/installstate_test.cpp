// The install state files: their exact JSON form, round trips (hosts with
// colons included), completed steps, atomic saves, Clear and ListHosts, for
// both trees.
#include "installstate/installstate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/fs.h"
#include "support/sshd.h"

namespace vorl::installstate {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace fs = std::filesystem;

core::Time at(const char* text) { return core::ParseRFC3339(text).value(); }

// The example of a saved install state, with times in UTC so that the text
// does not depend on the machine's zone.
InstallState example() {
  InstallState s;
  s.Host = "203.0.113.7";
  s.ReleaseTag = "v0.2.0";
  s.Config.Mode = "public";
  s.Config.AdminGitHubUser = "platform-admin";
  s.Config.NewHostname = "vorl-1";
  s.Config.BaseImageAlias = "ubuntu:24.04";
  s.CompletedSteps = {"Set hostname", "System dependencies"};
  s.StartedAt = at("2025-03-01T13:22:33.123456789Z");
  // A fraction without trailing zeros, beside the full nine digits above: the encoder must write
  // both back exactly as they stand here.
  s.UpdatedAt = at("2025-03-01T13:25:02.5Z");
  return s;
}

TEST(Encode, ExactForm) {
  // Encode writes times in the local zone, so TZ is fixed first, and tzset makes the C library
  // read the new value.
  sshtest::ScopedEnv tz{{"TZ", "UTC"}};
  tzset();
  auto text = Encode(example());
  ASSERT_TRUE(text) << text.error().message();
  // Only the four config fields that were set appear, since empty ones are left out. The
  // comparison also covers the indentation and the final newline.
  EXPECT_EQ(*text,
            "{\n"
            "  \"host\": \"203.0.113.7\",\n"
            "  \"releaseTag\": \"v0.2.0\",\n"
            "  \"config\": {\n"
            "    \"mode\": \"public\",\n"
            "    \"adminGitHubUser\": \"platform-admin\",\n"
            "    \"newHostname\": \"vorl-1\",\n"
            "    \"baseImageAlias\": \"ubuntu:24.04\"\n"
            "  },\n"
            "  \"completedSteps\": [\n"
            "    \"Set hostname\",\n"
            "    \"System dependencies\"\n"
            "  ],\n"
            "  \"startedAt\": \"2025-03-01T13:22:33.123456789Z\",\n"
            "  \"updatedAt\": \"2025-03-01T13:25:02.5Z\"\n"
            "}\n");
}

TEST(Encode, LocalOffsetNullStepsEmptyConfigAndEveryKeyInOrder) {
  sshtest::ScopedEnv tz{{"TZ", "Europe/Berlin"}};
  tzset();
  InstallState s;
  s.Host = "h";
  s.StartedAt = at("2025-03-01T13:22:33Z");
  // Berlin is at +01:00 on 1 March and +02:00 on 1 July, so 13:22:33Z becomes 14:22:33 and
  // 15:22:33: the offset belongs to each time, not to the moment of encoding. The 100 nanoseconds
  // shrink to .0000001.
  s.UpdatedAt = at("2025-07-01T13:22:33.000000100Z");
  auto text = Encode(s);
  tzset();
  ASSERT_TRUE(text);
  // Emptiness is written in three ways: the release tag stays as "", empty config fields vanish
  // and leave {}, and an empty step list becomes null rather than [].
  EXPECT_EQ(*text,
            "{\n  \"host\": \"h\",\n  \"releaseTag\": \"\",\n  \"config\": {},\n  \"completedSteps\": null,\n"
            "  \"startedAt\": \"2025-03-01T14:22:33+01:00\",\n"
            "  \"updatedAt\": \"2025-07-01T15:22:33.0000001+02:00\"\n}\n");

  // Filled by position, so this depends on the order of the fields in SavedConfig. Each value is
  // non-empty because an empty one would drop its key from the text.
  SavedConfig all{"ci", "d", "t", "1", "c", "a", "o", "p", "n", "b", "r", "l"};
  s.Config = all;
  text = Encode(s);
  ASSERT_TRUE(text);
  const char* keys[] = {"mode",
                        "domain",
                        "tailscaleFQDN",
                        "gitHubAppID",
                        "gitHubAppClientID",
                        "adminGitHubUser",
                        "oauthRedirectURL",
                        "platformHost",
                        "newHostname",
                        "baseImageAlias",
                        "runnerRepo",
                        "runnerLabel"};
  size_t last = 0;
  for (const char* k : keys) {
    // The quotes and the colon make this match a whole key, not a value or part of a longer key.
    // Each search starts from the beginning of the text, so a key out of order gives a position at
    // or below the last one and fails.
    size_t pos = text->find(std::string("\"") + k + "\":");
    ASSERT_NE(pos, std::string::npos) << k;
    EXPECT_GT(pos, last) << k;
    last = pos;
  }
}

TEST(Encode, TextThatGoNeedsEscapedAndBytesThatAreNotUtf8) {
  InstallState s;
  // The three bytes are U+2028 in UTF-8. It is valid text, yet it must come out as an escape, like
  // <, > and &.
  s.Host = "a<b>&c\xe2\x80\xa8";
  // The literal is split because a hex escape takes every hex digit that follows: "\xffbyte" would
  // read the b as part of the number.
  s.Config.Domain =
      "bad\xff"
      "byte";
  auto text = Encode(s);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr(R"("host": "a\u003cb\u003e\u0026c\u2028")"));
  // The invalid byte turns into one U+FFFD, whose UTF-8 form is ef bf bd. That loses the original
  // byte, so only Host is compared after decoding.
  EXPECT_THAT(*text, HasSubstr("\"domain\": \"bad\xef\xbf\xbd"
                               "byte\""));
  auto back = Decode(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Host, s.Host);
}

TEST(Decode, NullsMissingKeysUnknownKeysAndErrors) {
  // A null or missing key leaves its field at the default, and an unknown key is skipped whatever
  // it holds.
  auto s = Decode(R"({"host":"h","completedSteps":null,"config":null,"extra":{"x":[1]},"startedAt":null})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Host, "h");
  EXPECT_THAT(s->CompletedSteps, IsEmpty());
  EXPECT_TRUE(s->StartedAt.IsZero());
  EXPECT_TRUE(s->UpdatedAt.IsZero());
  ASSERT_TRUE(Decode("{}"));

  // Null is accepted for a field but not as the whole document. A value of the wrong type fails
  // the decode at any depth, even inside completedSteps or config, instead of being skipped.
  for (const char* bad : {"", "{", "[]", "null", R"({"host":5})", R"({"completedSteps":"x"})",
                          R"({"completedSteps":[1]})", R"({"config":[]})", R"({"config":{"mode":true}})",
                          R"({"startedAt":"yesterday"})", R"({"updatedAt":7})"})
    EXPECT_FALSE(Decode(bad)) << bad;
}

TEST(InstallState, MarkCompletedAndIsCompleted) {
  InstallState s;
  EXPECT_FALSE(s.IsCompleted("Incus"));
  s.MarkCompleted("Incus");
  const core::Time first = s.UpdatedAt;
  EXPECT_FALSE(first.IsZero());
  // Gives the clock time to move, as the check below needs a strictly later time.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  s.MarkCompleted("Incus");  // no duplicate, but the time moves
  EXPECT_GT(s.UpdatedAt, first);
  s.MarkCompleted("Fail2ban");
  EXPECT_THAT(s.CompletedSteps, ElementsAre("Incus", "Fail2ban"));
  EXPECT_TRUE(s.IsCompleted("Incus"));
  // Names are compared whole and with case, so neither another spelling nor a prefix counts as
  // completed.
  EXPECT_FALSE(s.IsCompleted("incus"));
  EXPECT_FALSE(s.IsCompleted("Incu"));
}

TEST(SanitizeHost, Table) {
  // Each colon, slash and backslash becomes one underscore, so the double colon in 2001:db8::1
  // gives two. Dots stay, and the original name cannot be recovered from the result.
  const std::vector<std::pair<std::string, std::string>> cases = {{"2001:db8::1", "2001_db8__1"},
                                                                  {"host:2222", "host_2222"},
                                                                  {"a/b\\c", "a_b_c"},
                                                                  {"vorl.example.com", "vorl.example.com"},
                                                                  {"", ""},
                                                                  {"..", ".."}};
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeHost(in), want) << in;
}

// Function pointers let one test body run against both trees, so a difference between them shows
// up as a failure under the traced directory name.
struct TreeCase {
  const char* dir;
  core::Result<InstallState> (*load)(const std::string&);
  core::Status (*save)(const InstallState&);
  core::Status (*clear)(const std::string&);
  core::Result<std::string> (*path)(const std::string&);
  // The words that the tree's error messages use for its state.
  const char* noun;
};
const TreeCase kTrees[] = {{"servers", Load, Save, Clear, StatePath, "install state"},
                           {"ci-runners", LoadCI, SaveCI, ClearCI, StatePathCI, "CI install state"}};

TEST(Files, RoundTripWithColonsModesAndNoLeftovers) {
  for (const auto& t : kTrees) {
    SCOPED_TRACE(t.dir);
    sshtest::TempHome home;
    for (const std::string host : {"203.0.113.7", "2001:db8::1", "vorl.example.com:2222"}) {
      SCOPED_TRACE(host);
      // Loading a host without a file is no error: it yields a new state with the host as given,
      // colons included, and one start time used for both stamps.
      auto fresh = t.load(host);
      ASSERT_TRUE(fresh) << fresh.error().message();
      EXPECT_EQ(fresh->Host, host);
      EXPECT_FALSE(fresh->StartedAt.IsZero());
      EXPECT_EQ(fresh->StartedAt, fresh->UpdatedAt);
      EXPECT_THAT(fresh->CompletedSteps, IsEmpty());
      // For 2001:db8::1 this ends in 2001_db8__1/install.json. Only the directory name is
      // sanitised; the host inside the file keeps its colons.
      const std::string path = home.configDir() + "/" + t.dir + "/" + SanitizeHost(host) + "/install.json";
      EXPECT_EQ(*t.path(host), path);
      EXPECT_FALSE(fs::exists(path)) << "Load wrote a file";

      // Saved with answers: completedSteps still null, and read back empty.
      InstallState s = *fresh;
      s.ReleaseTag = "v0.2.0";
      s.Config.Mode = "ci";
      ASSERT_TRUE(t.save(s));
      EXPECT_THAT(*sshtest::ReadText(path), HasSubstr("\"completedSteps\": null"));
      // The null list must be read back as an empty one, or this comparison of the whole state
      // would fail.
      EXPECT_EQ(*t.load(host), s);

      s.MarkCompleted("Set hostname");
      s.MarkCompleted("System dependencies");
      const core::Time updated = s.UpdatedAt;
      ASSERT_TRUE(t.save(s));
      auto back = t.load(host);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, s);
      EXPECT_EQ(back->UpdatedAt, updated);  // Save does not touch it
      // Both modes are compared exactly, so the file and its directory are open to their owner
      // alone.
      EXPECT_EQ(sshtest::FileMode(path), 0600);
      EXPECT_EQ(sshtest::FileMode(core::DirName(path)), 0700);
      // The state is written under this name and then renamed, so a finished save leaves nothing
      // here.
      EXPECT_FALSE(fs::exists(path + ".tmp"));

      ASSERT_TRUE(t.clear(host));
      EXPECT_FALSE(fs::exists(path));
      EXPECT_TRUE(fs::is_directory(core::DirName(path)));  // the directory stays
      EXPECT_TRUE(t.clear(host)) << "clearing a missing file";
    }
  }
}

TEST(Files, SaveRecreatesTheDirectoryAndReplacesAStaleTemporaryFile) {
  sshtest::TempHome home;
  InstallState s = example();
  ASSERT_TRUE(Save(s));
  const std::string path = *StatePath(s.Host);
  // Takes the state file away along with its directory, so the second save has to create both
  // again.
  fs::remove_all(core::DirName(path));
  ASSERT_TRUE(Save(s)) << "directory deleted in between";
  // Longer than the state and with wider permissions: if the leftover were reused without
  // truncation, its tail would break the JSON, and if its mode survived the rename, the 0600 check
  // below would fail.
  sshtest::WriteText(path + ".tmp", "stale and much longer than anything a state would ever hold ......",
                     0644);
  s.MarkCompleted("Incus");
  ASSERT_TRUE(Save(s));
  EXPECT_EQ(*Load(s.Host), s);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(sshtest::FileMode(path), 0600);
}

// Each stage puts an obstacle in the way of one file operation and clears what the last one left.
// None relies on permission bits, so the test also holds when run as root.
TEST(Files, ErrorsNameTheirTree) {
  for (const auto& t : kTrees) {
    SCOPED_TRACE(t.dir);
    sshtest::TempHome home;
    const std::string noun = t.noun;
    const std::string path = *t.path("h");
    // Corrupt JSON.
    fs::create_directories(core::DirName(path));
    sshtest::WriteText(path, "{\"host\": ");
    auto bad = t.load("h");
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message(), StartsWith("parsing " + noun + ": "));
    // Unreadable: a directory where the file should be.
    fs::remove(path);
    // The child x makes the directory non-empty, which the later stages need: neither a rename
    // onto it nor its removal can then succeed.
    fs::create_directories(path + "/x");
    auto unreadable = t.load("h");
    ASSERT_FALSE(unreadable);
    EXPECT_THAT(unreadable.error().message(), StartsWith("reading " + noun + ": "));
    // The rename cannot replace a non-empty directory: the temporary file goes.
    InstallState s;
    s.Host = "h";
    // Here the temporary file is written without trouble and only the rename fails, so the save
    // must remove it itself.
    auto saved = t.save(s);
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().message(), StartsWith("saving " + noun + ": "));
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    // A missing file counts as cleared, but one that cannot be removed is an error.
    auto cleared = t.clear("h");
    ASSERT_FALSE(cleared);
    EXPECT_THAT(cleared.error().message(), StartsWith("removing " + noun + ": "));
    // The state directory cannot be made.
    fs::remove_all(core::DirName(path));
    sshtest::WriteText(core::DirName(path), "a file");
    saved = t.save(s);
    ASSERT_FALSE(saved);
    // This message does not contain the noun, so it is chosen by the tree. The std::string makes
    // the comparison one of text, not of pointers.
    EXPECT_THAT(saved.error().message(),
                StartsWith(std::string(t.dir == std::string("servers") ? "creating state directory: "
                                                                       : "creating CI state directory: ")));
    // The temporary file cannot be written (a directory holds its name).
    fs::remove(core::DirName(path));
    // Creates the state directory as well, so the save passes that step and fails only when it
    // opens the temporary file.
    fs::create_directories(path + ".tmp/x");
    saved = t.save(s);
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().message(), StartsWith("writing " + noun + ": "));
  }
}

TEST(ListHosts, SanitisedDirectoriesHoldingAStateSorted) {
  sshtest::TempHome home;
  EXPECT_THAT(*ListHosts(), IsEmpty()) << "no servers directory";
  // Saved out of order, so the sorted result below cannot come from the order of creation.
  for (const char* host : {"zeta.example.com", "2001:db8::1", "203.0.113.7"}) {
    InstallState s;
    s.Host = host;
    ASSERT_TRUE(Save(s));
  }
  const std::string servers = home.configDir() + "/servers";
  fs::create_directories(servers + "/no-state");  // a directory without install.json
  sshtest::WriteText(servers + "/a-file", "x");   // not a directory
  // Its target does hold a state, so following links would list the same host twice.
  fs::create_directory_symlink(servers + "/203.0.113.7", servers + "/link");  // a link to one
  InstallState ci;
  ci.Host = "ci-only";
  ASSERT_TRUE(SaveCI(ci));  // the other tree
  auto hosts = ListHosts();
  ASSERT_TRUE(hosts);
  EXPECT_THAT(*hosts, ElementsAre("2001_db8__1", "203.0.113.7", "zeta.example.com"));

  // Clear with the listed (sanitised) name removes the same file.
  ASSERT_TRUE(Clear("2001_db8__1"));
  // Clear sanitises its argument, and a name that is already sanitised stays the same, so a listed
  // name can be passed straight back. The directory remains but is not listed without its state
  // file.
  EXPECT_THAT(*ListHosts(), ElementsAre("203.0.113.7", "zeta.example.com"));

  sshtest::WriteText(home.configDir() + "/servers-file", "x");
  fs::remove_all(servers);
  fs::create_directories(servers);
  ::chmod(servers.c_str(), 0);
  // Root can read a directory of mode 0, so the error can be provoked only as another user.
  if (::geteuid() != 0) {
    auto denied = ListHosts();
    ASSERT_FALSE(denied);
    EXPECT_THAT(denied.error().message(), StartsWith("reading servers directory: "));
  }
  ::chmod(servers.c_str(), 0700);
}

TEST(Files, TheStateNeverHoldsASecret) {
  // Nothing in the record can hold a secret: its fields are the answers the
  // wizard saves. The encoded form has exactly these keys.
  sshtest::TempHome home;
  InstallState s = example();
  // Every field is filled because an empty one would be left out of the text and its key never
  // checked.
  s.Config = SavedConfig{"public", "d", "t", "1", "c", "a", "o", "p", "n", "b", "r", "l"};
  auto text = Encode(s);
  ASSERT_TRUE(text);
  auto doc = nlohmann::json::parse(*text);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("host", "releaseTag", "config", "completedSteps",
                                                    "startedAt", "updatedAt"));
  // The first letters are missing so that both "secret" and "clientSecret" would match.
  for (auto& [k, v] : doc["config"].items())
    EXPECT_THAT(k, ::testing::Not(::testing::AnyOf(HasSubstr("ecret"), HasSubstr("assword"),
                                                   HasSubstr("rivate"), HasSubstr("oken"))));
}

}  // namespace
}  // namespace vorl::installstate
