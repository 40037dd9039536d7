// The OpenCode bridge as the application runs it: the built `quorbelin --opencode-bridge` as a
// child with pipes, against the scripted fake `opencode` program serving on a loopback port; and
// the bridge's pieces that judge text (replies, stream lines, names) on their own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "opencode/bridge_support.h"
#include "provider/opencode/bridge/bridge.h"
#include "system/process.h"
#include "system/test_support.h"

namespace quorbelin::opencode_testing {
namespace {

namespace bridge = provider::opencode::bridge;
namespace process = system::process;
using namespace std::chrono_literals;

// ---- the executable against the fake ------------------------------------------------------------

TEST(OpenCodeBridge, NoTurnOrABadOneEndsAtOnceWithoutAServer) {
  // A turn is one JSON line on stdin. Empty input and bytes that are not UTF-8 count as no turn at
  // all, while a line that parses is judged by its fields: `{}` fails on `agent`, and with `agent`
  // present the next failure is `bin`. The last input has no newline at its end, so a final
  // unterminated line is still read as a turn.
  struct Case {
    std::string input;
    std::string message;
  } cases[] = {
      {"", "The OpenCode bridge got no turn"},
      {"\xff\xfe\n", "The OpenCode bridge got no turn"},
      {"{}\n", "Bad turn for OpenCode: missing field `agent`"},
      {"{\"agent\":\"build\"}", "Bad turn for OpenCode: missing field `bin`"},
  };
  for (const auto& c : cases) {
    // The script can be empty because the bridge should give up before it starts a server; a start
    // would leave an entry in the fake's log, which is what `started()` is asked about below.
    Fake fake(Json::object());
    auto run = fake.run(c.input);
    EXPECT_EQ(run.code, 1) << c.input;
    ASSERT_EQ(run.lines.size(), 1u) << run.out;
    // Comparing the complete object also catches extra keys, and the ASSERT on the line count
    // above keeps the index valid.
    EXPECT_EQ(run.lines[0], (Json{{"message", c.message}, {"type", "bridge.error"}})) << c.input;
    EXPECT_FALSE(fake.started()) << "no server for " << c.input;
  }
}

TEST(OpenCodeBridge, ANewSessionIsMadeConfiguredPromptedAndItsEventsRelayed) {
  Json script = base_script();
  // The printed address then ends in "/". The fake compares paths exactly, so joining it to
  // "/api/session" without dropping that slash would ask for "//api/session" and get a 404.
  script["slash"] = true;
  script["commands"] = Json::array({{{"name", "init"}, {"description", "Set up"}}});
  // The step is held back until the prompt request has come, so no event can arrive before the
  // bridge has sent it. The first line is the end of another session: if it counted, the turn
  // would be over before the tool events. Tool t1 goes through input, call and success, whereas t2
  // is called without an input event. The block with a comment line and broken data must be passed
  // over without ending the stream.
  script["stream"] = {{"steps",
                       Json::array({{{"on", "POST /api/session/ses_1/prompt"},
                                     {"lines",
                                      Json::array({event("session.execution.ended", {{"sessionID", "ses_other"}}),
                                                   event("session.tool.input.started", {{"id", "t1"}, {"name", "bash"}}),
                                                   event("session.tool.called", {{"id", "t1"}, {"input", {{"command", "ls"}}}}),
                                                   event("session.tool.success", {{"id", "t1"}, {"content", Json::array()}}),
                                                   event("session.tool.called", {{"id", "t2"}}),
                                                   event("session.text.delta", {{"delta", "Hi"}}),
                                                   "event: message\nid: 7\n: a comment\ndata: not json",
                                                   event("session.execution.ended", {})})}}})}};
  Fake fake(script);
  Json req = fake.request();
  // The split is at the first slash: "prov/m/x" gives provider "prov" and model id "m/x", as the
  // session body below shows. The effort travels with the model as its "variant".
  req["model"] = "prov/m/x";
  req["effort"] = "high";
  req["systemPrompt"] = "Be brief.";
  req["files"] = {"/img/a.png"};
  auto run = fake.run(line(req));
  ASSERT_EQ(run.code, 0) << run.out << run.err;

  EXPECT_EQ(run.of_type("bridge.session"), (std::vector<Json>{{{"sessionID", "ses_1"}, {"type", "bridge.session"}}}));
  // The server's call event carries no name here; the relay fills it in from the earlier input
  // event with the same id.
  auto called = run.of_type("session.tool.called");
  ASSERT_EQ(called.size(), 2u) << run.out;
  EXPECT_EQ(called[0]["data"]["name"], "bash");
  EXPECT_EQ(called[1]["data"]["name"], "") << "a call without its input event gets an empty name";
  // The success event arrives with just id and content. Its name comes from the input event and
  // its input from the call event, so the relay has to remember both until the tool finishes.
  auto success = run.of_type("session.tool.success");
  ASSERT_EQ(success.size(), 1u);
  EXPECT_EQ(success[0]["data"]["name"], "bash");
  EXPECT_EQ(success[0]["data"]["input"], (Json{{"command", "ls"}}));
  // The input event is used up by the relay as the source of the name and is not passed on.
  EXPECT_TRUE(run.of_type("session.tool.input.started").empty());
  EXPECT_EQ(run.of_type("session.execution.ended").size(), 1u) << "another session's events are not relayed";
  EXPECT_EQ(run.of_type("session.text.delta").size(), 1u);
  // The raw text is compared, since a parsed object could no longer show in which order its keys
  // were written.
  for (const auto& l : run.raw_lines) EXPECT_EQ(l, members_sorted(l)) << "keys in ascending order";

  // The fake logs this entry before it binds its port, so it describes the arguments, directory
  // and environment exactly as the bridge handed them over. Port 0 lets the system choose a free
  // port, which the bridge then learns from the listening line.
  auto start = fake.start();
  EXPECT_EQ(start["args"], (Json{"serve", "--hostname", "127.0.0.1", "--port", "0"}));
  EXPECT_EQ(start["cwd"], fake.root().string());
  EXPECT_EQ(start["pwd"], fake.root().string());
  EXPECT_EQ(start["passwords"], true) << "the password goes under both names";
  // A finished turn must not leave the server behind, so the process is looked up by the pid it
  // logged itself.
  EXPECT_TRUE(fake.gone(start["pid"].get<int>()));

  auto requests = fake.requests();
  // The fake logs a request before it answers 401, so a call without the right password would show
  // up here even if the bridge ignored the refusal.
  for (const auto& r : requests) EXPECT_EQ(r["auth"], true) << r.dump();
  auto body = [&](std::string_view method, std::string_view path) { return fake.body(method, path); };
  EXPECT_EQ(body("POST", "/api/session"),
            (Json{{"agent", "build"},
                  {"location", {{"directory", fake.root().string()}}},
                  {"model", {{"id", "m/x"}, {"providerID", "prov"}, {"variant", "high"}}}}));
  // The permissions are not part of the body that creates the session; they follow in a PATCH,
  // which needs the id from the first reply.
  EXPECT_EQ(body("PATCH", "/api/session/ses_1"), (Json{{"permissions", req["permissions"]}}));
  // The system prompt is stored under a fixed entry name, so that a later turn can replace it or,
  // as the resumed session's test shows, delete it.
  EXPECT_EQ(body("PUT", "/api/experimental/session/ses_1/instructions/entries/quorbelin-system-prompt"),
            (Json{{"value", "Be brief."}}));
  EXPECT_EQ(body("POST", "/api/session/ses_1/prompt"),
            (Json{{"delivery", "steer"},
                  {"files", Json::array({{{"name", "a.png"}, {"uri", "file:///img/a.png"}}})},
                  {"text", "hello"}}));
  EXPECT_TRUE(fake.has("GET", "/api/event"));
}

TEST(OpenCodeBridge, AResumedSessionIsLostOnlyWhenTheServerSaysItIsNotThere) {
  // Just the 404 means that the session is lost: the bridge then says so and exits with 0, so the
  // caller can tell it from a failure. A 500, or a web page with status 200, leaves open whether
  // the session exists and ends the turn as an error with exit code 1.
  struct Case {
    const char* name;
    Json route;  // the answer to GET /api/session/<id>; null: no route (404)
    int code;
    std::string error;  // "" when none
    bool lost;
  } cases[] = {
      {"404", nullptr, 0, "", true},
      {"500", {{"status", 500}, {"body", {{"message", "boom"}}}}, 1,
       "OpenCode refused /api/session/ses%2Fold%3Fx (500 Internal Server Error): boom", false},
      {"web page", {{"status", 200}, {"raw", "<!doctype html>\n<html>"}}, 1,
       "OpenCode refused /api/session/ses%2Fold%3Fx (200 OK): <!doctype html>", false},
  };
  for (const auto& c : cases) {
    Json script = base_script();
    if (!c.route.is_null()) {
      // The case is const, so the route is completed in a copy.
      Json route = c.route;
      route["method"] = "GET";
      // The fake matches the raw target cut at the first "?". The id "ses/old?x" therefore matches
      // here just when its slash and question mark are sent encoded, as %2F and %3F.
      route["path"] = "/api/session/ses%2Fold%3Fx";
      script["routes"].push_back(route);
    }
    Fake fake(script);
    Json req = fake.request();
    req["sessionId"] = "ses/old?x";
    auto run = fake.run(line(req));
    EXPECT_EQ(run.code, c.code) << c.name << run.out << run.err;
    if (c.lost) {
      // The complete output is compared, so nothing else may be announced beside the lost session.
      EXPECT_EQ(run.out, "{\"type\":\"bridge.session_lost\"}\n") << c.name;
    }
    if (!c.error.empty()) {
      ASSERT_EQ(run.lines.size(), 1u) << c.name << run.out;
      EXPECT_EQ(run.lines[0]["message"], c.error) << c.name;
    }
    // The trailing slash in the prefix leaves out POST /api/session itself and covers the routes
    // below a session, such as prompt, command, model and agent.
    EXPECT_FALSE(fake.has_prefix("POST", "/api/session/")) << c.name << ": no prompt, no update";
    EXPECT_TRUE(fake.gone(fake.start()["pid"].get<int>())) << c.name;
  }
}

TEST(OpenCodeBridge, AResumedSessionGetsItsModelAndAgentAndLosesAnOldSystemPrompt) {
  Json script = base_script("ses_9");
  // A resumed session is looked up first; without this route the fake's 404 would make it a lost
  // session and the turn would stop there.
  script["routes"].push_back({{"method", "GET"}, {"path", "/api/session/ses_9"}, {"body", {{"data", {{"id", "ses_9"}}}}}});
  script["routes"].push_back({{"method", "POST"}, {"path", "/api/session/ses_9/model"}, {"body", Json::object()}});
  script["routes"].push_back({{"method", "POST"}, {"path", "/api/session/ses_9/agent"}, {"body", Json::object()}});
  Fake fake(script);
  Json req = fake.request();
  req["sessionId"] = "ses_9";
  req["model"] = "prov/m";
  req["agent"] = "plan";
  auto run = fake.run(line(req));
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // The id came in with the request, so there is no new session to announce.
  EXPECT_TRUE(run.of_type("bridge.session").empty());
  // A resumed session already exists, so model and agent are set through routes of their own
  // instead of the creating body. Without an effort the model has no "variant" key.
  EXPECT_EQ(fake.body("POST", "/api/session/ses_9/model"), (Json{{"model", {{"id", "m"}, {"providerID", "prov"}}}}));
  EXPECT_EQ(fake.body("POST", "/api/session/ses_9/agent"), (Json{{"agent", "plan"}}));
  EXPECT_TRUE(fake.has("DELETE", "/api/experimental/session/ses_9/instructions/entries/quorbelin-system-prompt"))
      << "the DELETE is sent; its 404 leaves no trace";
  // base_script gets no route for the DELETE, so the fake refuses it. Having no old entry to
  // remove is the normal case, and the refusal must not reach stderr either.
  EXPECT_TRUE(run.err.find("instructions") == std::string::npos) << run.err;
}

// The cases break the set-up at two points, creating the session and updating it. A success status
// is not enough to pass: a session id that is a number gives "did not return a session", and an
// HTML body with status 200 counts as a refusal. An unassigned status such as 599 still gets a
// readable text.
TEST(OpenCodeBridge, RefusalsOfTheSetUpEndTheTurnWithTheServersWords) {
  struct Case {
    const char* name;
    Json route;
    std::string error;
  } cases[] = {
      {"json", {{"method", "POST"}, {"path", "/api/session"}, {"status", 500}, {"body", {{"message", "boom"}}}},
       "OpenCode refused /api/session (500 Internal Server Error): boom"},
      {"raw", {{"method", "POST"}, {"path", "/api/session"}, {"status", 500}, {"raw", "boom, not json"}},
       "OpenCode refused /api/session (500 Internal Server Error): boom, not json"},
      {"no id", {{"method", "POST"}, {"path", "/api/session"}, {"body", {{"data", {{"id", 5}}}}}},
       "OpenCode did not return a session"},
      {"patch is a web page", {{"method", "PATCH"}, {"path", "/api/session/ses_1"}, {"raw", "<html>app</html>"}},
       "OpenCode refused /api/session/ses_1 (200 OK): <html>app</html>"},
      {"odd status", {{"method", "PATCH"}, {"path", "/api/session/ses_1"}, {"status", 599}, {"raw", ""}},
       "OpenCode refused /api/session/ses_1 (599 <unknown status code>): "},
  };
  for (const auto& c : cases) {
    Json script = base_script();
    // The fake answers with the first route that matches, so the case's route has to stand before
    // the base script's route for the same request; appended at the end it would not be reached.
    script["routes"].insert(script["routes"].begin(), c.route);
    Fake fake(script);
    auto run = fake.run(line(fake.request()));
    EXPECT_EQ(run.code, 1) << c.name;
    ASSERT_FALSE(run.lines.empty()) << c.name;
    // Compared with the last line because a failure later in the set-up may have other lines
    // before it.
    EXPECT_EQ(run.lines.back(), (Json{{"message", c.error}, {"type", "bridge.error"}})) << c.name;
    EXPECT_FALSE(fake.has("POST", "/api/session/ses_1/prompt")) << c.name;
    EXPECT_TRUE(fake.gone(fake.start()["pid"].get<int>())) << c.name;
  }
}

TEST(OpenCodeBridge, CommandsRunByNameCompactionByItsOwnRouteAndUnknownOnesAsPrompts) {
  // The request carries its own text, "hello", beside the command. A name found in the server's
  // list goes to the command route with the command's text. A name not found there is dropped and
  // the prompt is sent with "hello", not with the command's "x". "compact" has its own route
  // although the server's list does not contain it.
  struct Case {
    const char* name;
    Json commands;
    Json command;
    std::string path;
    Json body;
  } cases[] = {
      {"known", Json::array({{{"name", "init"}}}), {{"name", "init"}, {"text", "now"}}, "/api/session/ses_1/command",
       {{"name", "init"}, {"text", "now"}}},
      {"unknown", Json::array({{{"name", "init"}}}), {{"name", "nope"}, {"text", "x"}}, "/api/session/ses_1/prompt",
       {{"delivery", "steer"}, {"files", Json::array()}, {"text", "hello"}}},
      {"compact", Json::array({{{"name", "init"}}}), {{"name", "compact"}, {"text", ""}}, "/api/session/ses_1/compact",
       Json::object()},
      // The list stays empty: asked for about three seconds, then announced empty.
      {"no list", Json::array(), {{"name", "init"}, {"text", ""}}, "/api/session/ses_1/prompt",
       {{"delivery", "steer"}, {"files", Json::array()}, {"text", "hello"}}},
  };
  for (const auto& c : cases) {
    Json script = base_script();
    script["commands"] = c.commands;
    // Both routes are present in each case, so a command sent to the wrong one is answered
    // normally and is caught by the counts below, not by a 404.
    for (auto tail : {"/command", "/compact"})
      script["routes"].push_back({{"method", "POST"}, {"path", std::string("/api/session/ses_1") + tail}, {"body", {}}});
    // The end waits for the command list too, so that a background fetch has been answered.
    script["stream"] = {{"steps", Json::array({{{"on", "POST " + c.path}},
                                               {{"on", "GET /api/command"}, {"delay_ms", 200},
                                                {"lines", Json::array({event("session.execution.ended", {})})}}})}};
    Fake fake(script);
    Json req = fake.request();
    req["command"] = c.command;
    auto run = fake.run(line(req));
    ASSERT_EQ(run.code, 0) << c.name << run.out << run.err;
    EXPECT_EQ(fake.body("POST", c.path), c.body) << c.name;
    // Summing the three routes proves that the fallback replaces the command: a bridge that tried
    // the command first and then prompted would count 2.
    EXPECT_EQ(fake.count("POST", "/api/session/ses_1/prompt") + fake.count("POST", "/api/session/ses_1/command") +
                  fake.count("POST", "/api/session/ses_1/compact"),
              1)
        << c.name << ": one first request";
    auto announced = run.of_type("bridge.commands");
    ASSERT_EQ(announced.size(), 1u) << c.name << run.out;
    EXPECT_EQ(announced[0]["commands"], c.commands) << c.name;
    if (c.commands.empty()) {
      // Asking for about three seconds at 100 ms intervals gives up to some 30 requests; the bound
      // of 10 leaves room for a slow machine. The stream's first step waits for the prompt, so the
      // end of the turn does not cut the asking short.
      EXPECT_GE(fake.count("GET", "/api/command"), 10) << "asked again every 100 ms";
    }
  }
}

// The accepted steering message is pending under its id, inbox_1. The first end of execution
// arrives while it is pending and does not end the turn. The delivery of "other" changes nothing,
// the delivery of inbox_1 settles it, and the next end of execution, here a failed one, finishes
// the turn with exit code 0.
TEST(OpenCodeBridge, ASteeringMessageIsAwaitedUntilDeliveredAndTheNextEndOfExecution) {
  Json script = base_script();
  script["routes"][3]["body"] = {{"data", {{"id", "inbox_1"}}}};  // the prompt's reply
  // With "count" 2 the events wait until the steering prompt has arrived as well as the first one.
  // Sent earlier, the first end of execution could finish the turn before there was a message to
  // wait for.
  script["stream"] = {{"steps", Json::array({{{"on", "POST /api/session/ses_1/prompt"}, {"count", 2},
                                              {"lines", Json::array({event("session.execution.ended", {}),
                                                                     event("session.inbox.delivered", {{"inboxID", "other"}}),
                                                                     event("session.inbox.delivered", {{"inboxID", "inbox_1"}}),
                                                                     event("session.text.delta", {{"delta", "again"}}),
                                                                     event("session.execution.failed", {})})}}})}};
  Fake fake(script);
  // The number 5 among the files is not a path; it is left out of the body sent, and the message
  // still goes through.
  Json steer{{"files", Json::array({"/a/b.png", 5})}, {"text", "more"}, {"type", "steer"}};
  // The steering line follows three lines that are no messages: an object without a type, an
  // unknown type and text that is not JSON. They must be skipped without ending the turn or
  // blocking what comes after them.
  auto run = fake.run(line(fake.request()) + "{}\n{\"type\":\"nope\"}\nnot json\n" + line(steer));
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // "bridge.steered" comes from the turn loop, beside the relay's own lines.
  std::vector<std::string> types;
  // The command list is fetched beside the turn, so its line has no fixed place among the events
  // and is left out of the order check.
  for (const auto& l : run.lines)
    if (l["type"] != "bridge.commands" && l["type"] != "bridge.steered") types.push_back(l["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"bridge.session", "session.execution.ended", "session.inbox.delivered",
                                             "session.inbox.delivered", "session.text.delta",
                                             "session.execution.failed"}));
  EXPECT_EQ(run.of_type("bridge.steered"), (std::vector<Json>{{{"type", "bridge.steered"}}}))
      << "once, for the delivery of the accepted message only; the first end did not end the turn";
  // prompts[0] is the turn's own prompt; the steering message uses the same route and the same
  // body form, with the file's name taken from its path.
  auto prompts = fake.bodies("POST", "/api/session/ses_1/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[1], (Json{{"delivery", "steer"},
                              {"files", Json::array({{{"name", "b.png"}, {"uri", "file:///a/b.png"}}})},
                              {"text", "more"}}));
}

