// Claude Code's arguments and input lines, compared as the exact text the agent receives.
#include "provider/claude/input.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/uuid.h"

namespace quorbelin::provider::claude::input {
namespace {

using threads::types::AccessMode;

// The nine arguments before the permission mode's value. Each case adds its word and the two
// prompt-tool arguments, which makes twelve.
const std::vector<std::string> kFixed{"-p",
                                      "--input-format",
                                      "stream-json",
                                      "--output-format",
                                      "stream-json",
                                      "--verbose",
                                      "--include-partial-messages",
                                      "--forward-subagent-text",
                                      "--permission-mode"};

// Checks each access mode without plan mode, then plan mode with FullAccess and with Supervised,
// where the word must be "plan" both times. The optional arguments are tested afterwards on a
// separate spec.
TEST(ClaudeInput, TurnArguments) {
  struct Case {
    AccessMode mode;
    bool plan;
    const char* word;
  } cases[] = {
      {AccessMode::Supervised, false, "manual"},
      {AccessMode::AutoAcceptEdits, false, "acceptEdits"},
      {AccessMode::Auto, false, "auto"},
      {AccessMode::FullAccess, false, "bypassPermissions"},
      {AccessMode::FullAccess, true, "plan"},
      {AccessMode::Supervised, true, "plan"},
  };
  for (const auto& c : cases) {
    TurnSpec spec;
    spec.access_mode = c.mode;
    spec.plan_mode = c.plan;
    // A fresh copy for each case, because the insertion below changes it.
    auto expected = kFixed;
    expected.insert(expected.end(), {c.word, "--permission-prompt-tool", "stdio"});
    EXPECT_EQ(turn_args(spec), expected) << c.word;
    EXPECT_EQ(turn_args(spec).size(), 12u);
  }

  TurnSpec spec;
  spec.session = "s-1";
  spec.model = "claude-sonnet-4-5";
  spec.effort = "high";
  auto args = turn_args(spec);
  // Skips the twelve fixed arguments, so the comparison covers just the optional ones and their
  // order: session, model, effort.
  std::vector<std::string> tail(args.begin() + 12, args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--resume=s-1", "--model=claude-sonnet-4-5", "--effort=high"}));

  // A blank stored model or effort would make Claude Code exit at once: it counts as none.
  spec.session = std::nullopt;
  // One value is empty and the other only spaces, so both forms of blank are covered. With the
  // session cleared as well, just the twelve fixed arguments may remain.
  spec.model = "";
  spec.effort = "  ";
  EXPECT_EQ(turn_args(spec).size(), 12u);
}

// The expected texts are adjacent raw string literals that the compiler joins into one line. Their
// members stand in name order at each level, so a new member must be added at its sorted place,
// not at the end.
TEST(ClaudeInput, UserLines) {
  EXPECT_EQ(user_line("Hi \"there\"", {}, std::nullopt),
            R"({"message":{"content":[{"text":"Hi \"there\"","type":"text"}],"role":"user"},)"
            R"("parent_tool_use_id":null,"session_id":"","type":"user"})");
  // An empty message still carries its text block.
  EXPECT_EQ(user_line("", {}, std::nullopt),
            R"({"message":{"content":[{"text":"","type":"text"}],"role":"user"},)"
            R"("parent_tool_use_id":null,"session_id":"","type":"user"})");
  // Two images with different types show that the blocks keep the order of the span and follow the
  // text. The "priority" member appears only here, sorted between "parent_tool_use_id" and
  // "session_id".
  std::vector<Image> images{{"image/png", "AAAA"}, {"image/jpeg", "BBBB"}};
  EXPECT_EQ(user_line("Look", images, "now"),
            R"({"message":{"content":[{"text":"Look","type":"text"},)"
            R"({"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"},)"
            R"({"source":{"data":"BBBB","media_type":"image/jpeg","type":"base64"},"type":"image"}],"role":"user"},)"
            R"("parent_tool_use_id":null,"priority":"now","session_id":"","type":"user"})");
}

