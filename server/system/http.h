// The engine's one HTTP client: a blocking request over libcurl with TLS.
//
//   auto reply = http::send({.method = "GET", .url = base + "/models",
//                            .headers = {{"Authorization", "Bearer " + key}}, .limit = 20s});
//   if (!reply) return fail("Could not reach " + base + ": " + reply.error());
//   if (reply->status != 200) ...   // every status comes back as a response, with its headers
//
// A request that cannot be sent or gets no complete reply in time fails with the client's own
// description of what went wrong. Header names and values are checked before anything is sent (a
// line break in a value would forge another header). Redirects are not followed unless asked, and
// only http and https are spoken. The body always goes to a callback (by default into the
// response), never to standard output, which the helper processes keep for their protocol lines.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quorbelin::system::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order; a header with an empty value is sent empty.
  Headers headers;
  // Sent when not empty (or always for POST, PUT and PATCH).
  std::string body;
  // The whole exchange, from connecting to the last byte of the body; zero: no limit.
  std::chrono::milliseconds limit{0};
  bool follow_redirects = false;
  // Each piece of the body as it arrives; returning false stops the transfer, which then ends
  // without an error. Unset: the body is collected into Response::body.
  std::function<bool(std::string_view)> on_body;
};

struct Response {
  long status = 0;
  // In the order they came, names as the service wrote them.
  Headers headers;
  std::string body;
  // The first value of a header, its name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

Result<Response> send(const Request& request);

// "scheme://host:port" of an http or https URL, lower case, the port filled in when the URL leaves
// it out; nullopt for anything else. Two URLs with the same origin reach the same service.
std::optional<std::string> origin(std::string_view url);

}  // namespace quorbelin::system::http
