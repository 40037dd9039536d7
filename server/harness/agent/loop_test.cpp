// The turn loop driven in-process against the fake model service: the agent's events are read off
// its standard output (a pipe in place of descriptor 1), and the test plays the application on the
// input channel: it answers approvals, writes steering and window lines at chosen moments of a
// request, and closes the input to stop the turn.
#include "harness/agent/loop.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <memory>
#include <set>
#include <thread>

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

constexpr std::string_view kContinue =
    "(Your reply reached the output limit and was cut off. Continue exactly where it stopped, without repeating "
    "what you already wrote.)";
constexpr std::string_view kRemoved =
    "(This output was removed to fit the context window. Run the tool again if it is still needed.)";

// A 1×1 PNG.
constexpr std::string_view kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// The agent's standard output while one turn runs: every event line, in order. Approval requests
// are answered "allow" on the input channel, as the application does for the person.
class Events {
 public:
  explicit Events(std::function<void(const Json&)> answer) : answer_(std::move(answer)) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    std::fflush(stdout);
    saved_stdout_ = ::dup(STDOUT_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      system::lines::Reader lines(fd);
      while (auto line = lines.next()) {
        auto event = json::parse(*line);
        if (!event || !event->is_object() || !json::text_at(*event, "type")) {
          (void)!::write(saved_stdout_, line->data(), line->size());
          continue;
        }
        all.push_back(*event);
        if ((*event)["type"] == "api.approval" || (*event)["type"] == "api.check") answer_(*event);
      }
      ::close(fd);
    });
  }

  // Puts standard output back, which ends the pipe; every event is in `all` afterwards.
  std::vector<Json> finish() {
    std::fflush(stdout);
    ::dup2(saved_stdout_, STDOUT_FILENO);
    ::close(saved_stdout_);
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
    bool more_text = type == "api.text" && before == type;
    before = type;
    if (type != "api.usage" && !more_text) out.push_back(type);
  }
  return out;
}

Json message(std::string_view role, Json content) { return {{"role", role}, {"content", std::move(content)}}; }

Reply with_calls(std::vector<ToolCall> calls, std::string stop = {}) {
  Reply reply;
  reply.tool_calls = std::move(calls);
  reply.stop_reason = std::move(stop);
  return reply;
}

Reply cut_off(std::string text) {
  Reply reply = Reply::say({std::move(text)});
  reply.stop_reason = "length";
  return reply;
}

class Loop : public ::testing::Test {
 public:
  TempDir dir;
  fs::path root = dir / "project";
  fs::path sessions = dir / "sessions";
  std::unique_ptr<fake_model::Service> fake = std::make_unique<fake_model::Service>();
  std::optional<Agent> agent;
  std::vector<Json> events;

  Loop() { fs::create_directories(root); }

  fake_model::Service& service() { return *fake; }

  fs::path session_file(std::string_view id = "s1") const { return sessions / (std::string(id) + ".json"); }

  // A saved session holding `messages`.
  void save_session(const std::vector<Json>& messages, std::string_view id = "s1") {
    write_file(session_file(id), json::write(Json{{"context", 0}, {"messages", messages}, {"model", "m1"}}));
  }

  // Opens the agent for a turn request with `changes` made to it; resumes "s1" unless told.
  Agent& open(const Json& changes = Json::object()) {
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
    for (const auto& [key, value] : changes.items()) line[key] = value;
    auto request = read_request(json::write(line));
    EXPECT_TRUE(request) << request.error();
    auto [to, from] = channel::unbounded<Json>();
    to_agent_.emplace(std::move(to));
    agent.emplace(Agent::open(std::move(*request), std::move(from)));
    return *agent;
  }

  // A line on the agent's input, as the input reader hands it over.
  void send(const std::string& line) {
    std::lock_guard lock(input_);
    if (to_agent_) (void)to_agent_->send(json::parse(line).value());
  }
  // The application stops the turn.
  void close_input() {
    std::lock_guard lock(input_);
    to_agent_.reset();
  }

  // Runs the turn, its events kept in `events`.
  Status turn() {
    Events out([this](const Json& e) { send(provider::api::turn::approval_reply(e, true, {})); });
    Status done = agent->turn();
    events = out.finish();
    return done;
  }

  Json saved() const {
    auto value = json::parse(read_file(session_file()));
    EXPECT_TRUE(value);
    return value ? *value : Json();
  }

 private:
  std::mutex input_;
  std::optional<channel::Sender<Json>> to_agent_;
};

// ---- the turn from start to end ---------------------------------------------------------------

