// Sessions imported from other agent programs: the records every reader produces, the one way a
// reader adds a message, the sources and the counts of a scan, and the transcript that lets an
// agent continue an imported conversation it cannot resume by itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/cow.h"
#include "provider/types/kind.h"
#include "threads/messages.h"

namespace quorbelin::import::sessions {

using provider::types::AgentKind;

// The programs whose conversations can be imported. The display name of each is its enumerator's
// name, which starts every line of the imports log about it.
enum class ImportSource : uint8_t { Claude, Codex, Antigravity, T3, OpenCode };

// One message of an imported conversation: trimmed, never empty.
struct SessionMessage {
  std::string text;
  uint64_t time = 0;  // milliseconds since the epoch; 0 when the source gives none
  bool assistant = false;
  bool operator==(const SessionMessage&) const = default;
};

// One conversation found in another program's store.
struct Session {
  std::string id;                        // the session's id in its own program
  std::string folder;                    // the working folder it ran in
  std::vector<SessionMessage> messages;  // oldest first, filled only through push_merged
  std::optional<std::string> title;
  std::optional<std::string> model;
  uint64_t created = 0;
  // The agent program cannot resume the session by its id: the thread carries the conversation
  // over as a transcript instead.
  bool needs_transcript = false;
  bool subagent = false;  // a run another conversation started
  AgentKind agent = AgentKind::Claude;
  bool operator==(const Session&) const = default;
};

// What a scan of one source counts.
struct ImportScan {
  ImportSource kind = ImportSource::Claude;
  uint32_t found = 0;      // importable conversations, present or not
  uint32_t new_ = 0;       // those not yet in the workspace ("new")
  uint32_t subagents = 0;  // sub-agent runs with a user message, never imported
  bool operator==(const ImportScan&) const = default;
};

// Adds a message: the text trimmed of white space at both ends; an empty text adds nothing; an
// agent message right after an agent message joins it after a blank line (keeping the first time).
void push_merged(std::vector<SessionMessage>& messages, bool assistant, std::string text, uint64_t time);

// The newest blocks allowed in a transcript, in bytes of block text (separators not counted).
inline constexpr size_t kTranscriptLimit = 200'000;

// "Here is the conversation so far, ..." with one "User:"/"Assistant:" block per message, newest
// kept first up to kTranscriptLimit bytes, in chronological order, separated by blank lines, then a
// separator line and a blank line: the text the turn's prompt follows directly.
std::string transcript(std::span<const Cow<threads::messages::Message>> messages);

}  // namespace quorbelin::import::sessions

namespace quorbelin::json {
template <>
struct EnumInfo<import::sessions::ImportSource> {
  using E = import::sessions::ImportSource;
  // "gemini" is the older name of Antigravity: read, never written.
  static constexpr std::array<EnumName<E>, 6> names{{
      {E::Claude, "claude", "Claude"},
      {E::Codex, "codex", "Codex"},
      {E::Antigravity, "antigravity", "Antigravity"},
      {E::Antigravity, "gemini", "", true},
      {E::T3, "t3", "T3"},
      {E::OpenCode, "opencode", "OpenCode"},
  }};
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DECL(quorbelin::import::sessions::ImportScan);
