// Titles: the plain title, the tidying of a model's answer, and the three ways of asking a model,
// each against a real child program or a real loopback HTTP service.
#include "threads/titles/titles.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "logging/test_support.h"
#include "provider/agent_paths/agent_paths.h"
#include "provider/api/config.h"

namespace quorbelin::threads::title {
namespace {

namespace stdfs = std::filesystem;
using logging::testing::Capture;
using logging::testing::mode_of;
using logging::testing::read_file;
using logging::testing::TempDir;
using logging::testing::write_file;

// The table follows title_from line by line. In the "```ts" row the fence is skipped, "---" is
// only remembered as a fallback, "!!!" has no letter or digit, and the code line wins.
// "/goalkeeper" shows that the command must be a whole word.
TEST(PlainTitle, TakesTheFirstLineThatSaysSomething) {
  struct Case {
    std::string_view text, title;
  } cases[] = {
      {"Fix the login redirect.\nIt loops forever", "Fix the login redirect."},
      {"\n  \n   Trimmed line  \nnext", "Trimmed line"},
      {"```ts\n---\n!!!\nconst a = 1;\n```", "const a = 1;"},
      {"```\n...\n```", "..."},
      {"/goal   Ship the importer  ", "Ship the importer"},
      {"/goal", "/goal"},
      {"/goalkeeper stats", "/goalkeeper stats"},
      {"/review the diff\nplease", "/review the diff"},
      {"", ""},
      {"```\n```", ""},
      {"Ünïcödé wörds — ok", "Ünïcödé wörds — ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_from(c.text), c.title) << c.text;
  std::string long_line(200, 'x');
  EXPECT_EQ(title_from(long_line), std::string(60, 'x'));
  // Characters, not bytes: 70 two-byte letters give 60 letters.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "é";
  // size() counts bytes: 60 letters of two bytes make 120. A cut at 60 bytes would leave 30
  // letters and a size of 60.
  EXPECT_EQ(title_from(wide).size(), 120u);
}

TEST(PlainTitle, LeadingAttachmentReferencesAreDropped) {
  // Knows one name only. "@src/main.rs" is dropped for its characters, "@notes" through this test,
  // and "@someone" stays because neither applies. In the last row the reference isn't leading, so
  // only the white space before the text goes.
  auto names_attachment = [](std::string_view word) { return word == "notes"; };
  struct Case {
    std::string_view text, rest;
  } cases[] = {
      {"![shot](</tmp/a b.png>) ![x](<y>)  Why is this red?", "Why is this red?"},
      {"@src/main.rs @notes explain", "explain"},
      {"@readme.md", ""},
      {"@someone please look", "@someone please look"},
      {"![broken](no-angle) text", "![broken](no-angle) text"},
      {"  plain text @a.b", "plain text @a.b"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_leading_attachments(c.text, names_attachment), c.rest) << c.text;
}

// Pins the order of the steps in clean. In the second row the stop stands outside the quotes, so
// the closing quote survives. The third strips two kinds of quotes in turn. The last has text, but
// not on its first line, and gives none.
TEST(Clean, TidiesAModelsAnswer) {
  struct Case {
    std::string_view raw;
    std::optional<std::string> title;
  } cases[] = {
      {"\"Fix   login   redirect.\"", "Fix login redirect"},
      {"\"Fix login redirect\".", "Fix login redirect\""},
      {"`'Title'`\r\nsecond line", "Title"},
      {"  Ends with dots...  ", "Ends with dots"},
      {"\"\"", std::nullopt},
      {"...", std::nullopt},
      {"\nonly on the second line", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.raw), c.title) << c.raw;
  EXPECT_EQ(clean(std::string(130, 'a'))->size(), 120u);
}

// ---- the CLIs ------------------------------------------------------------------------------

// Fake agent programs at the configured agent paths. Each records its arguments (NUL-separated) and working
// folder into the test's folder, then does what the test asked.
class FakeAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scripts and the work folders are kept apart, so that a test can check that tmp_ is empty
    // after a run.
    bin_ = dir_.path() / "bin";
    tmp_ = dir_.path() / "tmp";
    stdfs::create_directories(bin_);
    stdfs::create_directories(tmp_);
    setenv("QUORBELIN_LOGIN_ENV", "1", 1);
    // The agent programs the settings name: found through the configured paths, never the PATH.
    provider::set_agent_paths({{AgentKind::Claude, (bin_ / "claude").native()},
                               {AgentKind::Codex, (bin_ / "codex").native()}});
    // temp_directory_path reads TMPDIR on POSIX systems, so the work folders of title runs land in
    // tmp_.
    setenv("TMPDIR", tmp_.c_str(), 1);
    logging::set_sink(capture_);
  }
  // Takes the sink off again, so that later tests don't log into this fixture's capture.
  void TearDown() override { logging::set_sink(nullptr); }

  void agent(std::string_view name, std::string_view body) {
    auto path = bin_ / name;
    // The records are written before the body runs, so they exist even if the body fails or exits
    // at once. NUL separates the arguments because a prompt holds line breaks. The body comes in
    // as a format argument, so the braces of its JSON are not read as placeholders.
    write_file(path, fmt::format("#!/bin/sh\nprintf '%s\\0' \"$@\" > '{0}/{1}.args'\npwd > '{0}/{1}.cwd'\n"
                                 "stat -c %a . > '{0}/{1}.mode'\n{2}\n",
                                 dir_.path().native(), name, body));
    ::chmod(path.c_str(), 0755);
  }
  std::vector<std::string> args_of(std::string_view name) {
    std::string raw = read_file(dir_.path() / (std::string(name) + ".args"));
    std::vector<std::string> out;
    // Relies on the NUL that printf writes after every argument, the last included. Empty
    // arguments are kept: "a", NUL, NUL gives "a" and "".
    for (size_t i = 0; i < raw.size();) {
      size_t end = raw.find('\0', i);
      out.push_back(raw.substr(i, end - i));
      i = end + 1;
    }
    return out;
  }
  // The script writes this file first, so its presence means the program was started. It stays for
  // the rest of the test, so a check that nothing ran must come before the first run.
  bool ran(std::string_view name) { return stdfs::exists(dir_.path() / (std::string(name) + ".args")); }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    // Looks only at warnings of the title code, so records from other parts of the server don't
    // disturb the comparison.
    for (auto& r : capture_->taken())
      if (r.level == logging::LogLevel::Warning && r.target == LOG_TARGET) out.push_back(r.text);
    return out;
  }

  TempDir dir_;
  stdfs::path bin_, tmp_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
};

// One line of 42 characters, under the limit of 60, so its plain title is the message itself and a
// test can tell the fallback by comparing with it.
constexpr std::string_view kMessage = "The login page redirects to itself forever";

TEST(TitleRun, StoresANonEmptyTitleAndTellsOnlyWhenItWasStored) {
  struct Case {
    std::string text;
    bool store_accepts;
    // stored lists every title offered to the store, refused ones too; that is why the second row
    // has one there and none in emitted.
    std::vector<std::string> stored, emitted;
  };
  const Case cases[] = {
      {"plain words", true, {"plain words"}, {"plain words"}},
      {"plain words", false, {"plain words"}, {}},  // renamed meanwhile, or the engine is gone
      {"", true, {}, {}},                          // an empty title would hide the thread's name
  };
  for (const Case& c : cases) {
    std::vector<std::string> stored, emitted;
    RunSteps steps{[&](const std::string& title) {
                     stored.push_back(title);
                     return c.store_accepts;
                   },
                   [&](const std::string& title) { emitted.push_back(title); }};
    // Generation is off, so the title is the plain one and no program is needed. run works on the
    // calling thread, so both lists are complete when it returns.
    run({c.text, AgentKind::Claude, std::nullopt, false}, steps);
    EXPECT_EQ(stored, c.stored) << c.text;
    EXPECT_EQ(emitted, c.emitted) << c.text;
  }
}

TEST_F(FakeAgents, ClaudeIsAskedWithTheFixedArgumentsInAPrivateFolder) {
  // The title arrives with quotes and a full stop inside the JSON text, so the expected result
  // also shows that the answer went through clean.
  agent("claude", R"(echo '{"type":"result","structured_output":{"title":"\"Login redirect loop.\""}}')");
  EXPECT_EQ(make_title({std::string(kMessage), AgentKind::Claude, "opus", true}), "Login redirect loop");

