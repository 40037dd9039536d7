// The turn loop driven in-process against the fake model service: the agent's events are read off
// its standard output (a pipe in place of descriptor 1), and the test plays the application on the
// input channel: it answers approvals, writes steering and window lines at chosen moments of a
// request, and closes the input to stop the turn.
#include "harness/agent/loop.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_members.h"
#include "fake/model_service.h"
#include "harness/agent/turn.h"
#include "provider/api/turn.h"
#include "system/lines.h"
#include "system/test_support.h"
#include "threads/attachments.h"

namespace quorbelin::harness::agent::turn {
namespace {

namespace fs = std::filesystem;
using fake_model::Api;
using fake_model::Reply;
using fake_model::ToolCall;
using system::testing::read_file;
using system::testing::TempDir;
using system::testing::write_file;

// The cases compare saved messages with this text as a whole, so it has to match the agent's own
// wording byte for byte.
constexpr std::string_view kContinue =
    "(Your reply reached the output limit and was cut off. Continue exactly where it stopped, without repeating "
    "what you already wrote.)";
// The text is 94 bytes long, and that length matters: the trimming cases below expect a result of
// 95 bytes to give way to the note and one of 94 to stay, since replacing it would save nothing.
constexpr std::string_view kRemoved =
    "(This output was removed to fit the context window. Run the tool again if it is still needed.)";

// Only the beginning of a compacted conversation's first message; the summary varies, so tests
// match it with starts_with.
constexpr std::string_view kCompacted = "This conversation was compacted.";

// A 1×1 PNG.
constexpr std::string_view kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// The agent's standard output while one turn runs: every event line, in order. Approval requests
// are answered "allow" on the input channel, as the application does for the person.
class Events {
 public:
  // Takes over descriptor 1 for the whole process until finish() is called. `answer` runs on the
  // reader thread, not on the thread that runs the turn. finish() has to run before the object
  // goes away, because destroying a joinable std::thread ends the process.
  explicit Events(std::function<void(const Json&)> answer) : answer_(std::move(answer)) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    // Text still buffered from before belongs to the real output; without this flush it would come
    // out later, into the pipe.
    std::fflush(stdout);
    // Kept both to restore descriptor 1 in finish() and to pass on lines that are no events. Once
    // out[1] is closed below, descriptor 1 is this process's write end of the pipe, so putting the
    // old one back lets the reader reach the end.
    saved_stdout_ = ::dup(STDOUT_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[1]);
    // Started in the constructor's body, when every member exists. `all` is declared after
    // `reader_`, so a thread started from the initializer list could use the vector before it is
    // constructed.
    reader_ = std::thread([this, fd = out[0]] {
      system::lines::Reader lines(fd);
      while (auto line = lines.next()) {
        auto event = json::parse(*line);
        // Anything else printed during the turn, such as a failure message of the test framework,
        // is no event and goes to the real output instead.
        if (!event || !event->is_object() || !json::text_at(*event, "type")) {
          (void)!::write(saved_stdout_, line->data(), line->size());
          continue;
        }
        // Recorded before it is answered, so the request stands in `all` ahead of whatever the
        // agent prints because of the answer.
        all.push_back(*event);
        if ((*event)["type"] == "api.approval" || (*event)["type"] == "api.check") answer_(*event);
      }
      ::close(fd);
    });
  }

  // Puts standard output back, which ends the pipe; every event is in `all` afterwards.
  std::vector<Json> finish() {
    // Has to come while descriptor 1 is still the pipe; events left in the buffer would otherwise
    // land on the real output and be missing from the result.
    std::fflush(stdout);
    ::dup2(saved_stdout_, STDOUT_FILENO);
    ::close(saved_stdout_);
    // The reader fills `all` without a lock, so the vector may be moved out only after the join.
    reader_.join();
    return std::move(all);
  }

