// The one JSON reader and writer of the engine.
//
// `Json` is nlohmann::ordered_json everywhere: objects keep the order of their keys, so files of
// other programs that we rewrite keep the person's order. This header is light (json_fwd only);
// include <nlohmann/json.hpp> where values are built or inspected.
//
// `parse` is strict RFC 8259 JSON with the error wording of the record reader ("expected value at
// line 1 column 1"). Unlike nlohmann's own parser it keeps a key that occurs twice in an object
// (both entries stay in the object), so that record readers can refuse duplicate fields while free
// maps keep the later value. Invalid UTF-8 inside strings is replaced by U+FFFD.
//
// `write` is compact, with only the escapes JSON requires, floats in their shortest round-trip
// form ("1.0", "0.1", "1e21"), and never fails: invalid UTF-8 is replaced.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "base/result.h"

namespace quorbelin {

using Json = nlohmann::ordered_json;

namespace json {

Result<Json> parse(std::string_view text);

std::string write(const Json& value);
void write_to(std::string& out, const Json& value);

// The description of a value for a type error, e.g. `string "x"`, `integer `5``, `map`.
std::string describe(const Json& value);

}  // namespace json
}  // namespace quorbelin
