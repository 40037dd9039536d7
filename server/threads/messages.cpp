/*
 * Maps messages to JSON and applies the events of a reply to them. Each RecordInfo table ties keys
 * to members; Message adds a writer of its own and a hook after reading, because a text part may
 * be a slice of the message's text instead of a string of its own. The functions further down
 * append text, thinking, tools, approvals and plans to one message, ending an open thinking part
 * before a different part follows it. The message's text and its parts must change together:
 * append_text, set_text and take_back_content keep the slices matched to the text they stand for.
 */
#include "threads/messages.h"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <type_traits>

#include "base/record.h"

namespace quorbelin::json {
using namespace threads::messages;

template <>
struct RecordInfo<Attachment> {
  static constexpr std::string_view name = "Attachment";
  static constexpr auto fields = std::make_tuple(required("kind", &Attachment::kind), required("path", &Attachment::path),
                                                 required("name", &Attachment::name));
};

template <>
struct RecordInfo<Refusal> {
  static constexpr std::string_view name = "Refusal";
  static constexpr auto fields =
      std::make_tuple(field("category", &Refusal::category), required("explanation", &Refusal::explanation));
};

template <>
struct RecordInfo<TokenUsage> {
  static constexpr std::string_view name = "TokenUsage";
  static constexpr auto fields = std::make_tuple(
      required("input", &TokenUsage::input), required("cacheRead", &TokenUsage::cache_read),
      required("cacheWrite", &TokenUsage::cache_write), required("output", &TokenUsage::output),
      required("context", &TokenUsage::context));
};

template <>
struct RecordInfo<EditLines> {
  static constexpr std::string_view name = "EditLines";
  static constexpr auto fields =
      std::make_tuple(required("added", &EditLines::added), required("removed", &EditLines::removed));
};

template <>
struct RecordInfo<PlanStep> {
  static constexpr std::string_view name = "PlanStep";
  static constexpr auto fields = std::make_tuple(required("text", &PlanStep::text), required("status", &PlanStep::status));
};

template <>
struct RecordInfo<SubAgent> {
  static constexpr std::string_view name = "SubAgent";
  static constexpr auto fields =
      std::make_tuple(required("kind", &SubAgent::kind), required("description", &SubAgent::description),
                      field("model", &SubAgent::model), field("prompt", &SubAgent::prompt));
};

template <>
struct RecordInfo<ToolCall> {
  static constexpr std::string_view name = "ToolCall";
  static constexpr auto fields = std::make_tuple(
      required("id", &ToolCall::id), required("name", &ToolCall::name), required("summary", &ToolCall::summary),
      required("status", &ToolCall::status), field("subagent", &ToolCall::subagent), field("parent", &ToolCall::parent),
      field("startedAt", &ToolCall::started_at), field("endedAt", &ToolCall::ended_at),
      skip_none("output", &ToolCall::output), skip_none("childThreadId", &ToolCall::child_thread_id),
      skip_none("lines", &ToolCall::lines));
};

// The position and size of a slice are not fields here, and a slice's own text is empty, so this
// table can't write one correctly by itself. RecordInfo<Message>::write_parts handles slices for
// that reason.
template <>
struct RecordInfo<TextPart> {
  static constexpr std::string_view name = "Text";
  static constexpr auto fields = std::make_tuple(required("text", &TextPart::text));
};
template <>
struct RecordInfo<ThinkingPart> {
  static constexpr std::string_view name = "Thinking";
  static constexpr auto fields =
      std::make_tuple(required("text", &ThinkingPart::text), required("startedAt", &ThinkingPart::started_at),
                      field("endedAt", &ThinkingPart::ended_at));
};
template <>
struct RecordInfo<ToolPart> {
  static constexpr std::string_view name = "Tool";
  static constexpr auto fields = std::make_tuple(required("id", &ToolPart::id));
};
template <>
struct RecordInfo<PlanPart> {
  static constexpr std::string_view name = "Plan";
  static constexpr auto fields = std::make_tuple(required("text", &PlanPart::text));
};
template <>
struct RecordInfo<ApprovalPart> {
  static constexpr std::string_view name = "Approval";
  static constexpr auto fields = std::make_tuple(required("id", &ApprovalPart::id));
};
template <>
struct RecordInfo<CompactionPart> {
  static constexpr std::string_view name = "Compaction";
  static constexpr auto fields = std::make_tuple(skip_none("summary", &CompactionPart::summary));
};
// The tags are positional: write_parts takes tags[0] for a text part, so "text" has to stay first.
template <>
struct UnionInfo<MessagePart> {
  static constexpr std::string_view name = "Part";
  static constexpr std::string_view tag_key = "type";
  static constexpr std::array<std::string_view, 6> tags{"text", "thinking", "tool", "plan", "approval", "compaction"};
};

template <>
struct RecordInfo<QuestionOption> {
  static constexpr std::string_view name = "QuestionOption";
  static constexpr auto fields =
      std::make_tuple(required("label", &QuestionOption::label), required("description", &QuestionOption::description));
};

template <>
struct RecordInfo<Question> {
  static constexpr std::string_view name = "Question";
  static constexpr auto fields =
      std::make_tuple(required("id", &Question::id), required("header", &Question::header),
                      required("question", &Question::question), required("options", &Question::options),
                      required("multiSelect", &Question::multi_select));
};

// The key is "auto", but that word is reserved in C++, hence the member's trailing underscore.
template <>
struct RecordInfo<Approval> {
  static constexpr std::string_view name = "Approval";
  static constexpr auto fields = std::make_tuple(
      required("id", &Approval::id), required("title", &Approval::title), required("detail", &Approval::detail),
      required("status", &Approval::status), skip_empty("questions", &Approval::questions),
      skip_empty("answers", &Approval::answers), skip_none("kind", &Approval::kind),
      skip_empty("suggestions", &Approval::suggestions), skip_none("rule", &Approval::rule),
      skip_false("auto", &Approval::auto_), skip_none("secret", &Approval::secret));
};

template <>
struct RecordInfo<BackgroundTask> {
  static constexpr std::string_view name = "BackgroundTask";
  static constexpr auto fields = std::make_tuple(
      field("toolId", &BackgroundTask::tool_id), field("taskId", &BackgroundTask::task_id),
      field("runId", &BackgroundTask::run_id), field("kind", &BackgroundTask::kind),
      field("description", &BackgroundTask::description), field("status", &BackgroundTask::status),
      field("startedAt", &BackgroundTask::started_at), field("summary", &BackgroundTask::summary),
      field("output", &BackgroundTask::output));
};

template <>
struct RecordInfo<TurnTrees> {
  static constexpr std::string_view name = "TurnTrees";
  static constexpr auto fields =
      std::make_tuple(required("before", &TurnTrees::before), required("after", &TurnTrees::after));
};

template <>
struct RecordInfo<CheckFailure> {
  static constexpr std::string_view name = "CheckFailure";
  static constexpr auto fields =
      std::make_tuple(required("name", &CheckFailure::name), field("detail", &CheckFailure::detail));
};

template <>
struct RecordInfo<TurnChecks> {
  static constexpr std::string_view name = "TurnChecks";
  static constexpr auto fields = std::make_tuple(
      required("status", &TurnChecks::status), skip_none("command", &TurnChecks::command),
      field("durationMs", &TurnChecks::duration_ms), skip_none("tests", &TurnChecks::tests),
      field("failures", &TurnChecks::failures), skip_none("output", &TurnChecks::output),
      skip_none("note", &TurnChecks::note), field("enabled", &TurnChecks::enabled), required("at", &TurnChecks::at));
};

template <>
struct RecordInfo<Message> {
  static constexpr std::string_view name = "Message";
  // The tuple gives the JSON keys, the order in which write emits them, and the members that
  // operator== compares. A member added to Message without an entry here is neither written nor
  // compared.
  static constexpr auto fields = std::make_tuple(
      required("id", &Message::id), required("role", &Message::role), required("text", &Message::text),
      required("createdAt", &Message::created_at), required("status", &Message::status),
      field("tools", &Message::tools), field("plan", &Message::plan), field("files", &Message::files),
      field("error", &Message::error), field("approvals", &Message::approvals),
      field("attachments", &Message::attachments), field("steer", &Message::steer), field("queued", &Message::queued),
      field("background", &Message::background_tasks), field("cutOff", &Message::cut_off),
      field("refusal", &Message::refusal), field("parts", &Message::parts), field("finishedAt", &Message::finished_at),
      field("usage", &Message::usage), field("turn", &Message::turn), skip_none("checks", &Message::checks));

