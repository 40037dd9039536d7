#include "logging/core/scrub.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/record.h"
#include "base/utf8.h"
#include "base/unicode.h"

namespace quorbelin::logging::scrub {

using unicode::boundary_before_ascii;
using unicode::decode;
using unicode::is_space;
using unicode::is_space_ascii;
using unicode::is_word_ascii;
using unicode::skip_space;

namespace {

constexpr size_t npos = std::string_view::npos;

// A set of ASCII bytes, built at compile time from a list of ranges and single characters.
using ByteSet = std::array<bool, 256>;

constexpr ByteSet bytes(std::string_view singles, std::string_view ranges = {}) {
  ByteSet set{};
  for (char c : singles) set[static_cast<unsigned char>(c)] = true;
  for (size_t i = 0; i + 1 < ranges.size(); i += 2)
    for (int c = static_cast<unsigned char>(ranges[i]); c <= static_cast<unsigned char>(ranges[i + 1]); ++c)
      set[c] = true;
  return set;
}

constexpr ByteSet kAlnum = bytes("", "azAZ09");
constexpr ByteSet kNameChars = bytes("_.-", "azAZ09");       // names in assignments
constexpr ByteSet kTokenChars = bytes("._~+/=-", "azAZ09");  // authorization tokens
constexpr ByteSet kSchemeChars = bytes("+.-", "az09");       // URL schemes after the first letter
constexpr ByteSet kUserStops = bytes(":/@");                 // besides white space
constexpr ByteSet kPasswordStops = bytes("@/");
constexpr ByteSet kValueStops = bytes("\"',;");
constexpr ByteSet kDashed = bytes("_-", "azAZ09");      // [A-Za-z0-9_-]
constexpr ByteSet kUnderscored = bytes("_", "azAZ09");  // [A-Za-z0-9_]
constexpr ByteSet kHyphened = bytes("-", "azAZ09");     // [A-Za-z0-9-]
constexpr ByteSet kUpperDigits = bytes("", "AZ09");
constexpr ByteSet kTokenStarts = bytes("sgxAhnreyS");
constexpr ByteSet kWebhookChars = bytes("/_-", "azAZ09");  // [A-Za-z0-9/_-]

bool in(const ByteSet& set, char c) {
  return set[static_cast<unsigned char>(c)];
}

bool one_of(char c, std::string_view set) {
  return set.find(c) != std::string_view::npos;
}

bool starts_with_at(std::string_view t, size_t i, std::string_view prefix) {
  return i <= t.size() && t.size() - i >= prefix.size() && t.compare(i, prefix.size(), prefix) == 0;
}

// Whether text[i] starts the text or follows white space.
bool after_space(std::string_view t, size_t i) {
  if (i == 0) return true;
  unsigned char p = static_cast<unsigned char>(t[i - 1]);
  return p < 0x80 ? is_space_ascii(p) : is_space(unicode::decode_before(t, i));
}

// The length in bytes of the character at text[i] (1 for an invalid byte).
size_t char_length(std::string_view text, size_t i) {
  size_t n = utf8::sequence_length(text, i);
  return n ? n : 1;
}

// The end of the run at text[i] of characters that are neither white space nor in `stops`, and the
// number of characters in it.
size_t run_until(std::string_view t, size_t i, const ByteSet& stops, size_t* chars = nullptr) {
  size_t count = 0;
  while (i < t.size()) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      if (is_space_ascii(c) || stops[c]) break;
      ++i;
    } else {
      size_t n;
      if (is_space(decode(t, i, n))) break;
      i += n;
    }
    ++count;
  }
  if (chars) *chars = count;
  return i;
}

size_t run_of(std::string_view t, size_t i, const ByteSet& set) {
  while (i < t.size() && in(set, t[i])) ++i;
  return i;
}

// Collects the replacements of one rule, left to right, and builds the new text only when there
// is at least one.
class Rewriter {
 public:
  Rewriter(std::string_view text, std::string& out) : text_(text), out_(out) {}

