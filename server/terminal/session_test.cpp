#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <charconv>
#include <future>
#include <random>
#include <thread>

#include "base/utf8.h"
#include "system/processes.h"
#include "system/test_support.h"
#include "terminal/range.h"
#include "terminal/terminals.h"

namespace quorbelin::terminal {
namespace {

namespace stdfs = std::filesystem;
using system::testing::eventually;
using system::testing::read_file;
using system::testing::TempDir;
using system::testing::write_file;

// Every frame a page got, and whether the page is still there.
struct Page {
  std::mutex mutex;
  std::vector<TerminalFrame> frames;
  bool gone = false;

  static Sink sink(const std::shared_ptr<Page>& page) {
    return [page](const TerminalFrame& frame) {
      std::lock_guard lock(page->mutex);
      if (page->gone) return false;
      page->frames.push_back(frame);
      return true;
    };
  }
  std::string text() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& f : frames) out += f.data;
    return out;
  }
  std::vector<TerminalFrame> copy() {
    std::lock_guard lock(mutex);
    return frames;
  }
  size_t exits() {
    size_t n = 0;
    for (const auto& f : copy()) n += f.kind == TerminalFrame::Kind::Exit;
    return n;
  }
};

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && system::processes::read_one(pid).has_value(); }

// A registry whose shells are real bash with a temporary HOME, private folders in a temporary cache.
class Shells : public ::testing::Test {
 protected:
  Shells() {
    stdfs::create_directories(dir_ / "home");
    stdfs::create_directories(dir_ / "cache");
    write_file(dir_ / "home" / ".bashrc", "PS1='$ '\nexport MARK=own-rc\n");
  }