  // As the fields say, but a text part that is a slice is written with the text it refers to.
  static void write(Sink& s, const Message& m) {
    s.begin_object();
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            // Decided before the key goes out, because a key without a value would not be valid
            // JSON.
            if (left_out(m.*(fd.member), fd.write)) return;
            s.key(fd.key);
            write_member(s, m, fd);
          };
          (one(f), ...);
        },
        fields);
    s.end_object();
  }

  // The value of one field as `write` writes it (also for the table form, base/table.h).
  template <class F>
  static void write_member(Sink& s, const Message& m, const F& fd) {
    // The branch is chosen by the member's type, not its key, and write_parts reads m.parts
    // whatever fd refers to. A second member of this vector type would therefore be written with
    // the contents of parts.
    if constexpr (std::is_same_v<std::decay_t<decltype(m.*(fd.member))>, std::vector<MessagePart>>) write_parts(s, m);
    else write_value(s, m.*(fd.member));
  }

  // Text parts are read with strings of their own, as the table knows nothing else. Sharing them
  // afterwards gives a message that was read the same compact form as one built from events.
  static void after_read(Message& m) { share_text(m); }

  static void write_parts(Sink& s, const Message& m) {
    s.begin_array();
    for (const auto& part : m.parts) {
      const auto* text = std::get_if<TextPart>(&part);
      // With the message text "Hello world", a slice at 6 of size 5 is written as
      // {"type":"text","text":"world"}, so a reader can't tell it from a part that owns its text.
      // This hand-written form must stay equal to what the union writer gives in the other branch.
      if (text && text->is_slice()) {
        // The form the union writer gives a text part: its tag, then its text.
        s.begin_object();
        s.key(UnionInfo<MessagePart>::tag_key);
        s.string(UnionInfo<MessagePart>::tags[0]);
        s.key("text");
        s.string(part_text(m, *text));
        s.end_object();
      } else {
        write_value(s, part);
      }
    }
    s.end_array();
  }
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::threads::messages::Attachment);
QUORBELIN_RECORD_DEF(quorbelin::threads::messages::Refusal);
QUORBELIN_RECORD_DEF(quorbelin::threads::messages::TokenUsage);
QUORBELIN_RECORD_DEF(quorbelin::threads::messages::EditLines);
QUORBELIN_RECORD_DEF(quorbelin::threads::messages::PlanStep);
QUORBELIN_RECORD_DEF(quorbelin::threads::messages::SubAgent);
QUORBELIN_RECORD_DEF(quorbelin::threads::messages::ToolCall);
QUORBELIN_RECORD_DEF(quorbelin::threads::messages::MessagePart);
QUORBELIN_RECORD_DEF(quorbelin::threads::messages::QuestionOption);
QUORBELIN_RECORD_DEF(quorbelin::threads::messages::Question);
QUORBELIN_RECORD_DEF(quorbelin::threads::messages::Approval);
QUORBELIN_RECORD_DEF(quorbelin::threads::messages::BackgroundTask);
QUORBELIN_RECORD_DEF(quorbelin::threads::messages::TurnTrees);
QUORBELIN_RECORD_DEF(quorbelin::threads::messages::CheckFailure);
QUORBELIN_RECORD_DEF(quorbelin::threads::messages::TurnChecks);
QUORBELIN_RECORD_DEF(quorbelin::threads::messages::Message);