  void replace(size_t from, size_t to, std::string_view with) {
    if (!any_) out_.reserve(text_.size());
    any_ = true;
    out_.append(text_.substr(done_, from - done_));
    out_.append(with);
    done_ = to;
  }

  bool finish() {
    if (any_) out_.append(text_.substr(done_));
    return any_;
  }

 private:
  std::string_view text_;
  std::string& out_;
  size_t done_ = 0;
  bool any_ = false;
};

// A replacement of text[from, to) found by a rule; `to` is 0 when there is none.
struct Match {
  size_t from = 0, to = 0;
  std::string_view with;
};

// A rule whose matches can start at any position: `at(i)` gives the match that starts at i, if any.
template <class At>
bool each_position(std::string_view t, std::string& out, At at) {
  Rewriter w(t, out);
  for (size_t i = 0; i < t.size();) {
    Match m = at(i);
    if (!m.to) {
      ++i;
      continue;
    }
    w.replace(m.from, m.to, m.with);
    i = m.to;
  }
  return w.finish();
}

// A rule whose matches start inside a maximal run of `set` and whose first part always takes the
// whole run: `at(first, end)` gives the match of the run [first, end), if any.
template <class At>
bool each_run(std::string_view t, std::string& out, const ByteSet& set, At at) {
  Rewriter w(t, out);
  for (size_t i = 0; i < t.size();) {
    if (!in(set, t[i])) {
      ++i;
      continue;
    }
    size_t first = i;
    i = run_of(t, i, set);
    Match m = at(first, i);
    if (!m.to) continue;
    w.replace(m.from, m.to, m.with);
    i = m.to;
  }
  return w.finish();
}

// ---- rule 1: private-key blocks --------------------------------------------------------------

// A boundary line whose label starts at `label`: capitals and spaces ending in "PRIVATE KEY" (or
// "PRIVATE KEY BLOCK", as PGP writes it), then "-----". Gives the end of the line, or npos; `skip`
// is where a later line can start at the earliest.
size_t key_line(std::string_view t, size_t label, size_t& skip) {
  size_t end = label;
  while (end < t.size() && ((t[end] >= 'A' && t[end] <= 'Z') || t[end] == ' ')) ++end;
  skip = end;
  std::string_view name = t.substr(label, end - label);
  if (!name.ends_with("PRIVATE KEY") && !name.ends_with("PRIVATE KEY BLOCK")) return npos;
  if (!starts_with_at(t, end, "-----")) return npos;
  return end + 5;
}

bool private_keys(std::string_view t, std::string& out) {
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ";
  Rewriter w(t, out);
  size_t pos = 0;
  while ((pos = t.find(kBegin, pos)) != npos) {
    size_t skip;
    size_t body = key_line(t, pos + kBegin.size(), skip);
    if (body == npos) {
      pos = skip;
      continue;
    }
    size_t end = t.size();  // no END line: the block runs to the end of the text
    for (size_t q = body; (q = t.find(kEnd, q)) != npos; q = skip) {
      size_t e = key_line(t, q + kEnd.size(), skip);
      if (e != npos) {
        end = e;
        break;
      }
    }
    w.replace(pos, end, "[REDACTED PRIVATE KEY]");
    pos = end;
  }
  return w.finish();
}

// ---- rule 2: named secrets in assignments ----------------------------------------------------

constexpr std::string_view kSecretNames[] = {
    "apikey",      "api_key",     "api-key",     "secret",      "token",      "password",
    "passwd",      "pwd",         "accesskey",   "access_key",  "access-key", "privatekey",
    "private_key", "private-key", "secretkey",   "secret_key",  "secret-key", "accountkey",
    "account_key", "account-key", "credential",  "credentials",
};

// The length of the secret name that `name` ends with, or 0.
size_t secret_name_suffix(std::string_view name) {
  char last = static_cast<char>(name.back() | 0x20);
  if (!one_of(last, "ytndls")) return 0;
  for (std::string_view k : kSecretNames)
    if (k.back() == last && name.size() >= k.size() && unicode::equals_lower_ascii(name.substr(name.size() - k.size()), k))
      return k.size();
  return 0;
}