 private:
  std::function<void(const Json&)> answer_;
  int saved_stdout_ = -1;
  std::thread reader_;
  std::vector<Json> all;
};

// The event types of a turn, text deltas run together and usage reports left out: the steps, not
// how the stream was cut.
std::vector<std::string> steps(const std::vector<Json>& events) {
  std::vector<std::string> out;
  std::string before;
  for (const Json& e : events) {
    std::string type = e["type"];
    // `before` also remembers usage reports, so a report between two texts keeps them apart: text,
    // text, usage, text gives two "api.text" steps. This is how the texts of successive replies
    // show up as separate steps in the cases below.
    bool more_text = type == "api.text" && before == type;
    before = type;
    if (type != "api.usage" && !more_text) out.push_back(type);
  }
  return out;
}

Json message(std::string_view role, Json content) { return {{"role", role}, {"content", std::move(content)}}; }

// A `stop` of "length" makes a reply that was cut off and still carries calls.
Reply with_calls(std::vector<ToolCall> calls, std::string stop = {}) {
  Reply reply;
  reply.tool_calls = std::move(calls);
  reply.stop_reason = std::move(stop);
  return reply;
}

// The stop reason "length" is what makes the loop ask for a continuation when the reply has no
// calls.
Reply cut_off(std::string text) {
  Reply reply = Reply::say({std::move(text)});
  reply.stop_reason = "length";
  return reply;
}

// Runs one agent against one fake service. A test queues the replies, saves a session if it needs
// one, calls open() and then turn(), and reads `events`, chats() and saved(). The members are
// public because the case tables hold plain lambdas that get the fixture as an argument. Tests
// with several cases replace `fake`, and open() replaces the agent.
class Loop : public ::testing::Test {
 public:
  TempDir dir;
  fs::path root = dir / "project";
  fs::path sessions = dir / "sessions";
  std::unique_ptr<fake_model::Service> fake = std::make_unique<fake_model::Service>();
  std::optional<Agent> agent;
  std::vector<Json> events;

  // Creates the project directory but not `sessions`; the lost-session case checks that a turn
  // without a session leaves none behind.
  Loop() { fs::create_directories(root); }

  fake_model::Service& service() { return *fake; }

  // The model requests the service got, window lookups left out.
  std::vector<fake_model::Request> chats() const {
    std::vector<fake_model::Request> out;
    for (auto& r : fake->requests())
      if (r.api == Api::Chat) out.push_back(std::move(r));
    return out;
  }

  // The default id is the one open() asks for, so a session saved without an id is the one the
  // next turn resumes.
  fs::path session_file(std::string_view id = "s1") const { return sessions / (std::string(id) + ".json"); }

  // A saved session holding `messages`.
  void save_session(const std::vector<Json>& messages, std::string_view id = "s1") {
    write_file(session_file(id), json::write(Json{{"context", 0}, {"messages", messages}, {"model", "m1"}}));
  }

  // Opens the agent for a turn request with `changes` made to it; resumes "s1" unless told.
  Agent& open(const Json& changes = Json::object()) {
    // The defaults resume "s1" in supervised mode, so calls that need consent raise approval
    // events, which turn() answers.
    Json line{{"baseUrl", service().url() + "/v1"},
              {"model", "m1"},
              {"provider", "Local"},
              {"root", root.string()},
              {"sessionsDir", sessions.string()},
              {"sessionId", "s1"},
              {"text", "hi"},
              {"imagesOk", true},
              {"mode", "supervised"},
              {"plan", false}};
    // A key in `changes` replaces the default of that name, and a null value stays a null in the
    // request: that is how a case asks for a new session. A case that gives `{}` passes a null
    // Json, which has no items and changes nothing.
    for (const auto& [key, value] : changes.items()) line[key] = value;
    auto request = read_request(json::write(line));
    EXPECT_TRUE(request) << request.error();
    auto [to, from] = channel::unbounded<Json>();
    // The fixture keeps the sending end, and the agent's input stays open as long as it does.
    // Opening again drops the former sender, so each agent starts on a fresh channel with no lines
    // left from the case before.
    to_agent_.emplace(std::move(to));
    agent.emplace(Agent::open(std::move(*request), std::move(from)));
    return *agent;
  }

  // A line on the agent's input, as the input reader hands it over.
  void send(const std::string& line) {
    // Lines come from the Events reader, which answers approvals, and from the request callbacks,
    // while close_input() may drop the sender. After that a line is silently discarded. The text
    // has to be valid JSON, as value() is taken unchecked.
    std::lock_guard lock(input_);
    if (to_agent_) (void)to_agent_->send(json::parse(line).value());
  }
  // The application stops the turn.
  void close_input() {
    std::lock_guard lock(input_);
    // Destroying the sender is the end of input for the agent; no closing line is sent.
    to_agent_.reset();
  }

  // Runs the turn, its events kept in `events`.
  Status turn() {
    // The events are captured only around the agent's turn. The status is held until finish() has
    // joined the reader, so `events` is complete when the test looks at it, also after a failed
    // turn.
    Events out([this](const Json& e) { send(provider::api::turn::approval_reply(e, true, {})); });
    Status done = agent->turn();
    events = out.finish();
    return done;
  }

  // Reads "s1" only; a new session is stored under an id of its own. If the file does not parse,
  // the expectation fails and a null value comes back, so an empty result is not dereferenced.
  Json saved() const {
    auto value = json::parse(read_file(session_file()));
    EXPECT_TRUE(value);
    return value ? *value : Json();
  }

