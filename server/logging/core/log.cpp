#include "logging/core/log.h"

#include <atomic>

#include "logging/core/scrub.h"

namespace quorbelin::logging {

namespace {

constexpr size_t kTextLimit = 4000;

constinit std::atomic<uint8_t> g_max_level{static_cast<uint8_t>(LogLevel::Trace)};

// Never destroyed: threads may still log while the process exits.
std::atomic<std::shared_ptr<LogSink>>& sink_slot() {
  static auto& slot = *new std::atomic<std::shared_ptr<LogSink>>();
  return slot;
}

}  // namespace

void set_sink(std::shared_ptr<LogSink> sink) {
  sink_slot().store(std::move(sink));
}

std::shared_ptr<LogSink> sink() {
  return sink_slot().load();
}

void set_max_level(LogLevel level) {
  g_max_level.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
}

LogLevel max_level() {
  return level_from_byte(g_max_level.load(std::memory_order_relaxed));
}

bool enabled(LogLevel level) {
  return passes(level, g_max_level.load(std::memory_order_relaxed)) && sink_slot().load() != nullptr;
}

void log(LogLevel level, std::string_view target, std::string_view text) {
  if (!passes(level, g_max_level.load(std::memory_order_relaxed))) return;
  auto out = sink_slot().load();
  if (out) out->write(level, target, scrub::cut(scrub::redact(text), kTextLimit));
}

}  // namespace quorbelin::logging
