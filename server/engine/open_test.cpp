/*
 * Opens real engines in temporary folders and checks what start-up leaves behind: folder paths,
 * relay handlers and log levels, then events and settings passing through the running engine. Most
 * tests hold a `TestEngine` and reach the server's private state through `EngineAccess`. The relay
 * handlers and the logs belong to the process, not to an engine, so they outlast the engine that
 * set them up. A test that expects no handler therefore needs a process in which no engine has
 * been opened before.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>

#include "base/json.h"
#include "engine/access.h"
#include "engine/test_engine.h"
#include "logging/debug_log.h"
#include "logging/core/log.h"
#include "logging/thread_log.h"
#include "orchestration/output/events/events.h"
#include "persistence/store.h"
#include "provider/mcp/relay.h"

namespace quorbelin {
namespace {

using ::quorbelin::testing::EngineAccess;

namespace relay = provider::mcp::relay;
using testing::TestEngine;

TEST(EngineOpen, AStoreThatCannotOpenEndsStartUpWithItsSentenceAndInstallsNoHandler) {
  system::testing::TempDir dir;
  testing::hermetic(dir.path());
  auto dirs = testing::dirs_in(dir.path());
  system::testing::write_file(dir / "data", "a file where the data folder belongs");
  // Opening the store directly gives the error to expect, so the test need not spell out its
  // wording.
  auto direct = persistence::Store::open(dirs.data);
  ASSERT_FALSE(direct);

  bool emitted = false;
  // `Server::open` returns at the store's error, before it creates the server and installs the
  // handlers; that is why both stay null and the emitter is not called.
  auto opened = Server::open(dirs, dir / "local", [&](const AgentEventEnvelope&) { emitted = true; });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), direct.error());
  EXPECT_EQ(relay::hook_handler(), nullptr);
  EXPECT_EQ(relay::tool_handler(), nullptr);
  EXPECT_FALSE(emitted);
}

TEST(EngineOpen, FoldersOfTheRecordLieUnderTheBaseFolder) {
  TestEngine engine;
  ASSERT_TRUE(engine.server);
  auto base = engine.dir / "local";
  EXPECT_EQ(EngineAccess::chats_dir(*engine.server), base / "chats");
  EXPECT_EQ(EngineAccess::pasted_dir(*engine.server), base / "pasted");
  EXPECT_EQ(EngineAccess::backgrounds_dir(*engine.server), base / "backgrounds");
  EXPECT_EQ(EngineAccess::installers_dir(*engine.server), base / "installers");
  EXPECT_FALSE(std::filesystem::exists(base));  // made by their users when needed
  // Unlike the folders under the base, the skills folder exists as soon as the engine is open.
  EXPECT_TRUE(std::filesystem::is_directory(engine.dir / "config" / "skills"));
}

TEST(EngineRelay, ToolNamesOtherThanRequestSecretAreRefused) {
  TestEngine engine;
  ASSERT_TRUE(engine.server);
  const auto* tool = relay::tool_handler();
  ASSERT_NE(tool, nullptr);
  // One letter too many, one too few, no name and another case: the name must match as a whole.
  // The engine has to be alive here, or the handler would answer that it is closing before it
  // looks at the name.
  for (std::string name : {"request_secretX", "request_secre", "", "Request_secret"}) {
    auto got = (*tool)("thread", name, Json::object(), [] { return false; });
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), "Quorbelin has no tool " + name);
  }
}

TEST(EngineRelay, HandlersAnswerClosingOnceTheLastHandleIsGone) {
  TestEngine engine;
  ASSERT_TRUE(engine.server);
  std::weak_ptr<Server> weak = engine.server;
  // Drops the last strong reference. The handlers stay installed, but their weak references can no
  // longer be locked.
  engine.server.reset();
  ASSERT_TRUE(weak.expired());  // the handlers do not keep the engine alive

  ASSERT_NE(relay::hook_handler(), nullptr);
  Json answer = (*relay::hook_handler())(Json{{"threadId", "t"}, {"tool", "Bash"}});
  EXPECT_EQ(json::write(answer), R"({"deny":"Quorbelin is closing"})");

  // The handler checks for the engine before the tool's name, so even the unknown "other" gets the
  // closing answer.
  for (std::string name : {"request_secret", "other"}) {
    auto got = (*relay::tool_handler())("t", name, Json::object(), [] { return false; });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Quorbelin is closing");
  }
}

TEST(EngineRelay, ASecondOpenKeepsTheFirstHandlers) {
  const relay::HookHandler* first = nullptr;
  {
    TestEngine engine;
    ASSERT_TRUE(engine.server);
    // Only the address is kept past the inner block, where the first engine ends; it must still be
    // the installed handler after the second open.
    first = relay::hook_handler();
  }
  TestEngine again;
  ASSERT_TRUE(again.server);
  EXPECT_EQ(relay::hook_handler(), first);
}

TEST(EngineEmit, TheChatLogLineIsWrittenBeforeTheCallbackSeesTheEvent) {
  const std::string thread = "3c1b6f43-7a59-4c57-9d7d-2f4c0e6a1b90";
  std::string log_at_callback;
  int calls = 0;
  TestEngine engine([&](const AgentEventEnvelope& e) {
    ++calls;
    EXPECT_EQ(e.thread_id, thread);
    // The report is written after every line sent before it, so the file shows what the chat
    // log had received when the callback ran.
    auto report = logging::thread_log::THREAD_LOG.report(e.thread_id, "head");
    // A failed assertion leaves the callback, not the test; `log_at_callback` then stays empty and
    // the last check fails as well.
    ASSERT_TRUE(report);
    auto file = report->get();
    ASSERT_TRUE(file) << file.error();
    log_at_callback = system::testing::read_file(*file);
  });
  ASSERT_TRUE(engine.server);
  // Set after the engine is open, because opening applies the levels of the stored settings and
  // would overwrite an earlier choice.
  logging::thread_log::THREAD_LOG.set_level(logging::LogLevel::Debug);
  engine.server->emit({thread, orchestration::output::events::TitleUpdated{"Fix the build"}});
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(log_at_callback, ::testing::HasSubstr("title: Fix the build"));
}

TEST(EngineOpen, LogLevelsComeFromTheStoredSettings) {
  system::testing::TempDir dir;
  testing::hermetic(dir.path());
  auto dirs = testing::dirs_in(dir.path());
  using settings::LogLevel;
  {
    // The settings are written through a store of their own, which is closed at the end of this
    // block, before the engine opens the same folder.
    auto store = persistence::Store::open(dirs.data);
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE((*store)->update_settings([](settings::Settings& s) {
      // The five levels all differ, so a level handed to the wrong log shows up below.
      s.logging = {.app = LogLevel::Error, .window = LogLevel::Trace, .agents = LogLevel::Off,
                   .imports = LogLevel::Warning, .threads = LogLevel::Info};
    }));
  }
  auto opened = Server::open(dirs, dir / "local", nullptr);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(logging::max_level(), LogLevel::Error);
  EXPECT_EQ(logging::debug_log::WINDOW_LOG.level(), LogLevel::Trace);
  EXPECT_EQ(logging::debug_log::AGENT_LOG.level(), LogLevel::Off);
  EXPECT_EQ(logging::debug_log::IMPORT_LOG.level(), LogLevel::Warning);
  EXPECT_EQ(logging::thread_log::THREAD_LOG.level(), LogLevel::Info);
}

TEST(EngineSettings, ASavedLoggingSectionReachesTheLogs) {
  TestEngine engine;
  ASSERT_TRUE(engine.server);
  // Starts from the stored settings because `save_settings` takes the whole record, not just the
  // logging section.
  auto next = EngineAccess::store(*engine.server).settings();
  next.logging.threads = settings::LogLevel::Trace;
  next.logging.app = settings::LogLevel::Warning;
  ASSERT_TRUE(engine.server->save_settings(next));
  EXPECT_EQ(logging::thread_log::THREAD_LOG.level(), settings::LogLevel::Trace);
  EXPECT_EQ(logging::max_level(), settings::LogLevel::Warning);
  EXPECT_EQ(EngineAccess::store(*engine.server).settings().logging.threads, settings::LogLevel::Trace);
}

TEST(EngineSettings, AThreadsBackgroundIsStoredAndCleared) {
  TestEngine engine;
  ASSERT_TRUE(engine.server);
  persistence::Thread thread;
  thread.id = "0b6f6a55-3c1e-4a8e-9a57-3b8f1a0f2d11";
  thread.title = "New chat";
  ASSERT_TRUE(EngineAccess::store(*engine.server).insert_threads({thread}));

  backgrounds::ChatBackground preset = backgrounds::ChatBackground::preset("dunes");
  ASSERT_TRUE(engine.server->set_thread_background(thread.id, preset));
  EXPECT_EQ(EngineAccess::store(*engine.server).thread(thread.id)->chat_background, preset);
  ASSERT_TRUE(engine.server->set_thread_background(thread.id, std::nullopt));
  EXPECT_EQ(EngineAccess::store(*engine.server).thread(thread.id)->chat_background, std::nullopt);
  // An unknown thread id is reported as success, so a caller can't learn from the result whether
  // the thread exists.
  EXPECT_TRUE(engine.server->set_thread_background("no-such-thread", preset));
}

}  // namespace
}  // namespace quorbelin
