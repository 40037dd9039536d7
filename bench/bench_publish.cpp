// Storing a running reply's events, which must not cost more as the reply grows:
// - a text delta stored into a reply of 500 parts with 200 tool calls of 16 KiB output, in a
//   thread of 10,000 messages, at most 3 times the same delta into an empty reply alone in its
//   thread, and under 200 µs;
// - one tool result (16 KiB of output) stored into a reply of 4,000 tool calls of 16 KiB outputs
//   at most 2 times the same result stored into a reply of 40 (a tool start is shown beside it).
// Each figure is taken over several runs, each run a ratio to its baseline measured in the same
// run; the goals hold for the median run. The program exits with 1 when a goal is missed.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "report.h"
#include "orchestration/output/stream.h"
#include "persistence/store.h"
#include "system/test_support.h"

namespace {

using namespace quorbelin;
using namespace quorbelin::threads::messages;
using orchestration::output::events::AgentEvent;
using orchestration::output::events::TextDelta;
using orchestration::output::events::ToolFinished;
using orchestration::output::events::ToolStarted;
using persistence::Store;
using persistence::Thread;

constexpr int kRuns = 5;

std::unique_ptr<Store> open_store(const std::filesystem::path& folder) {
  auto store = Store::open(folder);
  if (!store) throw std::runtime_error(store.error());
  return std::move(*store);
}

void save(Store& store, const std::string& thread, const AgentEvent& event) {
  auto saved = orchestration::output::stream::save_event(store, thread, event);
  if (!saved) throw std::runtime_error(saved.error());
}

// The mean time of `count` events made by `event(i)`, in µs.
template <class Make>
double per_event(Store& store, const std::string& thread, size_t count, Make&& event) {
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < count; ++i) save(store, thread, event(i));
  std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / static_cast<double>(count);
}

std::string output_of(size_t i) { return std::string(16 * 1024, static_cast<char>('a' + i % 26)); }

Message earlier(size_t i) {
  Message m;
  m.id = fmt::format("m{}", i);
  m.role = i % 2 ? Role::Assistant : Role::User;
  m.text = fmt::format("Message {} of a long conversation about the build.", i);
  m.created_at = 1700000000000 + i;
  return m;
}

// A reply in the middle of its work: `calls` tool calls with 16 KiB of output each, with a run of
// text and a thinking block between every two.
Message busy_reply(std::string id, size_t calls, size_t parts_at_least = 0) {
  Message m;
  m.id = std::move(id);
  m.role = Role::Assistant;
  m.status = MessageStatus::Streaming;
  m.created_at = 1700000100000;
  for (size_t i = 0; i < calls; ++i) {
    ToolCall call{.id = fmt::format("tool-{}", i), .name = "Bash", .summary = "make test", .status = StepStatus::Done};
    call.output = output_of(i);
    m.parts.push_back(ToolPart{call.id});
    m.tools.push_back(std::move(call));
    if (i % 2 == 0) m.parts.push_back(ThinkingPart{"Looking at the output.", 1, 2});
    if (i % 3 == 0) m.parts.push_back(TextPart{"Now the next step."});
  }
  while (m.parts.size() < parts_at_least) m.parts.push_back(PlanPart{"1. go on"});
  return m;
}

Thread thread_of(std::string id, std::vector<Message> messages) {
  Thread t;
  t.id = std::move(id);
  t.title = "A conversation";
  for (auto& m : messages) t.messages.emplace_back(std::move(m));
  return t;
}

void text_delta_goal(bench::Report& report) {
  constexpr size_t kDeltas = 10'000;
  system::testing::TempDir folder;
  auto store = open_store(folder.path());
  std::vector<Message> long_conversation;
  for (size_t i = 0; i + 1 < 10'000; ++i) long_conversation.push_back(earlier(i));
  Message busy = busy_reply("reply", 200, 500);
  long_conversation.push_back(busy);
  Message empty;
  empty.id = "empty";
  empty.role = Role::Assistant;
  empty.status = MessageStatus::Streaming;
  if (!store->insert_threads({thread_of("big", std::move(long_conversation)), thread_of("small", {empty})}))
    throw std::runtime_error("insert failed");

  std::vector<double> empty_us, busy_us;
  auto delta = [](const char* reply) { return [=](size_t) { return TextDelta{reply, "a token "}; }; };
  for (int run = 0; run < kRuns; ++run) {
    empty_us.push_back(per_event(*store, "small", kDeltas / kRuns, delta("empty")));
    busy_us.push_back(per_event(*store, "big", kDeltas / kRuns, delta("reply")));
  }
  report.beside("text delta into a busy reply (200 calls, 500 parts)", "us", busy_us, "into an empty reply", empty_us,
                bench::Goal::at_most(3));
  report.figure("text delta into a busy reply, its own cost", "us", busy_us, bench::Goal::at_most(200));
}

void tool_result_goal(bench::Report& report) {
  constexpr size_t kEvents = 20;
  system::testing::TempDir folder;
  auto store = open_store(folder.path());
  if (!store->insert_threads({thread_of("few", {busy_reply("r40", 40)}), thread_of("many", {busy_reply("r4000", 4000)})}))
    throw std::runtime_error("insert failed");

  // A result for the reply's last call, again and again: the reply keeps its size.
  auto result = [](const char* reply, size_t calls) {
    return [=](size_t i) { return ToolFinished{reply, fmt::format("tool-{}", calls - 1), false, output_of(i)}; };
  };
  auto start = [](const char* reply, int run) {
    return [=](size_t i) {
      return ToolStarted{reply, ToolCall{.id = fmt::format("new-{}-{}", run, i), .name = "Read", .summary = "a.txt",
                                         .status = StepStatus::Running}};
    };
  };
  std::vector<double> few_us, many_us, start_few, start_many;
  for (int run = 0; run < kRuns; ++run) {
    few_us.push_back(per_event(*store, "few", kEvents, result("r40", 40)));
    many_us.push_back(per_event(*store, "many", kEvents, result("r4000", 4000)));
    start_few.push_back(per_event(*store, "few", 4, start("r40", run)));
    start_many.push_back(per_event(*store, "many", 4, start("r4000", run)));
  }
  report.beside("tool result of 16 KiB into a reply of 4,000 calls", "us", many_us, "into a reply of 40", few_us,
                bench::Goal::at_most(2));
  report.beside("tool start into a reply of 4,000 calls (no goal)", "us", start_many, "into a reply of 40", start_few);
}

}  // namespace

int main() {
  bench::Report report("bench_publish");
  text_delta_goal(report);
  tool_result_goal(report);
  return report.finish();
}
