/*
 * Turns the API records into nlohmann JSON values and back. The library finds the to_json and
 * from_json overloads by argument-dependent lookup, so nested records and vectors of records
 * convert through the same functions. Each from_json first checks the shape with object(), then
 * reads its keys with get(), which tells missing or null members from real values. The encoders
 * write required members directly, while small helpers or emptiness checks decide whether an
 * optional one is dropped or written as null. No state is kept between calls.
 */
#include "api/types.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vorl::api {
namespace {

using nlohmann::json;

// A record must be an object (or null, which leaves it at its zero value).
bool object(const json& j, const char* what) {
  // Callers return at once on false, so null changes no field. A null element inside an array of
  // records therefore still adds one zero-valued record to the vector.
  if (j.is_null()) return false;
  // Needed because find() on a non-object just returns end(), so an array would otherwise pass as
  // a record without members. An array given for a Vorl is reported as "json: cannot unmarshal
  // array into Vorl".
  if (!j.is_object())
    throw std::runtime_error(std::string("json: cannot unmarshal ") + j.type_name() + " into " + what);
  return true;
}

// A missing or null key leaves the field as it was, so a default set in the struct survives: an
// UpdateConfigRequest without "version" keeps 1.
template <class T>
void get(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Throws when the JSON type does not fit, such as a string for an int, but a fraction is cut
  // off: 2.7 read into an int gives 2. Members read before the throw keep their new values,
  // leaving the record partly filled.
  it->get_to(out);
}

// Overload resolution prefers this more specialised template for optional fields. Unlike the plain
// version it clears the field when the key is missing or null, so an old value cannot linger in a
// reused record.
template <class T>
void get(const json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.reset();
    return;
  }
  // The value is built before it is assigned, so a failed conversion leaves the optional
  // unchanged.
  out = it->get<T>();
}

// Empty and absent look the same on the wire, and decoding gives an empty string for both.
void putIfNonEmpty(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// Tests presence, not content: an optional holding "" or 0 is still written.
template <class T>
void putIfPresent(json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}
// Keeps the key in the output in both cases, for members whose absence is expressed as null.
template <class T>
void putOrNull(json& j, const char* key, const std::optional<T>& v) {
  if (v)
    j[key] = *v;
  else
    j[key] = nullptr;
}
// Starting from an explicit array makes an empty vector encode as [], whereas a
// default-constructed json would stay null.
template <class T>
json array(const std::vector<T>& v) {
  json a = json::array();
  for (const auto& x : v) a.push_back(x);
  return a;
}

// Shared by Vorl and VorlDetail so both write the same keys. It adds to the object already in j
// and must not assign j as a whole. The statement order does not show in the output, since
// nlohmann::json keeps object keys sorted.
void vorlMembersTo(json& j, const Vorl& v) {
  j["id"] = v.ID;
  j["name"] = v.Name;
  putIfPresent(j, "displayName", v.DisplayName);
  j["githubUsername"] = v.GithubUsername;
  j["githubRepoOwner"] = v.GithubRepoOwner;
  j["githubRepo"] = v.GithubRepo;
  j["status"] = v.Status;
  putIfPresent(j, "containerIp", v.ContainerIp);
  putIfPresent(j, "features", v.Features);
  j["tier"] = v.Tier;
  j["createdAt"] = v.CreatedAt;
  j["updatedAt"] = v.UpdatedAt;
}

// Does no shape check itself; both callers run object() first. A key added here needs its partner
// in vorlMembersTo, or it is lost when a record is written back.
void vorlMembersFrom(const json& j, Vorl& v) {
  get(j, "id", v.ID);
  get(j, "name", v.Name);
  get(j, "displayName", v.DisplayName);
  get(j, "githubUsername", v.GithubUsername);
  get(j, "githubRepoOwner", v.GithubRepoOwner);
  get(j, "githubRepo", v.GithubRepo);
  get(j, "status", v.Status);
  get(j, "containerIp", v.ContainerIp);
  get(j, "features", v.Features);
  get(j, "tier", v.Tier);
  get(j, "createdAt", v.CreatedAt);
  get(j, "updatedAt", v.UpdatedAt);
}

}  // namespace

// The hooks from here on must stay in the namespace of the record types, where argument-dependent
// lookup finds them.
void to_json(json& j, const VorlFeatures& v) { j = json{{"docker", v.Docker}, {"firewall", v.Firewall}}; }
void from_json(const json& j, VorlFeatures& v) {
  if (!object(j, "VorlFeatures")) return;
  get(j, "docker", v.Docker);
  get(j, "firewall", v.Firewall);
}

void to_json(json& j, const Vorl& v) {
  // Replaces whatever j held before, since indexing by key throws on a value that is neither an
  // object nor null.
  j = json::object();
  vorlMembersTo(j, v);
}
void from_json(const json& j, Vorl& v) {
  if (!object(j, "Vorl")) return;
  vorlMembersFrom(j, v);
}

