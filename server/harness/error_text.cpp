#include "harness/error_text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_members.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace quorbelin::harness {

namespace {

// Characters of a body shown when it carries no message of its own: enough for an HTML error
// page's title or a proxy's one-line complaint, not the whole page.
constexpr size_t kBodyChars = 300;

std::string_view hint(uint16_t status) {
  switch (status) {
    case 401:
    case 403:
      return " Check the API key in Settings → API Providers.";
    case 402:
      return " The account may be out of credit.";
    case 404:
      return " Check the base URL and the model id.";
    default:
      return {};
  }
}

std::string message_of(const Json& body, std::string_view text) {
  const Json& error = json::member(body, "error");
  if (const std::string* message = json::text_at(error, "message")) return *message;
  if (error.is_string()) return error.get<std::string>();
  if (const std::string* message = json::text_at(body, "message")) return *message;
  if (const std::string* detail = json::text_at(body, "detail")) return *detail;
  return utf8::make_valid(unicode::first_chars(unicode::trim(text), kBodyChars));
}

}  // namespace

std::string error_text(uint16_t status, const Json& body, std::string_view text) {
  std::string message = message_of(body, text);
  std::string_view extra = hint(status);
  if (status == 0 && extra.empty()) return message;
  if (!message.empty()) return fmt::format("{} ({}).{}", message, status, extra);
  return fmt::format("The provider answered {}.{}", status, extra);
}

}  // namespace quorbelin::harness
