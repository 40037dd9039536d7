/*
 * Reads Claude Code's stored sign-in, asks the usage service for the plan windows with its token,
 * and completes the record with the plan's name. The sign-in comes from a file or else from the
 * keychain, and its stored plan name stands unless the profile request gives a better one. The
 * profile answer is shared by the whole process behind its own lock. Failures return as messages,
 * and only a rate-limit reply adds a wait, which the cache turns into a back-off.
 */
#include "usage/fetch/claude.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "base/json_members.h"
#include "base/unicode.h"
#include "provider/claude/config.h"
#include "system/fs.h"
#include "system/host.h"
#include "system/http.h"
#include "system/time.h"

namespace quorbelin::usage::claude {

using namespace std::chrono_literals;
namespace http = system::http;

namespace {

constexpr std::string_view kHost = "https://api.anthropic.com";
constexpr auto kRequestLimit = 10s;
// The keychain program is asked on a turn's behalf too; a hanging one must not hold it up long.
constexpr auto kKeychainLimit = 5s;
constexpr auto kPlanKept = 6h;
constexpr std::chrono::seconds kDefaultWait{300};
// A wait longer than this is no wait a person would sit out; it also keeps the instants finite.
constexpr uint64_t kLongestWait = 100ull * 365 * 24 * 3600;

#ifdef QUORBELIN_USAGE_HOST_OVERRIDE
std::mutex host_mutex;
std::string host_override;
#endif

// Returns a copy, so the text stays valid after the lock is released and the override changes.
std::string host() {
#ifdef QUORBELIN_USAGE_HOST_OVERRIDE
  std::lock_guard lock(host_mutex);
  if (!host_override.empty()) return host_override;
#endif
  return std::string(kHost);
}

// The plan of the last profile request and when it was made; reused for six hours, also when the
// request brought no plan. Its lock is held across the request, so a second fetch waits for the
// first one's answer instead of asking again.
struct LivePlan {
  std::mutex mutex;
  // The outer optional is empty until a first request was made; an inner empty one means a request
  // was made and gave no plan.
  std::optional<std::pair<clock::Instant, std::optional<std::string>>> pair;
};
LivePlan LIVE_PLAN;

// "Couldn't load usage: ..." with anything that could carry the token taken out.
std::string load_error(std::string_view reason, std::string_view token) {
  std::string text(reason);
  // An empty token would be found at every position, and the loop would never end.
  if (!token.empty())
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at))
      text.replace(at, token.size(), "[redacted]");
  return fmt::format("Couldn't load usage: {}", text);
}