// Whether a word boundary lies at some position in [first, last] of a run of name characters.
bool boundary_within(std::string_view t, size_t first, size_t last) {
  if (boundary_before_ascii(t, first)) return true;
  for (size_t s = first + 1; s <= last; ++s)
    if (is_word_ascii(static_cast<unsigned char>(t[s - 1])) !=
        is_word_ascii(static_cast<unsigned char>(t[s])))
      return true;
  return false;
}

// A value in quotes that starts at text[p] (after the opening quote q): characters other than a
// line feed, q and a backslash, or a backslash and the character it escapes; at least four of
// them, then q. Gives the end of the value, or npos.
size_t quoted_value(std::string_view t, size_t p, char q) {
  size_t n = t.size(), count = 0;
  while (p < n && t[p] != '\n' && t[p] != q) {
    if (t[p] == '\\') {
      if (p + 1 >= n || t[p + 1] == '\n') break;
      p += 1 + char_length(t, p + 1);
    } else {
      p += char_length(t, p);
    }
    ++count;
  }
  return p < n && t[p] == q && count >= 4 ? p : npos;
}

// The same inside text that is itself a JSON string (`\"password\":\"…\"`): at least four
// characters other than a line feed, q and a backslash, then a backslash and q.
size_t escaped_quoted_value(std::string_view t, size_t p, char q) {
  size_t n = t.size(), count = 0;
  while (p < n && t[p] != '\n' && t[p] != q && t[p] != '\\') p += char_length(t, p), ++count;
  return p + 1 < n && t[p] == '\\' && t[p + 1] == q && count >= 4 ? p : npos;
}

// A match starts at a word boundary inside a run of name characters and its name always runs to the
// end of that run (the separator cannot continue a name), so each run is tested once. A value in
// quotes goes whole, spaces included, when its closing quote follows on the same line.
bool assignments(std::string_view t, std::string& out) {
  return each_run(t, out, kNameChars, [&](size_t first, size_t end) -> Match {
    size_t n = t.size();
    size_t name = secret_name_suffix(t.substr(first, end - first));
    if (!name || !boundary_within(t, first, end - name)) return {};
    size_t p = end;
    if (p < n && t[p] == '\\') ++p;
    if (p < n && t[p] == '"') ++p;
    p = skip_space(t, p);
    if (p >= n || (t[p] != ':' && t[p] != '=')) return {};
    p = skip_space(t, p + 1);
    if (p < n && (t[p] == '"' || t[p] == '\'')) {
      if (size_t e = quoted_value(t, p + 1, t[p]); e != npos) return {p + 1, e, "[REDACTED]"};
    } else if (p + 1 < n && t[p] == '\\' && (t[p + 1] == '"' || t[p + 1] == '\'')) {
      if (size_t e = escaped_quoted_value(t, p + 2, t[p + 1]); e != npos) return {p + 2, e, "[REDACTED]"};
    }
    if (p < n && (t[p] == '"' || t[p] == '\'')) ++p;
    size_t chars;
    size_t value_end = run_until(t, p, kValueStops, &chars);
    if (chars < 4) return {};
    return {p, value_end, "[REDACTED]"};
  });
}

// ---- rule 3: authorization schemes -----------------------------------------------------------

bool schemes(std::string_view t, std::string& out) {
  return each_position(t, out, [&](size_t i) -> Match {
    char c = static_cast<char>(t[i] | 0x20);
    size_t word = 0;
    if (c == 't' && unicode::equals_lower_ascii(t.substr(i, 5), "token"))
      word = 5;
    else if (c == 'b' && unicode::equals_lower_ascii(t.substr(i, 6), "bearer"))
      word = 6;
    else if (c == 'b' && unicode::equals_lower_ascii(t.substr(i, 5), "basic"))
      word = 5;
    if (!word || !boundary_before_ascii(t, i)) return {};
    size_t q = skip_space(t, i + word);
    // In a URL the space is written "%20".
    if (q == i + word)
      while (starts_with_at(t, q, "%20")) q += 3;
    size_t end = run_of(t, q, kTokenChars);
    if (q == i + word || end - q < 16) return {};
    return {i + word, end, " [REDACTED]"};
  });
}

