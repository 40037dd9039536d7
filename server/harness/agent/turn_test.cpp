/*
 * Checks how a request line becomes a `Request` and which session ids are accepted. The request
 * tests start from one complete JSON object, change or remove a key, turn the result into a line
 * and pass that text to `read_request`. Because the text is written with sorted keys, expected
 * error columns can be computed by searching the same line instead of being typed in by hand. The
 * object carries a recognisable key, so a leak of it into an error text can be searched for. The
 * session id test is separate and needs no request.
 */
#include "harness/agent/turn.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_members.h"

namespace quorbelin::harness::agent::turn {
namespace {

// A request line as the application writes it: every key, members in byte order.
Json full_request() {
  // The extra "preset", and the "preset" and "systemPrompt" inside "vision", have no field in
  // `Request` or `Vision`, so a successful read shows that unknown keys pass at both levels. Lists
  // are built with `Json::array` because nested braces alone may be taken for an object when each
  // inner pair starts with a string.
  return Json{{"apiKey", "sk-SECRET-1234"},
              {"baseUrl", "http://127.0.0.1:9/v1"},
              {"command", nullptr},
              {"compactWindow", 5000},
              {"effort", "high"},
              {"headers", {{"X-Team", "blue"}}},
              {"hooks", Json::array({{{"action", {{"command", "true"}, {"type", "command"}}},
                                      {"event", "preToolUse"},
                                      {"matcher", nullptr},
                                      {"timeoutSecs", 5}}})},
              {"images", Json::array({{{"data", "aGk="}, {"mediaType", "image/png"}}})},
              {"imagesOk", true},
              {"instructions", nullptr},
              {"mcpTools", Json::array({{{"description", "Looks"},
                                         {"name", "mcp__srv__look"},
                                         {"parameters", {{"type", "object"}}},
                                         {"readOnly", true},
                                         {"server", "srv"},
                                         {"tool", "look"}}})},
              {"mode", "auto-accept-edits"},
              {"model", "m1"},
              {"plan", false},
              {"preset", "openai"},
              {"provider", "Local"},
              {"root", "/p"},
              {"sessionId", nullptr},
              {"sessionsDir", "/d/api-sessions"},
              {"systemPrompt", "Be brief."},
              {"text", "hi"},
              {"vision",
               {{"apiKey", "sk-SECRET-1234"},
                {"baseUrl", "http://v"},
                {"model", "v1"},
                {"preset", "x"},
                {"provider", "V"},
                {"systemPrompt", ""}}}};
}

std::string line_of(const Json& value) {
  // Sorting fixes where each key stands: "apiKey" comes first, which the cut-off lines further
  // down rely on.
  return json::write(json::sorted(value));
}

TEST(TurnRequest, EveryKeyIsReadAndUnknownKeysAreIgnored) {
  auto request = read_request(line_of(full_request()));
  // ASSERT ends the test here on an error, since the checks below read through `request`, which
  // then holds no value.
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->api_key, "sk-SECRET-1234");
  EXPECT_EQ(request->headers, (std::map<std::string, std::string>{{"X-Team", "blue"}}));
  EXPECT_EQ(request->mode, threads::types::AccessMode::AutoAcceptEdits);
  EXPECT_EQ(request->compact_window, 5000u);
  ASSERT_EQ(request->images.size(), 1u);
  EXPECT_EQ(request->images[0].media_type, "image/png");
  ASSERT_TRUE(request->vision);
  EXPECT_EQ(request->vision->model, "v1");
  ASSERT_EQ(request->mcp_tools.size(), 1u);
  EXPECT_EQ(request->mcp_tools[0].parameters, (Json{{"type", "object"}}));
  EXPECT_TRUE(request->mcp_tools[0].read_only);
  ASSERT_EQ(request->hooks.size(), 1u);
  EXPECT_EQ(request->hooks[0].timeout_secs, 5u);
  EXPECT_EQ(request->system_prompt, "Be brief.");
}

TEST(TurnRequest, OptionalKeysMissingOrNullTakeTheirDefaults) {
  // An absent key and an explicit null must give the same result, so the list runs once for each
  // form.
  for (bool as_null : {false, true}) {
    Json line = full_request();
    for (const char* key : {"apiKey", "headers", "sessionId", "vision", "effort", "instructions", "command",
                            "images", "mcpTools", "hooks", "compactWindow", "systemPrompt"}) {
      if (as_null)
        line[key] = nullptr;
      else
        line.erase(key);
    }
    auto request = read_request(line_of(line));
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->api_key, std::nullopt);
    EXPECT_TRUE(request->headers.empty());
    EXPECT_TRUE(request->images.empty());
    EXPECT_TRUE(request->mcp_tools.empty());
    EXPECT_TRUE(request->hooks.empty());
    EXPECT_EQ(request->compact_window, 0u);
    EXPECT_EQ(request->system_prompt, "");
    EXPECT_EQ(request->vision, std::nullopt);
  }
}