  std::vector<std::string> args = args_of("claude");
  // Shows that the arguments reach the program whole and in order. It compares with the function
  // under test, so the checks of single flags below are what pin the values.
  EXPECT_EQ(args, claude_args(cli_prompt(kMessage)));
  auto after = [&](std::string_view flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    // The marker stands in for a flag that is missing or has nothing after it, so the comparison
    // fails instead of reading past the end.
    return it != args.end() && it + 1 != args.end() ? *(it + 1) : std::string("(absent)");
  };
  EXPECT_EQ(after("-p"), cli_prompt(kMessage));
  EXPECT_EQ(after("--json-schema"), SCHEMA);
  EXPECT_EQ(after("--model"), "haiku") << "the small model, whatever the thread's";
  EXPECT_EQ(after("--tools"), "");
  EXPECT_EQ(after("--permission-mode"), "dontAsk");
  // The instructions are written out here from the middle to their end, so a change to that part
  // of PROMPT fails this test until the text is changed here too.
  EXPECT_TRUE(cli_prompt(kMessage).ends_with("reduce the request to:\n- Subject: What system, feature, or problem is "
                                             "this really about?\n- Outcome: What does the user ultimately want to "
                                             "understand or change?\n- Incidental instructions: What only describes "
                                             "how the agent should do the work?\n\nTitle the subject and outcome. "
                                             "Discard incidental instructions.\n\nEditorial rules:\n- 3-8 words, fewer "
                                             "than 40 characters.\n- Use a compact noun phrase or clear action "
                                             "phrase.\n- When the message is mostly code, logs, or an error, name what "
                                             "the code does or what is failing.\n- Capture the umbrella goal when the "
                                             "request lists several symptoms or steps.\n- Models, subagents, tools, and "
                                             "output formats do not belong in the title unless they are themselves the "
                                             "topic.\n- Do not claim the work is complete.\n- Do not copy and truncate "
                                             "the user's message.\n- Avoid quotes, labels, filler, and trailing "
                                             "punctuation.\n\nUser message:\nThe login page redirects to itself "
                                             "forever"));
  // Pins the schema's length, since the comparison above uses SCHEMA itself and would not notice
  // an edit.
  EXPECT_EQ(SCHEMA.size(), 108u);
  // The working folder was private, fresh, and is gone afterwards.
  std::string cwd = read_file(dir_.path() / "claude.cwd");
  EXPECT_TRUE(cwd.starts_with(tmp_.native() + "/quorbelin-title-")) << cwd;
  // The script took the mode while it ran; the folder itself is gone by now and could not be
  // asked.
  EXPECT_EQ(read_file(dir_.path() / "claude.mode"), "700\n");
  EXPECT_TRUE(stdfs::is_empty(tmp_));
}

TEST_F(FakeAgents, CodexGetsItsSchemaAndAnswerFilesAndTheModel) {
  // The script steps through its arguments and remembers the value behind each of the two file
  // flags. It copies the schema out because the work folder is removed before the test can look,
  // and writes the title to the answer file, where from_codex reads it.
  agent("codex", R"(
    while [ $# -gt 1 ]; do
      case "$1" in --output-last-message) answer="$2";; --output-schema) schema="$2";; esac
      shift
    done
    cp "$schema" ")" + dir_.path().native() + R"(/schema.copy"
    echo '{"title":"Codex names it"}' > "$answer")");
  // Longer than MESSAGE_LIMIT, so the prompt expected below holds only 8000 of the 9000 letters.
  std::string text = std::string(9000, 'y');
  EXPECT_EQ(make_title({text, AgentKind::Codex, "gpt-5", true}), "Codex names it");
  auto args = args_of("codex");
  // Eleven fixed arguments, two for the model and the prompt make 14.
  ASSERT_EQ(args.size(), 14u);
  std::string folder = read_file(dir_.path() / "codex.cwd");
  // pwd ends its output with a line break, which must go before the file paths are built.
  folder.pop_back();
  std::vector<std::string> expected{"exec",
                                    "--ephemeral",
                                    "--skip-git-repo-check",
                                    "--sandbox",
                                    "read-only",
                                    "-c",
                                    R"(model_reasoning_effort="low")",
                                    "--output-schema",
                                    folder + "/schema.json",
                                    "--output-last-message",
                                    folder + "/answer.json",
                                    "-m",
                                    "gpt-5",
                                    cli_prompt(std::string(8000, 'y'))};
  EXPECT_EQ(args, expected);
  EXPECT_EQ(read_file(dir_.path() / "schema.copy"), SCHEMA);
}