// ---- rule 4: credentials in URLs -------------------------------------------------------------

// Scheme characters form runs; a scheme always runs to the end of its run, so each run followed by
// "://" is tested once, from its leftmost possible start.
bool url_credentials(std::string_view t, std::string& out) {
  return each_run(t, out, kSchemeChars, [&](size_t first, size_t end) -> Match {
    size_t n = t.size();
    if (!starts_with_at(t, end, "://")) return {};
    bool starts = false;
    for (size_t s = first; s < end && !starts; ++s)
      starts = t[s] >= 'a' && t[s] <= 'z' && boundary_before_ascii(t, s);
    if (!starts) return {};
    size_t user = end + 3;
    size_t colon = run_until(t, user, kUserStops);
    if (colon == user || colon >= n || t[colon] != ':') return {};
    size_t at = run_until(t, colon + 1, kPasswordStops);
    if (at == colon + 1 || at >= n || t[at] != '@') return {};
    return {user, at + 1, "[REDACTED]@"};
  });
}

// ---- rule 5: token shapes of well-known services ---------------------------------------------

// The length of the run of one character class at a position. Each shape asks at positions that
// only grow, so a run is scanned once however many candidate starts share it.
struct RunCache {
  const ByteSet& set;
  size_t start = 0, end = 0;

  size_t at(std::string_view t, size_t p) {
    if (p < start || p >= end) {
      start = p;
      end = run_of(t, p, set);
    }
    return end - p;
  }
};

struct TokenRuns {
  RunCache anthropic{kDashed}, openai{kDashed}, github{kAlnum}, github_pat{kUnderscored}, gitlab{kDashed},
      slack{kHyphened}, aws{kUpperDigits}, google{kDashed}, hugging_face{kAlnum}, npm{kAlnum}, stripe{kAlnum},
      jwt1{kDashed}, jwt2{kDashed}, jwt3{kDashed}, slack_app{kHyphened}, google_oauth{kNameChars},
      sendgrid1{kDashed}, sendgrid2{kDashed}, webhook{kWebhookChars};
};

// The end of the token that starts at s, or 0. The shapes are tried in order; the first that fits wins.
size_t token_end(std::string_view t, size_t s, TokenRuns& r) {
  size_t n = t.size();
  auto has = [&](std::string_view prefix) { return starts_with_at(t, s, prefix); };
  auto at_least = [&](RunCache& run, size_t from, size_t min) -> size_t {
    size_t k = run.at(t, from);
    return k >= min ? from + k : 0;
  };
  size_t end = 0;
  // Shapes with different first letters cannot both fit, so only the table order within one letter
  // matters.
  switch (t[s]) {
    case 's':
      if (has("sk-ant-") && (end = at_least(r.anthropic, s + 7, 16))) return end;
      if (has("sk-") && (end = at_least(r.openai, s + 3, 20))) return end;  // with or without "proj-"
      if (has("sk_live_")) return at_least(r.stripe, s + 8, 20);
      return 0;
    case 'r':
      return has("rk_live_") ? at_least(r.stripe, s + 8, 20) : 0;
    case 'g':
      if (has("gh") && s + 3 < n && one_of(t[s + 2], "pousr") && t[s + 3] == '_' &&
          (end = at_least(r.github, s + 4, 20)))
        return end;
      if (has("github_pat_") && (end = at_least(r.github_pat, s + 11, 20))) return end;
      return has("glpat-") ? at_least(r.gitlab, s + 6, 20) : 0;
    case 'x':
      if (has("xox") && s + 4 < n && one_of(t[s + 3], "aboprs") && t[s + 4] == '-' &&
          (end = at_least(r.slack, s + 5, 10)))
        return end;
      return has("xapp-") ? at_least(r.slack_app, s + 5, 10) : 0;  // Slack app-level token
    case 'y':
      return has("ya29.") ? at_least(r.google_oauth, s + 5, 20) : 0;  // Google OAuth access token
    case 'S':
      if (has("SG.")) {  // SendGrid API key
        size_t p = at_least(r.sendgrid1, s + 3, 16);
        if (p && p < n && t[p] == '.') return at_least(r.sendgrid2, p + 1, 16);
      }
      return 0;
    case 'A':
      if ((has("AKIA") || has("ASIA")) && r.aws.at(t, s + 4) >= 16) return s + 20;
      return has("AIza") && r.google.at(t, s + 4) >= 35 ? s + 39 : 0;
    case 'h':
      if (has("hf_")) return at_least(r.hugging_face, s + 3, 30);
      // A Slack incoming-webhook address: whoever holds it can post to the channel.
      return has("hooks.slack.com/services/") ? at_least(r.webhook, s + 25, 8) : 0;
    case 'n':
      return has("npm_") && r.npm.at(t, s + 4) >= 36 ? s + 40 : 0;
    case 'e':
      if (has("eyJ")) {
        size_t p = at_least(r.jwt1, s + 3, 10);
        if (p && p < n && t[p] == '.')
          p = at_least(r.jwt2, p + 1, 10);
        else
          p = 0;
        if (p && p < n && t[p] == '.') return at_least(r.jwt3, p + 1, 10);
      }
      return 0;
  }
  return 0;
}

