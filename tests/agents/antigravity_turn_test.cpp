// An Antigravity turn end to end: the scripted stand-in `agy` runs with the arguments and
// environment the provider builds, is entered into a real engine's runner, and its output goes
// through the real output reader and the Antigravity parser into the stored reply.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/access.h"
#include "engine/test_engine.h"
#include "logging/core/record.h"
#include "orchestration/output/ingest/read.h"
#include "orchestration/runner.h"
#include "orchestration/turn/process.h"
#include "persistence/store.h"
#include "provider/agent_paths/agent_paths.h"
#include "provider/antigravity/antigravity.h"
#include "provider/hooks.h"
#include "provider/locate.h"
#include "provider/turn.h"
#include "system/test_support.h"

namespace quorbelin {
namespace {

using namespace std::chrono_literals;
namespace events = orchestration::output::events;
namespace process = orchestration::turn::process;
namespace sp = system::process;
using provider::types::AgentKind;
using threads::messages::MessageStatus;
using threads::types::AccessMode;

using testing::eventually;

using Seen = testing::SeenEvents;

class AntigravityTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine.server);
    provider::set_agent_paths({{AgentKind::Antigravity, QUORBELIN_AGY}});
    auto created = engine.server->create_thread({});
    ASSERT_TRUE(created) << created.error();
    thread = created->id;
    threads::messages::Message reply;
    // The same id as turn.message_id in run(): the turn's output fills this reply, so it has to be
    // published before the turn starts.
    reply.id = "r1";
    reply.role = threads::messages::Role::Assistant;
    reply.status = MessageStatus::Streaming;
    ASSERT_TRUE(engine.server->publish(thread, events::MessageStarted{reply}));
  }
  void TearDown() override { provider::set_agent_paths({}); }

  // Runs one turn of the stand-in with `script` to its end, as the turn start and the reader do.
  void run(std::string_view script, std::string prompt) {
    system::testing::write_file(script_file, script);
    orchestration::Turn turn;
    turn.thread_id = thread;
    turn.message_id = "r1";
    turn.root = project.path().string();
    turn.prompt = std::move(prompt);
    turn.instructions = "Answer in English.";
    turn.access_mode = AccessMode::AutoAcceptEdits;
    turn.kind = AgentKind::Antigravity;
    turn.engine = engine.server->engine_context();
    // Taken after the fields above are set, because both the arguments and the environment are
    // built from it.
    auto spec = turn.spec();
    ASSERT_TRUE(provider::hooks::prepare(AgentKind::Antigravity, spec));
    auto command = provider::locate::turn_command(AgentKind::Antigravity, 1);
    ASSERT_TRUE(command) << command.error();
    command->append(provider::turn::turn_args(AgentKind::Antigravity, spec));
    for (auto& [name, value] : provider::turn::turn_env(AgentKind::Antigravity, spec)) command->set_env(name, value);
    // Standard input can be null because the prompt travels as an argument, which the first test
    // checks.
    command->set_env("FAKE_AGENT_SCRIPT", script_file.string())
        .set_env("FAKE_AGENT_RECORD", record_file.string())
        .dir(turn.root)
        .streams(sp::Stdio::Null, sp::Stdio::Pipe, sp::Stdio::Pipe)
        .new_process_group();
    auto child = sp::spawn(*command);
    ASSERT_TRUE(child) << child.error().message;
    // Kept apart because child is moved into the reader thread. As the process leads a new group,
    // this is also the id signal_group needs.
    uint32_t pid = static_cast<uint32_t>(child->pid());

    orchestration::RunningTurn entry;
    // Copies only the TurnHandles part, so the runner's entry and the reader's turn work on the
    // same handles.
    static_cast<orchestration::TurnHandles&>(entry) = turn;
    entry.pid = pid;
    entry.kind = AgentKind::Antigravity;
    entry.root = turn.root;
    ASSERT_TRUE(testing::EngineAccess::runner(*engine.server).register_turn(thread, std::move(entry), *child));
    // Copied before turn is moved into the reader thread, so the wait below can still see the
    // flag.
    auto ended = turn.ended;
    std::future<std::string> tail =
        std::async(std::launch::async, [err = std::move(child->err), id = thread, pid]() mutable {
          return process::read_stderr_tail(std::move(err), logging::Source::agent(AgentKind::Antigravity, pid, id, std::nullopt));
        });
    // Both pipes are taken out of child before child itself is moved into the thread.
    sp::Fd out = std::move(child->out);
    std::thread reader([turn = std::move(turn), child = std::move(*child), out = std::move(out),
                        tail = std::move(tail)]() mutable {
      orchestration::output::ingest::read::ingest(std::move(turn), std::move(child), std::move(out), std::move(tail),
                                                  {.kill_grace = 500ms});
    });
    bool done = eventually([&] { return ended->load(); }, quorbelin::testing::kStuck);
    if (!done) process::signal_group(pid, SIGKILL);
    reader.join();
    ASSERT_TRUE(done) << "the turn did not end";
  }

  template <class T>
  std::vector<T> events_of() {
    return seen->of<T>(thread);
  }
  std::optional<threads::types::Thread> stored() {
    return testing::EngineAccess::store(*engine.server).thread(thread);
  }
  Json recorded() {
    auto text = system::testing::read_file(record_file);
    return Json::parse(text.substr(0, text.find('\n')));
  }

  // Members are built in this order: engine's recorder needs seen, and the two paths need files.
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  testing::TestEngine engine{Seen::recorder(seen)};
  system::testing::TempDir project;
  system::testing::TempDir files;
  std::filesystem::path script_file = files / "script";
  std::filesystem::path record_file = files / "record.jsonl";
  std::string thread;
};

