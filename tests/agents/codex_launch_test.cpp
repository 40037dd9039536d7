// Codex's launch against Codex itself: every request the application writes, checked member by
// member against the protocol the pinned Codex generates; what the pinned Codex tells about itself;
// and the custom-agent overrides with the scripted stand-in named `codex` listing its models.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/agent_run.h"
#include "provider/agent_paths/agent_paths.h"
#include "provider/codex/cli.h"
#include "provider/codex/config.h"
#include "provider/codex/input.h"
#include "provider/testing.h"
#include "system/dirs.h"
#include "system/test_env.h"
#include "system/test_support.h"

namespace quorbelin::agent_testing {
namespace {

namespace stdfs = std::filesystem;
namespace codex = provider::codex;
using provider::spec::TurnSpec;
using threads::messages::Attachment;
using threads::messages::AttachmentKind;
using threads::types::AccessMode;

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in: the
// test itself must end, and `var` must stay declared in the test's scope afterwards. Use it
// directly in a test body. A variable named `codex` does not hide the namespace alias in
// `codex::input`, since the lookup before `::` ignores variables.
#define FIND_OR_SKIP(var)                   \
  auto var = find_program(Program::Codex);  \
  if (!var) GTEST_SKIP() << var.error();

// ---- the protocol the pinned Codex generates ----------------------------------------------------

// A JSON schema file of the protocol, with a check that a value uses only what the schema names:
// every member a property of its object schema, every string one of its enumerated values, every
// required member present.
class Protocol {
 public:
  // Takes over the whole schema document, because the references met during a check are looked up
  // in its "definitions".
  explicit Protocol(Json schema) : root_(std::move(schema)) {}

  // Whether the message (a request with "id" or a notification) is one of the schema's messages.
  std::string check(const Json& message) const {
    // A message without "method" is looked up as the empty name and ends in the "no method" answer
    // below. An empty result means the message is accepted; otherwise the text says where and why
    // it is refused.
    std::string method = message.value("method", "");
    for (const Json& kind : root_["oneOf"]) {
      const Json& names = kind["properties"]["method"]["enum"];
      if (std::ranges::find(names, Json(method)) == names.end()) continue;
      // The method alone picks the alternative, so a refusal names the faulty member of that one
      // request instead of listing how it differs from all the others. The path starts empty and
      // grows on the way down, as in ".params.input[0]".
      return accepts(message, kind, "");
    }
    return fmt::format("no method {}", method);
  }

 private:
  // Follows references until a schema without "$ref" is reached. The last segment of the reference
  // is the name looked up, so "#/definitions/Thing" gives definitions["Thing"]; keywords written
  // beside a "$ref" are not looked at.
  const Json& resolve(const Json& schema) const {
    if (!schema.contains("$ref")) return schema;
    std::string ref = schema["$ref"];
    return resolve(root_["definitions"][ref.substr(ref.rfind('/') + 1)]);
  }

  // A schema without "type" takes any value. With a single type name, an integer also passes as
  // "number", but 1.5 does not pass as "integer". With a list of names, such as ["string","null"],
  // the value's own type name must be in it.
  static bool has_type(const Json& schema, std::string_view type) {
    if (!schema.contains("type")) return true;
    const Json& t = schema["type"];
    if (t.is_string()) return t == type || (type == "integer" && t == "number");
    return std::ranges::find(t, Json(std::string(type))) != t.end();
  }

