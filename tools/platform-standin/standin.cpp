/*
 * Answers the platform's REST routes from one in-memory state block, Server::Impl. The constructor
 * registers the routes; Start binds the address and runs the listen loop on a thread that Stop
 * joins. An API request first passes a wrapper that logs it, copies the knobs, waits out the
 * latency, and may answer with an injected failure or a 401 before the route's handler runs.
 * Handlers run with Impl::mu held and use Impl's helpers, which do not lock; the public methods
 * that touch guarded state take mu themselves, so calling one from an API handler would deadlock.
 * Control routes under /_standin skip the wrapper and go through those public methods.
 */
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "platform_standin.h"

namespace standin {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 0x7f are where char is signed.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// gmtime_r gives UTC, which makes the literal Z true, and writes into a local tm, so concurrent
// handlers share nothing. The resolution is one second: two changes within the same second carry
// equal stamps.
std::string nowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// One engine per thread, seeded on first use, so request threads can draw numbers without a lock.
std::mt19937_64& rng() {
  static thread_local std::mt19937_64 r{std::random_device{}()};
  return r;
}

std::string randomHex(size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  // 16 divides the engine's 64-bit range evenly, so the remainder favours no digit.
  for (size_t i = 0; i < n; ++i) s += hex[rng()() % 16];
  return s;
}

// Builds a random (version 4) UUID from 32 hex digits. Digit 12 is forced to the version, 4, and
// digit 16 to one of 8, 9, a or b, the variant bits; the dashes then cut the digits into groups of
// 8, 4, 4, 4 and 12.
std::string newUUID() {
  std::string h = randomHex(32);
  h[12] = '4';
  h[16] = "89ab"[rng()() % 4];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

// Strict decoder for the standard alphabet: line breaks, spaces and the URL variant's "-" and "_"
// make it return nullopt. Empty input is valid and gives an empty string, so an empty file can be
// uploaded.
std::optional<std::string> base64Decode(const std::string& in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=') {
        // Padding may stand only in the last group and only in its third or fourth place, since a
        // group needs at least two characters to hold one byte.
        if (i + 4 != in.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
      } else {
        // A data character after "=" in the same group, as in "QQ=A", is malformed.
        if (pad) return std::nullopt;
        v[k] = val(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // Packs four 6-bit values into 24 bits and takes up to three bytes from them. "TWE=" has the
    // values 19, 22, 4 and 0, giving 0x4D6100; with one pad the last byte is dropped and "Ma"
    // remains.
    unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

const char* kHome = "/home/vorl";

// Absolute, normalised vorl-side path: relative paths and "~" start at the
// vorl user's home; ".", ".." and repeated "/" are resolved.
std::string normalisePath(std::string p) {
  // Only "~" and "~/..." mean the home directory. A name such as "~x" falls to the last branch and
  // becomes /home/vorl/~x.
  if (p == "~")
    p = kHome;
  else if (p.starts_with("~/"))
    p = std::string(kHome) + p.substr(1);
  else if (!p.starts_with("/"))
    p = std::string(kHome) + "/" + p;
  std::vector<std::string> parts;
  size_t i = 0;
  // Walks the segments between slashes; "~/a/./b/../c" ends as /home/vorl/a/c. The bound is <=
  // because i may equal the size after a trailing slash, which gives one empty segment that is
  // skipped; the next step moves i past the end.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg == "..") {
      // A ".." at the root is dropped, so "/../x" is "/x" and no path climbs above "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& s : parts) out += "/" + s;
  return out.empty() ? "/" : out;
}

// Expects a normalised path. "/a/b" gives "/a", while both "/a" and "/" give "/", so a walk
// upwards must stop at "/" itself, as writeFile and mkdirs do.
std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return p.substr(0, slash);
}

std::string baseName(const std::string& p) {
  if (p == "/") return "/";
  return p.substr(p.rfind('/') + 1);
}

// Accepts one to four octal digits: "755" and "0755" pass, "00755" and "0789" do not. The upload
// route fills in "0644" for an empty mode before it asks.
bool validMode(const std::string& m) {
  return !m.empty() && m.size() <= 4 &&
         std::all_of(m.begin(), m.end(), [](char c) { return c >= '0' && c <= '7'; });
}

// One entry of a vorl's file tree. Directories are entries of their own, with dir set and content
// left empty.
struct FileNode {
  bool dir = false;
  std::string content;
  std::string mode = "0644";
};

// The stored state of one vorl. Impl::mu guards it, and handlers should reach it through find or
// vorlOr404, then refresh, so that an elapsed creation delay shows.
struct VorlRec {
  std::string id, name;
  std::optional<std::string> displayName;
  std::string owner, repoOwner, repo, status;
  // Empty means that no address has been assigned yet; the JSON then leaves the field out.
  std::string containerIp;
  bool docker = false, firewall = true;
  int tier = 2;
  std::string createdAt, updatedAt;
  // Set only while the vorl is waiting to leave "creating". It is steady-clock time, so a change
  // of the system clock neither shortens nor lengthens the wait.
  std::optional<Clock::time_point> readyAt;  // "creating" turns "running" then
  std::string gitEmail;
  std::vector<std::pair<std::string, std::string>> manualHosts;
  std::vector<std::string> configHosts;
  std::vector<std::pair<int, std::string>> ports;
  // Keyed by normalised absolute path, as normalisePath returns it. Any other spelling would never
  // be found by a lookup.
  std::map<std::string, FileNode> files;
  int sshInjections = 0;
};

// Listed for each vorl in taggedHosts with the source "default". A missing description is sent as
// null.
const std::vector<std::pair<std::string, std::optional<std::string>>> kDefaultHosts = {
    {"github.com", "GitHub"},
    {"api.github.com", std::nullopt},
    {"registry.npmjs.org", "npm registry"},
};

// The error envelope of the API handlers. The wrapper's 401 has a different shape, with statusCode
// and statusMessage.
json errorBody(const std::string& msg) { return json{{"success", false}, {"error", {{"message", msg}}}}; }

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  // Stored names were lower-cased when the request was logged, so lower-casing the name asked for
  // is enough to ignore case.
  std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (k == want) return v;
  return {};
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  std::string want = lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& kv) { return kv.first == want; });
}

json RecordedRequest::Json() const {
  // The third argument turns exceptions off, so a malformed or empty body yields a discarded
  // value, which is mapped to null. A body that is the literal null gives the same result.
  return json::parse(body, nullptr, false).is_discarded() ? json() : json::parse(body);
}

// Everything the server owns, held behind a pointer so that the header needs no httplib. Two locks
// serve different ends: mu guards the API state, while runMu only guards stopped for Wait, so a
// waiting thread never holds up a request.
struct Server::Impl {
  Options opts;
  httplib::Server svr;
  std::thread thread;
  int port = 0;
  bool started = false;
  std::mutex runMu;
  std::condition_variable runCv;
  bool stopped = false;