TEST(ClaudeInput, ApprovalReplies) {
  // The input's members are deliberately out of order (command, z, a); the first case expects a,
  // command, z, which shows that sorting reaches nested objects.
  Json context = Json::parse(R"({"request_id":"req-1","input":{"command":"ls","z":1,"a":2}})");
  // The cases pair each decision with the inputs that change its shape. The old "answers" text
  // must give way to the new object while "questions" survives. An absent request id comes back as
  // null and the numeric id 7 stays a number. A missing input becomes an object only when there
  // are answers to put in it; otherwise it is echoed as null.
  struct Case {
    const char* name;
    Json context;
    bool allowed;
    threads::messages::Answers answers;
    const char* line;
  } cases[] = {
      {"allow echoes the input", context, true, {},
       R"({"response":{"request_id":"req-1","response":{"behavior":"allow","updatedInput":{"a":2,"command":"ls","z":1}},)"
       R"("subtype":"success"},"type":"control_response"})"},
      {"deny ignores answers", context, false, {{"Q?", {"A"}}},
       R"({"response":{"request_id":"req-1","response":{"behavior":"deny","message":"The user denied this action."},)"
       R"("subtype":"success"},"type":"control_response"})"},
      {"answers joined", Json::parse(R"({"request_id":"q","input":{"questions":[],"answers":"old"}})"), true,
       {{"Which?", {"Red", "Blue"}}, {"Also?", {"Yes"}}},
       R"({"response":{"request_id":"q","response":{"behavior":"allow","updatedInput":{"answers":)"
       R"({"Also?":"Yes","Which?":"Red, Blue"},"questions":[]}},"subtype":"success"},"type":"control_response"})"},
      {"no request id, no input", Json::object(), true, {{"Q", {"A"}}},
       R"({"response":{"request_id":null,"response":{"behavior":"allow","updatedInput":{"answers":{"Q":"A"}}},)"
       R"("subtype":"success"},"type":"control_response"})"},
      {"no input without answers", Json::parse(R"({"request_id":7})"), true, {},
       R"({"response":{"request_id":7,"response":{"behavior":"allow","updatedInput":null},)"
       R"("subtype":"success"},"type":"control_response"})"},
  };
  // The name is printed on failure, since the compared lines look much alike.
  for (const auto& c : cases) EXPECT_EQ(approval_reply(c.context, c.allowed, c.answers), c.line) << c.name;
}

// Random request ids rule out a fixed expected text for two of the three requests, so each is
// checked in its own way.
TEST(ClaudeInput, ControlRequests) {
  auto first = Json::parse(interrupt());
  auto second = Json::parse(interrupt());
  EXPECT_TRUE(uuid::is_v4(first["request_id"].get<std::string>()));
  EXPECT_NE(first["request_id"], second["request_id"]);
  std::string id = first["request_id"];
  // The id read from the line is set into the expected text, which allows the whole object to be
  // compared.
  EXPECT_EQ(first.dump(), R"({"request":{"subtype":"interrupt"},"request_id":")" + id + R"(","type":"control_request"})");

  std::string stop = stop_task("task-9");
  // Only the part before the random id is compared; the next check asks that two calls for the
  // same task get different ids.
  EXPECT_TRUE(stop.starts_with(R"({"request":{"subtype":"stop_task","task_id":"task-9"},"request_id":")")) << stop;
  EXPECT_NE(Json::parse(stop)["request_id"], Json::parse(stop_task("task-9"))["request_id"]);

  // The caller supplies this id, so the full line is known beforehand.
  EXPECT_EQ(background_task("toolu_1", "bg-1"),
            R"({"request":{"subtype":"background_tasks","tool_use_id":"toolu_1"},"request_id":"bg-1","type":"control_request"})");
}

}  // namespace
}  // namespace quorbelin::provider::claude::input