  // "" when `schema` (with the properties of an enclosing schema, if any) accepts `value`.
  std::string accepts(const Json& value, const Json& raw, const std::string& at, const Json* outer = nullptr) const {
    // `at` is the path shown in a refusal. `outer` holds the properties declared beside an "anyOf"
    // or "oneOf", so that an alternative does not refuse a member which the schema around it
    // declares.
    const Json& schema = resolve(raw);
    // The first part to refuse decides. When all parts accept, the check goes on with the schema's
    // own keywords below.
    if (schema.contains("allOf"))
      for (const Json& part : schema["allOf"])
        if (auto why = accepts(value, part, at); !why.empty()) return why;
    // The first alternative that fits settles the whole schema: nothing after this loop is checked
    // for it, and "oneOf" is not tested for a second match. When none fits, the reasons are
    // joined, as it is not known which alternative was meant.
    for (const char* choice : {"anyOf", "oneOf"}) {
      if (!schema.contains(choice)) continue;
      std::string whys;
      for (const Json& alternative : schema[choice]) {
        auto why = accepts(value, alternative, at, schema.contains("properties") ? &schema["properties"] : nullptr);
        if (why.empty()) return "";
        whys += " | " + why;
      }
      return fmt::format("{}: no alternative fits{}", at, whys);
    }
    // The integer test stands before the "number" fallback, since an integer is a number too and
    // would otherwise never be reported as "integer".
    std::string_view type = value.is_object()            ? "object"
                            : value.is_array()           ? "array"
                            : value.is_string()          ? "string"
                            : value.is_boolean()         ? "boolean"
                            : value.is_null()            ? "null"
                            : value.is_number_integer()  ? "integer"
                                                         : "number";
    if (!has_type(schema, type)) return fmt::format("{}: not a {}", at, std::string(type));
    if (schema.contains("enum") && std::ranges::find(schema["enum"], value) == schema["enum"].end())
      return fmt::format("{}: {} is not one of {}", at, value.dump(), schema["enum"].dump());
    // The index goes into the path, so a fault in the second element reads like
    // ".params.input[1].type: ...".
    if (value.is_array() && schema.contains("items"))
      for (size_t i = 0; i < value.size(); ++i)
        if (auto why = accepts(value[i], schema["items"], fmt::format("{}[{}]", at, i)); !why.empty()) return why;
    // Scalars and arrays are settled by now; what follows concerns the members of objects.
    if (!value.is_object()) return "";
    for (const Json& name : schema.value("required", Json::array()))
      if (!value.contains(name.get<std::string>())) return fmt::format("{}: {} is required", at, name.get<std::string>());
    // Stricter than JSON Schema itself, which lets undeclared members through by default. Here a
    // member must be among the schema's own properties or, failing that, those of the enclosing
    // schema; this is what exposes a misspelt or outdated member name.
    for (auto it = value.begin(); it != value.end(); ++it) {
      const Json* property = nullptr;
      if (schema.contains("properties") && schema["properties"].contains(it.key())) property = &schema["properties"][it.key()];
      else if (outer && outer->contains(it.key())) property = &(*outer)[it.key()];
      if (!property) return fmt::format("{}: no member {}", at, it.key());
      // `outer` is not handed on: the enclosing properties belong to this object and not to the
      // values inside it.
      if (auto why = accepts(it.value(), *property, at + "." + it.key()); !why.empty()) return why;
    }
    return "";
  }

