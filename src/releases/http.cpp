#include "releases/http.h"

#include <memory>

#include "curl/lib.h"

namespace vorl::releases {
namespace {

struct Transfer {
  const curl::Lib* lib = nullptr;
  CURL* curl = nullptr;
  const HttpRequest* req = nullptr;
  HttpResult* res = nullptr;
  bool headersDone = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response starts (after a redirect or an interim 1xx).
    t->headersDone = false;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    t->lib->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // Interim and followed redirect responses are not the final one.
    const bool interim = code < 200 || (code >= 300 && code < 400);
    if (!interim) t->headersDone = true;
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  t->headersDone = true;
  if (t->req->discardBody) return len;
  std::string& body = t->res->body;
  const size_t room = t->req->maxBody - body.size();
  if (len <= room) {
    body.append(data, len);
    return len;
  }
  // The cap is reached: keep what fits and stop reading. Returning a short
  // count ends the transfer; Perform reports it as a complete, truncated body.
  body.append(data, room);
  t->res->truncated = true;
  return room == len ? len : 0;
}

}  // namespace

HttpResult Perform(const HttpRequest& req) {
  HttpResult res;
  auto loaded = curl::Load();
  if (!loaded) {
    res.error = loaded.error().message();
    return res;
  }
  const curl::Lib* lib = *loaded;
  std::unique_ptr<CURL, curl::EasyDeleter> handle(lib->easy_init());
  if (!handle) {
    res.error = "cannot create HTTP handle";
    return res;
  }
  CURL* c = handle.get();
  Transfer t{lib, c, &req, &res};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* hdrs = nullptr;
  for (const auto& h : req.headers) hdrs = lib->slist_append(hdrs, h.c_str());
  if (req.method == "POST") {
    // No body, and no form content type for the body that is not there.
    hdrs = lib->slist_append(hdrs, "Content-Type:");
  }
  std::unique_ptr<curl_slist, curl::SlistDeleter> hdrGuard(hdrs);

  const bool https = req.url.starts_with("https://");
  lib->easy_setopt(c, CURLOPT_URL, req.url.c_str());
  lib->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  lib->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  lib->easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  lib->easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  lib->easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  lib->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib->easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  lib->easy_setopt(c, CURLOPT_USERAGENT, "vorl-cli");
  lib->easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  lib->easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  lib->easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  lib->easy_setopt(c, CURLOPT_HEADERDATA, &t);
  lib->easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  lib->easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (req.method == "POST") {
    lib->easy_setopt(c, CURLOPT_POST, 1L);
    lib->easy_setopt(c, CURLOPT_POSTFIELDS, "");
    lib->easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  } else if (req.method != "GET") {
    lib->easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const CURLcode rc = lib->easy_perform(c);
  lib->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  res.gotHeaders = t.headersDone;
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && res.truncated)) {
    res.ok = true;
    return res;
  }
  res.error = lib->easy_strerror(rc);
  if (errbuf[0] != '\0') {
    std::string detail(errbuf);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    res.error += ": " + detail;
  }
  return res;
}

std::string BearerHeader(const std::string& token) { return "Authorization: Bearer " + token; }

}  // namespace vorl::releases