// Accepts digits only, over the whole text: "12" gives 12, "+12" does so only with `allow_plus`,
// and "12s", an empty text or a number beyond 64 bits gives none.
std::optional<uint64_t> parse_unsigned(std::string_view text, bool allow_plus) {
  if (allow_plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Redirects are not followed, so the token goes to this host alone; both callers then treat a 3xx
// reply as a failure.
http::Request request(std::string_view path, const std::string& token) {
  return {.method = "GET",
          .url = host() + std::string(path),
          .headers = {{"Authorization", "Bearer " + token}, {"anthropic-beta", "oauth-2025-04-20"}},
          .limit = kRequestLimit,
          .follow_redirects = false};
}

// Any failure simply gives no plan, so a profile that cannot be read never spoils usage figures
// already fetched.
std::optional<std::string> profile_plan(const std::string& token) {
  auto reply = http::send(request("/api/oauth/profile", token));
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  auto body = json::parse(reply->body);
  if (!body) return std::nullopt;
  return plan_from_profile(*body);
}

}  // namespace

// The keychain is asked only when the file gives no text. A file that is there but holds no valid
// JSON ends the search with none. The call may block for as long as the keychain limit.
std::optional<Json> credentials() {
  std::optional<std::string> text;
  if (auto folder = provider::claude::config::home()) text = system::fs::detail::read_utf8(*folder / ".credentials.json");
  if (!text) {
    auto command = system::host::host_command("security")
                       .append({"find-generic-password", "-s", "Claude Code-credentials", "-w"});
    auto out = system::process::run(command, {.timeout = kKeychainLimit, .max_output = 1 << 20});
    if (!out || out->timed_out || !out->status.success()) return std::nullopt;
    text = out->out_text();
  }
  auto value = json::parse(unicode::trim(*text));
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> plan_of(const Json& credentials) {
  return json::optional_text(json::member(credentials, "claudeAiOauth"), "subscriptionType");
}

// Makes no web request, which suits its use as the plan source for a first live report.
std::optional<std::string> stored_plan() {
  auto found = credentials();
  return found ? plan_of(*found) : std::nullopt;
}

// Unlike the live event, this answer already gives utilization as a percentage and the reset as a
// date text, so nothing is multiplied here.
std::vector<UsageWindow> windows(const Json& answer) {
  std::vector<UsageWindow> out;
  for (const auto& [key, label] : kWindows) {
    const Json& window = json::member(answer, key);
    const Json& utilization = json::member(window, "utilization");
    if (!utilization.is_number()) continue;
    UsageWindow w{label, utilization.get<double>(), std::nullopt};
    if (const std::string* resets = json::text_at(window, "resets_at")) w.resets_at = system::time::parse_rfc3339_ms(*resets);
    out.push_back(std::move(w));
  }
  return out;
}

// Builds a short name from the type and the tier's last part: "claude_max" with a tier ending in
// "_20x" gives "max 20x". A tier whose last part is not a number followed by "x" adds nothing, and
// without a type there is no name at all.
std::optional<std::string> plan_from_profile(const Json& profile) {
  const Json& organization = json::member(profile, "organization");
  const std::string* type = json::text_at(organization, "organization_type");
  if (!type) return std::nullopt;
  std::string_view name = *type;
  while (name.starts_with("claude_")) name.remove_prefix(7);
  std::string plan(name);
  if (const std::string* tier = json::text_at(organization, "rate_limit_tier")) {
    std::string_view last = *tier;
    if (auto cut = last.rfind('_'); cut != std::string_view::npos) last.remove_prefix(cut + 1);
    if (last.size() > 1 && last.ends_with('x')) {
      auto number = parse_unsigned(last.substr(0, last.size() - 1), true);
      // The number is only checked for its range; the text itself is what gets appended.
      if (number && *number <= UINT32_MAX) plan += fmt::format(" {}", last);
    }
  }
  return plan;
}

// Reads the header as whole seconds: " 120 " gives 120. A missing header, unprintable characters
// or a date form gives the default of 300. A 0 passes through here and is raised to the minimum by
// the cache.
std::chrono::seconds retry_wait(const std::optional<std::string>& header) {
  if (!header) return kDefaultWait;
  for (unsigned char c : *header)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return kDefaultWait;
  auto seconds = parse_unsigned(unicode::trim(*header), true);
  if (!seconds) return kDefaultWait;
  return std::chrono::seconds(std::min(*seconds, kLongestWait));
}

Fetched usage(ProviderUsage base) {
  constexpr std::string_view kNotSignedIn = "Not signed in with a Claude subscription";
  auto found = credentials();
  if (!found) return std::unexpected(UsageFailure{std::string(kNotSignedIn)});
  const Json& oauth = json::member(*found, "claudeAiOauth");
  const std::string* token_text = json::text_at(oauth, "accessToken");
  if (!token_text) return std::unexpected(UsageFailure{std::string(kNotSignedIn)});
  const std::string token = *token_text;

  const Json& expires = json::member(oauth, "expiresAt");
  // The expiry is in milliseconds, like the wall clock. When it is missing or no unsigned number,
  // the request is tried anyway and the service decides.
  if (expires.is_number_unsigned() && clock::wall_ms() > expires.get<uint64_t>())
    return std::unexpected(UsageFailure{"Sign-in expired — run `claude` to refresh it"});
  // Set before the requests as the fallback name, in case the profile gives none.
  base.plan = plan_of(*found);

  auto reply = http::send(request("/api/oauth/usage", token));
  if (!reply) return std::unexpected(UsageFailure{load_error(reply.error(), token)});
  if (reply->status == 429) {
    auto wait = retry_wait(reply->header("retry-after"));
    // Rounds up to whole minutes, so the text never promises too early a retry: 61 s gives 2, 300
    // s gives 5, and 0 still gives 1.
    auto minutes = std::max<int64_t>(1, (wait.count() + 59) / 60);
    return std::unexpected(UsageFailure{
        fmt::format("Anthropic is rate-limiting usage checks; trying again in about {} min", minutes), wait});
  }
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(UsageFailure{fmt::format("Couldn't load usage (HTTP {})", reply->status)});
  auto body = json::parse(reply->body);
  // The parser's message may quote the reply, so it goes through the same token removal as a
  // transport error.
  if (!body) return std::unexpected(UsageFailure{load_error(body.error(), token)});
  base.windows = windows(*body);
  base.updated_at = clock::wall_ms();

  std::optional<std::string> plan;
  {
    std::lock_guard lock(LIVE_PLAN.mutex);
    if (LIVE_PLAN.pair && clock::now() - LIVE_PLAN.pair->first < kPlanKept) {
      plan = LIVE_PLAN.pair->second;
    } else {
      plan = profile_plan(token);
      // The time is taken after the request, and an empty result is stored too, so a failing
      // profile request is not repeated with each usage check.
      LIVE_PLAN.pair.emplace(clock::now(), plan);
    }
  }
  if (plan) base.plan = std::move(plan);
  return base;
}

namespace testing {
#ifdef QUORBELIN_USAGE_HOST_OVERRIDE
// An empty origin brings the built-in host back.
void set_host(std::string origin) {
  std::lock_guard lock(host_mutex);
  host_override = std::move(origin);
}
#endif
// The kept plan outlives any single cache object, so a test clears it to make the next fetch ask
// for the profile again.
void forget_plan() {
  std::lock_guard lock(LIVE_PLAN.mutex);
  LIVE_PLAN.pair.reset();
}
}  // namespace testing

}  // namespace quorbelin::usage::claude
