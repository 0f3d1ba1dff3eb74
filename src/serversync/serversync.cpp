#include "serversync/serversync.h"

#include "api/client.h"
#include "core/strings.h"
#include "core/time.h"
#include "resolve/resolve.h"
#include "ui/palette.h"
#include "ui/spinner.h"

namespace vorl::serversync {

namespace {

// The client of the silent operations: NewClient's choice of server with the
// short limit, so a slow server never holds up the user's command for long.
core::Result<api::Client> silentClient(std::chrono::milliseconds timeout) {
  auto client = api::NewClient();
  if (client) client->SetTimeout(timeout);
  return client;
}

// Whether an entry's name is the host (with its port) of its own https URL.
bool namesItsOwnHost(const api::ServerEntry& entry) {
  std::string_view rest = entry.URL;
  if (!rest.starts_with("https://")) return false;
  rest.remove_prefix(8);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return !authority.empty() && authority.find('@') == std::string_view::npos && authority == entry.Name;
}

}  // namespace

std::string trimURL(std::string_view url) { return std::string(core::TrimRight(url, "/")); }

std::set<std::string> localURLs(const config::Config& cfg) {
  std::set<std::string> urls;
  for (const auto& [host, server] : cfg.Servers) urls.insert(trimURL(server.URL));
  return urls;
}

int applyPullRule(config::Config& cfg, std::set<std::string>& urls,
                  const std::vector<api::ServerEntry>& remote) {
  int added = 0;
  for (const auto& entry : remote) {
    std::string url = trimURL(entry.URL);
    if (urls.count(url) || cfg.Servers.count(entry.Name) || !url.starts_with("https://")) continue;
    // A later `vorl login <name>` stores its token in the entry: under a
    // name that is not its URL's host, it would go to another server.
    if (!namesItsOwnHost(entry)) continue;
    cfg.Servers[entry.Name] = config::ServerConfig{.URL = entry.URL, .AccessToken = {}, .User = std::nullopt};
    urls.insert(url);
    ++added;
  }
  return added;
}

core::Result<api::ServerEntry> makeServerEntry(const std::string& host, const std::string& url) {
  auto id = resolve::generateID();
  if (!id) return std::unexpected(id.error());
  return api::ServerEntry{
      .ID = *id, .Name = host, .URL = trimURL(url), .AddedAt = core::FormatRFC3339(core::Time::Now())};
}

void transparentSync(std::chrono::milliseconds timeout) {
  auto client = silentClient(timeout);
  if (!client) return;
  auto remote = client->GetUserConfig();
  if (!remote) return;
  // The network exchange happened outside the store's lock; the pull is
  // applied to the configuration as it is now.
  (void)config::Update([&](config::Config& cfg) -> core::Result<bool> {
    auto urls = localURLs(cfg);
    return applyPullRule(cfg, urls, remote->Servers) > 0;
  });
}

void pushServerToGist(const std::string& host, const std::string& url, std::chrono::milliseconds timeout) {
  auto client = silentClient(timeout);
  if (!client) return;
  auto entry = makeServerEntry(host, url);
  if (!entry) return;
  (void)client->PutUserConfig(1, {*entry}, {});
}

void syncRemoveServer(const std::string& url, std::chrono::milliseconds timeout) {
  auto client = silentClient(timeout);
  if (!client) return;
  (void)client->PutUserConfig(1, {}, {trimURL(url)});
}

core::Status runServerSync(core::Output& out) {
  auto client = VORL_TRY_CTX(api::NewClient(), "creating API client");

  config::Config local;
  if (auto loaded = config::Load()) {
    local = std::move(*loaded);
  } else if (!loaded.error().Is(config::ErrConfigNotFound())) {
    return core::Fail(core::Wrap("loading local config", loaded.error()));
  }

  std::vector<api::ServerEntry> entries;
  std::set<std::string> sent;
  for (const auto& [host, server] : local.Servers) {
    auto entry = makeServerEntry(host, server.URL);
    if (!entry) return std::unexpected(entry.error());
    sent.insert(entry->URL);
    entries.push_back(std::move(*entry));
  }

  // A failed read of the remote list only makes every local server count as
  // pushed.
  std::set<std::string> remoteBefore;
  auto merged = ui::RunWithSpinnerResult<api::VorlConfig>(
      "Syncing server list...",
      [&]() -> core::Result<api::VorlConfig> {
        if (auto before = client.GetUserConfig())
          for (const auto& e : before->Servers) remoteBefore.insert(trimURL(e.URL));
        return client.PutUserConfig(1, entries, {});
      },
      out);
  if (!merged) return core::Fail(core::Wrap("syncing with centralized config", merged.error()));

  int pushed = 0;
  for (const auto& url : sent)
    if (!remoteBefore.count(url)) ++pushed;

  int pulled = 0;
  auto saved = config::Update(
      [&](config::Config& cfg) -> core::Result<bool> {
        auto urls = localURLs(cfg);
        pulled = applyPullRule(cfg, urls, merged->Servers);
        return pulled > 0;
      },
      /*allowMissing=*/true);
  if (!saved) return core::Fail(core::Wrap("saving local config", saved.error()));

  if (pushed == 0 && pulled == 0) {
    out.Print(ui::MutedStyle().Render("Everything is in sync.") + "\n");
    return core::Ok();
  }
  if (pushed > 0) out.Printf("  Pushed {} server(s) to centralized config\n", pushed);
  if (pulled > 0) out.Printf("  Pulled {} server(s) to local config\n", pulled);
  out.Printf("{} Sync complete.\n", ui::SuccessStyle().Render("Done!"));
  if (pulled > 0)
    out.Print(
        ui::MutedStyle().Render(
            "\nPulled servers don't have authentication yet. Run 'vorl login' on each to authenticate.") +
        "\n");
  return core::Ok();
}

}  // namespace vorl::serversync
