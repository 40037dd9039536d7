// Sending messages on a real engine: a real SQLite store in a temporary data folder, real git
// repositories as projects, and fake agent programs (shell scripts configured through the
// settings' agent paths, or entered into the runner directly) whose output lines the test parser
// turns into items.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/uuid.h"
#include "engine/access.h"
#include "engine/test_engine.h"
#include "logging/thread_log.h"
#include "orchestration/goal/run.h"
#include "orchestration/goal/state.h"
#include "orchestration/goal/stop.h"
#include "orchestration/messages/queue.h"
#include "orchestration/output/ingest/read.h"
#include "orchestration/output/ingest/test_parser.h"
#include "orchestration/output/ingest/test_reading.h"
#include "orchestration/runner.h"
#include "orchestration/turn/end.h"
#include "orchestration/turn/start.h"
#include "orchestration/turn/test_agents.h"
#include "persistence/store.h"
#include "provider/mcp/relay.h"
#include "provider/turn.h"
#include "system/time.h"
#include "workspace/test_repo.h"

namespace quorbelin::orchestration {
namespace {

using namespace std::chrono_literals;
using namespace output::events;
using messages::queue::Delivery;
using provider::types::AgentKind;
using threads::messages::Attachment;
using threads::messages::Message;
using threads::messages::Role;
using threads::types::Goal;
using threads::types::GoalStatus;
using threads::types::Thread;
namespace sp = system::process;
namespace fs = std::filesystem;
using output::ingest::testing::eventually;

using Seen = quorbelin::testing::SeenEvents;

// Its only job is to run isolate_git() from a constructor. As the fixture's first member it is
// built before the engine member, so git is already isolated when the engine starts.
struct GitHome {
  GitHome() { workspace::testing::isolate_git(); }
};

// A long-lived Claude Code stand-in: answers each input line with a text and the end of the reply
// and stays alive. A line with "hold" starts a reply that runs until a line with "release" (which
// the agent takes as a steered message) or an interrupt, which it settles.
constexpr std::string_view kClaude = R"(while IFS= read -r line; do
  printf '%s\n' "$line" >> "$(dirname "$0")/claude-input"
  case "$line" in
    *'"interrupt"'*) echo '{"items":[{"replyEnded":true}]}' ;;
    *hold*) echo '{"items":[{"text":"working"}]}' ;;
    *release*) echo '{"items":[{"steered":true},{"text":"released"},{"replyEnded":true}]}' ;;
    *) echo '{"items":[{"text":"ok"},{"replyEnded":true}]}' ;;
  esac
done)";

// A one-shot agent: reports usage, answers, and exits; with a "gate" file missing it waits first.
constexpr std::string_view kOneShot = R"(while [ -n "$WAIT" ] && [ ! -e "$(dirname "$0")/gate" ]; do sleep 0.05; done
echo '{"items":[{"usage":{"input":5,"output":2,"context":7}},{"text":"done"}]}')";

// Each test sends through server() and then checks the outcome from up to three sides: the stored
// thread (stored, find, texts), the recorded events (events_of), and the files the agent scripts
// leave in `programs` (recorded, prompts). Much of the work runs on other threads and in other
// processes, so a check that depends on an agent's progress is wrapped in eventually().
class Messages : public ::testing::Test {
 protected:
  // Swaps two of the runner's services before a test can start a turn. A turn started earlier
  // would have its output read by the real parser, which is not written for the {"items":[...]}
  // lines the scripts print.
  void SetUp() override {
    ASSERT_TRUE(engine.server);
    provider::mcp::relay::ready_wait_ms = 20000;
    auto& services = runner().services;
    // Takes over the turn, the child process, its output and the pending tail, and moves all four
    // into the real ingest loop; only the parser and the two waits differ. The 300 ms waits keep
    // tests that end or retire an agent short.
    services.read_output = [](Turn turn, sp::Child child, sp::Fd out, std::future<std::string> tail) {
      output::ingest::read::ingest(std::move(turn), std::move(child), std::move(out), std::move(tail),
                                   {.kill_grace = 300ms, .keep_open = 300ms, .parse = output::ingest::testing::parse_items});
    };
    // An empty list stands for hooks that had nothing to say, so what reaches the agent depends on
    // the message alone.
    services.run_hooks = [](const settings::Settings&, const plugins::turn_hooks::HookContext&) {
      return std::vector<std::string>{};
    };
    // With generated titles off, a thread is named from the words of its first message, which is
    // why a later test can expect the title "Fix the parser" exactly.
    ASSERT_TRUE(store().update_settings([](settings::Settings& s) { s.tokens.generate_titles = false; }));
  }
  // Waits until the runner has let go of each thread made through thread(). This has to happen
  // here: members are destroyed in reverse order, so the `programs` folder with the scripts goes
  // away before the engine does.
  void TearDown() override {
    // An agent kept idle is retired once its last reply is over.
    for (const auto& thread : threads) EXPECT_TRUE(eventually([&] {
      // Called again on each poll, because an agent still in its reply during one pass is not idle
      // yet and can only be retired by a later one.
      runner().retire_all_idle();
      return !has_entry(thread);
    })) << thread;
  }

  Runner& runner() { return quorbelin::testing::EngineAccess::runner(*engine.server); }
  persistence::Store& store() { return quorbelin::testing::EngineAccess::store(*engine.server); }
  Server& server() { return *engine.server; }
  // True for a running agent and also for one kept idle, so "no entry" means that the turn is over
  // and no process is kept for the thread.
  bool has_entry(const std::string& thread) {
    auto locked_turns = runner().turns.lock();
    return locked_turns->contains(thread);
  }
  // False both when the agent is busy and when the thread has no entry, so waiting for true also
  // proves that the process was kept after its reply.
  bool idle(const std::string& thread) {
    auto locked_turns = runner().turns.lock();
    auto it = locked_turns->find(thread);
    return it != locked_turns->end() && it->second.idle->load();
  }