  Launch bash() const {
    return Launch{"/bin/bash",
                  {"-i"},
                  dir_.path(),
                  {{"HOME", (dir_ / "home").string()}, {"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}}};
  }

  AttachedTerminal spawn(const std::shared_ptr<Page>& page, uint16_t cols = 80, uint16_t rows = 24) {
    auto made = terminals_.spawn(bash(), cols, rows, "main", Page::sink(page));
    EXPECT_TRUE(made) << made.error();
    // A shell one column wide draws no prompt, but it is ready for input all the same.
    EXPECT_TRUE(eventually([&] {
      tick_();
      return page->text().find(cols > 1 ? "$ " : "\x1b[?2004h") != std::string::npos;
    }))
        << page->text();
    return made.value_or(AttachedTerminal{});
  }

  // Runs `command` and waits for the file it writes.
  std::string run(uint32_t id, uint32_t attachment, const std::string& command, const std::string& file) {
    EXPECT_TRUE(terminals_.write(id, attachment, command + " > " + (dir_ / file).string() + "\r"));
    std::string text;
    EXPECT_TRUE(eventually([&] {
      text = stdfs::exists(dir_ / file) ? read_file(dir_ / file) : "";
      return !text.empty() && text.back() == '\n';
    })) << command;
    return text;
  }

  pid_t pid_in(const std::string& file) {
    pid_t pid = 0;
    EXPECT_TRUE(eventually([&] {
      tick_();
      std::string text = stdfs::exists(dir_ / file) ? read_file(dir_ / file) : "";
      return std::from_chars(text.data(), text.data() + text.size(), pid).ec == std::errc() && pid > 0;
    }));
    return pid;
  }

  ~Shells() override { terminals_.kill_all(); }

  // Moves the engine's clock on while a test waits, when the test has put its own clock in place.
  std::function<void()> tick_ = [] {};
  TempDir dir_;
  Terminals terminals_{Terminals::Options{dir_ / "cache", {}}};
};

TEST_F(Shells, IdsAttachmentsAndTheTypingRule) {
  auto first = std::make_shared<Page>(), second = std::make_shared<Page>(), third = std::make_shared<Page>();
  auto made = spawn(first);
  EXPECT_EQ(made.info.id, 1u);
  EXPECT_EQ(made.attachment, 1u);
  EXPECT_EQ(made.info.name, "bash");
  EXPECT_TRUE(made.info.running);
  EXPECT_EQ(made.screen, "");

  auto two = terminals_.attach(1, "second", Page::sink(second));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->attachment, 2u);
  EXPECT_NE(two->screen.find("$ "), std::string::npos) << "the screen so far comes with the attach";
  EXPECT_EQ(terminals_.write(1, 1, "x").error(), "Another window types into this terminal");
  EXPECT_EQ(terminals_.resize(1, 1, 10, 10).error(), "Another window types into this terminal");
  ASSERT_TRUE(terminals_.write(1, 2, "echo $MARK\r"));
  EXPECT_TRUE(eventually([&] { return first->text().find("own-rc") != std::string::npos; }))
      << "every page gets the output, and the person's own .bashrc ran";
  // Pages get each batch one after the other: the second may see it a moment after the first.
  EXPECT_TRUE(eventually([&] { return second->text().find("own-rc") != std::string::npos; }));

  ASSERT_TRUE(terminals_.attach(1, "third", Page::sink(third)));  // 3 in control
  terminals_.detach(1, 3);
  EXPECT_TRUE(terminals_.write(1, 2, "")) << "control goes back to the last attachment left";
  terminals_.detach(1, 1);
  EXPECT_TRUE(terminals_.write(1, 2, "")) << "dropping another page leaves control where it is";
  terminals_.detach(1, 2);
  EXPECT_EQ(terminals_.write(1, 2, "").error(), "Another window types into this terminal");
  terminals_.detach(1, 99);  // not there: nothing changes
  terminals_.detach(42, 1);  // no such terminal: ignored

  EXPECT_EQ(terminals_.attach(42, "p", Page::sink(first)).error(), "The terminal has closed");
  EXPECT_EQ(terminals_.write(42, 1, "x").error(), "The terminal has closed");
}

TEST_F(Shells, AReloadingPageLosesItsAttachmentsEverywhere) {
  auto page = std::make_shared<Page>(), other = std::make_shared<Page>();
  spawn(page);
  spawn(page);
  auto kept = terminals_.attach(2, "other", Page::sink(other));
  ASSERT_TRUE(kept);
  ASSERT_TRUE(terminals_.attach(1, "other", Page::sink(other)));
  ASSERT_TRUE(terminals_.attach(1, "main", Page::sink(page)));  // main in control of 1 again
  terminals_.release_page("main");
  EXPECT_TRUE(terminals_.write(1, 4, "")) << "the other page takes over terminal 1";
  EXPECT_TRUE(terminals_.write(2, kept->attachment, ""));
  auto listed = terminals_.list();
  ASSERT_EQ(listed.size(), 2u) << "the terminals stay";
  EXPECT_EQ(listed[0].id, 1u);
  EXPECT_EQ(listed[1].id, 2u);
}

TEST_F(Shells, SizesAreClampedAsTheShellSeesThem) {
  auto page = std::make_shared<Page>();
  auto made = spawn(page, 0, 0);
  EXPECT_EQ(run(1, made.attachment, "stty size", "small"), "1 1\n");
  ASSERT_TRUE(terminals_.resize(1, made.attachment, 1000, 300));
  EXPECT_EQ(run(1, made.attachment, "stty size", "big"), "200 500\n");
}

TEST_F(Shells, OutputComesInWholeFramesOfBoundedSize) {
  auto page = std::make_shared<Page>();
  auto made = spawn(page);
  // A character split by the shell's own writes arrives whole; a bad byte becomes U+FFFD at once.
  ASSERT_TRUE(terminals_.write(1, made.attachment, "printf '<\\342\\202'; sleep 0.05; printf '\\254\\377>'\r"));
  EXPECT_TRUE(eventually([&] { return page->text().find("<\xe2\x82\xac\xef\xbf\xbd>") != std::string::npos; }))
      << page->text();
  for (const auto& f : page->copy()) EXPECT_TRUE(utf8::is_valid(f.data));

  size_t before = page->copy().size();
  ASSERT_TRUE(terminals_.write(1, made.attachment, "head -c 3000000 /dev/zero | tr '\\0' a; echo; echo flood-end\r"));
  EXPECT_TRUE(eventually([&] { return page->text().find("\nflood-end") != std::string::npos; }));
  auto frames = page->copy();
  size_t largest = 0;
  for (size_t i = before; i < frames.size(); ++i) largest = std::max(largest, frames[i].data.size());
  EXPECT_LE(largest, 262'144u + 16'384u) << "a batch stops growing at 256 KiB";
  // How far a batch grows within its few milliseconds depends on how fast the shell writes, which a
  // loaded machine slows: that the reads of a flood are joined at all is what holds everywhere.
  EXPECT_GT(largest, 16'384u) << "a flood's reads go out joined into larger frames";
}

TEST_F(Shells, TheExitFrameComesOnceAfterTheLastOutput) {
  struct Case {
    const char* command;
    uint32_t code;
  };
  for (Case c : {Case{"echo bye; exit 3", 3}, Case{"kill -9 $$", 1}}) {
    auto page = std::make_shared<Page>();
    auto made = spawn(page);
    uint32_t id = made.info.id;
    ASSERT_TRUE(terminals_.write(id, made.attachment, std::string(c.command) + "\r"));
    ASSERT_TRUE(eventually([&] { return page->exits() == 1; })) << c.command;
    auto frames = page->copy();
    EXPECT_EQ(frames.back().kind, TerminalFrame::Kind::Exit);
    EXPECT_EQ(frames.back().code, c.code) << c.command;
    auto listed = terminals_.list();
    auto info = std::find_if(listed.begin(), listed.end(), [&](const auto& i) { return i.id == id; });
    ASSERT_NE(info, listed.end()) << "an exited terminal stays listed";
    EXPECT_FALSE(info->running);
    EXPECT_EQ(info->exit_code, c.code);
    EXPECT_EQ(terminals_.write(id, made.attachment, "x").error(), "The terminal has closed");
    EXPECT_EQ(terminals_.resize(id, made.attachment, 5, 5).error(), "The terminal has closed");
    auto late = terminals_.attach(id, "late", Page::sink(std::make_shared<Page>()));
    ASSERT_TRUE(late) << "its last screen can still be shown";
    EXPECT_NE(late->screen.find("$ "), std::string::npos);
  }
}

TEST_F(Shells, AProcessHoldingTheTerminalDelaysTheExitButItsOutputStillComes) {
  auto page = std::make_shared<Page>();
  auto made = spawn(page);
  ASSERT_TRUE(terminals_.write(1, made.attachment, "(sleep 1; echo late-$((6*7))) & exit 0\r"));
  ASSERT_TRUE(eventually([&] { return page->text().find("late-42") != std::string::npos; }));
  auto frames = page->copy();
  size_t exit_at = 0, late_at = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].kind == TerminalFrame::Kind::Exit) exit_at = i;
    if (frames[i].data.find("late-42") != std::string::npos) late_at = i;
  }
  EXPECT_EQ(page->exits(), 1u);
  EXPECT_LT(exit_at, late_at) << "the exit is reported before the background process ends";
  EXPECT_EQ(frames[exit_at].code, 0u);
}