  Json root_;
};

// Every line the application writes to Codex's app server, one of each shape.
std::vector<std::string> written_lines(const stdfs::path& skills) {
  static const Attachment attachments[] = {{AttachmentKind::Image, "/work/p/a.png", "a.png"},
                                           {AttachmentKind::File, "/work/p/b.txt", "b.txt"}};
  static const std::string folder = skills.string();
  std::vector<std::string> lines;
  // Nearly every option is filled in, so that the members these options lead to appear in the
  // checked lines.
  TurnSpec spec{.model = "gpt-5.2", .effort = "high", .instructions = "Be brief", .skills_folder = folder,
                .root = "/work/p", .prompt = "use $review", .attachments = attachments};
  // The opening lines are taken once without a session and once for an existing one. The session
  // "thr-1" stays set in `spec` for the loops that follow.
  for (std::optional<std::string_view> session : {std::optional<std::string_view>(), std::optional<std::string_view>("thr-1")}) {
    spec.session = session;
    for (auto& line : codex::input::turn_input(spec)) lines.push_back(std::move(line));
  }
  for (AccessMode mode : {AccessMode::Supervised, AccessMode::AutoAcceptEdits, AccessMode::Auto, AccessMode::FullAccess})
    for (bool plan : {false, true}) {
      // Four access modes with and without plan mode give eight turn/start lines. The loops leave
      // `spec` at full access with plan mode on, and the prompts below are written in that state.
      spec.access_mode = mode;
      spec.plan_mode = plan;
      lines.push_back(codex::input::turn_start(spec, "thr-1", "use $review", std::nullopt));
    }
  // The goal commands with and without an argument, the compact command and an ordinary prompt.
  for (const char* prompt : {"/goal", "/goal clear", "/goal pause", "/goal resume", "/goal ship it", "/compact", "hello"}) {
    spec.prompt = prompt;
    spec.attachments = {};
    // Each item has to hold a Reply; std::get throws on anything else, which fails the test.
    for (const auto& item : codex::input::begin(spec, "thr-1", "gpt-5.2"))
      lines.push_back(std::get<provider::parsed::Parsed::Reply>(item.value).line);
  }
  lines.push_back(codex::input::steer_input("thr-1", "turn-1", "more", attachments));
  lines.push_back(codex::input::interrupt("thr-1", "turn-1"));
  lines.push_back(codex::input::goal_pause("thr-1"));
  return lines;
}

// The schema is generated afresh by the program under test, so a new Codex is checked against its
// own protocol and no stored copy has to be kept in step.
TEST(CodexLaunch, EveryRequestIsInTheProtocolOfThePinnedCodex) {
  FIND_OR_SKIP(codex);
  Sandbox sandbox;
  stdfs::path out = sandbox / "schema";
  auto generated = run(sandboxed(codex->string(), sandbox,
                                 {"app-server", "generate-json-schema", "--experimental", "--out", out.string()}),
                       std::nullopt, std::chrono::seconds(60));
  // The rest of the test reads the generated files, so it stops here when there are none.
  ASSERT_TRUE(generated.status.success()) << generated.err;
  // EXPECT rather than ASSERT inside the lambda: ASSERT returns without a value, which does not
  // compile in a function that returns a Protocol.
  auto load = [&](const char* name) {
    auto value = json::parse(system::testing::read_file(out / name));
    EXPECT_TRUE(value) << name;
    return Protocol(value ? std::move(*value) : Json());
  };
  Protocol requests = load("ClientRequest.json");
  Protocol notifications = load("ClientNotification.json");
  // The prompts written below name `$review`, so a skill of that name is put in the folder handed
  // to them. CODEX_HOME then points to a folder that was not created, which keeps the developer's
  // own Codex folder out of the result.
  system::testing::write_file(sandbox / "skills/review/SKILL.md", "---\nname: review\n---\n");
  system::testing::SavedEnv saved{"CODEX_HOME"};
  ::setenv("CODEX_HOME", (sandbox / "no-codex-home").c_str(), 1);

  auto lines = written_lines(sandbox / "skills");
  // Keeps the loop from passing on too few lines. Eight lines come from the access modes and three
  // from steering, interrupting and pausing, so at least ten more must come from `turn_input` and
  // `begin`.
  EXPECT_GT(lines.size(), 20u);
  for (const std::string& line : lines) {
    Json message = Json::parse(line);
    EXPECT_FALSE(message.contains("jsonrpc")) << line;
    // A message with an "id" expects an answer and is looked up among the requests; one without is
    // a notification, which has a schema file of its own.
    EXPECT_EQ((message.contains("id") ? requests : notifications).check(message), "") << line;
  }
  // The checker itself refuses what Codex does not know.
  EXPECT_NE(requests.check(Json::parse(R"({"id":3,"method":"turn/start","params":{"threadId":"t","input":[],"colour":1}})")), "");
  // A known member with a value outside its list: this exercises the "enum" check, where the line
  // before exercises the undeclared member.
  EXPECT_NE(requests.check(Json::parse(R"({"id":3,"method":"turn/start","params":{"threadId":"t","input":[],"approvalPolicy":"sometimes"}})")), "");
  // Both members are declared, but the turn to steer is not named, although `steer_input` takes
  // one. This exercises the "required" check.
  EXPECT_NE(requests.check(Json::parse(R"({"id":4,"method":"turn/steer","params":{"threadId":"t","input":[]}})")), "");
}

// The pinned Codex's app server, fed the lines as the turn runner writes them, with its answers
// read one line at a time.
class AppServer {
 public:
  // A constructor cannot return the failure of the spawn, so `child_` is left as it was and the
  // test has to ask `started()` before it writes.
  AppServer(const stdfs::path& program, const Sandbox& sandbox) {
    auto command = sandboxed(program.string(), sandbox, codex::input::turn_args());
    // The folder is made before the start, because Codex refuses a home that does not exist.
    stdfs::create_directories(sandbox / "codex-home");
    command.set_env("CODEX_HOME", (sandbox / "codex-home").string());
    // The error output is discarded: nothing here reads it, and a pipe nobody empties would block
    // the server once full.
    command.streams(system::process::Stdio::Pipe, system::process::Stdio::Pipe, system::process::Stdio::Null);
    // A group of its own lets the destructor end the server together with the processes it
    // started, without touching the test's group.
    command.new_process_group();
    auto child = system::process::spawn(command);
    if (child) child_ = std::move(*child);
  }
  // The kill comes first: the server's input is still open at this point, so waiting alone could
  // last for ever. The wait then reaps the process.
  ~AppServer() {
    child_.kill_group(SIGKILL);
    child_.wait();
  }
  bool started() const { return child_.pid() > 0; }
  // The newline ends the message for the server. ASSERT leaves this method but not the calling
  // test, which goes on with the failure recorded.
  void write(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(child_.in.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The answer to the request `id`, within 60 seconds; null when none came.
  Json answer(const Json& id) {
    // A steady clock, so a change of the system time neither shortens nor stretches the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // One read may bring several lines or part of one; the unfinished rest stays in `buffer_`.
      // Lines that do not match are dropped, including answers to other ids, so callers must ask
      // for the ids in the order in which the answers arrive.
      for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        // The view points into `buffer_`, so the line is parsed before it is erased.
        auto value = json::parse(std::string_view(buffer_).substr(0, nl));
        buffer_.erase(0, nl + 1);
        // A message with a "method" is a notification or a request of the server's own, whose id
        // may equal one of ours; it must not be taken for the answer.
        if (value && value->is_object() && !value->contains("method") && value->value("id", Json()) == id) return *value;
      }
      pollfd p{child_.out.get(), POLLIN, 0};
      // Waits in steps of 100 ms so that the deadline is looked at again. A timeout and an
      // interrupted poll are both simply retried.
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(child_.out.get(), chunk, sizeof chunk);
      // The output was closed or failed, so no answer can follow and the full minute is not waited
      // out.
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    return Json();
  }

 private:
  system::process::Child child_;
  // Bytes read but not yet used, kept from one `answer` call to the next.
  std::string buffer_;
};

TEST(CodexLaunch, ThePinnedAppServerAnswersTheOpeningLinesAndGoalCommands) {
  FIND_OR_SKIP(codex);
  Sandbox sandbox;
  AppServer server(*codex, sandbox);
  ASSERT_TRUE(server.started());
  // The skill is in place before the opening lines, whose spec names its folder, are sent.
  system::testing::write_file(sandbox / "skills/review/SKILL.md", "---\nname: review\ndescription: Reviews\n---\n");
  std::string root = sandbox.project().string();
  std::string skills = (sandbox / "skills").string();
  TurnSpec spec{.skills_folder = skills, .root = root, .prompt = "/goal"};
  for (const auto& line : codex::input::turn_input(spec)) server.write(line);
  // The answers to 1 and 12 are taken before the one to 2, following the order rule of `answer`. A
  // refusal would carry no "result".
  for (int id : {1, 12}) {
    Json answer = server.answer(id);
    EXPECT_TRUE(answer.contains("result")) << id << ": " << answer.dump();
  }
  Json started = server.answer(2);
  ASSERT_TRUE(started.contains("result")) << started.dump();
  // The goal commands need the id of a thread this server really opened.
  std::string thread = started["result"]["thread"]["id"];

  // Both commands are answered under id 10. Reusing it works because the first answer is read
  // before the second command is sent. `goal_reply` also gets the spec, as its wording depends on
  // which command was given.
  for (auto [prompt, reply] : {std::pair{"/goal", "No goal is set."}, std::pair{"/goal clear", "No goal to clear."}}) {
    spec.prompt = prompt;
    auto lines = codex::input::begin(spec, thread, std::nullopt);
    ASSERT_EQ(lines.size(), 1u);
    server.write(std::get<provider::parsed::Parsed::Reply>(lines[0].value).line);
    Json answer = server.answer(10);
    ASSERT_TRUE(answer.contains("result")) << prompt << ": " << answer.dump();
    EXPECT_EQ(codex::input::goal_reply(spec, answer["result"]), reply) << answer.dump();
  }
}

// ---- the pinned Codex about itself -------------------------------------------------------------

// This process's home and Codex home are the sandbox's (Codex refuses a home under /tmp for its
// sandbox, and one that does not exist at all).
struct CodexHost {
  // Declared before `saved`, so it is destroyed after it: the folder is still there while the
  // environment values are let go. `saved` is also built before the constructor body changes the
  // variables.
  Sandbox sandbox;
  system::testing::SavedEnv saved{"HOME", "CODEX_HOME", "QUORBELIN_LOGIN_ENV", "OPENAI_API_KEY"};
  explicit CodexHost(const stdfs::path& program) {
    ::setenv("HOME", sandbox.home().c_str(), 1);
    stdfs::create_directories(sandbox / "codex-home");
    ::setenv("CODEX_HOME", (sandbox / "codex-home").c_str(), 1);
    ::setenv("QUORBELIN_LOGIN_ENV", "1", 1);
    ::unsetenv("OPENAI_API_KEY");
    // The program path is a setting of the whole process, which is why the destructor clears it
    // for the tests that follow. OPENAI_API_KEY is unset above so that a key on the machine cannot
    // affect the signed-in check.
    provider::set_agent_paths({{provider::types::AgentKind::Codex, program.string()}});
  }
  ~CodexHost() { provider::set_agent_paths({}); }
};

TEST(CodexLaunch, ProgramInformationComesFromTheRealProgram) {
  FIND_OR_SKIP(path);
  CodexHost host(*path);
  auto info = codex::cli::info();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->path, path->string());
  // The exact text ties this test to the pinned version; it has to change whenever the pin does.
  EXPECT_EQ(info->version, "codex-cli 0.171.0");
  EXPECT_FALSE(info->features.empty());
  EXPECT_TRUE(std::ranges::is_sorted(info->features, {}, &provider::types::CodexFeature::name));
  // A feature line split at every space would cut such a stage down to its first word.
  EXPECT_TRUE(std::ranges::any_of(info->features, [](const auto& f) { return f.stage == "under development"; }))
      << "stages of more than one word";
  ASSERT_FALSE(info->models.empty()) << "debug models answers offline";
  EXPECT_TRUE(std::ranges::any_of(info->models, [](const auto& m) { return !m.listed; })) << "hidden models";
  auto offered = codex::config::models(info->models);
  // Comparing with the number of listed models shows that hidden ones are dropped and none is
  // added.
  EXPECT_EQ(offered.size(), static_cast<size_t>(std::ranges::count(info->models, true, &provider::types::CodexModel::listed)));

