// The command router as the page meets it: every command of the interface under its exact name and
// mode, arguments read in order with the shell's sentences, and the bodies' answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stb_image.h>
#include <stb_image_write.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <set>

#include "commands/args.h"
#include "commands/registry.h"
#include "engine/access.h"
#include "engine/test_engine.h"
#include "logging/debug_log.h"
#include "logging/read.h"
#include "logging/files.h"
#include "logging/setup.h"
#include "logging/system.h"
#include "logging/test_support.h"
#include "orchestration/changes/checkpoint.h"
#include "orchestration/runner.h"
#include "orchestration/turn/test_agents.h"
#include "base/base64.h"
#include "base/clock.h"
#include "base/uuid.h"
#include "computer/testing/xserver.h"
#include "checks/testing.h"
#include "persistence/database.h"
#include "persistence/store.h"
#include "provider/api/config.h"
#include "provider/mcp/config.h"
#include "provider/testing.h"
#include "skills/skills.h"
#include "system/environment.h"
#include "system/process.h"
#include "system/test_env.h"
#include "secrets/waiters.h"
#include "workspace/test_repo.h"

namespace quorbelin::desktop::commands {
namespace {

using ::quorbelin::testing::EngineAccess;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// The commands of the interface by mode, as the interface's generated command list holds them
// (apps/web/src/ipc/nativeCommands.ts, written from this table by scripts/generate-wire).
std::vector<std::pair<std::string, Mode>> interface_commands() {
  // The source tree is found through the environment. Without the variable the list comes back
  // empty, and the test that uses it asserts that it is not, so a bare environment fails instead
  // of comparing nothing.
  const char* source = std::getenv("QUORBELIN_TEST_SOURCE");
  if (!source) return {};
  std::ifstream in(fs::path(source) / "apps/web/src/ipc/nativeCommands.ts");
  std::vector<std::pair<std::string, Mode>> commands;
  // One entry a line: `  name: "sync",` or `  name: "async",`.
  for (std::string line; std::getline(in, line);) {
    // For `  read_log: "async",` the colon is at index 10, so the mode text starts at 13 with
    // `async",` and the name is the 8 characters from index 2.
    size_t colon = line.find(": \"");
    if (!line.starts_with("  ") || colon == std::string::npos) continue;
    std::string_view mode = std::string_view(line).substr(colon + 3);
    // The closing quote and the comma belong to the comparison, so lines of the file that merely
    // look similar are passed over. An entry written without its comma would be passed over too
    // and then be missed by the comparison.
    if (mode != "sync\"," && mode != "async\",") continue;
    commands.emplace_back(line.substr(2, colon - 2), mode == "sync\"," ? Mode::Sync : Mode::Async);
  }
  return commands;
}

// Stands in for the page: it owns everything the commands need, registers the real groups and
// turns the router's callback answer into a return value. A fresh Router has no engine, so
// commands that need one are refused until a test puts a server into `state`.
struct Router {
  shell::ThreadPool pool{"test-commands", 2, 8};
  shell::SharedState state;
  shell::PreviewScope previews;
  // The services are built from the pool, the state and the previews, and the table from the pool,
  // so those members must stay declared above. Tests change `state` and read `previews` directly
  // to reach what the bodies see.
  shell::Services services{pool, state, previews, std::make_shared<shell::Outbox>(), {}, {}, {}, {}};
  shell::CommandTable table{pool};

  // Goes through register_all and not through chosen groups, so a group that is dropped from it
  // shows up in these tests as missing commands.
  Router() { register_all(services, table); }

  // The text of the last answer that a body wrote as text itself, as the page would get it.
  std::string written;

