/*
 * Hands each log line to one process-wide sink held in an atomic pointer, so the sink can be
 * replaced while other threads write.
 */
#include "system/log.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>

namespace quorbelin::system::log {
namespace {

void to_stderr(Level level, std::string_view target, std::string_view message) {
  // Indexed by the level's number: Warning is 2, hence names[2]; "off" fills index 0, which no
  // Level names.
  static constexpr std::string_view names[] = {"off", "error", "warning", "info", "debug", "trace"};
  auto i = static_cast<size_t>(level);
  std::string line = fmt::format("[{}] {}: {}\n", i < 6 ? names[i] : "?", target, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::atomic<Sink> current{&to_stderr};

}  // namespace

void set_sink(Sink sink) { current.store(sink ? sink : &to_stderr, std::memory_order_release); }

void write(Level level, std::string_view target, std::string_view message) {
  current.load(std::memory_order_acquire)(level, target, message);
}

}  // namespace quorbelin::system::log