  // Installs `body` as the kind's program; each run records its last argument as "prompt-<n>".
  void agent(AgentKind kind, std::string_view body) {
    // The file is named after the kind, so installing a second body for the same kind overwrites
    // the first, while scripts for different kinds stand side by side.
    fs::path script = programs / fmt::format("agent-{}", json::json_name(kind));
    // The --version answer exits before anything is counted, so a version probe leaves no prompt
    // file. The run number is the count of prompt files already there: the first run finds 0 and
    // writes prompt-0, the next finds 1 and writes prompt-1. The body goes in as a format
    // argument, so its own braces are left alone, and it can read $n to behave differently from
    // run to run.
    system::testing::write_file(script, fmt::format(R"(#!/bin/bash
if [ "$1" = --version ]; then echo 1.4.0; exit 0; fi
n=$(ls '{0}' | grep -c '^prompt-')
for a in "$@"; do last=$a; done
printf '%s' "$last" > '{0}/prompt-'$n
{1}
)",
                                                    programs.path().string(), body));
    // The file is written as plain text, so it needs the execute permission before the engine can
    // start it.
    fs::permissions(script, fs::perms::owner_all);
    ASSERT_TRUE(store().update_settings([&](settings::Settings& s) { s.agent_paths[kind] = script.string(); }));
  }
  // A file that does not exist yet reads as empty text, so a test can poll for the agent's input
  // before the agent has written its first line.
  std::string recorded(std::string_view what) {
    fs::path file = programs / what;
    return fs::exists(file) ? system::testing::read_file(file) : "";
  }
  // Counts agent launches, not messages: a long-lived agent that takes four messages still leaves
  // one prompt file, while a one-shot agent leaves one for each turn.
  size_t prompts() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(programs.path())) n += e.path().filename().string().starts_with("prompt-");
    return n;
  }

  // Notes the id in `threads` so that TearDown waits for it. A thread created in another way would
  // not be waited for. The check is an EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  std::string thread(AgentKind kind, std::optional<std::string> project_id = std::nullopt) {
    auto created = server().create_thread({.project_id = std::move(project_id), .agent = kind});
    EXPECT_TRUE(created) << created.error();
    threads.push_back(created->id);
    return created->id;
  }
  Message message(Role role, std::string text) {
    Message m;
    m.id = uuid::v4();
    m.role = role;
    m.text = std::move(text);
    // emplace returns a reference to the stored time, so both fields get the same millisecond and
    // the message counts as already finished.
    m.created_at = m.finished_at.emplace(system::time::now_ms());
    return m;
  }
  // Writes straight into the store, past the server and the runner. A message added with its
  // queued flag set is therefore queued in the thread's record while the runner knows nothing of
  // it, a state several queue tests rely on.
  std::string add(const std::string& thread, Message m) {
    EXPECT_TRUE(store().update_thread(thread, [&](Thread& t) { t.messages.emplace_back(m); }));
    return m.id;
  }
  Thread stored(const std::string& thread) { return store().thread(thread).value_or(Thread{}); }
  // The pointer leads into `held`, a copy of the thread that the next find() replaces. Use the
  // result at once and do not keep it across another call; to see a later state, call find()
  // again. It is null when the thread has no such message.
  const Message* find(const std::string& thread, const std::string& id) {
    held = stored(thread);
    auto* m = threads::messages::find_message(held.messages, id);
    return m ? &**m : nullptr;
  }
  std::vector<std::string> texts(const std::string& thread) {
    std::vector<std::string> out;
    for (const auto& m : stored(thread).messages)
      if (m->role == Role::User) out.push_back(m->text);
    return out;
  }

  std::vector<AgentEventEnvelope> events(const std::string& thread) { return seen->of_thread(thread); }
  template <class T>
  std::vector<T> events_of(const std::string& thread) {
    return seen->of<T>(thread);
  }
  // The bodies of the thread's "message sent" lines in its chat log.
  std::vector<std::string> sent_lines(const std::string& thread) {
    // A failure comes back as the only line of the list, so the comparison in the test prints the
    // reason instead of just an empty list.
    auto answer = logging::thread_log::THREAD_LOG.report(thread, "report");
    if (!answer) return {"chat log not started"};
    auto path = answer->get();
    if (!path) return {path.error()};
    std::vector<std::string> lines;
    std::string text = system::testing::read_file(*path);
    // A last line without a newline is taken up to the end of the text; `i` then becomes one more
    // than the size and the loop ends.
    for (size_t i = 0; i < text.size();) {
      size_t nl = text.find('\n', i);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(i, nl - i);
      // "message sent: " is 14 characters long, so the kept part starts right after it, for
      // example "queued behind the running reply, 0 attachments".
      if (auto at = line.find("message sent: "); at != std::string::npos) lines.push_back(line.substr(at + 14));
      i = nl + 1;
    }
    return lines;
  }

  // The declaration order matters. Members are built from top to bottom: git is isolated first,
  // and `seen` must exist before the engine is given a recorder that writes into it.
  GitHome git_home;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  quorbelin::testing::TestEngine engine{Seen::recorder(seen)};
  system::testing::TempDir programs;
  std::vector<std::string> threads;
  Thread held;
};

// ---- the road of a message -----------------------------------------------------------------------

