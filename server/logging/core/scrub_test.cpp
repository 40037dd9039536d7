#include "logging/core/scrub.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "base/json_members.h"

namespace quorbelin::logging::scrub {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

void expect_redacted(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(redact(c.input), c.expected) << "input: " << c.input;
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(Redact, PrivateKeyBlocks) {
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nIBAAK==\n-----END RSA PRIVATE KEY-----";
  expect_redacted({
      {"key: " + key + " done", "key: [REDACTED PRIVATE KEY] done"},
      {key + "\nbetween\n" + key, "[REDACTED PRIVATE KEY]\nbetween\n[REDACTED PRIVATE KEY]"},
      // Without an END line the block runs to the end of the text.
      {"a\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\nmore lines", "a\n[REDACTED PRIVATE KEY]"},
      // The END line may carry another label, as long as it ends in the private-key label.
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----!", "[REDACTED PRIVATE KEY]!"},
      {"-----BEGIN PRIVATE KEY-----x-----END PRIVATE KEY-----", "[REDACTED PRIVATE KEY]"},
      {"-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----"},
      {"-----BEGIN rsa PRIVATE KEY-----", "-----BEGIN rsa PRIVATE KEY-----"},
  });
}

TEST(Redact, NamedSecretsKeepNameAndSeparator) {
  expect_redacted({
      {"password=abc", "password=abc"},
      {"password=abcd", "password=[REDACTED]"},
      {"API_KEY: 'abcd' rest", "API_KEY: '[REDACTED]' rest"},
      {R"({"apiKey": "sk12345", "n": 1})", R"({"apiKey": "[REDACTED]", "n": 1})"},
      {R"("client_secret" :  "s3cr3t")", R"("client_secret" :  "[REDACTED]")"},
      {"export GITHUB_TOKEN=ghx1234;ls", "export GITHUB_TOKEN=[REDACTED];ls"},
      {"db.Credentials = hunter22,next", "db.Credentials = [REDACTED],next"},
      {"Private-Key=abcd", "Private-Key=[REDACTED]"},
      // "&" and "=" are value characters: the rest of a query goes with the value.
      {"GET /cb?access_token=abcd&state=x HTTP/1.1", "GET /cb?access_token=[REDACTED] HTTP/1.1"},
      // Characters, not bytes: three CJK characters stay, four go.
      {"pwd=日本語", "pwd=日本語"},
      {"pwd=日本語文", "pwd=[REDACTED]"},
      // The name starts at a word boundary: a letter before it joins the word.
      {"étoken=abcdef", "étoken=abcdef"},
      {"tokens=abcdef", "tokens=abcdef"},
      {"token: abc d", "token: abc d"},
      // A quoted value goes whole, its spaces included, when it closes on the same line.
      {"token = \" abcd\"", "token = \"[REDACTED]\""},
  });
}

TEST(Redact, AuthorizationSchemesNeedSixteenTokenCharacters) {
  expect_redacted({
      {"Bearer abcdefghijklmno", "Bearer abcdefghijklmno"},
      {"Authorization: Bearer abcdefghijklmnop", "Authorization: Bearer [REDACTED]"},
      {"BEARER \t  abc.def_ghi~jkl+mno/p= tail", "BEARER [REDACTED] tail"},
      {"Basic dXNlcjpwYXNzd29yZA==", "Basic [REDACTED]"},
      {"token\u00a0abcdefghijklmnopqrst", "token [REDACTED]"},
      {"mytoken abcdefghijklmnopqrst", "mytoken abcdefghijklmnopqrst"},
      {"Bearer\nabcdefghijklmnop", "Bearer [REDACTED]"},
  });
}

// An Authorization header loses its credentials whatever their length: a Basic pair of a short
// user and password is well under the sixteen characters the free-standing schemes need.
TEST(Redact, AuthorizationHeadersLoseTheirCredentialsAtAnyLength) {
  expect_redacted({
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [REDACTED]"},
      {"proxy-authorization:bearer abc.def", "proxy-authorization:bearer [REDACTED]"},
      {R"({"Authorization": "Token t0k3n"})", R"({"Authorization": "Token [REDACTED]"})"},
      {"Authorization: Basic dXNlcjpwYXNzd29yZDEyMzQ1Ng==", "Authorization: Basic [REDACTED]"},
      {"Authorization: Negotiate", "Authorization: Negotiate"},
      {"no authorization: basic", "no authorization: basic"},
  });
}

// JSON sent in a URL or form body: the keys and their quotes are percent-encoded.
TEST(Redact, UrlEncodedJsonSecretsLoseTheirValues) {
  expect_redacted({
      {"GET /x?q=%7B%22api_key%22%3A%22hunter2hunter2%22%7D", "GET /x?q=%7B%22api_key%22%3A%22[REDACTED]%22%7D"},
      {"d=%7B%22user%22%3A%22anna%22%2C%22Password%22%3a%20%22p%40ss%20word%22%7D",
       "d=%7B%22user%22%3A%22anna%22%2C%22Password%22%3a%20%22[REDACTED]%22%7D"},
      {"%22token%22%3A%22abc%22", "%22token%22%3A%22abc%22"},
      {"%22tokens%22%3A%22abcdefgh%22", "%22tokens%22%3A%22abcdefgh%22"},
  });
}

TEST(Redact, UrlCredentials) {
  expect_redacted({
      {"git clone https://anna@github.com/x.git", "git clone https://anna@github.com/x.git"},
      {"git clone https://anna:pa:ss@github.com/x.git", "git clone https://[REDACTED]@github.com/x.git"},
      {"DATABASE_URL=postgres+tls://admin:s3cret@db:5432/app",
       "DATABASE_URL=postgres+tls://[REDACTED]@db:5432/app"},
      {"HTTPS://anna:pw@host", "HTTPS://anna:pw@host"},
      {"https://anna:@host", "https://anna:@host"},
  });
}

TEST(Redact, TokenShapes) {
  const std::string a20 = "Ab3De6Gh9Jk2Mn5Pq8St";
  expect_redacted({
      {"key sk-ant-api03-" + a20 + " end", "key [REDACTED] end"},
      {"sk-proj-" + a20, "[REDACTED]"},
      {"sk-" + a20.substr(0, 19), "sk-" + a20.substr(0, 19)},
      {"ghp_" + a20 + a20, "[REDACTED]"},
      {"ghx_" + a20, "ghx_" + a20},
      {"github_pat_11AB_" + a20, "[REDACTED]"},
      {"glpat-" + a20, "[REDACTED]"},
      {"xoxb-1234-5678-abc", "[REDACTED]"},
      {"xoxz-1234-5678-abc", "xoxz-1234-5678-abc"},
      // Exact-length shapes leave what follows.
      {"AKIAABCDEFGHIJKLMNOPQRS", "[REDACTED]QRS"},
      {"ASIA0123456789ABCDE", "ASIA0123456789ABCDE"},
      {"AIza" + a20 + "0123456789abcde" + "XYZ", "[REDACTED]XYZ"},
      {"hf_" + a20 + a20.substr(0, 10), "[REDACTED]"},
      {"npm_" + a20 + "0123456789abcdef" + "!", "[REDACTED]!"},
      {"rk_live_" + a20, "[REDACTED]"},
      {"jwt=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U;",
       "jwt=[REDACTED];"},
      {"eyJhbGciOiJIUzI1NiJ9.short.eyJzdWIiOiIxMjM0", "eyJhbGciOiJIUzI1NiJ9.short.eyJzdWIiOiIxMjM0"},
      // A token glued to a word is not at a word boundary.
      {"mask-" + a20 + "xyz", "mask-" + a20 + "xyz"},
      {"task_sk-" + a20, "task_sk-" + a20},
  });
}

// Shapes of secrets that reach logs in practice: as free text (redacted) or as the value of a JSON
// member (scrubbed). A JSON row gives the key; its string value must come out blanked.
TEST(Redact, CommonSecretShapes) {
  struct Row {
    std::string input;
    std::string expected;  // empty for a JSON key
  };
  const std::string pgp = "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF0x\n=abcd\n-----END PGP PRIVATE KEY BLOCK-----";
  const std::vector<Row> rows = {
      {"SECRET_KEY=django-insecure-0x8f", "SECRET_KEY=[REDACTED]"},
      {"DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=Zm9vYmFyYmF6+/==;EndpointSuffix=core.windows.net",
       "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=[REDACTED];EndpointSuffix=core.windows.net"},
      {R"(password: "correct horse battery staple" ok)", R"(password: "[REDACTED]" ok)"},
      {R"(password='it\'s a secret')", R"(password='[REDACTED]')"},
      {"psql --password hunter2 -h db", "psql --password [REDACTED] -h db"},
      {"tool --api-key \"two words\"", "tool --api-key \"[REDACTED]\""},
      {"mysql -u root -phunter2 shop; ls -p", "mysql -u root -p[REDACTED] shop; ls -p"},
      {"curl -u anna:hunter2 https://api.example.com", "curl -u anna:[REDACTED] https://api.example.com"},
      {"curl --user=anna:hunter2 x", "curl --user=anna:[REDACTED] x"},
      {R"({\"password\":\"hunter two\",\"n\":1})", R"({\"password\":\"[REDACTED]\",\"n\":1})"},
      {"GET /cb?h=Bearer%20abcdefghijklmnopqrstuvwxyz HTTP/1.1", "GET /cb?h=Bearer [REDACTED] HTTP/1.1"},
      {"key:\n" + pgp + "\nend", "key:\n[REDACTED PRIVATE KEY]\nend"},
      {"post to https://hooks.slack.com/services/T0000AAAA/B0000BBBB/abcdefghijklmnopqrstuvwx now",
       "post to https://[REDACTED] now"},
      {"xapp-1-A0123456789-1234567890123-0a1b2c3d4e", "[REDACTED]"},
      {"access ya29.a0AfH6SMBx-abcdefghij_klmnopqrstu.v", "access [REDACTED]"},
      {"SG.abcdefghijklmnopqrstuv.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq", "[REDACTED]"},
      {"secret_key", ""},
      {"aws_secret_access_key", ""},
      {"privateKey", ""},
      {"passwd", ""},
      {"credentials", ""},
      {"cookies", ""},
      {"accessKey", ""},
      {"key", ""},
  };
  for (const auto& row : rows) {
    if (!row.expected.empty()) {
      EXPECT_EQ(redact(row.input), row.expected) << row.input;
      continue;
    }
    Json value = Json::object();
    value[row.input] = "plain-looking value";
    scrub(value);
    EXPECT_EQ(value[row.input], "[REDACTED]") << row.input;
  }
  // What is not a secret stays.
  for (std::string text : {"ls -p src", "git push -u origin main", "use --password-file x", "SG.short.x",
                           "Bearer%20short", "password: \"abc\""})
    EXPECT_EQ(redact(text), text);
}

TEST(Redact, LeavesOrdinaryTextAlone) {
  for (std::string text : {"", "cargo build --release", "Compiling serde v1.0.188\nFinished in 3.2s",
                           "the token count is 1234", "https://example.com/a?b=c", "日本語のテキスト"})
    EXPECT_EQ(redact(text), text);
}

// Each rule's matcher against a regular expression with the same meaning, run by PCRE2 (a
// backtracking engine, so only on short texts), over many generated texts mixing the rules' pieces.
class Pcre2Rule {
 public:
  Pcre2Rule(const char* pattern, const char* replacement) : replacement_(replacement) {
    int error;
    PCRE2_SIZE offset;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                          &error, &offset, nullptr);
    if (!code_) ADD_FAILURE() << "pattern does not compile: " << pattern;
  }
  ~Pcre2Rule() { pcre2_code_free(code_); }

  std::string apply(const std::string& text) const {
    std::string out(text.size() * 2 + 64, '\0');
    PCRE2_SIZE size = out.size();
    int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_UNSET_EMPTY, nullptr, nullptr,
                              reinterpret_cast<PCRE2_SPTR>(replacement_.data()), replacement_.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
    EXPECT_GE(rc, 0) << "pcre2 failed on: " << text;
    out.resize(size);
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
  std::string replacement_;
};

TEST(Redact, EveryRuleAgreesWithARegularExpressionOnGeneratedText) {
  const Pcre2Rule oracles[] = {
      {R"(-----BEGIN [A-Z ]*PRIVATE KEY(?: BLOCK)?-----[\s\S]*?(?:-----END [A-Z ]*PRIVATE KEY(?: BLOCK)?-----|\z))",
       "[REDACTED PRIVATE KEY]"},
      {R"((?i)\b([a-z0-9_.\-]*(?:api[_-]?key|secret[_-]?key|account[_-]?key|secret|token|password|passwd|pwd|access[_-]?key|private[_-]?key|credentials?))(\\?"?\s*[:=]\s*)(?:(")(?:[^\\\n"]|\\[^\n]){4,}(?=")|(')(?:[^\\\n']|\\[^\n]){4,}(?=')|(\\")[^\\\n"]{4,}(?=\\")|(\\')[^\\\n']{4,}(?=\\')|(["']?)[^\s"',;]{4,}))",
       "$1$2$3$4$5$6$7[REDACTED]"},
      {R"((?i)\b(bearer|basic|token)(?:\s+|(?:%20)+)[A-Za-z0-9._~+/=\-]{16,})", "$1 [REDACTED]"},
      {R"(\b([a-z][a-z0-9+.\-]*://)[^\s:/@]+:[^\s@/]+@)", "$1[REDACTED]@"},
      {R"(\b(?:sk-ant-[A-Za-z0-9_\-]{16,}|sk-(?:proj-)?[A-Za-z0-9_\-]{20,}|gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|glpat-[A-Za-z0-9_\-]{20,}|xox[aboprs]-[A-Za-z0-9\-]{10,}|(?:AKIA|ASIA)[A-Z0-9]{16}|AIza[A-Za-z0-9_\-]{35}|hf_[A-Za-z0-9]{30,}|npm_[A-Za-z0-9]{36}|(?:sk|rk)_live_[A-Za-z0-9]{20,}|eyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}|xapp-[A-Za-z0-9\-]{10,}|ya29\.[A-Za-z0-9_.\-]{20,}|SG\.[A-Za-z0-9_\-]{16,}\.[A-Za-z0-9_\-]{16,}|hooks\.slack\.com/services/[A-Za-z0-9/_\-]{8,}))",
       "[REDACTED]"},
      {R"((?i)(?<!\S)(-[a-z0-9_.\-]*(?:api[_-]?key|secret[_-]?key|account[_-]?key|secret|token|password|passwd|pwd|access[_-]?key|private[_-]?key|credentials?))([ \t]+)(?:(")[^"\n]+(?=")|(')[^'\n]+(?=')|(?!-)[^\s"',;]+))",
       "$1$2$3$4[REDACTED]"},
      {R"(\b((?:mysql|mysqldump|mysqladmin|mariadb|mariadb-dump)(?=[ \t])[^\n;|&]*?[ \t]-p)(?=[^\s"',;])[^\s"',;]+|(?<!\S)((?:-u|--user|-U|--proxy-user)(?:[ \t]+|=)[^\s:"',;]+:)[^\s"',;]+)",
       "$1$2[REDACTED]"},
      {R"((?i)\b(authorization"?[ \t]*:[ \t]*"?(?:bearer|basic|token)[ \t]+)[A-Za-z0-9._~+/=\-]+)", "$1[REDACTED]"},
      {R"((?i)(%22[a-z0-9_.\-]*(?:api[_-]?key|secret[_-]?key|account[_-]?key|secret|token|password|passwd|pwd|access[_-]?key|private[_-]?key|credentials?)%22(?:%20)*%3A(?:%20)*%22)(?:(?!%22)[^\s"'&]){4,})",
       "$1[REDACTED]"},
  };
  // Pieces of every rule, separators, and non-ASCII letters, spaces and punctuation on which every
  // definition of "word character" and "white space" agrees.
  const std::vector<std::string> pieces = {
      "token",
      "Authorization",
      "authorization\"",
      "%22",
      "%3A",
      "%3a",
      "%22api_key%22",
      "%22Password%22%3A%22",
      "Bearer",
      "basic",
      "Bearer ",
      "Token\t ",
      "api_key",
      "Api-Key",
      "password",
      "PWD",
      "credentials",
      "secret",
      "secret_key",
      "AccountKey",
      "x.",
      "--password",
      "-api-key",
      "-p",
      "-u",
      "--user",
      "mysql",
      "mariadb-dump",
      "%20",
      "\\\"",
      "\\",
      "SG.",
      "ya29.",
      "xapp-",
      "hooks.slack.com/services/",
      "PRIVATE KEY BLOCK",
      "sk-",
      "ant-",
      "proj-",
      "ghp_",
      "gho_",
      "github_pat_",
      "glpat-",
      "xoxb-",
      "AKIA",
      "ASIA",
      "AIza",
      "hf_",
      "npm_",
      "sk_live_",
      "rk_live_",
      "eyJ",
      "-----BEGIN ",
      "-----END ",
      "RSA ",
      "PRIVATE KEY",
      "-----",
      "-----BEGIN PRIVATE KEY-----",
      "-----BEGIN RSA PRIVATE KEY-----\n",
      "-----END PRIVATE KEY-----",
      "-----END EC PRIVATE KEY-----",
      "https://",
      "git+ssh://",
      "://",
      "user:pw@",
      "a:b:c@",
      "user",
      ":",
      "@",
      "/",
      "=",
      "\"",
      "'",
      " ",
      "  ",
      "\t",
      "\n",
      ",",
      ";",
      ".",
      "-",
      "_",
      "&",
      "é",
      "日本",
      "\u00a0",
      "\u2003",
      "—",
      "€",
  };
  std::mt19937 rng(20240531);
  auto random_run = [&] {
    static const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string run;
    size_t length = std::uniform_int_distribution<size_t>(1, 40)(rng);
    for (size_t i = 0; i < length; ++i) run += alnum[rng() % alnum.size()];
    return run;
  };
  for (int round = 0; round < 12000; ++round) {
    std::string text;
    size_t count = std::uniform_int_distribution<size_t>(1, 10)(rng);
    for (size_t i = 0; i < count; ++i) text += rng() % 3 == 0 ? random_run() : pieces[rng() % pieces.size()];
    std::string expected_all = text;
    for (size_t r = 0; r < std::size(oracles); ++r) {
      std::string mine;
      if (!SECRETS[r].apply(text, mine)) mine = text;
      ASSERT_EQ(mine, oracles[r].apply(text)) << "rule " << SECRETS[r].name << " on: " << text;
      expected_all = oracles[r].apply(expected_all);
    }
    ASSERT_EQ(redact(text), expected_all) << "on: " << text;
  }
}