  // Routes the call and waits for its one answer; none when the router does not take the name.
  std::optional<Answer> call(std::string name, std::string_view args = "{}") {
    // Shared by both callbacks of the responder. A body that answers after the wait below has
    // given up still finds a live promise to set.
    auto answer = std::make_shared<std::promise<Answer>>();
    // Cleared for each call, so after a body that answers with a value and not with text this is
    // empty and never holds an earlier call's text.
    written.clear();
    // `args` must be valid JSON, as the parsed value is taken without a check. The call carries
    // the outbox's current page generation, the same one under which the tests grant save paths,
    // so a grant and a later call belong to one page.
    shell::Call call{.command = std::move(name),
                     .args = *json::parse(args),
                     .page = {.generation = services.outbox->page()},
                     .responder = shell::Responder([answer](Answer a) { answer->set_value(std::move(a)); },
                                                   [this, answer](std::string text) {
                                                     // Stored before the promise is set: the body may run
                                                     // on a pool thread, and setting the promise is what
                                                     // makes this write visible to the test that reads
                                                     // `written` after call() returns.
                                                     written = text;
                                                     // Text answers are parsed again, so a test compares
                                                     // both kinds of answer as values and looks at
                                                     // `written` only when the exact bytes matter.
                                                     answer->set_value(*json::parse(text));
                                                   }),
                     .outbox = services.outbox};
    // An unknown name must return here: nobody would set the promise, and the wait below would run
    // to its limit.
    if (!table.route(call)) return std::nullopt;
    auto future = answer->get_future();
    // The wait is bounded, so a body that never answers becomes the error "no answer" and fails
    // the expectation of its test instead of hanging the whole program.
    if (future.wait_for(quorbelin::testing::kStuck) != std::future_status::ready) return Answer(std::unexpected("no answer"));
    return future.get();
  }
};

TEST(Router, RegistersEveryCommandOfTheInterfaceUnderItsMode) {
  Router router;
  auto expected = interface_commands();
  // Two empty lists would compare equal, so an unread list has to stop the test here.
  ASSERT_FALSE(expected.empty()) << "the interface's command list is missing";
  // Both sides are sequences of name and mode, so the order of the entries counts as well as their
  // content.
  EXPECT_EQ(router.table.entries(), expected);
  for (const auto& [name, mode] : router.table.entries()) {
    // Both bounds are inclusive and both are reached: `read_log` has 8 characters and
    // `set_thread_compact_window` has 25. A longer or shorter new name fails here.
    EXPECT_GE(name.size(), 8u) << name;
    EXPECT_LE(name.size(), 25u) << name;
  }
}

// Every command of the table and every helper switch of the executable does its work: none answers
// that it is not available (as commands without their body once did), and the table has no group of
// such commands again.
TEST(Router, NoCommandOrHelperSwitchIsLeftWithoutItsBody) {
  const char* source = std::getenv("QUORBELIN_TEST_SOURCE");
  ASSERT_NE(source, nullptr);
  const fs::path desktop = fs::path(source) / "apps/desktop";
  // These two files lie outside the commands folder, so the scan below would not find them.
  std::vector<fs::path> files{desktop / "helpers.cpp", desktop / "entry.cpp"};
  // Only the folder itself is read, not its subfolders. Test sources are left out because this
  // file contains the very phrase that is searched for.
  for (const auto& entry : fs::directory_iterator(desktop / "commands"))
    if (entry.path().extension() == ".cpp" && !entry.path().stem().string().ends_with("_test"))
      files.push_back(entry.path());
  // Two files are in the list from the start, so more than ten means that the scan found at least
  // nine command sources. This keeps the search from passing on an almost empty list.
  ASSERT_GT(files.size(), 10u);
  for (const auto& file : files) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The cast keeps tolower defined for bytes above 127, such as those of UTF-8 text, which are
    // negative where char is signed. Lower case makes the search find the phrase however it is
    // capitalised.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The whole text is searched, comments included, so even a comment that uses these two words
    // makes the test fail.
    EXPECT_EQ(text.find("not available"), std::string::npos) << file;
  }
  EXPECT_FALSE(fs::exists(desktop / "commands/pending.cpp"));
}

// The types the interface's generated command list gives (scripts/generate-wire): the commands that
// hand their arguments to one engine operation take them from its parameters and return type.
TEST(Router, EngineCommandsSayWhatTheyReadAndAnswer) {
  Router router;
  json::TypeScript ts;
  std::map<std::string, shell::Signature> signatures;
  // Asking for the signatures also collects the types they name in `ts`; the checks of its errors
  // and declarations at the end depend on this call having run first.
  for (auto& [name, signature] : router.table.signatures(ts)) signatures.emplace(name, std::move(signature));
  // Arguments and result are compared as TypeScript text. A command without parameters reads
  // `Record<string, never>`, and an optional one becomes a key with a question mark that also
  // takes null, as `model` of set_thread_model shows.
  struct Case {
    const char* command;
    const char* args;
    const char* result;
  } cases[] = {
      {"rename_thread", "{ id: string; title: string }", "void"},
      {"create_thread", "{ request: NewThread }", "Thread"},
      {"get_thread", "{ id: string }", "Thread"},  // written straight to text
      {"set_thread_model", "{ id: string; agent: AgentKind; model?: string | null }", "void"},
      {"list_folders", "Record<string, never>", "Folder[]"},
      {"get_last_thread", "Record<string, never>", "string | null"},
      {"read_log", "{ channel: string; offset: number; file?: string | null }", "LogChunk"},
      {"log_channels", "Record<string, never>", "string[]"},
      {"default_permission_rules", "Record<string, never>", "PermissionRule[]"},
  };
  for (const auto& c : cases) {
    auto it = signatures.find(c.command);
    // Must stop the test, since the iterator is dereferenced in the next two checks.
    ASSERT_NE(it, signatures.end()) << c.command;
    EXPECT_EQ(it->second.args, c.args) << c.command;
    EXPECT_EQ(it->second.result, c.result) << c.command;
  }
  // A body of its own says nothing.
  EXPECT_FALSE(signatures.contains("watch_project"));
  EXPECT_THAT(ts.errors(), ::testing::IsEmpty());
  // NewThread is named only as the type of create_thread's argument, so finding its declaration
  // shows that types reached through a signature are written out too.
  EXPECT_NE(ts.declarations().find("export interface NewThread {"), std::string::npos);
}

TEST(Router, TakesOnlyTheExactName) {
  Router router;
  // The variants differ from the real name in case, in length, by a trailing space or by the
  // separator, and the last is empty. None may be routed, which rules out folding, trimming and
  // prefix matching.
  for (const char* other : {"Log_channels", "LOG_CHANNELS", "log_channel", "log_channelss", "log_channels ",
                            "log-channels", ""})
    EXPECT_FALSE(router.call(other).has_value()) << other;
  // The exact name is then taken by the same router, so the refusals above can't come from an
  // empty table. This command needs no engine, which is why a bare Router will do.
  auto answer = router.call("log_channels");
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_TRUE((*answer)->is_array());
}

TEST(Router, ReadsArgumentsInOrderAndRejectsAtTheFirstBadOne) {
  Router router;
  struct Case {
    const char* command;
    const char* args;
    std::string answer;  // the rejection
  };
  // The second case has two bad arguments and is refused for `channel`, the one read first. No
  // engine is managed here: the last case is refused for just that, while the others, the checks
  // of an MCP server's fields among them, are answered without one.
  const Case cases[] = {
      {"read_log", R"({"channel":"main.log"})",
       "invalid args `offset` for command `read_log`: command read_log missing required key offset"},
      {"read_log", R"({"channel":5,"offset":-1})",
       "invalid args `channel` for command `read_log`: invalid type: integer `5`, expected a string"},
      {"read_log", R"({"channel":"main.log","offset":-1})",
       "invalid args `offset` for command `read_log`: invalid value: integer `-1`, expected u64"},
      {"read_log", R"({"channel":null,"offset":0})",
       "invalid args `channel` for command `read_log`: invalid type: null, expected a string"},
      {"read_log", R"({"channel":"main.log","offset":0,"file":7})",
       "invalid args `file` for command `read_log`: invalid type: integer `7`, expected a string"},
      {"detect_agent", R"({"kind":"vim"})",
       "invalid args `kind` for command `detect_agent`: unknown variant `vim`, expected one of `claude`, `codex`, "
       "`antigravity`, `gemini`, `opencode`, `api`"},
      {"log_renderer", R"({"level":"warn","message":"x"})",
       "invalid args `level` for command `log_renderer`: unknown variant `warn`, expected one of `off`, `error`, "
       "`warning`, `info`, `debug`, `trace`"},
      {"log_renderer", R"({"message":"x"})",
       "invalid args `level` for command `log_renderer`: command log_renderer missing required key level"},
      {"save_mcp_server", R"({"name":"a","server":"x"})",
       "invalid args `server` for command `save_mcp_server`: invalid type: string \"x\", expected struct McpServer"},
      {"save_mcp_server", R"({"name":"a","previous":3,"server":{}})",
       "invalid args `previous` for command `save_mcp_server`: invalid type: integer `3`, expected a string"},
      {"save_mcp_server", R"({"name":"a","server":{}})", "Give a command or a URL"},
      {"save_mcp_server", R"({"name":"a","previous":null,"server":{"url":"ftp://x"}})",
       "The URL must start with http:// or https://"},
      {"install_cli", R"({"kind":"claude"})",
       "state not managed for field `server` on command `install_cli`. You must call `.manage()` before using this "
       "command"},
  };
  // The call returns an optional, and an empty one equals no answer, so a command that is not
  // routed at all fails this comparison as well.
  for (const Case& c : cases)
    EXPECT_EQ(router.call(c.command, c.args), Answer(std::unexpected(c.answer))) << c.command << " " << c.args;
}

TEST(Router, LogRendererWritesTheWindowLogAndAnswersNull) {
  logging::testing::TempDir launch;
  // The logs must be started on the temporary folder before the command is called, as the window
  // log is read back from there below.
  logging::start_logs(launch.path());
  logging::set_levels({.window = logging::LogLevel::Info});
  Router router;
  // The first two records are admitted at the level Info and the last two are not. Together they
  // also cover a chat id that is absent and one that is null.
  const char* calls[] = {
      R"({"level":"warning","message":"first\nline"})",
      R"({"level":"error","message":"no chat","threadId":null})",
      R"({"level":"debug","message":"below the window log's level"})",
      R"({"level":"off","message":"never"})",
  };
  for (const char* args : calls) {
    auto answer = router.call("log_renderer", args);
    ASSERT_TRUE(answer && answer->has_value()) << args;
    // A record that its level drops is answered like one that is kept; the page can't tell them
    // apart and gets no error.
    EXPECT_TRUE((*answer)->is_null()) << "null, not an empty object";
  }
  // The command answers without waiting for the disk, so the records may still be on their way.
  // Reading the file before this flush could miss them.
  ASSERT_TRUE(logging::flush_logs());
  // Exactly two lines may be there. The line break inside the first message is written as a
  // backslash and an n, which keeps one record on one line, and the 23 characters before the level
  // are matched by length only.
  EXPECT_THAT(logging::testing::lines_of(launch.path() / "window.log"),
              ElementsAre(MatchesRegex(R"(.{23} \[warning\] first\\nline)"), MatchesRegex(R"(.{23} \[error\] no chat)")));
}

TEST(Router, ASlowAsynchronousBodyDoesNotHoldUpASynchronousOne) {
  shell::ThreadPool pool("test-commands", 1, 4);
  shell::CommandTable table(pool);
  std::promise<void> release;
  // A shared future can be copied into the body's capture, where a plain one could only be moved.
  std::shared_future<void> gate = release.get_future().share();
  table.add("slow_async", Mode::Async, [gate](const CommandCall&) -> Answer {
    gate.wait();
    return Json("slow");
  });
  table.add("quick_sync", Mode::Sync, [](const CommandCall&) -> Answer { return Json("quick"); });

  // The slow answer arrives on another thread and so goes through a promise. The quick one is a
  // plain optional without a lock, which is sound only because a synchronous body answers inside
  // route() on this thread.
  std::promise<Answer> slow;
  shell::Call slow_call{.command = "slow_async", .args = Json::object(),
                        .responder = shell::Responder([&](Answer a) { slow.set_value(std::move(a)); })};
  std::optional<Answer> quick;
  shell::Call quick_call{.command = "quick_sync", .args = Json::object(),
                         .responder = shell::Responder([&](Answer a) { quick = std::move(a); })};
  // The slow call goes first, so it is already with the pool when the quick one is routed.
  ASSERT_TRUE(table.route(slow_call));
  ASSERT_TRUE(table.route(quick_call));
  EXPECT_EQ(quick, Answer(Json("quick"))) << "answered inside the router while the slow body still waits";
  auto slow_answer = slow.get_future();
  // A wait of zero only asks for the state: the slow body has not answered yet, so the quick
  // answer did overtake it.
  EXPECT_EQ(slow_answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The gate must open before the next line, which waits without a limit for the slow answer.
  release.set_value();
  EXPECT_EQ(slow_answer.get(), Answer(Json("slow")));
}

// The bodies against a real engine on temporary folders: what the page sends reaches the engine,
// and what the engine answers reaches the page unchanged.
struct WithEngine : ::testing::Test {
  // Declared before the router and so destroyed after it: the router's pool, whose bodies call the
  // server, is gone before the engine is.
  quorbelin::testing::TestEngine engine;
  Router router;
  // From here on the commands find their engine. Without this step they answer that the state for
  // `server` is not managed, as the argument test shows for `install_cli`.
  void SetUp() override { router.state.manage(engine.server); }

  // Expects a value. A refusal is recorded as a failure of the test and null is returned, so the
  // test goes on and reports its later expectations too; a test that indexes the answer should
  // assert its shape first.
  Json ok(std::string name, std::string_view args = "{}") {
    auto answer = router.call(std::move(name), args);
    if (!answer || !answer->has_value()) {
      ADD_FAILURE() << name << " " << args << ": " << (answer ? answer->error() : "not routed");
      return nullptr;
    }
    // The first star opens the optional for routed calls, the second the answer that holds a value
    // or a sentence.
    return **answer;
  }
  // The opposite of ok(): expects a refusal and returns its sentence. A call that succeeds is
  // recorded as a failure and gives an empty string, which then also misses the expected sentence.
  std::string refused(std::string name, std::string_view args = "{}") {
    auto answer = router.call(std::move(name), args);
    if (!answer || answer->has_value()) {
      ADD_FAILURE() << name << " " << args << " was not refused";
      return {};
    }
    return answer->error();
  }
};

TEST_F(WithEngine, ThreadCommandsReachTheEngineAndAnswerItsValuesAndSentences) {
  // The page may still say `gemini`: it is read as another name for `antigravity`, and the stored
  // chat carries the latter.
  Json thread = ok("create_thread", R"({"request":{"agent":"gemini","accessMode":"auto","planMode":true,"effort":"high"}})");
  std::string id = thread["id"];
  EXPECT_EQ(thread["title"], "New chat");
  EXPECT_EQ(thread["agent"], "antigravity");
  EXPECT_EQ(thread["compactWindow"], nullptr) << "every field present, null when absent";
  // A field missing inside a record is reported under the argument that holds the record, here
  // `request`, not under the field alone.
  EXPECT_EQ(refused("create_thread", R"({"request":{"accessMode":"auto","planMode":true}})"),
            "invalid args `request` for command `create_thread`: missing field `agent`");

  // The object is left open on purpose. Each call appends its own fields and the closing brace,
  // and a call that needs only the id appends the brace alone.
  std::string with_id = fmt::format(R"({{"id":"{}")", id);
  EXPECT_EQ(ok("rename_thread", with_id + R"(,"title":"  Plans  "})"), Json(nullptr)) << "no value answers null";
  // The title is trimmed before it is judged, so blanks alone count as empty. The title of the
  // call before is stored as "Plans", which get_thread confirms further down.
  EXPECT_EQ(refused("rename_thread", with_id + R"(,"title":"   "})"), "Name can't be empty");
  EXPECT_EQ(ok("set_thread_archived", with_id + R"(,"archived":true})"), Json(nullptr));
  EXPECT_EQ(ok("set_thread_pinned", with_id + R"(,"pinned":false})"), Json(nullptr));
  // Taking a pin off was accepted for this chat just above; only setting one is refused, because
  // the chat belongs to no project.
  EXPECT_EQ(refused("set_thread_pinned", with_id + R"(,"pinned":true})"), "Only tasks in a project can be pinned");
  EXPECT_EQ(ok("set_thread_role", with_id + R"(,"role":"reviewer"})"), Json(nullptr));
  // Read from the engine itself and not through another command, so the check does not depend on a
  // second command being right.
  EXPECT_EQ(engine.server->thread(id)->role, "reviewer");
  EXPECT_EQ(ok("set_thread_role", with_id + R"(,"role":null})"), Json(nullptr));
  EXPECT_EQ(engine.server->thread(id)->role, std::nullopt);
  EXPECT_EQ(ok("set_thread_role", R"({"id":"nope","role":"x"})"), Json(nullptr)) << "an unknown chat changes nothing";

  // The window is optional: missing and null both mean none; a negative number or text is refused.
  EXPECT_EQ(ok("set_thread_compact_window", with_id + R"(,"window":90000})"), Json(nullptr));
  EXPECT_EQ(engine.server->thread(id)->compact_window, 90000u);
  EXPECT_EQ(ok("set_thread_compact_window", with_id + R"(,"window":null})"), Json(nullptr));
  EXPECT_EQ(engine.server->thread(id)->compact_window, std::nullopt);
  EXPECT_EQ(ok("set_thread_compact_window", with_id + "}"), Json(nullptr));
  EXPECT_EQ(refused("set_thread_compact_window", with_id + R"(,"window":-1})"),
            "invalid args `window` for command `set_thread_compact_window`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(refused("set_thread_compact_window", with_id + R"(,"window":"big"})"),
            "invalid args `window` for command `set_thread_compact_window`: invalid type: string \"big\", expected u64");

  Json stored = ok("get_thread", with_id + "}");
  EXPECT_EQ(stored["title"], "Plans");
  // Set by the archiving above. The archived chat is still part of the list that is read next.
  EXPECT_NE(stored["archivedAt"], nullptr);
  // The list travels as a compact table, not as an array of objects; read_table turns it back so
  // that it can be compared with the engine's threads.
  Json listed = json::read_table(ok("list_threads"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed, json::to_value(engine.server->list_threads())) << "the list as one table of the threads";
  // The bytes matter here as well: the page must get just the text that the engine's list gives as
  // a table.
  EXPECT_EQ(router.written, json::table_text(engine.server->list_threads()));
  // Called again only to refill `written`, which the list command has overwritten since the first
  // get_thread.
  ok("get_thread", with_id + "}");
  EXPECT_EQ(router.written, json::write(json::to_value(*engine.server->thread(id))));

  EXPECT_EQ(ok("set_last_thread", with_id + "}"), Json(nullptr));
  EXPECT_EQ(ok("get_last_thread"), Json(id));
  EXPECT_EQ(ok("delete_thread", with_id + "}"), Json(nullptr));
  // Once deleted the chat is unknown to every command that looks it up. The fork is refused for
  // the chat although its message does not exist either, so the chat is checked first.
  EXPECT_EQ(refused("get_thread", with_id + "}"), "Chat not found");
  EXPECT_EQ(refused("fork_thread", fmt::format(R"({{"threadId":"{}","messageId":"m"}})", id)), "Chat not found");
}

TEST_F(WithEngine, GitAndTurnChangeCommandsWorkInTheProjectsRepository) {
  workspace::testing::Repo repo;
  repo.write("a.txt", "one\ntwo\nthree\n");
  repo.commit_all();
  std::string project = ok("add_project", fmt::format(R"({{"path":"{}"}})", repo.root().string()))["id"];
  // `rest` has to bring its own leading comma: `,"path":"a.txt"` gives an object with the
  // project's id and the path, and nothing gives the id alone.
  auto in_project = [&](std::string_view rest = "") { return fmt::format(R"({{"projectId":"{}"{}}})", project, rest); };
  // Well formed but naming no real trees. It only has to get past the reading of the arguments, so
  // that the refusals below are about the project.
  const std::string turn_of_nothing = R"("turn":{"before":"x","after":"y"})";

  // Set up after the repository was made and the project added, so the git runs of those steps are
  // not counted and any count comes from the refused commands.
  workspace::testing::GitShim shim;
  // Each call is complete apart from its project, so the sentence can have no other cause than the
  // unknown id.
  for (auto [name, rest] : std::initializer_list<std::pair<const char*, std::string>>{
           {"git_changes", ""}, {"git_branch", ""}, {"git_file_diff", R"(,"path":"a.txt")"},
           {"revert_file", R"(,"path":"a.txt")"}, {"accept_file", R"(,"path":"a.txt")"},
           {"turn_files", "," + turn_of_nothing + R"(,"paths":[])"}, {"turn_file_diff", "," + turn_of_nothing + R"(,"path":"a")"}})
    EXPECT_EQ(refused(name, fmt::format(R"({{"projectId":"nope"{}}})", rest)), "unknown project nope") << name;
  EXPECT_EQ(shim.count(), 0u) << "an unknown project runs no git";
  // With both the project and the turn bad, the turn is reported: all arguments are read before
  // the project is looked up.
  EXPECT_EQ(refused("turn_files", fmt::format(R"({{"projectId":"nope","turn":{{"before":"x"}},"paths":[]}})")),
            "invalid args `turn` for command `turn_files`: missing field `after`");

  // A file git does not know yet, with three lines, which the listing counts as three additions
  // and no deletions.
  repo.write("new.txt", "1\n2\n3\n");
  EXPECT_EQ(ok("git_changes", in_project()),
            Json::parse(R"([{"path":"new.txt","status":"untracked","additions":3,"deletions":0,"staged":false}])"));
  EXPECT_EQ(ok("git_branch", in_project()), Json("main"));
  EXPECT_THAT(ok("git_file_diff", in_project(R"(,"path":"new.txt")")).get<std::string>(), ::testing::HasSubstr("+3"));
  EXPECT_EQ(ok("accept_file", in_project(R"(,"path":"new.txt")")), Json(nullptr));
  // Accepting a file stages it, so the same file now appears with its flag turned.
  EXPECT_EQ(ok("git_changes", in_project())[0]["staged"], true);
  EXPECT_EQ(refused("revert_file", in_project(R"(,"path":"../elsewhere.txt")")), "Path is outside the project");

  // A turn of a project thread, recorded between its checkpoint and its end.
  std::string thread =
      ok("create_thread", fmt::format(R"({{"request":{{"agent":"claude","accessMode":"auto","planMode":false,)"
                                      R"("projectId":"{}"}}}})",
                                      project))["id"];
  // The person's message is put straight into the store, so no agent has to run. Its id is what
  // the checkpoint is recorded under.
  ASSERT_TRUE(EngineAccess::store(*engine.server).update_thread(thread, [](persistence::Thread& t) {
    threads::messages::Message m;
    m.id = "u1";
    t.messages.emplace_back(m);
  }));
  // Must come before the file is changed: this is the state the turn starts from, and what
  // record_end takes afterwards is the state it ends with.
  engine.server->capture_checkpoint(thread, "u1");
  repo.write("a.txt", "one\ntwo\nthree\nfour\n");
  auto trees = orchestration::changes::checkpoint::record_end(repo.root(), thread, "u1", {"r1"});
  ASSERT_TRUE(trees);
  // The turn's reply records its trees, which is what a restore takes back.
  ASSERT_TRUE(EngineAccess::store(*engine.server).update_thread(thread, [&](persistence::Thread& t) {
    threads::messages::Message m;
    m.id = "r1";
    m.role = threads::messages::Role::Assistant;
    m.turn = *trees;
    t.messages.emplace_back(m);
  }));
  std::string turn = fmt::format(R"(,"turn":{{"before":"{}","after":"{}"}})", trees->before, trees->after);
  // Only the fourth line was added during the turn, hence one addition. The second path is in
  // neither tree and is still answered, as unchanged with zero counts, so the page gets one entry
  // for each path it asked about.
  EXPECT_EQ(ok("turn_files", in_project(turn + R"(,"paths":["a.txt","b.txt"])")),
            Json::parse(R"([{"path":"a.txt","additions":1,"deletions":0,"state":"uncommitted"},)"
                        R"({"path":"b.txt","additions":0,"deletions":0,"state":"unchanged"}])"));
  Json diff = ok("turn_file_diff", in_project(turn + R"(,"path":"a.txt")"));
  EXPECT_THAT(diff.get<std::string>(), ::testing::HasSubstr("+four"));
  // Goes back to the committed content of three lines. The turn's fourth line was never committed
  // and so disappears.
  EXPECT_EQ(ok("revert_file", in_project(R"(,"path":"a.txt")")), Json(nullptr));
  EXPECT_EQ(quorbelin::system::testing::read_file(repo / "a.txt"), "one\ntwo\nthree\n");
  // The diff compares the two recorded trees and not the file on disk, so taking the change back
  // leaves it as it was.
  EXPECT_EQ(ok("turn_file_diff", in_project(turn + R"(,"path":"a.txt")")), diff) << "the turn's diff, whatever came since";
  // The state, unlike the diff, does look at the disk: the file again has its content from before
  // the turn.
  EXPECT_EQ(ok("turn_files", in_project(turn + R"(,"paths":["a.txt"])"))[0]["state"], "reverted");

  // Checkpoints: listed, refused in the order of the checks, restored.
  std::string chat = ok("create_thread", R"({"request":{"agent":"claude","accessMode":"auto","planMode":false}})")["id"];
  // This chat has no project, and asking for its checkpoints gives an empty list and not an error;
  // only restoring one is refused.
  EXPECT_EQ(ok("checkpoints", fmt::format(R"({{"threadId":"{}"}})", chat)), Json::array());
  EXPECT_EQ(ok("checkpoints", fmt::format(R"({{"threadId":"{}"}})", thread)), Json::array({"u1"}));
  auto restore = [&](const std::string& t, std::string_view m) {
    return fmt::format(R"({{"threadId":"{}","messageId":"{}"}})", t, m);
  };
  {
    // The chat has a running turn only as long as this fake agent lives, so the block ends it
    // before the next refusal is tested.
    orchestration::testing::FakeAgent agent(orchestration::testing::script::kEcho);
    ASSERT_TRUE(agent.enter(EngineAccess::runner(*engine.server), chat));
    EXPECT_EQ(refused("restore_checkpoint", restore(chat, "u1")), "Stop the running turn before restoring a checkpoint");
  }
  // The same call as in the block above. With the turn gone it gets to the next check, the one for
  // a project.
  EXPECT_EQ(refused("restore_checkpoint", restore(chat, "u1")), "Only project tasks have checkpoints");
  EXPECT_EQ(refused("restore_checkpoint", restore(thread, "u2")), "Message not found");
  // A change made after the turn, to show that the restore puts back the checkpoint's content
  // whatever the file holds now.
  repo.write("a.txt", "after the turn\n");
  Json restored = ok("restore_checkpoint", restore(thread, "u1"));
  // The restore removes the message it goes back to as well as the reply behind it, so the chat is
  // empty and its checkpoint is no longer listed.
  EXPECT_EQ(restored["messages"], Json::array());
  EXPECT_EQ(restored["contextPending"], false);
  EXPECT_EQ(quorbelin::system::testing::read_file(repo / "a.txt"), "one\ntwo\nthree\n");
  EXPECT_EQ(ok("checkpoints", fmt::format(R"({{"threadId":"{}"}})", thread)), Json::array());
}

TEST_F(WithEngine, ProjectFolderAndSettingsCommandsKeepWhatThePageSends) {
  quorbelin::system::testing::TempDir folder;
  Json project = ok("add_project", fmt::format(R"({{"path":"{}"}})", folder.path().string()));
  std::string project_id = project["id"];
  // Compared with the canonical path, because the temporary folder may be reached through a
  // symbolic link and the project stores the resolved one.
  EXPECT_EQ(project["path"], fs::canonical(folder.path()).string());
  Json made = ok("create_folder", fmt::format(R"({{"projectId":"{}","name":" Ideas "}})", project_id));
  EXPECT_EQ(made["name"], "Ideas");
  EXPECT_EQ(ok("list_folders"), Json::array({made}));
  EXPECT_EQ(refused("create_folder", R"({"projectId":"nope","name":"x"})"), "unknown project nope");
  EXPECT_EQ(ok("set_collapsed", R"({"ids":["a","b"]})"), Json(nullptr));
  EXPECT_EQ(ok("get_collapsed"), Json::array({"a", "b"}));

  Json settings = ok("get_settings");
  // Adding the project also made it the active one; nothing here set that field.
  EXPECT_EQ(settings["activeProjectId"], project_id);
  // The page sends the whole record back with two fields changed. Comparing the full record
  // afterwards would show any field that is lost or altered between reading and saving.
  settings["theme"] = "light";
  settings["logging"]["window"] = "error";
  EXPECT_EQ(ok("save_settings", json::write(Json{{"settings", settings}})), Json(nullptr));
  EXPECT_EQ(ok("get_settings"), settings);
  // An unknown value deep inside the settings is reported for the argument `settings`, and the
  // record stored before stays in force.
  EXPECT_EQ(refused("save_settings", R"({"settings":{"theme":"sepia"}})"),
            "invalid args `settings` for command `save_settings`: unknown variant `sepia`, expected one of `light`, "
            "`dark`, `system`");
  EXPECT_EQ(ok("remove_project", fmt::format(R"({{"id":"{}"}})", project_id)), Json(nullptr));
  // The folder made above went with its project, although only the project was removed.
  EXPECT_EQ(ok("list_folders"), Json::array());
}

TEST_F(WithEngine, TheRouterListsSavesAndRemovesScheduledTasksInTheStore) {
  // The empty id marks a task that is not stored yet. Saving gives it a UUID and the time of its
  // next run, and the answer carries both.
  const std::string task =
      R"({"id":"","name":"Nightly","prompt":"Run the tests","schedule":{"type":"daily","time":"02:30"},)"
      R"("agent":"claude","accessMode":"auto","enabled":true,"createdAt":1})";
  Json saved = ok("save_scheduled_task", R"({"task":)" + task + "}");
  std::string id = saved["id"];
  EXPECT_TRUE(uuid::is_uuid(id));
  EXPECT_TRUE(saved["nextRunAt"].is_number());
  // The answer to the save is the stored record itself, so the page can use it without asking for
  // the list again.
  EXPECT_EQ(ok("list_scheduled_tasks"), Json::array({saved}));
  // Only the name is changed, to blanks, so the refusal can't have another cause.
  Json blank = *json::parse(task);
  blank["name"] = "   ";
  EXPECT_EQ(refused("save_scheduled_task", json::write(Json{{"task", blank}})), "A scheduled task needs a name");
  EXPECT_EQ(refused("save_scheduled_task", R"({"task":{"id":""}})"),
            "invalid args `task` for command `save_scheduled_task`: missing field `name`");
  EXPECT_EQ(ok("remove_scheduled_task", fmt::format(R"({{"id":"{}"}})", id)), Json(nullptr));
  EXPECT_EQ(ok("list_scheduled_tasks"), Json::array());
}

TEST_F(WithEngine, ARunByHandStartsTheTasksChatAndRecordsItFirstInItsRuns) {
  quorbelin::system::testing::TempDir programs;
  fs::path claude = programs / "claude";
  // Stands in for the agent: it swallows its input, prints nothing and ends when its input is
  // closed. No real agent is started or asked anything.
  quorbelin::system::testing::write_file(claude, "#!/bin/sh\nexec cat >/dev/null\n");
  // The file was written as plain text, and without the execute permission it could not be started
  // as a program.
  fs::permissions(claude, fs::perms::owner_all);
  // Points the agent's path at the fake program, so that an agent installed on the machine is not
  // found instead.
  ASSERT_TRUE(EngineAccess::store(*engine.server).update_settings([&](settings::Settings& s) {
    s.tokens.generate_titles = false;
    s.agent_paths[provider::types::AgentKind::Claude] = claude.string();
  }));
  // Opens a connection of its own to the engine's database. The tests' statements each use a
  // temporary one, which is closed again before the next command runs.
  auto database = [&] { return SQLite::Database((engine.dir / "data" / persistence::kDatabaseFile).string(), SQLite::OPEN_READWRITE); };

  EXPECT_EQ(refused("run_scheduled_task", R"({"id":"nope"})"), "The scheduled task no longer exists");
  Json task = *json::parse(R"({"id":"","name":"Nightly","prompt":"Run the tests","schedule":{"type":"daily","time":"02:30"},)"
                           R"("agent":"claude","accessMode":"auto","enabled":true,"createdAt":1})");
  Json saved = ok("save_scheduled_task", json::write(Json{{"task", task}}));
  std::string with_id = json::write(Json{{"id", saved["id"]}});

  // A start that fails records nothing and leaves the next run where it was.
  database().exec("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger makes the insert of the first message fail, and the database's own text is part of
  // the sentence that reaches the page.
  EXPECT_THAT(refused("run_scheduled_task", with_id), ::testing::HasSubstr("refused"));
  // Compared with the record as it was first saved: after the failed start there is no entry among
  // the runs, and the next run has not moved.
  EXPECT_EQ(ok("list_scheduled_tasks"), Json::array({saved}));
  database().exec("DROP TRIGGER refuse");

  // A disabled task runs by hand all the same.
  saved["enabled"] = false;
  // This time the record carries its id, so the save changes the stored task instead of adding a
  // second one.
  ok("save_scheduled_task", json::write(Json{{"task", saved}}));
  // The command answers the chat it started, which has the task's name as its title and the task's
  // prompt as its first message.
  Json thread = ok("run_scheduled_task", with_id);
  EXPECT_EQ(thread["title"], "Nightly");
  EXPECT_EQ(thread["messages"][0]["text"], "Run the tests");
  Json listed = ok("list_scheduled_tasks")[0];
  EXPECT_EQ(listed["recentRuns"][0]["outcome"], "started");
  EXPECT_EQ(listed["recentRuns"][0]["threadId"], thread["id"]);
  EXPECT_TRUE(listed["nextRunAt"].is_number()) << "moved on from the run, even for a disabled task";

  EXPECT_EQ(ok("remove_scheduled_task", with_id), Json(nullptr));
  EXPECT_EQ(refused("run_scheduled_task", with_id), "The scheduled task no longer exists");
  // The fake agent may still be waiting for input, so it is stopped while the engine and the
  // folders of the test still exist.
  engine.server->stop_agents();
}

TEST_F(WithEngine, ProjectFilesAreListedAndTheirChangesSentToThePage) {
  workspace::testing::Repo repo;
  repo.write("src/main.rs", "fn main() {}\n");
  repo.write(".gitignore", "target/\n");
  // What is written before this line is tracked, what comes after is not. So notes.md is untracked
  // and target/out.bin is ignored, and the listing must hold the first but not the second.
  repo.commit_all();
  repo.write("notes.md", "untracked\n");
  repo.write("target/out.bin", "ignored\n");
  std::string id = ok("add_project", fmt::format(R"({{"path":"{}"}})", repo.root().string()))["id"];
  std::string with_id = fmt::format(R"({{"projectId":"{}"}})", id);
  Json files = ok("list_files", with_id);
  std::vector<std::string> names(files.begin(), files.end());
  // Sorted here because the test makes no claim about the order in which the files are listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".gitignore", "notes.md", "src/main.rs"}));

  quorbelin::system::testing::TempDir plain;
  std::string plain_id = ok("add_project", fmt::format(R"({{"path":"{}"}})", plain.path().string()))["id"];
  EXPECT_EQ(ok("list_files", fmt::format(R"({{"projectId":"{}"}})", plain_id)), Json::array()) << "not a repository";
  EXPECT_EQ(refused("list_files", R"({"projectId":"nope"})"), "unknown project nope");
  EXPECT_EQ(refused("watch_project", R"({"projectId":"nope"})"), "unknown project nope");

  // Watching twice starts one watcher; a saved file reaches the page as one "project-changed".
  EXPECT_EQ(ok("watch_project", with_id), Json(nullptr));
  // Registering the same project again is accepted and answered like the first time.
  EXPECT_EQ(ok("watch_project", with_id), Json(nullptr));
  // The watcher may still be settling on its folders: the file is saved again until a batch names it.
  std::string sent;
  int saves = 0;
  EXPECT_TRUE(quorbelin::testing::eventually([&] {
    // Writes on polls 0, 50, 100 and so on. The counter goes into the content, so each save really
    // changes the file and gives the watcher something to report.
    if (saves % 50 == 0) repo.write("src/lib.rs", fmt::format("pub fn f() {{}} // {}\n", saves));
    ++saves;
    // Taking empties the outbox, so the pieces have to be gathered: an event may be in an earlier
    // piece than the one looked at last.
    sent += router.services.outbox->take();
    return sent.find("src/lib.rs") != std::string::npos;
  })) << "no batch of the watcher named the saved src/lib.rs";
  EXPECT_THAT(sent, ::testing::HasSubstr(R"("project-changed")"));
  EXPECT_THAT(sent, ::testing::HasSubstr(fmt::format(R"("projectId":"{}")", id)));
  // The batch names just the saved file, as a path relative to the project.
  EXPECT_THAT(sent, ::testing::HasSubstr(R"("paths":["src/lib.rs"])"));
}

TEST_F(WithEngine, PastedFilesAndSavedTextLandOnDisk) {
  Json text = ok("save_pasted_text", R"({"text":""})");
  EXPECT_EQ(text["kind"], "file");
  EXPECT_EQ(text["name"], "Pasted text.txt");
  fs::path pasted = text["path"].get<std::string>();
  // Pasted content goes to the engine's own folder, so the attachment has a path like any file the
  // person picks.
  EXPECT_EQ(pasted.parent_path(), EngineAccess::pasted_dir(*engine.server));
  EXPECT_TRUE(fs::is_regular_file(pasted));
  EXPECT_EQ(fs::file_size(pasted), 0u) << "an empty text still makes its file";

  // The name is cleaned before use: the blanks around it and the folder in front are dropped,
  // which leaves "Screen.jpg". The extension of the saved file fits the type.
  Json image = ok("save_pasted_image", R"({"mimeType":"image/jpeg","data":"/9j/4A==","name":"  shots/Screen.jpg "})");
  EXPECT_EQ(image["kind"], "image");
  EXPECT_EQ(image["name"], "Screen.jpg");
  EXPECT_EQ(fs::path(image["path"].get<std::string>()).extension(), ".jpg");
  // A null name is no error; the picture gets a default name with the extension of its type.
  EXPECT_EQ(ok("save_pasted_image", R"({"mimeType":"image/png","data":"iVBORw==","name":null})")["name"],
            "Pasted image.png");
  EXPECT_EQ(refused("save_pasted_image", R"({"mimeType":"image/bmp","data":"Qk0="})"), "Can't attach a image/bmp image");
  // Only the start of the sentence is fixed here, as the decoder's own reason follows it.
  EXPECT_THAT(refused("save_pasted_image", R"({"mimeType":"image/png","data":"not base64!"})"),
              ::testing::StartsWith("Pasted image is not valid base64: "));
  EXPECT_EQ(refused("save_pasted_text", "{}"),
            "invalid args `text` for command `save_pasted_text`: command save_pasted_text missing required key text");

  // A text file is written only where the save dialog let this page write, once per answer.
  quorbelin::system::testing::TempDir dir;
  fs::path edited = dir / "edited.txt";
  // Longer than the text saved later, so a save that did not cut the file off would leave a
  // visible rest of it.
  quorbelin::system::testing::write_file(edited, "old text that is longer");
  auto save = [&](const fs::path& path) { return json::write(Json{{"path", path.string()}, {"text", "new"}}); };
  // Plays the part of the save dialog's answer: it grants this one path to the page generation
  // under which the router's calls are made.
  auto chosen = [&](const fs::path& path) {
    router.services.save_paths->grant({.generation = router.services.outbox->page()}, path.string());
  };
  constexpr std::string_view kNotChosen = "Quorbelin saves only to a file chosen in the save dialog";
  EXPECT_EQ(refused("save_text_file", save(edited)), kNotChosen);
  EXPECT_EQ(quorbelin::system::testing::read_file(edited), "old text that is longer");
  chosen(edited);
  // A grant for one file does not serve for another. The failed attempt does not use it up either,
  // as the save to the chosen file right below still succeeds.
  EXPECT_EQ(refused("save_text_file", save(dir / "other.txt")), kNotChosen);
  EXPECT_FALSE(fs::exists(dir / "other.txt"));
  EXPECT_EQ(ok("save_text_file", save(edited)), Json(nullptr));
  EXPECT_EQ(quorbelin::system::testing::read_file(edited), "new");
  EXPECT_EQ(refused("save_text_file", save(edited)), kNotChosen) << "the answer was used up";
  chosen(dir / "gone" / "a.txt");
  // The path was granted, so it is the system that refuses: the missing parent folder is not made,
  // and the system's reason is passed on.
  EXPECT_EQ(refused("save_text_file", save(dir / "gone" / "a.txt")), "No such file or directory (os error 2)");
}

// No session bus, so a folder is opened with a fake "xdg-open" that notes its target. It is set up
// before the engine opens, as the engine's start-up threads read the environment.
struct FakeOpener {
  // Keeps the two variables and puts them back at the end, so that the tests that follow in this
  // process do not inherit the fake opener.
  quorbelin::system::testing::SavedEnv saved{{"PATH", "DBUS_SESSION_BUS_ADDRESS"}};
  quorbelin::system::testing::TempDir bin;
  FakeOpener() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorbelin-test-bus", 1);
    // Notes each target as a line in the file "opened" beside the script. It finds that folder
    // from its own path, so the script needs no further setting.
    quorbelin::system::testing::write_script(bin / "xdg-open", "echo \"$1\" >> \"$(dirname \"$0\")/opened\"");
    // In front of the other folders, so that this script is found before a real xdg-open.
    quorbelin::system::testing::prepend_path(bin.path());
  }
};
// The order of the bases matters: they are constructed from left to right, so the environment is
// ready when the engine starts, and destroyed in reverse, so it is restored only after the engine
// has gone.
struct WithEngineAndOpener : FakeOpener, WithEngine {};

TEST_F(WithEngineAndOpener, AChatsReportIsWrittenAndShownInTheFileManager) {
  auto thread = engine.server->create_thread({});
  ASSERT_TRUE(thread) << thread.error();
  std::string id = thread->id;
  EXPECT_EQ(ok("open_thread_logs", json::write(Json{{"threadId", id}})), Json(nullptr));
  auto opened = quorbelin::system::testing::read_file(bin / "opened");
  ASSERT_FALSE(opened.empty());
  // The script writes one line for each target, and the first one is the folder that was opened.
  // Without a session bus the report can't be selected by itself, so its folder is what gets
  // opened.
  fs::path folder = opened.substr(0, opened.find('\n'));
  bool has_report = false;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // The folder may hold other logs; the chat's own file is known by the chat's id in its name.
    if (entry.path().filename().string().find(id) == std::string::npos) continue;
    has_report = quorbelin::system::testing::read_file(entry.path()).find("Quorbelin chat report") != std::string::npos;
  }
  EXPECT_TRUE(has_report) << "the chat's log in " << folder << " starts with its report";

  // A well-formed id that no chat has, so the sentence comes from the engine's lookup and not from
  // the reading of the argument.
  EXPECT_EQ(refused("open_thread_logs", R"({"threadId":"00000000-0000-4000-8000-000000000000"})"), "Chat not found");
  EXPECT_EQ(refused("open_thread_logs", "{}"),
            "invalid args `threadId` for command `open_thread_logs`: command open_thread_logs missing required key "
            "threadId");
}

// The log commands on this launch's folder (the program fixes it before any test) and the engine's
// own folders, in a home of the test's own.
struct TempHome {
  quorbelin::system::testing::SavedEnv saved{{"HOME"}};
  quorbelin::system::testing::TempDir home;
  // Done in the constructor, and not in SetUp, because the engine is built as a member before
  // SetUp runs.
  TempHome() { ::setenv("HOME", home.path().c_str(), 1); }
};
// TempHome comes first among the bases, so the home is already the temporary one when the engine
// is built.
struct LogCommands : TempHome, WithEngineAndOpener {
  fs::path launch;
  void SetUp() override {
    // Must be kept: this is the step that hands the engine to the router, and an override that
    // skips it would leave the commands without one.
    WithEngineAndOpener::SetUp();
    // The launch folder belongs to the whole process, not to one test. If the program did not set
    // it, the dereference below would have nothing to read.
    ASSERT_NE(logging::files::session(), nullptr);
    launch = *logging::files::session();
  }
  Json read(std::string_view channel, uint64_t offset, const std::string& file = {}) {
    Json args{{"channel", channel}, {"offset", offset}};
    // On a first read the key is left out altogether, as the viewer has no earlier chunk whose
    // file it could name.
    if (!file.empty()) args["file"] = file;
    return ok("read_log", json::write(args));
  }
};

void append(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::app | std::ios::binary) << text; }

