// The engine's one reader of server-sent-event streams, at the level of lines: the bytes of a
// streamed reply, in pieces as they come, split into lines, and the payload of a "data:" line.
//
//   sse::Lines lines;
//   request.on_body = [&](std::string_view piece) { return lines.feed(piece, on_line); };
//   ... http::send(request) ...
//   lines.finish(on_line);                       // a last line without its "\n" counts
//   bool on_line(std::string_view line) { if (auto payload = sse::data(line)) ...; return true; }
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorbelin::system::sse {

// Splits bytes into lines at each "\n"; a "\r" just before it is dropped. A line may be cut across
// any number of pieces; the bytes of an unfinished line are kept until its end comes.
class Lines {
 public:
  using Line = std::function<bool(std::string_view)>;

  // Calls `line` for each line the bytes complete, in order. False from `line` stops: the rest is
  // dropped, feed returns false, and so does every later feed or finish without calling `line`.
  bool feed(std::string_view bytes, const Line& line);
  // Hands over the last line when the stream ended without its "\n" (dropping a "\r" at its end),
  // then nothing more.
  bool finish(const Line& line);
  // Bytes of the unfinished line held now: a caller bounds a line's length with it.
  size_t held() const { return pending_.size(); }

 private:
  bool deliver(std::string_view text, const Line& line);

  std::string pending_;
  bool stopped_ = false;
};

// The payload of a "data:" line, white space trimmed at both ends ("data:x", "data: x" and
// "data: x \r" give "x"); nullopt for any other line (blank lines, ": " comments, "event:" or "id:"
// lines, "data" without its colon).
std::optional<std::string_view> data(std::string_view line);

}  // namespace quorbelin::system::sse