  mutable std::mutex mu;  // guards everything below and opts' knobs
  std::vector<RecordedRequest> log;
  // find hands out pointers into this vector. Adding or erasing a vorl can invalidate them, so
  // look the vorl up again afterwards.
  std::vector<VorlRec> vorls;  // server order
  struct Device {
    std::string userCode;
    int polls = 0;
  };
  std::map<std::string, Device> devices;
  json userServers = json::array();
  // Last part of the next automatic container address. It only grows, so the address of a deleted
  // vorl is not handed out again, and seeds that bring their own address do not use up a number.
  int nextIp = 10;

  // --- helpers (mu held)
  VorlRec* find(const std::string& id) {
    for (auto& v : vorls)
      if (v.id == id) return &v;
    return nullptr;
  }
  // Moves a vorl out of "creating" when somebody looks, as no timer runs. With a delay of 1500 ms
  // a read after 1400 ms still shows "creating", and one after 1600 ms shows createOutcome. The
  // outcome and updatedAt are therefore taken at the first read after the delay, and every route
  // that reports or tests a status must call this first.
  void refresh(VorlRec& v) {
    if (v.status == "creating" && v.readyAt && Clock::now() >= *v.readyAt) {
      v.status = opts.createOutcome;
      v.readyAt.reset();
      v.updatedAt = nowRFC3339();
    }
  }
  json user() const {
    json u{{"login", opts.userLogin}};
    // Unset name and e-mail are sent as explicit nulls, so both keys are present in every answer.
    u["name"] = opts.userName ? json(*opts.userName) : json(nullptr);
    u["email"] = opts.userEmail ? json(*opts.userEmail) : json(nullptr);
    return u;
  }
  // The short form used by the list and create routes. Unlike the user's fields, an absent
  // displayName or containerIp is left out instead of being sent as null.
  json vorlJson(const VorlRec& v) const {
    json j{{"id", v.id}, {"name", v.name}};
    if (v.displayName) j["displayName"] = *v.displayName;
    j["githubUsername"] = v.owner;
    j["githubRepoOwner"] = v.repoOwner;
    j["githubRepo"] = v.repo;
    j["status"] = v.status;
    if (!v.containerIp.empty()) j["containerIp"] = v.containerIp;
    j["features"] = {{"docker", v.docker}, {"firewall", v.firewall}};
    j["tier"] = v.tier;
    j["createdAt"] = v.createdAt;
    j["updatedAt"] = v.updatedAt;
    return j;
  }
  // Extends vorlJson with hosts and connection details. allowedHosts holds the manual hosts only,
  // while taggedHosts joins the default, config and manual ones in that order and names the source
  // of each.
  json detailJson(const VorlRec& v) const {
    json j = vorlJson(v);
    json allowed = json::array(), tagged = json::array();
    for (const auto& [h, d] : kDefaultHosts)
      tagged.push_back({{"host", h}, {"source", "default"}, {"description", d ? json(*d) : json(nullptr)}});
    for (const auto& h : v.configHosts)
      tagged.push_back({{"host", h}, {"source", "config"}, {"description", "from .vorl/config.yml"}});
    for (const auto& [h, d] : v.manualHosts) {
      json a{{"host", h}};
      // An empty description is left out here but becomes null in taggedHosts below.
      if (!d.empty()) a["description"] = d;
      allowed.push_back(a);
      tagged.push_back(
          {{"host", h}, {"source", "manual"}, {"description", d.empty() ? json(nullptr) : json(d)}});
    }
    j["allowedHosts"] = allowed;
    j["taggedHosts"] = tagged;
    json conn{{"platformHost", opts.platformHost}, {"vorlUser", v.name}};
    if (!v.containerIp.empty()) conn["containerIp"] = v.containerIp;
    // The gateway tells vorls apart by the SSH user, which is the vorl's name: with default
    // options the demo's first vorl gives "ssh -p 2200 webapp-a1b2@localhost".
    conn["quickConnectCommand"] =
        "ssh -p " + std::to_string(opts.sshPort) + " " + v.name + "@" + opts.platformHost;
    conn["sshConfig"] = "Host vorl-" + v.name + "\n  HostName " + opts.platformHost + "\n  Port " +
                        std::to_string(opts.sshPort) + "\n  User " + v.name + "\n";
    j["connection"] = conn;
    return j;
  }
  // Gives a new vorl its root and home directories. With "/" always stored as a directory, a write
  // to "/" is refused and the root can be listed.
  void ensureHome(VorlRec& v) {
    v.files["/"] = FileNode{true, "", "0755"};
    v.files["/home"] = FileNode{true, "", "0755"};
    v.files[kHome] = FileNode{true, "", "0755"};
  }
  // Creates missing directories from the root down; the recursion ends at "/". An existing entry
  // is left alone even if it is a file, so writeFile has to rule that case out beforehand.
  void mkdirs(VorlRec& v, const std::string& dir) {
    if (dir == "/") return;
    mkdirs(v, parentOf(dir));
    auto it = v.files.find(dir);
    if (it == v.files.end()) v.files[dir] = FileNode{true, "", "0755"};
  }
  // Writes a file; returns an error text or "".
  std::string writeFile(VorlRec& v, const std::string& full, const std::string& content,
                        const std::string& mode) {
    auto it = v.files.find(full);
    if (it != v.files.end() && it->second.dir) return "path is a directory";
    std::string parent = parentOf(full);
    // Checks the whole chain of ancestors before anything is created, so a refused write leaves no
    // new directories behind. For /home/vorl/a/b.txt it looks at /home/vorl/a, /home/vorl, /home
    // and "/"; absent ones are fine, as mkdirs adds them.
    for (std::string p = parent;; p = parentOf(p)) {
      auto pit = v.files.find(p);
      if (pit != v.files.end() && !pit->second.dir) return "parent is not a directory";
      if (p == "/") break;
    }
    mkdirs(v, parent);
    // Replaces an existing file completely, its mode included.
    v.files[full] = FileNode{false, content, mode};
    return {};
  }
  // Turns a seed into a stored vorl and returns its id, filling in what the seed leaves open: a
  // UUID, a name made from the lower-cased repo and four hex digits, and an address. The caller
  // must hold mu.
  std::string addVorl(const VorlSeed& s) {
    VorlRec v;
    v.id = s.id.empty() ? newUUID() : s.id;
    v.name = s.name.empty() ? lower(s.repo) + "-" + randomHex(4) : s.name;
    v.displayName = s.displayName;
    v.owner = opts.userLogin;
    v.repoOwner = s.repoOwner;
    v.repo = s.repo;
    v.status = s.status;
    // nullopt asks for an automatic address, whereas a present but empty string is kept and means
    // none yet.
    v.containerIp = s.containerIp ? *s.containerIp : "10.0.4." + std::to_string(nextIp++);
    v.docker = s.docker;
    v.firewall = s.firewall;
    v.tier = s.tier;
    v.createdAt = v.updatedAt = nowRFC3339();
    // The deadline is fixed here, so a later change of createDelay does not move it.
    if (v.status == "creating") v.readyAt = Clock::now() + opts.createDelay;
    v.manualHosts = s.manualHosts;
    v.configHosts = s.configHosts;
    v.ports = s.ports;
    ensureHome(v);
    vorls.push_back(std::move(v));
    // The id is read from the stored element because v has been moved from.
    return vorls.back().id;
  }
};

namespace {

void sendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The default of 2 and the range 1 to 3 are repeated in the create route, so a change to the tiers
// has to be made in both places.
json tiersJson() {
  return json{{"tiers",
               {{{"tier", 1}, {"cpu", 1}, {"memoryMb", 2048}, {"diskGb", 10}, {"isDefault", false}},
                {{"tier", 2}, {"cpu", 2}, {"memoryMb", 4096}, {"diskGb", 20}, {"isDefault", true}},
                {{"tier", 3}, {"cpu", 4}, {"memoryMb", 8192}, {"diskGb", 40}, {"isDefault", false}}}},
              {"defaultTier", 2}};
}

// Lets server URLs compare equal whether or not they end in slashes: "host/", "host//" and "host"
// all become "host".
std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Registers all routes before Start can listen. httplib takes the first registered pattern that
// matches the path, so the order of the calls below counts.
Server::Server(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  auto& I = *impl_;
  auto& svr = I.svr;
  // An idle kept-alive connection is given up after one second, which frees its worker thread
  // early and keeps shutdown short.
  svr.set_keep_alive_timeout(1);
  svr.set_tcp_nodelay(true);  // headers and body go out in separate writes

  using Handler = std::function<void(const httplib::Request&, httplib::Response&, Impl&)>;
  // Registers an API route. The template's "{id}" matches one path segment.
  // Every API answer goes through the knobs: request log, latency, version
  // header, injected failure, then the bearer-token check.
  auto route = [&svr, this](const std::string& method, const std::string& tmpl, bool auth, Handler h) {
    // "/api/v1/vorls/{id}/ports" becomes "/api/v1/vorls/([^/]+)/ports", and handlers read the id
    // as req.matches[1]. httplib matches the whole path, so "/api/v1/vorls" does not catch longer
    // paths.
    std::string re = std::regex_replace(tmpl, std::regex(R"(\{id\})"), "([^/]+)");
    // Copies the template and the handler, because the wrapper is called long after the locals of
    // this constructor are gone.
    auto wrapped = [this, method, tmpl, auth, h](const httplib::Request& req, httplib::Response& res) {
      Impl& S = *impl_;
      std::chrono::milliseconds latency;
      std::string version, token;
      std::optional<Failure> failure;
      {
        // Records the request and copies the knobs in one locked step. The lock ends before the
        // sleep, so a delayed answer does not block other requests or the control routes. Requests
        // that are later refused are in the log too.
        std::lock_guard lk(S.mu);
        RecordedRequest r{req.method, req.path, req.target, {}, req.body, req.remote_port};
        for (const auto& [k, v] : req.headers) r.headers.emplace_back(lower(k), v);
        S.log.push_back(std::move(r));
        latency = S.opts.latency;
        version = S.opts.serverVersion;
        token = S.opts.token;
        // The key with a method wins over the bare template. The request's real method is used, so
        // a HEAD probe of the files route is not hit by a "GET ..." entry, only by a "HEAD ..."
        // one or the bare template.
        for (const auto& key : {req.method + " " + tmpl, tmpl}) {
          auto it = S.opts.failures.find(key);
          if (it != S.opts.failures.end()) {
            failure = it->second;
            break;
          }
        }
      }
      if (latency.count() > 0) std::this_thread::sleep_for(latency);
      if (!version.empty()) res.set_header("X-Vorl-Server-Version", version);
      // Comes before the token check, so an injected failure answers unauthenticated requests as
      // well. The handler is not run, which leaves the state untouched; latency and the version
      // header still apply.
      if (failure) {
        res.status = failure->status;
        // The content type is chosen by the first character: a body starting with "{" is sent as
        // JSON, anything else as plain text.
        res.set_content(failure->body, failure->body.starts_with("{") ? "application/json" : "text/plain");
        return;
      }
      if (auth && !token.empty() && req.get_header_value("Authorization") != "Bearer " + token) {
        sendJson(res, 401, {{"statusCode", 401}, {"statusMessage", "Invalid or expired token"}});
        return;
      }
      // Held for the whole handler, so API handlers run one at a time and pointers into the vorl
      // list stay valid. Knobs that a handler reads from S.opts are current as of now, not as of
      // the copy made before the delay.
      std::lock_guard lk(S.mu);
      h(req, res, S);
    };
    // httplib sends HEAD requests to GET handlers as well, which the files route relies on.
    if (method == "GET")
      svr.Get(re, wrapped);
    else if (method == "POST")
      svr.Post(re, wrapped);
    else if (method == "PUT")
      svr.Put(re, wrapped);
    else if (method == "DELETE")
      svr.Delete(re, wrapped);
  };
  // Looks up the vorl named in the path and brings its status up to date. On nullptr the 404 is
  // already written, so the caller just returns.
  auto vorlOr404 = [](const httplib::Request& req, httplib::Response& res, Impl& S) -> VorlRec* {
    VorlRec* v = S.find(req.matches[1]);
    if (!v) {
      sendJson(res, 404, errorBody("Vorl not found"));
      return nullptr;
    }
    S.refresh(*v);
    return v;
  };
  // Returns an object or writes a 400 itself. Refusing arrays and scalars here lets handlers call
  // find and value on the result, as value would throw on anything but an object.
  auto bodyJson = [](const httplib::Request& req, httplib::Response& res) -> std::optional<json> {
    json j = json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      sendJson(res, 400, errorBody("Invalid JSON body"));
      return std::nullopt;
    }
    return j;
  };

