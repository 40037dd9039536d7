// A terminal's two hot paths, each beside the bare pseudo-terminal it stands on, taken in turns in
// one run:
//  - a flood: `cat` of a 100 MB file through the pump, the screen and the history to a page's
//    sink, beside a bare read loop on a pseudo-terminal running the same `cat` (at most 1.5× its
//    time), and the process's peak resident memory during the flood beside its resident memory
//    with the terminal idle (at most 1.5×);
//  - a keystroke: from `write` to the frame that carries its echo, beside a bare write and read of
//    the same byte (p99 at most the bare p99 plus the 8 ms gathering window and 1 ms).
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "report.h"
#include "system/test_support.h"
#include "terminal/terminals.h"

namespace {

namespace stdfs = std::filesystem;
namespace terminal = quorbelin::terminal;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The flood's size and the runs of each figure; a slow build (the sanitizers) can ask for less:
// bench_terminal [megabytes [runs]].
size_t kFlood = 100'000'000;
int kRuns = 5;
constexpr int kKeys = 200;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
double status_kb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1));
  return 0;
}

// The peak resident figure starts again from what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Text lines with some wider characters, as a build log or a listing prints them.
void write_flood_file(const stdfs::path& file) {
  std::string line = "src/module/file.cpp:120:7: note: value é ü 漢字 — here\n";
  std::string block;
  while (block.size() < (1 << 20)) block += line;
  std::ofstream out(file, std::ios::binary);
  for (size_t written = 0; written < kFlood; written += block.size()) out << block;
}