// Each row breaks another step: the program's exit, the outer JSON, the type of the title, a title
// that clean empties, and the missing answer file. Only the rows with a failing exit expect a
// warning, and its text is the trimmed error output.
TEST_F(FakeAgents, FailuresFallBackToThePlainTitle) {
  struct Case {
    std::string_view name, body;
    AgentKind kind;
    std::vector<std::string> warnings;
  } cases[] = {
      {"claude", "echo 'not signed in' >&2; exit 1", AgentKind::Claude, {"title generation failed: not signed in"}},
      {"claude", "echo 'not json'", AgentKind::Claude, {}},
      {"claude", R"(echo '{"structured_output":{"title":42}}')", AgentKind::Claude, {}},
      {"claude", R"(echo '{"structured_output":{"title":" . "}}')", AgentKind::Claude, {}},
      {"codex", "echo '  quota  ' >&2; exit 3", AgentKind::Codex, {"title generation failed: quota"}},
      {"codex", "exit 0", AgentKind::Codex, {}},  // no answer.json
  };
  for (const auto& c : cases) {
    agent(c.name, c.body);
    // Cleared for each row, so that a warning from the row before isn't counted again.
    capture_->records.clear();
    EXPECT_EQ(make_title({std::string(kMessage), c.kind, std::nullopt, true}), kMessage) << c.body;
    EXPECT_EQ(warnings(), c.warnings) << c.body;
    // Removing each script leaves no program at either path for the last check.
    stdfs::remove(bin_ / c.name);
  }
  // No program at all: the plain title, silently.
  EXPECT_EQ(make_title({std::string(kMessage), AgentKind::Claude, std::nullopt, true}), kMessage);
  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(stdfs::is_empty(tmp_));
}

