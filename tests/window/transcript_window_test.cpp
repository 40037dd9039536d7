// The real window on a data folder written through the engine's own store before start: a long
// thread with code, tool calls, subagents and a compaction opens at its end and scrolls; a reply that
// the stand-in Claude Code streams slowly appears in the open chat piece by piece. Screenshots are
// kept in the build's test-output folder.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/uuid.h"
#include "persistence/store.h"
#include "system/dirs.h"
#include "shell/webdriver.h"
#include "window/window_steps.h"

namespace {

namespace fs = std::filesystem;
namespace wt = quorbelin::window_testing;
using namespace quorbelin;
using quorbelin::webdriver::json;

constexpr int kMessages = 300;

// The reply at `index` (odd): prose, every 10th with a code block, every 5th with a command, every
// 25th with a subagent; the user's message before the middle one is "/compact".
threads::messages::Message conversation_entry(int index, uint64_t at) {
  using namespace threads::messages;
  Message msg;
  msg.id = uuid::v4();
  msg.created_at = at;
  if (index % 2 == 0) {
    msg.role = Role::User;
    msg.text = index == kMessages / 2 ? "/compact" : fmt::format("Question {}: why does the checkout round twice?", index);
    return msg;
  }
  msg.role = Role::Assistant;
  msg.text = fmt::format("Reply {}: the total is rounded in `cart.total()` and again in **invoice.py**.", index);
  if (index % 10 == 1)
    msg.text += "\n\n```python\ndef total(items):\n    return sum(round(i.price, 2) for i in items)\n```\n";
  msg.parts.emplace_back(TextPart{msg.text});
  if (index % 5 == 0 || index % 5 == 1) {
    ToolCall call;
    call.id = fmt::format("toolu_bash_{}", index);
    call.name = "Bash";
    call.summary = "pytest -q tests/test_checkout.py";
    call.status = StepStatus::Done;
    call.output = "12 passed in 0.31s";
    msg.parts.emplace_back(ToolPart{call.id});
    msg.tools.push_back(std::move(call));
  }
  if (index % 25 == 0 || index % 25 == 1) {
    ToolCall call;
    call.id = fmt::format("toolu_task_{}", index);
    call.name = "Task";
    call.summary = "Find every rounding call";
    call.status = StepStatus::Done;
    call.subagent = SubAgent{"explorer", "Find every rounding call", std::nullopt, std::nullopt};
    msg.parts.emplace_back(ToolPart{call.id});
    msg.tools.push_back(std::move(call));
  }
  msg.finished_at = at + 500;
  return msg;
}

class TranscriptWindow : public quorbelin::webdriver::WindowTest {
 protected:
  void prepare_environment() override {
    fs::path project = home_ / "code" / "shop";
    fs::create_directories(project);
    ASSERT_EQ(std::system(("git -C '" + project.string() + "' init -q").c_str()), 0);
    auto dirs = system::dirs::Dirs::make(home_ / "config", home_ / "data", home_ / "cache");
    auto store = persistence::Store::open(dirs.data);
    ASSERT_TRUE(store) << store.error();
    std::string project_id = uuid::v4();
    ASSERT_TRUE((*store)->update_settings([&](settings::Settings& s) {
      s.onboarded = true;
      s.agents = {provider::types::AgentKind::Claude};
      s.projects = {{project_id, "shop", fs::canonical(project).string()}};
      s.active_project_id = project_id;
      adjust_settings(s);
    }));
    persistence::Thread thread;
    thread.id = uuid::v4();
    thread.project_id = project_id;
    thread.title = "Checkout rounding";
    thread.created_at = 1765000000000;
    for (int i = 0; i < kMessages; ++i)
      thread.messages.push_back(conversation_entry(i, thread.created_at + static_cast<uint64_t>(i) * 60000));
    ASSERT_TRUE((*store)->insert_threads({thread}));
    ASSERT_TRUE((*store)->set_state("last_thread_id", thread.id));
  }

  virtual void adjust_settings(settings::Settings&) {}

  // The transcript's scrolling element: how far from the end it is, and which replies show.
  json transcript() {
    return script(R"(
      const log = document.querySelector('[role="log"]');
      if (!log || log.dataset.settled !== 'true') return null;
      const scroller = [...log.querySelectorAll('*')].find((e) => e.scrollHeight > e.clientHeight + 1 &&
                                                          /auto|scroll/.test(getComputedStyle(e).overflowY));
      if (!scroller) return null;
      const box = scroller.getBoundingClientRect();
      const shown = [...log.querySelectorAll('p')].filter((p) => {
        const r = p.getBoundingClientRect();
        return r.bottom > box.top && r.top < box.bottom;
      }).map((p) => p.textContent);
      return { fromEnd: scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight, shown,
               jump: document.querySelector('[aria-label="Jump to latest message"]') !== null };)");
  }

  void scroll_transcript(int by) {
    script(R"(
      const log = document.querySelector('[role="log"]');
      const scroller = [...log.querySelectorAll('*')].find((e) => e.scrollHeight > e.clientHeight + 1 &&
                                                          /auto|scroll/.test(getComputedStyle(e).overflowY));
      scroller.dispatchEvent(new WheelEvent('wheel', { deltaY: arguments[0], bubbles: true }));
      scroller.scrollBy(0, arguments[0]);
      return true;)",
           {by});
  }
};

bool shows(const json& t, const std::string& text) {
  for (const auto& p : t["shown"])
    if (p.get<std::string>().find(text) != std::string::npos) return true;
  return false;
}

