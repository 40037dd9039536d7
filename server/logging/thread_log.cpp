#include "logging/thread_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <system_error>
#include <unordered_map>

#include "base/utf8.h"
#include "logging/clock.h"
#include "logging/files.h"
#include "logging/log_file.h"
#include "logging/render.h"
#include "base/unicode.h"
#include "system/fs.h"

namespace quorbelin::logging::thread_log {

namespace fs = std::filesystem;

constinit ThreadLog THREAD_LOG;

namespace {

constexpr size_t kQueueLimit = 524'288;     // line bytes held for a chat without a file
constexpr size_t kUnrenderedLimit = 4'194'304;  // bytes of records held unrendered for such a chat
constexpr uint64_t kFileLimit = 4'194'304;  // a file above this is cut before its next line
constexpr size_t kCutSize = 2'097'152;      // the body that cut keeps
constexpr size_t kReportCutSize = 4'194'304;
constexpr size_t kOpenFiles = 32;  // above this many chat files, all close after a burst
constexpr std::string_view kMarker = "\n== Chat log ==\n";

std::string error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The whole file as text, invalid sequences replaced; a missing file is empty.
Result<std::string> read_text(const fs::path& path) {
  auto bytes = detail::read_bytes(path);
  if (!bytes && bytes.error() == ENOENT) return std::string();
  if (!bytes) return fail(error_text(bytes.error()));
  return utf8::is_valid(*bytes) ? std::move(*bytes) : utf8::make_valid(*bytes);
}

class ChatFile {
 public:
  explicit ChatFile(fs::path path) : path_(std::move(path)) {}

  void open() {
    writer_.open_append(path_);
    size_ = writer_.disk_size();
  }

  void append(std::string_view line) {
    if (!writer_.is_open()) open();
    if (size_ > kFileLimit) (void)rewrite(std::nullopt, kCutSize);
    if (writer_.is_open() && writer_.write_line(line)) size_ += line.size() + 1;
  }

  // Puts `head` (or the old head) above at most the last `cut` bytes of the body, cut at a line
  // start. A file that cannot be read is left as it is.
  Status rewrite(std::optional<std::string_view> head, size_t cut) {
    writer_.close();
    std::string text = TRY(read_text(path_));
    Split parts = split(text);
    std::string content;
    if (head) {
      content.append(unicode::trim_end(*head)).append(kMarker);
    } else if (parts.head) {
      content.append(*parts.head);
    }
    std::string_view body = parts.body;
    if (body.size() > cut) {
      body = body.substr(body.size() - cut);
      size_t line_end = body.find('\n');
      body = line_end == std::string_view::npos ? std::string_view() : body.substr(line_end + 1);
    }
    content.append(body);
    TRY(quorbelin::system::fs::write_private(path_, content));
    open();
    return {};
  }

  const fs::path& path() const { return path_; }
  void flush() { writer_.flush(); }
  void close() { writer_.close(); }

 private:
  fs::path path_;
  detail::OutFile writer_;
  uint64_t size_ = 0;
};

// A record not rendered yet, with the fewest bytes its line (and line end) can take.
struct Unrendered {
  Record record;
  size_t least = 0;
};

// Most of a chat's lines are never written: they wait for a warning that does not come and are
// dropped once 512 KiB of newer lines stand behind them. So a chat without a file holds its newest
// records as they came and renders one only when it may yet reach the file: when the chat's file
// is made, or when the records held take too much memory. What the file receives is the same as
// if every line had been rendered at once.
struct Chat {
  std::deque<std::string> lines;    // rendered, waiting for the file, oldest first
  std::deque<Unrendered> later;     // newer than `lines`, oldest first
  std::optional<ChatFile> file;
  size_t queued = 0;        // bytes of the queued lines, one line end each
  size_t later_least = 0;   // the fewest bytes `later` renders to
  size_t later_bytes = 0;   // the memory `later` takes

