/*
 * Drives dispatch with calls as a page would make them, then checks the wire helpers that read
 * calls, write replies and judge addresses. The fixture builds a call whose responder stores the
 * answer in a local variable, runs it against a fake platform and a one-command router, and
 * returns what was stored; this works because the fake runs its callbacks before returning. The
 * lists kept by the fake and the router show which calls got through, not just what they answered.
 * The outbox and save paths last for a whole test, so the order of calls within a test matters.
 */
#include "shell/plugins.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config.h"
#include "shell/bridge.h"
#include "shell/wire.h"

namespace quorbelin::desktop::shell {
namespace {

// Messages and open dialogs leave a line in `shown`, URLs and revealed paths go to `opened`, and
// save dialogs leave no record, which matters when a test compares a whole list.
class FakePlatform : public Platform {
 public:
  void message(const MessageDialog& d, std::function<void(bool)> done) override {
    shown.push_back(d.message + "|" + d.kind + "|" + d.buttons);
    done(true);
  }
  void open(const OpenDialog& d, std::function<void(std::optional<std::vector<std::string>>)> done) override {
    shown.push_back(std::string("open|") + (d.directory ? "dir" : "file") + "|" + std::to_string(d.filters.size()));
    done(std::vector<std::string>{"/home/a/pic.png"});
  }
  void save(const SaveDialog&, std::function<void(std::optional<std::string>)> done) override { done(save_answer); }
  Status open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  void reveal(const std::string& path, std::function<void(Status)> done) override {
    opened.push_back(path);
    done({});
  }
  std::optional<Json> window_query(std::string_view command) override {
    // The fake is not told which window asks, so a refusal for another label cannot come from
    // here.
    if (command == "is_maximized") return Json(false);
    return std::nullopt;
  }
  std::string shell_version() override { return "2.50.6"; }

  std::vector<std::string> shown, opened;
  std::optional<std::string> save_answer;  // none: the person cancels
};

class DispatchTest : public ::testing::Test {
 protected:
  // Dispatches one call and returns its answer.
  Answer call(std::string command, Json args = Json::object(), bool local = true, std::string label = "main") {
    std::optional<Answer> answer;
    // The page's generation is read from the outbox for each call, so a call made after new_page()
    // belongs to the new load.
    Call c{.command = std::move(command),
           .args = std::move(args),
           .page = {label, label, outbox->page()},
           .responder = Responder([&](Answer a) { answer = std::move(a); }),
           .outbox = outbox};
    dispatch(c, Origin{local}, platform, router, save_paths);
    // Releases the call's own responder before `answer` is read, so that anything a release still
    // delivers is seen.
    c.responder = Responder();
    // A call that was never answered becomes the error "no answer", so the comparison in the test
    // fails instead of an empty optional being read.
    return answer.value_or(std::unexpected(std::string("no answer")));
  }

