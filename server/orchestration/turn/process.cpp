/*
 * Carries text to and from one agent process and ends that process. Input lines pass through a
 * queue to a detached writer thread that owns the pipe, so a slow agent does not hold up senders.
 * Closing the input means emptying its slot: when the last Sender goes, the writer drains the
 * queue, returns and so closes the pipe. Output and errors are read on the caller's thread, with
 * limits on line length. Termination sends SIGTERM first, and SIGKILL after a grace period unless
 * the turn has ended by then.
 */
#include "orchestration/turn/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "logging/debug_log.h"
#include "logging/core/log.h"
#include "logging/core/scrub.h"
#include "logging/thread_log.h"
#include "system/fs.h"
#include "system/os_error.h"
#include "system/reaper.h"

namespace quorbelin::orchestration::turn::process {

namespace sp = system::process;
using logging::Body;
using logging::LogLevel;
using logging::debug_log::AGENT_LOG;

namespace {
constexpr std::string_view kTarget = "quorbelin_server::orchestration::turn::process";
// A standard-error line longer than this is logged in pieces, so an agent that never ends a line
// cannot make the reader hold its whole output.
constexpr size_t kStderrPiece = 64 * 1024;
}  // namespace

// ---- input ------------------------------------------------------------------------------------

namespace detail {

// Shared by the Sender and the writer thread; the mutex guards the queue and both flags.
struct LineChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;
  bool disconnected = false;   // every sender is gone: write what is queued, then close
  bool receiver_gone = false;  // the writer stopped after a failed write
};

// The sending end; its last owner's drop disconnects the channel.
struct Sender {
  explicit Sender(std::shared_ptr<LineChannel> c) : channel(std::move(c)) {}
  // A copy's destructor would disconnect the channel while the other still sends, so owners share
  // one Sender through a shared_ptr.
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  std::shared_ptr<LineChannel> channel;
  ~Sender() {
    {
      std::lock_guard lock(channel->mutex);
      // Set under the mutex, so the writer cannot miss it between testing its condition and
      // falling asleep.
      channel->disconnected = true;
    }
    channel->ready.notify_one();
  }
};

}  // namespace detail

namespace {

// Writes all of `bytes`; the error's text on failure.
// The writer thread's loop: the agent's lines in queue order, each followed by "\n". Returns when
// every sender is gone and nothing is queued, or on the first failed write; the pipe closes with it.
void write_all(sp::Fd pipe, std::shared_ptr<detail::LineChannel> channel, logging::Source source) {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(channel->mutex);
      channel->ready.wait(lock, [&] { return !channel->lines.empty() || channel->disconnected; });
      // The wait also ends on disconnection, so an empty queue here means that no sender is left;
      // lines still queued are written first.
      if (channel->lines.empty()) return;
      line = std::move(channel->lines.front());
      channel->lines.pop_front();
    }
    // The lock is released by now: a write that blocks on a full pipe must not make send wait.
    line.push_back('\n');
    if (!system::fs::write_all(pipe.get(), line)) {
      // Read at once, before another call can overwrite the system's last error.
      std::string error = system::last_os_error();
      {
        std::lock_guard lock(channel->mutex);
        // From here on send returns false, and the queued lines are dropped because nobody will
        // write them.
        channel->receiver_gone = true;
        channel->lines.clear();
      }
      AGENT_LOG.write(LogLevel::Error, "write_failed", source, Body{Body::Kind::Text, error});
      log_warning(kTarget, "failed to write to agent: {}", error);
      return;
    }
  }
}

// Whether a key names the media type of a picture beside its data.
bool is_media_key(std::string_view key) {
  return key == "media_type" || key == "mediaType" || key == "mime_type" || key == "mimeType";
}

