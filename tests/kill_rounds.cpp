/*
 * Repeatedly kills a running engine and checks that the next one, opened on the same folders,
 * still holds what the killed one reported. The parent forks a life per round; the life opens the
 * engine, checks the leftovers of earlier lives, then starts a turn against a fake agent script.
 * Progress goes back to the parent over a pipe as text lines, while reported events go to a file
 * per life under the shared root. The parent kills each life with SIGKILL, and a last life only
 * checks.
 */
#include "kill_rounds.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "engine/access.h"
#include "orchestration/output/ingest/read.h"
#include "orchestration/output/ingest/test_parser.h"
#include "orchestration/runner.h"
#include "persistence/store.h"
#include "server.h"
#include "system/test_support.h"

namespace quorbelin::testing::kill {
namespace {

namespace fs = std::filesystem;
namespace events = orchestration::output::events;
using namespace std::chrono_literals;

// The fake agent: streams a text piece, a tool call and its end, again and again, until its
// output has nobody reading it (then the next write kills it with SIGPIPE).
constexpr std::string_view kAgent = R"(#!/bin/sh
if [ "$1" = --version ]; then echo 1.4.0; exit 0; fi
echo $$ >> '{0}/agent-pids'
i=0
while :; do
  echo '{{"items":[{{"text":"piece '$i' "}}]}}'
  echo '{{"items":[{{"toolStarted":{{"id":"t'$$'-'$i'","name":"Bash","summary":"ls"}}}}]}}'
  echo '{{"items":[{{"toolFinished":{{"id":"t'$$'-'$i'","output":"done"}}}}]}}'
  i=$((i+1))
  sleep 0.005
done
)";

void say(int fd, const std::string& line) {
  std::string text = line + "\n";
  [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
}

// What the sink was handed, one line per event, appended with one write each so that a kill
// leaves only whole lines: "message <thread> <message>", "tool <thread> <message> <tool id>",
// "text <thread> <message> <bytes of text streamed before a stored event>".
class Reports {
 public:
  explicit Reports(const fs::path& file) : fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
  // Text pieces are only counted here. The count becomes a claim to check when a tool starts in
  // the same message, so text streamed after the last tool start is never held against the store.
  void operator()(const AgentEventEnvelope& e) {
    // Guards the counts and keeps the text line and tool line of one event next to each other.
    std::lock_guard lock(mutex_);
    if (auto* delta = std::get_if<events::TextDelta>(&e.event)) {
      streamed_[delta->message_id] += delta->text.size();
      return;
    }
    if (auto* started = std::get_if<events::MessageStarted>(&e.event))
      line(fmt::format("message {} {}", e.thread_id, started->message.id));
    if (auto* tool = std::get_if<events::ToolStarted>(&e.event)) {
      // A message with no text before its tool gets a count of 0 here, which any stored text
      // satisfies.
      line(fmt::format("text {} {} {}", e.thread_id, tool->message_id, streamed_[tool->message_id]));
      line(fmt::format("tool {} {} {}", e.thread_id, tool->message_id, tool->tool.id));
    }
  }

 private:
  void line(const std::string& text) {
    std::string l = text + "\n";
    [[maybe_unused]] auto written = ::write(fd_, l.data(), l.size());
  }
  int fd_;
  std::mutex mutex_;
  std::map<std::string, size_t> streamed_;
};

// The command line is compared as well as the pid, because the pid may by now belong to an
// unrelated process. A process that has ended but is not yet reaped reads as empty, so it counts
// as gone.
bool agent_alive(pid_t pid) {
  // Plain reads: the process may end while it is looked at.
  int fd = ::open(fmt::format("/proc/{}/cmdline", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return n > 0 && std::string_view(buffer, static_cast<size_t>(n)).find("kill-agent") != std::string_view::npos;
}

// The checks of one life, on the engine it just opened; one line per loss.
std::vector<std::string> check(Server& server, const fs::path& root, size_t& verified) {
  std::vector<std::string> problems;
  auto& store = EngineAccess::store(server);
  // No turn has been started in this life yet, so a reply still streaming or checks still running
  // can only be left over from a life that was killed.
  for (const auto& t : store.threads())
    for (const auto& m : t.messages) {
      if (m->status == threads::messages::MessageStatus::Streaming)
        problems.push_back(fmt::format("reply {} is still streaming", m->id));
      if (m->checks && m->checks->status == threads::messages::CheckStatus::Running)
        problems.push_back(fmt::format("checks of {} are still running", m->id));
    }
  // Reads the files of all earlier lives, not just the previous one, so a loss that shows up
  // several openings later is found too.
  for (const auto& entry : fs::directory_iterator(root)) {
    if (!entry.path().filename().string().starts_with("reported-")) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string what, thread_id, message_id, detail;
      // A "message" line has no fourth word and leaves detail empty; only "tool" and "text" lines
      // use it.
      words >> what >> thread_id >> message_id >> detail;
      ++verified;
      auto thread = store.thread(thread_id);
      // Points into the messages held by `thread`, so it must not be used beyond this loop step.
      const threads::messages::Message* message = nullptr;
      if (thread)
        for (const auto& m : thread->messages)
          if (m->id == message_id) message = &*m;
      if (!message) {
        problems.push_back(fmt::format("{}: message {} is gone", entry.path().filename().string(), message_id));
        continue;
      }
      if (what == "tool" && std::none_of(message->tools.begin(), message->tools.end(),
                                         [&](const auto& call) { return call.id == detail; }))
        problems.push_back(fmt::format("tool call {} of {} is gone", detail, message_id));
      // Only a shorter text is a loss, since more may have been saved after the line was written.
      // With 24 reported, 36 stored bytes pass and 12 are a problem.
      if (what == "text" && message->text.size() < std::stoul(detail))
        problems.push_back(fmt::format("text of {} holds {} bytes, {} were saved", message_id, message->text.size(), detail));
    }
  }
  std::ifstream pids(root / "agent-pids");
  for (pid_t pid; pids >> pid;) {
    // The agent notices that its reader is gone only at its next write, so its end is waited for
    // rather than expected at once.
    if (!system::testing::eventually([&] { return !agent_alive(pid); })) problems.push_back(fmt::format("fake agent {} outlived its engine", pid));
  }
  return problems;
}

// One life of the engine; never returns. Tells the parent each loss ("lost ..."), then "checked",
// then "streaming" once its turn runs; a life that only checks ends after "checked".
[[noreturn]] void live(const fs::path& root, int number, bool check_only, int report) {
  fs::create_directories(root / "runtime");
  ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  ::setenv("QUORBELIN_LOGIN_ENV", "1", 1);
  auto reports = std::make_shared<Reports>(root / fmt::format("reported-{}", number));
  system::dirs::Dirs dirs{.config = root / "config", .data = root / "data", .cache = root / "cache",
                          .state = root / "state", .logs = root / "state" / "logs"};
  auto opened = Server::open(dirs, root / "local", [reports](const AgentEventEnvelope& e) { (*reports)(e); });
  if (!opened) {
    say(report, "lost the engine: " + opened.error());
    _exit(2);
  }
  auto server = *opened;
  size_t verified = 0;
  // Has to come before the new turn below, whose own streaming reply would otherwise look like a
  // leftover.
  for (const auto& problem : check(*server, root, verified)) say(report, "lost " + problem);
  say(report, fmt::format("verified {}", verified));
  say(report, "checked");
  // Leaves without running destructors or exit handlers, which in this forked process would
  // include those inherited from the parent.
  if (check_only) _exit(0);

  auto& runner = EngineAccess::runner(*server);
  // Must be in place before start_turn, so that the fake agent's lines are read by the test
  // parser.
  runner.services.read_output = [](orchestration::Turn turn, system::process::Child child, system::process::Fd out,
                                   std::future<std::string> tail) {
    orchestration::output::ingest::read::ingest(std::move(turn), std::move(child), std::move(out), std::move(tail),
                                                {.parse = orchestration::output::ingest::testing::parse_items});
  };
  auto& store = EngineAccess::store(*server);
  if (!store.update_settings([&](settings::Settings& s) {
        s.agent_paths[provider::types::AgentKind::OpenCode] = (root / "kill-agent").string();
      }))
    _exit(3);
  auto created = server->create_thread({.agent = provider::types::AgentKind::OpenCode});
  if (!created) _exit(4);
  threads::messages::Message asked;
  asked.id = fmt::format("ask-{}", number);
  asked.text = "go";
  if (!store.update_thread(created->id, [&](threads::types::Thread& t) { t.messages.emplace_back(asked); })) _exit(5);
  auto started = runner.start_turn(server->engine_context(), {.thread_id = created->id, .text = "go"});
  if (!started) {
    say(report, "lost the start: " + started.error());
    _exit(6);
  }
  say(report, "streaming");
  // Keeps the process alive while the turn streams, until the parent kills it.
  for (;;) ::pause();
}

// A forked life never unwinds into its parent's code: whatever it throws ends it.
[[noreturn]] void life(const fs::path& root, int number, bool check_only, int report) {
  try {
    live(root, number, check_only, report);
  } catch (const std::exception& e) {
    say(report, fmt::format("lost the life: {}", e.what()));
  } catch (...) {
    say(report, "lost the life");
  }
  _exit(7);
}

// The parent's reading of a life's lines, up to "streaming", "checked" for a checking life, or
// the end of its output.
std::vector<std::string> read_until(int fd, std::string_view last, std::chrono::milliseconds limit) {
  std::vector<std::string> lines;
  std::string buffer;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The limit covers the whole wait, not each line: every pass polls only for the time still
    // left.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      lines.push_back("lost: no answer in time");
      return lines;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // The life has closed its end, usually by exiting. The lines so far are returned without
    // `last`, and the caller judges what is missing.
    if (n <= 0) return lines;
    buffer.append(chunk, static_cast<size_t>(n));
    // A read may end in the middle of a line: "chec" stays in the buffer until "ked" and its
    // newline arrive.
    for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
      lines.push_back(buffer.substr(0, end));
      buffer.erase(0, end + 1);
      if (lines.back() == last) return lines;
    }
  }
}

}  // namespace

