#include "logging/app_log.h"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "logging/channel.h"
#include "logging/log_file.h"
#include "logging/render.h"

namespace quorbelin::logging {

namespace {

using Item = std::variant<std::string, detail::Barrier>;

class AppLog final : public LogSink {
 public:
  AppLog(const std::filesystem::path& folder, uint64_t limit)
      : channel_(std::make_shared<detail::Channel<Item>>()) {
    try {
      std::thread([channel = channel_, file = detail::LogFile(folder / "main.log", limit)]() mutable {
        detail::run_writer(
            *channel,
            [&](Item& item) {
              if (auto* line = std::get_if<std::string>(&item)) {
                file.append(*line);
              } else {
                file.flush();
                std::get<detail::Barrier>(item).done.set_value();
              }
            },
            [&] { file.flush(); });
      }).detach();
    } catch (const std::system_error&) {
      // No writer: lines queue up unwritten, and logging still never fails its caller.
    }
  }

  void write(LogLevel level, std::string_view, std::string_view text) override {
    if (level == LogLevel::Off || !debug_log::app_logs(level)) return;
    channel_->send(fmt::format("{} [{}] {}", render::now_text(), level_name(level), text));
  }

  bool flush(std::chrono::milliseconds timeout) override {
    return detail::wait_for_writer(*channel_, timeout);
  }

 private:
  std::shared_ptr<detail::Channel<Item>> channel_;
};

}  // namespace

std::shared_ptr<LogSink> app_log(const std::filesystem::path& launch_folder, uint64_t limit) {
  return std::make_shared<AppLog>(launch_folder, limit);
}

}  // namespace quorbelin::logging