// "[image/png, 1234 bytes]" for Base64 text of a picture.
std::string image_note(std::string_view media_type, std::string_view base64) {
  // Four Base64 characters stand for three bytes, less the padding: "iVBORw==" has 8 characters,
  // so 6 - 2 = 4 bytes. The min keeps malformed text such as "==" from taking the unsigned size
  // below zero.
  size_t padding = base64.ends_with("==") ? 2 : base64.ends_with("=") ? 1 : 0;
  size_t bytes = base64.size() / 4 * 3 - std::min(padding, base64.size() / 4 * 3);
  return fmt::format("[{}, {} bytes]", media_type, bytes);
}

// A "data:<type>;base64,<data>" text as an image note; none for other texts.
std::optional<std::string> data_url_note(std::string_view text) {
  if (!text.starts_with("data:")) return std::nullopt;
  size_t marker = text.find(";base64,");
  if (marker == std::string_view::npos) return std::nullopt;
  // 5 skips "data:" and 8 skips ";base64,". In "data:image/png;base64,iVBORw==" the marker is at
  // 14, so the type is the 9 characters from 5.
  return image_note(text.substr(5, marker - 5), text.substr(marker + 8));
}

// Rewrites the value in place, going down through arrays and objects, so callers pass a parsed
// copy and not what the agent is sent.
void shorten_for_log(Json& value) {
  if (value.is_string()) {
    if (auto note = data_url_note(value.get_ref<const std::string&>())) value = *note;
    return;
  }
  if (value.is_array()) {
    for (auto& item : value) shorten_for_log(item);
    return;
  }
  if (!value.is_object()) return;
  // Found in a pass of its own, because "data" may come before the member that names its type.
  std::optional<std::string> media_type;
  for (auto& [key, member] : value.items())
    if (is_media_key(key) && member.is_string()) media_type = member.get<std::string>();
  for (auto& [key, member] : value.items()) {
    // Tested first, so a secret member is replaced whole, even when it is an object or array. A
    // null stays, which shows in the log that no value was set.
    if (logging::scrub::is_secret(key)) {
      if (!member.is_null()) member = "[REDACTED]";
    } else if (key == "data" && media_type && member.is_string()) {
      member = image_note(*media_type, member.get_ref<const std::string&>());
    } else {
      // Also reached by a "data" member that is no string or has no media type beside it.
      shorten_for_log(member);
    }
  }
}

}  // namespace

std::optional<AgentStdin> AgentStdin::take(sp::Child& child, AgentKind kind, std::string thread_id) {
  if (!child.in) return std::nullopt;
  sp::Fd pipe = std::move(child.in);
  auto channel = std::make_shared<detail::LineChannel>();
  AgentStdin input{std::make_shared<detail::Sender>(channel),
                   logging::Source::agent(kind, static_cast<uint32_t>(child.pid()), std::move(thread_id), std::nullopt)};
  try {
    // The thread gets the channel and not the Sender: holding a Sender, it would keep the channel
    // connected and wait forever for its own end.
    std::thread(write_all, std::move(pipe), channel, input.source).detach();
  } catch (const std::system_error& e) {
    log_warning(kTarget, "could not start the agent's input writer: {}", e.what());
    return std::nullopt;
  }
  return input;
}

// True means queued, not written. A failed write shows only in the sends that come after it.
bool AgentStdin::send(std::string_view line) const {
  auto& channel = *lines->channel;
  {
    std::lock_guard lock(channel.mutex);
    if (channel.receiver_gone) return false;
    channel.lines.emplace_back(line);
  }
  channel.ready.notify_one();
  return true;
}

// Text that is not a JSON object or array comes back unchanged. In
// {"media_type":"image/png","data":"iVBORw=="} the data becomes "[image/png, 4 bytes]".
std::string logged_input(std::string_view line) {
  auto value = json::parse(line);
  if (!value || !(value->is_object() || value->is_array())) return std::string(line);
  shorten_for_log(*value);
  return json::write(*value);
}

bool write_to(std::optional<AgentStdin>& slot, std::string_view line) {
  if (!slot) return false;
  // Spares the parsing and rewriting of the line when neither log is running.
  if (AGENT_LOG.started() || logging::thread_log::THREAD_LOG.started())
    AGENT_LOG.line("in", slot->source, logged_input(line));
  return slot->send(line);
}

