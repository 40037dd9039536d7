// Claude Code's plan usage from the person's Claude subscription: the OAuth credentials Claude Code
// keeps, Anthropic's usage answer, and (at most every six hours) the account's profile for the
// plan's name.
//
// The access token is a secret: it leaves the process only in the "Authorization" header of the
// two requests to Anthropic's API host, which is compiled in (no variable or setting moves it),
// and it never appears in an error text, a log line or an answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "usage/claude.h"
#include "usage/fetch/cache.h"

namespace quorbelin::usage::claude {

// The credentials Claude Code stores: ".credentials.json" in its folder, else what the keychain
// program "security" prints (5 seconds at most). None when neither gives one JSON value; a file
// that exists but does not parse gives none without asking the keychain.
std::optional<Json> credentials();
// The credentials' subscription type, the plan a live report starts from.
std::optional<std::string> stored_plan();
// The subscription type of credentials already read.
std::optional<std::string> plan_of(const Json& credentials);
// Fetches the usage windows and the plan's name.
Fetched usage(ProviderUsage base);

// The windows of a usage answer, in the fixed order of the window table.
std::vector<UsageWindow> windows(const Json& answer);
// The plan's name a profile answer gives: "max 20x", "pro"; none without an organization type.
std::optional<std::string> plan_from_profile(const Json& profile);
// The wait a 429's "retry-after" asks for: its whole seconds, or 300 for anything else (none, an
// HTTP date, other characters).
std::chrono::seconds retry_wait(const std::optional<std::string>& header);

namespace testing {
// Sends the requests to `origin` ("http://127.0.0.1:port") in place of Anthropic's host; empty
// restores it. Exists only in builds with tests.
void set_host(std::string origin);
// Forgets the plan of the last profile request.
void forget_plan();
}  // namespace testing

}  // namespace quorbelin::usage::claude
