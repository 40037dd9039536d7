// The bridge's HTTP access to its server: one exchange of the engine's HTTP client per call,
// replies of every status handed back as replies, and the one way of judging them (`read`).
#include <string>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "provider/members.h"
#include "provider/opencode/bridge/bridge.h"
#include "system/http.h"

namespace quorbelin::provider::opencode::bridge {

namespace {

bool success(long status) { return status >= 200 && status <= 299; }

// A body that came where JSON was expected, shortened to its first line for a message.
std::string first_line(std::string_view body) {
  std::string_view line = body.substr(0, body.find('\n'));
  line = unicode::trim(line);
  constexpr size_t kMax = 300;
  if (line.size() <= kMax) return std::string(line);
  return std::string(utf8::cut(line, kMax)) + "…";
}

}  // namespace

Result<Json> read(std::string_view label, const Exchange& exchange) {
  if (exchange.failure)
    return fail("OpenCode request " + std::string(label) + " failed: " + *exchange.failure);
  auto parsed = json::parse(exchange.body);
  bool blank = unicode::trim(exchange.body).empty();
  if (success(exchange.status)) {
    if (parsed) return std::move(*parsed);
    if (blank) return Json();
    return fail("OpenCode refused " + std::string(label) + " (" + system::http::status_text(exchange.status) +
                "): " + first_line(exchange.body));
  }
  std::string detail = exchange.body;
  if (parsed)
    if (const std::string* message = members::text_at(*parsed, "message")) detail = *message;
  return fail("OpenCode refused " + std::string(label) + " (" + system::http::status_text(exchange.status) + "): " +
              utf8::make_valid(detail));
}

std::string segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (rest == 2) n |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string make_password() {
  std::string password;
  for (int i = 0; i < 2; ++i)
    for (char c : uuid::v4())
      if (c != '-') password += c;
  return password;
}

Api Api::make(std::string_view address, std::string_view password, std::chrono::milliseconds limit) {
  Api api;
  api.base_url = std::string(address);
  while (api.base_url.ends_with('/')) api.base_url.pop_back();
  api.authorization = "Basic " + base64("opencode:" + std::string(password));
  api.limit = limit;
  return api;
}

Exchange Api::exchange(std::string_view method, std::string_view path, const Json* body) const {
  system::http::Request request{.method = std::string(method),
                                .url = base_url + std::string(path),
                                .headers = {{"Authorization", authorization}},
                                .limit = limit,
                                .direct = true};  // the server is on the loopback address: no proxy
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::write(json::sorted(*body));
  }
  Exchange out;
  auto reply = system::http::send(request);
  if (!reply) {
    out.failure = std::move(reply.error());
    return out;
  }
  out.status = reply->status;
  out.body = std::move(reply->body);
  return out;
}

Result<Json> Api::send(std::string_view method, std::string_view path, const Json* body) const {
  return read(path, exchange(method, path, body));
}

Result<Json> Api::get(std::string_view path) const { return send("GET", path, nullptr); }

Result<Json> Api::post(std::string_view path, const Json& body) const { return send("POST", path, &body); }

}  // namespace quorbelin::provider::opencode::bridge