bool tokens(std::string_view t, std::string& out) {
  TokenRuns runs;
  return each_position(t, out, [&](size_t i) -> Match {
    if (!in(kTokenStarts, t[i]) || !boundary_before_ascii(t, i)) return {};
    return {i, token_end(t, i, runs), "[REDACTED]"};
  });
}

// ---- rule 6: secrets given as command-line options --------------------------------------------

// "--password hunter2", "--api-key 'a b'": an option word after white space (or at the start)
// whose name ends in one of the names of rule 2, blanks or tabs, then a value that is not another
// option, or a quoted value closed on the same line.
bool option_values(std::string_view t, std::string& out) {
  return each_run(t, out, kNameChars, [&](size_t first, size_t end) -> Match {
    size_t n = t.size();
    if (t[first] != '-' || !after_space(t, first)) return {};
    size_t name = secret_name_suffix(t.substr(first, end - first));
    if (!name || end - first == name) return {};
    size_t p = end;
    while (p < n && (t[p] == ' ' || t[p] == '\t')) ++p;
    if (p == end || p >= n) return {};
    if (t[p] == '"' || t[p] == '\'') {
      size_t close = p + 1;
      while (close < n && t[close] != t[p] && t[close] != '\n') ++close;
      if (close >= n || t[close] != t[p] || close == p + 1) return {};
      return {p + 1, close, "[REDACTED]"};
    }
    if (t[p] == '-') return {};
    size_t value_end = run_until(t, p, kValueStops);
    if (value_end == p) return {};
    return {p, value_end, "[REDACTED]"};
  });
}

// ---- rule 7: passwords in client command lines ------------------------------------------------

constexpr std::string_view kMysqlClients[] = {"mysql", "mysqldump", "mysqladmin", "mariadb", "mariadb-dump"};
constexpr std::string_view kUserOptions[] = {"-u", "--user", "-U", "--proxy-user"};

// "mysql -u root -phunter2 db": the first "-p" with a password written against it, after a blank,
// on the rest of the client's line (up to a line feed, ";", "|" or "&").
size_t mysql_password(std::string_view t, size_t i) {
  for (std::string_view client : kMysqlClients) {
    if (!starts_with_at(t, i, client)) continue;
    size_t p = i + client.size();
    if (p >= t.size() || (t[p] != ' ' && t[p] != '\t')) continue;
    for (; p + 2 < t.size() && !one_of(t[p], "\n;|&"); ++p) {
      if ((t[p] != ' ' && t[p] != '\t') || t[p + 1] != '-' || t[p + 2] != 'p') continue;
      if (run_until(t, p + 3, kValueStops) > p + 3) return p + 3;
    }
  }
  return npos;
}

