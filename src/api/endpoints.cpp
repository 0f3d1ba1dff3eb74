// The platform's REST endpoints as Client methods. Each JSON endpoint runs
// through requestRaw/requestNoContent and decodes one of three envelopes:
// data-only {"data": T}, the success envelope {"success", "data": T}, or the
// paginated vorl list. "success" is never consulted: a 2xx status alone
// means success.
#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/client.h"

namespace vorl::api {
namespace {

using nlohmann::json;

// Runs inside a try because dump() throws on strings that are not valid UTF-8, and the catch turns
// that into a core::Error. The parentheses in json(body) matter when T is already json: braces
// could wrap the value in a one-element array.
template <class T>
Result<std::string> encodeBody(const T& body) {
  try {
    return json(body).dump();
  } catch (const std::exception& e) {
    return core::Fail(core::Wrap("marshaling request body", Error(e.what())));
  }
}

// Decodes the document itself as T, for answers whose fields beside "data" matter. A JSON null
// gives a default T without error, but an empty body is not JSON and fails in json::parse.
template <class T>
Result<T> decodeWhole(const std::string& body) {
  try {
    T out{};
    json doc = json::parse(body);
    if (!doc.is_null()) doc.get_to(out);
    return out;
  } catch (const std::exception& e) {
    return core::Fail(core::Wrap("parsing response", Error(e.what())));
  }
}

// Both the data-only and the success envelope: only "data" is used.
template <class T>
Result<T> decodeData(const std::string& body) {
  try {
    T out{};
    json doc = json::parse(body);
    // null, a missing "data" and a null "data" all succeed with a value-initialized T, so callers
    // can't tell them from an answer with empty fields. Any other non-object, such as a bare
    // array, is an error.
    if (doc.is_null()) return out;
    if (!doc.is_object())
      throw std::runtime_error(std::string("json: cannot unmarshal ") + doc.type_name() +
                               " into response envelope");
    if (auto it = doc.find("data"); it != doc.end() && !it->is_null()) it->get_to(out);
    return out;
  } catch (const std::exception& e) {
    return core::Fail(core::Wrap("parsing response", Error(e.what())));
  }
}

// Sends no body, whatever the method, then unwraps "data". An error from requestRaw is passed on
// unchanged.
template <class T>
Result<T> call(Client& c, const std::string& method, const std::string& path) {
  auto body = VORL_TRY(c.requestRaw(method, path, nullptr));
  return decodeData<T>(body);
}

// Encodes before sending, so a body that can't be marshaled fails without any request reaching the
// server.
template <class T, class B>
Result<T> callWith(Client& c, const std::string& method, const std::string& path, const B& reqBody,
                   bool transfer = false) {
  auto encoded = VORL_TRY(encodeBody(reqBody));
  auto body = VORL_TRY(c.requestRaw(method, path, &encoded, transfer));
  return decodeData<T>(body);
}

std::string vorlPath(const std::string& id) { return "/api/v1/vorls/" + id; }

}  // namespace

Result<DeviceCodeResponse> Client::StartDeviceFlow() {
  return call<DeviceCodeResponse>(*this, "POST", "/api/v1/auth/device");
}

Result<TokenPollResponse> Client::PollForToken(const std::string& deviceCode) {
  return callWith<TokenPollResponse>(*this, "POST", "/api/v1/auth/token", json{{"deviceCode", deviceCode}});
}

Result<UserInfo> Client::GetMe() { return call<UserInfo>(*this, "GET", "/api/v1/auth/me"); }

Result<PaginatedVorls> Client::ListVorls() {
  auto body = VORL_TRY(requestRaw("GET", "/api/v1/vorls", nullptr));
  // decodeData would keep just the value under "data" and drop the paging fields next to it.
  return decodeWhole<PaginatedVorls>(body);
}

Result<VorlDetail> Client::GetVorl(const std::string& id) {
  return call<VorlDetail>(*this, "GET", vorlPath(id));
}

Result<Vorl> Client::CreateVorl(const CreateVorlOptions& opts) {
  return callWith<Vorl>(*this, "POST", "/api/v1/vorls", opts);
}

Result<VorlActionResponse> Client::VorlAction(const std::string& id, const std::string& action) {
  return callWith<VorlActionResponse>(*this, "POST", vorlPath(id) + "/action", json{{"action", action}});
}

Status Client::DestroyVorl(const std::string& id) {
  // The answer's content is never parsed, so an empty success body is fine here, whereas
  // decodeData would report it as a parse error.
  return requestNoContent("DELETE", vorlPath(id), nullptr);
}

Result<UpdateAllowedHostsResponse> Client::UpdateAllowedHosts(const std::string& id,
                                                              const std::vector<AllowedHost>& hosts) {
  // Starting from an empty array means an empty host list goes out as "allowedHosts": [] and not
  // as null or a missing key.
  json body{{"allowedHosts", json::array()}};
  for (const auto& h : hosts) body["allowedHosts"].push_back(h);
  return callWith<UpdateAllowedHostsResponse>(*this, "PUT", vorlPath(id) + "/allowed-hosts", body);
}

Result<std::vector<ListeningPort>> Client::ListPorts(const std::string& id) {
  return call<std::vector<ListeningPort>>(*this, "GET", vorlPath(id) + "/ports");
}

Result<std::vector<VorlWithPorts>> Client::ListAllPorts() {
  return call<std::vector<VorlWithPorts>>(*this, "GET", "/api/v1/vorls/ports");
}

Result<PushFilesResponse> Client::PushFiles(const std::string& id, const std::vector<FilePayload>& files) {
  json body{{"files", json::array()}};
  for (const auto& f : files) body["files"].push_back(f);
  // The final true marks the request as a file transfer, which lifts the whole-request time limit.
  return callWith<PushFilesResponse>(*this, "POST", vorlPath(id) + "/files", body, true);
}

Result<PushFilesResponse> Client::PushFile(const std::string& id, const std::string& path,
                                           std::string content, const std::string& mode) {
  // {"files":[{"path":...,"content":"<base64>","mode":...}]}, built by hand
  // so that the base64 text exists once, inside the body. Base64 needs no
  // JSON escaping.
  std::string head, tail;
  try {
    // json(...).dump() adds the quotes and escapes to the path. It throws on invalid UTF-8, before
    // any content has been encoded.
    head = R"({"files":[{"path":)" + json(path).dump() + R"(,"content":")";
    // Begins with the quote that closes the content string. Mode "0644" gives ","mode":"0644"}]},
    // an empty mode just "}]}.
    tail = "\"" + (mode.empty() ? std::string() : R"(,"mode":)" + json(mode).dump()) + "}]}";
  } catch (const std::exception& e) {
    return core::Fail(core::Wrap("marshaling request body", Error(e.what())));
  }
  std::string body;
  // Base64 needs four characters for every started group of three bytes: 7 bytes give (7 + 2) / 3
  // * 4 = 12. Reserving the full size up front keeps the resizes below from reallocating, which
  // would briefly hold two copies of the text.
  body.reserve(head.size() + (content.size() + 2) / 3 * 4 + tail.size() + 1);
  body += head;
  // Whole groups of three bytes per block, so blocks join without padding.
  constexpr size_t kBlock = 3 * 1024 * 1024;
  // For 4 MiB of content, the first block turns 3 MiB into 4 MiB of text without padding; the
  // second turns 1048576 bytes into 1398104 characters ending in "==". Only the last block may
  // carry padding. Empty content skips the loop and sends an empty string.
  for (size_t off = 0; off < content.size(); off += kBlock) {
    const size_t n = std::min(kBlock, content.size() - off);
    const size_t at = body.size();
    body.resize(at + (n + 2) / 3 * 4);
    // EVP_EncodeBlock also writes a NUL after its output, which lands on the string's own
    // terminator. The block size keeps n well within int.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(body.data() + at),
                    reinterpret_cast<const unsigned char*>(content.data() + off), static_cast<int>(n));
  }
  // Swapping with a temporary frees the buffer before the request starts; clear() would normally
  // keep the capacity allocated.
  std::string().swap(content);
  body += tail;
  auto resp = VORL_TRY(requestRaw("POST", vorlPath(id) + "/files", &body, true));
  return decodeData<PushFilesResponse>(resp);
}

