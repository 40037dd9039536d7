// The lines that answer Codex's approval and question requests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "provider/codex/input.h"

namespace quorbelin::provider::codex::input {
namespace {

// Each row compares the whole reply text, so the key order and the form of the id count as well as
// the decision.
TEST(CodexAnswers, Lines) {
  // The accepted and the refused question rows share these answers, which shows that a refusal
  // drops them.
  threads::messages::Answers answers{{"q1", {"A"}}, {"q2", {"B", "C"}}};
  struct Case {
    const char* request;
    bool allowed;
    threads::messages::Answers answers;
    const char* line;
  };
  // The id is echoed as a number, a string or null when absent. The last row has question as the
  // text "yes": only a JSON true asks for answers, so it gets a plain decision.
  const Case cases[] = {
      {R"({"id":7})", true, {}, R"({"id":7,"result":{"decision":"accept"}})"},
      {R"({"id":7})", false, {}, R"({"id":7,"result":{"decision":"decline"}})"},
      {R"({"id":"req-1"})", true, {}, R"({"id":"req-1","result":{"decision":"accept"}})"},
      {R"({})", true, {}, R"({"id":null,"result":{"decision":"accept"}})"},
      {R"({"id":9,"question":true})", true, answers,
       R"({"id":9,"result":{"answers":{"q1":{"answers":["A"]},"q2":{"answers":["B","C"]}}}})"},
      {R"({"id":9,"question":true})", false, answers, R"({"id":9,"result":{"answers":{}}})"},
      {R"({"id":9,"question":"yes"})", true, answers, R"({"id":9,"result":{"decision":"accept"}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(approval_reply(Json::parse(c.request), c.allowed, c.answers), c.line) << c.request;
}

}  // namespace
}  // namespace quorbelin::provider::codex::input
