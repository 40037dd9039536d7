// Agents never outlive what started them: a stopped turn ends every process its agent started,
// a command it ran in a session of its own included; an engine that closes ends its agents and says
// so in the reply; an engine killed outright takes its agent with it, and the next start ends what
// the agent left. The agent is a quiet one: it never writes, so nothing of it dies of a broken pipe.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "engine/access.h"
#include "engine/test_engine.h"
#include "orchestration/output/ingest/read.h"
#include "orchestration/output/ingest/test_parser.h"
#include "orchestration/runner.h"
#include "persistence/store.h"
#include "server.h"
#include "system/processes.h"
#include "system/test_support.h"

namespace quorbelin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using system::processes::Process;
using testing::eventually;

bool wait_until(const std::function<bool()>& done) { return eventually(done, 60s); }
using threads::messages::MessageStatus;

// Records its own pid and the pid of a command it starts in a new session (as Claude Code runs its
// Bash commands), then waits without a word. The command is left behind by the shell that started
// it, so it is no longer below the agent in the process tree.
constexpr std::string_view kQuietAgent = R"(#!/bin/sh
if [ "$1" = --version ]; then echo 1.4.0; exit 0; fi
(setsid /bin/sh -c 'echo $$ > "$0/tool.tmp" && mv "$0/tool.tmp" "$0/tool.pid"; exec sleep 1000' '{0}' \
  </dev/null >/dev/null 2>&1 &)
echo $$ > '{0}/agent.tmp' && mv '{0}/agent.tmp' '{0}/agent.pid'
exec sleep 1000
)";

void write_agent(const fs::path& root) {
  std::ofstream(root / "quiet-agent") << fmt::format(kQuietAgent, root.string());
  fs::permissions(root / "quiet-agent", fs::perms::owner_all);
}

// The process whose pid the agent wrote to `file`, once the file is there.
std::optional<Process> recorded(const fs::path& file) {
  if (!wait_until([&] { return fs::exists(file); })) return std::nullopt;
  int32_t pid = 0;
  std::ifstream(file) >> pid;
  return system::processes::read_one(pid);
}

bool gone(const Process& p) {
  auto now = system::processes::read_one(p.pid);
  return !now || now->start != p.start;
}

// Opens the engine on `root` with the quiet agent as OpenCode and the test parser.
std::shared_ptr<Server> open_engine(const fs::path& root) {
  testing::hermetic(root);
  auto opened = Server::open(testing::dirs_in(root), root / "local", [](const AgentEventEnvelope&) {});
  if (!opened) {
    ADD_FAILURE() << opened.error();
    return nullptr;
  }
  auto server = *opened;
  testing::EngineAccess::runner(*server).services.read_output = [](orchestration::Turn turn, system::process::Child child,
                                                                   system::process::Fd out, std::future<std::string> tail) {
    orchestration::output::ingest::read::ingest(std::move(turn), std::move(child), std::move(out), std::move(tail),
                                                {.parse = orchestration::output::ingest::testing::parse_items});
  };
  auto saved = testing::EngineAccess::store(*server).update_settings([&](settings::Settings& s) {
    s.agent_paths[provider::types::AgentKind::OpenCode] = (root / "quiet-agent").string();
  });
  EXPECT_TRUE(saved);
  return server;
}

// Starts a turn in a new chat; the chat's id.
std::string start_turn(const std::shared_ptr<Server>& server) {
  auto created = server->create_thread({.agent = provider::types::AgentKind::OpenCode});
  EXPECT_TRUE(created);
  if (!created) return {};
  threads::messages::Message asked;
  asked.id = "ask";
  asked.text = "go";
  EXPECT_TRUE(testing::EngineAccess::store(*server).update_thread(created->id, [&](threads::types::Thread& t) {
    t.messages.emplace_back(asked);
  }));
  auto started = testing::EngineAccess::runner(*server).start_turn(server->engine_context(), {.thread_id = created->id, .text = "go"});
  EXPECT_TRUE(started) << (started ? "" : started.error());
  return created->id;
}

std::optional<threads::messages::Message> reply_of(Server& server, std::string_view thread_id) {
  auto thread = testing::EngineAccess::store(server).thread(thread_id);
  if (!thread || thread->messages.size() < 2) return std::nullopt;
  return *thread->messages.back();
}

struct Started {
  Process agent;
  Process tool;
};

std::optional<Started> started_processes(const fs::path& root) {
  auto agent = recorded(root / "agent.pid");
  auto tool = recorded(root / "tool.pid");
  EXPECT_TRUE(agent) << "the agent never recorded itself in " << root;
  EXPECT_TRUE(tool) << "the agent's command never recorded itself in " << root;
  if (!agent || !tool) return std::nullopt;
  EXPECT_NE(tool->session, agent->session) << "the command did not get a session of its own";
  EXPECT_NE(tool->parent, agent->pid) << "the command is still the agent's child";
  return Started{*agent, *tool};
}