  provider::types::AgentStatus status;
  // The Codex home is a fresh, empty folder, so there is no login to find.
  codex::config::auth(status);
  EXPECT_FALSE(status.signed_in);
  EXPECT_EQ(status.detail, "Not signed in — run `codex login`");

  auto mcp = codex::cli::command(provider::cli_info::Info::Mcp);
  ASSERT_TRUE(mcp) << mcp.error();
  EXPECT_NE(mcp->find("No MCP servers configured yet."), std::string::npos) << *mcp;

  ::setenv("CODEX_HOME", (host.sandbox / "missing").c_str(), 1);
  // Done last, because the home stays missing from here to the end of the test. Both an error and
  // an empty list count as refused.
  auto refused = codex::cli::features();
  EXPECT_TRUE(!refused || refused->empty()) << "a Codex home that does not exist is refused";
  EXPECT_TRUE(codex::cli::models().empty());
}

// ---- custom agents with the stand-in ------------------------------------------------------------

std::optional<toml::table> read_toml(std::string_view text) {
  // toml++ reports bad input by throwing; an empty optional lets the tests assert on it and print
  // the text that failed.
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

TEST(CodexLaunch, CustomAgentsAreDeclaredWithTheirFilesAndMatchedModels) {
  provider::testing::FakeHost host;
  system::testing::SavedEnv saved{"FAKE_AGENT_SCRIPT", "FAKE_AGENT_RECORD"};
  // The agent files are written below the cache folder, so it is moved into the test's own
  // directory.
  system::dirs::init({.config = host.dir / "config", .data = host.dir / "data", .cache = host.dir / "cache",
                      .state = host.dir / "state", .logs = host.dir / "logs"});
  provider::set_agent_paths({{provider::types::AgentKind::Codex, QUORBELIN_STAND_IN_CODEX}});
  // One model is marked hidden and "codex-mini" states no visibility; the agents below ask for a
  // listed model, the hidden one and one that is not in the list.
  system::testing::write_file(host.dir / "script",
                              R"(print {"models":[{"slug":"gpt-5.2","display_name":"GPT-5.2"},{"slug":"o-hidden","visibility":"hide"},{"slug":"codex-mini"}]})"
                              "\n");
  ::setenv("FAKE_AGENT_SCRIPT", (host.dir / "script").c_str(), 1);
  ::setenv("FAKE_AGENT_RECORD", (host.dir / "record").c_str(), 1);
  // Has to run before `agents_args`, whose warnings are compared at the end.
  system::testing::capture_logs();

  // Two names are not valid, one for its dot and one that would lead out of the agents folder. The
  // other three differ in what they leave out: a description, or both description and title.
  std::vector<agents::Agent> list{
      {.name = "reviewer", .title = "Reviewer", .description = "Reviews \"diffs\"", .model = "openai/gpt-5.2",
       .body = "  Look at \"this\" \\ and\nthat.\n\n"},
      {.name = "bad.name", .body = "x"},
      {.name = "../escape", .body = "x"},
      {.name = "planner", .title = "Planner", .model = "o-hidden", .body = "Plan."},
      {.name = "plain", .model = "nothing/matches", .body = "Go."},
  };
  TurnSpec spec{.root = "/work/p", .agents = list};
  auto args = codex::input::agents_args(spec);
  // Three valid agents, each with a description and a file override, each override being "-c" and
  // its value: 3 x 2 x 2 = 12.
  ASSERT_EQ(args.size(), 12u) << fmt::format("{}", fmt::join(args, " "));
  stdfs::path folder = stdfs::path(host.dir / "cache/launch/codex/agents");
  // Takes the path out of a `key="value"` override. Everything after the first "=" is a quoted
  // string that JSON can read as well, so its escapes are undone too.
  auto file_of = [&](size_t i) {
    std::string pair = args[i];
    return stdfs::path(Json::parse(pair.substr(pair.find('=') + 1)).get<std::string>());
  };
  EXPECT_EQ(args[0], "-c");
  EXPECT_EQ(args[1], R"(agents.reviewer.description="Reviews \"diffs\"")");
  // 29 characters reach through the opening quote; the path after it differs from run to run.
  EXPECT_EQ(args[3].substr(0, 29), "agents.reviewer.config_file=\"");
  // Without a description the title stands in, and without a title the name does, as for "plain"
  // below.
  EXPECT_EQ(args[5], R"(agents.planner.description="Planner")");
  EXPECT_EQ(args[9], R"(agents.plain.description="plain")");
  // The body has lost its outer blanks and blank lines but keeps the inner line break, and
  // "openai/gpt-5.2" has become the listed "gpt-5.2".
  EXPECT_EQ(system::testing::read_file(file_of(3)),
            "developer_instructions = \"Look at \\\"this\\\" \\\\ and\\nthat.\"\nmodel = \"gpt-5.2\"\n");
  EXPECT_EQ(file_of(3).filename(), "reviewer.toml");
  EXPECT_EQ(system::testing::read_file(file_of(7)), "developer_instructions = \"Plan.\"\n") << "hidden models are not offered";
  // A model that matches nothing leaves the "model" line out; the agent itself is still declared.
  EXPECT_EQ(system::testing::read_file(file_of(11)), "developer_instructions = \"Go.\"\n");
  // The values stand at the odd positions, after their "-c".
  for (size_t i = 1; i < args.size(); i += 2) EXPECT_TRUE(read_toml(args[i])) << args[i] << " parses as TOML";
  auto parsed = read_toml(system::testing::read_file(file_of(3)));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["developer_instructions"].value<std::string>(), "Look at \"this\" \\ and\nthat.");
  for (const auto& entry : stdfs::recursive_directory_iterator(host.dir / "cache"))
    EXPECT_EQ(entry.path().string().find("escape"), std::string::npos) << entry.path();

  std::vector<std::string> warnings;
  // Other parts of the program may log as well, so the comparison is limited to this target.
  for (const auto& line : system::testing::captured_logs())
    if (line.target == "quorbelin_server::provider::codex::input") warnings.push_back(line.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "failed to hand Codex the bad.name agent: its name is not a valid agent name",
                          "failed to hand Codex the ../escape agent: its name is not a valid agent name"}));