TEST_F(LogCommands, TheBuiltInPermissionRulesComeInTheirOrderWhateverTheSettingsHold) {
  Json settings = ok("get_settings");
  // The person's own rule allows `rm`, where the built-in one asks. The list below must still say
  // "ask", so the answer is not mixed with the stored settings.
  settings["permissions"]["everywhere"]["rules"] =
      Json::array({Json{{"id", "mine"}, {"kind", "command"}, {"pattern", "rm"}, {"effect", "allow"}}});
  ASSERT_EQ(ok("save_settings", json::write(Json{{"settings", settings}})), Json(nullptr));

  // Twenty patterns that are allowed and then six that are asked about, in this order, make the 26
  // rules checked below.
  std::vector<std::pair<std::string, std::string>> expected;
  for (const char* allowed : {"cd", "ls", "pwd", "cat", "head", "tail", "wc", "grep", "rg", "echo", "which", "file",
                              "stat", "tree", "du", "df", "git status", "git diff", "git log", "git show"})
    expected.emplace_back(allowed, "allow");
  for (const char* asked : {"sudo", "rm", "git push", "git reset", "git clean", "dd"}) expected.emplace_back(asked, "ask");
  Json rules = ok("default_permission_rules");
  // Must stop the test on a wrong count, as the loop indexes the answer up to the last expected
  // rule.
  ASSERT_EQ(rules.size(), 26u);
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& [pattern, effect] = expected[i];
    // The id is derived from the pattern: `git push` has the id `default:git push`.
    EXPECT_EQ(rules[i], (Json{{"id", "default:" + pattern}, {"kind", "command"}, {"pattern", pattern}, {"effect", effect}}))
        << i;
  }
}