// "curl -u anna:hunter2": a user option, blanks or "=", then "user:password"; the password goes.
size_t user_password(std::string_view t, size_t i) {
  static constexpr ByteSet kUserStops = bytes(":\"',;");
  if (!after_space(t, i)) return npos;
  for (std::string_view option : kUserOptions) {
    if (!starts_with_at(t, i, option)) continue;
    size_t p = i + option.size();
    if (p < t.size() && t[p] == '=') {
      ++p;
    } else {
      size_t blanks = p;
      while (p < t.size() && (t[p] == ' ' || t[p] == '\t')) ++p;
      if (p == blanks) continue;
    }
    size_t colon = run_until(t, p, kUserStops);
    if (colon == p || colon >= t.size() || t[colon] != ':') continue;
    if (run_until(t, colon + 1, kValueStops) > colon + 1) return colon + 1;
  }
  return npos;
}

bool client_passwords(std::string_view t, std::string& out) {
  return each_position(t, out, [&](size_t i) -> Match {
    size_t value = npos;
    if ((t[i] == 'm' && boundary_before_ascii(t, i)) && (value = mysql_password(t, i)) != npos)
      return {value, run_until(t, value, kValueStops), "[REDACTED]"};
    if (t[i] == '-' && (value = user_password(t, i)) != npos)
      return {value, run_until(t, value, kValueStops), "[REDACTED]"};
    return {};
  });
}

// ---- rule 8: Authorization headers ------------------------------------------------------------

// "Authorization: Basic dXNlcjpwYXNz": a header names its credentials, so they go whatever their
// length (a Basic pair of a short user and password is shorter than rule 3 asks of a free-standing
// token). The header name may stand in quotes, as in JSON.
bool authorization_headers(std::string_view t, std::string& out) {
  constexpr std::string_view kHeader = "authorization";
  return each_position(t, out, [&](size_t i) -> Match {
    if ((t[i] | 0x20) != 'a' || !unicode::equals_lower_ascii(t.substr(i, kHeader.size()), kHeader) ||
        !boundary_before_ascii(t, i))
      return {};
    size_t n = t.size(), p = i + kHeader.size();
    auto blanks = [&] {
      while (p < n && (t[p] == ' ' || t[p] == '\t')) ++p;
    };
    if (p < n && t[p] == '"') ++p;
    blanks();
    if (p >= n || t[p] != ':') return {};
    ++p;
    blanks();
    if (p < n && t[p] == '"') ++p;
    size_t word = 0;
    for (std::string_view scheme : {"bearer", "basic", "token"})
      if (unicode::equals_lower_ascii(t.substr(p, scheme.size()), scheme)) word = scheme.size();
    if (!word) return {};
    p += word;
    size_t spaces = p;
    blanks();
    size_t end = run_of(t, p, kTokenChars);
    if (p == spaces || end == p) return {};
    return {p, end, "[REDACTED]"};
  });
}

// ---- rule 9: named secrets in percent-encoded JSON ---------------------------------------------

// "%22api_key%22%3A%22hunter2%22": JSON carried in a URL or a form body. A key ending in one of the
// names of rule 2, in encoded quotes, an encoded colon, and a value of 4+ characters up to the next
// encoded quote (or white space, a quote or "&").
bool encoded_json(std::string_view t, std::string& out) {
  constexpr std::string_view kQuote = "%22", kSpace = "%20";
  return each_position(t, out, [&](size_t i) -> Match {
    if (t[i] != '%' || !starts_with_at(t, i, kQuote)) return {};
    size_t key = i + kQuote.size();
    size_t p = run_of(t, key, kNameChars);
    if (p == key || !secret_name_suffix(t.substr(key, p - key)) || !starts_with_at(t, p, kQuote)) return {};
    p += kQuote.size();
    while (starts_with_at(t, p, kSpace)) p += kSpace.size();
    if (!unicode::equals_lower_ascii(t.substr(p, 3), "%3a")) return {};
    p += 3;
    while (starts_with_at(t, p, kSpace)) p += kSpace.size();
    if (!starts_with_at(t, p, kQuote)) return {};
    static constexpr ByteSet kStops = bytes("\"'&");
    size_t value = p + kQuote.size(), end = value, chars = 0;
    while (end < t.size() && !starts_with_at(t, end, kQuote)) {
      unsigned char c = static_cast<unsigned char>(t[end]);
      size_t length = 1;
      if (c < 0x80 ? is_space_ascii(c) || kStops[c] : is_space(decode(t, end, length))) break;
      end += length;
      ++chars;
    }
    if (chars < 4) return {};
    return {value, end, "[REDACTED]"};
  });
}