// A program on a pseudo-terminal of the benchmark's own.
struct BarePty {
  explicit BarePty(const std::vector<std::string>& argv) {
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = 80;
    pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~BarePty() {
    if (master >= 0) ::close(master);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Reads until the program's end closes the terminal; the bytes read.
  size_t drain() {
    static char buffer[16384];
    size_t total = 0;
    for (;;) {
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return total;
      total += size_t(n);
    }
  }
  int master = -1;
  pid_t pid = -1;
};

// A page's view: counts the output, wakes whoever waits for a text or the exit.
struct View {
  std::mutex mutex;
  std::condition_variable changed;
  size_t bytes = 0;
  std::string tail;
  bool exited = false;

  terminal::Sink sink() {
    return [this](const terminal::TerminalFrame& frame) {
      {
        std::lock_guard lock(mutex);
        if (frame.kind == terminal::TerminalFrame::Kind::Exit) {
          exited = true;
        } else {
          bytes += frame.data.size();
          tail += frame.data;
          if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
        }
      }
      changed.notify_all();
      return true;
    };
  }
  bool wait(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
};

struct Flood {
  std::vector<double> engine_ms, bare_ms, idle_mb, peak_mb;
};

void flood(const stdfs::path& dir, const stdfs::path& file, Flood& out) {
  for (int run = 0; run < kRuns; ++run) {
    {
      auto start = Clock::now();
      BarePty bare({"/bin/cat", file.string()});
      size_t got = bare.drain();
      double took = ms_since(start);
      if (got < kFlood) std::fprintf(stderr, "the bare read got %zu bytes\n", got);
      out.bare_ms.push_back(took);
    }
    terminal::Terminals terminals(terminal::Terminals::Options{dir / "cache", {}});
    View view;
    // The program waits for a line before it floods, so that the idle terminal can be measured.
    terminal::Launch launch{"/bin/sh", {"-c", "read go; exec cat \"$0\"", file.string()}, dir, {{"PATH", "/usr/bin:/bin"}}};
    auto made = terminals.spawn(launch, 80, 24, "bench", view.sink());
    if (!made) {
      std::fprintf(stderr, "could not start the terminal: %s\n", made.error().c_str());
      return;
    }
    std::this_thread::sleep_for(200ms);  // the pump's threads are up and waiting
    out.idle_mb.push_back(status_kb("VmRSS") / 1024);
    reset_peak();
    auto start = Clock::now();
    (void)terminals.write(made->info.id, made->attachment, "\r");
    bool ended = view.wait([&] { return view.exited; }, 600s);
    double took = ms_since(start);
    out.peak_mb.push_back(status_kb("VmHWM") / 1024);
    if (!ended || view.bytes < kFlood) std::fprintf(stderr, "the terminal's view got %zu bytes\n", view.bytes);
    out.engine_ms.push_back(took);
    (void)terminals.close(made->info.id);
  }
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t at = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
  return values[at];
}

struct Keys {
  std::vector<double> engine_median, engine_p99, bare_median, bare_p99, over_bare_p99;
};

void keystrokes(const stdfs::path& dir, Keys& out) {
  for (int run = 0; run < kRuns; ++run) {
    std::vector<double> bare_ms, engine_ms;
    {
      // `cat` on the terminal: the line discipline echoes every key at once.
      BarePty bare({"/bin/cat"});
      char c;
      for (int i = 0; i < kKeys; ++i) {
        auto start = Clock::now();
        if (::write(bare.master, "k", 1) != 1) break;
        while (::read(bare.master, &c, 1) == 1 && c != 'k') {
        }
        bare_ms.push_back(ms_since(start));
      }
    }
    terminal::Terminals terminals(terminal::Terminals::Options{dir / "cache", {}});
    View view;
    auto made = terminals.spawn(terminal::Launch{"/bin/cat", {}, dir, {{"PATH", "/usr/bin:/bin"}}}, 80, 24, "bench",
                                view.sink());
    if (!made) {
      std::fprintf(stderr, "could not start the terminal: %s\n", made.error().c_str());
      return;
    }
    for (int i = 0; i < kKeys; ++i) {
      size_t before;
      {
        std::lock_guard lock(view.mutex);
        before = view.bytes;
      }
      auto start = Clock::now();
      (void)terminals.write(made->info.id, made->attachment, "k");
      if (!view.wait([&] { return view.bytes > before; }, 10s)) break;
      engine_ms.push_back(ms_since(start));
    }
    (void)terminals.close(made->info.id);
    if (bare_ms.empty() || engine_ms.empty()) return;
    out.bare_median.push_back(percentile(bare_ms, 0.5));
    out.bare_p99.push_back(percentile(bare_ms, 0.99));
    out.engine_median.push_back(percentile(engine_ms, 0.5));
    out.engine_p99.push_back(percentile(engine_ms, 0.99));
    out.over_bare_p99.push_back(out.engine_p99.back() - out.bare_p99.back());
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace bench = quorbelin::bench;
  if (argc > 1) kFlood = std::stoul(argv[1]) * 1'000'000;
  if (argc > 2) kRuns = std::max(1, std::stoi(argv[2]));
  quorbelin::system::testing::TempDir dir;
  stdfs::path file = dir / "flood.txt";
  write_flood_file(file);

  Flood f;
  flood(dir.path(), file, f);
  Keys k;
  keystrokes(dir.path(), k);

  bench::Report report("bench_terminal");
  report.beside("cat of " + std::to_string(kFlood / 1'000'000) + " MB through the terminal to a page", "ms", f.engine_ms,
                "a bare read loop on a pseudo-terminal", f.bare_ms, bench::Goal::at_most(1.5));
  report.beside("peak resident memory during the flood", "MB", f.peak_mb, "resident with the terminal idle",
                f.idle_mb, bench::Goal::at_most(1.5));
  report.figure("keystroke to echo frame, median", "ms", k.engine_median);
  report.figure("  bare write and read, median", "ms", k.bare_median);
  report.figure("keystroke to echo frame, p99", "ms", k.engine_p99);
  report.figure("  bare write and read, p99", "ms", k.bare_p99);
  report.figure("keystroke p99 over the bare p99", "ms", k.over_bare_p99, bench::Goal::at_most(9.0));
  if (f.engine_ms.empty()) report.failed("the flood", "the terminal did not start");
  if (k.engine_p99.empty()) report.failed("the keystrokes", "no echo came");
  return report.finish();
}
