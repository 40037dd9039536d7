// Wall-clock helpers of the log writers: the current time in milliseconds and local-time text.
// Kept in this one file so that they can later be folded onto the host's time module.
#pragma once

#include <cstdint>
#include <string>

namespace quorbelin::logging::clock {

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
uint64_t now_ms();

// `ms` as local time in the strftime `format`, followed by "." and three digits of milliseconds
// when `millis` is set. A value beyond the dates that can be shown gives the current time.
std::string local_text(uint64_t ms, const char* format, bool millis);

}  // namespace quorbelin::logging::clock