void to_json(json& j, const AllowedHost& v) {
  // The double braces matter: an initializer list becomes an object only if each element is a
  // two-item list that starts with a string. With single braces this would be the array ["host",
  // ...].
  j = json{{"host", v.Host}};
  putIfNonEmpty(j, "description", v.Description);
}
void from_json(const json& j, AllowedHost& v) {
  if (!object(j, "AllowedHost")) return;
  get(j, "host", v.Host);
  get(j, "description", v.Description);
}

void to_json(json& j, const TaggedHost& v) {
  j = json{{"host", v.Host}, {"source", v.Source}};
  // Unlike in AllowedHost, an absent description is sent as null and an empty one as "", so the
  // two stay distinct.
  putOrNull(j, "description", v.Description);
}
void from_json(const json& j, TaggedHost& v) {
  if (!object(j, "TaggedHost")) return;
  get(j, "host", v.Host);
  get(j, "source", v.Source);
  get(j, "description", v.Description);
}

void to_json(json& j, const VorlConnection& v) {
  j = json{{"platformHost", v.PlatformHost}, {"vorlUser", v.VorlUser}};
  putIfNonEmpty(j, "containerIp", v.ContainerIp);
  j["quickConnectCommand"] = v.QuickConnectCommand;
  j["sshConfig"] = v.SshConfig;
}
void from_json(const json& j, VorlConnection& v) {
  if (!object(j, "VorlConnection")) return;
  get(j, "platformHost", v.PlatformHost);
  get(j, "vorlUser", v.VorlUser);
  get(j, "containerIp", v.ContainerIp);
  get(j, "quickConnectCommand", v.QuickConnectCommand);
  get(j, "sshConfig", v.SshConfig);
}

// VorlDetail needs its own pair of hooks: the Vorl ones would also accept it through the base
// class and silently drop the hosts and the connection.
void to_json(json& j, const VorlDetail& v) {
  j = json::object();
  vorlMembersTo(j, v);
  // Both host lists are written even when empty, in contrast to CreateVorlOptions, which leaves an
  // empty list out.
  j["allowedHosts"] = array(v.AllowedHosts);
  j["taggedHosts"] = array(v.TaggedHosts);
  j["connection"] = v.Connection;
}
void from_json(const json& j, VorlDetail& v) {
  if (!object(j, "VorlDetail")) return;
  // Reads the base members from the same object j, because they are not nested under a key of
  // their own.
  vorlMembersFrom(j, v);
  get(j, "allowedHosts", v.AllowedHosts);
  get(j, "taggedHosts", v.TaggedHosts);
  get(j, "connection", v.Connection);
}

// The four numbers are carried as they are; nothing here checks that totalPages agrees with total
// and pageSize.
void to_json(json& j, const Pagination& v) {
  j = json{{"total", v.Total}, {"page", v.Page}, {"pageSize", v.PageSize}, {"totalPages", v.TotalPages}};
}
void from_json(const json& j, Pagination& v) {
  if (!object(j, "Pagination")) return;
  get(j, "total", v.Total);
  get(j, "page", v.Page);
  get(j, "pageSize", v.PageSize);
  get(j, "totalPages", v.TotalPages);
}

void to_json(json& j, const PaginatedVorls& v) {
  j = json{{"success", v.Success}, {"data", array(v.Data)}, {"pagination", v.Pagination}};
}
// A missing "success" keeps its current value, which is false in a fresh record, and is not
// treated as an error.
void from_json(const json& j, PaginatedVorls& v) {
  if (!object(j, "PaginatedVorls")) return;
  get(j, "success", v.Success);
  get(j, "data", v.Data);
  get(j, "pagination", v.Pagination);
}

// With only the repository set, the body is just {"githubRepo": "..."}, so the server can tell an
// unset choice from a chosen one.
void to_json(json& j, const CreateVorlOptions& v) {
  j = json{{"githubRepo", v.GithubRepo}};
  putIfNonEmpty(j, "githubRepoOwner", v.GithubRepoOwner);
  putIfNonEmpty(j, "gitEmail", v.GitEmail);
  if (!v.AllowedHosts.empty()) j["allowedHosts"] = array(v.AllowedHosts);
  putIfPresent(j, "features", v.Features);
  // An explicit tier of 0 is sent; only an unset optional leaves the key out.
  putIfPresent(j, "tier", v.Tier);
}
void from_json(const json& j, CreateVorlOptions& v) {
  if (!object(j, "CreateVorlOptions")) return;
  get(j, "githubRepo", v.GithubRepo);
  get(j, "githubRepoOwner", v.GithubRepoOwner);
  get(j, "gitEmail", v.GitEmail);
  get(j, "allowedHosts", v.AllowedHosts);
  get(j, "features", v.Features);
  get(j, "tier", v.Tier);
}

