// The HTTP requests of the GitHub App setup: one request (http::Perform) with a
// whole-request time limit, an optional body, peer verification always on,
// no redirects followed, and a cancellation context that ends it early.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/context.h"

namespace vorl::githubapp {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent for POST (possibly empty)
  std::chrono::milliseconds timeout{15000};
  core::Context ctx;  // never ends by default
};

struct Response {
  bool ok = false;    // a response arrived; status and body are valid
  std::string error;  // the transport failure when !ok
  long status = 0;
  std::string body;
};

/// Bodies are kept up to this many bytes; longer ones fail the request.
inline constexpr size_t kMaxBody = 4 << 20;

Response Perform(const Request& req);

/// The headers every GitHub API request carries.
std::vector<std::string> APIHeaders();

}  // namespace vorl::githubapp
