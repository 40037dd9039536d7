// Wall-clock time as the engine stores and exchanges it: milliseconds since the Unix epoch, and
// RFC 3339 text with milliseconds in UTC ("2024-01-15T08:20:30.000Z").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorbelin::system::time {

// Milliseconds since 1970-01-01T00:00:00Z; 0 when the clock reads earlier than that.
uint64_t now_ms();

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction][zone]" by byte position, as the agent programs write it.
// Lenient on purpose: the separator bytes are not examined and field ranges are not checked. The
// zone is empty (UTC), "Z"/"z", or a sign with "HH" and optionally ":MM". nullopt for a text shorter
// than 19 bytes, a field that is not a number, a two-byte zone, or a time before 1970.
std::optional<uint64_t> parse_rfc3339_ms(std::string_view text);

// "1970-01-01T00:00:01.500Z" for 1500: UTC, always three fraction digits and "Z".
std::string format_rfc3339_ms(uint64_t ms);

// Days from 1970-01-01 to the given proleptic Gregorian date (negative before it). A month of 13
// counts as January of the next year, a day of 0 as the last day of the month before.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

}  // namespace quorbelin::system::time