Result<DirectoryListing> Client::ListDirectory(const std::string& id, const std::string& path) {
  // Without escaping, a path containing "&" or "#" would be cut short or add parameters of its
  // own.
  return call<DirectoryListing>(*this, "GET",
                                vorlPath(id) + "/files?path=" + QueryEscape(path) + "&list=true");
}

Result<VorlConfig> Client::GetUserConfig() { return call<VorlConfig>(*this, "GET", "/api/v1/user/config"); }

Result<VorlConfig> Client::PutUserConfig(int version, const std::vector<ServerEntry>& servers,
                                         const std::vector<std::string>& removedUrls) {
  // The values are positional, so their order must follow that of UpdateConfigRequest.
  UpdateConfigRequest req{version, servers, removedUrls};
  return callWith<VorlConfig>(*this, "PUT", "/api/v1/user/config", req);
}

Result<TiersResponse> Client::ListTiers() { return call<TiersResponse>(*this, "GET", "/api/v1/tiers"); }

Status Client::InjectSSHKeys(const std::string& id) {
  return requestNoContent("POST", vorlPath(id) + "/ssh-keys", nullptr);
}

Result<Vorl> Client::ResolveVorl(const std::string& idOrName) {
  // Input shaped like a UUID is looked up by id alone; if GetVorl fails, its error is returned and
  // names are not tried.
  if (LooksLikeUUID(idOrName)) {
    auto detail = VORL_TRY(GetVorl(idOrName));
    return static_cast<Vorl>(detail);
  }
  auto list = VORL_TRY(ListVorls());
  std::string want = idOrName;
  // The cast to unsigned char is required, since std::tolower is undefined for negative char
  // values.
  for (auto& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto lowered = [](std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  // Three separate passes give the kinds of match a strict order over the whole list: with "web-2"
  // listed before "web", the input "Web" still finds "web". Within a pass the first entry in
  // server order wins. The added "-" lets "web" match "web-2" but not "website".
  for (const auto& v : list.Data)
    if (lowered(v.Name) == want) return v;
  for (const auto& v : list.Data)
    if (lowered(v.Name).starts_with(want + "-")) return v;
  for (const auto& v : list.Data)
    if (lowered(v.GithubRepo) == want) return v;
  // Built locally with status 404, so callers that check StatusCode can treat it like a not-found
  // answer from the server.
  return core::Fail(MakeApiError("vorl not found: " + idOrName, 404));
}

}  // namespace vorl::api