  // --- public
  route("GET", "/api/v1/health", false, [](const auto&, auto& res, Impl& S) {
    // A set serverVersion wins, so the health answer agrees with the version header.
    std::string v = S.opts.serverVersion.empty() ? S.opts.healthVersion : S.opts.serverVersion;
    sendJson(res, 200, {{"data", {{"status", "ok"}, {"version", v}}}});
  });
  // URL() can be called with mu held because it takes no lock; it reads only the host and the
  // port, which are settled before the server accepts requests.
  route("GET", "/api/v1/apps/info", false, [this](const auto&, auto& res, Impl& S) {
    sendJson(res, 200,
             {{"version", S.opts.cliVersion},
              {"installCommand", "curl -fsSL " + URL() + "/api/v1/apps/install | bash"}});
  });

  // --- device flow
  route("POST", "/api/v1/auth/device", false, [this](const auto&, auto& res, Impl& S) {
    std::string code = randomHex(32);
    std::string user = lower(randomHex(4)) + "-" + lower(randomHex(4));
    for (auto& c : user) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The code starts with no polls counted. Several codes can be open at once, each with its own
    // count.
    S.devices[code] = Impl::Device{user, 0};
    sendJson(res, 200,
             {{"data",
               {{"deviceCode", code},
                {"userCode", user},
                {"verificationUri", URL() + "/login/device"},
                {"expiresIn", 900},
                {"interval", S.opts.pollInterval}}}});
  });
  route("POST", "/api/v1/auth/token", false, [bodyJson](const auto& req, auto& res, Impl& S) {
    auto body = bodyJson(req, res);
    if (!body) return;
    auto codeIt = body->find("deviceCode");
    // The order of the tests matters: the type is checked before get, which would throw on a value
    // that is not a string.
    if (codeIt == body->end() || !codeIt->is_string() ||
        !S.devices.count(codeIt->template get<std::string>())) {
      sendJson(res, 400, errorBody("Invalid device code"));
      return;
    }
    auto& d = S.devices[codeIt->template get<std::string>()];
    // With approveAfter at 2, the first two polls see 0 and 1 and stay "pending"; the third sees 2
    // and gets the outcome. Later polls of the same code get the outcome again, since the code is
    // kept and the count goes on rising.
    if (d.polls++ < S.opts.approveAfter) {
      sendJson(res, 200, {{"data", {{"status", "pending"}}}});
      return;
    }
    json data{{"status", S.opts.deviceOutcome}};
    if (S.opts.deviceOutcome == "success") {
      // The client needs some token even when none is required, so an empty knob hands out a fixed
      // one, which the wrapper then accepts like any other value.
      data["accessToken"] = S.opts.token.empty() ? "standin-token" : S.opts.token;
      data["user"] = S.user();
    }
    sendJson(res, 200, {{"data", data}});
  });
  route("GET", "/api/v1/auth/me", true, [](const auto&, auto& res, Impl& S) {
    sendJson(res, 200, {{"data", S.user()}});
  });

