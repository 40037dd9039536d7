#include "harness/agent/context.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/json_members.h"

namespace quorbelin::harness::agent::context {

namespace {

bool is_image(const Json& part) {
  const std::string* type = json::text_at(part, "type");
  return type && *type == "image_url";
}

}  // namespace

size_t strip_images(Json& message, std::string_view provider) {
  if (!message.is_object()) return 0;
  auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return 0;
  size_t pictures = 0;
  std::string text;
  bool first = true;
  for (const Json& part : *content) {
    if (is_image(part)) ++pictures;
    if (const std::string* piece = json::text_at(part, "text")) {
      if (!first) text += '\n';
      text += *piece;
      first = false;
    }
  }
  if (pictures == 0) return 0;
  bool one = pictures == 1;
  text += fmt::format("\n\n(The user attached {} {} cannot read, so {} left out. Tell the user.)",
                      one ? "an image, which" : "images, which", provider, one ? "it was" : "they were");
  *content = std::move(text);
  return pictures;
}

size_t text_len(const Json&) { return 0; }

Json summary_request(const std::vector<Json>&) { return Json::object(); }

std::vector<Json> with_summary(std::string_view, std::vector<Json> tail) { return tail; }

}  // namespace quorbelin::harness::agent::context