TEST_F(Messages, FiveMessagesTakeTheirFiveRoadsIntoOneClaudeThread) {
  // The script chooses its answer by the words "hold" and "release", so the message texts below
  // steer the test: a text with "hold" leaves the reply open, "release it" ends it, and any other
  // text is answered and finished at once.
  agent(AgentKind::Claude, kClaude);
  std::string id = thread(AgentKind::Claude);
  auto input_has = [&](std::string_view text) {
    return eventually([&] { return recorded("claude-input").find(text) != std::string::npos; });
  };

  // No agent at work: a new turn, announced before the reply starts.
  auto first = server().send_message(id, "hold on", {}, false);
  ASSERT_TRUE(first) << first.error();
  // The agent must have the line before the next message is sent, since the road of that message
  // depends on a reply being under way.
  ASSERT_TRUE(input_has("hold on"));
  auto started = events_of<MessageStarted>(id);
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.front().message.id, first->id);

  // A message while the reply runs is queued when asked; a second one is refused and not kept.
  auto queued = server().send_message(id, "afterwards", {}, true);
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_TRUE(find(id, queued->id)->queued);
  auto refused = server().send_message(id, "and this", {}, true);
  EXPECT_EQ(refused.error(), messages::queue::kOneQueued);
  EXPECT_EQ(texts(id), (std::vector<std::string>{"hold on", "afterwards"}));

  // Steered into the running reply; the agent takes it, the reply ends, the queued message goes
  // to the agent now idle.
  auto steered = server().send_message(id, "release it", {}, false);
  ASSERT_TRUE(steered) << steered.error();
  EXPECT_TRUE(find(id, steered->id)->steer);
  // "release it" makes the script end its reply, and that end is what sends the queued message.
  // Seeing "afterwards" in the input proves the hand-over, as the test itself sends nothing more
  // at this point.
  ASSERT_TRUE(input_has("afterwards"));
  // Both conditions are polled together because the line can reach the agent before its reply is
  // over and before the stored flag is cleared. The next message should meet an agent that is idle
  // and an empty queue.
  ASSERT_TRUE(eventually([&] { return idle(id) && !find(id, queued->id)->queued; }));

  // A stop the agent settles leaves it idle, and the next message reaches it.
  auto held_message = server().send_message(id, "hold again", {}, false);
  ASSERT_TRUE(held_message);
  ASSERT_TRUE(input_has("hold again"));
  // The script settles an interrupt by ending the reply and keeps reading, so the process survives
  // the stop. An agent that exited here would fail the wait for idle, because its entry would be
  // gone.
  server().cancel_turn(id);
  ASSERT_TRUE(eventually([&] { return idle(id); }));
  auto after = server().send_message(id, "after the stop", {}, false);
  ASSERT_TRUE(after) << after.error();
  ASSERT_TRUE(input_has("after the stop"));
  EXPECT_EQ(prompts(), 1u);  // one process took every message

  // These are the copies send_message returned, and they carry neither flag, even for the messages
  // that were queued or steered. Callers who need the flag have to read the stored message, as the
  // find() checks above do.
  for (const auto& m : {*first, *queued, *steered, *after}) {
    EXPECT_FALSE(m.steer);
    EXPECT_FALSE(m.queued);
  }
  EXPECT_FALSE(find(id, after->id)->queued);
  // Five lines for the five accepted messages, in sending order: "hold on", "afterwards", "release
  // it", "hold again" and "after the stop". The refused message leaves no line, and neither does
  // the later delivery of "afterwards", which was logged when it was queued.
  EXPECT_EQ(sent_lines(id), (std::vector<std::string>{"starting a reply, 0 attachments",
                                                      "queued behind the running reply, 0 attachments",
                                                      "steered into the running reply, 0 attachments",
                                                      "sent to the idle agent, 0 attachments",
                                                      "sent to the idle agent, 0 attachments"}));
  {
    // The steering set holds the ids of messages written to an agent that has not confirmed them.
    // The script's "steered" item is the confirmation that takes the id out.
    auto locked_steering = runner().steering.lock();
    EXPECT_FALSE(locked_steering->contains(steered->id));  // taken by the agent
  }
}

// A message naming a skill reaches the agent as the skill's invocation on every road: a new
// turn, steered into the running reply, and to the agent left idle. The thread keeps the words
// the person wrote.
TEST_F(Messages, EveryRoadHandsTheAgentTheInvocationOfTheSkillNamed) {
  // Two skills are installed and "lint" is then disabled, so the test can tell that a disabled
  // skill is neither copied to the launch folder nor invoked when a message names it.
  system::testing::write_file(engine.dir / "config/skills/deploy/SKILL.md", "---\nname: deploy\n---\nShip.");
  system::testing::write_file(engine.dir / "config/skills/lint/SKILL.md", "---\nname: lint\n---\n");
  ASSERT_TRUE(store().update_settings([](settings::Settings& s) { s.disabled_skills = {"lint"}; }));
  agent(AgentKind::Claude, kClaude);
  std::string id = thread(AgentKind::Claude);
  auto input_has = [&](std::string_view text) {
    return eventually([&] { return recorded("claude-input").find(text) != std::string::npos; });
  };
  ASSERT_TRUE(server().send_message(id, "$deploy hold on", {}, false));
  // Here "$deploy" opens the message and a space follows, so the invocation takes its place. In
  // the two later messages, where it is followed by a comma or stands further on, the invocation
  // is put in front and the text stays whole.
  EXPECT_TRUE(input_has("/claude:deploy hold on"));
  EXPECT_TRUE(fs::exists(engine.dir / "cache/launch/claude/skills/deploy/SKILL.md"));
  EXPECT_FALSE(fs::exists(engine.dir / "cache/launch/claude/skills/lint"));
  auto steered = server().send_message(id, "$deploy, release it", {}, false);
  ASSERT_TRUE(steered) << steered.error();
  EXPECT_TRUE(find(id, steered->id)->steer);
  EXPECT_TRUE(input_has("/claude:deploy $deploy, release it"));
  // Without this wait the third message could still find the reply running and be steered, and the
  // road to an idle agent would go untested.
  ASSERT_TRUE(eventually([&] { return idle(id); }));
  ASSERT_TRUE(server().send_message(id, "now $lint then $deploy", {}, false));
  EXPECT_TRUE(input_has("/claude:deploy now $lint then $deploy"));
  EXPECT_EQ(prompts(), 1u);
  EXPECT_EQ(texts(id), (std::vector<std::string>{"$deploy hold on", "$deploy, release it", "now $lint then $deploy"}));
}

TEST_F(Messages, RefusalsBeforeStoringLeaveTheThreadAsItWas) {
  std::string id = thread(AgentKind::Claude);
  system::testing::TempDir files;
  fs::path big = files / "big.png";
  // One byte over the limit: 5 * 1024 * 1024 is 5242880, and the file has 5242881 bytes.
  system::testing::write_file(big, std::string(5 * 1024 * 1024 + 1, 'x'));
  auto too_big = server().send_message(id, "look", {Attachment{.kind = threads::messages::AttachmentKind::Image, .path = big.string(), .name = "big.png"}}, false);
  EXPECT_EQ(too_big.error(), "big.png is larger than 5 MB");
  {
    // Holds the thread's start the way a send still in progress would, so the message meets a
    // thread that is neither free nor running. The block keeps the claim from outliving this
    // check.
    auto claim = Starting::claim(runner(), id);
    ASSERT_TRUE(claim);
    EXPECT_EQ(server().send_message(id, "hi", {}, false).error(),
              "This chat is still starting its turn; send again in a moment");
  }
  EXPECT_TRUE(texts(id).empty());
}

