// The bridge process's frame: the request, the standard-input reader, event lines and diagnostics.
#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "provider/members.h"
#include "provider/opencode/bridge/bridge.h"
#include "system/fs.h"

namespace quorbelin::provider::opencode::bridge {

namespace {

// Reads standard input in lines through one 8192-byte buffer, which the request reader and the
// input thread share, so that lines that came in the request's own write are not lost.
class InputLines {
 public:
  // The next line; `with_end` keeps its line feed. None at the end of input, on a read error, or
  // for a line that is not UTF-8.
  std::optional<std::string> next(bool with_end) {
    std::string line;
    for (;;) {
      size_t feed = buffer_.find('\n', pos_);
      if (feed != std::string::npos) {
        line.append(buffer_, pos_, feed - pos_ + (with_end ? 1 : 0));
        pos_ = feed + 1;
        break;
      }
      line.append(buffer_, pos_);
      buffer_.clear();
      pos_ = 0;
      if (line.size() > kMaxLine) return std::nullopt;
      if (!fill()) {
        if (line.empty()) return std::nullopt;
        break;
      }
    }
    if (!utf8::is_valid(line)) return std::nullopt;
    return line;
  }

 private:
  // Far beyond any request the application writes; a longer line is no request.
  static constexpr size_t kMaxLine = 256u << 20;

  bool fill() {
    char chunk[8192];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.assign(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  std::string buffer_;
  size_t pos_ = 0;
};

// Never destroyed: detached threads may still write a line while the process ends.
std::mutex& output_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

}  // namespace

void emit(const Json& value) {
  std::string line = members::write_sorted(value) + "\n";
  std::lock_guard lock(output_lock());
  system::fs::write_all(STDOUT_FILENO, line);
}

void log_error(std::string_view text) {
  std::string line = "opencode bridge: " + std::string(text) + "\n";
  system::fs::write_all(STDERR_FILENO, line);
}

int run(const Timing& timing) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto [sender, receiver] = channel::unbounded<Msg>();
  auto input = std::make_shared<InputLines>();
  auto line = input->next(true);
  if (!line) {
    emit(Json{{"type", "bridge.error"}, {"message", "The OpenCode bridge got no turn"}});
    return 1;
  }
  auto request = read_request(*line);
  if (!request) {
    emit(Json{{"type", "bridge.error"}, {"message", "Bad turn for OpenCode: " + request.error()}});
    return 1;
  }
  std::thread([input, sender]() mutable {
    while (auto next = input->next(false)) sender.send(Msg{Msg::Input{std::move(*next)}});
  }).detach();
  if (auto done = turn(*request, sender, receiver, timing); !done) {
    emit(Json{{"type", "bridge.error"}, {"message", done.error()}});
    return 1;
  }
  return 0;
}

}  // namespace quorbelin::provider::opencode::bridge
