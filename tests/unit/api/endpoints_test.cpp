// Every endpoint once against the in-process platform stand-in, checking
// what goes over the wire (method, target, body) and what comes back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "api/globals.h"
#include "support/standin.h"

namespace vorl::api {
namespace {

using nlohmann::json;

// Ids from the demo data: webapp-a1b2, which is running, and a second one that the actions test
// starts and then destroys.
const std::string kWeb = "3f2a6c1e-8b4d-4e6f-9a1b-2c3d4e5f6a7b";
const std::string kStopped = "7c9e2d41-5a3b-4f8e-b1c2-d3e4f5a6b7c8";

class EndpointsTest : public ::testing::Test {
 protected:
  // Static, because it supplies the initialiser of standin_ while the fixture is still being
  // built. With approveAfter at 1, the device flow answers one poll with "pending" and the next
  // with "success".
  static standin::Options Demo() {
    auto o = test::PlatformStandin::DefaultOptions();
    o.demo = true;
    o.approveAfter = 1;
    return o;
  }
  void SetUp() override {
    saved_ = ClientVersion();
    SetClientVersion("dev");
  }
  void TearDown() override { SetClientVersion(saved_); }

  Client client() { return Client(standin_.URL(), standin_.Token()); }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; when nothing was
  // sent, the caller goes on with an empty request.
  standin::RecordedRequest last(const std::string& method, const std::string& path) {
    auto r = standin_->LastRequest(method, path);
    EXPECT_TRUE(r) << method << " " << path << " was not sent";
    return r.value_or(standin::RecordedRequest{});
  }

  test::PlatformStandin standin_{Demo()};
  std::string saved_;
};

TEST_F(EndpointsTest, DeviceFlowAndMe) {
  // The sign-in calls go out on a client without a login. The same client is used again at the
  // end, where GetMe has to fail with 401.
  Client anon(standin_.URL(), "");
  auto dc = anon.StartDeviceFlow();
  ASSERT_TRUE(dc) << dc.error().message();
  EXPECT_FALSE(dc->DeviceCode.empty());
  EXPECT_FALSE(dc->UserCode.empty());
  EXPECT_EQ(dc->Interval, 5);

  auto p1 = anon.PollForToken(dc->DeviceCode);
  ASSERT_TRUE(p1) << p1.error().message();
  EXPECT_EQ(p1->Status, "pending");
  EXPECT_EQ(last("POST", "/api/v1/auth/token").Json(), (json{{"deviceCode", dc->DeviceCode}}));

  auto p2 = anon.PollForToken(dc->DeviceCode);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->Status, "success");
  EXPECT_EQ(p2->AccessToken, standin_.Token());
  ASSERT_TRUE(p2->User);
  EXPECT_EQ(p2->User->Login, "demo");
  EXPECT_EQ(p2->User->Email, "demo@example.com");

  // The token from the second poll must work in a new client, which closes the loop from device
  // code to signed-in user.
  auto me = Client(standin_.URL(), p2->AccessToken).GetMe();
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(me->Login, "demo");
  EXPECT_EQ(me->Name, "Demo User");

  auto unauth = anon.GetMe();
  ASSERT_FALSE(unauth);
  EXPECT_EQ(unauth.error().As<ApiError>()->StatusCode, 401);
  EXPECT_EQ(unauth.error().message(),
            "API error (401): Invalid or expired token\n\nYour session may have expired. Run 'vorl login " +
                standin_.HostPort() + "' to re-authenticate.");
}

TEST_F(EndpointsTest, ListAndGet) {
  auto c = client();
  auto list = c.ListVorls();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->Data.size(), 4u);
  EXPECT_EQ(list->Pagination.Total, 4);
  EXPECT_EQ(list->Data[0].Name, "webapp-a1b2");
  // Compares the full target, so a query string added to the plain listing would fail here.
  EXPECT_EQ(last("GET", "/api/v1/vorls").target, "/api/v1/vorls");

