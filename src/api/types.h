// Records exchanged with the platform REST API, with their JSON keys.
//
// Decoding is lenient the way the platform's own clients are: a missing or
// null member leaves the field at its zero value, unknown members are
// ignored, and only a member of the wrong JSON type is an error (thrown as
// nlohmann::json::exception and turned into "parsing response: ..." by the
// request pipeline). Encoding follows each member's omission rule.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vorl::api {

struct VorlFeatures {
  bool Docker = false;
  bool Firewall = false;
  bool operator==(const VorlFeatures&) const = default;
};

/// One sandbox.
struct Vorl {
  std::string ID;
  std::string Name;
  std::optional<std::string> DisplayName;  // omitted when absent
  std::string GithubUsername;
  std::string GithubRepoOwner;
  std::string GithubRepo;
  std::string Status;
  std::optional<std::string> ContainerIp;  // omitted when absent
  std::optional<VorlFeatures> Features;    // omitted when absent
  int Tier = 0;
  std::string CreatedAt;  // timestamp text as the server sends it
  std::string UpdatedAt;
  bool operator==(const Vorl&) const = default;
};

struct AllowedHost {
  std::string Host;
  std::string Description;  // omitted when empty
  bool operator==(const AllowedHost&) const = default;
};

struct TaggedHost {
  std::string Host;
  std::string Source;                      // "default", "config" or "manual"
  std::optional<std::string> Description;  // null when absent
  bool operator==(const TaggedHost&) const = default;
};

struct VorlConnection {
  std::string PlatformHost;
  std::string VorlUser;
  std::string ContainerIp;  // omitted when empty
  std::string QuickConnectCommand;
  std::string SshConfig;
  bool operator==(const VorlConnection&) const = default;
};

/// A vorl with its hosts and connection details; the Vorl members sit at the
/// top level of the same JSON object.
struct VorlDetail : Vorl {
  std::vector<AllowedHost> AllowedHosts;
  std::vector<TaggedHost> TaggedHosts;
  VorlConnection Connection;
  bool operator==(const VorlDetail&) const = default;
};

struct Pagination {
  int Total = 0;
  int Page = 0;
  int PageSize = 0;
  int TotalPages = 0;
  bool operator==(const Pagination&) const = default;
};

/// The list response itself (not wrapped further).
struct PaginatedVorls {
  bool Success = false;
  std::vector<Vorl> Data;
  ::vorl::api::Pagination Pagination;
};

/// Request body of CreateVorl; only "githubRepo" is always sent.
struct CreateVorlOptions {
  std::string GithubRepo;
  std::string GithubRepoOwner;            // omitted when empty
  std::string GitEmail;                   // omitted when empty
  std::vector<AllowedHost> AllowedHosts;  // omitted when empty
  std::optional<VorlFeatures> Features;   // omitted when absent
  std::optional<int> Tier;                // omitted when absent
};

struct VorlActionResponse {
  std::string ID;
  std::string Name;
  std::string Status;
  std::string UpdatedAt;
};

struct UpdateAllowedHostsResponse {
  std::string ID;
  std::string Name;
  std::vector<AllowedHost> AllowedHosts;
  std::string UpdatedAt;
};

struct ListeningPort {
  int Port = 0;
  std::string Process;
  bool operator==(const ListeningPort&) const = default;
};

struct VorlWithPorts {
  std::string VorlID;
  std::string VorlName;
  std::optional<std::string> DisplayName;  // omitted when absent
  std::string Status;
  std::vector<ListeningPort> Ports;
  bool operator==(const VorlWithPorts&) const = default;
};

/// One file to push; Content is standard base64 with padding.
struct FilePayload {
  std::string Path;
  std::string Content;
  std::string Mode;  // octal text such as "0644", omitted when empty
};

struct PushFileResult {
  std::string Path;
  std::string FullPath;  // omitted when empty
  bool Success = false;
  std::string Error;  // omitted when empty
};