Outcome run(const fs::path& root, int rounds, unsigned seed) {
  Outcome outcome;
  {
    std::ofstream agent(root / "kill-agent");
    // Formatting turns the doubled braces of the script into single ones and puts the root where
    // the agent appends its pid. The enclosing block closes the file before any life runs it.
    agent << fmt::format(kAgent, root.string());
  }
  fs::permissions(root / "kill-agent", fs::perms::owner_all);
  // Fixes the sequence of delays for a seed; where in its work a life is hit still depends on the
  // machine's timing.
  std::mt19937 random(seed);
  // Runs one life more than `rounds`. With 10 rounds, lives 0 to 9 are killed, 4 and 9 of them at
  // any moment, and life 10 only checks.
  for (int round = 0; round <= rounds; ++round) {
    bool last = round == rounds;
    int fds[2];
    // Close-on-exec keeps the write end out of the agents a life starts; an agent holding it would
    // delay the end of output that read_until waits for.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      outcome.problems.push_back("no pipe");
      return outcome;
    }
    pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      life(root, round, last, fds[1]);
    }
    ::close(fds[1]);
    // Most lives are killed while their turn streams; every fifth at any moment of its life, its
    // opening and the repair of the last life included.
    bool anywhere = !last && round % 5 == 4;
    std::vector<std::string> lines;
    if (anywhere) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
    } else {
      lines = read_until(fds[0], last ? "checked" : "streaming", 120s);
      if (!last)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // What the life wrote before it was killed is still in the pipe, so its losses are collected
    // after its death.
    if (anywhere) lines = read_until(fds[0], "streaming", 1s);
    ::close(fds[0]);
    if (!last) ++outcome.rounds;
    for (const auto& l : lines) {
      if (l == "checked") ++outcome.checked;
      // Each report replaces the one before, so the number comes from the latest life that got
      // this far; it covers every file, so counts are not added up.
      if (l.starts_with("verified ")) outcome.verified = std::stoul(l.substr(9));
      // Matches both the "lost ..." lines of a life and the "lost: no answer in time" added by
      // read_until.
      if (l.starts_with("lost")) outcome.problems.push_back(fmt::format("life {}: {}", round, l));
    }
    // A life killed at any moment may rightly die before its checks, so only the others must have
    // reached them.
    if (!anywhere && std::find(lines.begin(), lines.end(), "checked") == lines.end())
      outcome.problems.push_back(fmt::format("life {} never got to its checks", round));
  }
  return outcome;
}

}  // namespace quorbelin::testing::kill
