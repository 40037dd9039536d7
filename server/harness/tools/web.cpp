/*
 * Reads a web page over GET requests and answers with its text or an error sentence. fetch_url
 * loops once per hop: it works out the time left, chooses a direct connection or a proxy, sends,
 * and then follows the redirect or converts the body and returns. Both routes judge addresses with
 * reachable, which rests on is_local: a direct one from a callback while connecting, a proxied one
 * before sending. The time limit and allowed addresses that tests set are process-wide, kept under
 * one mutex.
 */
#include "harness/tools/web.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "system/http.h"

namespace quorbelin::harness::tools::web {
namespace {

using namespace std::chrono_literals;
namespace http = system::http;

constexpr std::chrono::milliseconds whole_call = 30s;
constexpr size_t body_cap = 300'000;
constexpr int redirects_followed = 10;
constexpr size_t chars_in_status_error = 2'000;

struct TestSettings {
  std::mutex mutex;
  std::vector<std::string> allowed;
  std::chrono::milliseconds limit{0};
};

TestSettings& test_settings() {
  static TestSettings settings;
  return settings;
}

std::chrono::milliseconds call_limit() {
  auto& s = test_settings();
  std::lock_guard lock(s.mutex);
  return s.limit.count() > 0 ? s.limit : whole_call;
}

std::optional<std::string> address_text(const sockaddr& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.sa_family == AF_INET) {
    if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text)) return {};
  } else if (address.sa_family == AF_INET6) {
    if (!inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text)) return {};
  } else {
    return {};
  }
  return std::string(text);
}

// Whether fetch_url may connect to this address: a public one, or one a test let through.
bool reachable(const sockaddr& address) {
  // is_local answers false for other families, so without this line they would pass as public.
  if (address.sa_family != AF_INET && address.sa_family != AF_INET6) return false;
  if (!is_local(address)) return true;
  auto text = address_text(address);
  auto& s = test_settings();
  std::lock_guard lock(s.mutex);
  return text && std::ranges::find(s.allowed, *text) != s.allowed.end();
}

bool local_v4(uint32_t a) {
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8)      // "this network", with the unspecified 0.0.0.0
         || in(0x7f000000, 8)   // loopback
         || in(0x0a000000, 8)   // private
         || in(0xac100000, 12)  // private
         || in(0xc0a80000, 16)  // private
         || in(0xa9fe0000, 16)  // link-local, where cloud metadata services answer
         || in(0x64400000, 10);  // shared by carrier-grade NAT, often the provider's own network
}

bool local_v6(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  static constexpr uint8_t zero[16] = {};
  if (std::memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xfe) == 0xfc) return true;                                      // unique-local
  // The two masks keep ten bits in all: febf::1 has 0xbf as its second byte, which masks to 0x80
  // and matches, while fec0::1 keeps 0xc0 and does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;                        // link-local
  // An IPv4 address written as IPv6 (::ffff:a.b.c.d) reaches the IPv4 host.
  if (std::memcmp(b, zero, 10) == 0 && b[10] == 0xff && b[11] == 0xff)
    return local_v4(uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15]);
  return false;
}

// A content type naming HTML; a value with bytes outside visible ASCII (and tab) names nothing.
bool is_html(const std::optional<std::string>& type) {
  if (!type) return false;
  for (unsigned char c : *type)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  // Case counts here, and the word may stand anywhere: application/xhtml+xml matches, text/HTML
  // does not.
  return type->find("html") != std::string::npos;
}

