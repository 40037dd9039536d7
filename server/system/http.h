// The engine's one HTTP client: a blocking request over libcurl with TLS.
//
//   auto reply = http::send({.method = "GET", .url = base + "/models",
//                            .headers = {{"Authorization", "Bearer " + key}}, .limit = 20s});
//   if (!reply) return fail("Could not reach " + base + ": " + reply.error());
//   if (reply->status != 200) ...   // every status comes back as a response, with its headers
//
// A request that cannot be sent or gets no complete reply in time fails with the client's own
// description of what went wrong. The URL and the header names and values are checked before
// anything is sent (a line break in a value would forge another header); `check` tells the reason
// alone, so that a caller that retries can tell a request that can never be built from a service
// that did not answer. Redirects are not followed unless asked, and only http and https are spoken.
// The body always goes to a callback (by default into the response), never to standard output,
// which the helper processes keep for their protocol lines.
//
// A streamed reply may run as long as data keeps coming: such a request sets no `limit`, bounds
// the wait for the reply's head with `head_limit`, reads the body piece by piece with `on_body`,
// and ends a transfer it gives up on with `stop`:
//
//   auto stop = std::make_shared<std::atomic<bool>>(false);
//   http::send({.method = "POST", .url = url, .body = body, .connect_limit = 30s, .head_limit = 600s,
//               .stop = stop, .on_head = [&](const http::Response& head) { ...; return true; },
//               .on_body = [&](std::string_view piece) { return lines.feed(piece, ...); }});
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

struct sockaddr;

namespace quorbelin::system::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response;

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
  // Until the connection is made; zero: libcurl's own default.
  std::chrono::milliseconds connect_limit{0};
  // From the start until the reply's status line and headers have all arrived; zero: no limit.
  // The body that follows has no limit of its own.
  std::chrono::milliseconds head_limit{0};
  // Set from any thread, it ends the transfer soon (within about a second, even while the peer is
  // silent), and `send` fails with "stopped". Checked before the request goes out, too.
  std::shared_ptr<std::atomic<bool>> stop;
  // Called once with the final reply's status and headers, as soon as they are in and before any
  // piece of the body; returning false stops the transfer, which then ends without an error.
  std::function<bool(const Response& head)> on_head;
  // Reaches the service directly, even when the environment names a proxy: for the loopback
  // services the engine starts itself.
  bool direct = false;
  // The proxy to go through in place of the one the environment names (none named here: the
  // environment decides).
  std::string proxy;
  // Asks for a gzip body and hands on_body (or Response::body) the decoded bytes.
  bool gzip = false;
  // The most bytes read from the connection at once, and so the largest piece `on_body` is handed;
  // zero: libcurl's default of 16 KiB. Larger pieces take a large download in fewer reads.
  size_t read_size = 0;
  // Called with the address of every connection before anything is sent on it; returning false
  // refuses the connection, and `send` fails.
  std::function<bool(const sockaddr& peer)> allow_peer;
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

// libcurl's process-wide set-up (OpenSSL's and libssh2's under it), done once; every request runs it
// first. The engine runs it as it opens, on one thread: left to the first request, a detached
// thread could run it while the process is ending and those libraries' exit handlers have torn
// their locks down. Never at load: most helper runs make no request and must not load libcurl.
void init();

// Why the request cannot be sent at all (a URL the client refuses or not http or https, a header
// name that is not a token, a header value with a control character); nullopt when it can. `send`
// fails with the same text.
std::optional<std::string> check(const Request& request);

// "scheme://host:port" of an http or https URL, lower case, the port filled in when the URL leaves
// it out; nullopt for anything else. Two URLs with the same origin reach the same service.
std::optional<std::string> origin(std::string_view url);

// The status with its standard reason phrase, "404 Not Found"; "<unknown status code>" stands for
// a missing phrase (HTTP/2 sends none, so the phrase comes from this table, not the reply).
std::string status_text(long status);

// The URL a redirect's `Location` names, read against the URL that answered; nullopt when it is
// no URL.
std::optional<std::string> resolve(std::string_view base, std::string_view location);

// The moment an HTTP date names ("Wed, 21 Oct 2015 07:28:00 GMT" and the other forms services
// send), in seconds since the Unix epoch; nullopt for text that is no date.
std::optional<int64_t> date(std::string_view text);

}  // namespace quorbelin::system::http