  // --- vorls (the fixed "ports" path before the {id} routes)
  route("GET", "/api/v1/vorls/ports", true, [](const auto&, auto& res, Impl& S) {
    json out = json::array();
    for (auto& v : S.vorls) {
      S.refresh(v);
      // Vorls that are not running, or that listen on nothing, are left out altogether instead of
      // appearing with an empty list.
      if (v.status != "running" || v.ports.empty()) continue;
      json e{{"vorlId", v.id}, {"vorlName", v.name}};
      if (v.displayName) e["displayName"] = *v.displayName;
      e["status"] = v.status;
      e["ports"] = json::array();
      for (const auto& [p, proc] : v.ports) e["ports"].push_back({{"port", p}, {"process", proc}});
      out.push_back(e);
    }
    sendJson(res, 200, {{"success", true}, {"data", out}});
  });
  route("GET", "/api/v1/vorls", true, [](const auto&, auto& res, Impl& S) {
    const int pageSize = 20;
    json data = json::array();
    for (auto& v : S.vorls) {
      S.refresh(v);
      // Stops adding after 20 entries, but the loop goes on so that the remaining vorls are
      // refreshed too.
      if (static_cast<int>(data.size()) < pageSize) data.push_back(S.vorlJson(v));
    }
    // The page count rounds up: 41 vorls give (41 + 19) / 20 = 3. Without vorls the division gives
    // 0, and the max raises it to 1.
    int total = static_cast<int>(S.vorls.size());
    sendJson(res, 200,
             {{"success", true},
              {"data", data},
              {"pagination",
               {{"total", total},
                {"page", 1},
                {"pageSize", pageSize},
                {"totalPages", std::max(1, (total + pageSize - 1) / pageSize)}}}});
  });
  route("POST", "/api/v1/vorls", true, [bodyJson](const auto& req, auto& res, Impl& S) {
    auto body = bodyJson(req, res);
    if (!body) return;
    // Treats a missing field and one of the wrong type alike, as an empty string, so the checks
    // below need only one test.
    auto str = [&](const char* k) {
      auto it = body->find(k);
      return it != body->end() && it->is_string() ? it->template get<std::string>() : std::string();
    };
    std::string repo = str("githubRepo");
    if (repo.empty()) {
      sendJson(res, 400, errorBody("githubRepo is required"));
      return;
    }
    VorlSeed seed;
    seed.repo = repo;
    // Without an owner in the request, the repository is taken to belong to the user.
    seed.repoOwner = str("githubRepoOwner").empty() ? S.opts.userLogin : str("githubRepoOwner");
    seed.status = "creating";
    seed.tier = 2;
    if (auto t = body->find("tier"); t != body->end() && !t->is_null()) {
      // is_number_integer runs first, so 2.0 and "2" are refused and get is not called on text. A
      // null or absent tier keeps the default of 2.
      if (!t->is_number_integer() || t->template get<int>() < 1 || t->template get<int>() > 3) {
        sendJson(res, 400, errorBody("Invalid tier"));
        return;
      }
      seed.tier = t->template get<int>();
    }
    if (auto f = body->find("features"); f != body->end() && f->is_object()) {
      seed.docker = f->value("docker", false);
      seed.firewall = f->value("firewall", true);
    }
    // Entries without a string host are skipped here, whereas the allowed-hosts route answers 400
    // for them.
    if (auto h = body->find("allowedHosts"); h != body->end() && h->is_array()) {
      for (const auto& e : *h)
        if (e.is_object() && e.contains("host") && e["host"].is_string())
          seed.manualHosts.emplace_back(e["host"].template get<std::string>(), e.value("description", ""));
    }
    std::string id = S.addVorl(seed);
    // Looked up again because addVorl returns only the id. It cannot be null: the vorl was just
    // added under the same lock.
    VorlRec* v = S.find(id);
    v->gitEmail = str("gitEmail");
    sendJson(res, 201, {{"success", true}, {"data", S.vorlJson(*v)}});
  });
  route("GET", "/api/v1/vorls/{id}", true, [vorlOr404](const auto& req, auto& res, Impl& S) {
    if (VorlRec* v = vorlOr404(req, res, S))
      sendJson(res, 200, {{"success", true}, {"data", S.detailJson(*v)}});
  });
  route("DELETE", "/api/v1/vorls/{id}", true, [](const auto& req, auto& res, Impl& S) {
    auto it = std::find_if(S.vorls.begin(), S.vorls.end(),
                           [&](const VorlRec& v) { return v.id == req.matches[1]; });
    if (it == S.vorls.end()) {
      sendJson(res, 404, errorBody("Vorl not found"));
      return;
    }
    // Built before the erase, which destroys the record. The answer says "destroying", but the
    // vorl is already gone from the list and further requests for it get a 404.
    json data{{"id", it->id}, {"name", it->name}, {"status", "destroying"}};
    S.vorls.erase(it);
    sendJson(res, 200, {{"success", true}, {"data", data}});
  });
  route(
      "POST", "/api/v1/vorls/{id}/action", true, [vorlOr404, bodyJson](const auto& req, auto& res, Impl& S) {
        VorlRec* v = vorlOr404(req, res, S);
        if (!v) return;
        auto body = bodyJson(req, res);
        if (!body) return;
        std::string action = body->value("action", "");
        if (action != "start" && action != "stop") {
          sendJson(res, 400, errorBody("Invalid action: must be start or stop"));
          return;
        }
        // vorlOr404 has refreshed the status, so a vorl whose creation delay has passed gets
        // through. Any other status is accepted, which makes starting a running vorl succeed and
        // lets one in "error" be started.
        if (v->status == "creating" || v->status == "destroying") {
          sendJson(res, 409, errorBody("Vorl is " + v->status));
          return;
        }
        v->status = action == "start" ? "running" : "stopped";
        v->updatedAt = nowRFC3339();
        sendJson(res, 200,
                 {{"success", true},
                  {"data",
                   {{"id", v->id}, {"name", v->name}, {"status", v->status}, {"updatedAt", v->updatedAt}}}});
      });
  route("PUT", "/api/v1/vorls/{id}/allowed-hosts", true,
        [vorlOr404, bodyJson](const auto& req, auto& res, Impl& S) {
          VorlRec* v = vorlOr404(req, res, S);
          if (!v) return;
          auto body = bodyJson(req, res);
          if (!body) return;
          auto hosts = body->find("allowedHosts");
          if (hosts == body->end() || !hosts->is_array()) {
            sendJson(res, 400, errorBody("allowedHosts must be an array"));
            return;
          }
          // Collected apart and stored only once every entry has passed, so one bad entry leaves
          // the old list in force. The new list replaces the old one; an empty array clears it.
          std::vector<std::pair<std::string, std::string>> manual;
          for (const auto& e : *hosts) {
            if (!e.is_object() || !e.contains("host") || !e["host"].is_string() ||
                e["host"].template get<std::string>().empty()) {
              sendJson(res, 400, errorBody("Invalid host entry"));
              return;
            }
            std::string d = e.contains("description") && e["description"].is_string()
                                ? e["description"].template get<std::string>()
                                : "";
            manual.emplace_back(e["host"].template get<std::string>(), d);
          }
          v->manualHosts = manual;
          v->updatedAt = nowRFC3339();
          // Reuses detailJson so that allowedHosts has the same form here as in the detail answer.
          json d = S.detailJson(*v);
          sendJson(res, 200,
                   {{"success", true},
                    {"data",
                     {{"id", v->id},
                      {"name", v->name},
                      {"allowedHosts", d["allowedHosts"]},
                      {"updatedAt", v->updatedAt}}}});
        });
  route("GET", "/api/v1/vorls/{id}/ports", true, [vorlOr404](const auto& req, auto& res, Impl& S) {
    VorlRec* v = vorlOr404(req, res, S);
    if (!v) return;
    json out = json::array();
    // A vorl that is not running gets an empty list with status 200, not the 409 of the SSH-key
    // and file routes.
    if (v->status == "running")
      for (const auto& [p, proc] : v->ports) out.push_back({{"port", p}, {"process", proc}});
    sendJson(res, 200, {{"success", true}, {"data", out}});
  });
  route("POST", "/api/v1/vorls/{id}/ssh-keys", true, [vorlOr404](const auto& req, auto& res, Impl& S) {
    VorlRec* v = vorlOr404(req, res, S);
    if (!v) return;
    if (v->status != "running") {
      sendJson(res, 409, errorBody("Vorl is not running"));
      return;
    }
    // No key is stored; only the count is kept, for SSHKeyInjections and the state snapshot to
    // report.
    ++v->sshInjections;
    sendJson(res, 200, {{"success", true}, {"data", {{"keysAdded", 1}}}});
  });

