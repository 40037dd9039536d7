#include "harness/error_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace quorbelin::harness {
namespace {

TEST(ErrorText, MessageStatusAndHint) {
  const std::string long_body(1000, 'x');
  std::string wide;
  for (int i = 0; i < 301; ++i) wide += "é";
  struct Case {
    uint16_t status;
    Json body;
    std::string text;
    std::string expected;
  } cases[] = {
      // The message is looked for in this order: error.message, error, message, detail.
      {401, Json::parse(R"({"error":{"message":"Invalid key","type":"auth"},"message":"no"})"), "",
       "Invalid key (401). Check the API key in Settings → API Providers."},
      {402, Json::parse(R"({"error":"Out of money","message":"no"})"), "", "Out of money (402). The account may be out of credit."},
      {403, Json::parse(R"({"error":{"code":7},"message":"Forbidden","detail":"no"})"), "",
       "Forbidden (403). Check the API key in Settings → API Providers."},
      {404, Json::parse(R"({"error":5,"message":6,"detail":"No such model"})"), "",
       "No such model (404). Check the base URL and the model id."},
      {422, Json::parse(R"({"detail":"Bad field"})"), "", "Bad field (422)."},
      // Without a message in the JSON, the body text, trimmed and cut to 300 characters.
      {500, Json::parse(R"({"error":{"code":5}})"), "  {\"error\":{\"code\":5}}\n", R"({"error":{"code":5}} (500).)"},
      {502, nullptr, long_body, std::string(300, 'x') + " (502)."},
      {504, nullptr, wide, wide.substr(0, 600) + " (504)."},
      {404, nullptr, " Not Found\n", "Not Found (404). Check the base URL and the model id."},
      // Nothing to say: the status alone.
      {500, nullptr, "", "The provider answered 500."},
      {503, nullptr, " \n\t", "The provider answered 503."},
      {401, Json::parse(R"({"error":{"message":""}})"), "ignored",
       "The provider answered 401. Check the API key in Settings → API Providers."},
      // No status, as for an error inside a stream: the message alone, possibly empty.
      {0, Json::parse(R"({"error":"context_length_exceeded"})"), "", "context_length_exceeded"},
      {0, nullptr, " broken ", "broken"},
      {0, nullptr, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.status, c.body, c.text), c.expected) << c.status << " " << c.text;
}

TEST(ErrorText, InvalidBytesOfTheBodyAreReplaced) {
  EXPECT_EQ(error_text(500, nullptr, "bad \xff byte"), "bad \xEF\xBF\xBD byte (500).");
}

}  // namespace
}  // namespace quorbelin::harness
