/*
 * Turns the loosely typed arguments of a tool call into a checked request, and describes and
 * answers that call in JSON. Parsing refuses a call only for its label and falls back to defaults
 * for the rest; the schema and the parser share the same time limits, so what is advertised
 * matches what is applied.
 */
#include "secrets/ask.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>

#include "base/json_members.h"
#include "base/unicode.h"
#include "system/fs.h"

namespace quorbelin::secrets {

namespace {

// An absent key and a value that is not a string both come back as none, so {"reason":7} is read
// like a call without a reason.
std::optional<std::string> trimmed_string(const Json& args, const char* key) {
  const std::string* text = json::text_at(args, key);
  if (!text) return std::nullopt;
  return std::string(unicode::trim(*text));
}

std::chrono::milliseconds timeout_of(const Json& args) {
  auto it = args.find("timeoutMs");
  if (it == args.end()) return kDefaultTimeout;
  if (it->is_number_unsigned()) {
    // Clamping happens in uint64_t, before the signed millisecond count is built:
    // 18446744073709551615 becomes 3600000 here, where a cast first would give -1.
    uint64_t ms = std::clamp<uint64_t>(it->get<uint64_t>(), kMinTimeout.count(), kMaxTimeout.count());
    return std::chrono::milliseconds(ms);
  }
  // A non-negative number can also be held as a signed integer, for instance when the JSON was
  // built in code from an int.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    int64_t ms = std::clamp<int64_t>(it->get<int64_t>(), kMinTimeout.count(), kMaxTimeout.count());
    return std::chrono::milliseconds(ms);
  }
  return kDefaultTimeout;
}

Json string_property(const char* description) { return Json{{"description", description}, {"type", "string"}}; }

}  // namespace

Result<SecretAsk> SecretAsk::parse(const Json& args) {
  if (!args.is_object()) return fail("Give the secret a label");
  SecretAsk ask;
  auto label = trimmed_string(args, "label");
  if (!label || label->empty()) return fail("Give the secret a label");
  ask.label = std::move(*label);
  ask.reason = trimmed_string(args, "reason").value_or("");
  if (auto placeholder = trimmed_string(args, "placeholder"); placeholder && !placeholder->empty())
    ask.placeholder = std::move(*placeholder);
  ask.timeout = timeout_of(args);
  return ask;
}

Json input_schema() {
  Json timeout{{"description", "How long to wait for the user. Default 10 minutes."},
               {"maximum", kMaxTimeout.count()},
               {"minimum", kMinTimeout.count()},
               {"type", "integer"}};
  Json properties{{"label", string_property("The card's title, such as \"GitHub token\".")},
                  {"placeholder", string_property("Hint shown in the empty field.")},
                  {"reason", string_property("What it is for and where to get it.")},
                  {"timeoutMs", std::move(timeout)}};
  return Json{{"properties", std::move(properties)}, {"required", Json::array({"label", "reason"})}, {"type", "object"}};
}

std::string tool_result(SecretStatus status, const std::optional<std::filesystem::path>& file) {
  Json out = Json::object();
  // Both conditions are needed: a saved status without a path gets the no-secret note, and a path
  // is left out for any other status.
  if (status == SecretStatus::Saved && file) {
    // json::write replaces bytes that are not UTF-8, so an odd folder name cannot break the text.
    out["file"] = file->native();
    out["note"] = "Read the file inside the command that needs it and never print it. It is deleted after 24 hours.";
  } else {
    out["note"] = "No secret was saved. Ask again if it is still needed.";
  }
  out["status"] = std::string(json::json_name(status));
  return json::write(out);
}

}  // namespace quorbelin::secrets