bool redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "host" of "scheme://host:port", brackets of an IPv6 address dropped.
std::string host_of(std::string_view origin) {
  std::string_view rest = origin.substr(origin.find("://") + 3);
  rest = rest.substr(0, rest.rfind(':'));
  if (rest.starts_with('[') && rest.ends_with(']')) rest = rest.substr(1, rest.size() - 2);
  return std::string(rest);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The proxy the environment names for this URL, as libcurl reads the same variables; empty when
// the URL is reached directly.
std::string proxy_for(std::string_view origin) {
  bool https = origin.starts_with("https:");
  std::string proxy = https ? env("https_proxy") : env("http_proxy");
  if (proxy.empty() && https) proxy = env("HTTPS_PROXY");
  if (proxy.empty()) proxy = env("all_proxy");
  if (proxy.empty()) proxy = env("ALL_PROXY");
  if (proxy.empty()) return "";
  std::string skip = env("no_proxy");
  if (skip.empty()) skip = env("NO_PROXY");
  std::string host = unicode::lower_ascii(host_of(origin));
  size_t at = 0;
  while (at <= skip.size()) {
    size_t end = std::min(skip.find(',', at), skip.size());
    std::string entry = unicode::lower_ascii(unicode::trim(std::string_view(skip).substr(at, end - at)));
    at = end + 1;
    if (entry == "*") return "";
    // example.org and .example.org mean the same: the host itself and everything below it.
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry) )) return "";
  }
  return proxy;
}

// Through a proxy the connection goes to the proxy, which may well run on this computer; the
// target's own addresses are checked instead, as this computer resolves them.
bool target_reachable(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return true;  // the proxy resolves it
  // One local address among several is enough to refuse, since the proxy may pick any of them.
  bool ok = true;
  for (addrinfo* a = found; a; a = a->ai_next)
    if (!reachable(*a->ai_addr)) ok = false;
  freeaddrinfo(found);
  return ok;
}

std::string refused(std::string_view url) {
  return fmt::format("{} is on this computer or a private network, which fetch_url does not reach", url);
}

// Replaces in one pass and does not look at its own output again. `from` must not be empty: the
// search would then stand still and never end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(text.substr(at, hit - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

bool is_local(const sockaddr& address) {
  if (address.sa_family == AF_INET)
    return local_v4(ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr));
  if (address.sa_family == AF_INET6) return local_v6(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  return false;
}

// Takes numeric forms and looks nothing up: localhost and the short 127.1 both give false.
bool is_local(std::string_view address) {
  std::string text(address);
  if (text.starts_with('[') && text.ends_with(']')) text = text.substr(1, text.size() - 2);
  sockaddr_in v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return is_local(reinterpret_cast<const sockaddr&>(v4));
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return is_local(reinterpret_cast<const sockaddr&>(v6));
  }
  return false;
}