namespace quorbelin::threads::messages {
namespace {

// Searches from the front, so the first of several equal ids wins. The return type follows the
// constness of the list. The pointer leads into the list itself and should not be kept while items
// are added to it.
template <class List>
auto find_by_id(List& list, std::string_view id) -> decltype(&list.front()) {
  for (auto& item : list)
    if (item.id == id) return &item;
  return nullptr;
}

// Searches from the back, which finds recent messages quickly and picks the last of several equal
// ids. The result is the address of the Cow slot, not of the message inside, because
// replace_message and remove_message work on the slot.
template <class List>
auto find_newest(List& messages, std::string_view id) -> decltype(&messages.front()) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if ((*it)->id == id) return &*it;
  return nullptr;
}

}  // namespace

Cow<Message>* find_message(Messages& messages, std::string_view id) { return find_newest(messages, id); }

const Cow<Message>* find_message(const Messages& messages, std::string_view id) { return find_newest(messages, id); }

// An id already in the list is refused and the list is left as it was; the message passed in is
// then dropped.
bool add_message(Messages& messages, Message message) {
  if (find_message(messages, message.id)) return false;
  messages.emplace_back(std::move(message));
  return true;
}

// The new message takes the old one's place, so the order of the list stays the same. An unknown
// id changes nothing, and the message is not added instead.
bool replace_message(Messages& messages, Message message) {
  Cow<Message>* slot = find_message(messages, message.id);
  if (!slot) return false;
  *slot = Cow<Message>(std::move(message));
  return true;
}