TEST_F(TranscriptWindow, ThePreparedThreadOpensAtItsEndAndScrolls) {
  if (delegated_) return;
  start(QUORBELIN_EXECUTABLE);
  const std::string last = fmt::format("Reply {}:", kMessages - 1);
  json t = wait_until("return 0", [&](const json&) {
    json now = transcript();
    return now.is_object() && now["fromEnd"].get<double>() < 40 && shows(now, last);
  });
  t = transcript();
  keep_screenshot("transcript-window/1-opened-at-end.png");
  EXPECT_FALSE(t["jump"].get<bool>());

  for (int i = 0; i < 10; ++i) scroll_transcript(-600);
  // The list draws the rows it scrolled to on a later frame: wait for them as well.
  t = wait_until("return 0", [&](const json&) {
    json now = transcript();
    return now["jump"] == true && !now["shown"].empty();
  });
  t = transcript();
  keep_screenshot("transcript-window/2-scrolled-up.png");
  EXPECT_GT(t["fromEnd"].get<double>(), 3000);
  EXPECT_FALSE(shows(t, last));
  EXPECT_FALSE(t["shown"].empty()) << "the rows further up were not drawn";

  wt::click(*this, "button", "Jump to latest message");
  wait_until("return 0", [&](const json&) {
    json now = transcript();
    return now["fromEnd"].get<double>() < 40 && shows(now, last) && now["jump"] == false;
  });
}

// The stand-in Claude Code answers the next message with one reply of 24 pieces, 500 ms apart: slow enough that
// a loaded machine still samples the reply part-way more than once.
class StreamingWindow : public TranscriptWindow {
 protected:
  static constexpr int kPieces = 24;

  void prepare_environment() override {
    fs::path script = home_ / "claude-script.txt";
    fs::create_directories(home_);
    std::ofstream out(script);
    const std::string session = "6f1c2a8e-3b7d-4e59-9a10-2c4d5e6f7a8b";
    auto line = [&](json value) {
      value["session_id"] = session;
      out << "print " << value.dump() << "\n";
    };
    auto event = [&](json e) { line({{"type", "stream_event"}, {"event", e}, {"parent_tool_use_id", nullptr}}); };
    out << "wait-input\n";
    line({{"type", "system"}, {"subtype", "init"}, {"cwd", (home_ / "code" / "shop").string()}, {"tools", json::array()},
          {"model", "claude-sonnet-4-5"}, {"permissionMode", "bypassPermissions"}});
    json message = {{"id", "msg_stream_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-sonnet-4-5"},
                    {"content", json::array()}, {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}};
    event({{"type", "message_start"}, {"message", message}});
    event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    std::string full;
    for (int i = 0; i < kPieces; ++i) {
      std::string piece = fmt::format("Streamed word {} of the reply. ", i + 1);
      full += piece;
      event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
      out << "sleep 500\n";
    }
    message["content"] = json::array({{{"type", "text"}, {"text", full}}});
    line({{"type", "assistant"}, {"message", message}, {"parent_tool_use_id", nullptr}});
    event({{"type", "content_block_stop"}, {"index", 0}});
    event({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 200}}}});
    event({{"type", "message_stop"}});
    line({{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"duration_ms", 4000}, {"num_turns", 1},
          {"result", full}, {"stop_reason", "end_turn"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 200}}}});
    out << "wait-input\n";
    out.close();
    full_ = full;
    setenv("FAKE_AGENT_SCRIPT", script.c_str(), 1);
    TranscriptWindow::prepare_environment();
  }

  void adjust_settings(settings::Settings& s) override {
    s.agent_paths[provider::types::AgentKind::Claude] = STAND_IN_CLAUDE;
  }

  std::string full_;
};

TEST_F(StreamingWindow, AStreamedReplyAppearsProgressively) {
  if (delegated_) return;
  start(QUORBELIN_EXECUTABLE);
  wait_until("return document.querySelector('[aria-label=\"Message\"][contenteditable=\"true\"]') !== null",
             [](const json& v) { return v == true; });
  wait_until("return 0", [&](const json&) { return transcript().is_object(); });
  wt::send_message(*this, "Explain the rounding once more");

  // The reply's text as the page shows it, sampled while it streams: it grows in several steps.
  const char* reply_text = R"(
    const all = [...document.querySelectorAll('[role="log"] p')].map((p) => p.textContent)
                .filter((t) => t.includes('Streamed word'));
    return all.join(' ');)";
  std::vector<size_t> lengths;
  bool kept_mid = false;
  // Sampled until the whole reply shows; the wait for the Stop button below ends a stuck run.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       std::chrono::steady_clock::now() < deadline;) {
    std::string text = script(reply_text);
    if (lengths.empty() || text.size() != lengths.back()) lengths.push_back(text.size());
    if (!kept_mid && text.find("word 8 ") != std::string::npos) {
      keep_screenshot("transcript-window/3-streaming.png");
      kept_mid = true;
    }
    if (text.find(fmt::format("word {} of the reply.", kPieces)) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  wait_until("return document.querySelector('[aria-label=\"Stop\"]') === null", [](const json& v) { return v == true; });
  keep_screenshot("transcript-window/4-reply-complete.png");
  std::string final_text = script(reply_text);
  EXPECT_NE(final_text.find(fmt::format("Streamed word {} of the reply.", kPieces)), std::string::npos) << final_text;
  // Progressive means the page showed the reply part-way at least twice before it was whole; how many
  // samples fall in between depends on the machine's load, so no more than that is asked.
  size_t partial = std::count_if(lengths.begin(), lengths.end(),
                                 [&](size_t n) { return n > 0 && n < final_text.size(); });
  EXPECT_GE(partial, 2u) << "the reply did not appear progressively";
  EXPECT_TRUE(kept_mid);
}

}  // namespace
