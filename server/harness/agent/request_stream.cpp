// One streamed Chat Completions reply, read line by line.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/json_members.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "harness/agent/request_steps.h"
#include "harness/error_text.h"
#include "provider/members.h"
#include "system/sse.h"

namespace quorbelin::harness::agent::request {

namespace {

// A non-empty string member.
const std::string* filled(const Json& object, std::string_view key) {
  const std::string* text = json::text_at(object, key);
  return text && !text->empty() ? text : nullptr;
}

// The position of the call a tool-call piece belongs to; nullopt beyond any sensible reply.
std::optional<size_t> position(const Json& piece, const std::vector<Call>& calls) {
  // A usable "index" decides alone and the id is not looked at; the id rules below serve pieces
  // without one.
  if (auto at = provider::members::whole(json::member(piece, "index"))) {
    // Checked before the cast and before `merge` grows the list, so a huge index never reaches
    // `resize`: 255 passes, 256 gives nullopt.
    if (*at >= kMaxCalls) return std::nullopt;
    return static_cast<size_t>(*at);
  }
  // Services that leave out "index" start a call with a new id and continue it with none.
  if (const std::string* id = json::text_at(piece, "id")) {
    bool known = false;
    for (const Call& call : calls) known = known || call.id == *id;
    // A new id takes the position just past the end, which makes `merge` append one call. With 256
    // calls already held there is no such position.
    if (!known) return calls.size() < kMaxCalls ? std::optional(calls.size()) : std::nullopt;
  }
  // With no calls yet, a piece without an id gets position 0 and `merge` creates that call.
  return calls.empty() ? 0 : calls.size() - 1;
}

// A validating walk over JSON text that keeps only the chunk members a delta needs. It gives up
// (false) on everything it is not sure to read as the engine's parser does: numbers that could be
// out of range, "\u" escapes outside the strings kept, escaped keys, and nesting beyond any chunk.
class ChunkReader {
 public:
  // Only a view is kept, so the text must outlive the reader; the chunk handed back owns its
  // strings.
  explicit ChunkReader(std::string_view text) : s_(text) {}

  std::optional<PlainChunk> read() {
    ws();
    if (!at('{')) return std::nullopt;
    if (!object(Where::Top, 0)) return std::nullopt;
    ws();
    // Anything but whitespace after the closing brace makes the reader give up, since the payload
    // is then not one JSON value.
    if (i_ != s_.size()) return std::nullopt;
    return chunk_;
  }

