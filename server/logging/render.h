// Log line rendering: one record becomes one line of a debug log or a chat log. Rendering decides
// how much of what an agent printed reaches the disk (whole at trace, an outline at debug, only
// error reports at error level) and passes every text through the secret scrubber.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "logging/core/record.h"

namespace quorbelin::logging::render {

// "{local time} [{label}] [pid {}] [thread {8}] [message {8}] {target}: {body}" without a line
// end (the bracketed origins only when present), or nothing when the record is not written.
std::optional<std::string> render(const Record& record);

// Appends `text` with every line break written as the two characters "\n".
void append_on_one_line(std::string& out, std::string_view text);

// The first `chars` characters of an id (all of it when shorter).
std::string_view head_of(std::string_view id, size_t chars);

// Milliseconds since the epoch as local time, "%Y-%m-%d %H:%M:%S.mmm".
std::string local_time(uint64_t ms);

// local_time of the current time (of 0 when the clock reads earlier than the epoch).
std::string now_text();

// Whether a JSON value reports an error: an is_error flag set, or a "type", "status" or "subtype"
// text mentioning "error" or "fail", anywhere inside, except within a tool result.
bool reports_error(const Json& value);

// Rewrites a value to its outline: strings become "<N chars>" except under identifying keys
// (type, name, model, ids and the like); numbers, flags and the shape stay.
void outline(Json& value, bool keep);

// Compact JSON text.
std::string to_text(const Json& value);

}  // namespace quorbelin::logging::render