TEST_F(Messages, GoalCommandsPerKind) {
  std::string running = thread(AgentKind::Codex);
  testing::FakeAgent busy(testing::script::kNeverReads);
  ASSERT_TRUE(busy.enter(runner(), running, AgentKind::Codex));
  // Asking for the message to be queued makes no difference: a /goal command is refused behind a
  // running turn either way.
  for (bool queue : {false, true})
    EXPECT_EQ(server().send_message(running, "/goal ship", {}, queue).error(),
              "A /goal command runs as a turn of its own; send it once this turn ends");

  // `program` says whether a script is installed for the kind. The pairs to compare are "/goal
  // Resume", refused for Claude whatever its letter case, and "/goal resume the work", which has
  // more words after it and is accepted as a goal to set.
  struct Case {
    AgentKind kind;
    bool program;
    std::string text;
    std::string refusal;  // empty: stored and delivered
  } cases[] = {
      {AgentKind::Claude, false, "/goal pause",
       "Claude has no /goal pause. Send a message to carry on with the goal, or /goal clear to drop it."},
      {AgentKind::Claude, false, "/goal Resume",
       "Claude has no /goal resume. Send a message to carry on with the goal, or /goal clear to drop it."},
      {AgentKind::Antigravity, false, "/goal ship it", "/goal needs the Antigravity CLI. Install it in Settings."},
      {AgentKind::Antigravity, true, "/goal",
       "Antigravity's /goal only sets a goal: /goal <objective>. Clear a goal from the goal banner."},
      {AgentKind::Antigravity, true, "/goal ship it", ""},
      {AgentKind::OpenCode, true, "/goal x", "OpenCode has no /goal command. Describe the task in a message instead."},
      {AgentKind::Api, true, "/goal x", "API providers have no /goal command. Describe the task in a message instead."},
      {AgentKind::Codex, true, "/goal pause", ""},
      {AgentKind::Claude, true, "/goal resume the work", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", json::json_name(c.kind), c.text));
    // Forgets the scripts of earlier cases, so a case with `program` false really has no
    // configured program, whatever the order of the table.
    ASSERT_TRUE(store().update_settings([&](settings::Settings& s) { s.agent_paths.clear(); }));
    if (c.program) agent(c.kind, kOneShot);
    std::string id = thread(c.kind);
    // A dismissal mark planted before the send. A refused command must leave it alone, so it also
    // shows that the refusal came before any change of state.
    ASSERT_TRUE(store().set_state("dismissed-goal:" + id, "1:old"));
    auto sent = server().send_message(id, c.text, {}, false);
    if (!c.refusal.empty()) {
      EXPECT_EQ(sent.error(), c.refusal);
      EXPECT_TRUE(texts(id).empty());
      EXPECT_EQ(store().state("dismissed-goal:" + id), "1:old");
      continue;
    }
    // Stored whatever the start makes of it; setting or resuming a goal forgets the dismissed one.
    EXPECT_EQ(texts(id), std::vector<std::string>{c.text});
    // Among the accepted cases only "/goal pause" neither sets nor resumes a goal, so it alone
    // keeps the mark "1:old".
    bool sets = c.text != "/goal pause";
    EXPECT_EQ(store().state("dismissed-goal:" + id), sets ? "" : "1:old");
    // The turn has to be over before the next case clears the configured paths and perhaps
    // installs another script.
    EXPECT_TRUE(eventually([&] { return !has_entry(id); }));
  }
}

TEST_F(Messages, AGoalCommandRetiresTheIdleAgent) {
  std::string id = thread(AgentKind::Claude);
  testing::FakeAgent kept(testing::script::kEcho);
  // The last argument enters the agent as idle. An ordinary message would go to this process; the
  // goal command has to end it and start the installed script instead.
  ASSERT_TRUE(kept.enter(runner(), id, AgentKind::Claude, true));
  agent(AgentKind::Claude, kClaude);
  ASSERT_TRUE(server().send_message(id, "/goal clear", {}, false));
  EXPECT_TRUE(kept.ended());
  EXPECT_TRUE(eventually([&] { return recorded("claude-input").find("/goal clear") != std::string::npos; }));
  EXPECT_EQ(prompts(), 1u);  // a fresh process took it
}

TEST_F(Messages, AntigravityCompactsFirstOnceTheContextReachesTheWindow) {
  // Only the first process (the compaction) waits for the gate. Chosen in the script rather than
  // through this process's environment, which the engine's threads read while they start programs.
  agent(AgentKind::Antigravity, "if [ \"$n\" = 0 ]; then WAIT=1; fi\n" + std::string(kOneShot));
  std::string id = thread(AgentKind::Antigravity);
  // An earlier reply that reported a context of 1000, with the window set to 1000 below. Reaching
  // the window is enough, so the next message triggers a compaction first.
  auto usage = message(Role::Assistant, "earlier");
  usage.usage = threads::messages::TokenUsage{.context = 1000};
  add(id, usage);
  ASSERT_TRUE(store().update_thread(id, [](Thread& t) { t.compact_window = 1000; }));

  auto hello = server().send_message(id, "hello", {}, false);
  ASSERT_TRUE(hello) << hello.error();
  // The caller gets back its own message, although "/compact" was stored before it and is the one
  // being run.
  EXPECT_EQ(hello->text, "hello");
  EXPECT_EQ(texts(id), (std::vector<std::string>{"/compact", "hello"}));
  // This state holds still because the compaction process waits for the gate file. Without the
  // gate the turn could end and send "hello" before the check.
  EXPECT_TRUE(find(id, hello->id)->queued);
  system::testing::write_file(programs / "gate", "");
  // The compaction turn ends and the queued message goes as the next turn.
  ASSERT_TRUE(eventually([&] { return prompts() == 2 && !has_entry(id); }));
  EXPECT_NE(recorded("prompt-0").find("/compact"), std::string::npos);
  EXPECT_NE(recorded("prompt-1").find("hello"), std::string::npos);
  EXPECT_FALSE(find(id, hello->id)->queued);

  // The comparison includes equality: 1000 against a window of 1000 compacts, 999 does not. A
  // window of 0 means there is none, so it is not treated as a limit that any context has passed.
  struct Case {
    std::string name;
    uint64_t context;
    bool newer_compact;
    uint64_t window;
    bool compacts;
  } cases[] = {{"at the window", 1000, false, 1000, true},
               {"below it", 999, false, 1000, false},
               {"compacted since", 1000, true, 1000, false},
               {"no window", 1000, false, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string other = thread(AgentKind::Antigravity);
    auto m = message(Role::Assistant, "x");
    m.usage = threads::messages::TokenUsage{.context = c.context};
    add(other, m);
    // Added after the usage message, so the reported context is out of date. The blanks around the
    // command show that the text is trimmed before it is compared.
    if (c.newer_compact) add(other, message(Role::User, " /compact\n"));
    ASSERT_TRUE(store().update_thread(other, [&](Thread& t) { t.compact_window = c.window; }));
    EXPECT_EQ(server().compacts_first(other, "hello"), c.compacts);
    // A goal command does not trigger a compaction in any of the four cases, not even the one
    // where "hello" does.
    EXPECT_FALSE(server().compacts_first(other, "/goal clear"));
  }
}

TEST_F(Messages, OnlyTheFirstMessageNamesTheThreadAndAFinishedGoalIsDismissedFirst) {
  agent(AgentKind::OpenCode, kOneShot);
  std::string id = thread(AgentKind::OpenCode);
  ASSERT_TRUE(server().send_message(id, "Fix the parser", {}, false));
  // Waits for the title and for the end of the turn, so the second message starts a new turn and
  // any title event it caused would show up as an extra one.
  ASSERT_TRUE(eventually([&] { return !events_of<TitleUpdated>(id).empty() && !has_entry(id); }));
  ASSERT_TRUE(store().update_thread(id, [](Thread& t) {
    t.goal = Goal{.objective = "ship: v2", .status = GoalStatus::Complete, .started_at = 5};
  }));
  auto next = server().send_message(id, "Now the printer", {}, false);
  ASSERT_TRUE(next);
  // The mark is the goal's start time, a colon and the objective: 5 and "ship: v2" give "5:ship:
  // v2". The objective may contain colons of its own.
  EXPECT_EQ(store().state("dismissed-goal:" + id), "5:ship: v2");
  EXPECT_FALSE(stored(id).goal);
  ASSERT_TRUE(eventually([&] { return !has_entry(id); }));
  // Whether to name the thread is decided as the message is sent: a second naming would have begun.
  EXPECT_EQ(events_of<TitleUpdated>(id).size(), 1u);
  EXPECT_EQ(stored(id).title, "Fix the parser");
  // goalUpdated (none) comes before the message starts its turn.
  auto all = events(id);
  // Gives the position of the first matching event, or the size of the list when there is none. A
  // missing goal event thus gets the largest position and fails the comparison below.
  auto at = [&](auto pred) { return std::find_if(all.begin(), all.end(), pred) - all.begin(); };
  auto goal_at = at([](const auto& e) { return std::holds_alternative<GoalUpdated>(e.event); });
  auto start_at = at([&](const auto& e) {
    auto* s = std::get_if<MessageStarted>(&e.event);
    return s && s->message.id == next->id;
  });
  EXPECT_LT(goal_at, start_at);
  EXPECT_FALSE(std::get<GoalUpdated>(all[goal_at].event).goal);
}

// ---- the queued message --------------------------------------------------------------------------

TEST_F(Messages, QueueOperationsRefuseWithTheirSentences) {
  // One message is stored as sent and one as queued, both past the runner, so the table can reach
  // refusals that come from the store's view as well as those that come from the runner's.
  std::string id = thread(AgentKind::Claude);
  std::string sent = add(id, message(Role::User, "sent"));
  auto waiting = message(Role::User, "waiting");
  waiting.queued = true;
  std::string queued = add(id, waiting);
  std::string unknown = uuid::v4();

  // The calls run in table order on the same thread and an empty `error` means success. The one
  // success, removing an id that does not exist, changes nothing: the message is already absent,
  // which is what the caller wanted.
  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string error;
  } idle_cases[] = {
      {"edit, no thread", [&] { return server().edit_queued(unknown, queued, "x", {}); }, "Chat not found"},
      {"edit, not queued", [&] { return server().edit_queued(id, sent, "x", {}); }, "That message is no longer queued"},
      {"steer, no thread", [&] { return server().steer_queued(unknown, queued); }, "Chat not found"},
      {"steer, no message", [&] { return server().steer_queued(id, unknown); }, "Message not found"},
      {"steer, no turn", [&] { return server().steer_queued(id, queued); },
       "That message is no longer queued or could not be sent"},
      {"remove, no thread", [&] { return server().remove_queued(unknown, queued); }, "Chat not found"},
      {"remove, not queued", [&] { return server().remove_queued(id, sent); }, "That message has already been sent"},
      {"remove, unknown id", [&] { return server().remove_queued(id, unknown); }, ""},
      {"resume, no thread", [&] { return server().resume_queued(unknown); }, "Chat not found"},
  };
  for (const auto& c : idle_cases) {
    SCOPED_TRACE(c.name);
    auto result = c.call();
    EXPECT_EQ(result ? "" : result.error(), c.error);
  }

  testing::FakeAgent busy(testing::script::kNeverReads);
  ASSERT_TRUE(busy.enter(runner(), id, AgentKind::Claude));
  // Now a turn is running, but the runner never received the queued message. Editing is refused
  // because the runner has no such message to change, even though the store still shows it as
  // queued.
  Case running_cases[] = {
      {"edit, runner lost it", [&] { return server().edit_queued(id, queued, "x", {}); },
       "That message has already been promoted"},
      {"resume while running", [&] { return server().resume_queued(id); }, "This turn is already running"},
  };
  for (const auto& c : running_cases) {
    SCOPED_TRACE(c.name);
    auto result = c.call();
    EXPECT_EQ(result ? "" : result.error(), c.error);
  }
  runner().cancel(id);
  ASSERT_TRUE(busy.ended());
  // Nothing left queued: resume has nothing to send.
  ASSERT_TRUE(server().remove_queued(id, queued));  // the runner never held it
  EXPECT_EQ(events_of<MessageRemoved>(id).back().message_id, queued);
  EXPECT_FALSE(find(id, queued));
  EXPECT_EQ(server().resume_queued(id).error(), "There are no queued messages to resume");
}

// The echo agent never ends its reply, so the message stays queued until steer_queued moves it.
// What the agent prints back shows the edited text was sent, not the first wording.
TEST_F(Messages, EditingAndSteeringAQueuedMessageWhileTheReplyRuns) {
  std::string id = thread(AgentKind::Claude);
  testing::FakeAgent busy(testing::script::kEcho);
  ASSERT_TRUE(busy.enter(runner(), id, AgentKind::Claude));
  auto first = server().send_message(id, "first", {}, true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(find(id, first->id)->queued);
  ASSERT_TRUE(server().edit_queued(id, first->id, "first, edited", {}));
  EXPECT_EQ(events_of<MessageEdited>(id).back().message.text, "first, edited");
  ASSERT_TRUE(server().steer_queued(id, first->id));
  EXPECT_TRUE(eventually([&] {
    for (const auto& l : busy.lines())
      if (l.find("first, edited") != std::string::npos) return true;
    return false;
  }));
  EXPECT_TRUE(find(id, first->id)->steer);
  EXPECT_FALSE(find(id, first->id)->queued);
  // Once steered, the message is in the agent's hands, so it can no longer be taken back.
  EXPECT_EQ(server().remove_queued(id, first->id).error(), "That message has already been sent");
  // The queue is free again.
  EXPECT_TRUE(server().send_message(id, "second", {}, true));
}

TEST_F(Messages, ResumeSendsTheQueuedMessagesAsOne) {
  std::string id = thread(AgentKind::Claude);
  std::vector<std::string> ids;
  // Three queued messages are more than the one that sending allows, so they are written into the
  // store directly.
  for (std::string text : {"a", "b", "c"}) {
    auto m = message(Role::User, text);
    m.queued = true;
    ids.push_back(add(id, m));
  }
  // A start that fails gives the messages back their flags.
  ASSERT_TRUE(store().update_settings([&](settings::Settings& s) { s.agent_paths[AgentKind::Claude] = "/nonexistent/claude"; }));
  EXPECT_FALSE(server().resume_queued(id));
  for (const auto& m : ids) EXPECT_TRUE(find(id, m)->queued);
  std::vector<std::string> flags;
  for (const auto& e : events_of<MessageQueued>(id)) flags.push_back(fmt::format("{}", e.queued));
  // Resume clears the three flags before it starts the agent, and the failed start sets them
  // again. That gives three "false" events followed by three "true" ones, and a client that
  // follows the events ends up with the stored state.
  EXPECT_EQ(flags, (std::vector<std::string>{"false", "false", "false", "true", "true", "true"}));

  // An idle agent takes the joined text under the first message's id.
  testing::FakeAgent kept(testing::script::kEcho);
  ASSERT_TRUE(kept.enter(runner(), id, AgentKind::Claude, true));
  ASSERT_TRUE(server().resume_queued(id));
  EXPECT_TRUE(eventually([&] {
    for (const auto& l : kept.lines())
      if (l.find(R"(a\n\nb\n\nc)") != std::string::npos) return true;
    return false;
  }));
  // The three messages travel as one follow-up, so only the first id is waiting to be confirmed;
  // the other two have merely lost their queued flag.
  kept.handles.steered->with([&](auto& list) {
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().id, ids.front());
  });
  for (const auto& m : ids) EXPECT_FALSE(find(id, m)->queued);
  EXPECT_FALSE(kept.handles.idle->load());
}

// Two senders race for the same message: send_queued_later on a thread of its own and
// resume_queued on this one. Whichever loses must find nothing left to send. The race is repeated
// 100 times because a single round would rarely show a double delivery.
TEST_F(Messages, ResumeAndTheEndOfAReplySendEachQueuedMessageOnce) {
  std::string id = thread(AgentKind::Claude);
  testing::FakeAgent kept(testing::script::kEcho);
  ASSERT_TRUE(kept.enter(runner(), id, AgentKind::Claude, true));
  // Taken before the first round as the baseline. A sender thread keeps a share of the engine
  // while it runs, so a count back at this value means that those threads have finished.
  const long holders = engine.server.use_count();
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    auto m = message(Role::User, fmt::format("round-{}.", round));
    m.queued = true;
    std::string mid = add(id, m);
    // Nothing confirms the steered messages in this test, so the list is emptied and the idle flag
    // set by hand, as the end of a reply would leave them.
    kept.handles.steered->with([](auto& list) { list.clear(); });
    kept.handles.idle->store(true);
    server().send_queued_later(id);
    // Either result is fine, since the other sender may have been first. It is kept only for the
    // failure text below.
    auto resumed = server().resume_queued(id);
    // The agent has it before the next round makes the agent idle again, and the delivery is
    // over: a steer marks the agent busy only after it wrote the line, and a late mark would
    // undo the next round's idle (the engine's reader marks the end of a reply under the
    // runner's lock, so that only happens in this test).
    std::string marker = fmt::format("round-{}.", round);
    ASSERT_TRUE(eventually([&] {
      auto lines = kept.lines();
      return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(marker) != std::string::npos; }) &&
             !kept.handles.idle->load();
    })) << marker << " " << (resumed ? "" : resumed.error()) << "; still queued: " << find(id, mid)->queued
        << ", agent idle: " << kept.handles.idle->load();
  }
  // Each round's later sending ran on a thread of its own that holds the engine: once they are all
  // done, no delivery is still on its way.
  EXPECT_TRUE(eventually([&] { return engine.server.use_count() == holders; })) << "a later sending never ended";
  // Counts deliveries per round by cutting each line from "round-" up to the full stop. The test
  // wants 100 different keys, so nothing was lost, with a count of 1 each, so nothing was sent
  // twice.
  std::map<std::string, int> times;
  for (const auto& l : kept.lines())
    if (auto at = l.find("round-"); at != std::string::npos) ++times[l.substr(at, l.find('.', at) - at)];
  EXPECT_EQ(times.size(), static_cast<size_t>(kRounds));
  for (const auto& [round, n] : times) EXPECT_EQ(n, 1) << round;
}

