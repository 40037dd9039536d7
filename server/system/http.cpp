#include "system/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>

#include "base/unicode.h"

namespace quorbelin::system::http {

namespace {

// A token of RFC 9110: the characters a header name may hold.
bool token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool field_value(std::string_view value) {
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

struct Transfer {
  const Request& request;
  Response response;
  bool stopped = false;
};

size_t on_body(char* data, size_t size, size_t count, void* target) {
  auto& t = *static_cast<Transfer*>(target);
  std::string_view piece(data, size * count);
  if (!t.request.on_body) {
    t.response.body.append(piece);
    return piece.size();
  }
  if (t.request.on_body(piece)) return piece.size();
  t.stopped = true;
  return CURL_WRITEFUNC_ERROR;
}

size_t on_header(char* data, size_t size, size_t count, void* target) {
  auto& t = *static_cast<Transfer*>(target);
  std::string_view line(data, size * count);
  // A new status line (after a redirect or a 100 Continue) starts a new set of headers.
  if (line.starts_with("HTTP/")) t.response.headers.clear();
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    t.response.headers.emplace_back(std::string(line.substr(0, colon)),
                                    std::string(unicode::trim(line.substr(colon + 1))));
  return line.size();
}

struct Easy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    if (handle) curl_easy_cleanup(handle);
  }
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  std::string lower = unicode::lower_ascii(name);
  for (const auto& [n, value] : headers)
    if (unicode::equals_lower_ascii(n, lower)) return value;
  return std::nullopt;
}

Result<Response> send(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (!token(name)) return fail(fmt::format("invalid HTTP header name `{}`", name));
    if (!field_value(value)) return fail(fmt::format("invalid HTTP header value for {}", name));
  }
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Easy easy;
  if (!easy.handle) return fail("could not start an HTTP request");
  CURL* curl = easy.handle;
  for (const auto& [name, value] : request.headers) {
    // curl drops "Name:" but sends "Name;" as a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    easy.headers = curl_slist_append(easy.headers, line.c_str());
  }
  Transfer transfer{request, {}, false};
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, easy.headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  if (request.limit.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
  bool with_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                   request.method == "PATCH";
  if (with_body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  else if (request.method != "GET" && request.method != "POST")
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  else if (request.method == "GET" && with_body)
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");

  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.stopped)) {
    std::string_view detail = error;
    return fail(detail.empty() ? std::string(curl_easy_strerror(code)) : std::string(detail));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

std::optional<std::string> origin(std::string_view url) {
  CURLU* u = curl_url();
  std::string text(url);
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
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

}  // namespace quorbelin::system::http
