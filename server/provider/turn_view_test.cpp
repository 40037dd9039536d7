/*
 * Checks that two specs built from separate copies of one turn's data compare equal, and that a
 * change deep inside an image or an agent makes them differ. The struct holds the values and
 * builds a spec from them on demand, so each comparison sees the current contents.
 */
#include "provider/turn_view.h"

#include <gtest/gtest.h>

namespace quorbelin::provider::spec {
namespace {

// What a turn owns and its views borrow.
struct TurnData {
  // Declaration order matters: the test fills this struct by position.
  std::optional<std::string> session, model, instructions;
  std::string root, thread_id, prompt;
  std::vector<threads::messages::Attachment> attachments;
  std::vector<Image> images;
  std::vector<agents::Agent> agents;
  uint64_t window = 0;

  TurnSpec spec() const {
    TurnSpec s;
    s.session = view(session);
    s.model = view(model);
    s.instructions = view(instructions);
    s.root = root;
    s.thread_id = thread_id;
    s.prompt = prompt;
    s.attachments = attachments;
    s.images = images;
    s.agents = agents;
    s.compaction_window = window;
    s.access_mode = threads::types::AccessMode::Auto;
    return s;
  }
};

TEST(TurnSpec, ViewsOfOneTurnAreEqualByValue) {
  TurnData turn{"s1", std::nullopt, "Be brief", "/p", "t1", "Fix it",
                {{threads::messages::AttachmentKind::Image, "/p/a.png", "a.png"}},
                {{"image/png", "TQ=="}},
                {{"reviewer", std::nullopt, std::nullopt, std::nullopt, false, "/a/reviewer.md", "Check."}},
                1000};
  TurnData copy = turn;  // the runner's later record of the same turn
  EXPECT_EQ(turn.spec(), copy.spec());
  copy.images[0].data = "TWE=";
  EXPECT_NE(turn.spec(), copy.spec());
  // Equality is restored first, so that the agent's body alone explains the next difference.
  copy = turn;
  copy.agents[0].body = "Other.";
  EXPECT_NE(turn.spec(), copy.spec());
}

}  // namespace
}  // namespace quorbelin::provider::spec