// A Codex-like agent: it names its running turn only later (a JSON-RPC notification the reader
// turns into the turn's id); the input lines it is given are echoed.
constexpr std::string_view kCodexLike = "echo ready\nwhile IFS= read -r line; do echo \"$line\"; done";

// A Codex reply can be steered only by naming its running turn. The session is known here but the
// turn id is not, so the message is queued although the caller did not ask for that.
TEST_F(Messages, ACodexReplyWithoutItsTurnIdQueuesTheMessage) {
  std::string id = thread(AgentKind::Codex);
  ASSERT_TRUE(store().update_thread(id, [](Thread& t) { t.session_id = "thr_1"; }));
  testing::FakeAgent codex(kCodexLike);
  ASSERT_TRUE(codex.enter(runner(), id, AgentKind::Codex));
  auto early = server().send_message(id, "early", {}, false);
  ASSERT_TRUE(early);
  // As with the other sends, the returned copy lacks the flag; the stored message and the runner's
  // own queue both have it.
  EXPECT_FALSE(early->queued);
  EXPECT_TRUE(find(id, early->id)->queued);
  EXPECT_TRUE(runner().is_queued(id, early->id));
  EXPECT_EQ(sent_lines(id), std::vector<std::string>{"queued behind the running reply, 0 attachments"});
}

