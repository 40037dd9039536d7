#include "harness/agent/input.h"

#include <pthread.h>

#include <cerrno>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace quorbelin::harness::agent::input {

namespace {

// Far beyond any line the application writes (a request with its pictures in Base64); a longer one
// is no line of the protocol.
constexpr size_t kMaxLine = 256u << 20;

}  // namespace

std::optional<std::string> Lines::next() {
  std::string line;
  for (;;) {
    size_t feed = buffer_.find('\n', pos_);
    if (feed != std::string::npos) {
      line.append(buffer_, pos_, feed + 1 - pos_);
      pos_ = feed + 1;
      return line;
    }
    line.append(buffer_, pos_);
    buffer_.clear();
    pos_ = 0;
    if (line.size() > kMaxLine) return std::nullopt;
    if (!fill()) {
      if (line.empty()) return std::nullopt;
      return line;
    }
  }
}

bool Lines::fill() {
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.assign(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

void forward(Lines& lines, channel::Sender<Json> to) {
  while (auto line = lines.next()) {
    std::string_view text = *line;
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (!utf8::is_valid(text)) return;
    auto value = json::parse(text);
    if (!value) continue;
    if (!to.send(std::move(*value))) return;
  }
}

void start(std::shared_ptr<Lines> lines, channel::Sender<Json> to) {
  std::thread([lines = std::move(lines), to = std::move(to)]() mutable {
    pthread_setname_np(pthread_self(), "api-input");
    forward(*lines, std::move(to));
  }).detach();
}

}  // namespace quorbelin::harness::agent::input