  // --- files
  route("POST", "/api/v1/vorls/{id}/files", true, [vorlOr404, bodyJson](const auto& req, auto& res, Impl& S) {
    VorlRec* v = vorlOr404(req, res, S);
    if (!v) return;
    if (v->status != "running") {
      sendJson(res, 409, errorBody("Vorl is not running"));
      return;
    }
    auto body = bodyJson(req, res);
    if (!body) return;
    auto files = body->find("files");
    if (files == body->end() || !files->is_array() || files->empty()) {
      sendJson(res, 400, errorBody("files must be a non-empty array"));
      return;
    }
    json results = json::array();
    int ok = 0, failed = 0;
    // Each file is handled on its own: a bad one is marked in results and the others are still
    // written. The HTTP status stays 200, and the top-level success is true only when no file
    // failed.
    for (const auto& f : *files) {
      std::string path = f.is_object() ? f.value("path", "") : "";
      json r{{"path", path}};
      std::string err;
      std::string mode = f.is_object() ? f.value("mode", "") : "";
      if (mode.empty()) mode = "0644";
      std::optional<std::string> content;
      // The order of this chain matters. An entry that is not an object has an empty path and
      // stops at the first test, before f.value is called on it, which would throw. Content is
      // decoded last, so it is present whenever err is still empty.
      if (path.empty())
        err = "path is required";
      else if (!validMode(mode))
        err = "invalid mode";
      else if (!(content = base64Decode(f.value("content", ""))))
        err = "invalid base64 content";
      std::string full = path.empty() ? "" : normalisePath(path);
      if (err.empty()) err = S.writeFile(*v, full, *content, mode);
      if (!full.empty()) r["fullPath"] = full;
      // The result reflects writeFile's error text as well as the checks above, and the same test
      // picks which of the two counters goes up.
      r["success"] = err.empty();
      if (!err.empty()) r["error"] = err;
      (err.empty() ? ok : failed)++;
      results.push_back(r);
    }
    sendJson(res, 200,
             {{"success", failed == 0},
              {"data",
               {{"vorlId", v->id},
                {"vorlName", v->name},
                {"filesProcessed", ok + failed},
                {"filesSucceeded", ok},
                {"filesFailed", failed},
                {"results", results}}}});
  });
  // GET serves downloads and listings; HEAD (routed here too) probes.
  route("GET", "/api/v1/vorls/{id}/files", true, [vorlOr404](const auto& req, auto& res, Impl& S) {
    VorlRec* v = vorlOr404(req, res, S);
    if (!v) return;
    if (v->status != "running") {
      sendJson(res, 409, errorBody("Vorl is not running"));
      return;
    }
    if (!req.has_param("path") || req.get_param_value("path").empty()) {
      sendJson(res, 400, errorBody("path is required"));
      return;
    }
    std::string path = req.get_param_value("path");
    // The normalised form is what the map is keyed by; the path as sent is kept for messages and
    // the answer.
    std::string full = normalisePath(path);
    // Paths through the self-containing directory land on it again.
    const std::string& loop = S.opts.fileLoop;
    const std::string through = loop == "/" ? "/loop" : loop + "/loop";
    // Removes one round through the loop at a time. With the loop at /srv, /srv/loop/loop/a
    // becomes /srv/loop/a and then /srv/a. Each pass shortens the path, so this ends. With the
    // loop at "/", "/loop" shrinks to an empty string, which the next line turns back into "/".
    while (!loop.empty() && (full == through || full.starts_with(through + "/")))
      full = (loop == "/" ? "" : loop) + full.substr(through.size());
    if (full.empty()) full = "/";
    auto it = v->files.find(full);
    if (it == v->files.end()) {
      sendJson(res, 404, errorBody("File not found: " + path));
      return;
    }
    const FileNode& node = it->second;
    // Answers for directories too, where a plain GET gives 400, so a client can learn the type of
    // a path before it chooses between a download and a listing.
    if (req.method == "HEAD") {
      res.status = 200;
      res.set_header("X-File-Name", baseName(full));
      res.set_header("X-File-Mode", node.mode);
      res.set_header("X-File-Type", node.dir ? "directory" : "file");
      return;
    }
    if (req.get_param_value("list") == "true") {
      if (!node.dir) {
        sendJson(res, 400, errorBody("Not a directory: " + path));
        return;
      }
      json entries = json::array();
      std::string prefix = full == "/" ? "/" : full + "/";
      // Entries below a directory sort after it but not always directly: "/home/vorl-x" comes
      // before "/home/vorl/a" because "-" sorts before "/". Hence foreign keys are skipped and do
      // not end the loop.
      for (auto e = v->files.upper_bound(full); e != v->files.end(); ++e) {
        if (!e->first.starts_with(prefix) || e->first == full) continue;
        std::string rest = e->first.substr(prefix.size());
        // Keeps direct children only: under /home/vorl, "webapp" is listed and "webapp/run.sh" is
        // not. Subdirectories still appear, because mkdirs stores each one as an entry.
        if (rest.empty() || rest.find('/') != std::string::npos) continue;
        json entry{{"name", rest}, {"type", e->second.dir ? "directory" : "file"}};
        if (!e->second.dir) entry["size"] = e->second.content.size();
        entry["mode"] = e->second.mode;
        entries.push_back(entry);
      }
      // The loop directory is not stored in the file map, so its entry is added by hand. full is
      // already resolved here, so it shows up at every depth of the loop.
      if (!loop.empty() && full == loop)
        entries.push_back({{"name", "loop"}, {"type", "directory"}, {"mode", "0777"}});
      // Normally the resolved path, which lets a client notice that it is back in the same
      // directory. The hidden variant echoes the unresolved path and takes that clue away.
      std::string reported = !loop.empty() && S.opts.fileLoopHidden ? normalisePath(path) : full;
      sendJson(
          res, 200,
          {{"success", true},
           {"data", {{"path", path}, {"fullPath", reported}, {"type", "directory"}, {"entries", entries}}}});
      return;
    }
    if (node.dir) {
      sendJson(res, 400, errorBody("Path is a directory: " + path));
      return;
    }
    res.status = 200;
    res.set_header("X-File-Name", baseName(full));
    res.set_header("X-File-Mode", node.mode);
    res.set_header("X-File-Type", "file");
    // Counts the decoded bytes, not the base64 text of the upload.
    res.set_header("X-File-Size", std::to_string(node.content.size()));
    res.set_content(node.content, "application/octet-stream");
  });