TEST_F(FakeAgents, AProgramThatOutlastsTheLimitIsStopped) {
  set_time_limit(std::chrono::milliseconds(300));
  // The first sleep runs in the background and inherits the script's output, so a caller that
  // waited for that output to close would sit out the 30 s even with the shell gone.
  agent("claude", "sleep 30 & sleep 30");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(make_title({std::string(kMessage), AgentKind::Claude, std::nullopt, true}), kMessage);
  // Ten seconds lies far from both the limit of 0.3 s and the 30 s of the sleeps, so a slow
  // machine doesn't fail the test and a run that isn't stopped does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(FakeAgents, NoModelIsAskedForCommandsEmptyTextsOrWhenTitlesAreOff) {
  // The program would answer "Generated", so a run that should not have asked shows in the title
  // as well as in the records.
  agent("claude", R"(echo '{"structured_output":{"title":"Generated"}}')");
  EXPECT_EQ(make_title({"Fix it", AgentKind::Claude, std::nullopt, false}), "Fix it");
  EXPECT_EQ(make_title({"/goal", AgentKind::Claude, std::nullopt, true}), "/goal");
  EXPECT_EQ(make_title({"/review now", AgentKind::Claude, std::nullopt, true}), "/review now");
  EXPECT_EQ(make_title({"  \n ", AgentKind::Claude, std::nullopt, true}), "");
  // Has to come before the last check, which does start the program. There "/goal Ship it" has an
  // objective, so its plain title no longer begins with a slash.
  EXPECT_FALSE(ran("claude"));
  EXPECT_EQ(make_title({"/goal Ship it", AgentKind::Claude, std::nullopt, true}), "Generated");
}

