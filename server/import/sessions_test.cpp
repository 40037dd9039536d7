/*
 * Checks the exact text that transcript builds from a list of messages: the head, the blocks in
 * order, the closing separator, and which blocks remain once kTranscriptLimit is reached.
 */
#include "import/sessions.h"

#include <gtest/gtest.h>

namespace quorbelin::import::sessions {
namespace {

using threads::messages::Message;
using threads::messages::Role;

// The head and tail are spelled out here, so a change to the wording in transcript has to be
// repeated in these two constants.
constexpr std::string_view kHead =
    "Here is the conversation so far, from an earlier session. Continue it from where it stopped.\n\n";
constexpr std::string_view kTail = "\n\n---\n\n";

std::vector<Cow<Message>> conversation(std::initializer_list<std::pair<Role, std::string>> list) {
  std::vector<Cow<Message>> out;
  for (const auto& [role, text] : list) {
    Message m;
    m.role = role;
    m.text = text;
    out.emplace_back(std::move(m));
  }
  return out;
}

TEST(Transcript, BlocksInOrderBetweenTheHeadAndTheSeparator) {
  auto messages = conversation({{Role::User, "fix it"}, {Role::Assistant, "done\nall green"}});
  EXPECT_EQ(transcript(messages),
            std::string(kHead) + "User:\nfix it\n\nAssistant:\ndone\nall green" + std::string(kTail));
}

TEST(Transcript, KeepsTheNewestBlocksUpToTheLimit) {
  // "User:\n" is 6 bytes: blocks of exactly the limit together are kept, one byte more drops the
  // oldest and everything before it.
  std::string fill(kTranscriptLimit / 2 - 6, 'a');
  // With the limit at 200000, fill is 99994 bytes and its block 100000, so two of them fit
  // exactly. A single text of 200000 bytes makes a block of 200006, so even the newest message is
  // dropped and only head and tail remain. In the last case "old" would fit by itself, but the
  // 100001-byte block after it does not, and that ends the selection.
  struct Case {
    std::vector<Cow<Message>> messages;
    std::string expected;
  } cases[] = {
      {{}, std::string(kHead) + std::string(kTail)},
      {conversation({{Role::User, std::string(kTranscriptLimit, 'x')}}), std::string(kHead) + std::string(kTail)},
      {conversation({{Role::User, fill}, {Role::User, fill}}),
       std::string(kHead) + "User:\n" + fill + "\n\nUser:\n" + fill + std::string(kTail)},
      {conversation({{Role::User, "old"}, {Role::User, fill + "b"}, {Role::User, fill}}),
       std::string(kHead) + "User:\n" + fill + std::string(kTail)},
  };
  for (const auto& c : cases) EXPECT_EQ(transcript(c.messages), c.expected);
}

}  // namespace
}  // namespace quorbelin::import::sessions
