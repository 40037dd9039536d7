// Sessions imported from other agent programs: the transcript that lets an agent continue an
// imported conversation it cannot resume by itself.
#pragma once

#include <span>
#include <string>

#include "base/cow.h"
#include "threads/messages.h"

namespace quorbelin::import::sessions {

// The newest blocks allowed in a transcript, in bytes of block text (separators not counted).
inline constexpr size_t kTranscriptLimit = 200'000;

// "Here is the conversation so far, ..." with one "User:"/"Assistant:" block per message, newest
// kept first up to kTranscriptLimit bytes, in chronological order, separated by blank lines, then a
// separator line and a blank line: the text the turn's prompt follows directly.
std::string transcript(std::span<const Cow<threads::messages::Message>> messages);

}  // namespace quorbelin::import::sessions