TEST(Cut, CountsCharactersAndMarksWhatWasLeftOut) {
  EXPECT_EQ(cut("abc", 3), "abc");
  EXPECT_EQ(cut(repeat("a", 305), 300), repeat("a", 300) + "…(+5 chars)");
  EXPECT_EQ(cut("ééééé", 3), "ééé…(+2 chars)");
  EXPECT_EQ(cut("日本語", 0), "…(+3 chars)");
}

TEST(Scrub, BlanksSecretSubtreesAndCleansOtherStrings) {
  Json value = *json::parse(R"({
    "headers": {"a": "x", "n": [1, true, null, "y"], "deep": {"s": "z"}},
    "apiKey": 42,
    "text": "password=hunter22",
    "tokens": "kept",
    "list": ["Bearer abcdefghijklmnopqrst"],
    "text": "twice"
  })");
  scrub(value);
  EXPECT_EQ(
      json::write(value),
      R"({"headers":{"a":"[REDACTED]","n":[1,true,null,"[REDACTED]"],"deep":{"s":"[REDACTED]"}},)"
      R"("apiKey":42,"text":"password=[REDACTED]","tokens":"kept","list":["Bearer [REDACTED]"],"text":"twice"})");

  Json long_text = repeat("x", 400);
  scrub(long_text);
  EXPECT_EQ(long_text.get<std::string>(), repeat("x", 300) + "…(+100 chars)");
}