  // --- user config, tiers
  route("GET", "/api/v1/user/config", true, [](const auto&, auto& res, Impl& S) {
    sendJson(res, 200, {{"success", true}, {"data", {{"version", 1}, {"servers", S.userServers}}}});
  });
  route("PUT", "/api/v1/user/config", true, [bodyJson](const auto& req, auto& res, Impl& S) {
    auto body = bodyJson(req, res);
    if (!body) return;
    auto servers = body->find("servers");
    if (servers == body->end() || !servers->is_array()) {
      sendJson(res, 400, errorBody("servers must be an array"));
      return;
    }
    // Merges instead of replacing: unknown servers are appended, and servers that a request does
    // not mention stay.
    for (const auto& e : *servers) {
      if (!e.is_object() || !e.contains("url") || !e["url"].is_string()) {
        sendJson(res, 400, errorBody("Invalid server entry"));
        return;
      }
      std::string url = trimSlashes(e["url"].template get<std::string>());
      // A server counts as known if its URL matches apart from trailing slashes; the stored entry
      // is then kept and the new one dropped.
      bool known = std::any_of(S.userServers.begin(), S.userServers.end(),
                               [&](const json& s) { return trimSlashes(s.value("url", "")) == url; });
      if (!known) S.userServers.push_back(e);
    }
    // Runs after the additions, so a URL named in both lists ends up removed.
    if (auto removed = body->find("removedUrls"); removed != body->end() && removed->is_array()) {
      for (const auto& r : *removed) {
        if (!r.is_string()) continue;
        std::string url = trimSlashes(r.template get<std::string>());
        json kept = json::array();
        for (const auto& s : S.userServers)
          if (trimSlashes(s.value("url", "")) != url) kept.push_back(s);
        S.userServers = kept;
      }
    }
    sendJson(res, 200, {{"success", true}, {"data", {{"version", 1}, {"servers", S.userServers}}}});
  });
  route("GET", "/api/v1/tiers", true, [](const auto&, auto& res, Impl&) {
    sendJson(res, 200, {{"success", true}, {"data", tiersJson()}});
  });

  // --- control routes for tests (no knobs, no log)
  svr.Get("/_standin/requests", [this](const auto&, auto& res) {
    json out = json::array();
    // Headers come out as an array of [name, value] pairs, which keeps repeated names apart.
    for (const auto& r : Requests())
      out.push_back({{"method", r.method},
                     {"path", r.path},
                     {"target", r.target},
                     {"headers", r.headers},
                     {"body", r.body}});
    sendJson(res, 200, out);
  });
  svr.Delete("/_standin/requests", [this](const auto&, auto& res) {
    ClearRequests();
    sendJson(res, 200, json::object());
  });
  svr.Get("/_standin/state", [this](const auto&, auto& res) { sendJson(res, 200, State()); });
  svr.Post("/_standin/knobs", [this](const auto& req, auto& res) {
    json j = json::parse(req.body, nullptr, false);
    std::string err;
    // If parsing failed, ApplyKnobs is not called and err stays empty; that is how the next line
    // tells broken JSON from a refused knob.
    if (j.is_discarded() || !ApplyKnobs(j, &err)) {
      sendJson(res, 400, {{"error", err.empty() ? "invalid JSON" : err}});
      return;
    }
    sendJson(res, 200, json::object());
  });
  svr.Post("/_standin/vorls", [this](const auto& req, auto& res) {
    json j = json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      sendJson(res, 400, {{"error", "invalid JSON"}});
      return;
    }
    VorlSeed s;
    s.id = j.value("id", "");
    s.name = j.value("name", "");
    if (j.contains("displayName") && j["displayName"].is_string())
      s.displayName = j["displayName"].get<std::string>();
    s.repoOwner = j.value("githubRepoOwner", "acme");
    // Falls back to the given name, then to "repo". With neither name nor repo, addVorl makes a
    // name such as "repo-" plus four hex digits.
    s.repo = j.value("githubRepo", s.name.empty() ? "repo" : s.name);
    s.status = j.value("status", "running");
    s.tier = j.value("tier", 2);
    if (j.contains("ports") && j["ports"].is_array())
      for (const auto& p : j["ports"]) s.ports.emplace_back(p.value("port", 0), p.value("process", ""));
    std::string id = AddVorl(s);
    sendJson(res, 201, {{"id", id}});
  });
  svr.Post(R"(/_standin/vorls/([^/]+)/status)", [this](const auto& req, auto& res) {
    json j = json::parse(req.body, nullptr, false);
    // SetVorlStatus also returns false for an empty status, so a missing field and an unknown id
    // share one answer.
    if (j.is_discarded() || !j.is_object() || !SetVorlStatus(req.matches[1], j.value("status", ""))) {
      sendJson(res, 400, {{"error", "unknown vorl or missing status"}});
      return;
    }
    sendJson(res, 200, json::object());
  });
  svr.Put(R"(/_standin/vorls/([^/]+)/ports)", [this](const auto& req, auto& res) {
    json j = json::parse(req.body, nullptr, false);
    std::vector<std::pair<int, std::string>> ports;
    if (!j.is_discarded() && j.is_array())
      for (const auto& p : j) ports.emplace_back(p.value("port", 0), p.value("process", ""));
    if (j.is_discarded() || !j.is_array() || !SetPorts(req.matches[1], ports)) {
      sendJson(res, 400, {{"error", "unknown vorl or ports not an array"}});
      return;
    }
    sendJson(res, 200, json::object());
  });
}

