/*
 * Checks the three agent-facing pieces against literal JSON: how arguments become a request, what
 * the schema looks like, and what the agent is told at the end. Schema and results are compared as
 * whole strings, so a change of wording or key order fails here.
 */
#include "secrets/ask.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorbelin::secrets {
namespace {
using std::chrono::milliseconds;

TEST(SecretAsk, ReadsTheArguments) {
  struct Case {
    const char* args;
    Result<SecretAsk> expected;
  };
  const Case cases[] = {
      {R"({"label":" GitHub token ","reason":"  push  ","placeholder":" ghp_… ","timeoutMs":120000})",
       SecretAsk{"GitHub token", "push", "ghp_…", milliseconds(120000)}},
      // Only the label is insisted on, although the schema lists "reason" as required.
      {R"({"label":"k"})", SecretAsk{"k", "", std::nullopt, milliseconds(600000)}},
      {R"({"label":"k","reason":7,"placeholder":"   "})", SecretAsk{"k", "", std::nullopt, milliseconds(600000)}},
      {R"({"label":"k","placeholder":""})", SecretAsk{"k", "", std::nullopt, milliseconds(600000)}},
      // The time is clamped to 1 s .. 1 h; anything but a non-negative integer is the default.
      {R"({"label":"k","timeoutMs":500})", SecretAsk{"k", "", std::nullopt, milliseconds(1000)}},
      {R"({"label":"k","timeoutMs":0})", SecretAsk{"k", "", std::nullopt, milliseconds(1000)}},
      {R"({"label":"k","timeoutMs":7200000})", SecretAsk{"k", "", std::nullopt, milliseconds(3600000)}},
      {R"({"label":"k","timeoutMs":18446744073709551615})", SecretAsk{"k", "", std::nullopt, milliseconds(3600000)}},
      {R"({"label":"k","timeoutMs":-5})", SecretAsk{"k", "", std::nullopt, milliseconds(600000)}},
      {R"({"label":"k","timeoutMs":1500.5})", SecretAsk{"k", "", std::nullopt, milliseconds(600000)}},
      {R"({"label":"k","timeoutMs":"60000"})", SecretAsk{"k", "", std::nullopt, milliseconds(600000)}},
      {R"({"label":"k","timeoutMs":null})", SecretAsk{"k", "", std::nullopt, milliseconds(600000)}},
      {R"({"label":"   "})", fail("Give the secret a label")},
      {R"({"label":"\u3000\t"})", fail("Give the secret a label")},
      {R"({"label":5})", fail("Give the secret a label")},
      {R"({"reason":"x"})", fail("Give the secret a label")},
      {R"(["label"])", fail("Give the secret a label")},
  };
  for (const auto& c : cases) {
    // The arguments go through the real parser, so that numbers get the signedness they have in a
    // call: 500 is held as unsigned, -5 as signed.
    auto args = json::parse(c.args);
    ASSERT_TRUE(args) << c.args;
    EXPECT_EQ(SecretAsk::parse(*args), c.expected) << c.args;
  }
}

TEST(SecretAsk, SchemaListsItsMembersInByteOrder) {
  // The limits appear as plain millisecond numbers, 3600000 and 1000, while the default is only
  // told in the description.
  EXPECT_EQ(json::write(input_schema()),
            R"({"properties":{)"
            R"("label":{"description":"The card's title, such as \"GitHub token\".","type":"string"},)"
            R"("placeholder":{"description":"Hint shown in the empty field.","type":"string"},)"
            R"("reason":{"description":"What it is for and where to get it.","type":"string"},)"
            R"("timeoutMs":{"description":"How long to wait for the user. Default 10 minutes.",)"
            R"("maximum":3600000,"minimum":1000,"type":"integer"}},)"
            R"("required":["label","reason"],"type":"object"})");
}

TEST(SecretAsk, ResultTellsThePathNeverTheValue) {
  // The quote in the path must come out escaped, as a\"b; file, note and status follow in byte
  // order.
  EXPECT_EQ(tool_result(SecretStatus::Saved, std::filesystem::path("/run/user/0/quorbelin/secrets/a\"b")),
            R"({"file":"/run/user/0/quorbelin/secrets/a\"b","note":"Read the file inside the command that needs it )"
            R"(and never print it. It is deleted after 24 hours.","status":"saved"})");
  const std::string no_secret = R"({"note":"No secret was saved. Ask again if it is still needed.","status":)";
  EXPECT_EQ(tool_result(SecretStatus::Declined, std::nullopt), no_secret + R"("declined"})");
  // A path given with a status other than Saved is dropped, so a timed-out request never points at
  // a file.
  EXPECT_EQ(tool_result(SecretStatus::TimedOut, std::filesystem::path("/x")), no_secret + R"("timedOut"})");
  EXPECT_EQ(tool_result(SecretStatus::Saved, std::nullopt), no_secret + R"("saved"})");
  // A folder name that is not UTF-8 still gives valid JSON text.
  auto odd = json::parse(tool_result(SecretStatus::Saved, std::filesystem::path("/tmp/\xff/s")));
  ASSERT_TRUE(odd);
  // The byte 0xFF comes back as U+FFFD, whose UTF-8 form is EF BF BD; the rest of the path is
  // unchanged.
  EXPECT_EQ((*odd)["file"], "/tmp/\xEF\xBF\xBD/s");
}

}  // namespace
}  // namespace quorbelin::secrets