// What is wrong is told by key, line and column, as the reader found it.
TEST(TurnRequest, ABadLineIsDescribedByKeyAndPlace) {
  // The same arguments give the same text, so a case can call this once for its line and again to
  // find the expected column.
  auto with = [](std::string_view key, Json value) {
    Json line = full_request();
    line[std::string(key)] = std::move(value);
    return line_of(line);
  };
  auto without = [](std::string_view key) {
    Json line = full_request();
    line.erase(std::string(key));
    return line_of(line);
  };
  std::string plain = line_of(full_request());
  std::string twice = plain;
  // The second "model" goes in right after the opening brace, so the original one further on
  // becomes the duplicate. The search includes "m1" to skip the inserted "m2".
  twice.insert(1, "\"model\":\"m2\",");
  // Columns count from 1 while `find` counts from 0, hence the + 1 where the search starts at the
  // reported text. For "compactWindow" the key with its quotes and colon takes 16 characters, so +
  // 17 is the column of the minus sign; for "images" it takes 9, so + 10 is the opening bracket of
  // the list, even though the missing key belongs to an element. A key missing at the top level is
  // reported at the closing brace: {"error":5} is 11 characters long, so column 11.
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"{\"error\":5}", "missing field `baseUrl` at line 1 column 11"},
      {"[1]", "invalid type, expected struct Request at line 1 column 1"},
      {without("plan"), fmt::format("missing field `plan` at line 1 column {}", without("plan").size())},
      {twice, fmt::format("duplicate field `model` at line 1 column {}", twice.find("\"model\":\"m1\"") + 1)},
      {with("plan", "yes"), fmt::format("invalid type, expected a boolean in `plan` at line 1 column {}",
                                        with("plan", "yes").find("\"yes\"") + 1)},
      {with("mode", "yolo"),
       fmt::format(
           "unknown variant, expected one of `supervised`, `auto-accept-edits`, `auto`, `full-access` in "
           "`mode` at line 1 column {}",
           with("mode", "yolo").find("\"yolo\"") + 1)},
      {with("compactWindow", -1),
       fmt::format("invalid value, expected u64 in `compactWindow` at line 1 column {}",
                   with("compactWindow", -1).find("\"compactWindow\":-1") + 17)},
      {with("images", Json::array({{{"data", "x"}}})),
       fmt::format("missing field `mediaType` in `images` at line 1 column {}",
                   with("images", Json::array({{{"data", "x"}}})).find("\"images\":") + 10)},
  };
  for (const auto& c : cases) {
    auto request = read_request(c.line);
    ASSERT_FALSE(request) << c.line;
    EXPECT_EQ(request.error(), c.error) << c.line;
  }
}

// The line carries the API key; a description of a bad line never quotes the line.
TEST(TurnRequest, NoDescriptionHoldsAPieceOfTheLine) {
  const std::string secret = "sk-SECRET-1234";
  auto with = [&](std::string_view key, Json value) {
    Json line = full_request();
    line[std::string(key)] = std::move(value);
    return line_of(line);
  };
  std::string plain = line_of(full_request());
  // Each line puts the key in a different spot: as a value of the wrong type, as an unknown
  // variant, inside a nested object, as the whole document, in a duplicate. The two `substr` lines
  // end early, one just after the key's closing quote and one four characters into the key.
  const std::string lines[] = {
      with("headers", secret),
      with("mode", secret),
      with("plan", secret),
      with("vision", {{"apiKey", secret}}),
      with("vision", secret),
      with("images", Json::array({{{"data", secret}, {"mediaType", 5}}})),
      with("hooks", Json::array({{{"event", secret}}})),
      with("compactWindow", 12.5),
      with("apiKey", Json::array({secret})),
      "\"" + secret + "\"",
      "[\"" + secret + "\"]",
      plain.substr(0, plain.find(secret) + secret.size() + 1),
      plain.substr(0, plain.find(secret) + 4),
      "{\"apiKey\":\"" + secret + "\",\"apiKey\":\"" + secret + "\"}",
  };
  for (const auto& line : lines) {
    auto request = read_request(line);
    ASSERT_FALSE(request) << line;
    // Searching for the middle of the key also catches a message that quotes it partly, not just
    // whole.
    EXPECT_EQ(request.error().find("SECRET"), std::string::npos) << request.error();
    // The description must still say where the fault is, so an empty or generic text does not
    // pass.
    EXPECT_NE(request.error().find(" at line "), std::string::npos) << request.error();
  }
}

TEST(TurnRequest, OnlyPlainNamesAreSessionIds) {
  for (std::string_view id : {"3f0c2c1e-9a4b-4d6e-8f10-2b3c4d5e6f70", "a", "A_b-9"})
    EXPECT_TRUE(plain_session_id(id)) << id;
  // 128 characters is the longest id accepted; the 129 at the end of the test is the first length
  // refused.
  EXPECT_TRUE(plain_session_id(std::string(128, 'a')));
  // The id becomes part of a path, so separators and dots are refused: "../x" would leave the
  // sessions folder. "é" shows that letters means ASCII letters here.
  for (std::string_view id : {"", "../x", "/etc/x", "a/b", "a.json", ".", "..", "a b", "é"})
    EXPECT_FALSE(plain_session_id(id)) << id;
  EXPECT_FALSE(plain_session_id(std::string(129, 'a')));
}

}  // namespace
}  // namespace quorbelin::harness::agent::turn
