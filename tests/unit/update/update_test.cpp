/*
 * Checks version comparison, the daily update notice and the replacement of the binary, using a
 * ReleaseStandin server and temporary directories. The notice tests pass a fixed clock, a captured
 * error stream and the server's address in through CheckOptions, call CheckWith, then look at the
 * printed text, the request count and the recorded time. The self-update tests put an old binary
 * behind a symlink, publish a new one, and after a failed update expect the old state on disk.
 */
#include "update/update.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/hash.h"
#include "support/release_standin.h"
#include "ui/style.h"

namespace vorl::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReleaseStandin;
using Clock = std::chrono::system_clock;

// A private directory removed at the end of the test.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "vorl-update-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error_code a failed removal is reported there instead of thrown, which in a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

// Sets an environment variable for one test and restores it afterwards.
struct ScopedEnv {
  std::string name;
  // Holds nothing if the variable was unset, which the destructor restores differently from a
  // variable set to an empty string.
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::optional<std::string>& value) : name(std::move(n)) {
    // The old value is copied before setenv runs, because that call may invalidate the pointer
    // getenv returned.
    if (const char* v = getenv(name.c_str())) old = v;
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    if (old) {
      setenv(name.c_str(), old->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
};

// A missing file reads as an empty string, just like an empty one; CheckTest::recorded() relies on
// this.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the data is on disk for the next
// line. Parent directories are not created.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Finds temporary files left by an update directly in `dir`, without descending into it. The
// prefix has to match the one atomicReplace uses, or the list is empty whatever was left behind.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".vorl-update-")) found.push_back(e.path().string());
  return found;
}

// ---------------------------------------------------------------- versions

struct NewerCase {
  const char* a;
  const char* b;
  bool want;
};

// The first argument is the candidate and the second the running version; equal versions are not
// newer, and a final release beats its own pre-releases. "1.2.0-rc" does not beat "1.2.0-beta.1",
// which agrees with parsePrerelaseNumber giving 0 for "rc" and 1 for "beta.1".
TEST(IsNewer, Table) {
  const NewerCase cases[] = {
      {"1.3.0", "v1.2.9", true},
      {"1.2.0", "1.2.0", false},
      {"1.2.0", "1.2.0-beta.2", true},
      {"1.2.0-beta.2", "1.2.0", false},
      {"1.2.0-beta.10", "1.2.0-beta.9", true},
      {"1.2.0-rc", "1.2.0-beta.1", false},
      {"2.0.0", "1.99.99", true},
      {"1.2.9", "1.3.0", false},
      {"v0.23.0", "0.22.2", true},
      {"0.22.2", "0.23.0", false},
      {"1.2.0-beta.3", "1.2.0-beta.3", false},
      {"1.2.10", "1.2.9", true},  // numeric, not textual, comparison
  };
  for (const auto& c : cases) EXPECT_EQ(IsNewer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(ParseSemver, Table) {
  const std::pair<const char*, Semver> cases[] = {
      {"1.2", {1, 2, 0, ""}},
      {"1.2.3.4", {1, 2, 0, ""}},  // third piece "3.4" is not a number
      {"v1.2.3", {1, 2, 3, ""}},
      {"1.2.3-beta.2", {1, 2, 3, "beta.2"}},
      {"1.2.3-rc-1", {1, 2, 3, "rc-1"}},
      {"1.2-beta", {1, 0, 0, ""}},  // only a third piece carries a pre-release
      {"x.y.z", {0, 0, 0, ""}},
      {"", {0, 0, 0, ""}},
      {"vv1.0.0", {0, 0, 0, ""}},  // only one "v" is dropped
  };
  for (const auto& [text, want] : cases) {
    const Semver got = parseSemver(text);
    EXPECT_EQ(got, want) << text << " -> " << got.major << "." << got.minor << "." << got.patch
                         << " pre=" << got.prerelease;
  }
}

// The number is the piece after the last dot, so "rc.1.7" gives 7. No dot, or no number after it,
// gives 0.
TEST(ParsePrereleaseNumber, Table) {
  EXPECT_EQ(parsePrerelaseNumber("beta.10"), 10);
  EXPECT_EQ(parsePrerelaseNumber("rc.1.7"), 7);
  EXPECT_EQ(parsePrerelaseNumber("rc"), 0);
  EXPECT_EQ(parsePrerelaseNumber("beta.x"), 0);
  EXPECT_EQ(parsePrerelaseNumber(""), 0);
}

// -------------------------------------------------------------- check time

TEST(CheckFile, AlwaysBelowHomeEvenWithXdgConfigHome) {
  // Declared before the environment guards and so destroyed after them: HOME is restored before
  // the directory it names is removed.
  TempDir home;
  ScopedEnv h("HOME", home.path), x("XDG_CONFIG_HOME", home / "elsewhere");
  EXPECT_EQ(checkFilePath(), home.path + "/.config/vorl/last-update-check.json");
}

TEST(CheckFile, DueAfterExactlyOneDay) {
  TempDir dir;
  const std::string path = dir / "last-update-check.json";
  const auto now = Clock::time_point(std::chrono::seconds(1'700'000'000));
  // Writes a check file that is `age` old as seen from `now`: 23h is 82800 seconds, so the
  // timestamp becomes 1699917200.
  auto writeAge = [&](std::chrono::seconds age) {
    writeFile(path, nlohmann::json{{"timestamp", (now - age).time_since_epoch() / 1s}}.dump());
  };

  EXPECT_TRUE(shouldCheck(path, now)) << "missing file";
  writeAge(23h);
  EXPECT_FALSE(shouldCheck(path, now));
  // The limit is inclusive: one second short of a day is not due, exactly 24 hours is.
  writeAge(24h - 1s);
  EXPECT_FALSE(shouldCheck(path, now));
  writeAge(24h);
  EXPECT_TRUE(shouldCheck(path, now));
  writeAge(25h);
  EXPECT_TRUE(shouldCheck(path, now));
  // Broken JSON and a timestamp of the wrong type count as due, so a damaged file cannot suppress
  // the check for good.
  writeFile(path, "{not json");
  EXPECT_TRUE(shouldCheck(path, now));
  writeFile(path, R"({"timestamp":"yesterday"})");
  EXPECT_TRUE(shouldCheck(path, now));
  // With no path there is nowhere to record a check, so none is due; otherwise nothing would limit
  // how often it runs.
  EXPECT_FALSE(shouldCheck("", now)) << "unknown home";
}

// Neither .config nor vorl exists beforehand, so saving has to create both levels.
TEST(CheckFile, SaveCreatesPrivateDirectoryAndFile) {
  TempDir home;
  const std::string path = home / ".config/vorl/last-update-check.json";
  const auto now = Clock::time_point(std::chrono::seconds(1'700'000'123));
  saveCheckTime(path, now);
  auto j = nlohmann::json::parse(readAll(path));
  EXPECT_EQ(j, nlohmann::json({{"timestamp", 1'700'000'123}}));
  struct stat st {};
  ASSERT_EQ(stat((home / ".config/vorl").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: owner access only,
  // for the directory and for the file below.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The saved file is read back through shouldCheck, so writer and reader must agree on the format
  // and on the unit of seconds.
  EXPECT_FALSE(shouldCheck(path, now + 23h));
  EXPECT_TRUE(shouldCheck(path, now + 24h));
}

// ------------------------------------------------------------------- notice

constexpr const char* kInfoPath = "/api/v1/apps/info";

class CheckTest : public ::testing::Test {
 protected:
  // Starts from a state in which a notice is due: the server offers 0.23.0, the error stream
  // counts as a terminal and no check file exists yet. A test running as 0.22.2 then changes the
  // one condition it is about.
  void SetUp() override {
    ui::SetColorMode(ui::ColorMode::None);
    server.Set(kInfoPath,
               R"({"version":"0.23.0","installCommand":"curl -fsSL https://get.example | sh","x":1})");
    opts.out = &out;
    opts.checkFile = home / ".config/vorl/last-update-check.json";
    // The address ends in a slash, yet the tests expect the request under kInfoPath, so joining
    // the two must not leave a double slash.
    opts.activeServerURL = [this] { return core::Result<std::string>(server.BaseURL() + "/"); };
    // Reads the member at call time, so a test may move `now` after SetUp.
    opts.now = [this] { return now; };
    // An existing path outside any app bundle, so the bundle rule does not stop the check.
    opts.executablePath = "/bin/sh";
  }

  void recordCheckAge(std::chrono::seconds age) { saveCheckTime(opts.checkFile, now - age); }
  // Gives nullopt when no check was recorded, which keeps a missing file distinct from a
  // timestamp.
  std::optional<long long> recorded() const {
    auto text = readAll(opts.checkFile);
    if (text.empty()) return std::nullopt;
    return nlohmann::json::parse(text).at("timestamp").get<long long>();
  }
  long long nowSec() const { return now.time_since_epoch() / 1s; }

  TempDir home;
  ReleaseStandin server;
  // Declared before `out`, whose callback appends to it, so the string outlives the stream.
  std::string err;
  // Standard output is discarded and is not a terminal; the last flag marks the error stream as
  // one, which is what the notice depends on.
  core::Output out{[](std::string_view) {}, [this](std::string_view s) { err += s; }, false, true};
  CheckOptions opts;
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1'700'000'000));
};

TEST_F(CheckTest, RecentCheckMakesNoRequest) {
  recordCheckAge(23h);
  CheckWith("0.22.2", opts);
  EXPECT_EQ(server.TotalRequests(), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(recorded(), nowSec() - 23 * 3600) << "a skipped check is not recorded";
}

// The stored time moves from 25 hours ago to `now`, so the next day is counted from this check.
TEST_F(CheckTest, DueCheckPrintsTwoLineNoticeAndRecordsTime) {
  recordCheckAge(25h);
  CheckWith("0.22.2", opts);
  EXPECT_EQ(server.Requests(kInfoPath), 1);
  EXPECT_EQ(err,
            "\nA new version of Vorl CLI is available: 0.22.2 \u2192 0.23.0\n"
            "Update with: curl -fsSL https://get.example | sh\n");
  EXPECT_EQ(recorded(), nowSec());
  auto log = server.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].authorization, "") << "the check is unauthenticated";
}

TEST_F(CheckTest, NoticeIsStyledWhenColourIsOn) {
  // SetUp has already chosen plain text, so colour is turned on here, and it is turned off again
  // right after the call so that it does not leak into later tests.
  ui::SetColorMode(ui::ColorMode::TrueColor);
  CheckWith("0.22.2", opts);
  ui::SetColorMode(ui::ColorMode::None);
  EXPECT_NE(err.find("\x1b["), std::string::npos) << err;
  // An escape anywhere inside this sentence would break the search, so the whole line has to be
  // one styled run.
  EXPECT_NE(err.find("A new version of Vorl CLI is available: 0.22.2 \u2192 0.23.0"), std::string::npos);
}

TEST_F(CheckTest, WithoutInstallCommandOnlyTheFirstLine) {
  server.Set(kInfoPath, R"({"version":"0.23.0"})");
  CheckWith("0.22.2", opts);
  EXPECT_EQ(err, "\nA new version of Vorl CLI is available: 0.22.2 \u2192 0.23.0\n");
}

TEST_F(CheckTest, ControlCharactersFromTheServerAreShownNotSent) {
  server.Set(kInfoPath,
             R"({"version":"0.23.0",)"
             R"("installCommand":"curl https://get.example | sh\u001b]0;owned\u0007\r\u001b[2Krm"})");
  CheckWith("0.22.2", opts);
  EXPECT_EQ(err,
            "\nA new version of Vorl CLI is available: 0.22.2 \u2192 0.23.0\n"
            "Update with: curl https://get.example | sh\\x1b]0;owned\\x07\\r\\x1b[2Krm\n");
}

TEST_F(CheckTest, ScriptsAndPipelinesAreLeftAlone) {
  struct Case {
    const char* name;
    bool terminal, ci, optedOut;
  };
  for (auto c : {Case{"piped stderr", false, false, false}, Case{"CI", true, true, false},
                 Case{"VORL_NO_UPDATE_NOTIFIER", true, false, true}}) {
    // The terminal flag is fixed when an Output is built, so each case needs its own; it still
    // appends to the shared `err`.
    core::Output o{[](std::string_view) {}, [this](std::string_view s) { err += s; }, false, c.terminal};
    // Works on a copy, so the flags set for one case do not carry over to the next.
    CheckOptions local = opts;
    local.out = &o;
    local.ci = c.ci;
    local.optedOut = c.optedOut;
    CheckWith("0.22.2", local);
    EXPECT_EQ(server.TotalRequests(), 0) << c.name;
    EXPECT_EQ(err, "") << c.name;
    // A suppressed check must not use up the day: without a file, the next run on a terminal is
    // still due.
    EXPECT_FALSE(fs::exists(opts.checkFile)) << c.name << ": no file written";
  }
}

TEST_F(CheckTest, DevelopmentBuildsNeverCheck) {
  for (const char* running : {"dev", ""}) {
    CheckWith(running, opts);
    EXPECT_EQ(server.TotalRequests(), 0) << running;
    EXPECT_FALSE(fs::exists(opts.checkFile)) << running;
  }
}

TEST_F(CheckTest, BundledCliNeverChecks) {
  // The file has to exist, because IsBundled answers false for a missing path and the check would
  // then go ahead.
  fs::create_directories(home / "Vorl.app/Contents/MacOS");
  writeFile(home / "Vorl.app/Contents/MacOS/vorl", "bin");
  opts.executablePath = home / "Vorl.app/Contents/MacOS/vorl";
  CheckWith("0.22.2", opts);
  EXPECT_EQ(server.TotalRequests(), 0);
  EXPECT_FALSE(fs::exists(opts.checkFile));
}

// The attempt is recorded even when it fails, so a broken server is asked once a day and not on
// every run. The first case carries a newer version in a 500 response, so the status has to count
// before the body does.
TEST_F(CheckTest, SilentFailuresStillRecordTheAttempt) {
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"server error", R"({"version":"9.0.0"})", 500},
      {"not JSON", "<html>", 200},
      {"version of wrong type", R"({"version":9})", 200},
      {"empty version", R"({"version":"","installCommand":"x"})", 200},
      {"same version", R"({"version":"0.22.2"})", 200},
      {"older version", R"({"version":"v0.22.1"})", 200},
  };
  for (const auto& c : cases) {
    // Makes the check due again. With the previous case's file in place no request would be made,
    // and the recorded time would match without proving anything.
    fs::remove(opts.checkFile);
    server.Set(kInfoPath, c.body, c.status);
    CheckWith("0.22.2", opts);
    EXPECT_EQ(err, "") << c.name;
    EXPECT_EQ(recorded(), nowSec()) << c.name;
  }
}

// A failed lookup of the server still counts as an attempt, so the time is written although
// nothing was sent.
TEST_F(CheckTest, MissingActiveServerRecordsTheAttemptWithoutRequest) {
  opts.activeServerURL = [] {
    return core::Result<std::string>(std::unexpected(core::Error("no active server")));
  };
  CheckWith("0.22.2", opts);
  EXPECT_EQ(server.TotalRequests(), 0);
  EXPECT_EQ(recorded(), nowSec());
}

TEST_F(CheckTest, SlowServerIsAbandonedAtTheLimit) {
  // The request arrives and is counted, but no answer comes, so CheckWith returns through its own
  // time limit.
  server.SetMode(kInfoPath, ReleaseStandin::Mode::Hang);
  opts.timeout = 200ms;  // the production limit is kCheckTimeout (1 s)
  CheckWith("0.22.2", opts);
  EXPECT_EQ(err, "");
  EXPECT_EQ(server.Requests(kInfoPath), 1);
  EXPECT_EQ(recorded(), nowSec());
}

TEST_F(CheckTest, AsksTheConfiguredActiveServer) {
  ScopedEnv h("HOME", home.path), x("XDG_CONFIG_HOME", home / "xdg");
  ASSERT_TRUE(config::AddServer("standin", server.BaseURL()).has_value());
  ASSERT_TRUE(config::SetActiveServer("standin").has_value());
  // Without the callback, CheckWith has to take the address from the configuration written above.
  opts.activeServerURL = nullptr;
  opts.checkFile.clear();  // the real path: $HOME/.config/vorl
  CheckWith("0.22.2", opts);
  EXPECT_EQ(server.Requests(kInfoPath), 1);
  EXPECT_NE(err.find("0.22.2 \u2192 0.23.0"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(home / ".config/vorl/last-update-check.json"));
  // XDG_CONFIG_HOME is set in this test, yet the check file must stay below HOME, as
  // checkFilePath() lays down.
  EXPECT_FALSE(fs::exists(home / "xdg/vorl/last-update-check.json"));
}

// -------------------------------------------------------------- self-update

class SelfUpdateTest : public ::testing::Test {
 protected:
  // The binary lives in opt and the link in bin, so a temporary file can be traced to the
  // directory it was made in.
  void SetUp() override {
    fs::create_directories(home / "bin");
    fs::create_directories(home / "opt");
    writeFile(target, oldBinary);
    fs::permissions(target, fs::perms(0755));
    fs::create_symlink(target, link);
    newBinary.assign(300000, '\0');
    // The pattern contains zero bytes, which would expose text handling, and differs between
    // neighbouring 256-byte blocks: index 0 gives 0, index 256 gives 1.
    for (size_t i = 0; i < newBinary.size(); ++i) newBinary[i] = static_cast<char>((i * 31) ^ (i >> 8));
    // Publishes the matching .sha256 file along with the binary, so an update succeeds unless a
    // test interferes.
    svc.PublishCLI(release.Tag, newBinary, releases::CLIAssetName());
    opts.baseURL = svc.BaseURL();
    // The update is given the link, not the binary, and has to find the target itself.
    opts.executablePath = link;
  }

  std::string assetPath() const { return "/" + release.Tag + "/" + releases::CLIAssetName(); }
  // The state a refused or failed update must leave: old content, the link still a link, and no
  // temporary file beside the target.
  void expectUntouched() {
    EXPECT_EQ(readAll(target), oldBinary);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(leftovers(home / "opt"), std::vector<std::string>{});
  }

  // Stays first among the members, because `target` and `link` are built from it during
  // initialisation.
  TempDir home;
  ReleaseStandin svc;
  const std::string target = home / "opt/vorl-real";
  const std::string link = home / "bin/vorl";
  const std::string oldBinary = "#!/bin/sh\necho old\n";
  std::string newBinary;
  releases::Release release{"0.23.0", "v0.23.0"};
  SelfUpdateOptions opts;
};

TEST_F(SelfUpdateTest, ReplacesLinkTargetAndKeepsTheLink) {
  auto r = SelfUpdate(release, "update-jwt", "0.22.2", opts);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(readAll(target), newBinary);
  ASSERT_TRUE(fs::is_symlink(link));
  // Renaming the new file over the link would have left a regular file in bin and the old binary
  // in opt.
  EXPECT_EQ(fs::read_symlink(link), target);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(leftovers(home / "opt"), std::vector<std::string>{});
  EXPECT_EQ(leftovers(home / "bin"), std::vector<std::string>{});
  // The token has to go with both requests, the one for the binary and the one for its checksum.
  for (const auto& seen : svc.Log()) EXPECT_EQ(seen.authorization, "Bearer update-jwt") << seen.path;
  EXPECT_EQ(svc.Requests(assetPath()), 1);
  EXPECT_EQ(svc.Requests(assetPath() + ".sha256"), 1);
}

// The digest is correct apart from its letter case, so this fixes the comparison as case
// sensitive. The message shows the digest alone, so the file name after it must be cut off.
TEST_F(SelfUpdateTest, UpperCaseChecksumFailsAndLeavesFileUntouched) {
  const std::string lower = core::Sha256Hex(newBinary);
  std::string upper = lower;
  // toupper is defined for unsigned char values and EOF, hence the inner cast.
  for (auto& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  const std::string text = upper + "  vorl\n";
  svc.PublishCLI(release.Tag, newBinary, releases::CLIAssetName(), &text);
  auto r = SelfUpdate(release, "tok", "0.22.2", opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "checksum verification failed: expected " + upper + ", got " + lower);
  expectUntouched();
}

TEST_F(SelfUpdateTest, TruncatedDownloadFailsChecksum) {
  // The server delivers the first 150000 of 300000 bytes and the transfer itself raises no error,
  // so the checksum is what catches it. The "got" digest in the message is that of the half
  // received.
  svc.SetMode(assetPath(), ReleaseStandin::Mode::Truncate, newBinary.size() / 2);
  auto r = SelfUpdate(release, "tok", "0.22.2", opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "checksum verification failed: expected " + core::Sha256Hex(newBinary) +
                                     ", got " + core::Sha256Hex(newBinary.substr(0, newBinary.size() / 2)));
  expectUntouched();
}

TEST_F(SelfUpdateTest, BrokenConnectionFailsTheDownload) {
  // Here the transfer itself fails after 4096 bytes, so the error comes from reading the body,
  // before any checksum is compared. Just the prefix is tested, as the rest is the transport's own
  // wording.
  svc.SetMode(assetPath(), ReleaseStandin::Mode::CutConnection, 4096);
  auto r = SelfUpdate(release, "tok", "0.22.2", opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("downloading CLI binary: reading response body: "))
      << r.error().message();
  expectUntouched();
}

TEST_F(SelfUpdateTest, ErrorsFromTheService) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  const std::string sumURL = svc.BaseURL() + assetPath() + ".sha256";
  const Case cases[] = {
      {"asset forbidden", [&] { svc.Set(assetPath(), "no", 403); },
       "downloading CLI binary: invalid install token (HTTP 403)"},
      {"checksum missing", [&] { svc.Set(assetPath() + ".sha256", "", 404); },
       "checksum verification failed: downloading checksum: artifact not found at " + sumURL},
      {"checksum empty", [&] { svc.Set(assetPath() + ".sha256", " \n\t"); },
       "checksum verification failed: checksum file is empty"},
  };
  for (const auto& c : cases) {
    // Publishing again undoes the previous case's change; otherwise the 403 on the binary would
    // hide the two checksum cases.
    svc.PublishCLI(release.Tag, newBinary, releases::CLIAssetName());
    c.arrange();
    auto r = SelfUpdate(release, "tok", "0.22.2", opts);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    expectUntouched();
  }
}

// Development builds and an equal version count as success, and the decision is made before any
// request.
TEST_F(SelfUpdateTest, NothingToDo) {
  for (const char* running : {"dev", "", "0.23.0"}) {
    auto r = SelfUpdate(release, "tok", running, opts);
    EXPECT_TRUE(r.has_value()) << running;
  }
  EXPECT_EQ(svc.TotalRequests(), 0);
  expectUntouched();
}

TEST_F(SelfUpdateTest, CompanionBundleRefuses) {
  fs::create_directories(home / "Vorl.app/Contents/MacOS");
  writeFile(home / "Vorl.app/Contents/MacOS/vorl", oldBinary);
  // create_symlink fails if the name is taken, so the old link has to go before one into the
  // bundle is made.
  fs::remove(link);
  fs::create_symlink(home / "Vorl.app/Contents/MacOS/vorl", link);
  // The link lies outside the bundle, so IsBundled has to follow it to the real path.
  EXPECT_TRUE(IsBundled(link));
  auto r = SelfUpdate(release, "tok", "0.22.2", opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "CLI updates are managed by the Vorl Companion App");
  EXPECT_EQ(svc.TotalRequests(), 0);
  EXPECT_EQ(readAll(home / "Vorl.app/Contents/MacOS/vorl"), oldBinary);
}

TEST_F(SelfUpdateTest, MissingExecutableFailsToResolve) {
  // The path is resolved before anything is downloaded, so a missing executable costs no request.
  opts.executablePath = home / "bin/missing";
  auto r = SelfUpdate(release, "tok", "0.22.2", opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("resolving symlinks for executable: ")) << r.error().message();
  EXPECT_EQ(svc.TotalRequests(), 0);
}

TEST(IsBundled, Table) {
  TempDir dir;
  // A path that does not exist is simply not bundled; it is not an error. Without an argument,
  // further down, the running program is examined.
  EXPECT_FALSE(IsBundled(dir / "missing"));
  writeFile(dir / "plain", "x");
  EXPECT_FALSE(IsBundled(dir / "plain"));
  EXPECT_FALSE(IsBundled()) << "the test binary is not in a bundle";
}

TEST(AtomicReplace, FailuresLeaveNoTemporaryFile) {
  TempDir dir;
  // Renaming a file over a non-empty directory fails, also for root.
  fs::create_directories(dir / "target/sub");
  // The rename is the last step, so by then the temporary file exists and has to be removed on
  // failure. It would show up in `dir`, next to the target.
  auto r = atomicReplace(dir / "target", "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("replacing binary: ")) << r.error().message();
  EXPECT_EQ(leftovers(dir.path), std::vector<std::string>{});

  // The temporary file is created in the target's own directory, so a missing directory already
  // fails at that step, with a different prefix.
  auto missing = atomicReplace(dir / "no-such-dir/vorl", "new");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("creating temp file: ")) << missing.error().message();
}

TEST(AtomicReplace, ReplacesInOneStepWithExecutableMode) {
  TempDir dir;
  writeFile(dir / "vorl", "old");
  // Starts from 0700 so that the 0755 expected below can only come from the replacement setting
  // the mode, not from keeping the old one.
  fs::permissions(dir / "vorl", fs::perms(0700));
  // The length is given because a plain literal would end at the zero byte and store just "new";
  // all 9 bytes have to reach the file.
  ASSERT_TRUE(atomicReplace(dir / "vorl", std::string("new\0bytes", 9)).has_value());
  EXPECT_EQ(readAll(dir / "vorl"), std::string("new\0bytes", 9));
  EXPECT_EQ(fs::status(dir / "vorl").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(leftovers(dir.path), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorl::update