// An engine in this process running a turn of the quiet agent.
class RunningTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    write_agent(root.path());
    server = open_engine(root.path());
    ASSERT_TRUE(server);
    thread_id = start_turn(server);
    started = started_processes(root.path());
    ASSERT_TRUE(started);
  }

  system::testing::TempDir root;
  std::shared_ptr<Server> server;
  std::string thread_id;
  std::optional<Started> started;
};

TEST_F(RunningTurn, StoppingItEndsTheCommandItsAgentRanInASessionOfItsOwn) {
  server->cancel_turn(thread_id);
  EXPECT_TRUE(wait_until([&] { return gone(started->agent); })) << "the agent " << started->agent.pid << " still runs";
  EXPECT_TRUE(wait_until([&] { return gone(started->tool); }))
      << "the command " << started->tool.pid << " in a session of its own outlived the stopped turn";
  ASSERT_TRUE(wait_until([&] {
    auto reply = reply_of(*server, thread_id);
    return reply && reply->status != MessageStatus::Streaming;
  }));
  EXPECT_EQ(reply_of(*server, thread_id)->status, MessageStatus::Cancelled);
}

TEST_F(RunningTurn, AnEngineThatClosesEndsItsAgentAndSaysSoInTheReply) {
  server->stop_agents();
  EXPECT_TRUE(wait_until([&] { return gone(started->agent) && gone(started->tool); }))
      << "agent " << started->agent.pid << " or its command " << started->tool.pid << " outlived the engine's close";
  ASSERT_TRUE(wait_until([&] {
    auto reply = reply_of(*server, thread_id);
    return reply && reply->status != MessageStatus::Streaming;
  }));
  auto reply = reply_of(*server, thread_id);
  EXPECT_EQ(reply->status, MessageStatus::Error);
  EXPECT_EQ(reply->error, std::string(threads::messages::kClosedMidReply));
}

// One life of the engine in a forked child: starts a turn and waits to be killed, or (`check`)
// only opens, tells how it found the reply and waits.
[[noreturn]] void life(const fs::path& root, bool check, int report) {
  auto say = [&](const std::string& line) {
    std::string text = line + "\n";
    [[maybe_unused]] auto n = ::write(report, text.data(), text.size());
  };
  try {
    auto server = open_engine(root);
    if (!server) _exit(2);
    if (check) {
      std::string found = "no reply";
      for (const auto& t : testing::EngineAccess::store(*server).threads())
        if (t.messages.size() >= 2) {
          const auto& m = *t.messages.back();
          found = fmt::format("reply {} {}: {}", static_cast<int>(m.status), m.text, m.error.value_or(""));
        }
      say(found);
    } else {
      start_turn(server);
      say("started");
    }
    for (;;) ::pause();
  } catch (...) {
    say("the life threw");
  }
  _exit(3);
}

using system::testing::read_line;

pid_t fork_life(const fs::path& root, bool check, int& read_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    life(root, check, fds[1]);
  }
  ::close(fds[1]);
  read_end = fds[0];
  return child;
}

TEST(AgentLifetime, AnAgentEndsWithItsKilledEngineAndTheNextStartEndsWhatItLeft) {
  system::testing::TempDir root;
  write_agent(root.path());

  int report = -1;
  pid_t first = fork_life(root.path(), false, report);
  ASSERT_GT(first, 0);
  EXPECT_EQ(read_line(report, 120s), "started");
  auto started = started_processes(root.path());
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  ::close(report);
  ASSERT_TRUE(started);
  EXPECT_TRUE(wait_until([&] { return gone(started->agent); }))
      << "the quiet agent " << started->agent.pid << " outlived its killed engine";

  pid_t second = fork_life(root.path(), true, report);
  ASSERT_GT(second, 0);
  std::string found = read_line(report, 120s);
  EXPECT_TRUE(wait_until([&] { return gone(started->tool); }))
      << "the command " << started->tool.pid << " the agent left was still running after the next start";
  ::kill(second, SIGKILL);
  ::waitpid(second, nullptr, 0);
  ::close(report);
  // Not the person's stop: the reply says the engine ended and is offered for a retry.
  EXPECT_EQ(found, fmt::format("reply {} : {}", static_cast<int>(MessageStatus::Error),
                               threads::messages::kEndedMidReply));
  if (!gone(started->tool)) ::kill(started->tool.pid, SIGKILL);
}

}  // namespace
}  // namespace quorbelin
