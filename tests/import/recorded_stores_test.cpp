// The stores the real Claude Code, Codex and OpenCode wrote for one two-turn conversation with a
// tool call (and for Claude Code a sub-agent run): each becomes one session of the prompts and the
// model's replies, and an engine scans and imports them into one project.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/test_engine.h"
#include "import/recorded.h"
#include "import/sources/sources.h"
#include "import/sources/testing.h"

namespace quorbelin {
namespace {

using import::sessions::AgentKind;
using import::sessions::ImportScan;
using import::sessions::ImportSource;
using import::sessions::Session;
using import::sessions::SessionMessage;
using import::testing::ImportHome;
using ::testing::ElementsAre;
using ::testing::Field;
namespace recorded = import::recorded;

std::vector<std::string> texts(const Session& s) {
  std::vector<std::string> out;
  for (const SessionMessage& m : s.messages) out.push_back((m.assistant ? "A: " : "U: ") + m.text);
  return out;
}

struct RecordedHome {
  ImportHome home;
  std::filesystem::path project = home.root() / "project";
  recorded::Place placed;
  RecordedHome() {
    std::filesystem::create_directories(project);
    placed = recorded::place(home.home(), project);
  }
};

TEST(RecordedStores, EachConversationIsOneSessionOfThePromptsAndTheReplies) {
  RecordedHome r;
  struct Case {
    ImportSource source;
    AgentKind agent;
    std::string id;
    std::string second_reply;
    std::string quote;  // OpenCode's command line stores a prompt of several words in quotes
  } cases[] = {
      {ImportSource::Claude, AgentKind::Claude, r.placed.claude, "I will ask a helper.\n\nThe helper says hello.", ""},
      {ImportSource::Codex, AgentKind::Codex, r.placed.codex, "Goodbye.", ""},
      {ImportSource::OpenCode, AgentKind::OpenCode, r.placed.opencode, "Goodbye.", "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<Session> found = import::sessions::sessions(c.source, AgentKind::OpenCode);
    std::vector<Session> conversations, runs;
    for (Session& s : found) (s.subagent ? runs : conversations).push_back(std::move(s));
    ASSERT_EQ(conversations.size(), 1u);
    const Session& s = conversations[0];
    EXPECT_EQ(s.id, c.id);
    EXPECT_EQ(s.agent, c.agent);
    EXPECT_EQ(s.folder, r.project.string());
    // OpenCode cannot be handed an earlier session: its conversations go over as a transcript.
    EXPECT_EQ(s.needs_transcript, c.source == ImportSource::OpenCode);
    EXPECT_THAT(texts(s), ElementsAre("U: " + c.quote + recorded::kFirstPrompt + c.quote,
                                      std::string("A: ") + recorded::kFirstReply,
                                      "U: " + c.quote + recorded::kSecondPrompt + c.quote, "A: " + c.second_reply));
    EXPECT_NE(s.created, 0u);
    EXPECT_LE(s.created, s.messages.front().time == 0 ? s.created : s.messages.front().time);
    // Claude Code's sub-agent run is counted, never a conversation of its own.
    if (c.source == ImportSource::Claude) {
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0].id, c.id);
      EXPECT_THAT(texts(runs[0]), ElementsAre("U: Helper task: say hello", "A: Hello from the helper."));
    } else {
      EXPECT_TRUE(runs.empty());
    }
  }
}

TEST(RecordedStores, AnEngineImportsThemOnceIntoOneProject) {
  RecordedHome r;
  testing::TestEngine engine;
  Server& server = *engine.server;
  EXPECT_EQ(server.scan_imports(ImportSource::Claude), (ImportScan{ImportSource::Claude, 1, 1, 1}));
  EXPECT_EQ(server.scan_imports(ImportSource::Codex), (ImportScan{ImportSource::Codex, 1, 1, 0}));
  EXPECT_EQ(server.scan_imports(ImportSource::OpenCode), (ImportScan{ImportSource::OpenCode, 1, 1, 0}));
  EXPECT_EQ(server.import_threads({ImportSource::Claude, ImportSource::Codex, ImportSource::OpenCode}),
            Result<uint32_t>(3u));
  auto threads = server.list_threads();
  ASSERT_EQ(threads.size(), 3u);
  for (const auto& t : threads) EXPECT_EQ(t.project_id, threads.front().project_id) << t.title;
  EXPECT_NE(threads.front().project_id, std::nullopt);
  EXPECT_EQ(server.scan_imports(ImportSource::Claude), (ImportScan{ImportSource::Claude, 1, 0, 1}));
  EXPECT_EQ(server.import_threads({ImportSource::Claude, ImportSource::Codex, ImportSource::OpenCode}),
            Result<uint32_t>(0u));
}

}  // namespace
}  // namespace quorbelin
