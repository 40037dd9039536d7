/*
 * Runs shells on pseudo-terminals and shares each with the pages attached to it. `spawn` builds a
 * `Term`, puts it in the registry and starts its reader and writer; output then updates the screen
 * and the history and goes to every follower, while input is taken only from the attachment in
 * control. The registry's mutex covers just its map, and each terminal's `state_mutex` covers its
 * `State`, so slow work on one terminal does not block the others. Terminals end through
 * `session::close`, called by a page or by the reclaim thread, and leave the registry only once
 * their processes have ended.
 */
#include "terminal/terminals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>
#include <system_error>

#include "base/utf8.h"
#include "logging/core/log.h"
#include "system/dirs.h"
#include "system/os_error.h"
#include "terminal/range.h"

namespace quorbelin::terminal {
namespace {

namespace stdfs = std::filesystem;
namespace process = system::process;

constexpr std::string_view kTarget = "quorbelin_server::terminal::session";
constexpr size_t kHistory = 1'048'576;
constexpr std::string_view kClosed = "The terminal has closed";
constexpr auto kReclaimEvery = std::chrono::seconds(30);
constexpr auto kIdleFor = std::chrono::seconds(7200);
// The longest gap between two idle checks that still counts as unbroken idleness. It is twice
// `kReclaimEvery`, so a late pass does no harm, while a longer pause starts the two hours again.
constexpr auto kIdleGap = std::chrono::seconds(60);
constexpr auto kRetryClose = std::chrono::seconds(60);

std::string show(std::optional<uint32_t> code) { return code ? fmt::format("Some({})", *code) : "None"; }

}  // namespace

// ---- State and Term ----------------------------------------------------------------------------

Status State::check_control(uint32_t attachment, const Term& term) {
  // The caller holds `state_mutex`. This test comes before the one on control, so a page without
  // control still learns that the terminal has closed.
  if (closed || term.exited.load()) return fail(std::string(kClosed));
  // With no follower left `control` is empty and equals no number, so nobody can type until a page
  // attaches.
  if (control != attachment) return fail("Another window types into this terminal");
  touch();
  return {};
}

// Called after followers have left. Control stays where it is if its holder still follows, else it
// goes to the latest attachment left: with 1, 2 and 3 attached and 3 in control, 3 leaving gives
// it to 2, and 1 leaving then changes nothing.
void State::hand_over() {
  bool kept = control && std::any_of(followers.begin(), followers.end(),
                                     [&](const Follower& f) { return f.attachment == *control; });
  if (!kept) control = followers.empty() ? std::nullopt : std::optional(followers.back().attachment);
  touch();
}

// A sink that answers false has lost its page and is dropped. `erase_if` calls each sink once, so
// no page gets a frame twice. The sinks run under `state_mutex`, so a slow one holds up this
// terminal.
void State::send(const TerminalFrame& frame) {
  size_t before = followers.size();
  std::erase_if(followers, [&](Follower& f) { return !f.sink(frame); });
  if (followers.size() != before) hand_over();
}

void State::unfollow(const std::function<bool(const Follower&)>& pick) {
  // Control is looked at again only if someone was removed; an unknown attachment leaves
  // everything as it was.
  if (std::erase_if(followers, pick) > 0) hand_over();
}

// Appends `text` to the history and cuts its front to at most `kHistory` bytes, at the start of a
// character and after a line feed when one follows the cut. The cut is found before anything is
// appended, so the history never holds more than `kHistory` bytes: appending first would grow it
// past the limit and, by doubling, hold twice the limit (and the copy it grows from) through a long
// flood. Its room is taken once, whole; only the bytes written to it are resident.
static bool keep_history(std::string& history, std::string_view text) {
  if (history.capacity() < kHistory) history.reserve(kHistory);
  size_t total = history.size() + text.size();
  if (total <= kHistory) {
    history += text;
    return false;
  }
  // Reads history and text as if already joined, so the cut can be sought across the seam without
  // appending.
  auto at = [&](size_t i) { return static_cast<unsigned char>(i < history.size() ? history[i] : text[i - history.size()]); };
  // The number of bytes too many: 1,000,000 held and 100,000 new give a cut at 51,424. The loop
  // then steps over UTF-8 continuation bytes, at most to the next character's start.
  size_t cut = total - kHistory;
  while (cut < total && (at(cut) & 0xc0) == 0x80) ++cut;
  size_t line = std::string::npos;
  if (cut < history.size()) line = history.find('\n', cut);
  if (line == std::string::npos) {
    // Where to search in `text`: at its start if the cut lies in the history, which then has no
    // line feed after it, or else at the cut's own place in `text`.
    size_t from = std::max(cut, history.size()) - history.size();
    if (size_t found = text.find('\n', from); found != std::string_view::npos) line = history.size() + found;
  }
  // Without a line feed the cut stays at the character, keeping the end of an overlong line. If
  // the only one is the very last byte, the history ends up empty.
  if (line != std::string::npos) cut = line + 1;
  if (cut <= history.size()) {
    // Erasing before appending keeps the size within the limit at every moment.
    history.erase(0, cut);
    history += text;
  } else {
    // The cut lies past the old history, so all of it goes, along with the front of `text`.
    history.assign(text.substr(cut - history.size()));
  }
  return true;
}

// Screen, history and frame change under one lock, so a page attaching at the same time gets this
// text either in its screen or as a frame, never both or neither. Sending comes last because it
// moves `text` away.
void Term::output(std::string text) {
  std::lock_guard lock(state_mutex);
  State& s = state;
  s.screen.feed(text);
  if (keep_history(s.history, text)) s.trimmed = true;
  s.send(TerminalFrame::output(std::move(text)));
}

// Leaves `closed` alone: an exited terminal stays listed, and a page can still attach to see its
// last screen.
void Term::exit_frame(uint32_t id, std::optional<uint32_t> code) {
  log_info(kTarget, "terminal {}: exited with {}", id, show(code));
  std::lock_guard lock(state_mutex);
  state.info.running = false;
  state.info.exit_code = code;
  state.send(TerminalFrame::exit(code));
}

// ---- the registry ------------------------------------------------------------------------------

namespace session {

std::shared_ptr<Term> Registry::find(uint32_t id) {
  std::lock_guard lock(mutex);
  auto it = terms.find(id);
  return it == terms.end() ? nullptr : it->second;
}

// A copy, so callers can lock and work on each terminal without holding the registry's mutex. A
// terminal in it may be closed meanwhile, but its `Term` stays alive.
std::vector<std::pair<uint32_t, std::shared_ptr<Term>>> Registry::snapshot() {
  std::lock_guard lock(mutex);
  return {terms.begin(), terms.end()};
}

// A folder that cannot be removed is only logged, so it does not turn a finished close into a
// failure.
void remove(const std::optional<stdfs::path>& folder) {
  if (!folder) return;
  std::error_code ec;
  stdfs::remove_all(*folder, ec);
  if (ec) log_warning(kTarget, "could not remove the terminal's folder: {}", ec.message());
}

// Closing an unknown id succeeds. `term` is declared before the guard on `closing`, so the mutex
// outlives its lock even after the registry has let go of the terminal.
Status close(Registry& registry, uint32_t id) {
  std::shared_ptr<Term> term = registry.find(id);
  if (!term) return {};
  std::lock_guard closing(term->closing);
  // Another close may have finished while this one waited for the lock; then nothing is left to
  // do.
  if (!registry.find(id)) return {};
  {
    std::lock_guard lock(term->state_mutex);
    State& s = term->state;
    // Set before the processes are ended, so that from here on the terminal is not listed and
    // refuses pages and input, even if ending them fails.
    s.closed = true;
    s.retry_close_at.reset();
    s.followers.clear();
    s.control.reset();
    s.touch();
  }
  // Runs without `state_mutex`, so that output and other calls on this terminal need not wait for
  // the processes to end.
  Status ended = range::close(*term);
  if (!ended) {
    {
      std::lock_guard lock(term->state_mutex);
      // The terminal stays registered though hidden, and `reclaim_pass` tries again once this time
      // has come.
      term->state.retry_close_at = clock::now() + kRetryClose;
    }
    log_warning(kTarget, "terminal {}: {}", id, ended.error());
    return ended;
  }
  {
    std::lock_guard lock(registry.mutex);
    registry.terms.erase(id);
  }
  remove(term->folder);
  log_info(kTarget, "terminal {}: closed", id);
  return {};
}

void reclaim_pass(const std::shared_ptr<Registry>& registry) {
  for (auto& [id, term] : registry->snapshot()) {
    bool close_it = false;
    std::unique_lock lock(term->state_mutex);
    State& s = term->state;
    if (s.closed) {
      if (s.retry_close_at && clock::now() >= *s.retry_close_at) {
        close_it = true;
        // Cleared so that the next pass does not start a second close beside this one; a close
        // that fails sets it again.
        s.retry_close_at.reset();
      }
    } else if (s.followers.empty()) {
      // The inspection runs unlocked. The count of touches, compared afterwards, tells whether
      // anyone used the terminal meanwhile, in which case the result is thrown away.
      uint64_t touches = s.touches;
      lock.unlock();
      auto [activity, mark] = range::inspect(*term);
      lock.lock();
      if (!s.closed && s.followers.empty() && s.touches == touches) {
        if (activity != Activity::Idle) {
          s.idle_checked.reset();
        } else {
          clock::Instant now = clock::now();
          // Idleness goes on only if the last check was idle too, showed the same mark and is
          // recent enough. Idle checks at 0, 30 and 60 seconds keep `idle_since` at 0, and the
          // terminal is closed at the first such pass from 7200 on.
          bool continues = s.idle_checked && s.idle_mark == mark && now - *s.idle_checked <= kIdleGap;
          if (!continues) s.idle_since = now;
          s.idle_mark = mark;
          s.idle_checked = now;
          close_it = now - s.idle_since >= kIdleFor;
        }
      }
    }
    lock.unlock();
    // Closed on a thread of its own, so that one slow close does not keep the pass from the other
    // terminals.
    if (close_it) pty::detached([registry, id = id] { (void)close(*registry, id); });
  }
}

// Holds the registry only during a pass, not while asleep, so the thread does not keep it alive
// and ends at the first wake after it is gone.
void reclaim(std::weak_ptr<Registry> weak) {
  for (;;) {
    clock::sleep_for(kReclaimEvery);
    auto registry = weak.lock();
    if (!registry) return;
    reclaim_pass(registry);
  }
}

}  // namespace session

Terminals::Terminals() : Terminals(Options{system::dirs::dirs().cache, {}}) {}

Terminals::Terminals(Options options) : registry_(std::make_shared<session::Registry>()) {
  registry_->cache = std::move(options.cache);
  registry_->timing = options.timing;
}

Result<AttachedTerminal> Terminals::spawn(Launch start, uint16_t cols, uint16_t rows, std::string page, Sink sink) {
  session::Registry& r = *registry_;
  // Counted up even when the start fails below, so a failed spawn leaves a gap in the ids.
  uint32_t id = ++r.next_id;
  clock::Instant began = std::chrono::steady_clock::now();
  cols = pty::clamp_cols(cols);
  rows = pty::clamp_rows(rows);

  std::optional<stdfs::path> folder;
  if (!r.cache.empty()) folder = range::create_dir(r.cache);
  std::optional<ShellActivity> activity;
  if (folder) activity = activity::prepare(start, *folder);

  auto started = pty::start(start, cols, rows);
  if (!started) {
    session::remove(folder);
    return fail(started.error());
  }
  auto child = std::make_shared<process::Child>(std::move(started->child));
  std::optional<int32_t> pid;
  if (child->pid() > 0) pid = child->pid();
  std::optional<system::processes::Process> shell;
  if (pid) shell = system::processes::read_one(*pid);
  if (folder && shell) range::record(*folder, *shell);

  // Descriptors of their own for the reader and the writer, so that each ends on its own.
  process::Fd reader(::fcntl(started->master.get(), F_DUPFD_CLOEXEC, 3));
  // Not tried when the first copy failed, so that the error read below is still that of the call
  // that failed. The 3 keeps both copies clear of the standard streams.
  process::Fd writer(reader ? ::fcntl(started->master.get(), F_DUPFD_CLOEXEC, 3) : -1);
  if (!reader || !writer) {
    // Read before the kill and the wait, which may overwrite `errno`.
    std::string text = system::last_os_error();
    child->kill(SIGKILL);
    child->wait();  // no zombie left behind
    session::remove(folder);
    return fail(text);
  }

  uint32_t attachment = ++r.attachments;
  TerminalInfo info{id, launch::file_name(start.program), utf8::make_valid(start.cwd.native()), true, std::nullopt};
  auto term = std::make_shared<Term>(info, rows, cols);
  term->shell = shell;
  term->pid = pid;
  term->activity = std::move(activity);
  term->folder = folder;
  // The number must be taken before the next line moves the owner away.
  term->master_fd = started->master.get();
  term->master_owner = std::move(started->master);
  term->kill_child = [child] { child->kill(SIGKILL); };
  term->state.followers.push_back(Follower{page, std::move(sink), attachment});
  term->state.control = attachment;
  pty::start_writer(term, std::move(writer));
  {
    std::lock_guard lock(r.mutex);
    // Registered before the reader starts, so the id can be found by the time the first output
    // reaches the page.
    r.terms[id] = term;
  }
  std::string args;
  for (const auto& a : start.args) args += (args.empty() ? "" : " ") + a;
  log_info(kTarget, "terminal {}: started {} {} in {} ({} ms)", id, start.program, args, start.cwd.native(),
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
  pty::pump(id, term, std::move(reader), child, r.timing);
  // The exchange lets only the first successful spawn start the reclaim thread, even when several
  // run at once.
  if (!r.reclaiming.exchange(true)) {
    std::weak_ptr<session::Registry> weak = registry_;
    pty::detached([weak] { session::reclaim(weak); });
  }
  // The screen is empty because the page has been a follower since before the reader started and
  // gets all output as frames.
  return AttachedTerminal{attachment, info, ""};
}

Result<std::shared_ptr<Term>> Terminals::get(uint32_t id) {
  auto term = registry_->find(id);
  if (!term) return fail(std::string(kClosed));
  return term;
}

Result<AttachedTerminal> Terminals::attach(uint32_t id, std::string page, Sink sink) {
  auto term = TRY(get(id));
  std::lock_guard lock(term->state_mutex);
  State& s = term->state;
  if (s.closed) return fail(std::string(kClosed));
  uint32_t attachment = ++registry_->attachments;
  s.followers.push_back(Follower{std::move(page), std::move(sink), attachment});
  // The newest attachment takes control from whichever page had it.
  s.control = attachment;
  s.touch();
  std::string screen = s.history;
  // A cut history may have lost the sequences that set colours, modes or the alternate screen, so
  // the redraw follows it. An uncut one reproduces the screen by itself.
  if (s.trimmed) {
    screen += s.screen.alternate() ? "\x1b[?1049h" : "\x1b[?1049l";
    screen += s.screen.formatted();
  }
  return AttachedTerminal{attachment, s.info, std::move(screen)};
}

void Terminals::detach(uint32_t id, uint32_t attachment) {
  auto term = registry_->find(id);
  if (!term) return;
  std::lock_guard lock(term->state_mutex);
  term->state.unfollow([&](const Follower& f) { return f.attachment == attachment; });
}

Status Terminals::write(uint32_t id, uint32_t attachment, std::string bytes) {
  auto term = TRY(get(id));
  {
    std::lock_guard lock(term->state_mutex);
    TRY(term->state.check_control(attachment, *term));
  }
  if (term->activity) term->activity->invalidate();
  {
    std::lock_guard lock(term->input_mutex);
    // An error left over from earlier input is reported once, by the next write, whose own bytes
    // are then not sent.
    if (term->input_error) {
      std::string text = std::move(*term->input_error);
      term->input_error.reset();
      return fail(text);
    }
  }
  // An empty write goes through all the checks above but queues nothing.
  if (!bytes.empty() && !term->input.send(std::move(bytes))) return fail(std::string(kClosed));
  return {};
}

Status Terminals::resize(uint32_t id, uint32_t attachment, uint16_t cols, uint16_t rows) {
  auto term = TRY(get(id));
  cols = pty::clamp_cols(cols);
  rows = pty::clamp_rows(rows);
  {
    std::lock_guard lock(term->state_mutex);
    TRY(term->state.check_control(attachment, *term));
    // The emulator changes size before the shell hears of it, so what the shell redraws for the
    // new size meets a screen that already has it.
    term->state.screen.resize(rows, cols);
  }
  std::lock_guard lock(term->master);
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  // When the size changes, the kernel signals the terminal's foreground processes with SIGWINCH.
  if (::ioctl(term->master_fd, TIOCSWINSZ, &size) != 0) return fail(system::last_os_error());
  return {};
}

std::vector<TerminalInfo> Terminals::list() {
  std::vector<TerminalInfo> out;
  for (auto& [id, term] : registry_->snapshot()) {
    std::lock_guard lock(term->state_mutex);
    if (!term->state.closed) out.push_back(term->state.info);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

// Goes through every terminal, since one page may follow several, or one more than once. The
// terminals themselves keep running.
void Terminals::release_page(std::string_view page) {
  for (auto& term : terms()) {
    std::lock_guard lock(term->state_mutex);
    term->state.unfollow([&](const Follower& f) { return f.page == page; });
  }
}

Status Terminals::close(uint32_t id) { return session::close(*registry_, id); }

// Ends the processes and removes the folders but leaves the entries in the registry, so `size()`
// stays the same.
void Terminals::kill_all() {
  for (auto& term : terms()) {
    range::kill(*term);
    session::remove(term->folder);
  }
}

std::vector<std::shared_ptr<Term>> Terminals::terms() {
  std::vector<std::shared_ptr<Term>> out;
  for (auto& [id, term] : registry_->snapshot()) out.push_back(std::move(term));
  return out;
}

size_t Terminals::size() {
  std::lock_guard lock(registry_->mutex);
  return registry_->terms.size();
}

}  // namespace quorbelin::terminal
