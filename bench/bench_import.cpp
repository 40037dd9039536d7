// Reading other programs' conversations, each beside the least the same work could cost:
// - a scan of a Claude Code store of 2,000 files (1 GiB, most of it tool output as real sessions
//   have it), beside reading the same files with read(2) and splitting their lines (goal: at most
//   1.5×); and the scan's peak resident memory beside that of a 10 MiB store with the same longest
//   line (goal: at most 1.1×: reading never holds memory in proportion to a file);
// - reading an OpenCode database of 10,000 sessions of 20 messages, beside the same statements run
//   bare, prepared once (goal: at most 2×);
// - importing 5,000 conversations into an engine, beside Store::insert_threads of the same threads
//   (goal: at most 1.5×).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include <cstring>
#include <fstream>

#include "engine.h"
#include "engine/access.h"
#include "import/sources/claude.h"
#include "import/sources/opencode.h"
#include "import/sources/sources.h"
#include "persistence/store.h"
#include "report.h"
#include "system/test_support.h"

namespace {

using namespace quorbelin;
namespace stdfs = std::filesystem;
using import::sessions::AgentKind;
using import::sessions::ImportSource;

// Holds every store and database of this program. It is made on first use and kept until exit, as
// the functions below hand out paths inside it.
system::testing::TempDir& folder() {
  static system::testing::TempDir dir;
  return dir;
}

// The same in the large and the small store, so that a difference in their peak memory can't come
// from the length of a line.
constexpr size_t kLongestLine = 64 << 10;

// One Claude Code session of about `size` bytes: a prompt and a reply, then tool calls whose
// results (kLongestLine bytes of output each) make up the rest, and a closing reply.
void write_claude_session(const stdfs::path& path, const std::string& id, const std::string& cwd, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out << R"({"type":"user","sessionId":")" << id << R"(","cwd":")" << cwd
      << R"(","timestamp":"2026-12-01T10:00:00Z","message":{"role":"user","content":"Look through the logs of )" << id
      << "\"}}\n";
  out << R"({"type":"assistant","timestamp":"2026-12-01T10:00:01Z","message":{"role":"assistant","content":[{"type":"text","text":"I will read them."}]}})"
      << "\n";
  const std::string head = R"({"type":"user","timestamp":"2026-12-01T10:00:02Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":")";
  const std::string tail = "\"}]}}\n";
  // Sized so that head, output, tail and the newline come to 65,535 bytes, one less than
  // kLongestLine.
  std::string output(kLongestLine - head.size() - tail.size() - 1, 'x');
  // A space at every 80th byte, starting with the first, breaks the output into words.
  for (size_t i = 0; i < output.size(); i += 80) output[i] = ' ';
  const std::string call =
      R"({"type":"assistant","timestamp":"2026-12-01T10:00:02Z","message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"cat app.log"}}]}})"
      "\n";
  // Adds call and result pairs while another one still fits. For 512 KiB that is seven pairs, as
  // an eighth would pass the size; for 2,000 bytes it is none, which leaves the prompt and two
  // replies. Those three lines are not counted, hence "about" `size`.
  for (size_t written = 0; written + kLongestLine + call.size() < size; written += kLongestLine + call.size())
    out << call << head << output << tail;
  out << R"({"type":"assistant","timestamp":"2026-12-01T10:05:00Z","message":{"role":"assistant","content":[{"type":"text","text":"The logs show nothing unusual."}]}})"
      << "\n";
}

// A home with `files` Claude Code sessions of `size` bytes each, in one project folder.
stdfs::path claude_home(const std::string& name, int files, size_t size) {
  stdfs::path home = folder() / name;
  // All homes share this one folder as their sessions' working directory. It is really created,
  // and BM_InsertThreads adds the same path as its project.
  stdfs::path project = folder() / "project";
  stdfs::create_directories(project);
  stdfs::path dir = home / ".claude/projects" / "-bench-project";
  stdfs::create_directories(dir);
  for (int i = 0; i < files; ++i) {
    // The number is padded to eight digits to give an id in the form of a UUID, such as
    // 00000042-0000-4000-8000-000000000000. It names the file and also stands inside it as
    // "sessionId".
    std::string id = fmt::format("{:08d}-0000-4000-8000-000000000000", i);
    write_claude_session(dir / (id + ".jsonl"), id, project.string(), size);
  }
  return home;
}

