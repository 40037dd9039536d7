// The secret scrubber: everything that leaves the engine as log text, a diagnostic export or a chat
// report passes through here first, so that keys, tokens, passwords and private keys never reach a
// file in readable form.
//
// `redact` replaces secret-looking spans of free text by the nine rules of `SECRETS`, in order:
//   1. private-key blocks ("-----BEGIN … PRIVATE KEY-----", PGP's "… PRIVATE KEY BLOCK-----" too, up
//      to the first matching END line, or to the end of the text when none follows) become
//      "[REDACTED PRIVATE KEY]";
//   2. assignments to names ending in api key, secret, token, password, passwd, pwd, access key,
//      private key, secret key, account key or credential(s) keep the name and separator and lose a
//      value of 4+ characters (a quoted value whole, to its closing quote on the same line, also
//      inside text that is itself a JSON string);
//   3. "Bearer", "Basic" or "Token" followed by white space (or "%20") and 16+ token characters;
//   4. user and password inside a URL ("scheme://user:pass@host");
//   5. token shapes of well-known services (Anthropic, OpenAI, GitHub, GitLab, Slack tokens and
//      incoming webhooks, AWS, Google API keys and OAuth tokens, Hugging Face, npm, Stripe,
//      SendGrid, JSON Web Tokens);
//   6. the value of a command-line option named like the names of rule 2 ("--password x");
//   7. client passwords on a command line: MySQL's "-pX" and the password of "-u user:pass";
//   8. the credentials of an Authorization header ("Authorization: Basic …", "Bearer", "Token"),
//      whatever their length;
//   9. values of 4+ characters under the names of rule 2 in percent-encoded JSON
//      ("%22api_key%22%3A%22…").
// Every rule is a hand-written scanner with the leftmost-first, non-overlapping semantics of a
// regular-expression replace-all, and runs in time linear in the text on any input.
//
// Texts are Unicode: limits and counts are in characters, never bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace quorbelin::logging::scrub {

// One rule of the table: its name (for tests and benchmarks) and its pass over a text. A pass
// appends the rewritten text to `out` and returns true, or returns false (leaving `out` untouched)
// when it finds nothing.
struct SecretRule {
  std::string_view name;
  bool (*apply)(std::string_view text, std::string& out);
};

// The rules in the order they are applied.
extern const SecretRule SECRETS[9];

// `text` after every rule of SECRETS.
std::string redact(std::string_view text);

// The first `limit` characters of `text`, followed by "…(+N chars)" with the number of characters
// left out; `text` itself when it has no more than `limit` characters.
std::string cut(std::string_view text, size_t limit);

// Blanks or cleans every string inside `value`: under a secret-looking key (or with `secret` set)
// a string becomes "[REDACTED]"; elsewhere it becomes cut(redact(string), 300). Keys, numbers,
// booleans and null are never changed.
void scrub(Json& value, bool secret = false);

// Whether an object key names a secret: its ASCII letters and digits, lower-cased, are "key",
// "pass" or "auth", or number at least five and end in "apikey", "token", "secret", "password", "passwd",
// "authorization", "cookie", "cookies", "headers", "credential", "credentials", "secretkey",
// "accesskey" or "privatekey".
bool is_secret(std::string_view key);

// Pretty JSON: one member or element per line, two spaces per level, "key": value, "[]" and "{}"
// for empty containers, no newline at the end.
std::string pretty(const Json& value);

}  // namespace quorbelin::logging::scrub
