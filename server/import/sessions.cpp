#include "import/sessions.h"

#include <algorithm>
#include <vector>

namespace quorbelin::import::sessions {

std::string transcript(std::span<const Cow<threads::messages::Message>> messages) {
  std::vector<std::string> blocks;  // newest first
  size_t total = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto& m = **it;
    std::string block = m.role == threads::messages::Role::User ? "User:\n" : "Assistant:\n";
    block += m.text;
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