const stdfs::path& big_store() {
  static stdfs::path home = claude_home("big", 2000, size_t(1) << 19);  // 2,000 × 512 KiB
  return home;
}
const stdfs::path& small_store() {
  // Differs from the big store in the number of files only, so a peak that grows with the store
  // shows up between the two.
  static stdfs::path home = claude_home("small", 20, size_t(1) << 19);  // 20 × 512 KiB
  return home;
}

void BM_ClaudeScan(benchmark::State& state) {
  ::setenv("HOME", big_store().c_str(), 1);
  for (auto _ : state) {
    // The scan takes no path and finds the store through HOME, set above. The count shows that it
    // read this store and all of its files.
    auto found = import::claude::sessions();
    if (found.size() != 2000) state.SkipWithError(fmt::format("{} sessions found", found.size()).c_str());
  }
}

// The floor for the scan: the same folder walk and the same bytes, but no JSON is parsed and
// nothing is kept. The buffer is allocated once, outside the timing.
void BM_ReadAndSplit(benchmark::State& state) {
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    size_t lines = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(big_store() / ".claude/projects")) {
      if (!entry.is_regular_file()) continue;
      int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      ssize_t n;
      // Only newlines are counted, so a line cut by the end of the buffer is still counted once,
      // in the read that holds its newline. The length given to memchr shrinks as `p` moves on;
      // when a newline is the last byte read, it is 0 and the search ends.
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
        for (const char* p = buffer.data(); (p = static_cast<const char*>(std::memchr(p, '\n', buffer.data() + n - p)));
             ++p)
          ++lines;
      ::close(fd);
    }
    benchmark::DoNotOptimize(lines);
  }
}

// ---- OpenCode ----------------------------------------------------------------------------------

constexpr const char* kSessions =
    "SELECT id, title, directory, time_created, parent_id IS NOT NULL FROM session WHERE time_archived IS NULL";
// The index on (session_id, time_created) serves both the filter and the order, so SQLite need not
// sort. The index on `part` does the same for the next statement, where the id settles equal
// times.
constexpr const char* kMessages = "SELECT id, data, time_created FROM message WHERE session_id = ?1 ORDER BY time_created";
constexpr const char* kParts = "SELECT data FROM part WHERE message_id = ?1 ORDER BY time_created, id";