  static size_t held_bytes(const Unrendered& u) { return sizeof(Unrendered) + u.record.body.text.size(); }

  // Queues a rendered line; the oldest lines go while the queue is above its limit.
  void queue(std::string line) {
    queued += line.size() + 1;
    lines.push_back(std::move(line));
    while (queued > kQueueLimit && !lines.empty()) {
      queued -= lines.front().size() + 1;
      lines.pop_front();
    }
  }

  // Holds a record unrendered, and lets go of what could no longer fit in the queue beside the
  // records behind it, rendered or not.
  void hold(Unrendered u) {
    later_least += u.least;
    later_bytes += held_bytes(u);
    later.push_back(std::move(u));
    while (!lines.empty() && queued + later_least > kQueueLimit) {
      queued -= lines.front().size() + 1;
      lines.pop_front();
    }
    while (!later.empty() && later_least > kQueueLimit) drop_first();
  }

  Unrendered take_first() {
    Unrendered first = std::move(later.front());
    later.pop_front();
    later_least -= first.least;
    later_bytes -= held_bytes(first);
    return first;
  }
  void drop_first() { (void)take_first(); }

  ChatFile& keep(const fs::path& path) {
    if (!file) file.emplace(path);
    for (; !lines.empty(); lines.pop_front()) file->append(lines.front());
    queued = 0;
    return *file;
  }
};

class Writer {
 public:
  Writer(fs::path folder, std::string home) : folder_(std::move(folder)), home_(std::move(home)) {}

  void handle(Record& r) {
    if (!r.thread || !valid_id(*r.thread)) return;
    Chat& chat = chats_[*r.thread];
    bool keeps = r.level == LogLevel::Error || r.level == LogLevel::Warning;
    if (!chat.file && !keeps) {
      size_t least = least_bytes(r);
      chat.hold(Unrendered{std::move(r), least});
      while (chat.later_bytes > kUnrenderedLimit && !chat.later.empty()) render_first(chat);
      return;
    }
    auto line = rendered(r);
    if (!line) return;
    render_held(chat);
    if (chat.file)
      chat.file->append(*line);
    else
      chat.queue(std::move(*line));
    if (keeps) keep(chat, *r.thread);
  }

  void handle(Report& report) {
    if (!valid_id(report.thread)) {
      report.answer.set_value(fail(fmt::format("Not a chat: {}", report.thread)));
      return;
    }
    fs::path path = path_of(report.thread);
    auto written = keep(chats_[report.thread], report.thread).rewrite(report.head, kReportCutSize);
    if (written)
      report.answer.set_value(path);
    else
      report.answer.set_value(fail(fmt::format("Could not write {}: {}", path.string(), written.error())));
  }

  void flush() {
    size_t files = 0;
    for (auto& [id, chat] : chats_) files += chat.file.has_value();
    for (auto& [id, chat] : chats_) {
      if (!chat.file) continue;
      if (files > kOpenFiles)
        chat.file->close();  // reopened by its next line
      else
        chat.file->flush();
    }
  }

 private:
  fs::path path_of(const std::string& thread) const { return folder_ / ("chat-" + thread + ".log"); }

  std::optional<std::string> rendered(const Record& r) const {
    auto line = render::render(r);
    if (line && !home_.empty()) *line = replace_home(*line, home_);
    return line;
  }

  void render_first(Chat& chat) {
    Unrendered first = chat.take_first();
    if (auto line = rendered(first.record)) chat.queue(std::move(*line));
  }

  void render_held(Chat& chat) {
    while (!chat.later.empty()) render_first(chat);
  }

  ChatFile& keep(Chat& chat, const std::string& thread) {
    render_held(chat);
    return chat.keep(path_of(thread));
  }

