// Claude Code's task list through sequences of the lines its task tools produce.
#include "provider/claude/parse/todos.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorbelin::provider::claude::parse::todos {
namespace {

using threads::messages::PlanStep;
using S = threads::messages::StepStatus;
using Steps = std::optional<std::vector<PlanStep>>;

Json create(std::string_view call, std::string_view subject, std::string_view parent = "") {
  Json line = Json::parse(fmt::format(
      R"({{"type":"assistant","message":{{"content":[{{"type":"tool_use","id":"{}","name":"TaskCreate","input":{{"subject":"{}"}}}}]}}}})",
      call, subject));
  if (!parent.empty()) line["parent_tool_use_id"] = parent;
  return line;
}

Json created(std::string_view call, std::optional<std::string_view> task, bool error = false) {
  Json line = Json::parse(fmt::format(
      R"({{"type":"user","message":{{"content":[{{"type":"tool_result","tool_use_id":"{}","is_error":{}}}]}}}})", call,
      error));
  if (task) line["tool_use_result"] = {{"task", {{"id", *task}}}};
  return line;
}

Json update(std::string_view task, std::string_view status, std::string_view subject = "") {
  Json input{{"taskId", task}, {"status", status}};
  if (!subject.empty()) input["subject"] = subject;
  return Json{{"type", "assistant"},
              {"message", {{"content", Json::array({{{"type", "tool_use"}, {"name", "TaskUpdate"}, {"input", input}}})}}}};
}

TEST(ClaudeTaskList, CreateLearnIdUpdate) {
  TaskList list;
  EXPECT_EQ(list.read(create("c1", "Write tests")), (Steps{{{"Write tests", S::Pending}}}));
  EXPECT_EQ(list.read(created("c1", "1")), std::nullopt);  // ids are not shown
  EXPECT_EQ(list.read(created("c1", "1")), std::nullopt);  // a result used twice
  EXPECT_EQ(list.read(update("1", "in_progress", "Write more tests")), (Steps{{{"Write more tests", S::Running}}}));
  EXPECT_EQ(list.read(update("1", "completed")), (Steps{{{"Write more tests", S::Done}}}));
  EXPECT_EQ(list.read(update("9", "completed")), std::nullopt);
  // Every task done: the next task starts a new list.
  EXPECT_EQ(list.read(create("c2", "Ship")), (Steps{{{"Ship", S::Pending}}}));
}

TEST(ClaudeTaskList, FailedCreationAndDeletionKeepTheOthersInPlace) {
  TaskList list;
  list.read(create("c1", "A"));
  list.read(created("c1", "1"));
  list.read(create("c2", "B"));
  list.read(create("c3", "C"));
  EXPECT_EQ(list.read(created("c2", std::nullopt, true)), (Steps{{{"A", S::Pending}, {"C", S::Pending}}}));
  EXPECT_EQ(list.read(update("1", "deleted")), (Steps{{{"C", S::Pending}}}));
  // C's creation result still finds C, whose place moved twice.
  EXPECT_EQ(list.read(created("c3", "3")), std::nullopt);
  EXPECT_EQ(list.read(update("3", "completed")), (Steps{{{"C", S::Done}}}));
}

TEST(ClaudeTaskList, SubagentsAndOtherLinesNeverChangeIt) {
  TaskList list;
  EXPECT_EQ(list.read(create("c1", "A", "toolu_sub")), std::nullopt);
  EXPECT_EQ(list.read(Json::parse(R"({"type":"assistant","message":{"content":[]}})")), std::nullopt);
  EXPECT_EQ(list.read(Json::parse(R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash"}]}})")),
            std::nullopt);
  EXPECT_EQ(list.read(Json::parse(R"({"type":"result"})")), std::nullopt);
  EXPECT_EQ(list.read(create("c2", "B")), (Steps{{{"B", S::Pending}}}));
}

}  // namespace
}  // namespace quorbelin::provider::claude::parse::todos
