// The bridge process's frame: the request, the standard-input reader, event lines and diagnostics.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "provider/members.h"
#include "provider/opencode/bridge/bridge.h"
#include "system/fs.h"
#include "system/lines.h"

namespace quorbelin::provider::opencode::bridge {

namespace {

// Standard input in lines through one buffer, which the request reader and the input thread share,
// so that lines that came in the request's own write are not lost. `next`: the next line, with its
// line feed when `with_end`; none at the end of input, on a read error, or for a line that is not
// UTF-8.
struct InputLines {
  system::lines::Reader reader;
  std::optional<std::string> next(bool with_end) {
    auto line = reader.next();
    if (!line) return std::nullopt;
    if (!with_end && line->ends_with('\n')) line->pop_back();
    if (!utf8::is_valid(*line)) return std::nullopt;
    return line;
  }
};

}  // namespace

void emit(const Json& value) { system::lines::emit(value); }

void log_error(std::string_view text) {
  std::string line = "opencode bridge: " + std::string(text) + "\n";
  system::fs::write_all(STDERR_FILENO, line);
}

int run(const Timing& timing) {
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