TEST_F(Shells, TheHistoryIsCutAndTheScreenRedrawnAfterIt) {
  auto page = std::make_shared<Page>();
  auto made = spawn(page);
  auto term = *terminals_.get(1);
  auto screen_now = [&] {
    auto seen = terminals_.attach(1, "look", Page::sink(std::make_shared<Page>()));
    EXPECT_TRUE(seen);
    terminals_.detach(1, seen->attachment);
    return seen->screen;
  };
  EXPECT_EQ(screen_now(), page->text()) << "under 1 MiB the screen is the whole output";

  // Over 1 MiB: the history starts after the first line feed of its last MiB.
  std::string big = "head\n" + std::string(600'000, 'a') + "\nsecond\n" + std::string(600'000, 'b');
  term->output(big);
  std::string screen = screen_now();
  ASSERT_EQ(screen.rfind("second\n", 0), 0u) << screen.substr(0, 40);
  size_t switch_at = screen.find("\x1b[?1049l", 7);
  ASSERT_NE(switch_at, std::string::npos);
  EXPECT_EQ(switch_at, 7u + 600'000u);

  // With no line feed in the last MiB the cut lands on a character boundary.
  std::string wide;
  for (int i = 0; i < 400'000; ++i) wide += "\xe2\x82\xac";  // 1.2 MB of "€"
  term->output(wide);
  screen = screen_now();
  EXPECT_EQ(screen.rfind("\xe2\x82\xac", 0), 0u);
  EXPECT_TRUE(utf8::is_valid(screen));
  {
    std::lock_guard lock(term->state_mutex);
    EXPECT_LE(term->state.history.size(), 1'048'576u);
    EXPECT_TRUE(term->state.trimmed);
  }
}

TEST_F(Shells, CloseEndsTheShellAndWhatItStarted) {
  auto page = std::make_shared<Page>();
  auto made = spawn(page);
  ASSERT_TRUE(terminals_.write(1, made.attachment,
                               "(trap '' TERM; exec sleep 1000) & echo $! > " + (dir_ / "job").string() + "\r"));
  pid_t job = pid_in("job");
  auto term = *terminals_.get(1);
  ASSERT_TRUE(term->folder);
  EXPECT_TRUE(stdfs::exists(*term->folder));
  pid_t shell = *term->pid;

  // Two closes at once: one ends everything, the other finds the terminal gone.
  auto a = std::async(std::launch::async, [&] { return terminals_.close(1); });
  auto b = std::async(std::launch::async, [&] { return terminals_.close(1); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_FALSE(alive(job)) << "the job that ignores TERM is ended too";
  EXPECT_TRUE(eventually([&] { return !alive(shell); }));
  EXPECT_FALSE(stdfs::exists(*term->folder));
  EXPECT_TRUE(terminals_.list().empty());
  EXPECT_EQ(terminals_.write(1, made.attachment, "x").error(), "The terminal has closed");
  EXPECT_TRUE(terminals_.close(1)) << "closing what is gone succeeds";
}

TEST_F(Shells, KillAllEndsEveryShellAndFolder) {
  auto page = std::make_shared<Page>();
  std::vector<pid_t> shells;
  std::vector<stdfs::path> folders;
  for (int i = 0; i < 2; ++i) {
    auto made = spawn(page);
    ASSERT_TRUE(terminals_.write(made.info.id, made.attachment,
                                 "sleep 1000 & echo $! > " + (dir_ / ("job" + std::to_string(i))).string() + "\r"));
    shells.push_back(pid_in("job" + std::to_string(i)));
    auto term = *terminals_.get(made.info.id);
    shells.push_back(*term->pid);
    folders.push_back(*term->folder);
  }
  terminals_.kill_all();
  for (pid_t pid : shells) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
  for (const auto& folder : folders) EXPECT_FALSE(stdfs::exists(folder));
  EXPECT_EQ(terminals_.size(), 2u) << "the registry itself is left as it is";
}

// The reclaimer and the closes run on the engine's clock, which these tests move by hand.
class Reclaimer : public Shells {
 protected:
  Reclaimer() { tick_ = [this] { time_.advance(std::chrono::milliseconds(10)); }; }
  // Moves the clock on in steps of `step` until `done`, at most `limit` of clock time; answers the
  // clock time it took.
  std::optional<clock::Duration> advance_until(const std::function<bool()>& done, clock::Duration step,
                                               clock::Duration limit) {
    for (clock::Duration passed{}; passed <= limit; passed += step) {
      if (done()) return passed;
      time_.advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the woken close gets its turn
    }
    return std::nullopt;
  }
  bool registered(uint32_t id) { return terminals_.get(id).has_value(); }

  clock::testing::Manual time_;
};

TEST_F(Reclaimer, AbandonedIdleTerminalsCloseAfterTwoHours) {
  using namespace std::chrono_literals;
  auto page = std::make_shared<Page>();
  auto watched = spawn(page);   // stays attached: never reclaimed
  auto left = spawn(page);      // detached at once
  auto touched = spawn(page);   // detached, then looked at again after an hour
  terminals_.detach(left.info.id, left.attachment);
  terminals_.detach(touched.info.id, touched.attachment);

  ASSERT_TRUE(advance_until([&] { return false; }, 30s, 3600s - 30s) == std::nullopt);
  EXPECT_TRUE(registered(left.info.id)) << "an hour is not enough";
  auto again = terminals_.attach(touched.info.id, "main", Page::sink(page));
  ASSERT_TRUE(again);
  terminals_.detach(touched.info.id, again->attachment);

  auto took = advance_until([&] { return !registered(left.info.id); }, 30s, 7200s);
  ASSERT_TRUE(took) << "an idle terminal nobody looks at is closed";
  EXPECT_GE(3600s + *took, 7200s);
  EXPECT_TRUE(registered(touched.info.id)) << "looking at a terminal starts the two hours again";
  took = advance_until([&] { return !registered(touched.info.id); }, 30s, 3 * 7200s);
  ASSERT_TRUE(took);
  EXPECT_TRUE(registered(watched.info.id));
}

TEST_F(Reclaimer, AFailedCloseHidesTheTerminalAndIsRetriedAfterAMinute) {
  using namespace std::chrono_literals;
  auto page = std::make_shared<Page>();
  auto made = spawn(page);
  auto term = *terminals_.get(made.info.id);
  pid_t shell = *term->pid;
  // A member of the range that no signal ends: this very process, which the range never signals.
  auto self = system::processes::read_one(::getpid());
  ASSERT_TRUE(self);
  {
    std::lock_guard lock(term->known_mutex);
    term->known.push_back(*self);
  }

  auto closing = std::async(std::launch::async, [&] { return terminals_.close(made.info.id); });
  ASSERT_TRUE(advance_until([&] { return closing.wait_for(0s) == std::future_status::ready; }, 25ms, 10s));
  auto closed = closing.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "Could not end the terminal's processes " + std::to_string(::getpid()));
  EXPECT_TRUE(alive(shell)) << "the shell is left as it was";
  EXPECT_TRUE(terminals_.list().empty()) << "the terminal is hidden";
  EXPECT_FALSE(terminals_.attach(made.info.id, "main", Page::sink(page)));
  EXPECT_EQ(terminals_.write(made.info.id, made.attachment, "x").error(), "The terminal has closed");
  ASSERT_TRUE(registered(made.info.id));

  // Not before the minute, then again by itself; this time the range ends.
  {
    std::lock_guard lock(term->known_mutex);
    std::erase(term->known, *self);
  }
  // The clock runs far ahead of a loaded machine's threads: a retry that a slow pass misses comes again
  // a minute later, so the limit leaves room for several.
  auto took = advance_until([&] { return !registered(made.info.id); }, 250ms, 600s);
  ASSERT_TRUE(took);
  EXPECT_GE(*took, 59s);
  EXPECT_TRUE(eventually([&] { return !alive(shell); }));
  EXPECT_FALSE(stdfs::exists(*term->folder));
}

TEST_F(Shells, SpawnFailuresAreSentences) {
  Launch missing = bash();
  missing.program = (dir_ / "no-such-shell").string();
  auto made = terminals_.spawn(missing, 80, 24, "main", Page::sink(std::make_shared<Page>()));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().rfind("Could not start " + missing.program + ": ", 0), 0u) << made.error();
  for (const auto& entry : stdfs::directory_iterator(dir_ / "cache" / "shells" / *range::instance()))
    EXPECT_FALSE(entry.is_directory()) << "its folder is removed: " << entry.path();
}

// The history as the plain rule states it: everything appended, then the front cut to the last MiB
// at a character's start, after the first line feed from there when there is one.
void append_and_cut(std::string& history, bool& trimmed, std::string_view text) {
  history += text;
  if (history.size() <= 1'048'576) return;
  size_t cut = history.size() - 1'048'576;
  while (cut < history.size() && (static_cast<unsigned char>(history[cut]) & 0xc0) == 0x80) ++cut;
  size_t line = history.find('\n', cut);
  if (line != std::string::npos) cut = line + 1;
  history.erase(0, cut);
  trimmed = true;
}

TEST(History, HoldsTheLastMiBWhateverSizesTheOutputComesIn) {
  // Outputs from one byte to more than the whole history, with line feeds near and far from each
  // cut, lines longer than the history and characters of two to four bytes across the cuts.
  std::mt19937 random(7);
  const std::vector<std::string> pieces = {"a", "line of text\n", "\xc3\xa9", "\xe6\xbc\xa2", "\xf0\x9f\x98\x80", "\n"};
  auto output_of = [&](size_t size, bool feeds) {
    std::string text;
    while (text.size() < size) {
      const std::string& piece = pieces[random() % pieces.size()];
      if (!feeds && piece.find('\n') != std::string::npos) continue;
      text += piece;
    }
    return text;
  };
  Term term;
  std::string expected;
  bool trimmed = false;
  const std::vector<std::pair<size_t, bool>> outputs = {
      {1, true},         {700'000, true},  {500'000, false}, {20, true},       {1'300'000, false}, {3, false},
      {262'144, true},   {262'144, false}, {1'048'576, true}, {10, true},       {900'000, false},   {200'000, true},
      {2'000'000, true}, {5, true},        {150'000, false}, {1'100'000, true}, {1, false},         {16'384, true}};
  for (const auto& [size, feeds] : outputs) {
    std::string text = output_of(size, feeds);
    append_and_cut(expected, trimmed, text);
    term.output(text);
    std::lock_guard lock(term.state_mutex);
    ASSERT_EQ(term.state.history.size(), expected.size()) << "after an output of " << size;
    ASSERT_TRUE(term.state.history == expected) << "after an output of " << size;
    ASSERT_EQ(term.state.trimmed, trimmed);
    // Never more room than the history may hold: a flood must not double it.
    ASSERT_LE(term.state.history.capacity(), 1'048'576u + 15);
  }
}

}  // namespace
}  // namespace quorbelin::terminal