  FakePlatform platform;
  SavePaths save_paths;
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
  std::vector<std::string> routed;
  // Returns false before recording anything for other names, which leaves the call unanswered for
  // dispatch to report as not found.
  Router router = [this](Call& c) {
    if (c.command != "get_settings") return false;
    routed.push_back(c.command);
    c.responder.resolve(Json::object());
    return true;
  };
};

TEST_F(DispatchTest, ApplicationCommandsGoToTheRouterOnlyFromTheApplicationsPage) {
  EXPECT_EQ(call("get_settings"), Json(Json::object()));
  EXPECT_EQ(call("get_setting").error(), "Command get_setting not found");
  EXPECT_EQ(call("get_settings", Json::object(), false).error(), std::string(kForeignPage));
  // The misspelt name is turned down before it is recorded, and the foreign call would have added
  // a second entry had it reached the router, so 1 shows that the page check comes first.
  EXPECT_EQ(routed.size(), 1u);
}

TEST_F(DispatchTest, PluginCommandsPassThePermissionCheckFirst) {
  // The expected value is the application's version from the configuration, not the "2.50.6" the
  // fake gives as the shell's.
  EXPECT_EQ(call("plugin:app|version"), Json(std::string(config::kVersion)));
  EXPECT_EQ(call("plugin:window|is_maximized"), Json(false));
  EXPECT_EQ(call("plugin:window|set_title", {{"value", "x"}}).error(), "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(call("plugin:notification|notify").error(), "Command plugin:notification|notify not allowed by ACL");
  EXPECT_EQ(call("plugin:window|is_maximized", Json::object(), true, "other").error(),
            "Command plugin:window|is_maximized not allowed by ACL");
  EXPECT_EQ(call("plugin:window|is_maximized", Json::object(), false).error(),
            "Command plugin:window|is_maximized not allowed by ACL");
  // This refusal differs from the ACL sentence, so a page can tell a command the shell does not
  // offer from one it may not call.
  EXPECT_EQ(call("plugin:tray|new").error(), "plugin:tray|new is not available in Quorbelin's window shell");
  EXPECT_TRUE(routed.empty());
}

TEST_F(DispatchTest, TheOpenerKeepsToItsScope) {
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://example.com"}}), Json(nullptr));
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).error(),
            "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(call("plugin:opener|open_url").error(),
            "invalid args `url` for command `plugin:opener|open_url`: command plugin:opener|open_url missing required key url");
  // Of the three calls only the https one reached the platform: the refused address and the
  // missing key were both answered before it.
  EXPECT_EQ(platform.opened, std::vector<std::string>{"https://example.com"});
}

TEST_F(DispatchTest, DialogsReadTheirOptionsAndAnswerWithTheChoice) {
  EXPECT_EQ(call("plugin:dialog|message", {{"message", "Clear chat?"}, {"kind", "warning"}, {"buttons", "okCancel"}}),
            Json(true));
  // The answer is a list even though `multiple` is false: one chosen file gives a list of one
  // path.
  EXPECT_EQ(call("plugin:dialog|open", Json::parse(R"({"directory":false,"multiple":false,
            "filters":[{"name":"Pictures","extensions":["png","jpg"]}]})")),
            Json::parse(R"(["/home/a/pic.png"])"));
  EXPECT_EQ(call("plugin:dialog|save", {{"defaultPath", "chat.md"}}), Json(nullptr)) << "cancelled";
  // "open|file|1" stands for `directory` false and one filter read from the arguments. The save
  // call between the two adds nothing.
  EXPECT_EQ(platform.shown, (std::vector<std::string>{"Clear chat?|warning|okCancel", "open|file|1"}));

  EXPECT_EQ(call("plugin:dialog|message", {{"message", "x"}, {"kind", "fatal"}}).error(),
            "invalid args `kind` for command `plugin:dialog|message`: unknown variant `fatal`, expected one of "
            "`info`, `warning`, `error`");
  // Only the start is compared, so the rest of the type error's wording may change freely.
  EXPECT_TRUE(call("plugin:dialog|open", {{"filters", "Pictures"}}).error().starts_with(
      "invalid args `filters` for command `plugin:dialog|open`: invalid type"));
}

TEST_F(DispatchTest, TheFileTheSaveDialogChoseMayBeWrittenOnceByThatPageLoad) {
  // Keeps the generation of the first load; after new_page() below it stands for the earlier load.
  Page page{"main", "main", outbox->page()};
  EXPECT_EQ(call("plugin:dialog|save"), Json(nullptr));
  EXPECT_FALSE(save_paths.take(page, "")) << "a cancel grants nothing";

  platform.save_answer = "/home/a/chat.md";
  EXPECT_EQ(call("plugin:dialog|save", {{"defaultPath", "chat.md"}}), Json("/home/a/chat.md"));
  EXPECT_FALSE(save_paths.take(page, "/home/a/other.md"));
  EXPECT_FALSE(save_paths.take(Page{"main", "main", page.generation + 1}, "/home/a/chat.md")) << "another load";
  // Succeeds after two failed tries, so a wrong path or a wrong generation does not use up the
  // grant.
  EXPECT_TRUE(save_paths.take(page, "/home/a/chat.md"));
  EXPECT_FALSE(save_paths.take(page, "/home/a/chat.md")) << "one write per answer";

  EXPECT_EQ(call("plugin:dialog|save"), Json("/home/a/chat.md"));
  // The same path is granted once before and once after the reload, so the checks that follow can
  // differ only by the page's generation.
  outbox->new_page();
  EXPECT_EQ(call("plugin:dialog|save"), Json("/home/a/chat.md"));
  EXPECT_FALSE(save_paths.take(page, "/home/a/chat.md")) << "the reload ended the earlier load's grant";
  EXPECT_TRUE(save_paths.take(Page{"main", "main", outbox->page()}, "/home/a/chat.md"));
}

TEST_F(DispatchTest, AnEmittedEventReachesEveryPage) {
  EXPECT_EQ(call("plugin:event|emit", {{"event", "quorbelin-note"}, {"payload", {{"a", 1}}}}), Json(nullptr));
  // Looks for the event's script as a part of the outbox's text, whatever else is queued around
  // it.
  EXPECT_NE(outbox->take().find(R"(q.e("quorbelin-note",{"a":1}))"), std::string::npos);
}

TEST(WireTest, CallsAndAnswersTravelAsJsonText) {
  auto call = parse_call(R"({"id":12,"cmd":"read_log","args":{"channel":"main","offset":0}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 12u);
  EXPECT_EQ(call->cmd, "read_log");
  EXPECT_EQ(call->args["channel"], "main");
  EXPECT_FALSE(parse_call(R"({"id":1,"cmd":"x"})")) << "arguments are always an object";
  EXPECT_FALSE(parse_call(R"({"id":1,"cmd":"x","args":[]})"));
  EXPECT_FALSE(parse_call(R"({"id":-1,"cmd":"x","args":{}})"));
  EXPECT_FALSE(parse_call(R"({"cmd":"x","args":{}})"));
  EXPECT_FALSE(parse_call("not json"));
  // The id of a malformed call can still be read, so that it gets its answer.
  EXPECT_EQ(call_id(R"({"id":9,"cmd":5})"), 9u);
  // Without a command the text is not taken for a call, so even a readable id is not returned.
  EXPECT_EQ(call_id(R"({"id":9})"), std::nullopt);
  // The trailing comma makes the whole text invalid JSON, and no id is salvaged from it.
  EXPECT_EQ(call_id(R"({"cmd":"x","id":9,})"), std::nullopt);

  EXPECT_EQ(reply_text(3, Json(nullptr)), R"({"id":3,"ok":true,"value":null})");
  // "b" stays before "a": the reply keeps the order in which keys were inserted and does not sort
  // them.
  EXPECT_EQ(reply_text(5, Json{{"b", 1}, {"a", Json::array({1, "x\"y"})}}),
            R"({"id":5,"ok":true,"value":{"b":1,"a":[1,"x\"y"]}})");
  EXPECT_EQ(reply_text(4, std::unexpected(std::string("Chat not found"))), R"({"id":4,"ok":false,"error":"Chat not found"})");
  // Here the value arrives already written as JSON text, and the reply must match, byte for byte,
  // the one built from the value itself.
  EXPECT_EQ(written_reply_text(5, R"({"b":1,"a":[1,"x\"y"]})"), reply_text(5, Json{{"b", 1}, {"a", Json::array({1, "x\"y"})}}));
}

