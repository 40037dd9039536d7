/*
 * Runs the CLI's usage command and converts its JSON answer into a usage record. The running and
 * the reading are split, so the reading depends only on the two output texts and the time passed
 * in. Every failure comes back as a message, none with a wait to retry after.
 */
#include "usage/fetch/antigravity.h"

#include <algorithm>

#include "base/json_members.h"
#include "base/unicode.h"
#include "provider/probe.h"
#include "system/time.h"

namespace quorbelin::usage::antigravity {

namespace {

constexpr std::string_view kUnreadable = "Usage could not be read";

// The last line of a program's standard error, without its line end; none when it wrote nothing.
std::optional<std::string> last_line(std::string_view err) {
  // One line end is cut before the search, otherwise the newline found last would be the closing
  // one: "a\nb\r\n" gives "b".
  if (err.empty()) return std::nullopt;
  if (err.ends_with('\n')) {
    err.remove_suffix(1);
    if (err.ends_with('\r')) err.remove_suffix(1);
  }
  if (auto newline = err.rfind('\n'); newline != std::string_view::npos) err.remove_prefix(newline + 1);
  if (err.ends_with('\r')) err.remove_suffix(1);
  return std::string(err);
}

}  // namespace

Fetched from_answer(ProviderUsage base, std::string_view out, std::string_view err, uint64_t now_ms) {
  auto answer = json::parse(unicode::trim(out));
  // Output that is no JSON usually means the program complained elsewhere, so its last standard
  // error line becomes the message.
  if (!answer) return std::unexpected(UsageFailure{last_line(err).value_or(std::string(kUnreadable))});
  const std::string* status = json::text_at(*answer, "status");
  if (!status || *status != "SUCCESS") {
    const std::string* error = json::text_at(*answer, "error");
    return std::unexpected(UsageFailure{error ? *error : std::string(kUnreadable)});
  }
  const Json& groups = json::member(json::member(json::member(*answer, "command"), "data"), "groups");
  if (groups.is_array()) {
    for (const Json& group : groups) {
      const Json& buckets = json::member(group, "buckets");
      if (!buckets.is_array()) continue;
      std::string name = json::text_or(group, "name");
      for (const Json& bucket : buckets) {
        const Json& remaining = json::member(bucket, "remaining_fraction");
        // The bucket tells what is left, the record what is used: 0.25 left gives 75. A missing
        // fraction counts as all left, so 0 used, and the clamp keeps odd fractions such as 1.2
        // from going below 0.
        double fraction = remaining.is_number() ? remaining.get<double>() : 1.0;
        UsageWindow w{name + " · " + json::text_or(bucket, "window"), std::clamp((1.0 - fraction) * 100.0, 0.0, 100.0),
                      std::nullopt};
        if (const std::string* reset = json::text_at(bucket, "reset_time")) w.resets_at = system::time::parse_rfc3339_ms(*reset);
        base.windows.push_back(std::move(w));
      }
    }
  }
  base.updated_at = now_ms;
  return base;
}

Fetched usage(ProviderUsage base) {
  // A half-written JSON object does not parse, so the predicate turns true only once the whole
  // answer has arrived.
  auto probe = provider::probe::probe_until(
      provider::types::AgentKind::Antigravity, {"-p", "/usage", "--output-format", "json"},
      [](std::string_view out) { return json::parse(unicode::trim(out)).has_value(); });
  if (!probe) return std::unexpected(UsageFailure{"Antigravity CLI is not installed"});
  return from_answer(std::move(base), probe->out, probe->err, clock::wall_ms());
}

}  // namespace quorbelin::usage::antigravity
