// The content of the user messages the built-in agent adds: the text alone, the text with its
// pictures as parts, or, for a model that takes no pictures, the text with a description of them
// written by a second model.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string_view>

#include "base/json_members.h"
#include "base/unicode.h"
#include "harness/agent/turn.h"
#include "harness/error_text.h"
#include "system/http.h"

namespace quorbelin::harness::agent::turn {

namespace {

namespace http = system::http;

constexpr std::string_view kDescribe =
    "Another model, which cannot see images, will answer the user's message below from your description of "
    "the attached images. Describe each image fully: transcribe every piece of visible text exactly, "
    "including code, settings, field names and values, labels and error messages, and describe the layout "
    "and anything else that could matter to the answer. Do not answer the message yourself.";

// A text part followed by one part per picture, in order.
Json parts(const std::string& text, const std::vector<ImageIn>& images) {
  Json out = Json::array({{{"type", "text"}, {"text", text}}});
  for (const ImageIn& image : images)
    out.push_back({{"type", "image_url"},
                   {"image_url", {{"url", "data:" + image.media_type + ";base64," + image.data}}}});
  return out;
}

// What the describing model says the pictures show, or why it could not say.
std::expected<std::string, std::string> describe(const Vision& vision, const Client& client,
                                                 const std::string& text,
                                                 const std::vector<ImageIn>& images) {
  Json body = Json::object();
  body["model"] = vision.model;
  body["messages"] = Json::array(
      {{{"role", "user"},
        {"content", parts(fmt::format("{}\n\nThe user's message:\n{}", kDescribe, text), images)}}});
  body["stream"] = false;

  std::string_view base = vision.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  http::Request request{.method = "POST",
                        .url = std::string(base) + "/chat/completions",
                        .headers = {{"Content-Type", "application/json"}},
                        .body = json::write(body),
                        .connect_limit = client.connect_limit,
                        .head_limit = client.head_limit};
  if (vision.api_key) request.headers.emplace_back("Authorization", "Bearer " + *vision.api_key);
  for (const auto& [name, value] : vision.headers) request.headers.emplace_back(name, value);

  // One try: the turn waits on it, and a failure only becomes a note the model passes on.
  auto response = http::send(request);
  if (!response)
    return std::unexpected(fmt::format("could not reach {}: {}", vision.provider, response.error()));
  auto parsed = json::parse(response->body);
  Json answer = parsed ? std::move(*parsed) : Json();
  if (response->status < 200 || response->status > 299)
    return std::unexpected(error_text(static_cast<uint16_t>(response->status), answer, response->body));

  std::string description;
  const Json& choices = json::member(answer, "choices");
  if (choices.is_array() && !choices.empty())
    if (const std::string* content = json::text_at(json::member(choices[0], "message"), "content"))
      description = *content;
  // What a reasoning model thought before its answer is no part of the description.
  if (size_t end = description.rfind("</think>"); end != std::string::npos)
    description.erase(0, end + std::string_view("</think>").size());
  std::string_view kept = unicode::trim(description);
  if (kept.empty()) return std::unexpected(fmt::format("{} sent back no description", vision.provider));
  return std::string(kept);
}

}  // namespace

Json Agent::user_content(const std::string& text, const std::vector<ImageIn>& images) const {
  if (images.empty()) return text;
  if (!request.vision) return parts(text, images);
  const Vision& vision = *request.vision;
  std::string_view label = images.size() == 1 ? "the image" : "the images";
  auto description = describe(vision, http, text, images);
  if (!description)
    return fmt::format(
        "{}\n\n(You cannot see images, and the vision model {} could not describe {}: {}. Tell the user.)",
        text, vision.model, label, description.error());
  return fmt::format("{}\n\n(You cannot see images, so the vision model {} describes {} here:)\n\n{}", text,
                     vision.model, label, *description);
}

}  // namespace quorbelin::harness::agent::turn