TEST(IsSecret, ByTheEndingOfTheKeysLettersAndDigits) {
  for (std::string_view key : {"apiKey", "API_KEY", "x-api-key", "authorization", "headers", "accessToken", "pass",
                               "auth", "Pass", "AUTH",
                               "Set-Cookie", "extraHeaders", "client_secret", "db_password", "credential"})
    EXPECT_TRUE(is_secret(key)) << key;
  for (std::string_view key : {"tokens", "maxTokens", "token_count", "sortKey", "keys", "secret_name", ""})
    EXPECT_FALSE(is_secret(key)) << key;
  // Fewer than five letters and digits are never secret, even when the ending fits.
  EXPECT_FALSE(is_secret("-*-"));
}

TEST(Json, SortedAndPretty) {
  Json generic = *json::parse(R"({"b":[1,{},[]],"a":{"é":"x","Z":0.5},"c":"\n","a":null})");
  EXPECT_EQ(pretty(json::sorted(generic)),
            "{\n"
            "  \"a\": {\n"
            "    \"Z\": 0.5,\n"
            "    \"é\": \"x\"\n"
            "  },\n"
            "  \"a\": null,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"c\": \"\\n\"\n"
            "}");
  EXPECT_EQ(pretty(Json::array()), "[]");
}

}  // namespace
}  // namespace quorbelin::logging::scrub
