/*
 * Builds the replies of a fake model server for three wire forms: Messages, Responses and Chat. A
 * script text is parsed into rules and one queue of replies for each form; a request is then
 * matched against the rules first and, failing that, takes the next reply of its own queue. The
 * chosen Reply is neutral data, turned into JSON only at the end, either as one whole body or as a
 * list of timed stream pieces. Both forms draw on the same id, stop reason and text helpers, so a
 * reply reads the same streamed or whole when it gets the same serial number. Bad script input
 * comes back as an error text that says where the problem is.
 */
#include "fake/reply.h"

#include <fmt/format.h>
#include <strings.h>
#include <time.h>

#include <algorithm>

namespace quorbelin::fake_model {
namespace {

// Lookups hand this out by reference when nothing is found, so it must outlive them; a null made
// inside the function would leave the caller with a dangling reference.
const Json kNull;

// A member of an object, or null.
const Json& at(const Json& object, std::string_view key) {
  // The check for an object lets lookups be chained on any value: a member of a string, a list or
  // null is simply null. The result points into the argument, so the argument has to live as long
  // as the result is used.
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// A value of another type gives the same empty text as a missing one, so an id sent as a number
// reads as no id at all.
std::string str(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// The text of a tool output: a string, or the text parts of a list joined.
std::string output_text(const Json& output) {
  if (output.is_string()) return output.get<std::string>();
  std::string text;
  // A list such as ["a", {"text": "b"}, {"type": "image"}] gives "ab": a part without a text adds
  // nothing, and no separator is put between parts. Output that is neither a string nor a list
  // gives an empty text.
  if (output.is_array())
    for (const auto& part : output) {
      if (part.is_string()) text += part.get<std::string>();
      else text += str(at(part, "text"));
    }
  return text;
}

}  // namespace

std::string_view api_name(Api api) {
  // These names are also the keys of the queues in a script file and the accepted values of a
  // rule's "api", so changing one changes the script format too.
  switch (api) {
    case Api::Messages: return "messages";
    case Api::Responses: return "responses";
    case Api::Chat: return "chat";
  }
  return "";
}

std::optional<Api> api_named(std::string_view name) {
  // Searching through api_name keeps the two directions in step without a second table. The
  // comparison is exact, so "Chat" is not found.
  for (Api api : kApis)
    if (api_name(api) == name) return api;
  return std::nullopt;
}

// The comparison is exact, so a query string has to be cut off beforehand, as Request::path does:
// "/v1/messages?x=1" would give no API here.
std::optional<Api> api_at(std::string_view path) {
  if (path == "/v1/messages") return Api::Messages;
  if (path == "/v1/responses") return Api::Responses;
  if (path == "/v1/chat/completions") return Api::Chat;
  return std::nullopt;
}

Reply Reply::say(std::initializer_list<std::string> pieces) {
  Reply reply;
  reply.text = pieces;
  return reply;
}

Reply Reply::call(ToolCall call) {
  Reply reply;
  reply.tool_calls.push_back(std::move(call));
  return reply;
}

Reply Reply::error(int status, std::string message, std::optional<RetryAfter> retry_after) {
  Reply reply;
  reply.status = status;
  reply.error_message = std::move(message);
  reply.retry_after = std::move(retry_after);
  return reply;
}

// The builders of stream pieces and whole bodies further down read neither the status nor this
// body, so setting them does not change what those functions return.
Reply Reply::raw(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// Once there is at least one raw line, stream_pieces sends the lines in place of generated events
// and ignores text, thinking and tool calls. An empty list leaves the reply an ordinary one.
Reply Reply::lines(std::vector<Line> lines, std::string line_end) {
  Reply reply;
  reply.raw_lines = std::move(lines);
  reply.line_end = std::move(line_end);
  return reply;
}

// Each word after the first carries its leading space, so the pieces join into plain prose: a
// count of 3 gives "w1", " w2", " w3", together "w1 w2 w3". A count of 0 leaves the text empty,
// and an empty text produces no text block or item.
Reply Reply::words(size_t count) {
  Reply reply;
  reply.text.reserve(count);
  for (size_t i = 1; i <= count; ++i) reply.text.push_back(i == 1 ? "w1" : fmt::format(" w{}", i));
  return reply;
}

// The value is kept as header text, so a number of seconds and a date end up in the same field and
// need no telling apart later.
RetryAfter::RetryAfter(int64_t seconds) : value(std::to_string(seconds)) {}

RetryAfter::RetryAfter(std::chrono::system_clock::time_point at) : value(http_date(at)) {}

std::string http_date(std::chrono::system_clock::time_point at) {
  // Written by hand rather than with strftime, whose day and month names follow the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Everything below a second is lost here, which suits the format since it has no place for
  // fractions.
  time_t seconds = std::chrono::system_clock::to_time_t(at);
  struct tm t {};
  // Breaks the time down in UTC, which the literal "GMT" relies on, and writes into the local
  // struct rather than a shared one. Weekday and month count from 0 and index the tables directly,
  // while the year counts from 1900. Time 0 has weekday 4, month 0 and year 70, giving "Thu, 01
  // Jan 1970 00:00:00 GMT".
  gmtime_r(&seconds, &t);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[t.tm_wday], t.tm_mday, kMonths[t.tm_mon],
                     t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

// ---- requests ----

std::string Request::path() const { return target.substr(0, target.find('?')); }

// When a header is repeated the first one wins. A header that is present but empty gives an empty
// string, which is different from no value.
std::optional<std::string> Request::header(std::string_view name) const {
  auto values = header_values(name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

// Names are compared without regard to case, and repeated headers are kept in the order of the
// request. The sizes have to be compared first: strncasecmp looks only at the first name.size()
// characters, so "Accept-Language" would otherwise match "Accept".
std::vector<std::string> Request::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers)
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) values.push_back(value);
  return values;
}

// Only the JSON value true counts. A missing member is null and compares unequal, as do 1 and
// "true".
bool Request::streamed() const { return at(body, "stream") == true; }

// An empty list counts as having no tools, the same as a missing or malformed member.
bool Request::has_tools() const {
  const Json& tools = at(body, "tools");
  return tools.is_array() && !tools.empty();
}

// Gives pairs of call id and output text in the order of the body. The shape of the body decides
// what is found, not the request's API, so "messages" and "input" are both searched. A result
// without a usable id is still listed, under an empty id.
std::vector<std::pair<std::string, std::string>> Request::tool_results() const {
  std::vector<std::pair<std::string, std::string>> results;
  // Anthropic: user messages whose content holds tool_result blocks.
  // Chat Completions: messages with the role "tool".
  const Json& messages = at(body, "messages");
  if (messages.is_array())
    for (const auto& message : messages) {
      // A message with the role "tool" is itself one result. Skipping the rest keeps the blocks of
      // its content from being looked at a second time as tool_result blocks.
      if (at(message, "role") == "tool") {
        results.emplace_back(str(at(message, "tool_call_id")), output_text(at(message, "content")));
        continue;
      }
      const Json& content = at(message, "content");
      // Content given as a plain string holds no blocks, so there is nothing to collect from it.
      if (!content.is_array()) continue;
      for (const auto& block : content)
        if (at(block, "type") == "tool_result")
          results.emplace_back(str(at(block, "tool_use_id")), output_text(at(block, "content")));
    }
  // Responses: function_call_output items of the input.
  const Json& input = at(body, "input");
  if (input.is_array())
    for (const auto& item : input)
      if (at(item, "type") == "function_call_output")
        results.emplace_back(str(at(item, "call_id")), output_text(at(item, "output")));
  return results;
}

std::optional<std::string> Request::tool_result(std::string_view call_id) const {
  // The list returned by tool_results lives until the loop ends, so binding references to its
  // entries is fine; the output is copied on return. If an id occurs twice, the first output is
  // returned. Each call walks the body anew.
  for (auto& [id, output] : tool_results())
    if (id == call_id) return output;
  return std::nullopt;
}

Json Request::to_json() const {
  // Headers become a list of [name, value] pairs rather than an object, because an object would
  // lose repeated names.
  Json headers_json = Json::array();
  for (const auto& [key, value] : headers) headers_json.push_back(Json::array({key, value}));
  return Json{{"method", method},
              {"target", target},
              {"api", api ? Json(api_name(*api)) : Json()},
              {"unscripted", unscripted},
              {"headers", std::move(headers_json)},
              {"body", body}};
}

// Conditions that are not set are skipped and the set ones must all hold, so a Match without
// conditions accepts every request. A condition on the API also rejects a request whose API is
// unknown.
bool Match::matches(const Request& request) const {
  if (api && request.api != api) return false;
  // Only the presence of a result for this call id matters; a tool that returned an empty text
  // still satisfies the condition.
  if (result_of && !request.tool_result(*result_of)) return false;
  if (has_tools && request.has_tools() != *has_tools) return false;
  // The search runs over the body written as JSON text, so keys can be matched as well as values,
  // and quotes or line breaks inside a value appear in their escaped form. A text to look for has
  // to be written with the same escapes.
  if (contains && json::write(request.body).find(*contains) == std::string::npos) return false;
  return true;
}

// Rules come before queues and are tried in script order, so a broad rule placed early hides the
// later ones. A rule answer leaves the queue untouched. No value means that neither a rule nor the
// queue had a reply.
std::optional<Reply> Script::take(const Request& request) {
  for (auto it = rules.begin(); it != rules.end(); ++it) {
    if (!it->match.matches(request)) continue;
    // The copy must be made before the erase, which destroys the rule and its reply. The erase
    // also invalidates the iterator, which does no harm since the function returns without
    // advancing it.
    Reply reply = it->reply;
    if (it->once) rules.erase(it);
    return reply;
  }
  // A request to an unknown path can still be answered by a rule, but it has no queue to draw
  // from.
  if (!request.api) return std::nullopt;
  auto& q = queue(*request.api);
  if (q.empty()) return std::nullopt;
  // Queued replies are used up, one for each request, so the reply is moved out rather than
  // copied.
  Reply reply = std::move(q.front());
  q.pop_front();
  return reply;
}

// ---- script files ----

namespace {

using Fail = std::unexpected<std::string>;

// Checks that `object` is an object holding only the `known` keys.
std::expected<void, std::string> only_keys(const Json& object, std::initializer_list<std::string_view> known,
                                           const std::string& where) {
  // Testing for an object here spares the callers that test: after a success they may look up
  // members and iterate over keys directly. Rejecting unknown keys turns a misspelt key into an
  // error instead of a setting that silently does nothing.
  if (!object.is_object()) return Fail(fmt::format("{} must be an object", where));
  for (auto it = object.begin(); it != object.end(); ++it)
    if (std::find(known.begin(), known.end(), it.key()) == known.end())
      return Fail(fmt::format("{}: unknown key \"{}\"", where, it.key()));
  return {};
}

// A single string becomes a list of one piece, while a list keeps its division, which later
// decides how many deltas a stream sends. An empty list is accepted and gives no pieces.
std::expected<std::vector<std::string>, std::string> pieces(const Json& value, const std::string& where) {
  if (value.is_string()) return std::vector<std::string>{value.get<std::string>()};
  std::vector<std::string> out;
  if (value.is_array())
    for (const auto& piece : value) {
      if (!piece.is_string()) break;
      out.push_back(piece.get<std::string>());
    }
  // The loop stops at the first entry that is not a string, so a shortfall in size reveals it:
  // ["a", 1, "b"] yields one piece out of three and is refused.
  if (!value.is_array() || out.size() != value.size())
    return Fail(fmt::format("{} must be a string or a list of strings", where));
  return out;
}

template <typename T>
std::expected<T, std::string> integer(const Json& value, T low, T high, const std::string& where) {
  // The bounds are checked in 64 bits before the cast, so a number too large for an int is refused
  // rather than cut down to one that seems to fit. A number written as 5.0 is not an integer value
  // and is refused as well.
  if (!value.is_number_integer() || value.get<int64_t>() < int64_t(low) || value.get<int64_t>() > int64_t(high))
    return Fail(fmt::format("{} must be a whole number from {} to {}", where, low, high));
  return static_cast<T>(value.get<int64_t>());
}

// A scripted line: a text as it stands, {"data": text or JSON value} or {"stallMs": n}.
std::expected<Line, std::string> read_line(const Json& json, const std::string& where) {
  // A bare string gets no "data: " prefix, which lets a script send comments, event names or
  // malformed lines.
  if (json.is_string()) return Line(json.get<std::string>());
  auto wrong = Fail(where + R"( must be a text, {"data": ...} or {"stallMs": n})");
  // Demanding exactly one member excludes both an empty object and one that asks for data and a
  // stall at once.
  if (!json.is_object() || json.size() != 1) return wrong;
  if (json.contains("stallMs")) {
    auto n = integer<int>(json["stallMs"], 0, 3600000, where + R"( "stallMs")");
    if (!n) return Fail(n.error());
    return stall(std::chrono::milliseconds(*n));
  }
  if (!json.contains("data")) return wrong;
  const Json& data = json["data"];
  // A string goes out without quotes, so {"data": "[DONE]"} becomes the line data: [DONE], while
  // any other value is written as JSON.
  return Line("data: " + (data.is_string() ? data.get<std::string>() : json::write(data)));
}

// Starts from a default Reply and changes only the fields whose keys are present. `where` names
// the place in the script and grows with each level, so that an error points at the offending
// value.
std::expected<Reply, std::string> read_reply(const Json& json, const std::string& where) {
  Reply reply;
  if (auto ok = only_keys(json, {"text", "thinking", "toolCalls", "usage", "stopReason", "status", "error",
                                 "retryAfter", "delayMs", "cutAfter", "reasoningKey", "words", "body", "lines",
                                 "lineEnd"},
                          where);
      !ok)
    return Fail(ok.error());
  // The branches below have no final else, because the key check above has already refused unknown
  // keys. A new key therefore needs an entry in that list and a branch here; with the entry alone
  // it would be accepted and ignored.
  for (auto it = json.begin(); it != json.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = *it;
    std::string here = fmt::format("{} \"{}\"", where, key);
    if (key == "text" || key == "thinking") {
      auto list = pieces(value, here);
      if (!list) return Fail(list.error());
      (key == "text" ? reply.text : reply.thinking) = std::move(*list);
    } else if (key == "toolCalls") {
      if (!value.is_array()) return Fail(here + " must be a list");
      for (size_t i = 0; i < value.size(); ++i) {
        std::string call_where = fmt::format("{} {}", here, i + 1);
        if (auto ok = only_keys(value[i], {"id", "name", "arguments"}, call_where); !ok) return Fail(ok.error());
        // Missing members come back as null, so leaving out "id" or "arguments" and giving null
        // are treated alike below. Only "name" is required.
        const Json &id = at(value[i], "id"), &name = at(value[i], "name"), &args = at(value[i], "arguments");
        if (!name.is_string()) return Fail(call_where + " needs a \"name\" string");
        if (!id.is_null() && !id.is_string()) return Fail(call_where + " \"id\" must be a string");
        if (!args.is_null() && !args.is_object()) return Fail(call_where + " \"arguments\" must be an object");
        // A call without an id is stored with an empty one, which call_id later replaces with a
        // generated id. Missing arguments become an empty object, so the written form is still
        // valid JSON.
        reply.tool_calls.push_back({str(id), name.get<std::string>(), args.is_null() ? Json::object() : args});
      }
    } else if (key == "usage") {
      if (auto ok = only_keys(value, {"input", "output", "cacheRead", "cacheWrite"}, here); !ok)
        return Fail(ok.error());
      // Pairs each key with the field it fills, so one loop does the range check for all four. The
      // upper limit of 2^40 leaves the sums made later far from the range of a 64-bit integer.
      std::pair<const char*, int64_t*> fields[] = {{"input", &reply.usage.input},
                                                   {"output", &reply.usage.output},
                                                   {"cacheRead", &reply.usage.cache_read},
                                                   {"cacheWrite", &reply.usage.cache_write}};
      for (auto [name, field] : fields) {
        if (!value.contains(name)) continue;
        auto n = integer<int64_t>(value[name], 0, int64_t(1) << 40, fmt::format("{} \"{}\"", here, name));
        if (!n) return Fail(n.error());
        *field = *n;
      }
    } else if (key == "stopReason" || key == "error" || key == "reasoningKey" || key == "lineEnd") {
      if (!value.is_string()) return Fail(here + " must be a string");
      (key == "error"          ? reply.error_message
       : key == "stopReason"   ? reply.stop_reason
       : key == "reasoningKey" ? reply.reasoning_key
                               : reply.line_end) = value.get<std::string>();
    } else if (key == "body") {
      if (!value.is_string()) return Fail(here + " must be a string");
      reply.body = value.get<std::string>();
    } else if (key == "words") {
      auto n = integer<size_t>(value, 0, 100000, here);
      if (!n) return Fail(n.error());
      // Writes the same field as "text", so if a reply gives both keys the one visited later
      // replaces the other.
      reply.text = Reply::words(*n).text;
    } else if (key == "lines") {
      if (!value.is_array()) return Fail(here + " must be a list");
      for (size_t i = 0; i < value.size(); ++i) {
        auto line = read_line(value[i], fmt::format("{} {}", here, i + 1));
        if (!line) return Fail(line.error());
        reply.raw_lines.push_back(std::move(*line));
      }
    } else if (key == "status") {
      auto n = integer<int>(value, 200, 599, here);
      if (!n) return Fail(n.error());
      reply.status = *n;
    } else if (key == "retryAfter") {
      // A text is kept exactly as given, which allows a date or a deliberately odd value; only
      // numbers are checked for range.
      if (value.is_string()) {
        reply.retry_after = value.get<std::string>();
        continue;
      }
      auto n = integer<int>(value, 0, 86400, here);
      if (!n) return Fail(here + " must be a whole number from 0 to 86400 or a text");
      reply.retry_after = *n;
    } else if (key == "delayMs") {
      auto n = integer<int>(value, 0, 600000, here);
      if (!n) return Fail(n.error());
      reply.event_delay = std::chrono::milliseconds(*n);
    } else if (key == "cutAfter") {
      auto n = integer<size_t>(value, 0, 1000000, here);
      if (!n) return Fail(n.error());
      reply.cut_after = *n;
    }
  }
  return reply;
}

std::expected<Rule, std::string> read_rule(const Json& json, const std::string& where) {
  if (auto ok = only_keys(json, {"api", "resultOf", "hasTools", "contains", "once", "reply"}, where); !ok)
    return Fail(ok.error());
  Rule rule;
  const Json& api = at(json, "api");
  if (!api.is_null()) {
    // A value that is not a string and a name that is not known both end up empty here, so one
    // message covers both cases.
    rule.match.api = api.is_string() ? api_named(api.get<std::string>()) : std::nullopt;
    if (!rule.match.api) return Fail(where + " \"api\" must be \"messages\", \"responses\" or \"chat\"");
  }
  // The pointers refer to fields of the local rule and are used only within this loop. A null
  // value counts as absent and leaves the condition unset.
  for (auto [key, field] : {std::pair{"resultOf", &rule.match.result_of}, std::pair{"contains", &rule.match.contains}}) {
    const Json& value = at(json, key);
    if (value.is_null()) continue;
    if (!value.is_string()) return Fail(fmt::format("{} \"{}\" must be a string", where, key));
    *field = value.get<std::string>();
  }
  for (auto [key, field] : {std::pair{"hasTools", &rule.match.has_tools}}) {
    const Json& value = at(json, key);
    if (value.is_null()) continue;
    if (!value.is_boolean()) return Fail(fmt::format("{} \"{}\" must be true or false", where, key));
    *field = value.get<bool>();
  }
  const Json& once = at(json, "once");
  if (!once.is_null() && !once.is_boolean()) return Fail(where + " \"once\" must be true or false");
  // A missing "once" is null, which is not equal to true, so by default a rule stays in place and
  // answers again and again.
  rule.once = once == true;
  // Asks for the key itself rather than for a value that is not null, so "reply": null goes on to
  // read_reply and gets the more exact complaint that it must be an object.
  if (!json.contains("reply")) return Fail(where + " needs a \"reply\"");
  auto reply = read_reply(json["reply"], where + " \"reply\"");
  if (!reply) return Fail(reply.error());
  rule.reply = std::move(*reply);
  return rule;
}

}  // namespace

// Stops at the first problem and returns only its message, so a caller never gets a partly filled
// script. List order is kept throughout: it is the serving order in the queues and the precedence
// among rules.
std::expected<Script, std::string> parse_script(std::string_view text) {
  auto json = json::parse(text);
  if (!json) return Fail("the script is not JSON: " + json.error());
  if (auto ok = only_keys(*json, {"messages", "responses", "chat", "rules"}, "the script"); !ok)
    return Fail(ok.error());
  Script script;
  // The keys are looked up by api_name, so the names in the check above have to agree with that
  // function. A list that is missing or null leaves its queue empty.
  for (Api api : kApis) {
    const Json& list = at(*json, api_name(api));
    if (list.is_null()) continue;
    if (!list.is_array()) return Fail(fmt::format("\"{}\" must be a list of replies", api_name(api)));
    for (size_t i = 0; i < list.size(); ++i) {
      auto reply = read_reply(list[i], fmt::format("reply {} of \"{}\"", i + 1, api_name(api)));
      if (!reply) return Fail(reply.error());
      script.queue(api).push_back(std::move(*reply));
    }
  }
  const Json& rules = at(*json, "rules");
  if (!rules.is_null() && !rules.is_array()) return Fail("\"rules\" must be a list");
  for (size_t i = 0; rules.is_array() && i < rules.size(); ++i) {
    auto rule = read_rule(rules[i], fmt::format("rule {}", i + 1));
    if (!rule) return Fail(rule.error());
    script.rules.push_back(std::move(*rule));
  }
  return script;
}

// ---- wire forms ----

std::string Event::frame() const {
  // The blank line at the end is what closes an event in a server-sent stream. An event without a
  // name, as in the Chat form, has only its data line. The data must be free of line breaks, since
  // a second line would not carry the "data: " prefix.
  std::string out;
  if (!name.empty()) out += "event: " + name + "\n";
  out += "data: " + data + "\n\n";
  return out;
}

namespace {

constexpr int64_t kCreated = 1767225600;  // a fixed creation time keeps replies reproducible

// `base` with the members of `more` added.
Json with(Json base, const Json& more) {
  // Members of `more` replace those of `base` with the same key. As `base` is taken by value, a
  // shared object such as `ref` below can be extended again and again without changing.
  base.update(more);
  return base;
}

std::string model_of(const Json& request) {
  std::string model = str(at(request, "model"));
  return model.empty() ? "fake-model" : model;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& piece : pieces) all += piece;
  return all;
}

// The arguments of a tool call as JSON text, in the two pieces a stream sends them in.
std::vector<std::string> argument_pieces(const ToolCall& call) {
  std::string text = json::write(call.arguments);
  // Two pieces make a client join fragments before parsing. An empty object, written as {}, is
  // split into { and }, and neither half is JSON by itself.
  size_t half = text.size() / 2;
  return {text.substr(0, half), text.substr(half)};
}

// A scripted id is used unchanged. A generated one depends only on the API, serial and index, so
// the streamed and whole forms agree: serial 3, index 0 gives "toolu_fake_3_0" for Messages and
// "call_fake_3_0" otherwise.
std::string call_id(Api api, const ToolCall& call, int serial, size_t index) {
  if (!call.id.empty()) return call.id;
  return fmt::format("{}_fake_{}_{}", api == Api::Messages ? "toolu" : "call", serial, index);
}

// ---- Anthropic Messages ----

std::string messages_stop(const Reply& reply) {
  // A scripted reason overrides the derived one, even if the reply holds tool calls.
  if (!reply.stop_reason.empty()) return reply.stop_reason;
  return reply.tool_calls.empty() ? "end_turn" : "tool_use";
}

// The output count is passed separately because the opening event of a stream reports 1, while a
// whole body reports the count from `usage`.
Json messages_usage(const Usage& usage, int64_t output) {
  return {{"input_tokens", usage.input},
          {"cache_creation_input_tokens", usage.cache_write},
          {"cache_read_input_tokens", usage.cache_read},
          {"output_tokens", output}};
}

constexpr std::string_view kSignature = "ZmFrZS1zaWduYXR1cmU=";

std::vector<Event> messages_events(const Reply& reply, const Json& request, int serial) {
  std::vector<Event> events;
  auto add = [&](std::string name, Json data) {
    events.push_back({name, json::write(with({{"type", name}}, data))});
  };
  add("message_start", {{"message",
                         {{"id", fmt::format("msg_fake_{}", serial)},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"model", model_of(request)},
                          {"content", Json::array()},
                          {"stop_reason", nullptr},
                          {"stop_sequence", nullptr},
                          {"usage", messages_usage(reply.usage, 1)}}}});
  // One counter numbers the blocks of every kind. Empty kinds are skipped without using a number,
  // so a reply with text and one tool call has the text at 0 and the call at 1.
  int index = 0;
  // Surrounds the deltas with their start and stop events and moves to the next index only after
  // the stop. The `delta` helper reads that same index, so it must be called only from inside the
  // callback.
  auto block = [&](Json start, auto&& deltas) {
    add("content_block_start", {{"index", index}, {"content_block", std::move(start)}});
    deltas();
    add("content_block_stop", {{"index", index}});
    ++index;
  };
  auto delta = [&](Json delta) { add("content_block_delta", {{"index", index}, {"delta", std::move(delta)}}); };
  if (!reply.thinking.empty())
    block({{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}, [&] {
      for (const auto& piece : reply.thinking) delta({{"type", "thinking_delta"}, {"thinking", piece}});
      // The signature starts out empty and arrives as the last delta, before the thinking block is
      // closed.
      delta({{"type", "signature_delta"}, {"signature", kSignature}});
    });
  if (!reply.text.empty())
    block({{"type", "text"}, {"text", ""}}, [&] {
      for (const auto& piece : reply.text) delta({{"type", "text_delta"}, {"text", piece}});
    });
  for (size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const auto& call = reply.tool_calls[i];
    block({{"type", "tool_use"}, {"id", call_id(Api::Messages, call, serial, i)}, {"name", call.name},
           {"input", Json::object()}},
          [&] {
            for (const auto& piece : argument_pieces(call))
              delta({{"type", "input_json_delta"}, {"partial_json", piece}});
          });
  }
  // The opening event could not know the outcome, so the stop reason and the real output count
  // follow here, after all blocks are closed.
  add("message_delta", {{"delta", {{"stop_reason", messages_stop(reply)}, {"stop_sequence", nullptr}}},
                        {"usage", {{"output_tokens", reply.usage.output}}}});
  add("message_stop", Json::object());
  return events;
}

// Keeps the block order of the stream: thinking, text, then tool calls. Here the arguments are a
// JSON object, whereas the stream sends them as fragments of text.
Json messages_body(const Reply& reply, const Json& request, int serial) {
  Json content = Json::array();
  if (!reply.thinking.empty())
    content.push_back({{"type", "thinking"}, {"thinking", joined(reply.thinking)}, {"signature", kSignature}});
  if (!reply.text.empty()) content.push_back({{"type", "text"}, {"text", joined(reply.text)}});
  for (size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const auto& call = reply.tool_calls[i];
    content.push_back({{"type", "tool_use"}, {"id", call_id(Api::Messages, call, serial, i)}, {"name", call.name},
                       {"input", call.arguments}});
  }
  return {{"id", fmt::format("msg_fake_{}", serial)},
          {"type", "message"},
          {"role", "assistant"},
          {"model", model_of(request)},
          {"content", std::move(content)},
          {"stop_reason", messages_stop(reply)},
          {"stop_sequence", nullptr},
          {"usage", messages_usage(reply.usage, reply.usage.output)}};
}

// ---- OpenAI Responses ----

// The output items of a finished response, each with its id.
std::vector<Json> responses_items(const Reply& reply, int serial) {
  // Tool calls must stay last and in reply order, because responses_events pairs each function
  // call item with the next entry of reply.tool_calls by counting.
  std::vector<Json> items;
  if (!reply.thinking.empty())
    items.push_back({{"id", fmt::format("rs_fake_{}", serial)},
                     {"type", "reasoning"},
                     {"summary", Json::array({{{"type", "summary_text"}, {"text", joined(reply.thinking)}}})}});
  if (!reply.text.empty())
    items.push_back({{"id", fmt::format("msg_fake_{}", serial)},
                     {"type", "message"},
                     {"status", "completed"},
                     {"role", "assistant"},
                     {"content", Json::array({{{"type", "output_text"},
                                               {"annotations", Json::array()},
                                               {"logprobs", Json::array()},
                                               {"text", joined(reply.text)}}})}});
  for (size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const auto& call = reply.tool_calls[i];
    // This id names the output item, whereas "call_id" is the one a client sends back with its
    // result, and so the one that Request::tool_result is asked for.
    items.push_back({{"id", fmt::format("fc_fake_{}_{}", serial, i)},
                     {"type", "function_call"},
                     {"status", "completed"},
                     {"arguments", json::write(call.arguments)},
                     {"call_id", call_id(Api::Responses, call, serial, i)},
                     {"name", call.name}});
    if (!call.tool_namespace.empty()) items.back()["namespace"] = call.tool_namespace;
  }
  return items;
}

Json responses_object(const Reply& reply, const Json& request, int serial, bool done) {
  // An unfinished response has null usage and no output. When finished, cached tokens count as
  // part of the input: input 10, cache read 5 and output 3 give input_tokens 15 and total_tokens
  // 18.
  Json usage = nullptr;
  if (done)
    usage = {{"input_tokens", reply.usage.input + reply.usage.cache_read},
             {"input_tokens_details", {{"cached_tokens", reply.usage.cache_read}}},
             {"output_tokens", reply.usage.output},
             {"output_tokens_details", {{"reasoning_tokens", 0}}},
             {"total_tokens", reply.usage.input + reply.usage.cache_read + reply.usage.output}};
  // Any scripted stop reason marks the finished response as incomplete and becomes the reason
  // given for it; there is no separate field for an ordinary stop in this form.
  bool incomplete = !reply.stop_reason.empty();
  Json output = Json::array();
  if (done)
    for (auto& item : responses_items(reply, serial)) output.push_back(std::move(item));
  return {{"id", fmt::format("resp_fake_{}", serial)},
          {"object", "response"},
          {"created_at", kCreated},
          {"status", !done ? "in_progress" : incomplete ? "incomplete" : "completed"},
          {"incomplete_details", done && incomplete ? Json{{"reason", reply.stop_reason}} : Json()},
          {"model", model_of(request)},
          {"output", std::move(output)},
          {"usage", std::move(usage)}};
}

std::vector<Event> responses_events(const Reply& reply, const Json& request, int serial) {
  std::vector<Event> events;
  auto add = [&](std::string name, Json data) {
    // The number of events so far is read before the new one is appended, so the sequence numbers
    // run 0, 1, 2 without gaps.
    events.push_back({name, json::write(with({{"type", name}, {"sequence_number", events.size()}}, data))});
  };
  add("response.created", {{"response", responses_object(reply, request, serial, false)}});
  add("response.in_progress", {{"response", responses_object(reply, request, serial, false)}});
  int index = 0;
  // Counts tool calls only, while `index` counts every output item. With text and two calls, the
  // items are 0, 1 and 2 but the calls are 0 and 1.
  size_t call_index = 0;
  for (Json& item : responses_items(reply, serial)) {
    Json id = item["id"];
    Json ref{{"item_id", id}, {"output_index", index}};
    // A copy to be emptied for the "added" event. The item itself stays complete, as the "done"
    // events at the end need its full content.
    Json started = item;
    if (item["type"] == "reasoning") {
      started["summary"] = Json::array();
      add("response.output_item.added", {{"output_index", index}, {"item", started}});
      Json part = {{"type", "summary_text"}, {"text", ""}};
      add("response.reasoning_summary_part.added", with(ref, {{"summary_index", 0}, {"part", part}}));
      for (const auto& piece : reply.thinking)
        add("response.reasoning_summary_text.delta", with(ref, {{"summary_index", 0}, {"delta", piece}}));
      add("response.reasoning_summary_text.done",
          with(ref, {{"summary_index", 0}, {"text", joined(reply.thinking)}}));
      part["text"] = joined(reply.thinking);
      add("response.reasoning_summary_part.done", with(ref, {{"summary_index", 0}, {"part", part}}));
    } else if (item["type"] == "message") {
      started["status"] = "in_progress";
      started["content"] = Json::array();
      add("response.output_item.added", {{"output_index", index}, {"item", started}});
      // Taken from the finished item so that the part keeps its other members; only the text is
      // blanked, since the deltas are to supply it.
      Json part = item["content"][0];
      part["text"] = "";
      Json at_part = with(ref, {{"content_index", 0}});
      add("response.content_part.added", with(at_part, {{"part", part}}));
      for (const auto& piece : reply.text)
        add("response.output_text.delta", with(at_part, {{"delta", piece}, {"logprobs", Json::array()}}));
      add("response.output_text.done",
          with(at_part, {{"text", joined(reply.text)}, {"logprobs", Json::array()}}));
      add("response.content_part.done", with(at_part, {{"part", item["content"][0]}}));
    } else {
      started["status"] = "in_progress";
      started["arguments"] = "";
      add("response.output_item.added", {{"output_index", index}, {"item", started}});
      // Advances once for each function call item, which keeps the pieces sent matched to the item
      // announced.
      const ToolCall& call = reply.tool_calls[call_index++];
      for (const auto& piece : argument_pieces(call))
        add("response.function_call_arguments.delta", with(ref, {{"delta", piece}}));
      add("response.function_call_arguments.done", with(ref, {{"arguments", item["arguments"]}}));
    }
    add("response.output_item.done", {{"output_index", index}, {"item", item}});
    ++index;
  }
  // Built afresh from the same reply and serial, so its items carry the ids already used in the
  // stream. The name of the closing event follows its status.
  Json done = responses_object(reply, request, serial, true);
  add(done["status"] == "completed" ? "response.completed" : "response.incomplete", {{"response", done}});
  return events;
}

// ---- OpenAI Chat Completions ----

std::string chat_finish(const Reply& reply) {
  if (!reply.stop_reason.empty()) return reply.stop_reason;
  return reply.tool_calls.empty() ? "stop" : "tool_calls";
}

Json chat_chunk(std::string_view id, std::string_view model, Json choices) {
  return {{"id", id},
          {"object", "chat.completion.chunk"},
          {"created", kCreated},
          {"model", model},
          {"choices", std::move(choices)}};
}

// The finish reason is null in every chunk but the closing one, which is how a client knows that
// more is to come.
Json chat_choice(Json delta, Json finish) {
  return Json::array({{{"index", 0}, {"delta", std::move(delta)}, {"logprobs", nullptr}, {"finish_reason", finish}}});
}

// Chunks that differ only in one text of the delta, made from one written template: only the
// piece is written for each, so a reply of many thousands of pieces is ready at once.
class PieceChunks {
 public:
  // The marker is written by the same writer as the template, because its control characters
  // appear there in escaped form. The written marker includes its quotes, so head_ ends just
  // before the opening quote and tail_ begins just after the closing one.
  PieceChunks(std::string_view id, std::string_view model, std::string_view key) {
    std::string marker = json::write(Json(kMarker));
    std::string text = json::write(chat_chunk(id, model, chat_choice({{key, kMarker}}, nullptr)));
    size_t at = text.rfind(marker);
    head_ = text.substr(0, at);
    tail_ = text.substr(at + marker.size());
  }
  std::string operator()(std::string_view piece) const {
    std::string out = head_;
    // The piece is written as a complete JSON string, with its own quotes and escapes, and fills
    // the gap left by the marker.
    json::write_to(out, Json(piece));
    out += tail_;
    return out;
  }

 private:
  static constexpr std::string_view kMarker = "\x01piece\x01";
  std::string head_, tail_;
};

std::vector<Event> chat_events(const Reply& reply, const Json& request, int serial) {
  std::string id = fmt::format("chatcmpl-fake-{}", serial), model = model_of(request);
  std::vector<Event> events;
  // Room for one event per piece, three per tool call (its opening and two argument pieces) and
  // the fixed ones. Two text pieces and one call make 9 events: role, 2 texts, 3 for the call,
  // finish, usage and [DONE].
  events.reserve(reply.thinking.size() + reply.text.size() + 3 * reply.tool_calls.size() + 5);
  auto delta = [&](Json delta, Json finish = nullptr) {
    events.push_back({"", json::write(chat_chunk(id, model, chat_choice(std::move(delta), std::move(finish))))});
  };
  delta({{"role", "assistant"}, {"content", ""}});
  // The two templates differ only in the delta's key; for thinking the reply names that key
  // itself, since the form has no single fixed one.
  PieceChunks thinking(id, model, reply.reasoning_key), text(id, model, "content");
  for (const auto& piece : reply.thinking) events.push_back({"", thinking(piece)});
  for (const auto& piece : reply.text) events.push_back({"", text(piece)});
  for (size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const auto& call = reply.tool_calls[i];
    // Only this first chunk of a call carries its id and name. The argument chunks that follow
    // repeat just the index, by which a client joins them to the call.
    delta({{"tool_calls", Json::array({{{"index", i},
                                        {"id", call_id(Api::Chat, call, serial, i)},
                                        {"type", "function"},
                                        {"function", {{"name", call.name}, {"arguments", ""}}}}})}});
    for (const auto& piece : argument_pieces(call))
      delta({{"tool_calls", Json::array({{{"index", i}, {"function", {{"arguments", piece}}}}})}});
  }
  delta(Json::object(), chat_finish(reply));
  // The usage goes in a chunk of its own with an empty list of choices, after the finish reason,
  // so a client must not expect a first choice in each chunk.
  Json usage = chat_chunk(id, model, Json::array());
  usage["usage"] = chat::usage_of(reply.usage);
  events.push_back({"", json::write(usage)});
  // The end marker is plain text and not JSON, so it bypasses the writer.
  events.push_back({"", "[DONE]"});
  return events;
}

Json chat_body(const Reply& reply, const Json& request, int serial) {
  // Without text the content is null rather than an empty string, as is usual for a message that
  // only calls tools.
  Json message{{"role", "assistant"}, {"content", reply.text.empty() ? Json() : Json(joined(reply.text))}};
  if (!reply.thinking.empty()) message[reply.reasoning_key] = joined(reply.thinking);
  if (!reply.tool_calls.empty()) {
    Json calls = Json::array();
    for (size_t i = 0; i < reply.tool_calls.size(); ++i) {
      const auto& call = reply.tool_calls[i];
      calls.push_back({{"id", call_id(Api::Chat, call, serial, i)},
                       {"type", "function"},
                       {"function", {{"name", call.name}, {"arguments", json::write(call.arguments)}}}});
    }
    message["tool_calls"] = std::move(calls);
  }
  return {{"id", fmt::format("chatcmpl-fake-{}", serial)},
          {"object", "chat.completion"},
          {"created", kCreated},
          {"model", model_of(request)},
          {"choices", Json::array({{{"index", 0},
                                    {"message", std::move(message)},
                                    {"logprobs", nullptr},
                                    {"finish_reason", chat_finish(reply)}}})},
          {"usage", chat::usage_of(reply.usage)}};
}

// The helpers in `chat` build single chunks without a request or a serial, so they all share this
// fixed id and model.
constexpr std::string_view kChatId = "chatcmpl-fake", kChatModel = "fake-model";

}  // namespace

std::vector<Event> stream_events(Api api, const Reply& reply, const Json& request, int serial) {
  switch (api) {
    case Api::Messages: return messages_events(reply, request, serial);
    case Api::Responses: return responses_events(reply, request, serial);
    case Api::Chat: return chat_events(reply, request, serial);
  }
  return {};
}

std::vector<Piece> stream_pieces(Api api, const Reply& reply, const Json& request, int serial) {
  std::vector<Piece> pieces;
  // Raw lines replace the generated events entirely; the API, the request and the serial then have
  // no influence on the result.
  if (reply.raw_lines.empty()) {
    auto events = stream_events(api, reply, request, serial);
    pieces.reserve(events.size());
    for (const auto& event : events) pieces.push_back({event.frame(), reply.event_delay});
    return pieces;
  }
  pieces.reserve(reply.raw_lines.size());
  for (const auto& line : reply.raw_lines) {
    // Each text line gets the reply's line end and its normal delay. A stall becomes an empty
    // piece that only waits, on top of that delay: a delay of 10 ms and a stall of 500 ms make 510
    // ms.
    if (line.text) pieces.push_back({*line.text + reply.line_end, reply.event_delay});
    else pieces.push_back({"", reply.event_delay + line.stall});
  }
  return pieces;
}

namespace chat {

std::string chunk(const Json& delta, const Json& finish_reason) {
  return json::write(chat_chunk(kChatId, kChatModel, chat_choice(delta, finish_reason)));
}

std::string text(std::string_view piece) { return chunk({{"content", piece}}); }

std::string reasoning(std::string_view piece, std::string_view key) { return chunk({{key, piece}}); }

// Wraps one call in the list the form requires. The call is passed on as given, so it has to bring
// its own "index".
std::string tool(const Json& call) { return chunk({{"tool_calls", Json::array({call})}}); }

std::string finish(std::string_view reason) { return chunk(Json::object(), reason); }

// Takes the usage as ready JSON, so a test can send odd or incomplete counts; usage_of makes the
// regular form.
std::string usage(const Json& usage) {
  Json chunk = chat_chunk(kChatId, kChatModel, Json::array());
  chunk["usage"] = usage;
  return json::write(chunk);
}

Json usage_of(const Usage& usage) {
  // Cached tokens, read or written, count as part of the prompt. Input 10, cache read 5, cache
  // write 2 and output 3 give 17 prompt tokens and 20 in total. The member for cache writes
  // appears only if there were some.
  int64_t prompt = usage.input + usage.cache_read + usage.cache_write;
  Json details{{"cached_tokens", usage.cache_read}};
  if (usage.cache_write > 0) details["cache_write_tokens"] = usage.cache_write;
  return {{"prompt_tokens", prompt},
          {"completion_tokens", usage.output},
          {"total_tokens", prompt + usage.output},
          {"prompt_tokens_details", std::move(details)}};
}

std::string error(std::string_view message, int status) { return json::write(error_body(Api::Chat, status, message)); }

}  // namespace chat

Json whole_body(Api api, const Reply& reply, const Json& request, int serial) {
  switch (api) {
    case Api::Messages: return messages_body(reply, request, serial);
    // The whole body is the same object that the last event of a stream carries.
    case Api::Responses: return responses_object(reply, request, serial, true);
    case Api::Chat: return chat_body(reply, request, serial);
  }
  return nullptr;
}

Json error_body(Api api, int status, std::string_view message) {
  struct Kind {
    int status;
    std::string_view anthropic, openai, code, sentence;
  };
  // Each row holds the error type for both families of API and a default sentence. An empty code
  // stands for none and is sent as null.
  static constexpr Kind kinds[] = {
      {400, "invalid_request_error", "invalid_request_error", "", "The request is not valid."},
      {401, "authentication_error", "invalid_request_error", "invalid_api_key", "Incorrect API key provided."},
      {403, "permission_error", "invalid_request_error", "", "Your API key does not have permission."},
      {404, "not_found_error", "invalid_request_error", "", "Not found."},
      {413, "request_too_large", "invalid_request_error", "", "Request exceeds the maximum allowed size."},
      {429, "rate_limit_error", "requests", "rate_limit_exceeded", "Rate limit reached. Please try again later."},
      {500, "api_error", "server_error", "", "The server had an error while processing your request."},
      {503, "api_error", "server_error", "", "The service is temporarily unavailable."},
      {529, "overloaded_error", "server_error", "", "Overloaded"},
  };
  // The fallback for a status without a row, such as 502; a matching row replaces it entirely.
  Kind kind{status, "api_error", "server_error", "", "The server had an error while processing your request."};
  for (const auto& k : kinds)
    if (k.status == status) kind = k;
  // A given message replaces only the sentence, while type and code still follow the status.
  // Status 429 gives the type "rate_limit_error" for Messages, and "requests" with the code
  // "rate_limit_exceeded" for the other two.
  std::string text = message.empty() ? std::string(kind.sentence) : std::string(message);
  if (api == Api::Messages)
    return {{"type", "error"}, {"error", {{"type", kind.anthropic}, {"message", text}}}};
  return {{"error",
           {{"message", text},
            {"type", kind.openai},
            {"param", nullptr},
            {"code", kind.code.empty() ? Json() : Json(kind.code)}}}};
}

}  // namespace quorbelin::fake_model
