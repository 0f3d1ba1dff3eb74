/*
 * Turns one Request into an http::Request, runs it and folds the outcome into a Response. A
 * context that has already ended is reported before anything is sent.
 */
#include "githubapp/http.h"

#include "http/client.h"

namespace vorl::githubapp {

std::vector<std::string> APIHeaders() {
  return {"Accept: application/vnd.github+json", "X-GitHub-Api-Version: 2022-11-28", "User-Agent: vorl-cli"};
}

Response Perform(const Request& req) {
  Response res;
  if (req.ctx.Done()) {
    res.error = req.ctx.Err().message();
    return res;
  }
  http::Request r;
  r.method = req.method;
  r.url = req.url;
  r.headers = http::HeaderLines(req.headers);
  if (req.method == "POST") r.body = &req.body;
  r.timeout = req.timeout;
  r.ctx = req.ctx;
  bool tooLong = false;
  r.onBody = [&](std::string_view piece) {
    // The size is tested before appending, so res.body never passes kMaxBody; a body of exactly
    // that size still fits.
    if (res.body.size() + piece.size() > kMaxBody) {
      tooLong = true;
      return false;
    }
    res.body.append(piece);
    return true;
  };
  http::Outcome out = http::Perform(r);
  if (out.ok()) {
    res.status = out.status;
    res.ok = true;
    return res;
  }
  // A partial body must not reach the caller with a failure.
  res.body.clear();
  if (tooLong) {
    res.error = "response body longer than " + std::to_string(kMaxBody) + " bytes";
  } else {
    res.error = out.error;
  }
  return res;
}

}  // namespace vorl::githubapp