bool remove_message(Messages& messages, std::string_view id) {
  Cow<Message>* slot = find_message(messages, id);
  if (!slot) return false;
  // Erasing needs an iterator, but the search gives a pointer. Its distance from data() is the
  // index from the front, even though the search ran from the back: a slot two places after data()
  // is erased at begin() + 2.
  messages.erase(messages.begin() + (slot - messages.data()));
  return true;
}

bool Message::operator==(const Message& o) const {
  // Field by field as the record lists them, so that no field is left out of the comparison; text
  // parts compare by their text.
  auto same = [&](const auto& fd) {
    const auto& mine = this->*(fd.member);
    if constexpr (std::is_same_v<std::decay_t<decltype(mine)>, std::vector<MessagePart>>) {
      if (parts.size() != o.parts.size()) return false;
      for (size_t i = 0; i < parts.size(); ++i) {
        const auto* a = std::get_if<TextPart>(&parts[i]);
        const auto* b = std::get_if<TextPart>(&o.parts[i]);
        // Two text parts are equal when they read the same, so a slice equals a part that owns the
        // same text. If just one of them is a text part, or neither is, the ordinary comparison of
        // the variants decides.
        if (a && b ? part_text(*this, *a) != part_text(o, *b) : parts[i] != o.parts[i]) return false;
      }
      return true;
    } else {
      return mine == o.*(fd.member);
    }
  };
  // The fold stops at the first field that differs. The id comes first in the table, so different
  // messages are usually told apart without reaching their text or parts.
  return std::apply([&](const auto&... f) { return (same(f) && ...); }, json::RecordInfo<Message>::fields);
}

// The view points into the message's text or the part's own string, so it is valid only until
// either changes. Copy it before editing the message, as owned_parts does.
std::string_view part_text(const Message& message, const TextPart& part) {
  if (!part.is_slice()) return part.text;
  // A slice past the end of the text (the text set anew under it) reads as what is left of it.
  std::string_view text = message.text;
  // substr throws when its start lies past the end, so that case is answered here. With "abcd", a
  // slice at 2 of size 5 reads "cd", and one at 4 or later reads as empty.
  if (part.slice_at >= text.size()) return {};
  return text.substr(part.slice_at, part.slice_size);
}

// Works on a copy: slices become parts with their own strings, other parts are copied as they are,
// and the message itself keeps its slices.
std::vector<MessagePart> owned_parts(const Message& message) {
  std::vector<MessagePart> parts = message.parts;
  for (auto& part : parts)
    if (auto* text = std::get_if<TextPart>(&part); text && text->is_slice())
      *text = TextPart{std::string(part_text(message, *text))};
  return parts;
}

// Gives the same array that write puts under "parts", slices resolved, without the rest of the
// message.
std::string parts_json(const Message& message) {
  std::string out;
  json::TextSink sink(out);
  json::RecordInfo<Message>::write_parts(sink, message);
  return out;
}

void set_text(Message& message, std::string text) {
  // Must come before the text is replaced, since slices are read through the old text. With
  // "Hello" and a slice at 0 of size 5, setting "Goodbye" first would turn that part into "Goodb".
  message.parts = owned_parts(message);
  message.text = std::move(text);
}