  auto d = c.GetVorl(kWeb);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Status, "running");
  EXPECT_EQ(d->DisplayName, "Web app");
  ASSERT_TRUE(d->Features);
  EXPECT_TRUE(d->Features->Docker);
  EXPECT_EQ(d->AllowedHosts, (std::vector<AllowedHost>{{"example.com", "docs"}}));
  // A set ignores order and repeats: each of the three sources must occur at least once, and no
  // other may.
  std::set<std::string> sources;
  for (const auto& t : d->TaggedHosts) sources.insert(t.Source);
  EXPECT_EQ(sources, (std::set<std::string>{"default", "config", "manual"}));
  EXPECT_EQ(d->Connection.VorlUser, "webapp-a1b2");
  EXPECT_FALSE(d->Connection.QuickConnectCommand.empty());
}

TEST_F(EndpointsTest, IdsGoIntoThePathVerbatim) {
  auto c = client();
  // %41 is the URL escape for "A". Escaping the id again would send ABC%2541 and decoding it would
  // send ABCA; the request must show neither.
  auto r = c.GetVorl("ABC%41");
  ASSERT_FALSE(r);
  auto reqs = standin_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().target, "/api/v1/vorls/ABC%41");
  EXPECT_EQ(r.error().message(), "API error (404): Vorl not found");
}

TEST_F(EndpointsTest, CreateSendsOnlyWhatIsSet) {
  auto c = client();
  CreateVorlOptions minimal;
  minimal.GithubRepo = "newrepo";
  auto v = c.CreateVorl(minimal);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Status, "creating");
  EXPECT_TRUE(v->Name.starts_with("newrepo-"));
  // The whole body is compared, so an unset option sent as null, an empty string or a default
  // would fail the test.
  EXPECT_EQ(last("POST", "/api/v1/vorls").Json(), (json{{"githubRepo", "newrepo"}}));
  auto after = c.GetVorl(v->ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Status, "running") << "no creation delay in tests";

  CreateVorlOptions full;
  full.GithubRepo = "r";
  full.GithubRepoOwner = "o";
  full.GitEmail = "e@x";
  // The first host has no description, and its key must be missing from the body; the second shows
  // the key being sent. A false feature, unlike an unset option, is still written out.
  full.AllowedHosts = {{"a.com", ""}, {"b.com", "bee"}};
  full.Features = VorlFeatures{true, false};
  full.Tier = 3;
  ASSERT_TRUE(c.CreateVorl(full));
  EXPECT_EQ(last("POST", "/api/v1/vorls").Json(), json::parse(R"({"githubRepo":"r","githubRepoOwner":"o",
      "gitEmail":"e@x","allowedHosts":[{"host":"a.com"},{"host":"b.com","description":"bee"}],
      "features":{"docker":true,"firewall":false},"tier":3})"));
}

TEST_F(EndpointsTest, ActionsHostsPortsKeysDestroy) {
  auto c = client();
  auto a = c.VorlAction(kStopped, "start");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Status, "running");
  EXPECT_EQ(last("POST", "/api/v1/vorls/" + kStopped + "/action").Json(), (json{{"action", "start"}}));

  auto h = c.UpdateAllowedHosts(kWeb, {{"a.com", ""}, {"b.com", "bee"}});
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->AllowedHosts.size(), 2u);
  EXPECT_EQ(last("PUT", "/api/v1/vorls/" + kWeb + "/allowed-hosts").Json(),
            json::parse(R"({"allowedHosts":[{"host":"a.com"},{"host":"b.com","description":"bee"}]})"));
  // Clearing the list needs an explicit empty array; the key must not be dropped the way unset
  // creation options are.
  ASSERT_TRUE(c.UpdateAllowedHosts(kWeb, {}));
  EXPECT_EQ(last("PUT", "/api/v1/vorls/" + kWeb + "/allowed-hosts").Json(),
            json::parse(R"({"allowedHosts":[]})"));

  auto ports = c.ListPorts(kWeb);
  ASSERT_TRUE(ports) << ports.error().message();
  EXPECT_EQ(*ports, (std::vector<ListeningPort>{{3000, "node"}, {5432, "postgres"}}));
  auto all = c.ListAllPorts();
  ASSERT_TRUE(all) << all.error().message();
  // The demo data lists four entries, but only the one with listening ports comes back, with its
  // id and display name.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].VorlID, kWeb);
  EXPECT_EQ((*all)[0].DisplayName, "Web app");

  ASSERT_TRUE(c.InjectSSHKeys(kWeb));
  EXPECT_EQ(standin_->SSHKeyInjections(kWeb), 1);
  // Compares the raw body, since an empty one is not valid JSON to parse.
  EXPECT_EQ(last("POST", "/api/v1/vorls/" + kWeb + "/ssh-keys").body, "");

  // Checks the effect as well as the call: a lookup of the same id must now give 404.
  ASSERT_TRUE(c.DestroyVorl(kStopped));
  auto gone = c.GetVorl(kStopped);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().As<ApiError>()->StatusCode, 404);
}