TEST_F(Messages, ACodexReplyWhoseTurnIdIsKnownTakesTheMessage) {
  if (provider::turn::steer_input(AgentKind::Codex, "x", {}, {}, "thr_1", "turn_7").value_or("").empty())
    GTEST_SKIP() << "Codex's steering request is not built yet, so a known turn id cannot be steered into";
  std::string id = thread(AgentKind::Codex);
  ASSERT_TRUE(store().update_thread(id, [](Thread& t) { t.session_id = "thr_1"; }));
  testing::FakeAgent codex(kCodexLike);
  ASSERT_TRUE(codex.enter(runner(), id, AgentKind::Codex));
  // Sets the turn id by hand, in place of the reader that would take it from the agent's
  // notification. It must be known before the send, or the message is queued as in the test above.
  codex.handles.agent_turn_id->with([](auto& turn) { turn = "turn_7"; });
  auto late = server().send_message(id, "late", {}, false);
  ASSERT_TRUE(late);
  EXPECT_TRUE(find(id, late->id)->steer);
  EXPECT_TRUE(eventually([&] {
    for (const auto& l : codex.lines())
      if (l.find("turn_7") != std::string::npos && l.find("late") != std::string::npos) return true;
    return false;
  }));
}

TEST_F(Messages, ABuiltInAgentReplyTakesMessagesAsSteerAndCompactLines) {
  std::string id = thread(AgentKind::Api);
  testing::FakeAgent bridge(testing::script::kEcho);
  ASSERT_TRUE(bridge.enter(runner(), id, AgentKind::Api));
  // The agent's first output shows that its script is running before messages are written to it.
  ASSERT_TRUE(bridge.saw("ready"));
  auto more = server().send_message(id, "Also check \"b.txt\"", {}, false);
  ASSERT_TRUE(more) << more.error();
  EXPECT_TRUE(find(id, more->id)->steer);
  // The whole line is compared, so the order of the keys and the escaped quotes are part of what
  // is checked.
  EXPECT_TRUE(bridge.saw(R"({"images":[],"text":"Also check \"b.txt\"","type":"steer"})"));
  // "/compact" alone asks the agent to compact its conversation now.
  auto compact = server().send_message(id, " /compact\n", {}, false);
  ASSERT_TRUE(compact) << compact.error();
  EXPECT_TRUE(find(id, compact->id)->steer);
  EXPECT_TRUE(bridge.saw(R"({"type":"compact"})"));
  EXPECT_EQ(sent_lines(id), (std::vector<std::string>{"steered into the running reply, 0 attachments",
                                                      "steered into the running reply, 0 attachments"}));
  runner().cancel(id);
  EXPECT_TRUE(bridge.ended());
}

