#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/context.h"

namespace halvex::net {

// Settings of one libcurl-based client (the auth service and release downloads).
struct HttpOptions {
  std::chrono::nanoseconds timeout{0};  // the whole exchange, body included; zero means none
  long maxRedirects = 10;
  bool proxyFromEnv = true;  // HTTPS_PROXY, HTTP_PROXY, NO_PROXY and their lower-case forms
  std::string caFile;        // extra trust roots (tests); empty means the system roots only
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  // Set when the head arrived but reading the body failed (or the sink stopped it).
  std::optional<Error> bodyErr;
};

// Receives the body in pieces as they arrive, on a worker thread. Returning false stops the transfer.
using BodySink = std::function<bool(std::string_view)>;

// One request at a time per call; any number of calls may run at once. A transfer runs on the blocking
// pool and is aborted promptly when its context ends.
class HttpClient {
 public:
  explicit HttpClient(HttpOptions opts);

  // An error only when no answer head arrived (bad URL, connection, TLS, time limit, context ended).
  boost::asio::awaitable<Result<HttpResponse>> Do(ContextPtr ctx, HttpRequest req, BodySink sink = nullptr);

  const HttpOptions& options() const { return opts_; }

 private:
  HttpOptions opts_;
};

}  // namespace halvex::net
