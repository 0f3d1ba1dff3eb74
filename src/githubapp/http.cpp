#include "githubapp/http.h"

#include <memory>

#include "curl/lib.h"

namespace vorl::githubapp {
namespace {

struct Transfer {
  const Request* req = nullptr;
  Response* res = nullptr;
  bool tooLong = false;
};

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  if (t->res->body.size() + len > kMaxBody) {
    t->tooLong = true;
    return 0;
  }
  t->res->body.append(data, len);
  return len;
}

int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userp);
  return t->req->ctx.Done() ? 1 : 0;
}

}  // namespace

std::vector<std::string> APIHeaders() {
  return {"Accept: application/vnd.github+json", "X-GitHub-Api-Version: 2022-11-28", "User-Agent: vorl-cli"};
}

Response Perform(const Request& req) {
  Response res;
  if (req.ctx.Done()) {
    res.error = req.ctx.Err().message();
    return res;
  }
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
  Transfer t{&req, &res};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* hdrs = nullptr;
  for (const auto& h : req.headers) hdrs = lib->slist_append(hdrs, h.c_str());
  // libcurl would add "Expect: 100-continue" to larger bodies and wait for it.
  hdrs = lib->slist_append(hdrs, "Expect:");
  std::unique_ptr<curl_slist, curl::SlistDeleter> hdrGuard(hdrs);

  lib->easy_setopt(c, CURLOPT_URL, req.url.c_str());
  lib->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  lib->easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  lib->easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  lib->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib->easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  lib->easy_setopt(c, CURLOPT_USERAGENT, "vorl-cli");
  lib->easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  lib->easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  lib->easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  lib->easy_setopt(c, CURLOPT_WRITEDATA, &t);
  lib->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  lib->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
  lib->easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (req.method == "POST") {
    lib->easy_setopt(c, CURLOPT_POST, 1L);
    lib->easy_setopt(c, CURLOPT_POSTFIELDS, req.body.c_str());
    lib->easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
  } else if (req.method != "GET") {
    lib->easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const CURLcode rc = lib->easy_perform(c);
  if (rc == CURLE_OK) {
    lib->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
    res.ok = true;
    return res;
  }
  res.body.clear();
  if (t.tooLong) {
    res.error = "response body longer than " + std::to_string(kMaxBody) + " bytes";
  } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
    res.error = req.ctx.Err().message();
  } else {
    res.error = lib->easy_strerror(rc);
    std::string detail(errbuf);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (!detail.empty()) res.error += ": " + detail;
  }
  return res;
}

}  // namespace vorl::githubapp