// Works in three passes: cut the tags, decode the references, tidy the lines. Decoding comes after
// the cutting, so that an escaped less-than sign is kept as text instead of opening a tag.
std::string html_to_text(std::string_view html) {
  // Tag names match in any case; kept text comes from the original.
  const std::string lower = unicode::lower_ascii(html);
  const std::string_view low = lower;
  const size_t n = html.size();
  // Gives the place just after the next `end`, or the end of the page when there is none, so an
  // unclosed script or tag swallows the rest.
  auto past = [&](std::string_view end, size_t from) {
    size_t at = low.find(end, from);
    return at == std::string_view::npos ? n : at + end.size();
  };
  // Matched as bare beginnings, so p also catches pre, and h catches html, head, header and hr as
  // well as h1 to h6.
  static constexpr std::string_view line_tags[] = {"<p", "<br", "<div", "<li", "<h", "<tr", "</p", "</div", "</li"};
  std::string out;
  for (size_t i = 0; i < n;) {
    std::string_view rest = low.substr(i);
    if (rest.starts_with("<script")) {
      i = past("</script>", i);
    } else if (rest.starts_with("<style")) {
      i = past("</style>", i);
    } else if (rest.starts_with('<')) {
      if (std::ranges::any_of(line_tags, [&](std::string_view t) { return rest.starts_with(t); })) out += '\n';
      i = past(">", i);
    } else {
      size_t next = std::min(html.find('<', i), n);
      out.append(html.substr(i, next - i));
      i = next;
    }
  }
  // In this order, so that a reference escaped twice is decoded once.
  static constexpr std::pair<std::string_view, std::string_view> references[] = {
      {"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : references) out = replace_all(out, from, to);

  std::string text;
  bool last_empty = true;  // nothing kept yet: blank lines at the start go
  bool first = true;
  std::string_view all = out;
  // Runs once more after a final newline, for the empty piece behind it, which is how a text may
  // end in one line break. "a\n\n\n" gives "a\n": the first empty line adds the break and the
  // others are skipped.
  for (size_t at = 0; at <= all.size();) {
    size_t end = std::min(all.find('\n', at), all.size());
    std::string_view line = unicode::trim(all.substr(at, end - at));
    at = end + 1;
    if (line.empty() && last_empty) continue;
    if (!first) text += '\n';
    text.append(line);
    first = false;
    last_empty = line.empty();
  }
  return text;
}

Result<std::string> fetch_url(const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return fail("Only http and https URLs can be fetched");
  // Set once for the whole chain, so slow redirects cannot add up beyond the limit.
  const clock::Instant deadline = clock::now() + call_limit();
  std::string hop = url;
  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0)
      return fail(fmt::format("{}: Operation timed out after {} milliseconds", url, call_limit().count()));
    bool head_in = false;
    bool redirected = false;
    bool blocked = false;
    std::string body;
    http::Request request{.method = "GET", .url = hop, .headers = {{"User-Agent", "Quorbelin"}}, .limit = left};
    request.gzip = true;
    request.on_head = [&](const http::Response& head) {
      head_in = true;
      // Without a Location header the reply counts as the final answer and ends as a status error.
      redirected = redirect_status(head.status) && head.header("location").has_value();
      return !redirected;
    };
    // Counted after decoding, so that a small compressed body cannot fill the memory.
    request.on_body = [&](std::string_view piece) {
      // The body never grows beyond the cap, so the subtraction cannot wrap: at 299,990 bytes a
      // piece of 16,000 adds ten. Returning false then ends the reading, and the cut body is still
      // used as the page.
      body.append(piece.substr(0, body_cap - body.size()));
      return body.size() < body_cap;
    };
    if (auto origin = http::origin(hop)) {
      std::string proxy = proxy_for(*origin);
      if (proxy.empty()) {
        request.direct = true;
        // The comma expression notes the refusal and yields false; the note later tells a refused
        // address from other connection failures.
        request.allow_peer = [&](const sockaddr& address) { return reachable(address) || (blocked = true, false); };
      } else {
        if (!target_reachable(host_of(*origin))) return fail(refused(hop));
        request.proxy = proxy;
      }
    }
    auto reply = http::send(request);
    // Has to come before the general failure below, which would hide the reason. It names the hop,
    // which after a redirect is not the URL that was asked for.
    if (!reply && blocked) return fail(refused(hop));
    if (!reply) return fail(head_in ? reply.error() : fmt::format("{}: {}", url, reply.error()));
    if (redirected) {
      if (redirects == redirects_followed)
        return fail(fmt::format("{}: Maximum ({}) redirects followed", url, redirects_followed));
      auto next = http::resolve(hop, *reply->header("location"));
      if (!next) return fail(fmt::format("{}: the redirect to {} is no URL", url, utf8::make_valid(*reply->header("location"))));
      hop = std::move(*next);
      continue;
    }
    // The cap may cut a character in half, and the stray bytes become U+FFFD here.
    std::string text = utf8::make_valid(body);
    if (is_html(reply->header("content-type"))) text = html_to_text(text);
    if (reply->status >= 200 && reply->status <= 299) return text;
    return fail(fmt::format("{} answered {}\n\n{}", url, http::status_text(reply->status),
                            unicode::first_chars(text, chars_in_status_error)));
  }
}

namespace testing {
// Replaces the list instead of adding to it.
void allow(std::vector<std::string> addresses) {
  auto& s = test_settings();
  std::lock_guard lock(s.mutex);
  s.allowed = std::move(addresses);
}
void limit(std::chrono::milliseconds limit) {
  auto& s = test_settings();
  std::lock_guard lock(s.mutex);
  s.limit = limit;
}
}  // namespace testing

}  // namespace quorbelin::harness::tools::web