TEST(OpenCodeBridge, ARefusedSteeringMessageIsReportedAndTheTurnGoesOn) {
  Json script = base_script();
  script["routes"][3]["times"] = 1;  // the second prompt finds no route: 404
  // The fake counts a request before it looks for a route, so the refused second prompt also
  // counts towards the 2. The delay leaves the bridge time to report the refusal before the end of
  // execution arrives.
  script["stream"] = {{"steps", Json::array({{{"on", "POST /api/session/ses_1/prompt"}, {"count", 2}, {"delay_ms", 100},
                                              {"lines", Json::array({event("session.execution.ended", {})})}}})}};
  Fake fake(script);
  auto run = fake.run(line(fake.request()) + line({{"text", "more"}, {"type", "steer"}}));
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // The refusal is a message of its own type, not "bridge.error", and the exit code stays 0: the
  // running turn does not depend on the steering message.
  EXPECT_EQ(run.of_type("bridge.steer_rejected"),
            (std::vector<Json>{{{"message", "OpenCode refused /api/session/ses_1/prompt (404 Not Found): no such route"},
                                {"type", "bridge.steer_rejected"}}}));
  EXPECT_EQ(run.of_type("session.execution.ended").size(), 1u);
}

TEST(OpenCodeBridge, EachAnswerGoesToItsOwnRouteWithItsIdAsOneSegment) {
  Json script = base_script();
  std::string base = "/api/session/ses_1";
  // The question's id is "que/../x". Its dots are encoded along with its slashes, so the id stays
  // one segment and cannot be read as a step up in the path.
  for (auto [method, tail] : std::initializer_list<std::pair<const char*, const char*>>{
           {"POST", "/permission/per_1/reply"}, {"POST", "/question/que%2F%2E%2E%2Fx/reply"}, {"POST", "/question/q2/reject"},
           {"POST", "/form/frm_1/reply"}, {"POST", "/interrupt"}})
    script["routes"].push_back({{"method", method}, {"path", base + tail}, {"body", Json::object()}});
  // The form cancellation finds no route: its refusal is only a diagnostic.
  script["stream"] = {{"steps", Json::array({{{"on", "DELETE " + base + "/form/frm_2"},
                                              {"lines", Json::array({event("session.execution.ended", {})})}}})}};
  Fake fake(script);
  // The answers are written together with the turn. The form cancellation comes last, and the
  // stream's end of execution waits for its DELETE, which keeps the turn open while the answers
  // are sent.
  std::string input = line(fake.request()) +
                      line({{"decision", "once"}, {"requestID", "per_1"}, {"type", "permission"}}) +
                      line({{"answers", {{"A"}, Json::array()}}, {"requestID", "que/../x"}, {"type", "question"}}) +
                      line({{"requestID", "q2"}, {"type", "question_reject"}}) +
                      line({{"answer", {{"k", "v"}}}, {"requestID", "frm_1"}, {"type", "form"}}) +
                      line({{"type", "interrupt"}}) + line({{"requestID", "frm_2"}, {"type", "form_cancel"}});
  auto run = fake.run(input);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // The id moves into the path and the type picks the route, so the body holds what is left: here
  // the decision. Answers without content of their own, such as a rejection or an interrupt, send
  // an empty object.
  EXPECT_EQ(fake.body("POST", base + "/permission/per_1/reply"), (Json{{"decision", "once"}}));
  EXPECT_EQ(fake.body("POST", base + "/question/que%2F%2E%2E%2Fx/reply"), (Json{{"answers", {{"A"}, Json::array()}}}));
  EXPECT_EQ(fake.body("POST", base + "/question/q2/reject"), Json::object());
  EXPECT_EQ(fake.body("POST", base + "/form/frm_1/reply"), (Json{{"answer", {{"k", "v"}}}}));
  EXPECT_EQ(fake.body("POST", base + "/interrupt"), Json::object());
  // The refusal names the route and the server's message on stderr; stdout stays free of it, as
  // the check for "bridge.error" confirms.
  EXPECT_NE(run.err.find("opencode bridge: OpenCode refused " + base + "/form/frm_2 (404 Not Found): no such route"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(run.of_type("bridge.error").empty());
}

TEST(OpenCodeBridge, AnAutomaticCompactionRunningAtTheEndIsAwaited) {
  Json script = base_script();
  // The compaction request must be accepted here. After a refusal the next step would ask again,
  // and the count of 1 below would no longer hold.
  script["routes"].push_back({{"method", "POST"}, {"path", "/api/session/ses_1/compact"}, {"body", Json::object()}});
  script["stream"] = {
      {"steps", Json::array({{{"on", "POST /api/session/ses_1/prompt"},
                              {"lines", Json::array({step_ended(600, 300, 50, 40, 10), step_ended(5000, 0, 0, 0, 0),
                                                     event("session.execution.ended", {})})}},
                             {{"delay_ms", 300}, {"lines", Json::array({event("session.compaction.ended", {})})}}})}};
  Fake fake(script);
  Json req = fake.request();
  // The first step's tokens add up to 600 + 300 + 50 + 40 + 10 = 1000, exactly this window, so it
  // starts the compaction. The second step, with 5000, comes while that is running and must not
  // start another. The end of the compaction arrives 300 ms after the end of execution, so a turn
  // that stopped at the latter would miss it.
  req["compactWindow"] = 1000;
  auto run = fake.run(line(req));
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(fake.count("POST", "/api/session/ses_1/compact"), 1) << "once while it runs";
  EXPECT_EQ(run.of_type("session.compaction.ended").size(), 1u) << "the turn waited for the compaction's end";
  EXPECT_EQ(run.of_type("session.step.ended").size(), 2u);
}

TEST(OpenCodeBridge, AStreamThatClosesOrIsRefusedFailsTheTurn) {
  // In "closed" the step has no lines: the stream waits for the prompt and then ends without an
  // end of execution. In "refused" the stream does not open at all. Both must fail the turn with a
  // message, since without events its end could not be noticed.
  struct Case {
    const char* name;
    Json stream;
    std::string error;
  } cases[] = {
      {"closed", {{"steps", Json::array({{{"on", "POST /api/session/ses_1/prompt"}}})}, {"end", "close"}},
       "OpenCode's event stream closed"},
      {"refused", {{"status", 500}}, "OpenCode's event stream answered 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    Json script = base_script();
    script["stream"] = c.stream;
    Fake fake(script);
    auto run = fake.run(line(fake.request()));
    EXPECT_EQ(run.code, 1) << c.name << run.out;
    ASSERT_FALSE(run.lines.empty()) << c.name;
    EXPECT_EQ(run.lines.back(), (Json{{"message", c.error}, {"type", "bridge.error"}})) << c.name;
    EXPECT_TRUE(fake.gone(fake.start()["pid"].get<int>())) << c.name;
  }
}

TEST(OpenCodeBridge, KillingTheBridgesGroupMidTurnTakesTheServerWithIt) {
  // This process adopts the orphaned server, so that its end can be seen and it is reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Json script = base_script();
  // The stream stays open and sends no events, so the turn cannot end by itself and is certain to
  // be under way when the kill comes.
  script["stream"] = {{"steps", Json::array()}, {"end", "hang"}};
  Fake fake(script);
  auto child = fake.spawn_group();
  process::LineReader lines(child.out.get());
  std::string input = line(fake.request());
  // The pipe stays open after the request, so the bridge does not see the end of its input while
  // the test runs.
  ASSERT_EQ(::write(child.in.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
  std::optional<std::string> first;
  // Reads past other lines until the session is announced, which proves that the server is up and
  // answering. If the bridge dies early, next() gives nothing, the loop ends and the ASSERT below
  // reports it.
  while ((first = lines.next()) && first->find("bridge.session") == std::string::npos) {
  }
  ASSERT_TRUE(first) << "the turn got going";
  int pid = fake.start()["pid"].get<int>();
  // With no waiting time this asks whether the server is alive right now; had it already exited,
  // its absence after the kill would prove nothing.
  ASSERT_FALSE(fake.gone(pid, std::chrono::milliseconds(0)));
  // SIGKILL cannot be caught, so the bridge gets no chance to stop its server; the server has to
  // go without the bridge's help.
  EXPECT_TRUE(child.kill_group(SIGKILL));
  child.wait();
  EXPECT_TRUE(fake.gone(pid));
}

TEST(OpenCodeBridge, AServerThatNeverSaysWhereItListensIsStopped) {
  Json script = base_script();
  // The fake still starts, logs and serves, but does not print its address, so the bridge can only
  // run into its time limit.
  script["listen"] = false;
  Fake fake(script);
  // Server::start is called in this process to pass a short limit. The fake inherits this
  // process's environment, which is why its script and log paths are set with setenv below.
  bridge::Request request;
  request.bin = FAKE_OPENCODE;
  request.root = fake.root().string();
  ::setenv("FAKE_OPENCODE_SCRIPT", fake.script_path().c_str(), 1);
  ::setenv("FAKE_OPENCODE_LOG", fake.log_path().c_str(), 1);
  // Long enough for the fake to have begun (and logged its start) on a loaded machine before the
  // bridge gives up on it.
  auto server = bridge::Server::start(request, bridge::make_password(), 3s);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(), "OpenCode's server did not start");
  // Checked before the pid is read: without a logged start there would be no process whose end
  // could be tested.
  ASSERT_TRUE(fake.started());
  EXPECT_TRUE(fake.gone(fake.start()["pid"].get<int>()));

  // A program that cannot be executed reports the system's own error, which sets it apart from a
  // server that started but stayed silent.
  request.bin = (fake.root() / "no-such-program").string();
  auto missing = bridge::Server::start(request, bridge::make_password(), 500ms);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to start OpenCode: No such file or directory (os error 2)");
}

// ---- the pieces on their own --------------------------------------------------------------------

TEST(OpenCodeBridgePieces, RepliesAreJudgedByStatusAndBody) {
  // An exchange holds a transport error if there was one, the status and the body. The transport
  // error wins over the rest. Statuses 200 to 299 succeed with JSON or with a blank body, which
  // reads as null; other text is a refusal even then. A refusal quotes the body's "message" if
  // that is a string, otherwise the first line of the body. The pair 299 and 300 marks the upper
  // edge of success.
  struct Case {
    bridge::Exchange exchange;
    std::string expected;  // the error, or the value's JSON text
  } cases[] = {
      {{std::string("Connection refused"), 0, ""}, "error: OpenCode request /x failed: Connection refused"},
      {{std::nullopt, 200, R"({"data":1})"}, R"({"data":1})"},
      {{std::nullopt, 204, ""}, "null"},
      {{std::nullopt, 200, " \n"}, "null"},
      {{std::nullopt, 200, "<html>\n<body>"}, "error: OpenCode refused /x (200 OK): <html>"},
      {{std::nullopt, 404, R"({"message":"gone"})"}, "error: OpenCode refused /x (404 Not Found): gone"},
      {{std::nullopt, 404, R"({"message":5})"}, R"(error: OpenCode refused /x (404 Not Found): {"message":5})"},
      {{std::nullopt, 500, ""}, "error: OpenCode refused /x (500 Internal Server Error): "},
      {{std::nullopt, 299, "[]"}, "[]"},
      {{std::nullopt, 300, "[]"}, "error: OpenCode refused /x (300 Multiple Choices): []"},
      {{std::nullopt, 477, "x"}, "error: OpenCode refused /x (477 <unknown status code>): x"},
  };
  for (const auto& c : cases) {
    auto got = bridge::read("/x", c.exchange);
    EXPECT_EQ(got ? json::write(*got) : "error: " + got.error(), c.expected) << c.exchange.body;
  }
}

TEST(OpenCodeBridgePieces, AddressesPasswordsAndPathSegments) {
  // The address is what follows the phrase up to the next white space: a slash at its end is kept,
  // and text before the phrase is skipped.
  EXPECT_EQ(bridge::listening_address("banner opencode server listening on http://127.0.0.1:4096/ "),
            "http://127.0.0.1:4096/");
  // The first match counts, and extra spaces in front of the address are passed over.
  EXPECT_EQ(bridge::listening_address("server listening on  a server listening on b"), "a");
  EXPECT_EQ(bridge::listening_address("starting"), std::nullopt);
  // Slashes at the end are removed here, however many there are, so paths that begin with "/" can
  // simply be appended.
  EXPECT_EQ(bridge::Api::make("http://h:1///", "pw", 1s).base_url, "http://h:1");
  // This is the Base64 form of "opencode:pw", the same user name the fake expects.
  EXPECT_EQ(bridge::Api::make("http://h:1", "pw", 1s).authorization, "Basic b3BlbmNvZGU6cHc=");
  // Lengths 0 to 3 cover both kinds of padding and none. The last input has bytes above 0x7f,
  // which would come out wrong if they were taken as negative numbers, and its result uses the "/"
  // of the alphabet.
  for (auto [in, out] : std::initializer_list<std::pair<const char*, const char*>>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\xfd?", "//79Pw=="}})
    EXPECT_EQ(bridge::base64(in), out);
  std::string password = bridge::make_password();
  // 64 lowercase hex digits, so the password needs no escaping in an environment variable or a
  // header; two calls must give different ones.
  EXPECT_EQ(password.size(), 64u);
  EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(password, bridge::make_password());
  EXPECT_EQ(bridge::segment("ses_AZ-09~"), "ses_AZ-09~");
  // The dot is encoded although URLs allow it unescaped; otherwise an id of ".." could be taken as
  // a path step.
  EXPECT_EQ(bridge::segment("a/../b?c#d e"), "a%2F%2E%2E%2Fb%3Fc%23d%20e");
}

TEST(OpenCodeBridgePieces, ModelReferencesAndPromptBodies) {
  bridge::Request request;
  // Without a model, or with one that names no provider, there is no reference, and the choice is
  // left to the server.
  EXPECT_EQ(bridge::model_ref(request), std::nullopt);
  request.model = "plain";
  EXPECT_EQ(bridge::model_ref(request), std::nullopt);
  request.model = "prov/fam/model";
  EXPECT_EQ(bridge::model_ref(request), (Json{{"id", "fam/model"}, {"providerID", "prov"}}));
  request.effort = "high";
  EXPECT_EQ(bridge::model_ref(request), (Json{{"id", "fam/model"}, {"providerID", "prov"}, {"variant", "high"}}));

  // The name is the path's last real component: a slash or "." at the end is ignored, so "/a/b/."
  // gives "b". A root, an empty path or ".." has no name and gives null. A byte that is not UTF-8
  // becomes U+FFFD, the three bytes ef bf bd, in the name.
  struct Case {
    std::string path;
    Json name;
  } names[] = {{"/a/b.png", "b.png"}, {"/a/dir/", "dir"}, {"/", nullptr}, {"", nullptr},
               {"/a/..", nullptr},    {"rel.png", "rel.png"}, {"/a/b/.", "b"}, {"/a/\xff.png", "\xef\xbf\xbd.png"}};
  for (const auto& c : names) {
    Json body = bridge::prompt_body("t", {c.path});
    EXPECT_EQ(body["files"][0]["name"], c.name) << c.path;
    // Unlike the name, the URI keeps the path byte for byte, even the invalid \xff.
    EXPECT_TRUE(body["files"][0]["uri"] == "file://" + c.path) << "the path exactly as passed: " << c.path;
  }
  // Spaces and percent signs are not escaped in the URI either.
  EXPECT_EQ(bridge::prompt_body("x", {"/p q/%.png"}),
            (Json{{"delivery", "steer"}, {"files", Json::array({{{"name", "%.png"}, {"uri", "file:///p q/%.png"}}})}, {"text", "x"}}));
}

TEST(OpenCodeBridgePieces, TheRelayKeepsTheSessionsEventsAndCompletesTools) {
  int compactions = 0;
  // The callback stands for the compaction request: the comma expression counts the call and then
  // reports success. With a window of 0 it must not be called, which the last line of the test
  // checks.
  bridge::Relay relay("s1", 0, [&] { return ++compactions, Status{}; });
  auto kept = [&](std::string_view text) { return relay.line(text).event.has_value(); };
  // An event passes when it is an object on a "data:" line that names this session. Those dropped
  // here belong to another session, name none, stand on an "event:" line, are broken JSON or are
  // an array.
  EXPECT_FALSE(kept(R"(data: {"type":"session.execution.ended","data":{"sessionID":"s2"}})"));
  EXPECT_FALSE(kept(R"(data: {"type":"session.text.delta","data":{}})"));
  EXPECT_FALSE(kept(R"(event: {"type":"x","data":{"sessionID":"s1"}})"));
  EXPECT_FALSE(kept("data: {not json"));
  EXPECT_FALSE(kept(R"(data: ["s1"])"));
  // A form event carries the session id one level deeper, inside "form". The space after "data:"
  // is optional.
  EXPECT_TRUE(kept(R"(data:{"type":"form.created","data":{"form":{"id":"f","sessionID":"s1"}}})"));
  EXPECT_TRUE(kept(R"(data:   {"type":"x","data":{"sessionID":"s1"}}   )"));

  auto other = relay.line(R"(data: {"type":"session.execution.ended","data":{"sessionID":"s2"}})");
  EXPECT_TRUE(other.after.empty()) << "another session's end is not this turn's";
  auto started = relay.line(R"(data: {"type":"session.execution.started","data":{"sessionID":"s1"}})");
  EXPECT_TRUE(started.after.empty());
  // A failed execution ends the turn just as a successful one does: it yields a Done message in
  // `after`, whereas a delivery, further down, is put in `before`.
  auto failed = relay.line(R"(data: {"type":"session.execution.failed","data":{"sessionID":"s1"}})");
  ASSERT_EQ(failed.after.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<bridge::Msg::Done>(failed.after[0].value));

  // A second input event replaces the first; success completes the call once.
  relay.line(R"(data: {"type":"session.tool.input.started","data":{"sessionID":"s1","id":"t","name":"old"}})");
  relay.line(R"(data: {"type":"session.tool.input.started","data":{"sessionID":"s1","id":"t","name":"edit"}})");
  // This call both receives the name "edit" and has its input stored under the id "t" for the
  // event that finishes the tool.
  auto called = relay.line(R"(data: {"type":"session.tool.called","data":{"sessionID":"s1","id":"t","input":{"f":1}}})");
  EXPECT_EQ((*called.event)["data"]["name"], "edit");
  // A failure completes the call as a success would: it gets the stored input, and the entry is
  // then forgotten. The success that follows for the same id thus finds nothing to add.
  auto ok = relay.line(R"(data: {"type":"session.tool.failed","data":{"sessionID":"s1","id":"t","error":"no"}})");
  EXPECT_EQ((*ok.event)["data"]["input"], (Json{{"f", 1}}));
  auto again = relay.line(R"(data: {"type":"session.tool.success","data":{"sessionID":"s1","id":"t"}})");
  EXPECT_FALSE((*again.event)["data"].contains("name")) << "an unknown call is left as it came";

  auto delivered = relay.line(R"(data: {"type":"session.inbox.delivered","data":{"sessionID":"s1","inboxID":"i1"}})");
  ASSERT_EQ(delivered.before.size(), 1u);
  EXPECT_EQ(std::get<bridge::Msg::Delivered>(delivered.before[0].value).inbox_id, "i1");
  EXPECT_EQ(compactions, 0);
}

TEST(OpenCodeBridgePieces, CompactionStartsAtTheWindowOnceWhileItRuns) {
  // The other four counts add up to 600 + 300 + 50 + 40 = 990, so with a window of 1000 a
  // reasoning count of 10 just reaches it and 9 stays one below.
  auto step = [](uint64_t reasoning) {
    return "data: " + json::write(step_ended(600, 300, 50, 40, reasoning)) ;
  };
  auto step_in = [&](std::string text) {
    // step_ended writes events for ses_1, but the relay under test listens to s1. The 19 is the
    // length of the text searched for, quotes and colon included; the search relies on json::write
    // putting no space after the colon, and replace would throw if nothing were found.
    auto at = text.find("\"sessionID\":\"ses_1\"");
    return text.replace(at, 19, "\"sessionID\":\"s1\"");
  };
  // A window of 0 turns the check off, even for a million tokens. A failed compaction frees the
  // relay to ask again. In the last case the negative number, the fraction and the string count as
  // 0, leaving the 9 cached tokens, one below the window of 10; counting 5.5 as 5 or "9" as 9
  // would reach it.
  struct Case {
    const char* name;
    uint64_t window;
    std::vector<std::string> lines;
    int requests;
  } cases[] = {
      {"at the window", 1000, {step_in(step(10))}, 1},
      {"one below", 1000, {step_in(step(9))}, 0},
      {"window 0", 0, {step_in(step(1'000'000))}, 0},
      {"once while running", 1000, {step_in(step(10)), step_in(step(5000))}, 1},
      {"again after its end", 1000,
       {step_in(step(10)), R"(data: {"type":"session.compaction.failed","data":{"sessionID":"s1"}})", step_in(step(10))}, 2},
      {"odd counts are 0", 10,
       {R"(data: {"type":"session.step.ended","data":{"sessionID":"s1","tokens":{"input":-20,"output":5.5,"reasoning":"9","cache":{"read":9}}}})"},
       0},
  };
  for (const auto& c : cases) {
    int requests = 0;
    // A new relay for each case, because whether a compaction is running is remembered inside it.
    bridge::Relay relay("s1", c.window, [&] { return ++requests, Status{}; });
    for (const auto& l : c.lines) {
      auto out = relay.line(l);
      EXPECT_TRUE(out.event) << c.name << ": the step is relayed whatever the check gives";
    }
    EXPECT_EQ(requests, c.requests) << c.name;
  }
  // A refused request leaves the flag clear: the next step asks again.
  int refused = 0;
  bridge::Relay relay("s1", 1000, [&] { return ++refused, Status(fail("no")); });
  // The refusal produces no message ahead of the event. The same two steps with a request that
  // succeeds would count 1, as in "once while running".
  EXPECT_TRUE(relay.line(step_in(step(10))).before.empty());
  relay.line(step_in(step(10)));
  EXPECT_EQ(refused, 2);
}

}  // namespace
}  // namespace quorbelin::opencode_testing