// Plays text, a tool step reported twice under index 2 (first its call, then DONE with output),
// more text with the usage, and a success result.
TEST_F(AntigravityTurn, AReplyWithAToolStepIsStoredWithItsSessionAndUsage) {
  std::string path = project.path().string() + "/src/main.rs";
  run(R"(print {"event":"init","conversation_id":"conv-42"}
print {"event":"step_update","step_update":{"step_index":1,"text_delta":"Reading the file. "}}
print {"event":"step_update","step_update":{"step_index":2,"tool_info":{"name":"view_file","parameters":{"Path":")" +
          path + R"("}}}}
print {"event":"step_update","step_update":{"step_index":2,"state":"DONE","tool_info":{"name":"view_file","parameters":{"Path":")" +
          path + R"("},"output":"fn main() {}"}}}
print {"event":"step_update","step_update":{"step_index":3,"text_delta":"It is empty.","conversation_id":"conv-42","usage":{"input_tokens":1200,"cache_read_tokens":200,"output_tokens":30,"thinking_tokens":12}}}
print {"event":"result","result":{"status":"SUCCESS"}}
)",
      "What is in main.rs?");

  auto args = recorded()["args"];
  ASSERT_FALSE(args.empty());
  // The prompt is joined to its option in a single argument, so its spaces need no quoting.
  EXPECT_EQ(args.back(), "--print=What is in main.rs?");
  // Follows from AccessMode::AutoAcceptEdits in run(). The checks on args[2] and args[3] go by
  // position, so an argument added before them shifts both.
  EXPECT_EQ(args[2], "--mode=accept-edits");
  EXPECT_TRUE(args[3].get<std::string>().starts_with("--add-dir=")) << args.dump();
  // The instructions reach the program through the environment, not the command line.
  EXPECT_EQ(recorded()["env"]["QUORBELIN_SYSTEM_PROMPT"], "Answer in English.");

  auto thread_record = stored();
  ASSERT_TRUE(thread_record);
  EXPECT_EQ(thread_record->session_id, "conv-42");
  auto started = events_of<events::ToolStarted>();
  // Two updates for step 2 must give one start and one finish, not two starts. The id "step-2"
  // comes from step_index, and the summary is the path with the project root cut off.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].tool.id, "step-2");
  EXPECT_EQ(started[0].tool.summary, "src/main.rs");
  auto finished = events_of<events::ToolFinished>();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].tool_id, "step-2");
  EXPECT_FALSE(finished[0].is_error);

  ASSERT_FALSE(thread_record->messages.empty());
  const threads::messages::Message& reply = *thread_record->messages.back();
  EXPECT_EQ(reply.id, "r1");
  EXPECT_EQ(reply.status, MessageStatus::Complete);
  // The text before the tool step and the text after it are two runs of the reply.
  EXPECT_EQ(reply.text, "Reading the file. \n\nIt is empty.");
  ASSERT_EQ(reply.tools.size(), 1u);
  EXPECT_EQ(reply.tools[0].status, threads::messages::StepStatus::Done);
  EXPECT_EQ(reply.tools[0].output, "fn main() {}");
  ASSERT_TRUE(reply.usage);
  // The reported 1200 input tokens include the 200 read from the cache, so input is 1200 - 200 =
  // 1000. Output adds the thinking tokens, 30 + 12 = 42, and context is the full 1200.
  EXPECT_EQ(reply.usage->input, 1000u);
  EXPECT_EQ(reply.usage->cache_read, 200u);
  EXPECT_EQ(reply.usage->output, 42u);
  EXPECT_EQ(reply.usage->context, 1200u);
}

// The script ends in an ERROR result after some text. The goal comes from the prompt, not from the
// output, so it must be stored although the turn fails.
TEST_F(AntigravityTurn, AFailedResultEndsTheTurnWithItsTextAndAGoalCommandSetsTheGoal) {
  run(R"(print {"event":"init","conversation_id":"conv-7"}
print {"event":"step_update","step_update":{"step_index":0,"text_delta":"Working on it."}}
print {"event":"result","result":{"status":"ERROR","error":"Quota exceeded for this model"}}
)",
      "/goal ship the release");
  auto thread_record = stored();
  ASSERT_TRUE(thread_record);
  ASSERT_TRUE(thread_record->goal);
  // The objective is the prompt without the leading "/goal ".
  EXPECT_EQ(thread_record->goal->objective, "ship the release");
  const threads::messages::Message& reply = *thread_record->messages.back();
  EXPECT_EQ(reply.status, MessageStatus::Error);
  ASSERT_TRUE(reply.error);
  // Looks for the program's message inside the stored error, so text around it does not matter.
  EXPECT_NE(reply.error->find("Quota exceeded for this model"), std::string::npos) << *reply.error;
  auto completed = events_of<events::TurnCompleted>();
  ASSERT_FALSE(completed.empty());
  // The last completion event must carry the same status as the stored reply, so listeners and the
  // store agree.
  EXPECT_EQ(completed.back().status, MessageStatus::Error);
}

TEST_F(AntigravityTurn, TheStandInListsItsModelsAsThePickersOptions) {
  EXPECT_EQ(provider::antigravity::models(),
            (std::vector<provider::types::ModelOption>{{.id = "gemini-3-pro", .label = "Gemini 3 Pro"},
                                                      {.id = "gemini-3-flash", .label = "Gemini 3 Flash"}}));
}

}  // namespace
}  // namespace quorbelin