// The listening thread uses Impl, so it must be joined before impl_ goes away; destroying a thread
// that is still joinable would also terminate the program.
Server::~Server() { Stop(); }

// A second call while running does nothing and reports success. The demo data is loaded before the
// bind, so the first request already sees it.
bool Server::Start(std::string* err) {
  auto& I = *impl_;
  if (I.started) return true;
  if (I.opts.demo) LoadDemo();
  // Both branches reduce to a port number, with -1 for failure. With port 0 the system picks one,
  // and bind_to_any_port returns it for URL() to report.
  int port = I.opts.port == 0 ? I.svr.bind_to_any_port(I.opts.host)
                              : (I.svr.bind_to_port(I.opts.host, I.opts.port) ? I.opts.port : -1);
  if (port <= 0) {
    if (err) *err = "cannot listen on " + I.opts.host + ":" + std::to_string(I.opts.port);
    return false;
  }
  // Stored before the thread exists, so handlers can read it through URL() without a lock.
  I.port = port;
  I.started = true;
  I.thread = std::thread([&I] {
    I.svr.listen_after_bind();
    // Reached once the listen loop has ended; setting the flag under runMu ensures that a thread
    // just entering Wait does not miss the wake-up.
    std::lock_guard lk(I.runMu);
    I.stopped = true;
    I.runCv.notify_all();
  });
  // stop() is ignored until the listen loop runs.
  while (!I.svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void Server::Stop() {
  auto& I = *impl_;
  if (!I.started) return;
  // Clearing the flag first turns a repeated call, such as the destructor's, into a no-op. Do not
  // call Stop from a request handler: the join waits for the listen loop, which waits for its
  // handlers.
  I.started = false;
  I.svr.stop();
  if (I.thread.joinable()) I.thread.join();
}

void Server::Wait() {
  auto& I = *impl_;
  std::unique_lock lk(I.runMu);
  // The condition is tested before sleeping, so Wait returns at once if the loop has already
  // ended.
  I.runCv.wait(lk, [&] { return I.stopped; });
}

std::string Server::URL() const {
  std::string host = impl_->opts.host;
  // A colon in the host marks an IPv6 literal, which needs brackets so that the port can be told
  // apart.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(impl_->port);
}
int Server::Port() const { return impl_->port; }

// Like the setters below, it takes mu because requests read the knobs on other threads. A request
// that has already copied its knobs keeps the old version.
void Server::SetServerVersion(std::string v) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.serverVersion = std::move(v);
}
void Server::SetLatency(std::chrono::milliseconds d) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.latency = d;
}
// The route must be written as the template is registered, with "{id}" left in place, since the
// wrapper looks up the template and not the concrete path.
void Server::SetFailure(const std::string& route, Failure f) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.failures[route] = std::move(f);
}
// Erases exactly this key: clearing "/api/v1/vorls" leaves an entry for "GET /api/v1/vorls" in
// force.
void Server::ClearFailure(const std::string& route) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.failures.erase(route);
}
void Server::ClearFailures() {
  std::lock_guard lk(impl_->mu);
  impl_->opts.failures.clear();
}
void Server::SetToken(std::string token) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.token = std::move(token);
}
// Compared with the polls already counted for each code. Raising it from 0 to 2 after a code's
// first poll makes the second poll "pending" again, since 1 < 2.
void Server::SetApproveAfter(int polls) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.approveAfter = polls;
}
void Server::SetDeviceOutcome(std::string status) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.deviceOutcome = std::move(status);
}
// Affects only vorls that enter "creating" from now on, as the deadline is stored with the vorl.
void Server::SetCreateDelay(std::chrono::milliseconds d) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.createDelay = d;
}
// Read when a vorl leaves "creating", so unlike the delay it also applies to vorls that are
// already waiting.
void Server::SetCreateOutcome(std::string status) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.createOutcome = std::move(status);
}
void Server::SetUserEmail(std::optional<std::string> email) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.userEmail = std::move(email);
}

// Both values change under one lock, so a request never sees the new directory with the old flag.
// The directory must be given in normalised form, because it is compared with normalised paths as
// it stands.
void Server::SetFileLoop(std::string dir, bool hidden) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.fileLoop = std::move(dir);
  impl_->opts.fileLoopHidden = hidden;
}

