#include "releases/http.h"

#include "http/client.h"

namespace vorl::releases {

HttpResult Perform(const HttpRequest& req) {
  HttpResult res;
  http::Request r;
  r.method = req.method;
  r.url = req.url;
  r.headers = http::HeaderLines(req.headers);
  static const std::string empty;
  if (req.method == "POST") r.body = &empty;  // no body, and no content type for it
  r.timeout = req.timeout;
  r.maxRedirects = 10;
  r.onHeaders = [&](int, const http::Headers&) {
    res.gotHeaders = true;
    return true;
  };
  r.onBody = [&](std::string_view piece) {
    if (req.discardBody) return true;
    const size_t room = req.maxBody - res.body.size();
    if (piece.size() <= room) {
      res.body.append(piece);
      return true;
    }
    // The cap is reached: keep what fits and stop reading; a complete,
    // truncated body.
    res.body.append(piece.substr(0, room));
    res.truncated = true;
    return false;
  };
  http::Outcome out = http::Perform(r);
  res.status = out.status;
  res.gotHeaders = out.gotHeaders;
  if (out.ok() || (out.failure == http::Failure::Aborted && res.truncated)) {
    res.ok = true;
    return res;
  }
  res.error = out.error;
  return res;
}

std::string BearerHeader(const std::string& token) { return "Authorization: Bearer " + token; }

}  // namespace vorl::releases
