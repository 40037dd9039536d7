/*
 * Works on chat messages kept as JSON and holds no state between calls. One function rewrites a
 * message in place and one only measures it; the other two stand on either side of a compaction,
 * the first flattening a history into a single prompt, the second putting the finished summary in
 * front of the messages that are kept. Content may be a plain string or an array of parts, and
 * both shapes are handled throughout. Parts without the looked-for text are passed over, not
 * reported as errors.
 */
#include "harness/agent/context.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/json_members.h"
#include "base/unicode.h"

namespace quorbelin::harness::agent::context {

namespace {

// Only the type is looked at, so a part counts as a picture whatever its "image_url" holds.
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
      // The flag, not `text.empty()`, decides on the separator, so an empty first piece still
      // keeps its line: "" and "b" give "\nb".
      if (!first) text += '\n';
      text += *piece;
      first = false;
    }
  }
  // Must come before the content is overwritten: a text-only array would otherwise be flattened to
  // a string and gain a note about pictures it never had.
  if (pictures == 0) return 0;
  bool one = pictures == 1;
  text += fmt::format("\n\n(The user attached {} {} cannot read, so {} left out. Tell the user.)",
                      one ? "an image, which" : "images, which", provider, one ? "it was" : "they were");
  *content = std::move(text);
  return pictures;
}

// Bytes, not characters: content "look" with one call whose arguments are "{}" gives 6. Pictures
// and function names add nothing. The turn loop adds these sizes up and takes a quarter of the sum
// for its estimate, so 4000 bytes count as 1000 there.
size_t text_len(const Json& message) {
  size_t length = 0;
  const Json& content = json::member(message, "content");
  if (content.is_string()) {
    length += content.get_ref<const std::string&>().size();
  } else if (content.is_array()) {
    for (const Json& part : content)
      if (const std::string* text = json::text_at(part, "text")) length += text->size();
  }
  const Json& calls = json::member(message, "tool_calls");
  if (calls.is_array())
    for (const Json& call : calls)
      if (const std::string* arguments = json::text_at(json::member(call, "function"), "arguments"))
        length += arguments->size();
  return length;
}

namespace {

// The separate summary request's prompt: the model sees the conversation only as a transcript in
// one message, so it is told whose conversation it is and not to take the work over.
constexpr std::string_view kSeparatePrompt =
    "Summarize the conversation below, between a user and a coding agent, so that the agent can continue the "
    "work from the summary alone. Include the user's goals and instructions, decisions made, files read or "
    "changed with what was learned or done, commands run and their results, the full task list (update_plan "
    "steps), each with its status, and what is left to do. Do not continue the work yourself. Reply with the "
    "summary only.";

// Every role other than "assistant" and "tool", a missing one included, reads as "User".
std::string_view label(const Json& message) {
  const std::string* role = json::text_at(message, "role");
  if (role && *role == "assistant") return "Agent";
  if (role && *role == "tool") return "Tool result";
  return "User";
}

// One message as the transcript shows it: its text, pictures as "[image]", then a line per call.
std::string body(const Json& message) {
  std::string out;
  const Json& content = json::member(message, "content");
  // The text is trimmed on its own, so that the white space a model leaves around its words does
  // not stand between them and the call lines.
  if (content.is_string()) {
    out = unicode::trim(content.get_ref<const std::string&>());
  } else if (content.is_array()) {
    bool first = true;
    for (const Json& part : content) {
      std::string_view piece;
      if (is_image(part))
        piece = "[image]";
      else if (const std::string* text = json::text_at(part, "text"))
        piece = *text;
      else
        continue;
      if (!first) out += '\n';
      out += piece;
      first = false;
    }
    out = unicode::trim(out);
  }
  const Json& calls = json::member(message, "tool_calls");
  if (calls.is_array()) {
    for (const Json& call : calls) {
      const Json& function = json::member(call, "function");
      // The line break comes first even when there is no text; the last trim takes it off, so a
      // lone call gives "[called read_file with {}]".
      out += "\n[called ";
      out += json::text_or(function, "name");
      out += " with ";
      out += json::text_or(function, "arguments");
      out += ']';
    }
  }
  return std::string(unicode::trim(out));
}

}  // namespace

Json summary_request(const std::vector<Json>& messages) {
  std::string transcript;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) transcript += "\n\n";
    transcript += label(messages[i]);
    transcript += ": ";
    transcript += body(messages[i]);
  }
  // The transcript goes in as an argument, not as part of the format string, so braces in call
  // arguments are copied as they are.
  std::string content = fmt::format("{}\n\n<conversation>\n{}\n</conversation>", kSeparatePrompt, transcript);
  return Json{{"role", "user"}, {"content", std::move(content)}};
}

// When the tail opens with a user message, the summary is merged into it, so the history does not
// start with two user messages in a row.
std::vector<Json> with_summary(std::string_view summary, std::vector<Json> tail) {
  if (!tail.empty() && tail.front().is_object()) {
    const std::string* role = json::text_at(tail.front(), "role");
    if (role && *role == "user") {
      Json& first = tail.front();
      // A missing "content" is created here as null and takes the string branch below.
      Json& content = first["content"];
      // An array stays an array with the summary as its first part, which keeps the pictures
      // behind it.
      if (content.is_array()) {
        content.insert(content.begin(), Json{{"type", "text"}, {"text", summary}});
      } else {
        std::string text(summary);
        text += "\n\n";
        // Content that is not a string adds nothing, leaving the summary and a blank line.
        if (content.is_string()) text += content.get_ref<const std::string&>();
        content = std::move(text);
      }
      return tail;
    }
  }
  // Reached with an empty tail or one that opens with another role: the summary becomes a user
  // message of its own.
  std::vector<Json> out;
  out.reserve(tail.size() + 1);
  out.push_back(Json{{"role", "user"}, {"content", summary}});
  for (Json& message : tail) out.push_back(std::move(message));
  return out;
}

}  // namespace quorbelin::harness::agent::context