TEST_F(Loop, TheTurnsStepsAndEnds) {
  struct Case {
    std::string what;
    Json changes;                         // to the turn request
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
         EXPECT_EQ((*saved)["messages"], Json::array({message("user", "hi"), message("assistant", "Hello")}));
       }},
      {"a resumed session", {}, std::vector<Json>{message("user", "a"), message("assistant", "b")},
       {Reply::say({"c"})}, {}, {"api.commands", "api.text"}, 1,
       [](Loop& t) { EXPECT_EQ(t.service().requests()[0].body["messages"].size(), 4u) << "system, a, b, hi"; }},
      {"compact on an empty history", {{"command", "compact"}}, std::vector<Json>{}, {}, {},
       {"api.commands", "api.text"}, 0,
       [](Loop& t) {
         EXPECT_EQ(t.events[1]["delta"], "There is nothing to compact yet.");
         EXPECT_EQ(t.saved()["messages"], Json::array()) << "nothing saved";
       }},
      {"tool calls, then the answer", {}, std::vector<Json>{},
       {with_calls({{"c1", "read_file", {{"path", "a.txt"}}}, {"c2", "list_dir", {{"path", "."}}}}),
        Reply::say({"done"})},
       {}, {"api.commands", "api.tool", "api.tool_done", "api.tool", "api.tool_done", "api.text"}, 2,
       [](Loop& t) {
         auto results = t.service().requests()[1].tool_results();
         ASSERT_EQ(results.size(), 2u);
         EXPECT_EQ(results[0].first, "c1");
         EXPECT_NE(results[0].second.find("alpha"), std::string::npos) << results[0].second;
         EXPECT_EQ(results[1].first, "c2");
         Json history = t.saved()["messages"];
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
         Json history = t.saved()["messages"];
         ASSERT_EQ(history.size(), 8u);
         for (size_t i : {2, 4, 6}) EXPECT_EQ(history[i], message("user", kContinue)) << i;
         EXPECT_EQ(history[7], message("assistant", "d"));
       }},
      {"a cut-off reply with calls gets no continuation", {}, std::vector<Json>{},
       {with_calls({{"c1", "list_dir", {{"path", "."}}}}, "length"), Reply::say({"done"})}, {},
       {"api.commands", "api.tool", "api.tool_done", "api.text"}, 2,
       [](Loop& t) {
         Json history = t.saved()["messages"];
         for (const Json& m : history) EXPECT_NE(m, message("user", kContinue));
       }},
      {"a steering line while the answer streams", {}, std::vector<Json>{},
       {Reply::say({"first"}), Reply::say({"second"})},
       [](Loop& t) {
         t.service().on_request([&t, first = true](const fake_model::Request&) mutable {
           if (std::exchange(first, false))
             t.send(R"({"type":"steer","text":"also this","images":[{"data":"aGk="}]})");
         });
       },
       {"api.commands", "api.text", "api.steered", "api.text"}, 2,
       [](Loop& t) {
         Json sent = t.service().requests()[1].body["messages"];
         EXPECT_EQ(sent.back(), message("user", "also this")) << "a picture without a media type is left out";
         EXPECT_EQ(t.saved()["messages"].size(), 4u) << "hi, first, the steering line, second";
       }},
      {"input closed mid-iteration", {}, std::vector<Json>{},
       {with_calls({{"c1", "read_file", {{"path", "a.txt"}}}}), Reply::say({"never"})},
       [](Loop& t) {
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
      {"an opened picture follows the results", {}, std::vector<Json>{},
       {with_calls({{"c1", "read_file", {{"path", "dot.png"}}}}), Reply::say({"a dot"})}, {},
       {"api.commands", "api.tool", "api.tool_done", "api.text"}, 2,
       [](Loop& t) {
         Json sent = t.service().requests()[1].body["messages"];
         ASSERT_GE(sent.size(), 2u);
         EXPECT_EQ(sent[sent.size() - 2]["role"], "tool");
         EXPECT_EQ(sent.back()["content"][0], (Json{{"type", "text"}, {"text", "The images read_file opened:"}}));
         EXPECT_EQ(sent.back()["content"][1]["image_url"]["url"], "data:image/png;base64," + std::string(kPng));
         EXPECT_TRUE(t.agent->opened_images.empty());
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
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
    if (c.during) c.during(*this);
    auto done = turn();
    EXPECT_TRUE(done) << done.error();
    EXPECT_EQ(steps(events), c.steps) << Json(events).dump();
    EXPECT_EQ(service().requests().size(), c.requests);
    if (c.check) c.check(*this);
  }
}

}  // namespace
}  // namespace quorbelin::harness::agent::turn