// Changes only the knobs named in the object. A value of the wrong type makes get throw, and the
// exception's text becomes the error message.
bool Server::ApplyKnobs(const json& k, std::string* err) {
  auto fail = [&](const std::string& m) {
    if (err) *err = m;
    return false;
  };
  if (!k.is_object()) return fail("knobs must be an object");
  try {
    std::lock_guard lk(impl_->mu);
    auto& o = impl_->opts;
    if (k.contains("serverVersion")) o.serverVersion = k["serverVersion"].get<std::string>();
    if (k.contains("healthVersion")) o.healthVersion = k["healthVersion"].get<std::string>();
    if (k.contains("cliVersion")) o.cliVersion = k["cliVersion"].get<std::string>();
    if (k.contains("latencyMs")) o.latency = std::chrono::milliseconds(k["latencyMs"].get<int>());
    if (k.contains("token")) o.token = k["token"].get<std::string>();
    if (k.contains("approveAfter")) o.approveAfter = k["approveAfter"].get<int>();
    if (k.contains("deviceOutcome")) o.deviceOutcome = k["deviceOutcome"].get<std::string>();
    if (k.contains("pollInterval")) o.pollInterval = k["pollInterval"].get<int>();
    if (k.contains("createDelayMs")) o.createDelay = std::chrono::milliseconds(k["createDelayMs"].get<int>());
    if (k.contains("createOutcome")) o.createOutcome = k["createOutcome"].get<std::string>();
    if (k.contains("platformHost")) o.platformHost = k["platformHost"].get<std::string>();
    if (k.contains("sshPort")) o.sshPort = k["sshPort"].get<int>();
    // null removes the e-mail, which an absent key does not: that leaves it as it was.
    if (k.contains("userEmail"))
      o.userEmail =
          k["userEmail"].is_null() ? std::nullopt : std::optional(k["userEmail"].get<std::string>());
    if (k.contains("fileLoop")) o.fileLoop = k["fileLoop"].get<std::string>();
    if (k.contains("fileLoopHidden")) o.fileLoopHidden = k["fileLoopHidden"].get<bool>();
    if (k.contains("userName"))
      o.userName = k["userName"].is_null() ? std::nullopt : std::optional(k["userName"].get<std::string>());
    if (k.contains("fail")) {
      // Three forms per route: null removes the entry, an integer such as 503 injects that status
      // with the default body, and an object can set both, with 500 as the default status. Entries
      // for routes not named here stay.
      for (const auto& [route, v] : k["fail"].items()) {
        if (v.is_null()) {
          o.failures.erase(route);
        } else if (v.is_number_integer()) {
          o.failures[route] = Failure{v.get<int>(), Failure{}.body};
        } else {
          Failure f;
          f.status = v.value("status", 500);
          if (v.contains("body")) f.body = v["body"].get<std::string>();
          o.failures[route] = f;
        }
      }
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return true;
}

std::vector<RecordedRequest> Server::Requests() const {
  std::lock_guard lk(impl_->mu);
  // Returns a copy, so the caller can go through it while new requests are being logged.
  return impl_->log;
}
void Server::ClearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
}
std::optional<RecordedRequest> Server::LastRequest(const std::string& method, const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  // Searches from the newest entry backwards. The path must be given without a query, as the
  // recorded one has none.
  for (auto it = impl_->log.rbegin(); it != impl_->log.rend(); ++it)
    if (it->method == method && it->path == path) return *it;
  return std::nullopt;
}

std::string Server::AddVorl(const VorlSeed& seed) {
  std::lock_guard lk(impl_->mu);
  return impl_->addVorl(seed);
}
bool Server::SetVorlStatus(const std::string& id, const std::string& status) {
  std::lock_guard lk(impl_->mu);
  VorlRec* v = impl_->find(id);
  if (!v || status.empty()) return false;
  v->status = status;
  // Drops a pending deadline so that it cannot outlive the status it belonged to. Setting
  // "creating" starts a fresh delay, after which refresh applies createOutcome.
  v->readyAt.reset();
  if (status == "creating") v->readyAt = Clock::now() + impl_->opts.createDelay;
  v->updatedAt = nowRFC3339();
  return true;
}
bool Server::SetPorts(const std::string& id, const std::vector<std::pair<int, std::string>>& ports) {
  std::lock_guard lk(impl_->mu);
  VorlRec* v = impl_->find(id);
  if (!v) return false;
  // Replaces the whole list. It is stored whatever the status is, but the port routes show it only
  // while the vorl is running.
  v->ports = ports;
  return true;
}
bool Server::PutFile(const std::string& id, const std::string& path, const std::string& content,
                     const std::string& mode) {
  std::lock_guard lk(impl_->mu);
  VorlRec* v = impl_->find(id);
  // Unlike the upload route, this works on a vorl in any status. An unknown id and a refused write
  // both give false.
  return v && impl_->writeFile(*v, normalisePath(path), content, mode).empty();
}
std::optional<std::pair<std::string, std::string>> Server::GetFile(const std::string& id,
                                                                   const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  VorlRec* v = impl_->find(id);
  if (!v) return std::nullopt;
  // Looks only at stored files and does not resolve the loop directory as the HTTP route does.
  auto it = v->files.find(normalisePath(path));
  if (it == v->files.end() || it->second.dir) return std::nullopt;
  return std::make_pair(it->second.content, it->second.mode);
}
int Server::SSHKeyInjections(const std::string& id) const {
  std::lock_guard lk(impl_->mu);
  VorlRec* v = impl_->find(id);
  // An unknown id gives 0, the same as a vorl without injections.
  return v ? v->sshInjections : 0;
}
json Server::UserConfig() const {
  std::lock_guard lk(impl_->mu);
  return {{"version", 1}, {"servers", impl_->userServers}};
}
void Server::SetUserConfigServers(const json& servers) {
  std::lock_guard lk(impl_->mu);
  // Replaces the stored list outright, where the PUT route merges. Anything but an array empties
  // it.
  impl_->userServers = servers.is_array() ? servers : json::array();
}

json Server::State() const {
  std::lock_guard lk(impl_->mu);
  auto& I = *impl_;
  json vorls = json::array();
  for (auto& v : I.vorls) {
    // Allowed in a const method because constness stops at the impl_ pointer. Taking a snapshot
    // can thus complete a pending creation.
    I.refresh(v);
    json j = I.detailJson(v);
    j["gitEmail"] = v.gitEmail;
    j["sshKeyInjections"] = v.sshInjections;
    j["ports"] = json::array();
    for (const auto& [p, proc] : v.ports) j["ports"].push_back({{"port", p}, {"process", proc}});
    j["files"] = json::array();
    // Directories are left out and files are given by size only, without their content.
    for (const auto& [path, node] : v.files)
      if (!node.dir)
        j["files"].push_back({{"path", path}, {"mode", node.mode}, {"size", node.content.size()}});
    vorls.push_back(j);
  }
  return {{"vorls", vorls}, {"userConfig", {{"version", 1}, {"servers", I.userServers}}}, {"user", I.user()}};
}

void Server::LoadDemo() {
  std::lock_guard lk(impl_->mu);
  auto& I = *impl_;
  // Does nothing if any vorl exists, so seeds added before Start suppress the demo data and a
  // repeated Start after a failed bind does not double it.
  if (!I.vorls.empty()) return;
  VorlSeed web;
  web.id = "3f2a6c1e-8b4d-4e6f-9a1b-2c3d4e5f6a7b";
  web.name = "webapp-a1b2";
  web.displayName = "Web app";
  web.repo = "webapp";
  web.status = "running";
  web.docker = true;
  web.manualHosts = {{"example.com", "docs"}};
  web.configHosts = {"pypi.org"};
  web.ports = {{3000, "node"}, {5432, "postgres"}};
  I.addVorl(web);
  // This pointer is good only until the next addVorl, which may move the vector's elements, so the
  // files are written before the other vorls are added.
  VorlRec* w = I.find(web.id);
  I.writeFile(*w, "/home/vorl/webapp/README.md", "# webapp\n", "0644");
  I.writeFile(*w, "/home/vorl/webapp/run.sh", "#!/bin/sh\necho hello\n", "0755");

  VorlSeed api;
  api.id = "7c9e2d41-5a3b-4f8e-b1c2-d3e4f5a6b7c8";
  api.name = "api-server-c3d4";
  api.repo = "api-server";
  api.status = "stopped";
  api.tier = 1;
  I.addVorl(api);

  VorlSeed ml;
  ml.id = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
  ml.name = "ml-pipeline-e5f6";
  ml.repo = "ml-pipeline";
  // Starts the normal creation delay, so this one leaves "creating" by itself once createDelay has
  // passed and it is looked at.
  ml.status = "creating";
  ml.tier = 3;
  I.addVorl(ml);

  VorlSeed legacy;
  legacy.id = "0d1e2f3a-4b5c-4d6e-8f7a-9b0c1d2e3f4a";
  legacy.name = "legacy-tool-0a9b";
  legacy.repo = "legacy-tool";
  legacy.status = "error";
  legacy.firewall = false;
  I.addVorl(legacy);
}

}  // namespace standin