// One log followed as the viewer follows it: each read starts where the previous chunk ended and
// names the file that chunk came from.
TEST_F(LogCommands, ALogIsReadInWholeLinesAndReadAsNewOnceRotated) {
  constexpr uint64_t kPage = logging::files::kPage;
  fs::path log = launch / "viewer.log";
  std::string lines;  // 3 MiB of 64-byte lines
  // 63 digits and a line break make 64 bytes, which divides a page evenly. The last page therefore
  // starts exactly at a line start and comes back uncut.
  for (int i = 0; lines.size() < 3 * kPage; ++i) lines += fmt::format("{:063}\n", i);
  std::string ragged;  // 3 MiB and a bit of lines that a page cuts inside one
  // The dashes vary from 0 to 88 with the line number, so line ends do not fall on a regular grid
  // as they do above.
  for (int i = 0; ragged.size() < 3 * kPage; ++i) ragged += fmt::format("line {} {}\n", i, std::string(i % 89, '-'));
  // The condition for the second step: the byte before the last page is no line break, so the page
  // begins inside a line. If the generated text ever changed, this would tell.
  ASSERT_NE(ragged[ragged.size() - kPage - 1], '\n');
  // 19 bytes long, which matters for the last step: that is more than the offset of 6 that the
  // step before it ends with.
  std::string grown = "one\ntwo\nthree\nfour\n";

  // One read of the viewer and what it must give. The steps form a chain, since each works on the
  // file and the offset the step before left behind, so they can't be reordered or run alone.
  struct Step {
    const char* what;
    std::function<void()> change;  // made to the log before the read
    bool from_start;               // a first read (offset 0, no file), else from the previous chunk
    std::string text;
    uint64_t offset;
    bool reset;
  };
  // The offset is always the end of the last whole line that was returned. After "half" is
  // appended it stays where it was, and once " done" and a line break follow, it moves by the 10
  // bytes of the finished line.
  const Step steps[] = {
      {"3 MiB, first read: its last MiB", [&] { quorbelin::system::testing::write_file(log, lines); }, true,
       lines.substr(lines.size() - kPage), lines.size(), true},
      {"3 MiB cut inside a line: from the next line start", [&] { quorbelin::system::testing::write_file(log, ragged); },
       true, ragged.substr(ragged.find('\n', ragged.size() - kPage) + 1), ragged.size(), true},
      {"at the end: nothing new", [] {}, false, "", ragged.size(), false},
      {"an unfinished line is held back", [&] { append(log, "half"); }, false, "", ragged.size(), false},
      {"and returned once ended", [&] { append(log, " done\n"); }, false, "half done\n", ragged.size() + 10, false},
      {"rotated to a shorter file",
       [&] {
         // Renamed and not overwritten, so that the log's name now belongs to a different file, as
         // after a rotation.
         fs::rename(log, launch / "viewer.1.log");
         quorbelin::system::testing::write_file(log, "fresh\n");
       },
       false, "fresh\n", 6, true},
      {"rotated to a new file already past the offset",
       [&] {
         // The old offset is 6 and the new file has 19 bytes, so its size alone would suggest that
         // the log just went on. Only the file's identity tells that it has to be read from its
         // start.
         fs::rename(log, launch / "viewer.2.log");
         quorbelin::system::testing::write_file(log, grown);
       },
       false, grown, grown.size(), true},
  };
  Json previous;
  for (const Step& step : steps) {
    step.change();
    // Later reads pass back both the offset and the file of the previous chunk; leaving out the
    // file would hide the second rotation.
    Json chunk = step.from_start ? read("viewer.log", 0)
                                 : read("viewer.log", previous["offset"].get<uint64_t>(), previous["file"].get<std::string>());
    // A refused read gives null, and the fields below can only be looked up in an object.
    ASSERT_TRUE(chunk.is_object()) << step.what;
    EXPECT_EQ(chunk["text"], step.text) << step.what;
    EXPECT_EQ(chunk["offset"], step.offset) << step.what;
    // True when the text does not continue the previous chunk, which is so on a first read and
    // after a rotation.
    EXPECT_EQ(chunk["reset"], step.reset) << step.what;
    previous = chunk;
  }

  // Only names inside the launch folder are logs: files that would open stay unread.
  quorbelin::system::testing::write_file(launch.parent_path() / "x.log", "outside\n");
  // A path that climbs out, an absolute path outside and the absolute path of a log that does
  // belong to the launch. Even the last is refused: a channel is a name relative to the launch
  // folder.
  for (std::string channel : {std::string("../x.log"), (launch.parent_path() / "x.log").string(), log.string()})
    EXPECT_EQ(refused("read_log", json::write(Json{{"channel", channel}, {"offset", 0}})), "Not a log: " + channel);
}

TEST_F(LogCommands, TheChannelsAreThisLaunchsLogsWithoutGenerationsOrChatLogs) {
  // One current log, two older generations of it, a chat's log and a file that is no log. Of these
  // only main.log may be listed.
  for (const char* name :
       {"main.log", "main.1.log", "main.2.log", "chat-00000000-0000-4000-8000-000000000000.log", "notes.txt"})
    quorbelin::system::testing::write_file(launch / name, "x\n");
  quorbelin::system::testing::write_file(launch / "sub" / "inner.log", "x\n");
  Json channels = ok("log_channels");
  EXPECT_THAT(channels, ::testing::Contains(Json("main.log")));
  EXPECT_THAT(channels, ::testing::Contains(Json("sub/inner.log")));
  // Each name is checked by its form instead of comparing a complete list, because the running
  // process may have logs of its own in this folder.
  for (const Json& name : channels) {
    EXPECT_THAT(name.get<std::string>(), ::testing::EndsWith(".log"));
    EXPECT_THAT(name.get<std::string>(), ::testing::Not(::testing::MatchesRegex(R"(chat-.*|.*\.[0-9]+\.log)")));
  }
  EXPECT_TRUE(std::is_sorted(channels.begin(), channels.end()));
}

TEST_F(LogCommands, LogsAreExportedOnlyWhereTheSaveDialogSaidWithTheTerminalsValuesMasked) {
  Json settings = ok("get_settings");
  // A name that sounds secret, one that does not, and a variable without a value. The first two
  // must be masked alike, while the null stays, so the export still shows which variables are set.
  settings["terminal"]["env"] = Json{{"API_TOKEN", "sk-live-0123456789abcdef"}, {"EDITOR", "vim-9000"}, {"GONE", nullptr}};
  ASSERT_EQ(ok("save_settings", json::write(Json{{"settings", settings}})), Json(nullptr));
  quorbelin::system::testing::write_file(launch / "sub" / "mine.log", "a line the test wrote\n");

  quorbelin::system::testing::TempDir dir;
  // Stands for the person's answer in the save dialog, bound to the page generation the router's
  // calls carry.
  auto grant = [&](const fs::path& path) {
    router.services.save_paths->grant({.generation = router.services.outbox->page()}, path.string());
  };
  auto export_to = [&](const fs::path& path) { return json::write(Json{{"path", path.string()}}); };

  fs::path zip = dir / "quorbelin-logs.zip";
  EXPECT_EQ(refused("export_logs", export_to(zip)), "Quorbelin saves only to a file chosen in the save dialog");
  grant(zip);
  // The grant is for the first path only. The refused attempt leaves it usable, as the export to
  // the granted file below succeeds.
  EXPECT_EQ(refused("export_logs", export_to(dir / "other.zip")), "Quorbelin saves only to a file chosen in the save dialog");
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_FALSE(fs::exists(dir / "other.zip"));
  EXPECT_EQ(ok("export_logs", export_to(zip)), Json(nullptr));

  // Read back from the written file, so the checks below are about what the person would find in
  // the archive.
  auto entries = logging::testing::unzip(zip);
  ASSERT_TRUE(entries && !entries->empty());
  const auto& first = entries->front();
  EXPECT_EQ(first.name, "system.json");
  EXPECT_THAT(first.content, ::testing::HasSubstr("{\n  \"")) << "indented";
  auto facts = json::parse(first.content);
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_TRUE(facts->contains("os"));
  EXPECT_EQ((*facts)["settings"]["terminal"]["env"],
            (Json{{"API_TOKEN", "[REDACTED]"}, {"EDITOR", "[REDACTED]"}, {"GONE", nullptr}}));
  // Looked for in the whole document and not just in the settings, in case a value was copied to
  // another place.
  EXPECT_EQ(first.content.find("vim-9000"), std::string::npos);
  EXPECT_EQ(first.content.find("0123456789abcdef"), std::string::npos);
  // Inside the archive a log is filed under the name of its launch folder, followed by its path in
  // that folder.
  std::string mine = launch.filename().string() + "/sub/mine.log";
  auto logged = std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.name == mine; });
  ASSERT_NE(logged, entries->end());
  EXPECT_THAT(logged->content, ::testing::HasSubstr("a line the test wrote\n"));

  fs::path missing = dir / "gone" / "logs.zip";
  // With the grant given, the only thing left to fail is making the file in a folder that does not
  // exist.
  grant(missing);
  EXPECT_EQ(refused("export_logs", export_to(missing)),
            fmt::format("Could not create {}: No such file or directory (os error 2)", missing.string()));
}

TEST_F(LogCommands, TheLogFolderIsOpenedInTheFileManager) {
  EXPECT_EQ(ok("open_logs_folder"), Json(nullptr));
  // The whole content is compared, so the folder was opened once and nothing else was.
  EXPECT_EQ(quorbelin::system::testing::read_file(bin / "opened"), (engine.dir / "state" / "logs").string() + "\n");
}

TEST_F(WithEngineAndOpener, PluginsAreListedFromTheirFolderWhichIsMadeBeforeItIsOpened) {
  fs::path folder = engine.dir / "config" / "plugins";
  // The folder does not exist yet, which counts as having no plug-ins and is no error.
  EXPECT_EQ(ok("list_plugins"), Json::array());
  EXPECT_EQ(ok("open_plugins_folder"), Json(nullptr));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(quorbelin::system::testing::read_file(bin / "opened"), folder.string() + "\n");
  // The smallest plug-in: a folder with a hooks file. The folder's name gives the id "tools" and
  // the display name "Tools", the event is answered in lower case, and the timeout that is not
  // given becomes 60 seconds.
  quorbelin::system::testing::write_file(folder / "tools" / "hooks.json",
                                         R"({"hooks":{"Stop":[{"hooks":[{"command":"echo done"}]}]}})");
  EXPECT_EQ(ok("list_plugins"), *json::parse(fmt::format(
      R"([{{"id":"tools","name":"Tools","version":null,"description":null,"path":"{}","hooks":[{{"event":"stop",)"
      R"("matcher":null,"handler":{{"type":"command","command":"echo done","timeoutSecs":60}},)"
      R"("runBy":["claude","codex","antigravity","opencode","api"]}}],"apps":[],"enabled":true}}])",
      (folder / "tools").string())));
}

TEST_F(WithEngine, ABackgroundPictureIsCopiedUnderAFreshLowerCasedName) {
  quorbelin::system::testing::TempDir dir;
  // The bytes are no picture and the import still accepts them, so the kind is judged by the
  // extension, in either case.
  quorbelin::system::testing::write_file(dir / "PHOTO.JPEG", "picture bytes");
  auto import = [&](const fs::path& p) { return json::write(Json{{"path", p.string()}}); };
  Json first = ok("import_background_image", import(dir / "PHOTO.JPEG"));
  Json second = ok("import_background_image", import(dir / "PHOTO.JPEG"));
  fs::path copy = first.get<std::string>();
  EXPECT_EQ(copy.parent_path(), EngineAccess::backgrounds_dir(*engine.server));
  EXPECT_EQ(copy.extension(), ".jpeg");
  // The same file imported twice gives two names, so neither copy overwrites the other.
  EXPECT_NE(first, second) << "each import is a copy of its own";
  EXPECT_EQ(quorbelin::system::testing::read_file(copy), "picture bytes");
  EXPECT_TRUE(fs::exists(dir / "PHOTO.JPEG")) << "the picked file stays";

  quorbelin::system::testing::write_file(dir / "old.bmp", "x");
  EXPECT_EQ(refused("import_background_image", import(dir / "old.bmp")),
            (dir / "old.bmp").string() + " is not a PNG, JPEG, WebP or GIF picture");
}

