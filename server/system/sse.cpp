/*
 * Cuts a stream into lines and takes the payload out of "data:" lines. Bytes after the last line
 * feed wait in pending_ for the next feed or for finish. The text given to the callback is only a
 * view into the piece or a local string, so a caller must copy what it keeps.
 */
#include "system/sse.h"

#include "base/unicode.h"

namespace quorbelin::system::sse {

bool Lines::deliver(std::string_view text, const Line& line) {
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (!line(text)) stopped_ = true;
  return !stopped_;
}

bool Lines::feed(std::string_view bytes, const Line& line) {
  if (stopped_) return false;
  for (size_t end; (end = bytes.find('\n')) != std::string_view::npos;) {
    std::string_view piece = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    bool go;
    if (pending_.empty()) {
      go = deliver(piece, line);  // the common case: the whole line is in this piece, no copy
    } else {
      pending_.append(piece);
      std::string whole = std::move(pending_);
      // A moved-from string has no certain content, so it is emptied before the next bytes arrive.
      pending_.clear();
      go = deliver(whole, line);
    }
    if (!go) {
      pending_.clear();
      return false;
    }
  }
  pending_.append(bytes);
  return true;
}

bool Lines::finish(const Line& line) {
  if (stopped_) return false;
  if (pending_.empty()) return true;
  std::string last = std::move(pending_);
  pending_.clear();
  return deliver(last, line);
}

std::optional<std::string_view> data(std::string_view line) {
  constexpr std::string_view kData = "data:";
  if (!line.starts_with(kData)) return std::nullopt;
  return unicode::trim(line.substr(kData.size()));
}

}  // namespace quorbelin::system::sse
