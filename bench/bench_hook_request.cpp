// A permission-hook request that the rules let through, as every guarded tool call of every agent
// makes one: on a chat of 10 messages and on one of 5,000, with 200 rules of the person's, the
// long chat costs at most 2 times the short one.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "engine/access.h"
#include "orchestration/runner.h"
#include "persistence/store.h"
#include "report.h"
#include "server.h"
#include "system/test_support.h"

namespace {

using namespace quorbelin;
using namespace quorbelin::threads::messages;
using quorbelin::testing::EngineAccess;

// Used twice: it divides the total in `per_call` to give a mean, and turns the means back into a
// total for the iteration time.
constexpr size_t kCalls = 2'000;

// Ids carry the chat's id ("short-m0", "short-m1"), so messages of the two chats never share one.
// Roles alternate, starting with the user, and each message is 1 ms younger than the one before.
persistence::Thread chat(std::string id, size_t messages) {
  persistence::Thread t;
  t.id = std::move(id);
  t.title = "A chat";
  t.access_mode = threads::types::AccessMode::Supervised;
  for (size_t i = 0; i < messages; ++i) {
    Message m;
    m.id = fmt::format("{}-m{}", t.id, i);
    m.role = i % 2 ? Role::Assistant : Role::User;
    m.text = fmt::format("Message {} of the conversation about the build and its tests.", i);
    m.created_at = 1700000000000 + i;
    t.messages.emplace_back(std::move(m));
  }
  return t;
}

// The mean time of one allowed request, in µs.
double per_call(Server& server, const Json& request) {
  auto& runner = EngineAccess::runner(server);
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kCalls; ++i) {
    // A missing "deny" and a null one both count as let through, because `[]` on a mutable object
    // adds a missing key as null. A refused call stops the program, as its time would be that of
    // another path.
    Json answer = runner.hook_request(*server.engine_context(), request);
    if (!answer["deny"].is_null()) throw std::runtime_error("the call was not let through: " + answer.dump());
  }
  std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / kCalls;
}

// Must stay equal to the function's name below, under which the library registers it: `main` looks
// the counters up by this string.
constexpr const char* kBenchmark = "BM_HookRequest_LongChatAgainstShort";
void BM_HookRequest_LongChatAgainstShort(benchmark::State& state) {
  system::testing::TempDir folder;
  std::filesystem::create_directories(folder / "runtime");
  ::setenv("XDG_RUNTIME_DIR", (folder / "runtime").c_str(), 1);
  ::setenv("QUORBELIN_LOGIN_ENV", "1", 1);
  // `folder` is declared before the server and so outlives it.
  auto opened = Server::open({.config = folder / "config", .data = folder / "data", .cache = folder / "cache",
                              .state = folder / "state", .logs = folder / "state" / "logs"},
                             folder / "local", nullptr);
  if (!opened) throw std::runtime_error(opened.error());
  Server& server = **opened;

  auto settings = server.settings();
  // Rules 0, 3, 6 up to 198 deny (67 of them) and the other 133 ask. None is written for "ls -la",
  // the command each request carries.
  for (size_t i = 0; i < 200; ++i)
    settings.permissions.everywhere.rules.push_back(
        {fmt::format("r{}", i), permissions::types::PermissionKind::Command, fmt::format("tool-{} --flag", i),
         i % 3 == 0 ? permissions::types::Effect::Deny : permissions::types::Effect::Ask});
  if (!server.save_settings(settings)) throw std::runtime_error("could not save the rules");
  if (!EngineAccess::store(server).insert_threads({chat("short", 10), chat("long", 5'000)}))
    throw std::runtime_error("could not store the chats");
  // Each chat gets a running turn under the same id that the request names as its "thread". The
  // turn is moved into the map, so each round makes its own.
  for (const char* id : {"short", "long"}) {
    orchestration::RunningTurn turn;
    turn.root = folder.path().string();
    EngineAccess::runner(server).turns.with([&](auto& turns) { turns.insert_or_assign(id, std::move(turn)); });
  }
  auto request = [](const char* thread) {
    return Json{{"detail", "ls -la"}, {"kind", "command"}, {"resources", {"ls -la"}}, {"thread", thread},
                {"title", "Run command"}};
  };

  for (auto _ : state) {
    double short_us = per_call(server, request("short"));
    double long_us = per_call(server, request("long"));
    // Manual time is in seconds: means of 50 and 60 µs give 110 × 2,000 / 1e6 = 0.22 s. Opening
    // the server and storing the chats stay out of it.
    state.SetIterationTime((short_us + long_us) * kCalls / 1e6);
    state.counters["short_us"] = short_us;
    state.counters["long_us"] = long_us;
    state.counters["ratio"] = long_us / short_us;
    if (long_us > 2 * short_us) state.SetLabel("over the goal of 2 times the short chat");
  }
  EngineAccess::runner(server).turns.with([](auto& turns) { turns.clear(); });
}
// One iteration is enough, since it already makes 2,000 calls per chat.
BENCHMARK(BM_HookRequest_LongChatAgainstShort)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::Runs runs;
  if (!bench::run_benchmarks(argc, argv, runs, 5)) return 1;
  bench::Report report("bench_hook_request");
  // The comparison reads the two counters, because the iteration time is the sum of both chats.
  report.beside("an allowed request, chat of 5,000 messages", "µs", runs.of(kBenchmark, "long_us"),
                "the same in a chat of 10", runs.of(kBenchmark, "short_us"), bench::Goal::at_most(2.0));
  return report.finish();
}