TEST_F(WithEngine, ImportCommandsCountAndImportAntigravitysChatsAndPassOnTheEnginesSentence) {
  quorbelin::system::testing::TempDir home;
  quorbelin::system::testing::SavedEnv saved{"HOME", "USERPROFILE"};
  ::setenv("HOME", home.path().c_str(), 1);
  fs::create_directories(home / "work");
  // Ties the chats beside it to the work folder, which was made just before so that the path leads
  // somewhere.
  quorbelin::system::testing::write_file(home / ".gemini/tmp/p/.project_root", (home / "work").string());
  quorbelin::system::testing::write_file(home / ".gemini/tmp/p/chats/a.json",
                                         R"({"sessionId":"g1","messages":[{"type":"user","content":"hi"}]})");
  // Asked for under the older name and answered under the current one. The one chat counts both as
  // found and as new.
  EXPECT_EQ(json::write(ok("scan_imports", R"({"kind":"gemini"})")),
            R"({"kind":"antigravity","found":1,"new":1,"subagents":0})");
  EXPECT_EQ(refused("scan_imports", R"({"kind":"cursor"})"),
            "invalid args `kind` for command `scan_imports`: unknown variant `cursor`, expected one of `claude`, "
            "`codex`, `antigravity`, `gemini`, `t3`, `opencode`");
  // No kinds is a valid request that imports nothing and answers zero.
  EXPECT_EQ(ok("import_threads", R"({"kinds":[]})"), Json(0));

  SQLite::Database db((engine.dir / "data" / persistence::kDatabaseFile).string(), SQLite::OPEN_READWRITE);
  db.exec("CREATE TRIGGER refuse BEFORE INSERT ON threads BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The engine is asked directly while the same trigger is in place. The command's sentence is
  // then compared with this one, so the test does not depend on its wording.
  auto engine_says = engine.server->import_threads({import::sessions::ImportSource::Antigravity});
  ASSERT_FALSE(engine_says);
  EXPECT_EQ(refused("import_threads", R"({"kinds":["antigravity"]})"), engine_says.error());
  db.exec("DROP TRIGGER refuse");
  // Both names stand for the same source, and the count is 1 and not 2: its chat is imported once.
  EXPECT_EQ(ok("import_threads", R"({"kinds":["gemini","antigravity"]})"), Json(1));
  // The conversation is still found, but it is no longer new, which is how the page knows it was
  // imported.
  EXPECT_EQ(json::write(ok("scan_imports", R"({"kind":"antigravity"})")),
            R"({"kind":"antigravity","found":1,"new":0,"subagents":0})");
}

// The workspace file commands on a real project folder.
TEST_F(WithEngine, FileCommandsReadAndDescribeAProjectsFilesWithTheEnginesSentences) {
  quorbelin::system::testing::TempDir folder;
  // Resolved first, because the expected sentences below contain full paths and the engine answers
  // with resolved ones.
  const fs::path root = fs::canonical(folder.path());
  std::string id = ok("add_project", fmt::format(R"({{"path":"{}"}})", root.string()))["id"];
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(root / name, std::ios::binary) << bytes;
  };
  write("notes.txt", "hello\n");
  // Three MiB, clearly above the limit of 2 MB that the refusal names.
  write("big.txt", std::string(3 * 1024 * 1024, 'a'));
  // The length of 16 is given because the bytes contain zeros, at which a string made from the
  // bare literal would end.
  write("logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  fs::create_directory(root / "src");
  auto in = [&](std::string_view rest) { return fmt::format(R"({{"projectId":"{}",{}}})", id, rest); };

  EXPECT_EQ(ok("read_file", in(R"("path":"notes.txt")")), "hello\n");
  EXPECT_EQ(refused("read_file", in(R"("path":"big.txt")")), "File is larger than 2 MB");
  EXPECT_EQ(refused("read_file", in(R"("path":"logo.png")")), "Binary file");
  EXPECT_EQ(refused("read_file", in(R"("path":"src")")), "src is not a file");
  // Only the first ten characters are compared, which is just the path as it was sent. The rest of
  // the sentence is left open.
  EXPECT_EQ(refused("read_file", in(R"("path":"../outside")")).substr(0, 10), "../outside");
  EXPECT_EQ(refused("open_file", in(R"("path":"../")")), "Path is outside the project");
  // One set of arguments for all five commands: some read `path` and some `paths`, and a key that
  // a command does not read does no harm.
  for (std::string name : {"read_file", "open_file", "open_in_editor", "missing_files", "file_media"}) {
    EXPECT_EQ(refused(name, R"({"projectId":"nope","path":"x","paths":[]})"), "unknown project nope") << name;
  }

  // The answer keeps the order and the duplicates of the question, so a path asked about twice is
  // reported twice.
  EXPECT_EQ(ok("missing_files", in(R"("paths":["notes.txt","gone.txt","gone.txt"])")),
            Json::parse(R"(["gone.txt","gone.txt"])"));
  Json paths = Json::array();
  // Sixty paths are sent and fifty entries come back: the command answers for no more than fifty
  // in one call.
  for (int i = 0; i < 60; ++i) paths.push_back(fmt::format("file{}.rs", i));
  EXPECT_EQ(ok("file_media", in(R"("paths":)" + paths.dump())).size(), 50u);

  // An empty path, a missing one and a plain file all answer false without an error; only the
  // existing folder answers true.
  for (auto [path, folder_or_not] : {std::pair{std::string(""), false}, {(root / "gone").string(), false},
                                     {(root / "notes.txt").string(), false}, {(root / "src").string(), true}}) {
    EXPECT_EQ(ok("is_folder", Json{{"path", path}}.dump()), folder_or_not) << path;
  }
  // Without a project the path is taken as it stands. With one, as in the next call, it is taken
  // relative to the project's folder, and the sentence names the full path.
  EXPECT_EQ(refused("reveal_file", R"({"path":"/no/such/file"})"), "/no/such/file no longer exists");
  EXPECT_EQ(refused("reveal_file", in(R"("path":"gone.txt")")), (root / "gone.txt").string() + " no longer exists");
}

TEST_F(WithEngine, OpenUrlRefusesEverySchemeButWebAndMailAndStartsNothing) {
  // Covers other schemes, a colon with no scheme before it, a bare host name and an empty text.
  // None is completed to a web address; all get the same refusal.
  for (std::string url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.org", ":nothing", "example.org", ""}) {
    EXPECT_EQ(refused("open_url", Json{{"url", url}}.dump()), "Quorbelin only opens web and mail links") << url;
  }
}

}  // namespace
}  // namespace quorbelin::desktop::commands

namespace quorbelin::desktop::commands {
namespace {

// The agent commands with the person's programs, editor and agent files on a host of the test's own.
struct AgentCommands : WithEngine {
  provider::testing::FakeHost host;
  // Built from the host's folder, so it has to stay declared after `host`.
  fs::path edited = host.dir / "edited";
  void SetUp() override {
    WithEngine::SetUp();
    // The engine gathers its start-up facts, agent versions among them, on a thread of its own; wait
    // for them here, or a late gathering runs the fake programs below and adds to what they record.
    logging::system::report();
    // The fake editor writes its arguments as one line for each start, so the number of lines is
    // the number of starts.
    host.program(host.search / "idea", "echo \"$@\" >> '" + edited.string() + "'");
  }
  // The lines the fake editor was started with, once it has written `count` of them.
  std::vector<std::string> editor_calls(size_t count) {
    // The editor runs as a process of its own and may write after the command has answered, hence
    // the polling.
    std::vector<std::string> lines;
    EXPECT_TRUE(quorbelin::testing::eventually([&] {
      // The whole file is read anew on every poll, so lines kept from the poll before would be
      // counted twice.
      lines.clear();
      std::istringstream in(quorbelin::system::testing::read_file(edited));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      // More lines than asked for also end the wait and are returned. The callers compare the
      // complete list, so an editor start too many is noticed.
      return lines.size() >= count;
    })) << "the editor wrote " << lines.size() << " of " << count << " lines";
    return lines;
  }
};

TEST_F(AgentCommands, DetectingAMissingProgramAnswersNotInstalledAndInstallingApiIsRefused) {
  // A missing program is an ordinary answer with its fields filled in, not a refusal, because the
  // page lists such agents too.
  EXPECT_EQ(ok("detect_agent", R"({"kind":"codex"})"),
            Json::parse(R"({"kind":"codex","installed":false,"version":null,"signedIn":false,"detail":"Not installed"})"));
  EXPECT_EQ(refused("install_cli", R"({"kind":"api"})"), "API providers have no CLI to install");
}

TEST_F(AgentCommands, UsageIsReadThroughTheCacheAndOnlyWithARefreshFlag) {
  quorbelin::system::testing::SavedEnv saved{"CODEX_HOME"};
  fs::path session = host.dir / "codex/sessions/2026/12/16/s.jsonl";
  fs::create_directories(session.parent_path());
  ::setenv("CODEX_HOME", (host.dir / "codex").c_str(), 1);
  // Writes the session file from which Codex's usage is read, with the given percentage as the
  // only thing that varies.
  auto report = [&](int percent) {
    quorbelin::system::testing::write_file(
        session, fmt::format(R"({{"timestamp":"2026-12-16T10:00:00Z","payload":{{"rate_limits":{{"primary":)"
                             R"({{"used_percent":{},"window_minutes":10080}}}}}}}})",
                             percent) + "\n");
  };
  auto used = [&](const Json& answer) { return answer.at("windows").at(0).at("usedPercent").get<int>(); };
  // The file changes before each call, so the number answered tells when it was read. Had the
  // refused call read and kept the 10, the next one would show it and not 20; the third still
  // shows 20 although the file says 30.
  report(10);
  EXPECT_EQ(refused("get_usage", R"({"kind":"codex"})"),
            "invalid args `refresh` for command `get_usage`: command get_usage missing required key refresh");
  report(20);
  EXPECT_EQ(used(ok("get_usage", R"({"kind":"codex","refresh":true})")), 20) << "the refused call read nothing";
  report(30);
  EXPECT_EQ(used(ok("get_usage", R"({"kind":"codex","refresh":true})")), 20) << "a refresh within 60 s reads nothing";
  // An agent without plan limits answers normally and gives the reason in the `error` field, so
  // the page can show it in place of the numbers.
  EXPECT_EQ(ok("get_usage", R"({"kind":"opencode","refresh":false})"),
            Json::parse(R"({"kind":"opencode","plan":null,"windows":[],"error":"OpenCode has no plan limits to show",)"
                        R"("updatedAt":null,"retryAt":null})"));
}

TEST_F(AgentCommands, ClaudeInfoAndDiagnosticCommandsRunTheProgram) {
  quorbelin::system::testing::SavedEnv saved{"CLAUDE_CONFIG_DIR"};
  ::unsetenv("CLAUDE_CONFIG_DIR");
  // Checked before the fake program is put in place below, while the host has no such program.
  EXPECT_EQ(refused("claude_info"), "Claude Code is not installed");
  EXPECT_EQ(refused("claude_command", R"({"kind":"mcp"})"), "Claude Code is not installed");
  fs::path ran = host.dir / "ran";
  // Notes its arguments on every start, then prints a version for --version and echoes the
  // arguments for the rest. The notes later prove which starts took place.
  host.program(host.search / "claude",
               "echo \"$@\" >> '" + ran.string() + "'\n[ \"$1\" = --version ] && echo '2.1.346 (Claude Code)' || echo \"out $*\"");
  EXPECT_EQ(ok("claude_info"), Json::parse(fmt::format(R"x({{"path":"{}","version":"2.1.346 (Claude Code)","features":[],"models":[]}})x",
                                                       (host.search / "claude").string())));
  // The page sends a short name and the engine turns it into the program's arguments: `plugins`
  // becomes `plugin list`.
  EXPECT_EQ(ok("claude_command", R"({"kind":"plugins"})"), Json("out plugin list\n"));
  EXPECT_EQ(ok("claude_command", R"({"kind":"doctor"})"), Json("out doctor\n"));
  // Close to the valid `plugins`, and refused all the same: names must match exactly, so the page
  // can't pass arguments of its own to the program.
  EXPECT_EQ(refused("claude_command", R"({"kind":"plugin"})"), "There is no Claude command named plugin");
  EXPECT_EQ(refused("claude_command", R"({"kind":""})"), "There is no Claude command named ");
  // Three starts in all: the information asks only for the version, and each of the two valid
  // commands runs once.
  EXPECT_EQ(quorbelin::system::testing::read_file(ran), "--version\nplugin list\ndoctor\n") << "a refused name runs nothing";
}

TEST_F(AgentCommands, CodexInfoAndDiagnosticCommandsRunTheProgram) {
  EXPECT_EQ(refused("codex_info"), "The Codex CLI is not installed");
  EXPECT_EQ(refused("codex_command", R"({"kind":"mcp"})"), "The Codex CLI is not installed");
  fs::path ran = host.dir / "ran";
  // Answers each question as the Codex program would. The version has a second line that must be
  // dropped, a feature's stage contains a blank and so can't be split at every blank, and the
  // model is marked as hidden, which becomes `listed: false`.
  host.program(host.search / "codex", "echo \"$@\" >> '" + ran.string() + R"('
case "$1" in
  --version) printf 'codex-cli 0.171.0\nsecond line\n' ;;
  features) printf 'apps   under development   false\nshell_tool  stable  true\n' ;;
  debug) echo '{"models":[{"slug":"gpt-9","display_name":"GPT 9","visibility":"hide"}]}' ;;
  *) echo "out $*" ;;
esac)");
  EXPECT_EQ(ok("codex_info"), Json::parse(fmt::format(R"x({{"path":"{}","version":"codex-cli 0.171.0",
      "features":[{{"name":"apps","stage":"under development","enabled":false}},{{"name":"shell_tool","stage":"stable","enabled":true}}],
      "models":[{{"slug":"gpt-9","displayName":"GPT 9","contextWindow":null,"efforts":[],"speedTiers":[],"multiAgent":null,"listed":false}}]}})x",
                                                      (host.search / "codex").string())));
  EXPECT_EQ(ok("codex_command", R"({"kind":"mcp"})"), Json("out mcp list\n"));
  EXPECT_EQ(refused("codex_command", R"({"kind":"Doctor"})"), "There is no Codex command named Doctor");
  EXPECT_EQ(quorbelin::system::testing::read_file(ran), "--version\nfeatures list\ndebug models\nmcp list\n")
      << "the information runs version, features and models in that order; a refused name runs nothing";
}

TEST_F(AgentCommands, CreatedAgentsOpenInTheEditorAndReachOnlyTheLatestWatcher) {
  // The text `__CHANNEL__:1` names the page's channel with the number 1. What is sent to a channel
  // shows up in the outbox as a call of `q.c` with that number first.
  Json first = ok("watch_agents", R"({"onChange":"__CHANNEL__:1"})");
  fs::path dir = first["dir"].get<std::string>();
  EXPECT_EQ(first["agents"], Json::array());
  // The second watch takes the place of the first, so from here on only channel 2 may hear of
  // changes.
  EXPECT_EQ(ok("watch_agents", R"({"onChange":"__CHANNEL__:2"})")["dir"], dir.string());

  EXPECT_EQ(ok("create_agent", R"({"name":"reviewer"})"), Json(nullptr));
  // Creating the agent also opens its new file in the editor, which is why the command itself
  // answers nothing.
  EXPECT_THAT(editor_calls(1), ElementsAre((dir / "reviewer.md").string()));
  EXPECT_EQ(refused("create_agent", R"({"name":"reviewer"})"), "There is already an agent named reviewer");
  EXPECT_EQ(refused("create_agent", R"({"name":"1st"})"), "Use letters and digits joined by - or _, starting with a letter");
  // The name was refused before anything was written.
  EXPECT_FALSE(fs::exists(dir / "1st.md"));

  std::string sent;
  EXPECT_TRUE(quorbelin::testing::eventually([&] {
    sent += router.services.outbox->take();
    return sent.find("reviewer") != std::string::npos;
  })) << "the agents watcher never told the page of reviewer.md";
  EXPECT_THAT(sent, ::testing::HasSubstr("q.c(2,0,{\"dir\":"));
  EXPECT_THAT(sent, ::testing::HasSubstr(R"("name":"reviewer")"));
  // Searched in all that was gathered since the agent was created, so a message to the replaced
  // channel would be found even if it came first.
  EXPECT_THAT(sent, ::testing::Not(::testing::HasSubstr("q.c(1,")));
}

TEST_F(AgentCommands, OnlyAListedAgentFileIsOpened) {
  quorbelin::system::testing::TempDir project;
  quorbelin::system::testing::write_file(project / ".quorbelin/agents/local.md", "Local.");
  std::string id = ok("add_project", fmt::format(R"({{"path":"{}"}})", project.path().string()))["id"];
  auto listed = ok("list_agents", fmt::format(R"({{"projectId":"{}"}})", id));
  ASSERT_EQ(listed.size(), 1u);
  std::string path = listed[0]["path"];
  // A project that does not exist gives an empty list here, where most project commands would
  // refuse.
  EXPECT_EQ(ok("list_agents", R"({"projectId":"nope"})"), Json::array());
  EXPECT_EQ(ok("list_agents"), Json::array());

  // Returns the answer itself and not through ok() or refused(), since both outcomes are compared
  // below. Without a project id the key is left out.
  auto open = [&](const std::string& p, std::optional<std::string> project_id) {
    Json args{{"path", p}};
    if (project_id) args["projectId"] = *project_id;
    return router.call("open_agent", json::write(args)).value();
  };
  const Answer not_an_agent = std::unexpected(std::string("That is not an agent"));
  EXPECT_EQ(open(path, std::nullopt), not_an_agent) << "a project agent needs its project";
  fs::path p(path);
  // The first three spell the listed file's own path differently and are refused as well. The path
  // must equal a listed one character by character, so the page has to send back just what it was
  // given.
  for (const std::string& variant : {path + "/", (p.parent_path() / "." / p.filename()).string(),
                                     p.parent_path().string() + "//" + p.filename().string(), std::string("/etc/passwd")})
    EXPECT_EQ(open(variant, id), not_an_agent) << variant;
  EXPECT_EQ(open(path, id), Answer(Json(nullptr)));
  // The complete list of starts has one entry, so none of the refused paths was opened before it.
  EXPECT_THAT(editor_calls(1), ElementsAre(path));
}

