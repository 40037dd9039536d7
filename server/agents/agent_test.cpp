#include "agents/agent.h"

#include <gtest/gtest.h>

#include "base/record.h"

namespace quorbelin::agents {
namespace {

TEST(Agent, JsonLeavesTheBodyOutAndWritesAbsentValuesAsNull) {
  Agent agent{"reviewer", std::nullopt, "Reviews code", std::nullopt, true, "/a/reviewer.md", "Be strict."};
  EXPECT_EQ(json::to_text(agent),
            R"({"name":"reviewer","title":null,"description":"Reviews code","model":null,"primary":true,"path":"/a/reviewer.md"})");
  auto back = json::from_text<Agent>(json::to_text(agent));
  ASSERT_TRUE(back) << back.error();
  agent.body.clear();
  EXPECT_EQ(*back, agent);
}

}  // namespace
}  // namespace quorbelin::agents