TEST_F(FakeAgents, AntigravityAsksClaudeThenCodex) {
  // At first only Codex has a script, so the try with Claude gives nothing and the second try
  // answers. Once Claude has one too, its answer wins.
  agent("codex", R"(
    while [ $# -gt 1 ]; do [ "$1" = --output-last-message ] && answer="$2"; shift; done
    echo '{"title":"From codex"}' > "$answer")");
  EXPECT_EQ(make_title({std::string(kMessage), AgentKind::Antigravity, "gemini-3", true}), "From codex");
  auto args = args_of("codex");
  EXPECT_EQ(std::count(args.begin(), args.end(), "-m"), 0);  // the thread's model is not Codex's
  agent("claude", R"(echo '{"structured_output":{"title":"From claude"}}')");
  // OpenCode takes the same default branch as Antigravity, so one test covers both agents.
  EXPECT_EQ(make_title({std::string(kMessage), AgentKind::OpenCode, std::nullopt, true}), "From claude");
}

TEST_F(FakeAgents, AFolderThatCannotBeMadeGivesThePlainTitle) {
  agent("claude", R"(echo '{"structured_output":{"title":"Generated"}}')");
  write_file(dir_.path() / "file", "");
  // TMPDIR now names a plain file. temp_directory_path reports an error for that, so no work
  // folder is made and generate returns before it starts a program.
  setenv("TMPDIR", (dir_.path() / "file").c_str(), 1);
  EXPECT_EQ(make_title({std::string(kMessage), AgentKind::Claude, std::nullopt, true}), kMessage);
  EXPECT_FALSE(ran("claude"));
}

// ---- the model service ---------------------------------------------------------------------

class ModelService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler runs on the server's threads, hence the lock around requests_. Tests set status_
    // and reply_ between requests, before the one that is to see them.
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      res.status = status_;
      res.set_content(reply_, "application/json");
    });
    // The system picks a free port, so test runs side by side don't collide. Binding comes before
    // the thread starts because connection() needs the number.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    logging::set_sink(capture_);
  }
  void TearDown() override {
    // listen_after_bind returns only after stop, so a join placed first would wait forever.
    server_.stop();
    thread_.join();
    logging::set_sink(nullptr);
  }
  Json connection() {
    // The extra slashes must be taken off for the request to reach the handler's path. The headers
    // stand out of order, and one value is a number, to take from_service through its sorting and
    // its handling of values that aren't text.
    return Json{{"baseUrl", fmt::format("http://127.0.0.1:{}/v1//", port_)},
                {"apiKey", "sk-test"},
                {"headers", Json{{"X-Zeta", "z"}, {"X-Alpha", "a"}, {"X-Empty", 5}}},
                {"model", "small-model"}};
  }
  // A chat completions reply whose message content is `content`.
  static std::string reply_with(std::string_view content) {
    // The content is written as a JSON string, so an answer that is itself JSON arrives escaped
    // and has to be parsed a second time, as from a real service.
    return json::write(Json{{"choices", Json::array({Json{{"message", Json{{"content", std::string(content)}}}}})}});
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<httplib::Request> requests_;
  int status_ = 200;
  std::string reply_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
};

TEST_F(ModelService, SendsTheChatRequestAndReadsAFencedJsonAnswer) {
  // Takes the longest way through from_service: the fence comes off, the rest parses as JSON, the
  // title is read, and clean removes the full stop.
  reply_ = reply_with("```json\n{\"title\": \"Login redirect loop.\"}\n```");
  EXPECT_EQ(from_service(connection(), kMessage), "Login redirect loop");
  // Stops the test here if no request came, as requests_[0] below would read past the end.
  ASSERT_EQ(requests_.size(), 1u);
  const auto& req = requests_[0];
  EXPECT_EQ(req.get_header_value("Authorization"), "Bearer sk-test");
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(req.get_header_value("X-Alpha"), "a");
  EXPECT_EQ(req.get_header_value("X-Zeta"), "z");
  auto body = json::parse(req.body);
  ASSERT_TRUE(body);
  Json expected{{"model", "small-model"},
                {"messages", Json::array({Json{{"role", "system"}, {"content", std::string(PROMPT)}},
                                          Json{{"role", "user"}, {"content", std::string(kMessage)}}})},
                {"stream", false}};
  EXPECT_EQ(*body, expected);
}