// The agent programs' MCP servers through the router: two groups even with nothing configured, and
// only the MCP files opened.
TEST_F(AgentCommands, AgentProgramsMcpServersAreListedAndOnlyMcpFilesOpened) {
  quorbelin::system::testing::SavedEnv saved{"CLAUDE_CONFIG_DIR", "CODEX_HOME"};
  quorbelin::system::testing::TempDir homes;
  ::setenv("CLAUDE_CONFIG_DIR", (homes / "claude").c_str(), 1);
  ::setenv("CODEX_HOME", (homes / "codex").c_str(), 1);
  Json groups = ok("list_cli_mcp_servers");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["agent"], "claude");
  EXPECT_EQ(groups[1]["agent"], "codex");
  EXPECT_EQ(groups[0]["servers"], Json::array());
  // The path follows CODEX_HOME, which shows that the listing reads the environment set above and
  // not the home folder of the person running the test.
  EXPECT_EQ(groups[1]["file"], (homes / "codex" / "config.toml").string());
  // A key that no server has is accepted when refreshing, as there is nothing to do, but refused
  // when enabling, as the next line shows.
  EXPECT_EQ(ok("refresh_cli_mcp_server", R"({"key":"0123456789abcdef"})"), nullptr);
  EXPECT_EQ(refused("enable_cli_mcp_server", R"({"key":"0123456789abcdef"})"), "That server is no longer in the CLI's config");

  fs::path mcp = provider::mcp::config::dir();
  // The wrong kind of file in the right folder, a file elsewhere and a system file.
  for (fs::path refused_path : {mcp / "notes.txt", homes / "main.cpp", fs::path("/etc/passwd")})
    EXPECT_EQ(refused("open_mcp_config", json::write(Json{{"path", refused_path.string()}})), "That is not an MCP config file");
  // Nothing has written docs.json here, and it is accepted: the decision rests on the file's place
  // and name, not on its being there.
  EXPECT_EQ(ok("open_mcp_config", json::write(Json{{"path", (mcp / "docs.json").string()}})), nullptr);
  EXPECT_THAT(editor_calls(1), ElementsAre((mcp / "docs.json").string()));
}

// The skills view with the fake editor and file manager, the engine's clock in the test's hand.
struct SkillCommands : AgentCommands {
  // Time stands still until a test advances it, so the waiting period of the watcher can be
  // checked to the millisecond without sleeping.
  clock::testing::Manual time;
  fs::path folder;
  fs::path opened = host.dir / "opened";
  void SetUp() override {
    AgentCommands::SetUp();
    host.program(host.search / "xdg-open", "echo \"$1\" >> '" + opened.string() + "'");
    // Asked from the command, so the tests write their skills where the engine looks for them.
    folder = ok("list_skills")["dir"].get<std::string>();
  }
  // The "skills-watch" threads of this process: the agent library's and the page's.
  static size_t watch_threads() {
    size_t count = 0;
    // Linux gives each thread of the process a folder here, with its name and a line break in
    // `comm`. Each match counts as one.
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
      count += quorbelin::system::testing::read_file(task.path() / "comm") == "skills-watch\n";
    return count;
  }
  // Waits until the page's watcher has taken every change so far and waits on the clock again.
  bool caught_up(size_t sleepers) {
    // Without a watcher this is false at once. Otherwise both conditions are needed: the changes
    // are taken, and the watcher sleeps on the clock again, so that the next advance reaches it.
    auto watcher = EngineAccess::skills_watcher(*engine.server);
    return watcher && quorbelin::testing::eventually([&] { return watcher->idle() && time.sleepers() >= sleepers; },
                                                     quorbelin::testing::kStuck, std::chrono::milliseconds(1));
  }
};

TEST_F(SkillCommands, OnlyTheLatestWatchHearsOfASettledBurstOfChanges) {
  using namespace std::chrono_literals;
  quorbelin::system::testing::write_file(folder / "deploy/SKILL.md", "---\nname: deploy\n---\n");
  EXPECT_EQ(ok("watch_skills", R"({"onChange":"__CHANNEL__:1"})")["skills"][0]["name"], "deploy");
  Json second = ok("watch_skills", R"({"onChange":"__CHANNEL__:2"})");
  EXPECT_EQ(second["dir"], folder.string());
  EXPECT_EQ(second, ok("list_skills"));
  // Two threads are left: the agent library's and that of the second watch. A third would mean
  // that the replaced watch is still running.
  EXPECT_TRUE(quorbelin::testing::eventually([] { return watch_threads() == 2; })) << "the first watch's thread ended";
  // Time may only be advanced once somebody sleeps on the clock, or the step would pass before the
  // watcher starts to wait.
  ASSERT_TRUE(time.wait_for_sleepers(1));
  size_t sleepers = time.sleepers();

  // Five writes, 20 ms apart, so the last one falls 80 ms after the first. Each must have been
  // taken up before the clock moves, or it would count from a later time.
  for (int i = 0; i < 5; ++i) {
    if (i > 0) time.advance(20ms);
    quorbelin::system::testing::write_file(folder / fmt::format("deploy/file{}.md", i), "x");
    ASSERT_TRUE(caught_up(sleepers)) << "write " << i;
  }
  // 199 ms after the last write, and 279 ms after the first, there must still be nothing. The
  // period of 200 ms therefore starts anew with every change, and one more millisecond completes
  // it.
  time.advance(199ms);
  EXPECT_EQ(router.services.outbox->take(), "") << "nothing before the burst settled";
  time.advance(1ms);
  std::string sent = router.services.outbox->take();
  EXPECT_THAT(sent, ::testing::HasSubstr("q.c(2,0,{\"dir\":"));
  // The first and the last occurrence are the same, so there is just one message for the whole
  // burst. That there is one at all was checked by the line before.
  EXPECT_EQ(sent.find("q.c("), sent.rfind("q.c(")) << "one message: " << sent;
  EXPECT_THAT(sent, ::testing::HasSubstr(R"("name":"deploy")"));

  EXPECT_EQ(ok("unwatch_skills"), Json(nullptr));
  // Ending a watch that has already ended is no error, so the page need not keep track of it.
  EXPECT_EQ(ok("unwatch_skills"), Json(nullptr));
  EXPECT_TRUE(quorbelin::testing::eventually([] { return watch_threads() == 1; }));
  // A change after the end of the watch. Even an hour later nothing may reach the page.
  quorbelin::system::testing::write_file(folder / "deploy/late.md", "x");
  time.advance(1h);
  EXPECT_EQ(router.services.outbox->take(), "");
}

TEST_F(SkillCommands, AMissingFolderIsListedEmptyButCannotBeWatched) {
  // Beside the real skills folder and never made, so its parent exists and only the last part of
  // the path is missing.
  fs::path missing = folder.parent_path() / "no-skills-here";
  ASSERT_TRUE(EngineAccess::store(*engine.server).update_settings([&](settings::Settings& s) { s.skills_dir = missing.string(); }));
  EXPECT_EQ(refused("watch_skills", R"({"onChange":"__CHANNEL__:1"})"),
            "Could not watch " + missing.string() + ": No such file or directory (os error 2)");
  // The failed start leaves nothing behind that a later watch would first have to replace.
  EXPECT_EQ(EngineAccess::skills_watcher(*engine.server), nullptr);
  EXPECT_EQ(ok("list_skills"), Json({{"dir", missing.string()}, {"skills", Json::array()}}));

  // Opening the folder makes it first.
  EXPECT_EQ(ok("open_skills_folder"), Json(nullptr));
  EXPECT_TRUE(fs::is_directory(missing));
  // The file manager is started as a program of its own, so its note may appear after the command
  // has answered.
  EXPECT_TRUE(quorbelin::testing::eventually([&] { return fs::exists(opened); }));
  EXPECT_EQ(quorbelin::system::testing::read_file(opened), missing.string() + "\n");
}

TEST_F(SkillCommands, OnlyAListedSkillFileIsOpenedAlsoWhenTurnedOff) {
  quorbelin::system::testing::write_file(folder / "deploy/SKILL.md", "---\nname: deploy\n---\n");
  // The skill is turned off in the settings, yet it stays in the list, marked as not enabled, and
  // can therefore still be opened.
  ASSERT_TRUE(EngineAccess::store(*engine.server).update_settings([&](settings::Settings& s) { s.disabled_skills = {"deploy"}; }));
  Json listed = ok("list_skills")["skills"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["enabled"], false);
  std::string path = listed[0]["path"];
  // The skill's folder, its file with a slash behind it and an unrelated file: only the exact path
  // from the list counts.
  for (const std::string& other : {(folder / "deploy").string(), path + "/", std::string("/etc/passwd")})
    EXPECT_EQ(refused("open_skill", Json{{"path", other}}.dump()), "That is not a skill") << other;
  EXPECT_EQ(ok("open_skill", Json{{"path", path}}.dump()), Json(nullptr));
  EXPECT_THAT(editor_calls(1), ElementsAre(path));
}

TEST_F(WithEngine, ApprovalAndSecretAnswersReachTheEngine) {
  std::string id = ok("create_thread", R"({"request":{"agent":"claude","accessMode":"supervised","planMode":false}})")["id"];
  threads::messages::Message reply;
  reply.id = "r1";
  reply.role = threads::messages::Role::Assistant;
  // The reply has to be started first, because the three approval cards published next are
  // attached to it by its id.
  ASSERT_TRUE(engine.server->publish(id, orchestration::output::events::MessageStarted{reply}));
  for (const char* card : {"c1", "c2", "c3"})
    ASSERT_TRUE(engine.server->publish(
        id, orchestration::output::events::ApprovalRequested{"r1", threads::messages::Approval{.id = card, .title = "Run"}}));
  // Finds a card in the stored chat. A card that is not there comes back as an empty one, so
  // comparisons with a set status or rule fail instead of crashing.
  auto approval = [&](std::string_view card) {
    auto stored = engine.server->thread(id);
    if (stored)
      for (const auto& m : stored->messages)
        for (const auto& a : m->approvals)
          if (a.id == card) return a;
    return threads::messages::Approval{};
  };
  // Ends right behind the colon, so each call adds the card's id and the rest of the object.
  std::string prefix = fmt::format(R"({{"threadId":"{}","approvalId":)", id);
  // Without "answers" exactly as with an empty map.
  EXPECT_EQ(ok("respond_approval", prefix + R"("c1","allow":true})"), Json(nullptr));
  EXPECT_EQ(ok("respond_approval", prefix + R"("c2","allow":true,"answers":{}})"), Json(nullptr));
  // The two cards are compared with each other: leaving out the answers and sending an empty map
  // must store the same thing.
  EXPECT_EQ(approval("c1").status, approval("c2").status);
  EXPECT_EQ(approval("c1").answers, approval("c2").answers);
  // The answer now says no where the first said yes, and it is refused: a card can be answered
  // only once.
  EXPECT_EQ(refused("respond_approval", prefix + R"("c1","allow":false})"), "This request was already answered");
  // A cited rule is recorded on the card, and no rule is added to the settings.
  auto rules_before = engine.server->settings().permissions;
  EXPECT_EQ(ok("respond_approval", prefix + R"("c3","allow":false,"rule":{"scope":{"type":"chats"},"ruleId":"r7"}})"),
            Json(nullptr));
  EXPECT_EQ(approval("c3").status, threads::messages::ApprovalStatus::Denied);
  ASSERT_TRUE(approval("c3").rule);
  EXPECT_EQ(approval("c3").rule->rule_id, "r7");
  // The permissions were copied before the answer, so any rule added by it would show as a
  // difference.
  EXPECT_EQ(engine.server->settings().permissions, rules_before);

  // A secret request waiting for the person: an empty secret is refused and it still waits; null
  // declines it.
  auto waiting = engine.server->secret_requests().add("s1", id);
  std::string secret = fmt::format(R"({{"threadId":"{}","approvalId":"s1")", id);
  // An empty text is told apart from null: it counts as a mistake and leaves the request open, as
  // the following answer proves.
  EXPECT_EQ(refused("answer_secret", secret + R"(,"secret":""})"), "Enter the secret first");
  EXPECT_EQ(ok("answer_secret", secret + R"(,"secret":null})"), Json(nullptr));
  auto got = waiting.recv_for(quorbelin::testing::kStuck);
  ASSERT_TRUE(got);
  // The outer optional says that an answer came at all, the inner one holds the secret. Declined
  // means an answer without a secret.
  EXPECT_EQ(*got, std::nullopt) << "declined";
  EXPECT_EQ(refused("answer_secret", secret + R"(,"secret":"x"})"), "This request is no longer waiting for an answer");
}

