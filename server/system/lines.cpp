#include "system/lines.h"

#include <cerrno>
#include <mutex>

#include "base/json_members.h"
#include "base/record.h"
#include "system/fs.h"

namespace quorbelin::system::lines {

namespace {

// Far beyond any line the application writes (a request with its pictures in Base64); a longer one
// is no line of the protocol.
constexpr size_t kMaxLine = 256u << 20;

// Never destroyed: an input reader thread may still write when the process ends.
std::mutex& output_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

}  // namespace

std::optional<std::string> Reader::next() {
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

bool Reader::fill() {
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

void emit(const Json& value) {
  std::string line = json::write(json::sorted(value)) + "\n";
  std::lock_guard lock(output_lock());
  fs::write_all(STDOUT_FILENO, line);
}

void emit_delta(std::string_view type, std::string_view delta) {
  std::string line;
  line.reserve(delta.size() + type.size() + 24);
  line += R"({"delta":)";
  json::write_json_string(line, delta);
  line += R"(,"type":)";
  json::write_json_string(line, type);
  line += "}\n";
  std::lock_guard lock(output_lock());
  fs::write_all(STDOUT_FILENO, line);
}

}  // namespace quorbelin::system::lines