void to_json(json& j, const VorlActionResponse& v) {
  j = json{{"id", v.ID}, {"name", v.Name}, {"status", v.Status}, {"updatedAt", v.UpdatedAt}};
}
void from_json(const json& j, VorlActionResponse& v) {
  if (!object(j, "VorlActionResponse")) return;
  get(j, "id", v.ID);
  get(j, "name", v.Name);
  get(j, "status", v.Status);
  get(j, "updatedAt", v.UpdatedAt);
}

void to_json(json& j, const UpdateAllowedHostsResponse& v) {
  j = json{
      {"id", v.ID}, {"name", v.Name}, {"allowedHosts", array(v.AllowedHosts)}, {"updatedAt", v.UpdatedAt}};
}
void from_json(const json& j, UpdateAllowedHostsResponse& v) {
  if (!object(j, "UpdateAllowedHostsResponse")) return;
  get(j, "id", v.ID);
  get(j, "name", v.Name);
  get(j, "allowedHosts", v.AllowedHosts);
  get(j, "updatedAt", v.UpdatedAt);
}

void to_json(json& j, const ListeningPort& v) { j = json{{"port", v.Port}, {"process", v.Process}}; }
void from_json(const json& j, ListeningPort& v) {
  if (!object(j, "ListeningPort")) return;
  get(j, "port", v.Port);
  get(j, "process", v.Process);
}

// Uses "vorlId" and "vorlName" where Vorl uses "id" and "name", so the shared Vorl member helpers
// do not fit here.
void to_json(json& j, const VorlWithPorts& v) {
  j = json{{"vorlId", v.VorlID}, {"vorlName", v.VorlName}};
  putIfPresent(j, "displayName", v.DisplayName);
  j["status"] = v.Status;
  j["ports"] = array(v.Ports);
}
void from_json(const json& j, VorlWithPorts& v) {
  if (!object(j, "VorlWithPorts")) return;
  get(j, "vorlId", v.VorlID);
  get(j, "vorlName", v.VorlName);
  get(j, "displayName", v.DisplayName);
  get(j, "status", v.Status);
  get(j, "ports", v.Ports);
}

void to_json(json& j, const FilePayload& v) {
  j = json{{"path", v.Path}, {"content", v.Content}};
  // Content has no such check: an empty file must still send "content" as "".
  putIfNonEmpty(j, "mode", v.Mode);
}
void from_json(const json& j, FilePayload& v) {
  if (!object(j, "FilePayload")) return;
  get(j, "path", v.Path);
  get(j, "content", v.Content);
  get(j, "mode", v.Mode);
}

void to_json(json& j, const PushFileResult& v) {
  j = json{{"path", v.Path}};
  putIfNonEmpty(j, "fullPath", v.FullPath);
  // Written for failures too, so a reader can rely on "success" and need not infer the outcome
  // from whether "error" is there.
  j["success"] = v.Success;
  putIfNonEmpty(j, "error", v.Error);
}
void from_json(const json& j, PushFileResult& v) {
  if (!object(j, "PushFileResult")) return;
  get(j, "path", v.Path);
  get(j, "fullPath", v.FullPath);
  get(j, "success", v.Success);
  get(j, "error", v.Error);
}

// The counters are copied from the fields, not computed from the results, so code that fills this
// record must keep them in step.
void to_json(json& j, const PushFilesResponse& v) {
  j = json{{"vorlId", v.VorlID},
           {"vorlName", v.VorlName},
           {"filesProcessed", v.FilesProcessed},
           {"filesSucceeded", v.FilesSucceeded},
           {"filesFailed", v.FilesFailed},
           {"results", array(v.Results)}};
}
void from_json(const json& j, PushFilesResponse& v) {
  if (!object(j, "PushFilesResponse")) return;
  get(j, "vorlId", v.VorlID);
  get(j, "vorlName", v.VorlName);
  get(j, "filesProcessed", v.FilesProcessed);
  get(j, "filesSucceeded", v.FilesSucceeded);
  get(j, "filesFailed", v.FilesFailed);
  get(j, "results", v.Results);
}

void to_json(json& j, const DirectoryEntry& v) {
  j = json{{"name", v.Name}, {"type", v.Type}};
  // A size of 0 is written, which keeps an empty file distinct from an entry without a size.
  putIfPresent(j, "size", v.Size);
  putIfNonEmpty(j, "mode", v.Mode);
}
void from_json(const json& j, DirectoryEntry& v) {
  if (!object(j, "DirectoryEntry")) return;
  get(j, "name", v.Name);
  get(j, "type", v.Type);
  get(j, "size", v.Size);
  get(j, "mode", v.Mode);
}