TEST_F(WithEngine, TurnAndQueueCommandsAnswerTheEnginesSentences) {
  std::string id = ok("create_thread", R"({"request":{"agent":"claude","accessMode":"supervised","planMode":false}})")["id"];
  auto stored_messages = [&] { return engine.server->thread(id)->messages.size(); };
  // `attachments` is put in as raw JSON, so it has to be an array in text form, while `text` gets
  // its quotes here and must need no escaping.
  auto send = [&](std::string_view text, std::string_view attachments, bool queue) {
    return fmt::format(R"({{"threadId":"{}","text":"{}","attachments":{},"queue":{}}})", id, text, attachments, queue);
  };
  auto& runner = quorbelin::testing::EngineAccess::runner(*engine.server);
  // Refused before storing: a turn still starting, an image over 5 MB.
  {
    // As long as this claim is held the chat counts as starting a turn. The end of the block gives
    // it back, and the next send gets further.
    auto starting = orchestration::Starting::claim(runner, id);
    ASSERT_TRUE(starting);
    EXPECT_EQ(refused("send_message", send("hi", "[]", false)),
              "This chat is still starting its turn; send again in a moment");
  }
  quorbelin::system::testing::TempDir dir;
  // One byte above the limit: 5 * 1024 * 1024 + 1 = 5,242,881.
  quorbelin::system::testing::write_file(dir / "big.png", std::string(5 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(refused("send_message",
                    send("look", fmt::format(R"([{{"kind":"image","path":"{}","name":"big.png"}}])", (dir / "big.png").string()),
                         false)),
            "big.png is larger than 5 MB");
  // Neither refused message was stored, so the page can keep the text and send it again without a
  // duplicate.
  EXPECT_EQ(stored_messages(), 0u);

  // Behind a running reply one message waits; a second is refused and not kept.
  orchestration::testing::FakeAgent busy(orchestration::testing::script::kNeverReads);
  // An agent that never reads its input keeps its turn running until it is cancelled, so
  // everything sent meanwhile has to queue.
  ASSERT_TRUE(busy.enter(runner, id, provider::types::AgentKind::Claude));
  Json waiting = ok("send_message", send("later", "[]", true));
  EXPECT_EQ(waiting["text"], "later");
  EXPECT_EQ(waiting["queued"], false) << "the answer is the message as built, the stored copy waits";
  EXPECT_EQ(refused("send_message", send("and later", "[]", true)),
            "Only one message can be queued at a time. Edit or remove the queued message first.");
  // Only the first message is there: the refused second one left no trace.
  EXPECT_EQ(stored_messages(), 1u);
  std::string thread = fmt::format(R"("threadId":"{}")", id);
  EXPECT_EQ(ok("edit_queued", "{" + thread + fmt::format(R"(,"messageId":"{}","text":"much later","attachments":[]}})",
                                                          std::string(waiting["id"]))),
            Json(nullptr));
  // Read from the engine, to show that the edit changed the waiting message in place and kept its
  // id.
  EXPECT_EQ(engine.server->thread(id)->messages.back()->text, "much later");
  EXPECT_EQ(refused("resume_queued", "{" + thread + "}"), "This turn is already running");
  EXPECT_EQ(refused("stop_goal", "{" + thread + "}"), "Stop the running turn before clearing the goal");
  EXPECT_EQ(refused("steer_queued", "{" + thread + R"(,"messageId":"nope"})"), "Message not found");
  // Removing is forgiving where steering is not: the message may have left the queue already, and
  // then nothing is left to do.
  EXPECT_EQ(ok("remove_queued", "{" + thread + R"(,"messageId":"nope"})"), Json(nullptr)) << "an unknown id is no error";
  EXPECT_EQ(ok("remove_queued", "{" + thread + fmt::format(R"(,"messageId":"{}"}})", std::string(waiting["id"]))),
            Json(nullptr));
  EXPECT_EQ(stored_messages(), 0u);
  EXPECT_EQ(refused("stop_subagent", "{" + thread + R"(,"toolId":"t1"})"), "This subagent can't be stopped");
  runner.cancel(id);
  // Waits for the turn's real end. The commands below describe a chat at rest and would otherwise
  // race with the cancelling.
  ASSERT_TRUE(busy.ended());
  EXPECT_EQ(ok("cancel_turn", "{" + thread + "}"), Json(nullptr)) << "no turn to stop";
  EXPECT_EQ(ok("stop_goal", "{" + thread + "}"), Json(nullptr)) << "no goal to stop";
  // The same call was refused above because a turn was running; now it gets as far as the queue
  // and finds it empty.
  EXPECT_EQ(refused("resume_queued", "{" + thread + "}"), "There are no queued messages to resume");
}

TEST_F(WithEngine, DroppedPathsBecomeAttachmentsAndOnlyExistingFilesArePreviewed) {
  quorbelin::system::testing::TempDir dir;
  fs::create_directories(dir / "src");
  // The content is no real JPEG and the extension is in capitals, and the file still counts as an
  // image: the extension decides, in either case.
  quorbelin::system::testing::write_file(dir / "SHOT.JPG", "jpeg");
  quorbelin::system::testing::write_file(dir / "notes.txt", "text");
  auto attach = [&](const fs::path& p) { return json::write(Json{{"path", p.string()}}); };
  struct Case {
    fs::path path;
    const char* kind;
    std::string name;
  };
  // The root folder is the edge case: its path has no last part to use as a name, so the path
  // itself becomes the name.
  for (const Case& c : {Case{dir / "src", "folder", "src"}, Case{dir / "SHOT.JPG", "image", "SHOT.JPG"},
                        Case{dir / "notes.txt", "file", "notes.txt"}, Case{"/", "folder", "/"}}) {
    Json a = ok("attachment_for_path", attach(c.path));
    EXPECT_EQ(a["kind"], c.kind) << c.path;
    EXPECT_EQ(a["name"], c.name) << c.path;
    EXPECT_EQ(a["path"], c.path.string());
  }
  // What follows the path is the system's reason, which is left open here.
  EXPECT_THAT(refused("attachment_for_path", attach(dir / "gone.png")),
              ::testing::StartsWith((dir / "gone.png").string() + ": "));

  std::string notes = (dir / "notes.txt").string();
  EXPECT_EQ(ok("allow_preview", attach(notes)), Json(nullptr));
  // Asked of the same preview scope that was given to the services, so this is what the command
  // itself changed.
  EXPECT_TRUE(router.previews.allowed(notes));
  fs::create_symlink(dir / "SHOT.JPG", dir / "link.jpg");
  EXPECT_EQ(ok("allow_preview", attach(dir / "link.jpg")), Json(nullptr)) << "a link to a file is followed";
  // The file was allowed before and is gone now; allowing is checked against the disk on every
  // call.
  fs::remove(dir / "notes.txt");
  EXPECT_EQ(refused("allow_preview", attach(notes)), notes + " is no longer there");
  EXPECT_EQ(refused("allow_preview", attach(dir / "src")), (dir / "src").string() + " is no longer there");
  // The refusal must not have widened the scope on its way out.
  EXPECT_FALSE(router.previews.allowed((dir / "src").string()));
}

TEST_F(WithEngine, ModelListsBeginWithTheAgentsDefault) {
  for (const char* kind : {"claude", "codex", "gemini", "opencode", "api"}) {
    Json models = ok("list_models", fmt::format(R"({{"kind":"{}"}})", kind));
    // Stops the test on an empty list, as the first entry is read next.
    ASSERT_TRUE(models.is_array() && !models.empty()) << kind;
    EXPECT_EQ(models[0]["label"], "Default") << kind;
    // The first entry has no id, which leaves the choice of the model to the agent.
    EXPECT_TRUE(models[0]["id"].is_null()) << kind;
  }
  EXPECT_EQ(ok("list_models", R"({"kind":"api"})").size(), 1u) << "no provider is configured";
  EXPECT_THAT(refused("list_models", R"({"kind":"vim"})"), ::testing::HasSubstr("unknown variant `vim`"));
}

// The built-in agent's providers through the router: what the page sends, what it gets back (never
// a key or a header value), and the pickers and agent list that follow them.
// No desktop secret store within reach, so keys go to the private file. The variable is set before
// the engine starts: its start-up threads read the environment, which setenv may move under them.
struct NoSecretStore {
  NoSecretStore() { ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1); }
};
// As with the opener above, the base that changes the environment is built before the engine.
struct WithEngineAndNoSecretStore : NoSecretStore, WithEngine {};

// The person's MCP servers through the router: files named after the servers, secret values kept
// out of them, and the sentences the settings pane shows.
TEST_F(WithEngineAndNoSecretStore, McpServersAreSavedRenamedRestartedAndRemoved) {
  namespace mcp = provider::mcp::config;
  EXPECT_EQ(ok("list_mcp_servers"), Json::array());
  EXPECT_EQ(ok("mcp_tool_budget"), ok("mcp_tool_budget"));
  EXPECT_GT(ok("mcp_tool_budget").get<int>(), 0);
  // The name comes with blanks around it, and the token is a value the page must never get back.
  EXPECT_EQ(ok("save_mcp_server", R"({"name":" docs ","previous":null,
    "server":{"command":"npx","args":["-y","docs"],"env":{"TOKEN":"tok-secret"},"url":null,"disabled":true}})"),
            nullptr);
  Json listed = ok("list_mcp_servers");
  // The value of TOKEN is blank in the answer, while the identity equals one computed with the
  // real token. So the identity stands for the whole configuration without showing the secret.
  EXPECT_EQ(json::write(listed),
            R"([{"name":"docs","command":"npx","args":["-y","docs"],"env":{"TOKEN":""},"disabled":true,"status":"off",)"
            R"("tools":[],"error":null,"identity":")" + mcp::identity({.command = "npx", .args = {"-y", "docs"},
                                                                      .env = {{"TOKEN", "tok-secret"}}}) +
                R"(","file":")" + mcp::file("docs").string() + R"("}])");
  // Compared byte by byte: the person may read and edit this file, and it names the variable but
  // not its value.
  EXPECT_EQ(quorbelin::system::testing::read_file(mcp::file("docs")),
            "{\n  \"command\": \"npx\",\n  \"args\": [\n    \"-y\",\n    \"docs\"\n  ],\n  \"env\": {\n"
            "    \"TOKEN\": \"\"\n  },\n  \"disabled\": true\n}");
  // Without `previous` this is a new server, so a name already in use is refused instead of
  // replacing the other one.
  EXPECT_EQ(refused("save_mcp_server", R"({"name":"docs","server":{"url":"https://x"}})"),
            "There is already a server named docs");
  EXPECT_EQ(refused("save_mcp_server", R"({"name":"a/b","server":{"url":"https://x"}})"),
            "The name cannot start with a dot or have any of / \\ : * ? \" < > |");
  EXPECT_EQ(refused("save_mcp_server", R"({"name":"  ","server":{"url":"https://x"}})"), "Give the server a name");
  // A rename: `previous` names the old server. The blank TOKEN is what the page was shown and
  // means that the stored value stays.
  EXPECT_EQ(ok("save_mcp_server", R"({"name":"notes","previous":"docs","server":{"command":"npx","env":{"TOKEN":""}}})"),
            nullptr);
  EXPECT_FALSE(std::filesystem::exists(mcp::file("docs")));
  // The secret has moved to the new name with its value intact, although the page sent only a
  // blank.
  EXPECT_EQ(provider::api::config::read_secret("mcp/notes"), R"({"env":{"TOKEN":"tok-secret"},"headers":{}})");
  // An unknown server is accepted here, and so is the second removal below; both leave nothing to
  // do.
  EXPECT_EQ(ok("restart_mcp_server", R"({"name":"never-saved"})"), nullptr);
  EXPECT_EQ(ok("remove_mcp_server", R"({"name":"notes"})"), nullptr);
  EXPECT_EQ(ok("remove_mcp_server", R"({"name":"notes"})"), nullptr);
  EXPECT_EQ(provider::api::config::read_secret("mcp/notes"), std::nullopt);
  // A name becomes part of a file's path, so it is checked on removal too and can't lead out of
  // the folder.
  EXPECT_THAT(refused("remove_mcp_server", R"({"name":"../../x"})"), ::testing::HasSubstr("cannot start with a dot"));
}

TEST_F(WithEngineAndNoSecretStore, ApiProvidersAreSavedListedAndRemovedWithoutTheirSecretsReachingThePage) {
  EXPECT_EQ(ok("list_api_providers"), Json::array());
  EXPECT_EQ(ok("list_models", R"({"kind":"api"})").size(), 1u);
  EXPECT_EQ(ok("detect_agent", R"({"kind":"api"})")["detail"], "Add a provider in Settings → API Providers");

  // Asks for the keychain, which can't be reached here. The answer says "file", so the page learns
  // where the key really went.
  const char* acme = R"({"provider":{"id":"","name":"Acme","baseUrl":"https://acme.example/v1",
    "models":[{"id":"big","name":null}],"headers":[{"name":"X-Team","value":"team-secret"}],"keyStore":"keychain"},
    "key":{"action":"set","key":"key-secret"}})";
  Json first = ok("save_api_provider", acme);
  // The same new provider again. The id is made from the name, and as `acme` is taken the second
  // becomes `acme-2` and does not overwrite the first.
  Json second = ok("save_api_provider", acme);
  EXPECT_EQ(first["id"], "acme");
  EXPECT_EQ(second["id"], "acme-2");
  EXPECT_EQ(first["keyStore"], "file");
  EXPECT_EQ(first["hasKey"], true);
  EXPECT_EQ(first["headers"], Json::parse(R"([{"name":"X-Team","value":""}])"));
  // Both saves and the list are searched as text, so a secret is found in whatever field it might
  // appear.
  for (const Json& answer : {first, second, ok("list_api_providers")}) {
    std::string text = json::write(answer);
    EXPECT_EQ(text.find("key-secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("team-secret"), std::string::npos) << text;
  }

  // Sent back as listed: the key ("set" of blanks) and the header value stay.
  Json back = ok("list_api_providers")[0];
  // This field is only part of answers, so it is taken out before the record is sent back for
  // saving.
  back.erase("hasKey");
  Json kept = ok("save_api_provider", json::write(Json{{"provider", back}, {"key", {{"action", "set"}, {"key", "  "}}}}));
  EXPECT_EQ(kept["keyStore"], "file");
  // Both secrets are read from where they are kept: the blank key and the blank header value left
  // them as they were.
  EXPECT_EQ(provider::api::config::read_secret("acme"), "key-secret");
  EXPECT_EQ(provider::api::config::read_secret("acme:headers"), R"(["team-secret"])");
  Json cleared = ok("save_api_provider", json::write(Json{{"provider", back}, {"key", {{"action", "clear"}}}}));
  EXPECT_EQ(cleared["keyStore"], nullptr);
  // Clearing removes the key and with it the note of where it is kept, but not the provider.
  EXPECT_EQ(cleared["hasKey"], false);

  EXPECT_EQ(ok("detect_agent", R"({"kind":"api"})")["detail"], "2 providers");
  Json models = ok("list_models", R"({"kind":"api"})");
  // The default and one model for each of the two providers.
  ASSERT_EQ(models.size(), 3u);
  // The entry without an id names the model it stands for, written as the provider's id, a slash
  // and the model's id.
  EXPECT_EQ(models[0]["defaultModel"], "acme/big");
  EXPECT_EQ(models[1]["id"], "acme/big");
  EXPECT_EQ(ok("remove_api_provider", R"({"id":"acme-2"})"), nullptr);
  EXPECT_EQ(ok("remove_api_provider", R"({"id":"never-saved"})"), nullptr);
  // The remaining provider has no key since it was cleared, and the agent still counts as
  // installed and signed in: having a provider is enough.
  Json status = ok("detect_agent", R"({"kind":"api"})");
  EXPECT_EQ(status["detail"], "1 provider");
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["signedIn"], true);

  EXPECT_EQ(refused("save_api_provider", R"({"provider":{"id":"","name":"A","baseUrl":"https://a"},"key":{"action":"Keep"}})"),
            "invalid args `key` for command `save_api_provider`: unknown variant `Keep`, expected one of `keep`, `set`, "
            "`clear`");
  // Both the name and the URL are bad, and the name is reported, as it is checked first.
  EXPECT_EQ(refused("save_api_provider", R"({"provider":{"id":"","name":" ","baseUrl":"x"},"key":{"action":"keep"}})"),
            "Give the provider a name");
  EXPECT_EQ(refused("fetch_api_models", R"({"query":{"baseUrl":"ftp://127.0.0.1/v1","providerId":"acme"}})"),
            "The base URL must start with http:// or https://");
  EXPECT_THAT(refused("fetch_api_models", R"({"query":{}})"), ::testing::HasSubstr("missing field `baseUrl`"));
}

// The clipboard tests need an X server of their own: each runs again under `xvfb-run -a`, where the
// marker below is set, and passes when that run passes.
constexpr const char* kOnTestDisplay = "QUORBELIN_TEST_ON_XVFB";

// Returns true when the test has been run as a copy and the caller must return, and false inside
// the copy, which then does the real work.
bool run_on_test_display() {
  // Also what keeps the copy from starting a further copy of itself.
  if (std::getenv(kOnTestDisplay) != nullptr) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The first display number lies between 200 and 899: a process with the id 12345 starts its
  // search at 200 + 445 = 645.
  quorbelin::system::process::Command rerun("xvfb-run");
  // `-a` takes the first free display from `-n` on; two test processes starting at the same number
  // at the same moment can both take it, so each starts its search at a number of its own.
  // An X server resets when its last client leaves, and for that moment refuses new ones: the
  // clipboard reads and xclip come and go one after another, so it never resets here.
  rerun.append({"-a", "-n", std::to_string(200 + ::getpid() % 700), "-s", "-screen 0 1280x1024x24 -noreset",
                fs::read_symlink("/proc/self/exe").string(),
                fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name())});
  // Without the Wayland variable the copy can only use the X server it was given and does not
  // touch the clipboard of the person's own session.
  rerun.set_env(kOnTestDisplay, "1").remove_env("WAYLAND_DISPLAY");
  // The copy's own waits end a stuck run first; this limit only catches a copy that hangs outright,
  // and still ends before CTest's 300 s.
  auto out = quorbelin::system::process::run(rerun, {.timeout = std::chrono::seconds(240)});
  if (!out) {
    ADD_FAILURE() << "xvfb-run did not start: " << out.error().message;
  } else {
    EXPECT_FALSE(out->timed_out) << "the copy on the test display was still running after 240 s";
    EXPECT_TRUE(out->status.success()) << out->out_text() << out->err_text();
    // A filter that matches nothing, or a test that skips itself, also ends with success. Only
    // this line proves that the one test ran and passed.
    EXPECT_THAT(out->out_text(), ::testing::HasSubstr("[  PASSED  ] 1 test")) << out->out_text();
  }
  // True even when the copy failed. The failure is recorded already, and going on here would use
  // the wrong display.
  return true;
}

// A program that owns the X11 clipboard with one type until it is dropped.
struct ClipboardOwner {
  quorbelin::system::process::Child child;
  ClipboardOwner(const std::string& type, const fs::path& content) {
    quorbelin::system::process::Command xclip("xclip");
    // With -quiet xclip stays in the foreground, so the child held here is the very process that
    // owns the clipboard, and ending it gives the clipboard up.
    xclip.append({"-quiet", "-selection", "clipboard", "-t", type, "-i", content.string()});
    // Its complaints, should it end early, go to the test's output.
    xclip.streams(quorbelin::system::process::Stdio::Null, quorbelin::system::process::Stdio::Null,
                  quorbelin::system::process::Stdio::Inherit);
    // Used for the first start and for each later one, so a start that fails is reported in the
    // same way.
    auto start = [&] {
      auto started = quorbelin::system::process::spawn(xclip);
      if (!started) ADD_FAILURE() << "xclip did not start: " << started.error().message;
      else child = std::move(*started);
      return started.has_value();
    };
    if (!start()) return;
    // xclip owns the selection once it answers a request for its types; on a loaded machine its start
    // alone can take seconds. One that ended without owning it (it could not reach the display) is
    // started again.
    std::string last;
    int starts = 1;
    // Becomes true as well when a restart fails, since that failure has been recorded and further
    // waiting would bring nothing.
    bool owned = quorbelin::testing::eventually(
        [&] {
          if (child.try_wait()) {
            if (!start()) return true;
            ++starts;
          }
          // The owner is asked which types it offers, as any other program would ask. Only a
          // listing with the wanted type shows that it has the clipboard.
          quorbelin::system::process::Command ask("xclip");
          ask.append({"-o", "-selection", "clipboard", "-t", "TARGETS"});
          auto asked = quorbelin::system::process::run(ask, {.timeout = std::chrono::seconds(30)});
          // Keeps the latest outcome for the message at the end, which would otherwise say only
          // that the time ran out.
          if (!asked) last = asked.error().message;
          else last = fmt::format("exit {} out {:?} err {:?}", asked->status.code().value_or(-1), asked->out, asked->err);
          return asked && asked->status.success() && asked->out.find(type) != std::string::npos;
        },
        quorbelin::testing::kStuck, std::chrono::milliseconds(20));
    if (!owned)
      ADD_FAILURE() << "xclip never offered " << type << " on the clipboard within "
                    << quorbelin::testing::kStuck.count() << " s and " << starts << " starts; the last ask: " << last;
  }
  ~ClipboardOwner() {
    // Ended and then waited for, so no finished process is left over and the next owner starts
    // with a free clipboard.
    child.kill();
    child.wait();
  }
};

fs::path write_noise_png(const fs::path& path, int width, int height) {
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 4);
  // A fixed seed gives the same picture on every run. Noise hardly compresses, so the file is
  // about as large as its pixels: 800 * 600 * 4 = 1,920,000 bytes.
  std::mt19937 random(7);
  for (auto& p : pixels) p = static_cast<unsigned char>(random());
  EXPECT_NE(stbi_write_png(path.c_str(), width, height, 4, pixels.data(), width * 4), 0);
  return path;
}

TEST_F(WithEngine, FilesAndAPictureComeOffARealX11Clipboard) {
  // Looked for before the copy is started, so that a machine without xclip skips the test and does
  // not report a failed copy.
  if (quorbelin::system::process::run(quorbelin::system::process::Command("xclip").arg("-version")).value_or(
          quorbelin::system::process::Output{}).status.code() != 0)
    GTEST_SKIP() << "xclip is not installed (package xclip)";
  if (run_on_test_display()) return;

  auto pasted_files = [&] {
    std::error_code error;
    auto dir = EngineAccess::pasted_dir(*engine.server);
    // The folder is made only when something is pasted, so a missing one counts as no files.
    return fs::exists(dir, error) ? std::distance(fs::directory_iterator(dir), fs::directory_iterator{}) : 0;
  };
  // Nothing copied yet.
  EXPECT_EQ(ok("clipboard_files"), Json::array());
  EXPECT_EQ(ok("paste_clipboard_image"), Json(nullptr));

  quorbelin::system::testing::TempDir dir;
  {
    quorbelin::system::testing::write_file(dir / "words.txt", "only text");
    // Owns the clipboard to the end of this block. Each of the cases has a block of its own, so
    // the contents never overlap.
    ClipboardOwner text("UTF8_STRING", dir / "words.txt");
    EXPECT_EQ(ok("paste_clipboard_image"), Json(nullptr));
    EXPECT_EQ(ok("clipboard_files"), Json::array());
    EXPECT_EQ(pasted_files(), 0) << "text alone writes no picture";
  }
  {
    // Four kinds of line: a comment, a path with an escaped blank, a file address that names
    // localhost and a web address. Only the second and third are files, and the blank is decoded.
    quorbelin::system::testing::write_file(dir / "list", "# copied\r\nfile:///tmp/a%20b.txt\r\nfile://localhost/tmp/c.txt\r\n"
                                                         "https://example.com/d.txt\r\n");
    ClipboardOwner list("text/uri-list", dir / "list");
    EXPECT_EQ(ok("clipboard_files"), Json({"/tmp/a b.txt", "/tmp/c.txt"}));
  }
  // About 1.9 MB of PNG: more than one request carries, so it arrives in increments.
  for (auto [width, height] : {std::pair{3, 2}, std::pair{800, 600}}) {
    ClipboardOwner picture("image/png", write_noise_png(dir / "shot.png", width, height));
    // The small picture fits into a single transfer and the large one does not, so both ways of
    // receiving are used.
    Json attachment = ok("paste_clipboard_image");
    ASSERT_TRUE(attachment.is_object()) << width;
    EXPECT_EQ(attachment["kind"], "image");
    EXPECT_EQ(attachment["name"], "Pasted image.png");
    std::string path = attachment["path"];
    int w = 0, h = 0, channels = 0;
    // Read from the saved file and compared with the size that was drawn, which a picture cut
    // short in its header or mixed up with the other would fail.
    ASSERT_EQ(stbi_info(path.c_str(), &w, &h, &channels), 1) << "the saved file is a picture";
    EXPECT_EQ(std::pair(w, h), std::pair(width, height));
  }
}

// The person's check run from the page to the reply: a project whose tests run with node's own test
// runner, one of which fails.
TEST(RouterChecks, RunChecksRecordsRunningThenTheFailedTestByName) {
  if (!system::environment::find_program("node")) GTEST_SKIP() << "node is not installed, so npm test cannot run";
  // Shared with the engine's callback, which may still be called from other threads while the test
  // reads.
  auto records = std::make_shared<checks::testing::RecordedChecks>();
  quorbelin::testing::TestEngine engine([records](const AgentEventEnvelope& e) { records->add(e); });
  Router router;
  router.state.manage(engine.server);
  system::testing::TempDir project, home;
  system::testing::SavedEnv saved({"HOME"});
  ::setenv("HOME", home.path().c_str(), 1);  // npm's cache and logs
  system::testing::write_file(project / "package.json", R"({"name":"fixture","scripts":{"test":"node --test"}})");
  fs::create_directory(project / "test");
  // Two tests, of which the second fails: 3 - 1 is 2 and not 1. So a right result names one
  // failure out of two.
  system::testing::write_file(project / "test" / "math.test.js",
                              "const test = require('node:test');\n"
                              "const assert = require('node:assert');\n"
                              "test('adds numbers', () => assert.strictEqual(1 + 1, 2));\n"
                              "test('subtracts numbers', () => assert.strictEqual(3 - 1, 1));\n");

  // Like ok() of the fixture, which this test can't use because its engine needs an observer for
  // the events.
  auto answer = [&](std::string name, const Json& args) {
    auto a = router.call(std::move(name), json::write(args));
    EXPECT_TRUE(a && a->has_value()) << (a && !a->has_value() ? a->error() : "");
    return a && a->has_value() ? **a : Json();
  };
  std::string project_id = answer("add_project", {{"path", project.path().string()}})["id"];
  std::string thread_id =
      answer("create_thread", {{"request", {{"agent", "claude"}, {"projectId", project_id}, {"accessMode", "auto"}, {"planMode", false}}}})["id"];
  std::string reply = uuid::v4();
  // The checks are recorded on a reply, so one is put into the store without running an agent.
  ASSERT_TRUE(EngineAccess::store(*engine.server).update_thread(thread_id, [&](threads::types::Thread& t) {
    threads::messages::Message m;
    m.id = reply;
    m.role = threads::messages::Role::Assistant;
    t.messages.emplace_back(std::move(m));
  }));

  // Answers at once with null. The course of the checks arrives as events, first that they run and
  // then how they ended.
  EXPECT_EQ(answer("run_checks", {{"threadId", thread_id}, {"messageId", reply}}), Json(nullptr));
  auto list = records->wait(2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].message_id, reply);
  EXPECT_EQ(list[0].checks.status, threads::messages::CheckStatus::Running);
  // Nobody named this command: it follows from the test script in the project's package.json.
  EXPECT_EQ(list[0].checks.command, "npm test");
  const auto& done = list[1].checks;
  EXPECT_EQ(done.status, threads::messages::CheckStatus::Failed) << done.output.value_or("");
  EXPECT_EQ(done.tests, 2u);
  ASSERT_FALSE(done.failures.empty());
  EXPECT_EQ(done.failures[0].name, "subtracts numbers");
  EXPECT_FALSE(done.enabled);
}

