/*
 * Sends one blocking HTTP request per call through a libcurl handle, next to small helpers for
 * URLs, status phrases and dates. `send` checks the request, sets the options and starts the
 * transfer; libcurl then calls back into a Transfer on the stack of `send`, where the callbacks
 * gather the reply and note why they ended it. Those notes are read before libcurl's result code,
 * because a transfer ended by a callback counts as an error to libcurl. The request is held by
 * reference and its body is not copied, so both must stay unchanged until `send` returns.
 */
#include "system/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace quorbelin::system::http {

namespace {

// A token of RFC 9110: the characters a header name may hold.
bool token(std::string_view name) {
  // The loop below would let an empty name through.
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // The ranges are spelled out because `isalnum` depends on the locale.
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A field value of RFC 9110: no control characters but the horizontal tab (a line break would
// forge another header, a NUL would cut the line short).
bool field_value(std::string_view value) {
  // Read as unsigned, bytes from 0x80 up pass. As signed characters they would be negative, fall
  // below 0x20 and be refused.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// What one `send` shares with its callbacks, which get its address as their user pointer.
// `stopped` turns libcurl's error into a normal reply, while `aborted` and `head_late` each choose
// an error text of their own.
struct Transfer {
  const Request& request;
  CURL* curl = nullptr;
  Response response;
  // On the engine's clock, which a test moves instead of waiting out the head limit.
  clock::Instant started = clock::now();
  bool head_in = false;    // the final reply's head has arrived (and was handed to on_head)
  bool stopped = false;    // a callback asked to end the transfer: not an error
  bool aborted = false;    // `stop` was set
  bool head_late = false;  // `head_limit` passed without a head

  // Hands the final head over once; false when on_head asks to stop.
  bool announce_head() {
    // on_header, on_body and the end of `send` all come through here. The flag is set before
    // on_head runs, so on_head is called at most once.
    if (head_in) return true;
    head_in = true;
    // Filled in first, so that on_head can already read the status.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    if (!request.on_head || request.on_head(response)) return true;
    stopped = true;
    return false;
  }
};

// libcurl takes a return value other than the piece's size as a failure, so success reports the
// full size. The error value ends the transfer with CURLE_WRITE_ERROR, which `send` accepts when
// `stopped` is set.
size_t on_body(char* data, size_t size, size_t count, void* target) {
  auto& t = *static_cast<Transfer*>(target);
  std::string_view piece(data, size * count);
  // on_header has normally handed the head over by now; this keeps the order of head before body
  // in any case.
  if (!t.announce_head()) return CURL_WRITEFUNC_ERROR;
  if (!t.request.on_body) {
    t.response.body.append(piece);
    return piece.size();
  }
  if (t.request.on_body(piece)) return piece.size();
  t.stopped = true;
  return CURL_WRITEFUNC_ERROR;
}

// Whether libcurl goes on to a new request after this head instead of reading its body.
bool followed(const Transfer& t, long status) {
  // Looks for `Location` among the headers gathered so far, so the answer holds only once the
  // whole head is in.
  if (!t.request.follow_redirects) return false;
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
  return t.response.header("location").has_value();
}

// libcurl passes one header line per call, with its line end and without a closing NUL.
size_t on_header(char* data, size_t size, size_t count, void* target) {
  auto& t = *static_cast<Transfer*>(target);
  std::string_view line(data, size * count);
  // A new status line (after a redirect or a 100 Continue) starts a new set of headers.
  if (line.starts_with("HTTP/")) t.response.headers.clear();
  if (line == "\r\n" || line == "\n") {
    // The end of a head: the reply's own, unless it was an interim one or a redirect taken.
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    // An interim status such as 100 is passed over here, and the next status line clears its
    // headers. Returning 0 for a line that is not empty is how a header callback ends the
    // transfer.
    if (status >= 200 && !followed(t, status) && !t.announce_head()) return 0;
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    t.response.headers.emplace_back(std::string(line.substr(0, colon)),
                                    std::string(unicode::trim(line.substr(colon + 1))));
  return line.size();
}

// Opens each connection's socket, once its address passed the caller's check.
curl_socket_t on_open(void* target, curlsocktype, curl_sockaddr* address) {
  // The address is the one about to be connected to, after name resolution, so a redirect to
  // another host is checked as well. After a refusal libcurl may try the host's next address,
  // which comes through here too.
  auto& t = *static_cast<Transfer*>(target);
  if (!t.request.allow_peer(address->addr)) return CURL_SOCKET_BAD;
  // SOCK_CLOEXEC keeps the connection from being inherited by programs the process starts.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Called by libcurl often while data flows and about once a second while the peer is silent:
// where a stop and a late head are noticed. Non-zero ends the transfer.
int on_progress(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(target);
  // Tested before the head limit, so a request that is both stopped and late fails with "stopped".
  if (t.request.stop && t.request.stop->load()) {
    t.aborted = true;
    return 1;
  }
  // With a limit of 300 ms and the clock 1 s past `started`, a missing head ends the transfer.
  // Once `head_in` is set the test no longer applies, however slow the body is.
  if (t.request.head_limit.count() > 0 && !t.head_in && clock::now() - t.started >= t.request.head_limit) {
    t.head_late = true;
    return 1;
  }
  return 0;
}

// Frees the handle and the header list on every way out of `send`. libcurl keeps a pointer to the
// list instead of a copy, so the list has to last as long as the transfer.
struct Easy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    if (handle) curl_easy_cleanup(handle);
  }
};

// Empty for a status that is not listed, which `status_text` replaces with its placeholder. The
// views point at literals and stay valid.
std::string_view reason(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace

void init() {
  static std::once_flag global;
  // A second thread that arrives during the set-up waits here until it is finished.
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> Response::header(std::string_view name) const {
  std::string lower = unicode::lower_ascii(name);
  for (const auto& [n, value] : headers)
    if (unicode::equals_lower_ascii(n, lower)) return value;
  return std::nullopt;
}

std::optional<std::string> check(const Request& request) {
  init();
  CURLU* url = curl_url();
  if (!url) return "could not start an HTTP request";
  std::optional<std::string> problem;
  // The flag lets the parser accept schemes libcurl does not know, so that they reach the test
  // below and the message names the scheme instead of a parse error.
  CURLUcode code = curl_url_set(url, CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* scheme = nullptr;
  if (code != CURLUE_OK) {
    problem = fmt::format("invalid URL: {}", curl_url_strerror(code));
  } else if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    std::string lower = unicode::lower_ascii(scheme);
    if (lower != "http" && lower != "https") problem = fmt::format("unsupported URL scheme `{}`", utf8::make_valid(scheme));
  }
  // curl_free accepts null, so a URL that failed to parse needs no branch. Both are released
  // before the problem is returned.
  curl_free(scheme);
  curl_url_cleanup(url);
  if (problem) return problem;
  for (const auto& [name, value] : request.headers) {
    // The refused name may hold any bytes and is made valid UTF-8 for the message. The next
    // message needs no such step, since a name that passed `token` is plain ASCII; it leaves the
    // value out.
    if (!token(name)) return fmt::format("invalid HTTP header name `{}`", utf8::make_valid(name));
    if (!field_value(value)) return fmt::format("invalid HTTP header value for {}", name);
  }
  return std::nullopt;
}

Result<Response> send(const Request& request) {
  // `check` also runs `init`, which has to come before the handle is created.
  if (auto problem = check(request)) return fail(std::move(*problem));
  if (request.stop && request.stop->load()) return fail("stopped");
  Easy easy;
  if (!easy.handle) return fail("could not start an HTTP request");
  CURL* curl = easy.handle;
  for (const auto& [name, value] : request.headers) {
    // curl drops "Name:" but sends "Name;" as a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // The list copies the text, so `line` may go at the end of each round. The first append
    // creates the list, hence the assignment.
    easy.headers = curl_slist_append(easy.headers, line.c_str());
  }
  Transfer transfer{request, curl};
  // Zeroed, so that a failure for which libcurl writes no detail reads as an empty text below.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirect targets have a list of their own, so a reply cannot lead the request to another
  // scheme.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  // Without this libcurl may use signals for timeouts, which does not work in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, easy.headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  // `*` matches every host, so a proxy from the environment is bypassed. A proxy named in the
  // request is set afterwards and wins over `direct`; its empty list also cancels the exceptions
  // the environment names.
  if (request.direct) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (!request.proxy.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  }
  if (request.read_size > 0) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(request.read_size));
  if (request.gzip) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (request.allow_peer) {
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, on_open);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
  }
  if (request.limit.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
  if (request.connect_limit.count() > 0)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
  // libcurl leaves progress calls off by default, so without the NOPROGRESS line neither a stop
  // nor a late head would be noticed.
  if (request.stop || request.head_limit.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  // An empty POST still needs its body set: otherwise libcurl would ask its read callback for one,
  // which reads standard input by default.
  bool with_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                   request.method == "PATCH";
  if (with_body) {
    // libcurl reads straight from the request's string. The explicit size lets a body with NUL
    // bytes go out whole.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  // Setting a body has turned the request into a POST, so PUT or a GET with a body must have its
  // name put back. HEAD uses NOBODY, since under a mere change of name libcurl would wait for a
  // body that does not come.
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  else if (request.method != "GET" && request.method != "POST")
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  else if (request.method == "GET" && with_body)
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");

  CURLcode code = curl_easy_perform(curl);
  // These two come first because libcurl reports both as the same callback abort, which would not
  // tell them apart.
  if (transfer.aborted) return fail("stopped");
  if (transfer.head_late)
    return fail(fmt::format("Operation timed out after {} milliseconds without a reply head",
                            request.head_limit.count()));
  // The code and the flag must both agree: a write error without `stopped` is a real failure.
  bool ended_by_us = (code == CURLE_WRITE_ERROR || code == CURLE_ABORTED_BY_CALLBACK) && transfer.stopped;
  if (code != CURLE_OK && !ended_by_us) {
    // The buffer holds the specific text, such as the address that refused; the general text of
    // the code is the fallback.
    std::string_view detail = error;
    return fail(detail.empty() ? std::string(curl_easy_strerror(code)) : std::string(detail));
  }
  // A reply without a body (HEAD, 204) is complete once the transfer is.
  if (code == CURLE_OK && !transfer.announce_head()) return std::move(transfer.response);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  // A plain return would copy the member, body included.
  return std::move(transfer.response);
}

std::optional<std::string> origin(std::string_view url) {
  init();
  CURLU* u = curl_url();
  std::string text(url);
  std::optional<std::string> out;
  // Without the flag used in `check`, a scheme libcurl does not know already fails to parse. One
  // it does know, such as ftp, is turned away by the scheme test below.
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    // Null from the start, because the chain below stops at its first failure and the pointers are
    // freed either way.
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string s = unicode::lower_ascii(scheme);
      if (s == "http" || s == "https") out = s + "://" + unicode::lower_ascii(host) + ":" + port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

std::string status_text(long status) {
  std::string_view phrase = reason(status);
  // 404 gives "404 Not Found", 299 gives "299 <unknown status code>".
  return std::to_string(status) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

std::optional<std::string> resolve(std::string_view base, std::string_view location) {
  init();
  CURLU* u = curl_url();
  std::string b(base), l(location);
  std::optional<std::string> out;
  char* whole = nullptr;
  if (curl_url_set(u, CURLUPART_URL, b.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, l.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &whole, 0) == CURLUE_OK)
    out = whole;
  curl_free(whole);
  curl_url_cleanup(u);
  return out;
}

std::optional<int64_t> date(std::string_view text) {
  std::string terminated(text);
  // curl_getdate wants text that ends in a NUL, which a view need not have, and returns -1 for
  // what it cannot read.
  time_t then = curl_getdate(terminated.c_str(), nullptr);
  if (then == -1) return std::nullopt;
  return static_cast<int64_t>(then);
}

}  // namespace quorbelin::system::http