 private:
  enum class Where { Top, Choices, Choice, Delta, Other };
  // The top object has depth 0, so 32 further levels are read and the next one is refused. This
  // also bounds the recursion through `value`, `object` and `array`.
  static constexpr int kDeepest = 32;

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // A string; `raw` is its text between the quotes, `escaped` whether it holds a backslash.
  bool string(std::string_view& raw, bool& escaped, bool unicode_escapes) {
    // The caller has already seen the opening quote at `i_`, so it is stepped over unchecked.
    size_t start = ++i_;
    escaped = false;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        raw = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        // Steps onto the escaped character, and the increment at the loop's end passes it, so that
        // `\"` does not end the string.
        if (++i_ >= s_.size()) return false;
        char e = s_[i_];
        if (e == 'u' && !unicode_escapes) return false;
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't' && e != 'u')
          return false;
      }
      ++i_;
    }
    return false;
  }

  bool number() {
    if (at('-')) ++i_;
    size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    size_t n = i_ - digits;
    // 18 digits fit a signed 64-bit integer (at most 999999999999999999), so range is no question.
    // "0" passes, "01" and a lone "-" do not.
    if (n == 0 || n > 18 || (n > 1 && s_[digits] == '0')) return false;
    return !(at('.') || at('e') || at('E'));
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // A value, kept in `member` when it is one the chunk's reading needs.
  bool value(Where where, int depth, PlainChunk::Member* member) {
    if (member) {
      if (member->present) return false;  // given twice: the parse decides which counts
      // Set before the type is known, so a null or a number also counts as present, just without
      // text, and a second one is still refused.
      member->present = true;
    }
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return object(where, depth + 1);
      case '[':
        return array(where, depth + 1);
      case '"': {
        std::string_view raw;
        bool escaped;
        if (!string(raw, escaped, member != nullptr)) return false;
        if (!member) return true;
        // The usual case: without escapes and with valid UTF-8 the raw bytes already are the text,
        // and one copy is enough.
        if (!escaped && utf8::is_valid(raw)) {
          member->text.emplace(raw);
          return true;
        }
        // The engine's parser unescapes and replaces broken UTF-8, so that the text is the one
        // the parse would give.
        auto parsed = json::parse(s_.substr(raw.data() - s_.data() - 1, raw.size() + 2));
        if (!parsed || !parsed->is_string()) return false;
        member->text.emplace(parsed->get_ref<const std::string&>());
        return true;
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        // Any other character ends here too and fails because no digit is found; that is how the
        // trailing comma in "[1,]" is refused.
        return number();
    }
  }

  bool array(Where where, int depth) {
    if (depth > kDeepest) return false;
    ++i_;
    ws();
    if (at(']')) {
      ++i_;
      return true;
    }
    for (size_t index = 0;; ++index) {
      ws();
      bool first_choice = where == Where::Choices && index == 0;
      // Only an object as the first element counts as a choice. For a number or an array there the
      // flag stays false and `take` ignores the chunk.
      if (first_choice && at('{')) chunk_.choice = true;
      if (!value(first_choice ? Where::Choice : Where::Other, depth, nullptr)) return false;
      ws();
      if (at(',')) {
        ++i_;
        continue;
      }
      if (!at(']')) return false;
      ++i_;
      return true;
    }
  }

  bool object(Where where, int depth) {
    if (depth > kDeepest) return false;
    ++i_;
    ws();
    if (at('}')) {
      ++i_;
      return true;
    }
    for (;;) {
      ws();
      if (!at('"')) return false;
      std::string_view key;
      bool escaped;
      // A key with an escape could spell "error" in another way and slip past the comparisons
      // below, so it is left to the parse.
      if (!string(key, escaped, false) || escaped) return false;
      ws();
      if (!at(':')) return false;
      ++i_;
      ws();
      Where inner = Where::Other;
      PlainChunk::Member* member = nullptr;
      switch (where) {
        case Where::Top:
          // Given up on by key alone, even when the value is null; `Stream::line` then looks at
          // the type on the parsed chunk.
          if (key == "error" || key == "usage") return false;
          if (key == "choices") {
            if (seen_choices_++) return false;
            inner = Where::Choices;
          }
          break;
        case Where::Choice:
          if (key == "finish_reason") member = &chunk_.finish_reason;
          if (key == "delta") {
            if (seen_delta_++) return false;
            inner = Where::Delta;
          }
          break;
        case Where::Delta:
          // `take` knows nothing of tool calls, so a delta that has them must go through the parse
          // to reach `merge`.
          if (key == "tool_calls") return false;
          if (key == "reasoning_content") member = &chunk_.reasoning_content;
          if (key == "reasoning") member = &chunk_.reasoning;
          if (key == "content") member = &chunk_.content;
          break;
        default:
          break;
      }
      if (!value(inner, depth, member)) return false;
      ws();
      if (at(',')) {
        ++i_;
        continue;
      }
      if (!at('}')) return false;
      ++i_;
      return true;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  PlainChunk chunk_;
  int seen_choices_ = 0;
  int seen_delta_ = 0;
};

}  // namespace

std::optional<PlainChunk> plain_chunk(std::string_view payload) { return ChunkReader(payload).read(); }

// A `delta` callback, when set, gets the two strings directly and no JSON object is built;
// otherwise the same two go out as one event.
void Emit::text(std::string_view type, std::string_view text) const {
  if (delta) return delta(type, text);
  Json value = Json::object();
  value["delta"] = text;
  value["type"] = type;
  event(value);
}

// `emit` is held by reference and must outlive the stream, while the provider name is copied.
Stream::Stream(std::string_view provider, bool quiet, const Emit& emit)
    : provider_(provider), quiet_(quiet), emit_(emit) {}

bool Stream::merge(const Json& piece) {
  auto at = position(piece, reply_.calls);
  if (!at) {
    failure_ = fmt::format("{} sent more than {} tool calls in one reply", provider_, kMaxCalls);
    return false;
  }
  // A position past the end fills the gap with empty calls: index 2 on an empty list makes three.
  // `finish` drops those that never get a name. The reference below is taken after the resize,
  // which may move the elements.
  if (*at >= reply_.calls.size()) reply_.calls.resize(*at + 1);
  Call& call = reply_.calls[*at];
  // An id is replaced whole, whereas name and arguments are appended, since they may arrive split
  // over several pieces.
  if (const std::string* id = filled(piece, "id")) call.id = *id;
  const Json& function = json::member(piece, "function");
  if (const std::string* name = json::text_at(function, "name")) call.name += *name;
  if (const std::string* arguments = json::text_at(function, "arguments")) call.arguments += *arguments;
  return true;
}

Stream::Step Stream::line(std::string_view line) {
  auto data = system::sse::data(line);
  if (!data) return Step::More;
  std::string_view payload = *data;
  if (payload == "[DONE]") return Step::Done;
  // Nothing is lost by returning here: `plain_chunk` gives no answer for a chunk with an error,
  // usage or tool calls.
  if (auto plain = plain_chunk(payload)) {
    take(*plain);
    return Step::More;
  }
  auto parsed = json::parse(payload);
  // A payload that is no JSON is skipped and does not fail the attempt.
  if (!parsed) return Step::More;
  const Json& chunk = *parsed;

  if (const Json& error = json::member(chunk, "error"); !error.is_null()) {
    failure_ = error_text(0, chunk, payload);
    return Step::Failed;
  }
  // Read before the check on choices, because usage may come in a chunk whose choices are empty. A
  // null usage is no object and leaves the earlier one in place.
  if (const Json& usage = json::member(chunk, "usage"); usage.is_object()) usage_ = usage;
  const Json& choices = json::member(chunk, "choices");
  if (!choices.is_array() || choices.empty()) return Step::More;
  const Json& choice = choices.front();
  const Json& delta = json::member(choice, "delta");
  auto text_of = [](const Json& object, std::string_view key) {
    PlainChunk::Member member;
    if (const std::string* text = json::text_at(object, key)) member.text = *text;
    return member;
  };
  // `take` reads only `text`, so `present` is left unset here. Text and reasoning go out before
  // the chunk's tool calls are merged, even if a merge then fails.
  take({.choice = true,
        .finish_reason = text_of(choice, "finish_reason"),
        .reasoning_content = text_of(delta, "reasoning_content"),
        .reasoning = text_of(delta, "reasoning"),
        .content = text_of(delta, "content")});
  if (const Json& calls = json::member(delta, "tool_calls"); calls.is_array())
    for (const Json& piece : calls)
      if (!merge(piece)) return Step::Failed;
  return Step::More;
}

void Stream::take(const PlainChunk& chunk) {
  if (!chunk.choice) return;
  auto nonempty = [](const PlainChunk::Member& member) {
    return member.text && !member.text->empty() ? &*member.text : nullptr;
  };
  // An absent text compares unequal to "length", so a null finish_reason changes nothing.
  if (chunk.finish_reason.text == "length") reply_.truncated = true;
  // Only one of the two members is used per chunk, so a service that sends the same reasoning
  // under both names does not have it doubled. The flag is set only by a non-empty
  // "reasoning_content".
  const std::string* reasoning = nonempty(chunk.reasoning_content);
  if (reasoning)
    reply_.reasoning_content = true;
  else
    reasoning = nonempty(chunk.reasoning);
  if (reasoning) {
    reply_.reasoning += *reasoning;
    if (!quiet_) emit_.text("api.reasoning", *reasoning);
  }
  if (const std::string* text = nonempty(chunk.content)) {
    reply_.text += *text;
    if (!quiet_) emit_.text("api.text", *text);
  }
}

// Moves the collected reply out, so it is to be called once, after the last line; `reply()` and
// `received()` tell nothing useful afterwards.
Reply Stream::finish(const Waits& waits) {
  Reply reply = std::move(reply_);
  // Waiting until the end means that one report goes out however many usage objects came. `quiet_`
  // is not asked here.
  if (!usage_.is_null()) reply.tokens = emit_usage(usage_, emit_, waits);
  std::vector<Call> named;
  for (Call& call : reply.calls) {
    if (call.name.empty()) continue;
    if (call.id.empty()) {
      // `waits.uuid`, when set, replaces the random source, which lets a caller fix the ids.
      // Without its four dashes a 36-character UUID leaves 32 hex digits.
      std::string id = waits.uuid ? waits.uuid() : uuid::v4();
      std::erase(id, '-');
      call.id = "call_" + id;
    }
    named.push_back(std::move(call));
  }
  reply.calls = std::move(named);
  return reply;
}

}  // namespace quorbelin::harness::agent::request
