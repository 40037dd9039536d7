/*
 * Feeds parsed input lines to a channel from a detached thread, which owns the sender and shares
 * ownership of the reader, so both last as long as the loop runs.
 */
#include "harness/agent/input.h"

#include <pthread.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace quorbelin::harness::agent::input {

void forward(Lines& lines, channel::Sender<Json> to) {
  while (auto line = lines.next()) {
    std::string_view text = *line;
    if (text.ends_with('\n')) text.remove_suffix(1);
    // Only after the "\n" is gone can the "\r" of "{}\r\n" be last.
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