TEST_F(EndpointsTest, FilesRoundTripWithEscapedPaths) {
  auto c = client();
  // The space, & and ? would each break an unescaped query. In the target below they become +, %26
  // and %3F, and each slash becomes %2F.
  const std::string path = "/home/vorl/my dir/a&b?.txt";
  // PushFiles sends the content as given, already in Base64, while PullFile returns it decoded:
  // "hello world", 11 bytes.
  auto push = c.PushFiles(kWeb, {{path, "aGVsbG8gd29ybGQ=", "0600"}});
  ASSERT_TRUE(push) << push.error().message();
  EXPECT_EQ(push->FilesSucceeded, 1);
  ASSERT_EQ(push->Results.size(), 1u);
  EXPECT_TRUE(push->Results[0].Success);
  // The extra braces around the three pairs make "files" an array holding one object; with one
  // level fewer it would be the object itself.
  EXPECT_EQ(last("POST", "/api/v1/vorls/" + kWeb + "/files").Json(),
            (json{{"files", {{{"path", path}, {"content", "aGVsbG8gd29ybGQ="}, {"mode", "0600"}}}}}));

  auto pulled = c.PullFile(kWeb, path);
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(pulled->Content, "hello world");
  EXPECT_EQ(pulled->Mode, "0600");
  EXPECT_EQ(pulled->Size, 11);
  EXPECT_EQ(pulled->FileType, "file");
  const std::string escaped = "/api/v1/vorls/" + kWeb + "/files?path=%2Fhome%2Fvorl%2Fmy+dir%2Fa%26b%3F.txt";
  EXPECT_EQ(last("GET", "/api/v1/vorls/" + kWeb + "/files").target, escaped);

  // Two layers to check: the outer result says whether the call worked, the inner optional whether
  // the file exists. A missing file is therefore a success with no value, not an error.
  auto info = c.CheckFileExists(kWeb, path);
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->Name, "a&b?.txt");
  EXPECT_EQ(last("HEAD", "/api/v1/vorls/" + kWeb + "/files").target, escaped);
  auto missing = c.CheckFileExists(kWeb, "/nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  auto listing = c.ListDirectory(kWeb, "/home/vorl/my dir");
  ASSERT_TRUE(listing) << listing.error().message();
  // The pull above used the same method and path, so this relies on last() returning the newest
  // match. Only list=true tells the two targets apart.
  EXPECT_EQ(last("GET", "/api/v1/vorls/" + kWeb + "/files").target,
            "/api/v1/vorls/" + kWeb + "/files?path=%2Fhome%2Fvorl%2Fmy+dir&list=true");
  ASSERT_EQ(listing->Entries.size(), 1u);
  EXPECT_EQ(listing->Entries[0].Name, "a&b?.txt");
  EXPECT_EQ(listing->Entries[0].Type, "file");
  EXPECT_EQ(listing->Entries[0].Size, 11);
}