  // A file that cannot be written leaves that agent out; the model list is read even without agents.
  stdfs::remove_all(host.dir / "cache/launch/codex");
  // A plain file in the folder's place makes creating the folder fail even for root, whom
  // permission bits would not stop.
  system::testing::write_file(host.dir / "cache/launch/codex", "a file where a folder belongs");
  EXPECT_EQ(codex::input::agents_args(spec), std::vector<std::string>{});
  EXPECT_EQ(codex::input::agents_args(TurnSpec{.root = "/work/p"}), std::vector<std::string>{});
  std::string record = system::testing::read_file(host.dir / "record");
  // `agents_args` was called three times: with the agents, with the folder blocked and without
  // agents.
  EXPECT_EQ(std::ranges::count(record, '\n'), 3) << "one model listing per call";
  EXPECT_NE(record.find(R"("args":["debug","models"])"), std::string::npos) << record;
  provider::set_agent_paths({});
}

// Names and instructions with every kind of awkward character still make valid TOML that reads
// back as the text itself, in the agent file and in the "-c" overrides alike.
TEST(CodexLaunch, CustomAgentTextsReadBackFromTomlWhateverTheyHold) {
  using namespace std::string_literals;
  provider::testing::FakeHost host;
  system::testing::SavedEnv saved{"FAKE_AGENT_SCRIPT"};
  system::dirs::init({.config = host.dir / "config", .data = host.dir / "data", .cache = host.dir / "cache",
                      .state = host.dir / "state", .logs = host.dir / "logs"});
  provider::set_agent_paths({{provider::types::AgentKind::Codex, QUORBELIN_STAND_IN_CODEX}});
  system::testing::write_file(host.dir / "script", R"(print {"models":[]})" "\n");
  ::setenv("FAKE_AGENT_SCRIPT", (host.dir / "script").c_str(), 1);
  // The `s` suffix keeps the text with the NUL whole; as a plain literal it would end at that
  // character. None of the texts starts or ends with a blank, because bodies are trimmed and would
  // then not read back equal.
  const std::string texts[] = {"say \"hi\"", "line\nbreak\r\nend", "close ] and [ open", "\"\"\" triple",
                               "back \\ slash", "nul \0 here"s, "del \x7f here", "escape \x1b[31m red"};
  for (const std::string& text : texts) {
    std::vector<agents::Agent> list{{.name = "odd", .description = text, .body = text}};
    TurnSpec spec{.root = "/work/p", .agents = list};
    auto args = codex::input::agents_args(spec);
    // One agent with two overrides, each preceded by "-c".
    ASSERT_EQ(args.size(), 4u) << fmt::format("{}", fmt::join(args, " "));
    auto description = read_toml(args[1]);
    ASSERT_TRUE(description) << args[1];
    // The dotted key reads back as nested tables. A missing entry gives the empty string, which
    // equals none of the texts.
    EXPECT_EQ((*description)["agents"]["odd"]["description"].value_or(std::string()), text);
    auto file = read_toml(args[3]);
    ASSERT_TRUE(file) << args[3];
    std::string path = (*file)["agents"]["odd"]["config_file"].value_or(std::string());
    // Read within the same round, since the agent is named "odd" each time and the next round
    // writes its file again.
    auto instructions = read_toml(system::testing::read_file(path));
    ASSERT_TRUE(instructions) << system::testing::read_file(path);
    EXPECT_EQ((*instructions)["developer_instructions"].value_or(std::string()), text);
  }
  provider::set_agent_paths({});
}

}  // namespace
}  // namespace quorbelin::agent_testing
