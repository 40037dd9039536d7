#include "logging/clock.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace quorbelin::logging::clock {

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

namespace {
// The last year a log line can show; later instants are taken as "now".
constexpr int kLastYear = 262143;

bool local(uint64_t ms, std::tm& out) {
  time_t seconds = static_cast<time_t>(ms / 1000);
  return localtime_r(&seconds, &out) != nullptr && out.tm_year + 1900 <= kLastYear;
}
}  // namespace

std::string local_text(uint64_t ms, const char* format, bool millis) {
  std::tm tm{};
  if (!local(ms, tm)) {
    ms = now_ms();
    if (!local(ms, tm)) return {};
  }
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  std::string out(buf, n);
  if (millis) out += fmt::format(".{:03}", ms % 1000);
  return out;
}

}  // namespace quorbelin::logging::clock