 private:
  // Guards `to_agent_` in send() and close_input().
  std::mutex input_;
  // Empty before the first open() and after close_input().
  std::optional<channel::Sender<Json>> to_agent_;
};

// ---- the turn from start to end ---------------------------------------------------------------

TEST_F(Loop, TheTurnsStepsAndEnds) {
  // One turn per case. `steps` is compared with what steps() makes of the events, and `requests`
  // counts chat requests alone. `during` runs after open() and before the turn, so it can change
  // the agent or register a callback for the service's requests; `check` runs after the turn,
  // while the case's directory still exists.
  struct Case {
    std::string what;
    Json changes;                         // to the turn request
    // nullopt writes no file, and the turn for "s1" then ends as a lost session. An empty vector
    // writes a session without messages, which resumes normally.
    std::optional<std::vector<Json>> history;  // the saved session, when there is one
    std::vector<Reply> replies;
    std::function<void(Loop&)> during;   // what the application does while the turn runs
    std::vector<std::string> steps;
    size_t requests;
    std::function<void(Loop&)> check;
  } cases[] = {
      {"a lost session", {}, std::nullopt, {}, {}, {"api.session_lost"}, 0,
       [](Loop& t) { EXPECT_FALSE(fs::exists(t.sessions)) << "nothing saved"; }},
      {"a new session", {{"sessionId", nullptr}}, std::nullopt, {Reply::say({"Hel", "lo"})}, {},
       {"api.session", "api.commands", "api.text"}, 1,
       [](Loop& t) {
         EXPECT_EQ(t.events[0]["id"], t.agent->session_id);
         auto saved = json::parse(read_file(t.sessions / (t.agent->session_id + ".json")));
         ASSERT_TRUE(saved);
         // Two deltas are saved as one message, and the system message is not saved. A sent
         // conversation therefore has one message more in front than a saved one: saved index 0 is
         // index 1 in a request.
         EXPECT_EQ((*saved)["messages"], Json::array({message("user", "hi"), message("assistant", "Hello")}));
       }},
      {"a resumed session", {}, std::vector<Json>{message("user", "a"), message("assistant", "b")},
       {Reply::say({"c"})}, {}, {"api.commands", "api.text"}, 1,
       [](Loop& t) { EXPECT_EQ(t.chats()[0].body["messages"].size(), 4u) << "system, a, b, hi"; }},
      {"compact on an empty history", {{"command", "compact"}}, std::vector<Json>{}, {}, {},
       {"api.commands", "api.text"}, 0,
       [](Loop& t) {
         // Index 1, because "api.commands" comes first. No reply is queued for this case, as the
         // answer comes without a model request.
         EXPECT_EQ(t.events[1]["delta"], "There is nothing to compact yet.");
         EXPECT_EQ(t.saved()["messages"], Json::array()) << "nothing saved";
       }},
      {"tool calls, then the answer", {}, std::vector<Json>{},
       {with_calls({{"c1", "read_file", {{"path", "a.txt"}}}, {"c2", "list_dir", {{"path", "."}}}}),
        Reply::say({"done"})},
       {}, {"api.commands", "api.tool", "api.tool_done", "api.tool", "api.tool_done", "api.text"}, 2,
       [](Loop& t) {
         // The second request carries the results of both calls, in the order of the reply.
         auto results = t.chats()[1].tool_results();
         ASSERT_EQ(results.size(), 2u);
         EXPECT_EQ(results[0].first, "c1");
         EXPECT_NE(results[0].second.find("alpha"), std::string::npos) << results[0].second;
         EXPECT_EQ(results[1].first, "c2");
         Json history = t.saved()["messages"];
         // The request's text, one assistant message with both calls, a tool message for each
         // call, and the answer.
         ASSERT_EQ(history.size(), 5u);
         EXPECT_EQ(history[1]["tool_calls"][1]["function"]["name"], "list_dir");
         EXPECT_EQ(history[2]["role"], "tool");
         EXPECT_EQ(history[3]["tool_call_id"], "c2");
         EXPECT_EQ(history[4], message("assistant", "done"));
       }},
      {"a shown plan ends the turn after every call of the reply", {{"plan", true}}, std::vector<Json>{},
       {with_calls({{"p1", "propose_plan", {{"plan", "1. a"}}}, {"p2", "list_dir", {{"path", "."}}}})}, {},
       {"api.commands", "api.tool", "api.plan", "api.tool_done", "api.tool", "api.tool_done"}, 1,
       [](Loop& t) { EXPECT_EQ(t.saved()["messages"].size(), 4u) << "both tool messages saved"; }},
      {"at most three continuations in a turn", {}, std::vector<Json>{},
       {cut_off("a"), cut_off("b"), cut_off("c"), cut_off("d"), cut_off("e")}, {},
       {"api.commands", "api.text", "api.text", "api.text", "api.text"}, 4,
       [](Loop& t) {
         // Five cut-off replies are queued but four are fetched: the first and three
         // continuations. The history is hi, a, note, b, note, c, note, d, which puts the notes at
         // 2, 4 and 6 and leaves "e" unasked.
         Json history = t.saved()["messages"];
         ASSERT_EQ(history.size(), 8u);
         for (size_t i : {2, 4, 6}) EXPECT_EQ(history[i], message("user", kContinue)) << i;
         EXPECT_EQ(history[7], message("assistant", "d"));
       }},
      {"a cut-off reply with calls gets no continuation", {}, std::vector<Json>{},
       {with_calls({{"c1", "list_dir", {{"path", "."}}}}, "length"), Reply::say({"done"})}, {},
       {"api.commands", "api.tool", "api.tool_done", "api.text"}, 2,
       [](Loop& t) {
         // The tool result already leads to another request, so the loop goes on without the note
         // although the stop reason was "length".
         Json history = t.saved()["messages"];
         for (const Json& m : history) EXPECT_NE(m, message("user", kContinue));
       }},
      {"a steering line while the answer streams", {}, std::vector<Json>{},
       {Reply::say({"first"}), Reply::say({"second"})},
       [](Loop& t) {
         // The callback runs for every request, and `first` limits it to one line. Without it the
         // second request would be steered as well and the turn would need a third reply.
         t.service().on_request([&t, first = true](const fake_model::Request&) mutable {
           if (std::exchange(first, false))
             t.send(R"({"type":"steer","text":"also this","images":[{"data":"aGk="}]})");
         });
       },
       {"api.commands", "api.text", "api.steered", "api.text"}, 2,
       [](Loop& t) {
         Json sent = t.chats()[1].body["messages"];
         EXPECT_EQ(sent.back(), message("user", "also this")) << "a picture without a media type is left out";
         EXPECT_EQ(t.saved()["messages"].size(), 4u) << "hi, first, the steering line, second";
       }},
      {"input closed mid-iteration", {}, std::vector<Json>{},
       {with_calls({{"c1", "read_file", {{"path", "a.txt"}}}}), Reply::say({"never"})},
       [](Loop& t) {
         // The steering line has to go in before the input is closed, because send() drops lines
         // afterwards. This way the line is truly waiting when the turn stops.
         t.service().on_request([&t](const fake_model::Request&) {
           t.send(R"({"type":"steer","text":"queued"})");
           t.close_input();
         });
       },
       {"api.commands", "api.tool", "api.tool_done"}, 1,
       [](Loop& t) {
         Json history = t.saved()["messages"];
         ASSERT_EQ(history.size(), 3u) << "the call finished; the queued line was not applied";
         EXPECT_EQ(history[2]["role"], "tool");
         EXPECT_NE(history[2]["content"].get<std::string>().find("alpha"), std::string::npos);
         EXPECT_TRUE(t.agent->input_closed);
       }},
      {"compact on a history", {{"command", "compact"}}, std::vector<Json>{message("user", "a"), message("assistant", "b")},
       {Reply::say({"Summary."})}, {}, {"api.commands", "api.text"}, 1,
       [](Loop& t) {
         // The compact command shows the summary as text. The compactions within a turn, in the
         // cases below, report "api.compacting" and "api.compacted" instead and do not show it.
         EXPECT_EQ(t.events.back(), (Json{{"delta", "Summary."}, {"type", "api.text"}}));
         Json history = t.saved()["messages"];
         ASSERT_FALSE(history.empty());
         EXPECT_TRUE(history[0]["content"].get<std::string>().starts_with(kCompacted)) << history.dump();
         for (const Json& m : history) EXPECT_NE(m["content"], "hi") << "the request's text is not added";
       }},
      {"a compact line while the answer streams", {}, std::vector<Json>{},
       {Reply::say({"first"}), Reply::say({"Summary."}), Reply::say({"second"})},
       [](Loop& t) {
         // Limited to the first request, as the later ones, the summary among them, would
         // otherwise queue further compactions.
         t.service().on_request([&t, first = true](const fake_model::Request&) mutable {
           if (std::exchange(first, false)) t.send(R"({"type":"compact"})");
         });
       },
       {"api.commands", "api.text", "api.steered", "api.compacting", "api.compacted", "api.text"}, 3,
       [](Loop& t) {
         // Request 0 gave "first", request 1 asked for the summary, and request 2 goes out with
         // the compacted conversation, whose first message follows the system message.
         Json sent = t.chats()[2].body["messages"];
         EXPECT_TRUE(sent[1]["content"].get<std::string>().starts_with(kCompacted)) << sent.dump();
         EXPECT_EQ(t.saved()["messages"].back(), message("assistant", "second"));
       }},
      {"a conversation near the limit is compacted first", {}, std::vector<Json>{message("user", std::string(4000, 'a')),
                                                                              message("assistant", "b")},
       {Reply::say({"Summary."}), Reply::say({"answer"})},
       [](Loop& t) { t.agent->request.compact_window = t.agent->fixed_size() + 100; },
       {"api.commands", "api.compacting", "api.compacted", "api.text"}, 2,
       [](Loop& t) {
         // The window leaves 100 above the fixed part of a request, which the 4000-character
         // message outgrows. The summary is therefore request 0, ahead of the answer.
         Json sent = t.chats()[1].body["messages"];
         EXPECT_TRUE(sent[1]["content"].get<std::string>().starts_with(kCompacted)) << sent.dump();
         EXPECT_EQ(t.saved()["context"], 19) << "the answer's usage";
       }},
      {"an opened picture follows the results", {}, std::vector<Json>{},
       {with_calls({{"c1", "read_file", {{"path", "dot.png"}}}}), Reply::say({"a dot"})}, {},
       {"api.commands", "api.tool", "api.tool_done", "api.text"}, 2,
       [](Loop& t) {
         Json sent = t.chats()[1].body["messages"];
         // The size is unsigned, so `sent.size() - 2` would wrap around on a shorter conversation.
         ASSERT_GE(sent.size(), 2u);
         EXPECT_EQ(sent[sent.size() - 2]["role"], "tool");
         EXPECT_EQ(sent.back()["content"][0], (Json{{"type", "text"}, {"text", "The images read_file opened:"}}));
         // The file was written from the decoded bytes of kPng, so the same text here shows that
         // the picture arrived unchanged.
         EXPECT_EQ(sent.back()["content"][1]["image_url"]["url"], "data:image/png;base64," + std::string(kPng));
         EXPECT_TRUE(t.agent->opened_images.empty());
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // `root` and `sessions` point into this directory, which lives for one round of the loop; each
    // case starts without the files and sessions of the one before.
    TempDir fresh;
    root = fresh / "project";
    sessions = fresh / "sessions";
    fs::create_directories(root);
    write_file(root / "a.txt", "alpha\n");
    write_file(root / "dot.png", threads::attachments::decode_base64(kPng).value());
    // Each case its own service, so that the counts are the case's.
    fake = std::make_unique<fake_model::Service>();
    for (const Reply& r : c.replies) service().push(Api::Chat, r);
    if (c.history) save_session(*c.history);
    open(c.changes);
    // Needs the agent that open() has just made, and has to come before the turn so that a
    // callback sees the first request.
    if (c.during) c.during(*this);
    auto done = turn();
    EXPECT_TRUE(done) << done.error();
    EXPECT_EQ(steps(events), c.steps) << Json(events).dump();
    EXPECT_EQ(chats().size(), c.requests);
    if (c.check) c.check(*this);
  }
}

TEST_F(Loop, ACompactWindowLineCountsFromTheNextRequest) {
  struct Case {
    // A Json rather than a number, so that fractions, text and null can be sent too; the cases
    // expect each of these, and a negative number, to give 0.
    Json window;
    uint64_t expected;
  } cases[] = {{1200, 1200}, {0, 0}, {-5, 0}, {2.5, 0}, {"7", 0}, {nullptr, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window.dump());
    fake = std::make_unique<fake_model::Service>();
    service().push(Api::Chat, Reply::say({"ok"}));
    // 5000 is none of the expected values, so a 0 afterwards shows that the line was applied and
    // not ignored.
    open({{"sessionId", nullptr}, {"compactWindow", 5000}});
    Json line{{"type", "compactWindow"}, {"window", c.window}};
    // Sent while the turn's single request is under way, when the agent is already running with
    // the old window.
    service().on_request([&](const fake_model::Request&) { send(json::write(line)); });
    ASSERT_TRUE(turn());
    EXPECT_EQ(agent->request.compact_window, c.expected);
  }
}

// ---- a request the service refuses ------------------------------------------------------------

// A history of tool exchanges whose results have these sizes in bytes.
std::vector<Json> exchanges(const std::vector<size_t>& sizes) {
  // Each size adds an assistant message with one call and the result for it. The result for
  // sizes[i] is therefore message 2 + 2 * i, and ten sizes make 21 messages.
  std::vector<Json> history{message("user", "go")};
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string id = "t" + std::to_string(i);
    history.push_back({{"role", "assistant"},
                       {"content", ""},
                       {"tool_calls", Json::array({{{"id", id},
                                                    {"type", "function"},
                                                    {"function", {{"name", "list_dir"}, {"arguments", "{}"}}}}})}});
    history.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", std::string(sizes[i], 'x')}});
  }
  return history;
}

// Which tool results of `history` hold the note in place of their output.
std::vector<bool> replaced(const Json& history) {
  // One flag per tool message, oldest first, so flag i belongs to sizes[i] of exchanges().
  std::vector<bool> out;
  for (const Json& m : history)
    if (m["role"] == "tool") out.push_back(m["content"] == kRemoved);
  return out;
}

TEST_F(Loop, OldToolResultsGiveWayToANote) {
  std::vector<size_t> ten(10, 200);
  // `keep` is the number of newest results that are spared. With ten results and keep 8, the first
  // two become notes; with eight results and keep 8 nothing changes, and trim_results() returns
  // false.
  struct Case {
    std::string what;
    std::vector<size_t> sizes;
    size_t keep;
    std::vector<bool> replaced;
  } cases[] = {
      {"ten, keep 8", ten, 8, {true, true, false, false, false, false, false, false, false, false}},
      {"ten, keep 0", ten, 0, std::vector<bool>(10, true)},
      {"as many as kept", std::vector<size_t>(8, 200), 8, std::vector<bool>(8, false)},
      {"95 bytes go, 94 stay", {95, 94, 200}, 0, {true, false, true}},
      {"three, keep 2", {300, 300, 300}, 2, {true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open();
    agent->messages = exchanges(c.sizes);
    // Longer than the note and the last message, so it would be changed if trimming went by size
    // alone.
    agent->messages.push_back(message("user", std::string(500, 'u')));
    bool any = std::find(c.replaced.begin(), c.replaced.end(), true) != c.replaced.end();
    EXPECT_EQ(agent->trim_results(c.keep), any);
    EXPECT_EQ(replaced(Json(agent->messages)), c.replaced);
    EXPECT_EQ(agent->messages.back(), message("user", std::string(500, 'u'))) << "only tool results";
  }
  open();
  agent->messages = exchanges({200});
  // Message 2 is the first tool result. Its content becomes a list of parts, long enough to be
  // replaced if it were plain text.
  agent->messages[2]["content"] = Json::array({{{"type", "text"}, {"text", std::string(200, 'x')}}});
  EXPECT_FALSE(agent->trim_results(0)) << "a content that is no text stays";
}

// The service finds the conversation too long: the oldest results go first, and a level that
// changes nothing is passed at once, without a request.
TEST_F(Loop, ATooLongConversationLosesItsOldestResultsAndIsSentAgain) {
  Reply too_long = Reply::raw(413, R"({"error":{"message":"Request too large"}})");
  // The service refuses once, so the second request shows the first level that changed something.
  // Ten results lose two at keep 8. With three, keep 8 changes nothing, and the loop moves on to
  // keep 2, which replaces the oldest; the count of two requests shows that the empty level sent
  // none.
  struct Case {
    std::string what;
    std::vector<size_t> sizes;
    std::vector<bool> replaced;
  } cases[] = {
      {"ten results", std::vector<size_t>(10, 200),
       {true, true, false, false, false, false, false, false, false, false}},
      {"three results: keeping 8 changes nothing", {200, 200, 200}, {true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = std::make_unique<fake_model::Service>();
    service().push(Api::Chat, too_long);
    service().push(Api::Chat, Reply::say({"fits"}));
    save_session(exchanges(c.sizes));
    open();
    auto done = turn();
    ASSERT_TRUE(done) << done.error();
    auto requests = chats();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(replaced(requests[1].body["messages"]), c.replaced);
    // The notes are saved too, so later turns start from the trimmed conversation.
    EXPECT_EQ(replaced(saved()["messages"]), c.replaced);
    EXPECT_EQ(saved()["messages"].back(), message("assistant", "fits"));
  }
}

// Once every result is a note, the conversation is summarized; a request still too long after
// that ends the turn with the service's own words, the compacted conversation saved.
TEST_F(Loop, ASecondOverflowAfterTheCompactionEndsTheTurn) {
  Reply too_long = Reply::raw(413, R"({"error":{"message":"Request too large"}})");
  // The four refusals meet the full conversation and then the ones trimmed to 8, 2 and 0 kept
  // results. The summary comes next, and the compacted conversation is refused once more.
  for (int i = 0; i < 4; ++i) service().push(Api::Chat, too_long);
  service().push(Api::Chat, Reply::say({"Summary."}));
  service().push(Api::Chat, too_long);
  // Stays in the queue. If the loop tried again after the last refusal, this reply would let the
  // turn succeed and the test would fail.
  service().push(Api::Chat, Reply::say({"never"}));
  save_session(exchanges(std::vector<size_t>(10, 200)));
  open();
  auto done = turn();
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("Request too large"), std::string::npos) << done.error();
  auto requests = chats();
  ASSERT_EQ(requests.size(), 6u) << "three trims, the summary, one more try";
  EXPECT_EQ(replaced(requests[1].body["messages"]), (std::vector<bool>{true, true, false, false, false, false, false, false, false, false}));
  EXPECT_EQ(replaced(requests[2].body["messages"]), (std::vector<bool>{true, true, true, true, true, true, true, true, false, false}));
  EXPECT_EQ(replaced(requests[3].body["messages"]), std::vector<bool>(10, true));
  auto seen = steps(events);
  // The second overflow does not start another compaction, which keeps the turn from going round
  // without end.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "api.compacting"), 1);
  Json history = saved()["messages"];
  ASSERT_FALSE(history.empty());
  EXPECT_TRUE(history[0]["content"].get<std::string>().starts_with(kCompacted)) << history.dump();
  EXPECT_EQ(requests[5].body["messages"][1], history[0]) << "the compacted conversation was saved, then sent";
}

TEST_F(Loop, RefusedPicturesAreLeftOutOnceAndOnlyWhenThereAreAny) {
  Reply refused = Reply::raw(400, R"({"error":{"message":"This model does not support image input"}})");
  Json picture = Json::array({{{"type", "text"}, {"text", "look"}},
                              {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,aGk="}}}}});
  // A refusal leads to another try only if there was a picture to take out. After the strip none
  // is left, so the second refusal ends the turn just as the first one does in a conversation
  // without pictures.
  struct Case {
    std::string what;
    std::vector<Json> history;
    std::vector<Reply> replies;
    size_t requests;
    bool ends_with_error;
  } cases[] = {
      {"stripped, then answered", {message("user", picture)}, {refused, Reply::say({"ok"})}, 2, false},
      {"refused again after the strip", {message("user", picture)}, {refused, refused}, 2, true},
      {"no picture to leave out", {message("user", "look")}, {refused, Reply::say({"never"})}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = std::make_unique<fake_model::Service>();
    for (const Reply& r : c.replies) service().push(Api::Chat, r);
    save_session(c.history);
    open();
    auto done = turn();
    EXPECT_EQ(chats().size(), c.requests);
    EXPECT_EQ(!done, c.ends_with_error);
    if (!done) {
      EXPECT_NE(done.error().find("does not support image input"), std::string::npos) << done.error();
    }
    // Two requests mark the cases that had a picture. The second request is the stripped one, and
    // its message 1 is the first of the history, after the system message.
    if (c.requests == 2) {
      Json sent = chats()[1].body["messages"][1];
      // The list of parts has become plain text, with a note that names the provider, "Local" from
      // open()'s defaults.
      EXPECT_TRUE(sent["content"].is_string()) << sent.dump();
      EXPECT_NE(sent["content"].get<std::string>().find("Local cannot read"), std::string::npos) << sent.dump();
      EXPECT_TRUE(saved()["messages"][0]["content"].is_string()) << "the strip is saved before the retry";
    }
  }
}

// ---- reads run ahead ---------------------------------------------------------------------------

// Watches prefetched calls start: each is held until `together` calls have started at once (or
// the wait for that runs out), so calls that run side by side show it.
class Watch {
 public:
  // The probe belongs to the process and holds `this`, so there may be one Watch at a time, and it
  // has to outlive the turn it watches. With `together` 0 or 1 no call waits for another.
  explicit Watch(size_t together) : together_(together) {
    loop::set_prefetch_probe([this](const request::Call& call) { started(call); });
  }
  ~Watch() { loop::set_prefetch_probe({}); }

  // In the order in which the calls started, which varies from run to run; sort before comparing.
  std::vector<std::string> ids() const {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  size_t peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  size_t threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }
  bool timed_out() const {
    std::lock_guard lock(mutex_);
    return timed_out_;
  }

 private:
  void started(const request::Call& call) {
    // A unique_lock, because the wait below gives the mutex up; otherwise no second call could get
    // in to end the wait of the first.
    std::unique_lock lock(mutex_);
    ids_.push_back(call.id);
    threads_.insert(std::this_thread::get_id());
    peak_ = std::max(peak_, ++running_);
    changed_.notify_all();
    // Waits on the peak, which never falls, and not on `running_`, which does. With `together` 8
    // and twenty calls, the first seven wait, the eighth releases them, and the other twelve pass
    // at once. If too few calls run side by side, the wait runs out and is noted, so the test
    // fails instead of hanging.
    if (!changed_.wait_for(lock, system::testing::kStuck, [&] { return peak_ >= together_; })) timed_out_ = true;
    --running_;
  }

  const size_t together_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> ids_;
  std::set<std::thread::id> threads_;
  // `running_` counts the calls inside the probe at this moment, not those whose tool is already
  // at work; `peak_` is its highest value.
  size_t running_ = 0, peak_ = 0;
  bool timed_out_ = false;
};

TEST_F(Loop, LeadingReadsRunSideBySideAndEveryCallKeepsItsPlace) {
  // With a bound of 1 the second read could not start while the first is held, and the wait would
  // run out.
  if (loop::prefetch_bound() < 2) GTEST_SKIP() << "one hardware thread: no reads run side by side";
  ToolCall read{"r", "read_file", {{"path", "a.txt"}}};
  ToolCall grep{"g", "grep", {{"pattern", "alpha"}}};
  ToolCall write{"w", "write_file", {{"path", "b.txt"}, {"content", "beta\n"}}};
  ToolCall list{"l", "list_dir", {{"path", "."}}};
  // Only the unbroken run of reads at the start of a reply goes ahead, and only if it holds at
  // least two. A write ends the run, and so does a read that needs consent: in the last case a
  // single read comes before it, so nothing runs ahead, not even the two reads that follow.
  struct Case {
    std::string what;
    std::vector<ToolCall> calls;
    std::vector<std::string> ahead;  // the calls run ahead, in any order
  } cases[] = {
      {"two reads before a write", {read, grep, write}, {"g", "r"}},
      {"a write first", {write, read, grep}, {}},
      {"one read alone", {read, write}, {}},
      {"reads after one that needs consent",
       {read, {"out", "grep", {{"pattern", "x"}, {"path", "/nonexistent-quorbelin"}}}, grep, list},
       {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = std::make_unique<fake_model::Service>();
    Reply calls;
    calls.tool_calls = c.calls;
    service().push(Api::Chat, calls);
    service().push(Api::Chat, Reply::say({"done"}));
    write_file(root / "a.txt", "alpha\n");
    // The cases share one project directory, so a file written by an earlier case would upset the
    // check at the end.
    fs::remove(root / "b.txt");
    save_session({});
    open();
    Watch watch(c.ahead.size());
    auto done = turn();
    ASSERT_TRUE(done) << done.error();
    auto ahead = watch.ids();
    std::sort(ahead.begin(), ahead.end());
    EXPECT_EQ(ahead, c.ahead);
    EXPECT_FALSE(watch.timed_out()) << "the reads ahead did not run at the same time";
    EXPECT_EQ(watch.peak(), c.ahead.size());
    // A prefetched result is removed when its call takes its turn, so anything left over would be
    // a read that was run for nothing.
    EXPECT_TRUE(agent->prefetched.empty()) << "every result taken";

    auto requests = chats();
    ASSERT_EQ(requests.size(), 2u);
    auto results = requests[1].tool_results();
    ASSERT_EQ(results.size(), c.calls.size());
    // Whatever order the reads finished in, the results follow the order of the calls in the
    // reply.
    for (size_t i = 0; i < c.calls.size(); ++i) EXPECT_EQ(results[i].first, c.calls[i].id) << i;
    for (const auto& [id, output] : results) {
      if (id == "r" || id == "g") {
        // read_file returns the file's text, while grep's output names the file it matched in.
        EXPECT_NE(output.find(id == "r" ? "alpha" : "a.txt"), std::string::npos) << output;
      }
    }
    // A case that writes has the write as its first or last call, so looking at both ends is
    // enough to know whether the file should exist.
    EXPECT_EQ(fs::exists(root / "b.txt"), c.calls[0].name == "write_file" || c.calls.back().name == "write_file");
  }
}

TEST_F(Loop, TwentyReadsUseNoMoreThreadsThanTheBound) {
  size_t bound = loop::prefetch_bound();
  Reply calls;
  // Twenty is more than the largest possible bound of 8, so the threads have to take further calls
  // after their first.
  for (int i = 0; i < 20; ++i) {
    write_file(root / fmt::format("f{}.txt", i), fmt::format("file {}\n", i));
    calls.tool_calls.push_back({fmt::format("c{}", i), "read_file", {{"path", fmt::format("f{}.txt", i)}}});
  }
  service().push(Api::Chat, calls);
  service().push(Api::Chat, Reply::say({"done"}));
  save_session({});
  open();
  // Holding the first `bound` calls until all of them have started makes the peak reach the bound
  // exactly, not just by luck of timing.
  Watch watch(bound);
  auto done = turn();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(watch.ids().size(), 20u);
  EXPECT_FALSE(watch.timed_out());
  EXPECT_EQ(watch.peak(), bound);
  EXPECT_LE(watch.threads(), bound);
  auto results = chats().at(1).tool_results();
  ASSERT_EQ(results.size(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(results[i].first, fmt::format("c{}", i));
    EXPECT_NE(results[i].second.find(fmt::format("file {}", i)), std::string::npos) << results[i].second;
  }
}

}  // namespace
}  // namespace quorbelin::harness::agent::turn
