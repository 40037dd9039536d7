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
  if (auto choice = line_choice(level_.load(std::memory_order_relaxed), text))
    send(choice->first, target, source, Body{choice->second, std::string(text)});
  if (chat_ && source.thread) {
    if (auto choice = line_choice(static_cast<uint8_t>(chat_->level()), text))
      chat_->write(choice->first, target, source, Body{choice->second, std::string(text)});
  }
}

void set_app_level(LogLevel level) {
  APP_LEVEL.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
}

bool app_logs(LogLevel level) {
  return APP_LEVEL.load(std::memory_order_relaxed) >= static_cast<uint8_t>(level);
}

bool may_report_error(std::string_view text) {
  auto contains = [&](std::string_view word) {
    for (size_t i = 0; i + word.size() <= text.size(); ++i) {
      size_t k = 0;
      while (k < word.size() && (text[i + k] | 0x20) == word[k]) ++k;
      if (k == word.size()) return true;
    }
    return false;
  };
  return contains("error") || contains("fail");
}

}  // namespace quorbelin::logging::debug_log