bool write_line(Input& input, std::string_view line) {
  // Held over both logging and queueing, so lines sent this way are logged in the order the agent
  // receives them.
  auto locked_input = input.lock();
  return write_to(*locked_input, line);
}

void close_stdin_unless_steered(Input& input, Steered& steered) {
  // Declared outside the block so that the last Sender's destructor runs after the input's lock is
  // released.
  std::optional<AgentStdin> closing;
  {
    auto locked_input = input.lock();
    {
      auto locked_steered = steered.lock();
      if (!locked_steered->empty()) return;
    }
    // The input's lock is still held since the check, so write_line cannot queue a line between
    // the two.
    closing = std::exchange(*locked_input, std::nullopt);
  }
  // Dropped here: the writer flushes what is queued and closes the pipe.
}

// Closes whether or not steered messages wait. Of two calls, the first takes the value out and the
// second finds an empty slot.
bool close_input(Input& input) {
  std::optional<AgentStdin> closing;
  {
    auto locked_input = input.lock();
    closing = std::exchange(*locked_input, std::nullopt);
  }
  return closing.has_value();
}

// ---- output -----------------------------------------------------------------------------------

sp::LineReader output_reader(int fd) {
  return sp::LineReader(fd, sp::LineOptions{.max_line = kLineLimit, .drop_long = true, .keep_carriage_return = true});
}

std::optional<std::string> next_line(sp::LineReader& reader) {
  // The reader keeps a running count, so the difference belongs to this call: from 2 to 4 means
  // two warnings.
  uint64_t before = reader.dropped();
  auto line = reader.next();
  for (uint64_t i = before; i < reader.dropped(); ++i)
    log_warning(kTarget, "dropped agent output line over {} bytes", kLineLimit);
  return line;
}

std::string read_stderr_tail(sp::Fd pipe, const logging::Source& source) {
  std::string tail;
  std::string pending;
  auto take_line = [&](std::string_view raw) {
    // Repaired before it joins the tail, so the cut below can tell where characters start.
    std::string line = utf8::make_valid(raw);
    if (AGENT_LOG.admits(LogLevel::Debug) || (source.thread && logging::thread_log::THREAD_LOG.admits(LogLevel::Debug)))
      AGENT_LOG.write(LogLevel::Debug, "stderr", source, Body{Body::Kind::Text, std::string(unicode::trim_end(line))});
    tail += line;
    if (tail.size() > kTailLimit) {
      // Drops the oldest bytes, then moves on past continuation bytes (10xxxxxx). With 4100 bytes
      // the cut is 4; if bytes 4 and 5 continue a character it becomes 6, leaving 4094.
      size_t cut = tail.size() - kTailLimit;
      while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
      tail.erase(0, cut);
    }
  };
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    // A signal interrupted the read, which is no end of output; other errors end the loop just as
    // end of file does.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        chunk = {};
        if (pending.size() >= kStderrPiece) {
          // Cuts between characters where possible; the rest stays in pending for the next read.
          // If the cut gives nothing, the whole of pending is taken, so that it always shrinks.
          size_t piece = utf8::cut(pending, kStderrPiece).size();
          if (piece == 0) piece = pending.size();
          take_line(std::string_view(pending).substr(0, piece));
          pending.erase(0, piece);
        }
        break;
      }
      pending.append(chunk.substr(0, nl + 1));
      chunk.remove_prefix(nl + 1);
      // The line keeps its "\n", which last_lines needs to split the tail again.
      take_line(pending);
      pending.clear();
    }
  }
  // The last output may end without a line break.
  if (!pending.empty()) take_line(pending);
  pipe.reset();
  return tail;
}