void to_json(json& j, const DirectoryListing& v) {
  j = json{{"path", v.Path}, {"fullPath", v.FullPath}, {"type", v.Type}, {"entries", array(v.Entries)}};
}
void from_json(const json& j, DirectoryListing& v) {
  if (!object(j, "DirectoryListing")) return;
  get(j, "path", v.Path);
  get(j, "fullPath", v.FullPath);
  get(j, "type", v.Type);
  get(j, "entries", v.Entries);
}

void to_json(json& j, const DeviceCodeResponse& v) {
  j = json{{"deviceCode", v.DeviceCode},
           {"userCode", v.UserCode},
           {"verificationUri", v.VerificationUri},
           {"expiresIn", v.ExpiresIn},
           {"interval", v.Interval}};
}
void from_json(const json& j, DeviceCodeResponse& v) {
  if (!object(j, "DeviceCodeResponse")) return;
  get(j, "deviceCode", v.DeviceCode);
  get(j, "userCode", v.UserCode);
  get(j, "verificationUri", v.VerificationUri);
  get(j, "expiresIn", v.ExpiresIn);
  get(j, "interval", v.Interval);
}

// Also serves UserInfo, which is an alias of this type, so a change to these keys affects both
// uses.
void to_json(json& j, const TokenPollUser& v) {
  j = json{{"login", v.Login}};
  putOrNull(j, "name", v.Name);
  putOrNull(j, "email", v.Email);
}
void from_json(const json& j, TokenPollUser& v) {
  if (!object(j, "TokenPollUser")) return;
  get(j, "login", v.Login);
  get(j, "name", v.Name);
  get(j, "email", v.Email);
}

void to_json(json& j, const TokenPollResponse& v) {
  j = json{{"status", v.Status}};
  putIfNonEmpty(j, "accessToken", v.AccessToken);
  // The nested user goes through its own hook: with no name set it appears as an object with
  // "name": null, while no user at all leaves the key out.
  putIfPresent(j, "user", v.User);
  putIfPresent(j, "retryAfter", v.RetryAfter);
}
void from_json(const json& j, TokenPollResponse& v) {
  if (!object(j, "TokenPollResponse")) return;
  get(j, "status", v.Status);
  get(j, "accessToken", v.AccessToken);
  get(j, "user", v.User);
  get(j, "retryAfter", v.RetryAfter);
}

void to_json(json& j, const ServerEntry& v) {
  j = json{{"id", v.ID}, {"name", v.Name}, {"url", v.URL}, {"addedAt", v.AddedAt}};
}
void from_json(const json& j, ServerEntry& v) {
  if (!object(j, "ServerEntry")) return;
  get(j, "id", v.ID);
  get(j, "name", v.Name);
  get(j, "url", v.URL);
  get(j, "addedAt", v.AddedAt);
}

void to_json(json& j, const VorlConfig& v) {
  j = json{{"version", v.Version}, {"servers", array(v.Servers)}};
}
void from_json(const json& j, VorlConfig& v) {
  if (!object(j, "VorlConfig")) return;
  get(j, "version", v.Version);
  get(j, "servers", v.Servers);
}

void to_json(json& j, const UpdateConfigRequest& v) {
  j = json{{"version", v.Version}, {"servers", array(v.Servers)}};
  // "servers" stays in the body even when empty, but this key appears only when there is something
  // to remove.
  if (!v.RemovedUrls.empty()) j["removedUrls"] = v.RemovedUrls;
}
void from_json(const json& j, UpdateConfigRequest& v) {
  if (!object(j, "UpdateConfigRequest")) return;
  get(j, "version", v.Version);
  get(j, "servers", v.Servers);
  get(j, "removedUrls", v.RemovedUrls);
}

// The key for Default is "isDefault", the one name here that differs from its field by more than
// letter case.
void to_json(json& j, const ResourceTier& v) {
  j = json{{"tier", v.Tier},
           {"cpu", v.CPU},
           {"memoryMb", v.MemoryMb},
           {"diskGb", v.DiskGb},
           {"isDefault", v.Default}};
}
void from_json(const json& j, ResourceTier& v) {
  if (!object(j, "ResourceTier")) return;
  get(j, "tier", v.Tier);
  get(j, "cpu", v.CPU);
  get(j, "memoryMb", v.MemoryMb);
  get(j, "diskGb", v.DiskGb);
  get(j, "isDefault", v.Default);
}

void to_json(json& j, const TiersResponse& v) {
  j = json{{"tiers", array(v.Tiers)}, {"defaultTier", v.DefaultTier}};
}
void from_json(const json& j, TiersResponse& v) {
  if (!object(j, "TiersResponse")) return;
  get(j, "tiers", v.Tiers);
  get(j, "defaultTier", v.DefaultTier);
}

}  // namespace vorl::api