// Computer use waits for its setting, read anew on every call; a malformed action is refused by its
// reading first. With the setting on, a click reaches a window and a screenshot is a real PNG.
TEST_F(WithEngine, ComputerCommandsActOnlyWhileTheSettingIsOn) {
  std::string why;
  // An X server for this test alone, so that the click lands on no real desktop. Where none can be
  // started the test is skipped with the reason.
  auto x = computer::testing::XServer::start({}, why);
  if (!x) GTEST_SKIP() << why;
  // With this variable set, a Wayland session could be chosen over the test's X server.
  unsetenv("WAYLAND_DISPLAY");
  auto window = computer::testing::Recorder::open(x->display());
  ASSERT_TRUE(window);
  // Changes the one setting in the complete record, as the page does, and takes effect without a
  // restart because the setting is read on each call.
  auto save_computer_use = [&](bool on) {
    Json settings = ok("get_settings");
    settings["computerUse"] = on;
    EXPECT_EQ(ok("save_settings", json::write(Json{{"settings", settings}})), Json(nullptr));
  };
  const std::string click = R"({"action":{"kind":"click","x":10,"y":20}})";
  const std::string off = "Computer use is off in Settings → Permissions";
  save_computer_use(false);
  EXPECT_EQ(refused("computer_action", click), off);
  EXPECT_EQ(refused("computer_screenshot"), off);
  // The setting is still off, yet the missing field is reported: the argument is read before the
  // setting is looked at.
  EXPECT_EQ(refused("computer_action", R"({"action":{"kind":"move","x":5}})"),
            "invalid args `action` for command `computer_action`: missing field `y`");
  // Waits until the server has handled what was sent and then finds no event; the pointer has not
  // moved either.
  EXPECT_TRUE(window->settle().empty());
  EXPECT_NE(window->pointer(), (std::pair<int16_t, int16_t>{10, 20}));

  save_computer_use(true);
  EXPECT_EQ(ok("computer_action", click), Json(nullptr));
  auto events = window->settle();
  // One click is two events, the press and the release of the button.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, XCB_BUTTON_PRESS);
  EXPECT_EQ(events[0].detail, 1);
  EXPECT_EQ(std::pair(events[0].x, events[0].y), (std::pair<int16_t, int16_t>{10, 20}));
  // The sentence shows the name as it was understood, without the blanks and in lower case, so the
  // spelling was not the reason for the refusal.
  EXPECT_EQ(refused("computer_action", R"({"action":{"kind":"click","x":1,"y":2,"button":" Back "}})"),
            "Unknown mouse button: back");

  Json shot = ok("computer_screenshot");
  std::string url = shot["dataUrl"];
  ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
  // The prefix `data:image/png;base64,` has 22 characters; what follows is the picture.
  auto png = base64::decode(std::string_view(url).substr(22));
  ASSERT_TRUE(png);
  int width = 0, height = 0, channels = 0;
  ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(png->data()), int(png->size()), &width, &height,
                                    &channels));
  EXPECT_EQ(Json(width), shot["width"]);
  EXPECT_EQ(Json(height), shot["height"]);
  // The picture is as wide as the screen, so nothing was scaled down here and its coordinates are
  // those of the screen.
  EXPECT_EQ(shot["screenWidth"], shot["width"]);
}

}  // namespace
}  // namespace quorbelin::desktop::commands

namespace quorbelin::desktop::commands {
namespace {

// The terminal commands against a real engine and a real bash: frames reach the page's channel as
// compact JSON, in order, and the engine's sentences come back unchanged.
TEST_F(WithEngine, TerminalCommandsOpenShowTypeIntoAndCloseTerminals) {
  quorbelin::system::testing::TempDir dir;
  std::string sent;
  // Gathers what the outbox gives, since taking empties it. The text is searched from the
  // beginning every time, so output that came early is not missed.
  auto sent_has = [&](std::string_view text) {
    return quorbelin::testing::eventually([&] {
      sent += router.services.outbox->take();
      return sent.find(text) != std::string::npos;
    });
  };
  // The shell is looked for before anything is started, so the refused call uses up no number: the
  // next terminal has the id 1.
  EXPECT_EQ(refused("terminal_spawn", R"({"cwd":null,"shell":"nosuchshell","cols":80,"rows":24,"onFrame":"__CHANNEL__:1"})"),
            "nosuchshell is not installed");
  Json made = ok("terminal_spawn", fmt::format(R"({{"cwd":"{}","shell":"/bin/bash","cols":80,"rows":24,"onFrame":"__CHANNEL__:1"}})",
                                               dir.path().string()));
  EXPECT_EQ(made["attachment"], 1);
  EXPECT_EQ(made["info"], Json::parse(fmt::format(R"({{"id":1,"name":"bash","cwd":"{}","running":true,"exitCode":null}})",
                                                  dir.path().string())));
  // Nothing has been printed yet when the command answers. The prompt arrives afterwards as an
  // output frame on the channel.
  EXPECT_EQ(made["screen"], "");
  ASSERT_TRUE(sent_has(R"(q.c(1,0,{"type":"output","data":)")) << sent;

  Json second = ok("terminal_attach", R"({"id":1,"onFrame":"__CHANNEL__:2"})");
  EXPECT_EQ(second["attachment"], 2);
  // The view that attached last does the typing, so the first one is refused although it is still
  // attached.
  EXPECT_EQ(refused("terminal_write", R"({"id":1,"attachment":1,"data":"x"})"), "Another window types into this terminal");
  // The sum is written out so that the terminal's echo of the typed line does not contain 42. Only
  // bash's own output does.
  EXPECT_EQ(ok("terminal_write", R"({"id":1,"attachment":2,"data":"echo $((40+2))\r"})"), Json(nullptr));
  ASSERT_TRUE(sent_has("42")) << "both views get the output";
  // Sizes no window can have are accepted without an error, and the terminal goes on working, as
  // the later commands show.
  EXPECT_EQ(ok("terminal_resize", R"({"id":1,"attachment":2,"cols":0,"rows":1000})"), Json(nullptr));
  // One set of arguments for three commands; each reads the keys it needs and finds no terminal
  // with this id.
  for (const char* command : {"terminal_write", "terminal_resize", "terminal_attach"})
    EXPECT_EQ(refused(command, R"({"id":99,"attachment":1,"data":"x","cols":1,"rows":1,"onFrame":"__CHANNEL__:3"})"),
              "The terminal has closed")
        << command;
  // Detaching and closing are accepted for an unknown terminal: what they ask for is already so,
  // and a page may send them late.
  EXPECT_EQ(ok("terminal_detach", R"({"id":99,"attachment":1})"), Json(nullptr));
  EXPECT_EQ(ok("terminal_close", R"({"id":99})"), Json(nullptr));
  EXPECT_EQ(ok("terminal_detach", R"({"id":1,"attachment":2})"), Json(nullptr));
  EXPECT_EQ(ok("terminal_write", R"({"id":1,"attachment":1,"data":"exit 0\r"})"), Json(nullptr))
      << "the older view types again";
  ASSERT_TRUE(sent_has(R"({"type":"exit","code":0})")) << sent;
  // A terminal whose shell has ended stays in the list with its exit code until it is closed.
  EXPECT_EQ(ok("terminal_list")[0]["running"], false);
  EXPECT_EQ(ok("terminal_list")[0]["exitCode"], 0);
  EXPECT_EQ(ok("terminal_close", R"({"id":1})"), Json(nullptr));
  EXPECT_EQ(ok("terminal_list"), Json::array());
  // Which shells are found depends on the machine, so only the form of the answer is checked.
  EXPECT_TRUE(ok("terminal_shells").is_array());
}

}  // namespace
}  // namespace quorbelin::desktop::commands