// Built on the first call only. The statements, the transaction and the connection close when the
// lambda returns, before anyone opens the path to read.
const stdfs::path& opencode_db() {
  static stdfs::path path = [] {
    stdfs::path p = folder() / "opencode.db";
    SQLite::Database db(p.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The tables have just the columns that the three statements above name.
    db.exec(
        "CREATE TABLE session (id TEXT PRIMARY KEY, title TEXT, directory TEXT, time_created INTEGER, "
        "parent_id TEXT, time_archived INTEGER);"
        "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, data TEXT, time_created INTEGER);"
        "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, data TEXT, time_created INTEGER);"
        "CREATE INDEX message_session ON message (session_id, time_created);"
        "CREATE INDEX part_message ON part (message_id, time_created, id);");
    // One transaction around all 410,000 inserts (10,000 sessions, 200,000 messages and as many
    // parts). Without it SQLite would commit each row by itself, which takes far longer.
    SQLite::Transaction transaction(db);
    // The two NULLs are the parent and the archive time: each session is a top-level one and
    // passes the `time_archived IS NULL` filter.
    SQLite::Statement session(db, "INSERT INTO session VALUES (?, ?, '/bench/project', ?, NULL, NULL)");
    SQLite::Statement message(db, "INSERT INTO message VALUES (?, ?, ?, ?)");
    SQLite::Statement part(db, "INSERT INTO part VALUES (?, ?, ?, ?)");
    for (int s = 0; s < 10'000; ++s) {
      std::string sid = fmt::format("ses_{:06d}", s);
      session.bind(1, sid);
      session.bind(2, fmt::format("Session {}", s));
      session.bind(3, int64_t(1'800'000'000'000) + s);
      session.exec();
      // A statement that has run must be reset before new values can be bound to it; the same
      // holds for the two below.
      session.reset();
      for (int m = 0; m < 20; ++m) {
        std::string mid = fmt::format("msg_{:06d}_{:02d}", s, m);
        // Sessions lie 100 ms apart and their messages 1 ms, so message 5 of session 3 gets the
        // base plus 305. Times within a session are distinct, which makes the order by time
        // unambiguous.
        int64_t time = int64_t(1'800'000'000'000) + s * 100 + m;
        const char* role = m % 2 ? "assistant" : "user";
        message.bind(1, mid);
        message.bind(2, sid);
        // Doubled braces are fmt's way to write a single one.
        message.bind(3, fmt::format(R"({{"role":"{}","time":{{"created":{}}}}})", role, time));
        message.bind(4, time);
        message.exec();
        message.reset();
        // Each message has exactly one part, whose id is derived from the message's, as in
        // "prt_msg_000003_05".
        part.bind(1, "prt_" + mid);
        part.bind(2, mid);
        part.bind(3, fmt::format(R"({{"type":"text","text":"Message {} of session {}: a sentence or two of what was said."}})", m, s));
        part.bind(4, time);
        part.exec();
        part.reset();
      }
    }
    transaction.commit();
    return p;
  }();
  return path;
}

void BM_OpenCodeRead(benchmark::State& state) {
  for (auto _ : state) {
    auto found = import::opencode::sessions_in(opencode_db(), AgentKind::OpenCode);
    if (found.size() != 10'000) state.SkipWithError(fmt::format("{} sessions read", found.size()).c_str());
  }
}

// The floor for the reader: it too starts from the path, so opening the database is part of each
// iteration. The texts are copied out as strings, but their JSON is not parsed.
void BM_OpenCodeBare(benchmark::State& state) {
  for (auto _ : state) {
    SQLite::Database db(opencode_db().string(), SQLite::OPEN_READONLY);
    SQLite::Statement sessions(db, kSessions), messages(db, kMessages), parts(db, kParts);
    size_t bytes = 0;
    while (sessions.executeStep()) {
      messages.bind(1, sessions.getColumn(0).getString());
      while (messages.executeStep()) {
        bytes += messages.getColumn(1).getString().size();
        parts.bind(1, messages.getColumn(0).getString());
        while (parts.executeStep()) bytes += parts.getColumn(0).getString().size();
        // Stepped to its end, the statement must be reset before the next message's id can be
        // bound. `messages` needs the same after each session.
        parts.reset();
      }
      messages.reset();
    }
    benchmark::DoNotOptimize(bytes);
  }
}

// ---- importing -----------------------------------------------------------------------------------

const stdfs::path& many_sessions_home() {
  // At 2,000 bytes no tool output fits, so each file is three short lines and the cost lies in the
  // number of conversations.
  static stdfs::path home = claude_home("many", 5000, 2000);
  return home;
}

// Each iteration imports into a fresh engine, so that all 5,000 conversations are new to it.
// Opening the engine is not timed; finding and reading the files is, as part of the import.
void BM_Import(benchmark::State& state) {
  ::setenv("HOME", many_sessions_home().c_str(), 1);
  for (auto _ : state) {
    state.PauseTiming();
    system::testing::TempDir root;
    auto server = bench::open_engine(root.path());
    state.ResumeTiming();
    auto added = server->import_threads({ImportSource::Claude});
    state.PauseTiming();
    if (!added || *added != 5000) state.SkipWithError("the import did not add 5,000 threads");
    // Closed by hand while the clock is stopped; left to the end of the scope, closing the engine
    // would be timed.
    server.reset();
    state.ResumeTiming();
  }
}

// The floor for the import: the sessions are read once before the loop and turned into threads
// while the clock is stopped, which leaves only the store's writing in the figure.
void BM_InsertThreads(benchmark::State& state) {
  ::setenv("HOME", many_sessions_home().c_str(), 1);
  auto sessions = import::sessions::sessions(ImportSource::Claude, AgentKind::Claude);
  for (auto _ : state) {
    state.PauseTiming();
    system::testing::TempDir root;
    auto server = bench::open_engine(root.path());
    auto project = server->add_project((folder() / "project").string());
    std::vector<threads::types::Thread> threads;
    // Built anew each time because the insert below takes the vector over. If the project could
    // not be added, the threads are made without one.
    for (const auto& s : sessions) threads.push_back(import::sessions::to_thread(s, project ? std::optional(project->id) : std::nullopt));
    state.ResumeTiming();
    auto inserted = testing::EngineAccess::store(*server).insert_threads(std::move(threads));
    state.PauseTiming();
    if (!inserted) state.SkipWithError(inserted.error().c_str());
    server.reset();
    state.ResumeTiming();
  }
}

// ---- peak memory --------------------------------------------------------------------------------

double status_kib(const std::string& key) {
  // A line looks like "VmHWM:   123456 kB": stod skips the blanks and stops at the unit, giving
  // 123456. A key that isn't there gives 0.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1));
  return 0;
}

// The process's peak resident memory in MiB while a scan of `home` runs, the peak first set back to
// what is resident now (writing 5 to clear_refs).
double scan_peak_mib(const stdfs::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  // The stream is a temporary, closed at the end of this statement, so the reset reaches the
  // kernel before the scan starts.
  std::ofstream("/proc/self/clear_refs") << "5";
  benchmark::DoNotOptimize(import::claude::sessions());
  // This is the whole process's peak, with whatever was resident before the scan, and not the
  // growth alone.
  return status_kib("VmHWM") / 1024.0;
}

}  // namespace

BENCHMARK(BM_ClaudeScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndSplit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCodeRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCodeBare)->Unit(benchmark::kMillisecond);
// Fixed at one iteration. Left to choose, the library would repeat until enough time is measured,
// and each repeat would also pay for an untimed engine.
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_InsertThreads)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  // The stores are made before any figure is taken.
  big_store();
  // Each of these calls fills a function's static path. Without them the first benchmark to ask
  // for a store would pay for writing it.
  small_store();
  opencode_db();
  many_sessions_home();
  quorbelin::bench::Runs runs;
  if (!quorbelin::bench::run_interleaved(argc, argv, runs, 5)) return 1;
  quorbelin::bench::Report report("bench_import");
  report.beside("scan of 2,000 Claude Code files (1 GiB)", "ms", runs.of("BM_ClaudeScan"),
                "reading them with read(2) and splitting their lines", runs.of("BM_ReadAndSplit"),
                quorbelin::bench::Goal::at_most(1.5));
  std::vector<double> big, small;
  for (int run = 0; run < 3; ++run) {
    // Small and big take turns, so that a slow drift in the process's resident memory touches both
    // sides alike.
    small.push_back(scan_peak_mib(small_store()));
    big.push_back(scan_peak_mib(big_store()));
  }
  report.beside("peak memory of the scan of the 1 GiB store", "MiB", big,
                "the same of a 10 MiB store with the same longest line", small, quorbelin::bench::Goal::at_most(1.1));
  report.beside("reading an OpenCode database of 10,000 sessions of 20 messages", "ms", runs.of("BM_OpenCodeRead"),
                "the same statements run bare, prepared once", runs.of("BM_OpenCodeBare"),
                quorbelin::bench::Goal::at_most(2.0));
  report.beside("importing 5,000 conversations", "ms", runs.of("BM_Import"), "Store::insert_threads of the same threads",
                runs.of("BM_InsertThreads"), quorbelin::bench::Goal::at_most(1.5));
  return report.finish();
}