// ---- goals ---------------------------------------------------------------------------------------

TEST_F(Messages, StoppingAGoal) {
  struct Case {
    AgentKind kind;
    bool session;
    std::optional<std::string> sent;  // the message that tells the agent
    bool announced;                   // goalUpdated with no goal from the stop itself
  } cases[] = {
      {AgentKind::OpenCode, true, "Stop the current goal.", true},
      {AgentKind::Codex, false, std::nullopt, true},
      {AgentKind::Claude, true, "/goal clear", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::json_name(c.kind));
    agent(c.kind, kOneShot);
    std::string id = thread(c.kind);
    // The held mark names the same goal as the thread, start time 7 and objective "g". Stopping
    // has to wipe it and write the same value as the dismissal mark.
    ASSERT_TRUE(store().set_state("held-goal:" + id, "7:g"));
    ASSERT_TRUE(store().update_thread(id, [&](Thread& t) {
      if (c.session) t.session_id = "s1";
      t.goal = Goal{.objective = "g", .status = GoalStatus::Active, .started_at = 7};
    }));
    ASSERT_TRUE(server().stop_goal(id));
    EXPECT_FALSE(stored(id).goal);
    EXPECT_EQ(store().state("dismissed-goal:" + id), "7:g");
    EXPECT_EQ(store().state("held-goal:" + id), "");
    EXPECT_EQ(events_of<GoalUpdated>(id).size(), c.announced ? 1u : 0u);
    EXPECT_EQ(texts(id), c.sent ? std::vector<std::string>{*c.sent} : std::vector<std::string>{});
    EXPECT_TRUE(eventually([&] { return !has_entry(id); }));
  }
  // The opposite case: while a turn runs, the stop is refused and the goal stays in the thread.
  std::string id = thread(AgentKind::Claude);
  testing::FakeAgent busy(testing::script::kNeverReads);
  ASSERT_TRUE(busy.enter(runner(), id, AgentKind::Claude));
  ASSERT_TRUE(store().update_thread(id, [&](Thread& t) { t.goal = Goal{.objective = "g", .started_at = 7}; }));
  EXPECT_EQ(server().stop_goal(id).error(), "Stop the running turn before clearing the goal");
  EXPECT_TRUE(stored(id).goal);
  runner().cancel(id);
}

// Hands the end of a turn a finished Turn built by hand, with two steered messages the agent never
// confirmed. The goal-clearing message has to go first as a turn of its own, and "a" and "b"
// follow together in the next one.
TEST_F(Messages, StepsBehindAGoalClearingTurnAreAllSentAfterIt) {
  agent(AgentKind::OpenCode, kOneShot);
  std::string id = thread(AgentKind::OpenCode);
  add(id, message(Role::User, "start"));
  auto reply = turn::start::assistant_message();
  ASSERT_TRUE(server().publish(id, MessageStarted{reply}));
  Turn turn;
  turn.thread_id = id;
  turn.message_id = reply.id;
  turn.root = "/nonexistent";
  turn.kind = AgentKind::OpenCode;
  turn.prompt = turn.prepared_text = "start";
  turn.engine = engine.server->engine_context();
  turn.ended->store(true);
  for (std::string text : {"a", "b"}) {
    auto m = message(Role::User, text);
    m.steer = true;
    add(id, m);
    // A steered message is recorded in two places, the runner's set of ids and the turn's own list
    // with the text. Both are filled, as a real steer would leave them, and the last check wants
    // the set empty again.
    runner().steering.with([&](auto& ids) { ids.insert(m.id); });
    turn.steered->lock()->push_back(FollowUp{.id = m.id, .text = text});
  }
  turn::end::finish(std::move(turn), {reply.id}, {.goal_clear = "Stop the current goal."});
  ASSERT_TRUE(eventually([&] { return prompts() == 2 && !has_entry(id); }));
  EXPECT_EQ(recorded("prompt-0"), "Stop the current goal.");
  EXPECT_EQ(recorded("prompt-1"), "a\n\nb");
  for (const auto& m : stored(id).messages) EXPECT_FALSE(m->queued) << m->text;
  runner().steering.with([](auto& ids) { EXPECT_TRUE(ids.empty()); });
}