// Replaces strings that repeat a stretch of the message text with slices of it, so the text is
// held once. What part_text returns for each part stays the same. One existing slice is enough to
// end the work early, before anything is changed.
void share_text(Message& message) {
  const std::string_view text = message.text;
  size_t total = 0;
  for (const auto& part : message.parts)
    if (const auto* t = std::get_if<TextPart>(&part)) {
      if (t->is_slice()) return;  // shares the text already
      total += t->text.size();
    }
  // The size has to be taken before the swap, which leaves the part's own string empty.
  auto to_slice = [](TextPart& t, size_t at) {
    t.slice_at = at;
    t.slice_size = t.text.size();
    std::string().swap(t.text);  // assigning an empty string would keep the buffer
  };

  // The events build a reply's text parts at the end of its text, one after the other (the text
  // may begin with what was there before the reply streamed). Such parts become the slices the
  // events would have made.
  if (total <= text.size()) {
    // The parts are assumed to fill the end of the text. For "Hi. One two" with parts "One " and
    // "two", total is 7 and the text has 11 characters, so matching starts at 4, goes on at 8 and
    // ends at 11.
    size_t at = text.size() - total;
    bool tiles = true;
    for (const auto& part : message.parts)
      if (const auto* t = std::get_if<TextPart>(&part)) {
        if (text.substr(at, t->text.size()) != t->text) {
          tiles = false;
          break;
        }
        at += t->text.size();
      }
    // Parts are converted in a second pass, after each has matched. Converting during the check
    // would leave some parts changed when a later one fails, and the search below would then see
    // emptied strings.
    if (tiles) {
      at = text.size() - total;
      for (auto& part : message.parts)
        if (auto* t = std::get_if<TextPart>(&part)) {
          // Read first, because to_slice empties the string and its size would then be 0, leaving
          // the next part at the wrong position.
          size_t size = t->text.size();
          to_slice(*t, at);
          at += size;
        }
      return;
    }
  }
  // Otherwise each part found in the text after the one before it shares it; the rest keep theirs.
  size_t at = 0;
  // Moving the search start past each match keeps the slices in order and free of overlap. In "one
  // two three" with parts "one" and "three", the first is found at 0, the search goes on from 3,
  // and the second is found at 8. A part that isn't found leaves the start where it was.
  for (auto& part : message.parts) {
    auto* t = std::get_if<TextPart>(&part);
    if (!t) continue;
    size_t found = text.find(t->text, at);
    if (found == std::string_view::npos) continue;
    size_t size = t->text.size();
    to_slice(*t, found);
    at = found + size;
  }
}

// Looks at the last part alone, so it has to run before a new part is added; afterwards the
// thinking part would no longer be last and would stay open. A part that already has an end keeps
// it.
void close_thinking(Message& message, uint64_t now) {
  if (message.parts.empty()) return;
  auto* thinking = std::get_if<ThinkingPart>(&message.parts.back());
  if (thinking && !thinking->ended_at) thinking->ended_at = now;
}

void append_text(Message& message, std::string_view text, uint64_t now) {
  // Taken before the append: this is where the new text begins, and thus where a new slice starts
  // or where the last slice must end to be extended. With "Hello" held as a slice at 0 of size 5,
  // appending " you" finds 0 + 5 equal to 5 and grows the slice to 9.
  const size_t end = message.text.size();
  message.text.append(text);
  close_thinking(message, now);
  if (!message.parts.empty())
    if (auto* last = std::get_if<TextPart>(&message.parts.back())) {
      if (!last->is_slice()) {
        last->text.append(text);
      } else if (last->slice_at + last->slice_size == end) {
        last->slice_size += text.size();
      } else {
        // Not the stretch just before the new text (the message text was set anew): the part
        // takes its own text rather than a slice that would cover text that is not its own.
        std::string own(part_text(message, *last));
        own.append(text);
        *last = TextPart{std::move(own)};
      }
      return;
    }
  // Reached when there are no parts yet or the last one is not text, for example a tool. The part
  // covers just the new stretch, so text before and after a tool stays in separate parts.
  message.parts.emplace_back(TextPart{.slice_at = end, .slice_size = text.size()});
}

namespace {

// These are the kinds that take_back_content discards when they were added after the mark.
bool streamed(const MessagePart& part) {
  return std::holds_alternative<TextPart>(part) || std::holds_alternative<ThinkingPart>(part);
}

}  // namespace

// Remembers how far the content has come, as three sizes and without copying text. The last part's
// length is needed besides the count, because later text may extend that part without adding a new
// one. For kinds other than text and thinking it stays 0.
ContentMark content_mark(const Message& message) {
  ContentMark mark{message.text.size(), message.parts.size(), 0};
  if (!message.parts.empty()) {
    if (const auto* text = std::get_if<TextPart>(&message.parts.back()))
      mark.last_part = text->is_slice() ? text->slice_size : text->text.size();
    else if (const auto* thinking = std::get_if<ThinkingPart>(&message.parts.back()))
      mark.last_part = thinking->text.size();
  }
  return mark;
}