TEST_F(EndpointsTest, UserConfigAndTiers) {
  auto c = client();
  auto empty = c.GetUserConfig();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->Servers.empty());

  ServerEntry e{"id-1", "a.example.com", "https://a.example.com", "2024-01-02T03:04:05Z"};
  auto put = c.PutUserConfig(1, {e}, {});
  // With nothing to remove, the body has no removedUrls key at all.
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(put->Servers, (std::vector<ServerEntry>{e}));
  EXPECT_EQ(last("PUT", "/api/v1/user/config").Json(),
            json::parse(R"({"version":1,"servers":[{"id":"id-1","name":"a.example.com",
                "url":"https://a.example.com","addedAt":"2024-01-02T03:04:05Z"}]})"));

  auto removed = c.PutUserConfig(1, {}, {"https://a.example.com"});
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(removed->Servers.empty());
  // The raw text can be compared because nlohmann::json keeps object keys sorted: removedUrls,
  // servers, version. An empty servers list is still sent, unlike an empty removal list.
  EXPECT_EQ(last("PUT", "/api/v1/user/config").body,
            R"({"removedUrls":["https://a.example.com"],"servers":[],"version":1})");

  auto tiers = c.ListTiers();
  ASSERT_TRUE(tiers) << tiers.error().message();
  EXPECT_EQ(tiers->DefaultTier, 2);
  ASSERT_EQ(tiers->Tiers.size(), 3u);
  // The default is reported twice, as the number 2 and as a flag on the entry at index 1; both are
  // checked.
  EXPECT_TRUE(tiers->Tiers[1].Default);
  EXPECT_EQ(tiers->Tiers[2].MemoryMb, 8192);
}

TEST_F(EndpointsTest, ResolveVorl) {
  auto c = client();
  // The repository names differ from the name prefixes on purpose: "dup" fits both names and takes
  // the first, while "dupb" fits neither "dup-one" nor "dup-two" and can only match a repository.
  standin_->AddVorl({.name = "dup-one", .repo = "dupa"});
  standin_->AddVorl({.name = "dup-two", .repo = "dupb"});

  struct Case {
    std::string in, wantName;
  } cases[] = {
      {"WEBAPP-A1B2", "webapp-a1b2"},     // exact name, any case
      {"api-server", "api-server-c3d4"},  // name prefix followed by "-"
      {"dup", "dup-one"},                 // first in server order
      {"dupb", "dup-two"},                // repository name
      {kWeb, "webapp-a1b2"},              // id
  };
  for (const auto& tc : cases) {
    auto v = c.ResolveVorl(tc.in);
    ASSERT_TRUE(v) << tc.in << ": " << v.error().message();
    EXPECT_EQ(v->Name, tc.wantName) << tc.in;
  }

  auto none = c.ResolveVorl("Nothing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "API error (404): vorl not found: Nothing");

  // An upper-case id goes to GetVorl unchanged.
  std::string upper = kWeb;
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Drops the requests of the table above, so the count of one proves that an id is fetched
  // directly, without listing first.
  standin_->ClearRequests();
  auto byId = c.ResolveVorl(upper);
  auto reqs = standin_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/vorls/" + upper);
  EXPECT_FALSE(byId) << "the stand-in's ids are lower-case";
}

TEST_F(EndpointsTest, OneClientReusesItsConnection) {
  // All three calls must go through the same Client. An equal remote port on the server's side
  // means the same TCP connection, since a second one open beside it would have another port.
  auto c = client();
  ASSERT_TRUE(c.ListVorls());
  ASSERT_TRUE(c.GetVorl(kWeb));
  ASSERT_TRUE(c.ListTiers());
  auto reqs = standin_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].remotePort, reqs[1].remotePort);
  EXPECT_EQ(reqs[1].remotePort, reqs[2].remotePort);
}

TEST_F(EndpointsTest, InjectedFailureAndVersionHeader) {
  SetClientVersion("0.22.2");
  // The version check keeps global state, so it is reset before each half of the test and once
  // more at the end for the tests that follow.
  ResetVersionCheckForTesting();
  standin_->SetServerVersion("1.2.0");
  // The failure stays in place for both calls. The first reports the version mismatch instead; the
  // second, with the server version cleared, gets through to the 503.
  standin_->SetFailure("GET /api/v1/tiers", 503);
  auto c = client();
  auto r = c.ListTiers();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().As<VersionMismatchError>(), nullptr) << "the version check runs before the status";
  ResetVersionCheckForTesting();
  standin_->SetServerVersion("");
  r = c.ListTiers();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "API error (503): injected failure");
  ResetVersionCheckForTesting();
}

}  // namespace
}  // namespace vorl::api