  // The fewest bytes the record's line and its line end can take: the head up to the thread, which
  // the home folder cannot shorten when the home is an absolute path (no "/" stands before it). A
  // brief record at error level may render to nothing.
  size_t least_bytes(const Record& r) {
    if (r.body.kind == Body::Kind::Brief && r.level == LogLevel::Error) return 0;
    if (!home_.empty() && home_.front() != '/') return 0;
    uint64_t second = r.time / 1000;
    if (second != time_second_) {
      time_second_ = second;
      time_size_ = render::local_time(r.time).size();
    }
    size_t label = level_name(r.level).size();
    if (r.body.kind == Body::Kind::Brief) label = std::min(label, level_name(LogLevel::Error).size());
    size_t least = time_size_ + label + 5;  // " [" label "] " and the line end
    if (r.pid) least += fmt::formatted_size("[pid {}] ", *r.pid);
    least += render::head_of(*r.thread, 8).size() + 10;  // "[thread " head "] "
    return least;
  }

  fs::path folder_;
  std::string home_;
  std::unordered_map<std::string, Chat> chats_;
  uint64_t time_second_ = UINT64_MAX;  // the second whose local time text is time_size_ long
  size_t time_size_ = 0;
};

}  // namespace

void ThreadLog::init(const fs::path& folder) {
  if (ChatState* state = state_.install(folder))
    detail::start_writer(state->channel, Writer(folder, home_text()));
}

void ThreadLog::write(LogLevel level, std::string_view target, const Source& source, Body body) {
  ChatState* state = state_.get();
  if (!state || !source.thread || !admits(level)) return;
  state->channel.send(Record{std::move(body),
                             source.thread,
                             source.message,
                             source.pid,
                             source.kind,
                             {},
                             std::string(target),
                             clock::now_ms(),
                             level});
}

void ThreadLog::text(LogLevel level, std::string_view thread, std::string_view target,
                     std::string_view text) {
  write(level, target, Source::chat(std::string(thread)), Body{Body::Kind::Text, std::string(text)});
}

std::vector<fs::path> ThreadLog::earlier(std::string_view thread) const {
  const fs::path* current = folder();
  if (!current || !valid_id(thread) || !current->has_parent_path()) return {};
  std::vector<fs::path> out;
  for (const auto& launch : files::sessions(current->parent_path())) {
    if (launch == *current) continue;
    fs::path path = launch / fmt::format("chat-{}.log", thread);
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) out.push_back(std::move(path));
  }
  return out;
}

std::optional<std::future<Result<fs::path>>> ThreadLog::report(std::string thread, std::string head) {
  ChatState* state = state_.get();
  if (!state) return std::nullopt;
  Report request{std::move(thread), std::move(head), {}};
  auto answer = request.answer.get_future();
  state->channel.send(std::move(request));
  return answer;
}

const fs::path* ThreadLog::folder() const {
  ChatState* state = state_.get();
  return state ? &state->folder : nullptr;
}

Split split(std::string_view text) {
  size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return {std::nullopt, text};
  size_t end = at + kMarker.size();
  return {text.substr(0, end), text.substr(end)};
}

bool valid_id(std::string_view thread) {
  return thread.find_first_of(std::string_view("\\./\0", 4)) == std::string_view::npos;
}

std::string home_text() {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return {};
  std::string text = utf8::make_valid(home);
  while (text.size() > 2 && text.back() == '/') text.pop_back();
  return text.size() >= 2 ? text : std::string();
}

std::string replace_home(std::string_view text, std::string_view home) {
  if (home.size() < 2) return std::string(text);
  auto ends_path = [&](size_t i) {
    return i == text.size() ||
           std::string_view("/ \t\n\r\"'`,;:)]}>\\").find(text[i]) != std::string_view::npos;
  };
  std::string out;
  size_t done = 0;
  for (size_t at = text.find(home); at != std::string_view::npos; at = text.find(home, at + 1)) {
    if (at < done || !ends_path(at + home.size())) continue;
    out.append(text.substr(done, at - done)).append("~");
    done = at + home.size();
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace quorbelin::logging::thread_log
