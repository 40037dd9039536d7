/*
 * Gathers the messages of an earlier session into a tidy list, writes such messages out as the
 * opening text of a new conversation, and lists the fields of a scan's result for JSON.
 */
#include "import/sessions.h"

#include <algorithm>
#include <vector>

#include "base/record.h"
#include "base/unicode.h"

namespace quorbelin::import::sessions {

void push_merged(std::vector<SessionMessage>& messages, bool assistant, std::string text, uint64_t time) {
  std::string_view trimmed = unicode::trim(text);
  if (trimmed.empty()) return;
  // Assistant texts in a row become one message that keeps the first one's time; user messages
  // stay separate.
  if (assistant && !messages.empty() && messages.back().assistant) {
    messages.back().text += "\n\n";
    messages.back().text += trimmed;
    return;
  }
  // `trimmed` points into `text`, so the copy is made before the assignment.
  if (trimmed.size() != text.size()) text = std::string(trimmed);
  messages.push_back(SessionMessage{std::move(text), time, assistant});
}

std::string transcript(std::span<const Cow<threads::messages::Message>> messages) {
  std::vector<std::string> blocks;  // newest first
  size_t total = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto& m = **it;
    std::string block = m.role == threads::messages::Role::User ? "User:\n" : "Assistant:\n";
    block += m.text;
    // Stops at the first message that does not fit instead of trying older, shorter ones, so what
    // is kept is an unbroken run up to the newest. If the newest alone is too long, none is kept.
    if (total + block.size() > kTranscriptLimit) break;
    total += block.size();
    blocks.push_back(std::move(block));
  }
  std::string text = "Here is the conversation so far, from an earlier session. Continue it from where it stopped.\n\n";
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    if (it != blocks.rbegin()) text += "\n\n";
    text += *it;
  }
  text += "\n\n---\n\n";
  return text;
}

}  // namespace quorbelin::import::sessions

namespace quorbelin::json {
using import::sessions::ImportScan;
template <>
struct RecordInfo<ImportScan> {
  static constexpr std::string_view name = "ImportScan";
  // The member is new_ because new is a keyword; the JSON name has no underscore.
  static constexpr auto fields =
      std::make_tuple(required("kind", &ImportScan::kind), required("found", &ImportScan::found),
                      required("new", &ImportScan::new_), required("subagents", &ImportScan::subagents));
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::import::sessions::ImportScan);