// Returns streamed content to a mark made earlier on the same message. Say the mark was made at
// "Hello" with one part, and " you", a tool and more text followed: the text goes back to "Hello",
// the first part to size 5, the tool stays, and the later text part goes.
void take_back_content(Message& message, const ContentMark& mark) {
  if (message.text.size() > mark.text) message.text.resize(mark.text);
  size_t kept = std::min(mark.parts, message.parts.size());
  std::vector<MessagePart> parts(std::make_move_iterator(message.parts.begin()),
                                 std::make_move_iterator(message.parts.begin() + static_cast<ptrdiff_t>(kept)));
  // Tools, approvals, plans and compactions added since the mark are kept, in their order, behind
  // the marked parts.
  for (size_t i = kept; i < message.parts.size(); ++i)
    if (!streamed(message.parts[i])) parts.push_back(std::move(message.parts[i]));
  // If fewer parts remain than were marked, the last kept one is not the part whose length was
  // measured, so it must not be cut. The check for zero guards the index kept - 1.
  if (kept == mark.parts && kept > 0) {
    MessagePart& last = parts[kept - 1];
    if (auto* text = std::get_if<TextPart>(&last)) {
      if (text->is_slice())
        text->slice_size = std::min(text->slice_size, mark.last_part);
      else if (text->text.size() > mark.last_part)
        text->text.resize(mark.last_part);
    } else if (auto* thinking = std::get_if<ThinkingPart>(&last); thinking && thinking->text.size() > mark.last_part) {
      thinking->text.resize(mark.last_part);
    }
  }
  message.parts = std::move(parts);
}

// Text joins the last part while that is an open thinking part, whose times are then left alone.
// Otherwise a new part starts, at now if no start is given. A part given an end is closed from the
// outset, so the next call starts another.
void add_thinking(Message& message, std::string_view text, std::optional<uint64_t> started_at,
                  std::optional<uint64_t> ended_at, uint64_t now) {
  if (!message.parts.empty())
    if (auto* last = std::get_if<ThinkingPart>(&message.parts.back()); last && !last->ended_at) {
      last->text.append(text);
      return;
    }
  message.parts.emplace_back(ThinkingPart{std::string(text), started_at.value_or(now), ended_at});
}

void add_tool_part(Message& message, std::string tool_id, uint64_t now) {
  close_thinking(message, now);
  message.parts.emplace_back(ToolPart{std::move(tool_id)});
}

void start_tool(Message& message, ToolCall call, uint64_t now) {
  // Copies the id into the part before the call is moved into the list; in the other order the id
  // would be read from a moved-from call. The part marks the place in the reply, and the call's
  // state lives in message.tools under that id.
  add_tool_part(message, call.id, now);
  message.tools.push_back(std::move(call));
}

// The output is replaced even when none is given. An unknown id returns false and changes nothing.
bool finish_tool(Message& message, std::string_view tool_id, bool is_error, std::optional<std::string> output,
                 uint64_t now) {
  ToolCall* call = find_by_id(message.tools, tool_id);
  if (!call) return false;
  call->output = std::move(output);
  call->ended_at = now;
  call->status = is_error ? StepStatus::Error : StepStatus::Done;
  return true;
}

void add_approval(Message& message, Approval approval, uint64_t now) {
  close_thinking(message, now);
  // The approval's id is copied here while the approval is still whole, as the next line moves it
  // away.
  message.parts.emplace_back(ApprovalPart{approval.id});
  message.approvals.push_back(std::move(approval));
}

bool resolve_approval(Message& message, std::string_view approval_id, bool allowed, Answers answers,
                      std::optional<RuleRef> rule, bool auto_) {
  Approval* approval = find_by_id(message.approvals, approval_id);
  if (!approval) return false;
  approval->status = allowed ? ApprovalStatus::Allowed : ApprovalStatus::Denied;
  approval->answers = std::move(answers);
  approval->rule = std::move(rule);
  approval->auto_ = auto_;
  return true;
}

