#include "logging/debug_log.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "logging/clock.h"
#include "logging/log_file.h"
#include "logging/render.h"
#include "logging/thread_log.h"

namespace quorbelin::logging::debug_log {

namespace fs = std::filesystem;

constinit DebugLog AGENT_LOG{"agents.log", &thread_log::THREAD_LOG};
constinit DebugLog WINDOW_LOG{"window.log", &thread_log::THREAD_LOG};
constinit DebugLog IMPORT_LOG{"imports.log", &thread_log::THREAD_LOG};
constinit std::atomic<uint8_t> APP_LEVEL{static_cast<uint8_t>(LogLevel::Info)};

namespace {

// The writer thread's files, one per file name, all in the launch folder.
class Files {
 public:
  Files(fs::path folder, uint64_t limit) : folder_(std::move(folder)), limit_(limit) {}

  void handle(const Record& record) {
    auto line = render::render(record);
    if (!line) return;
    auto it = files_.find(record.file);
    if (it == files_.end())
      it = files_.emplace(std::string(record.file), detail::LogFile(folder_ / record.file, limit_)).first;
    it->second.append(*line);
  }

  void flush() {
    for (auto& [name, file] : files_) file.flush();
  }

 private:
  fs::path folder_;
  uint64_t limit_;
  std::map<std::string, detail::LogFile, std::less<>> files_;
};

// What `line` writes for a log of level `log_level`: trace whole, debug in short, and at the lower
// levels only what may report an error.
std::optional<std::pair<LogLevel, Body::Kind>> line_choice(uint8_t log_level, std::string_view text) {
  if (log_level >= 5) return std::pair{LogLevel::Trace, Body::Kind::Full};
  if (log_level == 4) return std::pair{LogLevel::Debug, Body::Kind::Brief};
  if (log_level >= 1 && may_report_error(text)) return std::pair{LogLevel::Error, Body::Kind::Brief};
  return std::nullopt;
}

}  // namespace

void DebugLog::init(const fs::path& folder) {
  if (DebugState* state = state_.install()) detail::start_writer(state->channel, Files(folder, limit_));
}

void DebugLog::send(LogLevel level, std::string_view target, const Source& source, Body body) {
  DebugState* state = state_.get();
  if (!state || !admits(level)) return;
  state->channel.send(Record{std::move(body), source.thread, source.message, source.pid, source.kind,
                             source.kind ? agent_file(*source.kind) : file_, std::string(target),
                             clock::now_ms(), level});
}

void DebugLog::write(LogLevel level, std::string_view target, const Source& source, Body body) {
  if (chat_ && source.thread && chat_->admits(level)) chat_->write(level, target, source, body);
  send(level, target, source, std::move(body));
}

void DebugLog::line(std::string_view target, const Source& source, std::string_view text) {
  put_line(target, source, text, nullptr);
}

void DebugLog::line_owned(std::string_view target, const Source& source, std::string&& text) {
  put_line(target, source, text, &text);
}

void DebugLog::put_line(std::string_view target, const Source& source, std::string_view text, std::string* owned) {
  auto own = line_choice(level_.load(std::memory_order_relaxed), text);
  auto chat = chat_ && source.thread ? line_choice(static_cast<uint8_t>(chat_->level()), text) : std::nullopt;
  // The last record that keeps the line takes `owned` over; every other one copies it.
  auto body = [&](Body::Kind kind, bool last) {
    return Body{kind, owned && last ? std::move(*owned) : std::string(text)};
  };
  if (own) send(own->first, target, source, body(own->second, !chat));
  if (chat) chat_->write(chat->first, target, source, body(chat->second, true));
}

void set_app_level(LogLevel level) {
  APP_LEVEL.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
}

bool app_logs(LogLevel level) {
  return APP_LEVEL.load(std::memory_order_relaxed) >= static_cast<uint8_t>(level);
}

bool may_report_error(std::string_view text) {
  // Every agent line passes here. A block of the text is looked at closely only when it holds the
  // "rr" of "error" or the "ai" of "fail" (in any case), which most lines never do; the test of a
  // block is one the compiler runs on many bytes at once.
  auto at = [&](size_t i) { return static_cast<unsigned char>(text[i] | 0x20); };
  auto follows = [&](size_t i, std::string_view rest) {
    if (text.size() - i < rest.size()) return false;
    for (size_t k = 0; k < rest.size(); ++k)
      if (at(i + k) != static_cast<unsigned char>(rest[k])) return false;
    return true;
  };
  auto starts_word = [&](size_t i) {
    return (at(i) == 'e' && follows(i + 1, "rror")) || (at(i) == 'f' && follows(i + 1, "ail"));
  };
  constexpr size_t kBlock = 32;
  size_t from = 0;  // words starting before this have been ruled out
  for (size_t i = 0; i + kBlock + 1 <= text.size(); i += kBlock) {
    bool pair = false;
    for (size_t k = 0; k < kBlock; ++k) {
      unsigned char a = at(i + k), b = at(i + k + 1);
      pair |= (a == 'r' && b == 'r') | (a == 'a' && b == 'i');
    }
    if (pair) {
      // A word whose pair lies in this block starts at most one byte before it.
      for (size_t s = i == 0 ? 0 : i - 1; s < i + kBlock; ++s)
        if (starts_word(s)) return true;
    }
    from = i + kBlock;
  }
  for (size_t s = from == 0 ? 0 : from - 1; s < text.size(); ++s)
    if (starts_word(s)) return true;
  return false;
}

}  // namespace quorbelin::logging::debug_log