void pretty_to(std::string& out, const Json& v, size_t depth) {
  auto indent = [&](size_t d) { out.append(2 * d, ' '); };
  if (v.is_array()) {
    const auto& items = *v.get_ptr<const Json::array_t*>();
    if (items.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < items.size(); ++i) {
      indent(depth + 1);
      pretty_to(out, items[i], depth + 1);
      out += i + 1 < items.size() ? ",\n" : "\n";
    }
    indent(depth);
    out += ']';
  } else if (v.is_object()) {
    const auto& members = *v.get_ptr<const Json::object_t*>();
    if (members.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    size_t left = members.size();
    for (const auto& [key, item] : members) {
      indent(depth + 1);
      json::write_json_string(out, key);
      out += ": ";
      pretty_to(out, item, depth + 1);
      out += --left ? ",\n" : "\n";
    }
    indent(depth);
    out += '}';
  } else {
    json::write_to(out, v);
  }
}

}  // namespace

const SecretRule SECRETS[9] = {
    {"private keys", private_keys},       {"named secrets", assignments}, {"authorization schemes", schemes},
    {"URL credentials", url_credentials}, {"token shapes", tokens},       {"secret options", option_values},
    {"client passwords", client_passwords}, {"authorization headers", authorization_headers},
    {"encoded JSON secrets", encoded_json},
};

std::string redact(std::string_view text) {
  std::string current, next;
  bool changed = false;
  for (const SecretRule& rule : SECRETS) {
    next.clear();
    if (rule.apply(changed ? std::string_view(current) : text, next)) {
      current.swap(next);
      changed = true;
    }
  }
  return changed ? current : std::string(text);
}

std::string cut(std::string_view text, size_t limit) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < limit) i += char_length(text, i), ++count;
  if (i >= text.size()) return std::string(text);
  size_t rest = 0;
  for (size_t j = i; j < text.size(); j += char_length(text, j)) ++rest;
  return fmt::format("{}…(+{} chars)", text.substr(0, i), rest);
}

void scrub(Json& value, bool secret) {
  if (value.is_string()) {
    auto& text = *value.get_ptr<std::string*>();
    text = secret ? std::string("[REDACTED]") : cut(redact(text), 300);
  } else if (value.is_array()) {
    for (auto& item : *value.get_ptr<Json::array_t*>()) scrub(item, secret);
  } else if (value.is_object()) {
    for (auto& [key, item] : *value.get_ptr<Json::object_t*>()) scrub(item, secret || is_secret(key));
  }
}

bool is_secret(std::string_view key) {
  constexpr std::string_view kEndings[] = {
      "apikey", "token",  "secret",  "password", "authorization", "cookie",     "headers", "credential",
      "passwd", "cookies", "credentials", "secretkey", "accesskey", "privatekey",
  };
  std::string kept;
  for (char c : key)
    if (in(kAlnum, c)) kept.push_back(unicode::lower_ascii(c));
  // A bare "key" holds the key itself; longer names ending in it (sortKey, publicKey) need not.
  // So do bare "pass" and "auth", as connection settings and HTTP clients name them.
  if (kept == "key" || kept == "pass" || kept == "auth") return true;
  if (kept.size() < 5) return false;
  return std::any_of(std::begin(kEndings), std::end(kEndings),
                     [&](std::string_view e) { return kept.ends_with(e); });
}

std::string pretty(const Json& value) {
  std::string out;
  pretty_to(out, value, 0);
  return out;
}

}  // namespace quorbelin::logging::scrub