bool resolve_secret(Message& message, std::string_view approval_id, SecretStatus status) {
  Approval* approval = find_by_id(message.approvals, approval_id);
  if (!approval) return false;
  // Saved is the one status that counts as allowed; any other denies the approval. This is set
  // even when the approval carries no secret.
  approval->status = status == SecretStatus::Saved ? ApprovalStatus::Allowed : ApprovalStatus::Denied;
  if (approval->secret) approval->secret->status = status;
  return true;
}

// The proposed text becomes a part in the flow of the reply. It is separate from message.plan, the
// list of steps that update_plan replaces as a whole.
void propose_plan(Message& message, std::string text, uint64_t now) {
  close_thinking(message, now);
  message.parts.emplace_back(PlanPart{std::move(text)});
}

void update_plan(Message& message, std::vector<PlanStep> steps) { message.plan = std::move(steps); }

void start_compaction(Message& message, uint64_t now) {
  close_thinking(message, now);
  // A second start directly after a compaction part adds nothing, so repeated start events show as
  // one.
  if (!message.parts.empty() && std::holds_alternative<CompactionPart>(message.parts.back())) return;
  message.parts.emplace_back(CompactionPart{});
}

// Other parts may have followed the compaction, so the newest one is searched for from the back.
// Without any, the summary is dropped and the result is false.
bool end_compaction(Message& message, std::optional<std::string> summary) {
  for (auto it = message.parts.rbegin(); it != message.parts.rend(); ++it) {
    if (auto* compaction = std::get_if<CompactionPart>(&*it)) {
      compaction->summary = std::move(summary);
      return true;
    }
  }
  return false;
}

// Keeps each path once, in the order of first touch. Paths are compared as plain strings, so two
// spellings of the same file are listed separately.
bool touch_file(Message& message, std::string path) {
  if (std::find(message.files.begin(), message.files.end(), path) != message.files.end()) return false;
  message.files.push_back(std::move(path));
  return true;
}

void set_usage(Message& message, TokenUsage usage) { message.usage = usage; }

void cut_off(Message& message) { message.cut_off = true; }

void set_refusal(Message& message, Refusal refusal) { message.refusal = std::move(refusal); }

// A message is not queued and steered at once: setting either flag through these two functions
// clears the other. Taking a message out of the queue leaves steer as it is.
void set_queued(Message& message, bool queued) {
  message.queued = queued;
  if (queued) message.steer = false;
}

void set_steered(Message& message) {
  message.steer = true;
  message.queued = false;
}

// A task with a known tool id replaces the old entry whole, in its place. Nothing is merged, so
// the caller has to pass the full state, including values that haven't changed.
void upsert_background_task(Message& message, BackgroundTask task) {
  for (auto& existing : message.background_tasks) {
    if (existing.tool_id == task.tool_id) {
      existing = std::move(task);
      return;
    }
  }
  message.background_tasks.push_back(std::move(task));
}

void record_turn(Message& message, TurnTrees turn) { message.turn = std::move(turn); }

void record_checks(Message& message, TurnChecks checks) { message.checks = std::move(checks); }

// Leaves nothing in progress once the turn is over: thinking is closed, pending approvals are
// denied and their secrets cancelled. Approvals already decided and tools already finished keep
// their own result and time.
void complete_turn(Message& message, MessageStatus status, std::optional<std::string> error, uint64_t now) {
  message.status = status;
  message.error = std::move(error);
  message.finished_at = now;
  close_thinking(message, now);
  for (auto& approval : message.approvals) {
    if (approval.status != ApprovalStatus::Pending) continue;
    approval.status = ApprovalStatus::Denied;
    if (approval.secret) approval.secret->status = SecretStatus::Cancelled;
  }
  // Tools still running take their outcome from the turn: done if it completed, an error for any
  // other status.
  StepStatus ended = status == MessageStatus::Complete ? StepStatus::Done : StepStatus::Error;
  for (auto& call : message.tools) {
    if (call.status != StepStatus::Running) continue;
    call.status = ended;
    call.ended_at = now;
  }
  // A running step goes back to pending whatever the turn's status, since the end of a turn
  // doesn't show that the step was finished.
  for (auto& step : message.plan)
    if (step.status == StepStatus::Running) step.status = StepStatus::Pending;
}

}  // namespace quorbelin::threads::messages
