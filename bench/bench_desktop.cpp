// Two costs the desktop pays on hot or every-start paths:
// - the agent event sink for a streamed "textDelta": the notifier must return before any settings
//   copy, lock or store read, so the sink is at most 1.1 times the bare emit of the same event;
// - applying the logo the launcher already shows (every start): one read of the launcher entry and
//   one of its icon, so at most 1.2 times reading those two files.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "config.h"
#include "logo.h"
#include "notifier.h"
#include "report.h"
#include "setup.h"
#include "shell/invoke.h"
#include "system/test_support.h"

namespace {

using namespace quorbelin;
using namespace quorbelin::desktop;
namespace fs = std::filesystem;
namespace ev = orchestration::output::events;

const AgentEventEnvelope kDelta{"thread-1", ev::TextDelta{.message_id = "m-1", .text = "Reading the build files now, "}};

// The notifier as set-up wires it, every reach counted so that a streamed event touching one shows.
std::shared_ptr<Notifier> notifier() {
  return std::make_shared<Notifier>(NotifierReach{
      .engine_ready = [] { return true; },
      .switches = [] { std::abort(); return settings::NotificationSettings{}; },
      .thread = [](std::string_view) -> std::optional<threads::types::Thread> { std::abort(); },
      .window_in_front = [] { return false; },
      .icon = [] { return std::optional<std::string>(); },
      .show = [](const DesktopNotification&) {},
  });
}

void BM_SinkTextDelta(benchmark::State& state) {
  auto outbox = std::make_shared<shell::Outbox>();
  auto sink = event_sink(outbox, notifier());
  int n = 0;
  for (auto _ : state) {
    sink(kDelta);
    if (++n % 1024 == 0) benchmark::DoNotOptimize(outbox->take());
  }
}
BENCHMARK(BM_SinkTextDelta);

void BM_BareEmitTextDelta(benchmark::State& state) {
  auto outbox = std::make_shared<shell::Outbox>();
  int n = 0;
  for (auto _ : state) {
    outbox->event_text("agent-event", ev::to_text(kDelta));
    if (++n % 1024 == 0) benchmark::DoNotOptimize(outbox->take());
  }
}
BENCHMARK(BM_BareEmitTextDelta);

// A data folder whose launcher already shows "flare", as at every start after the first.
struct Launcher {
  system::testing::TempDir data, cache;
  fs::path entry = data / "applications" / (std::string(config::kIdentifier) + ".desktop");
  fs::path icon;
  Launcher() {
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    system::testing::write_file(entry, system::testing::read_file(fs::path(QUORBELIN_SOURCE_DIR) /
                                                                  "apps/desktop/packaging" / entry.filename()));
    const logo::Logo& flare = logo::resolve(std::nullopt);
    if (!logo::launcher::install({data.path(), std::string(config::kIdentifier)}, flare.name, flare.png, 1)) std::abort();
    icon = data / "icons/hicolor/512x512/apps" / (std::string(config::kIdentifier) + "-logo-flare-1.png");
    if (!fs::exists(icon)) std::abort();
  }
};
Launcher& launcher() {
  static Launcher folder;
  return folder;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_ApplyShownLogo(benchmark::State& state) {
  launcher();
  shell::ThreadPool pool{"bench", 1, 1};
  shell::SharedState shared;
  shell::PreviewScope previews;
  shell::Services services{pool, shared, previews, std::make_shared<shell::Outbox>(), {}, {}, {}, {}};
  shared.manage(std::make_shared<LogoChanges>());
  // The window takes the picture as it is; decoding it is the shell's, on a thread of its own.
  services.set_window_icon = [](std::string, std::span<const unsigned char> png) { benchmark::DoNotOptimize(png); };
  for (auto _ : state) logo::apply(services, std::nullopt);
  if (shared.get<LogoChanges>()->count.load() != 0) state.SkipWithError("the launcher was changed");
}
BENCHMARK(BM_ApplyShownLogo)->Unit(benchmark::kMicrosecond);

void BM_ReadEntryAndIcon(benchmark::State& state) {
  Launcher& folder = launcher();
  for (auto _ : state) {
    benchmark::DoNotOptimize(read(folder.entry));
    benchmark::DoNotOptimize(read(folder.icon));
  }
}
BENCHMARK(BM_ReadEntryAndIcon)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  bench::Runs runs;
  if (!bench::run_interleaved(argc, argv, runs, 9)) return 1;
  bench::Report report("bench_desktop");
  report.beside("agent event sink, textDelta", "ns", runs.of("BM_SinkTextDelta"), "bare emit",
                runs.of("BM_BareEmitTextDelta"), bench::Goal::at_most(1.1));
  report.beside("logo::apply, logo already shown", "us", runs.of("BM_ApplyShownLogo"), "reading entry and icon",
                runs.of("BM_ReadEntryAndIcon"), bench::Goal::at_most(1.2));
  return report.finish();
}
