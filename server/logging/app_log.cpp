/*
 * Turns log records into lines of a file without making the caller wait for the disk. The calling
 * thread filters and formats a record and queues it; a detached thread owns the file and writes
 * the lines in queue order.
 */
#include "logging/app_log.h"

#include <fmt/format.h>

#include <string>
#include <variant>

#include "logging/channel.h"
#include "logging/log_file.h"
#include "logging/render.h"

namespace quorbelin::logging {

namespace {

using Item = std::variant<std::string, detail::Barrier>;

// Barriers never reach `handle`: `start_writer` answers them itself, after calling `flush`.
struct MainLogWriter {
  detail::LogFile file;
  void handle(const std::string& line) { file.append(line); }
  void flush() { file.flush(); }
};

class AppLog final : public LogSink {
 public:
  // The channel lives as long as its writer thread, that is for the rest of the process.
  AppLog(const std::filesystem::path& folder, uint64_t limit) : channel_(new detail::Channel<Item>) {
    detail::start_writer(*channel_, MainLogWriter{detail::LogFile(folder / "main.log", limit)});
  }

  void write(LogLevel level, std::string_view, std::string_view text) override {
    if (level == LogLevel::Off || !debug_log::app_logs(level)) return;
    // Formatting here, before queueing, stamps the line with the time of the call, not of the
    // write.
    channel_->send(fmt::format("{} [{}] {}", render::now_text(), level_name(level), text));
  }

  bool flush(std::chrono::milliseconds timeout) override {
    return detail::wait_for_writer(*channel_, timeout);
  }

 private:
  // Not deleted with the sink, since the detached writer still refers to it.
  detail::Channel<Item>* channel_;
};

}  // namespace

std::shared_ptr<LogSink> app_log(const std::filesystem::path& launch_folder, uint64_t limit) {
  return std::make_shared<AppLog>(launch_folder, limit);
}

}  // namespace quorbelin::logging