TEST(WireTest, TheViewNeverLeavesTheApplicationsPages) {
  struct Case {
    std::string_view uri;
    bool link_click;
    Navigation verdict;
  };
  // The click flag decides for https: the same address opens externally when clicked and is
  // refused otherwise. For file addresses a click changes nothing.
  const Case cases[] = {
      {"quorbelin://localhost/index.html", false, Navigation::Allow},
      {"quorbelin://localhost/settings", true, Navigation::Allow},
      {"about:srcdoc", false, Navigation::Allow},
      {"blob:quorbelin://localhost/1234", false, Navigation::Refuse},  // a document of the page's own origin
      {"about:blank", false, Navigation::Refuse},
      {"data:text/html,<p>x</p>", false, Navigation::Refuse},
      {"https://example.com/", true, Navigation::OpenExternally},
      {"mailto:someone@example.com", true, Navigation::OpenExternally},
      {"https://example.com/", false, Navigation::Refuse},  // a script's redirect
      {"file:///home/a/dropped.txt", false, Navigation::Refuse},
      {"file:///home/a/dropped.txt", true, Navigation::Refuse},
      {"quorbelin://evil.example/", false, Navigation::Refuse},
      {"http://localhost:1420/", false, Navigation::Refuse},  // the development page only in development builds
      {"quorbelin://localhost/assets/artifact-frame-Ab1_cD2-.html", false, Navigation::Allow},
      {"quorbelin://localhost/assets/artifact-frame-Ab1_cD2-.html#x", false, Navigation::Allow},
      {"quorbelin://evil.example/assets/artifact-frame-Ab1_cD2-.html", false, Navigation::Refuse},
      {"https://example.com/assets/artifact-frame-Ab1_cD2-.html", false, Navigation::Refuse},
  };
  for (const Case& c : cases) EXPECT_EQ(decide_navigation(c.uri, c.link_click, false), c.verdict) << c.uri;
  // The same address was refused above with the last argument false; only that flag lets it
  // through.
  EXPECT_EQ(decide_navigation("http://localhost:1420/", false, true), Navigation::Allow);
}

TEST(WireTest, AnArtifactFrameIsNeverOneOfTheApplicationsPages) {
  struct Case {
    std::string_view uri;
    bool artifact_frame;
  };
  // Only the path counts. A query or fragment after a frame's address changes nothing, a frame's
  // path inside the query or fragment does not make a frame, and neither does a path that climbs
  // out with "..".
  const Case cases[] = {
      {"quorbelin://localhost/assets/artifact-frame-Ab1_cD2-.html", true},
      {"quorbelin://localhost/assets/artifact-frame-Ab1_cD2-.html?x=1#top", true},
      {"http://localhost:1420/assets/artifact-frame-Ab1_cD2-.html", true},
      {"quorbelin://localhost/index.html", false},
      {"quorbelin://localhost/assets/artifact-frame-Ab1_cD2-.js", false},
      {"quorbelin://localhost/assets/artifact-frame-x/../../index.html", false},
      {"quorbelin://localhost/?/assets/artifact-frame-Ab1_cD2-.html", false},
      {"quorbelin://localhost/index.html#/assets/artifact-frame-Ab1_cD2-.html", false},
      {"about:srcdoc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bridge::is_artifact_frame_address(c.uri), c.artifact_frame) << c.uri;
    // The shell answers no call while the view shows one, and the guard puts no relay in it.
    if (c.artifact_frame) {
      // Passes true for the development flag so that the localhost:1420 address is turned down for
      // being a frame, not for belonging to the development page.
      EXPECT_FALSE(is_app_page(c.uri, true)) << c.uri;
    }
  }
  // The converse: a fragment that looks like a frame's path does not cost the index page its
  // standing.
  EXPECT_TRUE(is_app_page("quorbelin://localhost/index.html#/assets/artifact-frame-Ab1_cD2-.html", false));
}

}  // namespace
}  // namespace quorbelin::desktop::shell