struct PushFilesResponse {
  std::string VorlID;
  std::string VorlName;
  int FilesProcessed = 0;
  int FilesSucceeded = 0;
  int FilesFailed = 0;
  std::vector<PushFileResult> Results;
};

struct DirectoryEntry {
  std::string Name;
  std::string Type;                  // "file", "directory", others
  std::optional<std::int64_t> Size;  // omitted when absent
  std::string Mode;                  // omitted when empty
};

struct DirectoryListing {
  std::string Path;
  std::string FullPath;
  std::string Type;
  std::vector<DirectoryEntry> Entries;
};

/// Built from the download response (not JSON).
struct PullFileResult {
  std::string Content;
  std::string Mode;
  std::int64_t Size = 0;
  std::string FileType;
};

/// Built from the probe's headers (not JSON).
struct FileInfo {
  std::string Name;
  std::string Mode;
  std::string FileType;
};

struct DeviceCodeResponse {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationUri;
  int ExpiresIn = 0;  // seconds
  int Interval = 0;   // seconds
};

/// Also the shape of UserInfo.
struct TokenPollUser {
  std::string Login;
  std::optional<std::string> Name;   // null when absent
  std::optional<std::string> Email;  // null when absent
  bool operator==(const TokenPollUser&) const = default;
};
using UserInfo = TokenPollUser;

struct TokenPollResponse {
  std::string Status;
  std::string AccessToken;            // omitted when empty
  std::optional<TokenPollUser> User;  // omitted when absent
  std::optional<int> RetryAfter;      // seconds, omitted when absent
};

/// One server in the user's synchronised list.
struct ServerEntry {
  std::string ID;
  std::string Name;
  std::string URL;
  std::string AddedAt;
  bool operator==(const ServerEntry&) const = default;
};

struct VorlConfig {
  int Version = 0;
  std::vector<ServerEntry> Servers;
};

struct UpdateConfigRequest {
  int Version = 1;
  std::vector<ServerEntry> Servers;      // always an array, never null
  std::vector<std::string> RemovedUrls;  // omitted when empty
};

struct ResourceTier {
  int Tier = 0;
  int CPU = 0;
  int MemoryMb = 0;
  int DiskGb = 0;
  bool Default = false;
};

struct TiersResponse {
  std::vector<ResourceTier> Tiers;
  int DefaultTier = 0;
};

// JSON conversions (nlohmann ADL hooks).
#define VORL_API_JSON(T)                       \
  void to_json(nlohmann::json& j, const T& v); \
  void from_json(const nlohmann::json& j, T& v);
VORL_API_JSON(VorlFeatures)
VORL_API_JSON(Vorl)
VORL_API_JSON(AllowedHost)
VORL_API_JSON(TaggedHost)
VORL_API_JSON(VorlConnection)
VORL_API_JSON(VorlDetail)
VORL_API_JSON(Pagination)
VORL_API_JSON(PaginatedVorls)
VORL_API_JSON(CreateVorlOptions)
VORL_API_JSON(VorlActionResponse)
VORL_API_JSON(UpdateAllowedHostsResponse)
VORL_API_JSON(ListeningPort)
VORL_API_JSON(VorlWithPorts)
VORL_API_JSON(FilePayload)
VORL_API_JSON(PushFileResult)
VORL_API_JSON(PushFilesResponse)
VORL_API_JSON(DirectoryEntry)
VORL_API_JSON(DirectoryListing)
VORL_API_JSON(DeviceCodeResponse)
VORL_API_JSON(TokenPollUser)
VORL_API_JSON(TokenPollResponse)
VORL_API_JSON(ServerEntry)
VORL_API_JSON(VorlConfig)
VORL_API_JSON(UpdateConfigRequest)
VORL_API_JSON(ResourceTier)
VORL_API_JSON(TiersResponse)
#undef VORL_API_JSON

}  // namespace vorl::api