// Walks from the end and stops at three lines. For "a\n\nb\n" it skips the empty piece after the
// last break, keeps "b", skips the blank line and keeps "a"; the reversal below then gives "a\nb".
std::optional<std::string> last_lines(std::string_view tail) {
  std::vector<std::string_view> kept;
  while (!tail.empty()) {
    size_t nl = tail.rfind('\n', tail.size() - 1);
    std::string_view line = nl == std::string_view::npos ? tail : tail.substr(nl + 1);
    tail = nl == std::string_view::npos ? std::string_view() : tail.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (unicode::trim(line).empty()) continue;
    kept.push_back(line);
    if (kept.size() == 3) break;
  }
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!out.empty()) out.push_back('\n');
    out.append(*it);
  }
  return out;
}

std::string exit_error(std::optional<sp::ExitStatus> status) {
  if (status && status->known()) {
    if (status->signal() == SIGKILL) return "The agent was stopped because the system ran low on memory";
    if (auto code = status->code()) return fmt::format("Agent exited with code {}", *code);
  }
  // Reached with no known status, or with one that has neither SIGKILL nor an exit code.
  return "Agent exited unexpectedly";
}

std::string with_remedy(AgentKind kind, std::string text) {
  if (kind != AgentKind::Claude) return text;
  // Only the search uses the lower-case copy; the returned text keeps its own letters. The model
  // check comes first, so a text matching both groups gets the update advice.
  std::string lower = unicode::lower_ascii(text);
  auto mentions = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  std::string_view remedy;
  if (mentions("does not support this model"))
    remedy = "Update Claude Code: run `claude update` in a terminal, then try again, or pick another model.";
  else if (mentions("not logged in") || mentions("/login") || mentions("invalid api key") || mentions("oauth token") ||
           mentions("authentication_error") || mentions("authentication failed"))
    remedy = "Sign in to Claude Code: run `claude` in a terminal and type /login, then try again.";
  if (remedy.empty()) return text;
  return fmt::format("{}\n\n{}", text, remedy);
}

// ---- stopping ---------------------------------------------------------------------------------

bool signal_group(uint32_t pid, int signal) {
  // Never 0 or 1: kill(0) and kill(-1) would reach this process's own group or every process.
  if (pid <= 1) return false;
  // A negative number makes kill address the process group with that id instead of a single
  // process.
  return ::kill(-static_cast<pid_t>(pid), signal) == 0;
}

void terminate(uint32_t pid, std::string mark, std::shared_ptr<std::atomic<bool>> ended,
               std::chrono::milliseconds grace) {
  // Taken before anything is signalled: once the agent has gone, the commands it ran in sessions
  // of their own are no longer below it in the process tree.
  auto started = system::reaper::started_by(static_cast<int32_t>(pid), mark);
  signal_group(pid, SIGTERM);
  // Reaches commands that left the agent's group, which the group signal above misses.
  system::reaper::signal_all(started, SIGTERM);
  // Captures copies, because it runs on the detached thread after terminate has returned.
  auto kill = [pid, mark, ended, started] {
    // An ended turn's reader has already killed what was left of it (kill_remains).
    if (ended->load()) return;
    signal_group(pid, SIGKILL);
    system::reaper::signal_all(started, SIGKILL);
    // Looks again, since processes may have been started during the grace period. The earlier list
    // is still needed for those no longer below the agent in the tree.
    system::reaper::signal_all(system::reaper::started_by(static_cast<int32_t>(pid), mark), SIGKILL);
  };
  try {
    std::thread([kill, grace] {
      clock::sleep_for(grace);
      kill();
    }).detach();
  } catch (const std::system_error& e) {
    // No timer: an agent that ignores SIGTERM is killed now rather than never.
    log_warning(kTarget, "could not start the kill timer, killing at once: {}", e.what());
    kill();
  }
}

void kill_remains(uint32_t pid, std::string_view mark) {
  signal_group(pid, SIGKILL);
  if (mark.empty()) return;
  // Searches the full process list by mark, because an agent that has exited no longer links to
  // its children in the process tree.
  system::reaper::signal_all(system::reaper::marked(system::processes::read_all(), mark), SIGKILL);
}

}  // namespace quorbelin::orchestration::turn::process