TEST(GoalState, NextGoal) {
  using provider::parsed::GoalCleared;
  using provider::parsed::HookFeedback;
  using provider::parsed::NewObjective;
  using provider::parsed::ReplaceGoal;
  using provider::parsed::ReplyEnded;
  // The paused goal has a start time of 3 and 2 checks, and the update arrives at time 99. A
  // result with start 3 therefore kept the old goal's start, and one with 99 began anew.
  Goal paused{.objective = "Ship", .status = GoalStatus::Paused, .started_at = 3, .checks = 2};
  Goal fresh{.objective = "Ship", .status = GoalStatus::Active, .started_at = 99};
  // Feedback from a hook counts one more check and makes a paused goal active again: 2 checks
  // become 3, while the start time stays 3.
  Goal checked = paused;
  checked.status = GoalStatus::Active;
  checked.checks = 3;
  Goal once = fresh;
  once.checks = 1;
  struct Case {
    std::string name;
    std::optional<Goal> current;
    provider::parsed::GoalUpdate update;
    std::optional<Goal> next;
  } cases[] = {
      {"replace", std::nullopt, ReplaceGoal{paused}, paused},
      {"new objective", std::nullopt, NewObjective{"Ship"}, fresh},
      {"same objective keeps its start", paused, NewObjective{"Ship"},
       Goal{.objective = "Ship", .status = GoalStatus::Active, .started_at = 3}},
      {"letter case differs", paused, NewObjective{"ship"},
       Goal{.objective = "ship", .status = GoalStatus::Active, .started_at = 99}},
      {"feedback without a goal", std::nullopt, HookFeedback{}, std::nullopt},
      {"feedback counts a check", paused, HookFeedback{}, checked},
      {"first check", fresh, HookFeedback{}, once},
      {"reply ended", paused, ReplyEnded{}, paused},
      {"cleared", paused, GoalCleared{}, std::nullopt},
  };
  // The comparison covers whole goals. Repeating the objective "Ship" keeps the start time 3 but
  // drops the 2 checks, while "ship" counts as a different objective and starts at 99.
  for (const auto& c : cases) EXPECT_EQ(goal::state::next_goal(c.current, c.update, 99), c.next) << c.name;
}

TEST_F(Messages, DismissedAndHeldGoalMarks) {
  using provider::parsed::GoalCleared;
  using provider::parsed::NewObjective;
  using provider::parsed::ReplaceGoal;
  std::string id = thread(AgentKind::Claude);
  // The objective has colons in it on purpose. The stored mark reads "12:a: b:c", and only the
  // first colon separates the start time from the objective.
  Goal goal{.objective = "a: b:c", .status = GoalStatus::Active, .started_at = 12};
  ASSERT_TRUE(goal::state::dismiss(store(), id, goal));
  EXPECT_TRUE(goal::state::update_is_dismissed(store(), id, ReplaceGoal{goal}));
  EXPECT_TRUE(goal::state::update_is_dismissed(store(), id, NewObjective{"a: b:c"}));  // after the first colon
  EXPECT_FALSE(goal::state::update_is_dismissed(store(), id, NewObjective{"b:c"}));
  // The same objective started one millisecond later is a different goal, so dismissing the first
  // one does not hide it.
  Goal later = goal;
  later.started_at = 13;
  EXPECT_FALSE(goal::state::update_is_dismissed(store(), id, ReplaceGoal{later}));
  ASSERT_TRUE(goal::state::clear_dismissal(store(), id));
  EXPECT_FALSE(goal::state::update_is_dismissed(store(), id, ReplaceGoal{goal}));
  EXPECT_FALSE(goal::state::update_is_dismissed(store(), id, NewObjective{"a: b:c"}));

  ASSERT_TRUE(store().set_state("held-goal:" + id, "12:a: b:c"));
  // A held mark is released only when the update clears the goal and the current goal matches the
  // mark in both start time and objective. The first call fails on the kind of update, the second
  // on the start time, 13 against 12.
  EXPECT_FALSE(goal::state::update_releases_held(store(), id, goal, NewObjective{"x"}));
  EXPECT_FALSE(goal::state::update_releases_held(store(), id, later, GoalCleared{}));
  EXPECT_TRUE(goal::state::update_releases_held(store(), id, goal, GoalCleared{}));
  EXPECT_EQ(store().state("held-goal:" + id), "");
  // The release above wiped the mark, so a second clearing of the same goal finds nothing to
  // release.
  EXPECT_FALSE(goal::state::update_releases_held(store(), id, goal, GoalCleared{}));
}

// The text is trimmed and then compared whole and with its letter case: blanks around "/goal
// clear" do no harm, but an extra word or a capital letter makes it an ordinary message.
TEST(GoalStop, UpkeepMessages) {
  struct Case {
    std::string text;
    bool upkeep;
  } cases[] = {{"  /goal clear\n", true}, {"Stop the current goal.", true}, {"/compact", true},
               {"/goal clear now", false}, {"/Compact", false}, {"stop the current goal.", false}};
  for (const auto& c : cases) EXPECT_EQ(goal::stop::is_upkeep(c.text), c.upkeep) << c.text;
}

TEST(GoalRun, ALaterDelayedEndOfInputPutsOffTheEarlierOne) {
  // cat returns only when its input ends, so the word "closed" is printed after the pipe has
  // really been closed. The long sleep keeps the process alive past that point.
  testing::FakeAgent agent("cat > /dev/null\necho closed\nsleep 1000");
  agent.read();
  // Both calls share this counter, which ties the two delays together; with separate counters they
  // would be unrelated to each other.
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  auto closed = [&] { return agent.handles.input->with([](const auto& input) { return !input.has_value(); }); };
  constexpr auto kDelay = 3000ms;
  // Must exist before the first delay begins, so that both delays are measured on this clock and
  // the test decides when they run out.
  clock::testing::Manual time;
  goal::run::end_input(agent.handles, true, counter, kDelay);
  // Time may move only once the delay is waiting on the clock. Moved earlier, the delay would
  // start from the later time and the sums below would no longer hold.
  ASSERT_TRUE(time.wait_for_sleepers(1));
  time.advance(500ms);
  goal::run::end_input(agent.handles, true, counter, kDelay);
  ASSERT_TRUE(time.wait_for_sleepers(2));
  // On the manual clock the first delay ends at 3000 ms and the second, begun at 500 ms, at 3500
  // ms. This step goes from 500 to 3000, where the input must still be open; the next 500 ms reach
  // the second end.
  time.advance(kDelay - 500ms);
  EXPECT_FALSE(closed()) << "closed when the first delay ran out";
  time.advance(500ms);
  EXPECT_TRUE(closed()) << "not closed when the second delay ran out";
  ASSERT_TRUE(agent.saw("closed")) << "the agent never saw its input end";
}

}  // namespace
}  // namespace quorbelin::orchestration