// The first row is no JSON and is used as plain words. The <html> row has a good status but an
// unreadable body, which gives no title and no warning; only the row with status 500 is logged.
TEST_F(ModelService, AnswersThatGiveNoTitle) {
  struct Case {
    int status;
    std::string reply;
    std::optional<std::string> title;
    std::vector<std::string> warnings;
  } cases[] = {
      {200, reply_with("Plain words answer."), "Plain words answer", {}},
      {200, reply_with("```\n\"" + std::string(130, 'w') + "\"\n```"), std::nullopt, {}},  // JSON, but no object
      {200, reply_with("{\"name\":\"x\"}"), std::nullopt, {}},
      {500, "  upstream exploded \n", std::nullopt, {"title generation failed: upstream exploded"}},
      {200, "<html>not json</html>", std::nullopt, {}},
      {200, R"({"choices":[]})", std::nullopt, {}},
      {200, R"({"choices":[{"message":{"content":null}}]})", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    status_ = c.status;
    reply_ = c.reply;
    capture_->records.clear();
    EXPECT_EQ(from_service(connection(), kMessage), c.title) << c.reply;
    std::vector<std::string> seen;
    // Takes records of every level and target, unlike the CLI tests, so any log line at all would
    // fail a row that expects none.
    for (auto& r : capture_->taken()) seen.push_back(r.text);
    EXPECT_EQ(seen, c.warnings) << c.reply;
  }
  // A long plain-text first line is cut to 120 characters.
  reply_ = reply_with(std::string(130, 'w'));
  status_ = 200;
  EXPECT_EQ(from_service(connection(), kMessage), std::string(120, 'w'));
}

TEST_F(ModelService, UnreachableOrSlowServicesGiveNoTitle) {
  Json bad = connection();
  // A base address that isn't text is turned down before a request is made.
  bad["baseUrl"] = 7;
  EXPECT_EQ(from_service(bad, kMessage), std::nullopt);
  // Nothing is expected to listen on this port, so this covers a connection that fails, as opposed
  // to the slow service below.
  bad["baseUrl"] = "http://127.0.0.1:1";
  EXPECT_EQ(from_service(bad, kMessage), std::nullopt);

  set_time_limit(std::chrono::milliseconds(300));
  // The service answers only after the request has given up on it.
  std::promise<void> gave_up;
  // A shared future, because the handler is stored as a copyable function and a plain future can't
  // be copied.
  auto answer = gave_up.get_future().share();
  server_.Post("/slow/chat/completions", [answer](const httplib::Request&, httplib::Response& res) {
    // Bounded, so that the server's thread comes free in the end even if the promise is never
    // kept.
    answer.wait_for(std::chrono::seconds(60));
    res.set_content(reply_with("late"), "application/json");
  });
  Json slow = connection();
  slow["baseUrl"] = fmt::format("http://127.0.0.1:{}/slow", port_);
  EXPECT_EQ(from_service(slow, kMessage), std::nullopt);
  // Lets the waiting handler finish before TearDown stops the server and joins its thread, which
  // would otherwise wait for it.
  gave_up.set_value();
}

TEST_F(ModelService, ApiThreadsAreTitledThroughTheConfiguredProvider) {
  TempDir config;
  // Points the provider settings at a folder of this test's own, which must hold providers.json
  // before the first title is asked for.
  provider::api::config::DIR.set(config.path());
  write_file(config.path() / "providers.json",
             json::write(Json{{"providers", Json::array({Json{{"id", "local"},
                                                              {"name", "Local"},
                                                              {"baseUrl", fmt::format("http://127.0.0.1:{}/v1", port_)},
                                                              {"models", Json::array({Json{{"id", "small"}}})},
                                                              {"headers", Json::array()}}})}}));
  reply_ = reply_with(R"({"title":"Served title"})");
  // The request names no model, and the body checked at the end shows that the provider's one
  // listed model, "small", was used.
  EXPECT_EQ(make_title({std::string(kMessage), AgentKind::Api, std::nullopt, true}), "Served title");
  // No provider in the file goes by "other", so there is no connection and the plain title comes
  // back. The request count of one below shows that the service was not asked again.
  EXPECT_EQ(make_title({std::string(kMessage), AgentKind::Api, "other/model", true}), kMessage);
  ASSERT_EQ(requests_.size(), 1u);
  // The provider in the file has no key, so the request must carry no Authorization header.
  EXPECT_FALSE(requests_[0].has_header("Authorization"));
  EXPECT_EQ((*json::parse(requests_[0].body))["model"], "small");
}

}  // namespace
}  // namespace quorbelin::threads::title
