#include "provider/turn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "system/dirs.h"
#include "system/test_support.h"
#include "threads/attachments.h"

namespace quorbelin::provider::turn {
namespace {

using permissions::decide::Target;
using permissions::types::PermissionKind;
using system::testing::TempDir;
using system::testing::write_file;
using threads::messages::AttachmentKind;
using threads::messages::Question;
using threads::types::AccessMode;

// The spec only borrows `root`, so the caller's string must outlive the spec. The other texts are
// literals and live for the whole program.
TurnSpec spec_in(std::string_view root, AccessMode mode) {
  TurnSpec spec;
  spec.root = root;
  spec.thread_id = "thread-1";
  spec.prompt = "Fix it";
  spec.access_mode = mode;
  return spec;
}

// The title, detail and request body are fixed, so a test can call this again with the same target
// and compare the result with what `unasked` returned.
Parsed request(std::optional<Target> target, std::vector<Question> questions = {}) {
  return {Parsed::ApprovalRequest{"Edit file", "src/main.rs", std::move(questions), std::move(target),
                                  Json{{"id", "r1"}}}};
}

// ---- unasked ------------------------------------------------------------------------------------

// Each cell names what becomes of an approval request without questions, for a target pointing
// (1) inside the root by a relative path, (2) outside it by an absolute path, (3) outside it through a
// link inside the project, (4) nowhere (no resources): U = UnaskedApproval, A = ApprovalRequest.
// A request that names nothing is always asked: no mode can tell what it would touch.
struct MatrixRow {
  AccessMode mode;
  AgentKind kind;
  // Each string holds four letters, one per placement in the order above. "UAAA" for Claude's
  // edits under kEdits means that src/main.rs goes through unasked, while /etc/hosts, the link and
  // the empty target stay requests.
  const char* cells[6];  // edit, command, folder, web, mcp, screen
};

constexpr AccessMode kFull = AccessMode::FullAccess, kEdits = AccessMode::AutoAcceptEdits, kAuto = AccessMode::Auto,
                     kSupervised = AccessMode::Supervised;
constexpr AgentKind kClaude = AgentKind::Claude, kCodex = AgentKind::Codex, kAntigravity = AgentKind::Antigravity,
                    kOpenCode = AgentKind::OpenCode, kApi = AgentKind::Api;

// Only Claude's cells depend on where the target lies. OpenCode's are the same for the first three
// placements, and Codex, Antigravity and Api leave the asking out only under full access. The test
// walks just the rows listed here, so a new mode or kind needs its own rows to be covered.
const MatrixRow kMatrix[] = {
    //  access mode  kind           edit    command folder  web     mcp     screen
    {kFull,       kClaude,      {"UUUA", "UUUA", "UUUA", "UUUA", "UUUA", "UUUA"}},
    {kFull,       kOpenCode,    {"UUUA", "UUUA", "UUUA", "UUUA", "UUUA", "UUUA"}},
    {kFull,       kCodex,       {"UUUA", "UUUA", "UUUA", "UUUA", "UUUA", "UUUA"}},
    {kFull,       kAntigravity, {"UUUA", "UUUA", "UUUA", "UUUA", "UUUA", "UUUA"}},
    {kFull,       kApi,         {"UUUA", "UUUA", "UUUA", "UUUA", "UUUA", "UUUA"}},
    {kEdits,      kClaude,      {"UAAA", "AAAA", "UAAA", "AAAA", "AAAA", "AAAA"}},
    {kEdits,      kOpenCode,    {"UUUA", "AAAA", "AAAA", "UUUA", "UUUA", "UUUA"}},
    {kEdits,      kCodex,       {"AAAA", "AAAA", "AAAA", "AAAA", "AAAA", "AAAA"}},
    {kEdits,      kAntigravity, {"AAAA", "AAAA", "AAAA", "AAAA", "AAAA", "AAAA"}},
    {kEdits,      kApi,         {"AAAA", "AAAA", "AAAA", "AAAA", "AAAA", "AAAA"}},
    {kAuto,       kClaude,      {"AAAA", "AAAA", "UAAA", "AAAA", "AAAA", "AAAA"}},
    {kAuto,       kOpenCode,    {"UUUA", "UUUA", "AAAA", "UUUA", "UUUA", "UUUA"}},
    {kAuto,       kCodex,       {"AAAA", "AAAA", "AAAA", "AAAA", "AAAA", "AAAA"}},
    {kAuto,       kAntigravity, {"AAAA", "AAAA", "AAAA", "AAAA", "AAAA", "AAAA"}},
    {kAuto,       kApi,         {"AAAA", "AAAA", "AAAA", "AAAA", "AAAA", "AAAA"}},
    {kSupervised, kClaude,      {"AAAA", "AAAA", "UAAA", "AAAA", "AAAA", "AAAA"}},
    {kSupervised, kOpenCode,    {"AAAA", "AAAA", "AAAA", "UUUA", "UUUA", "AAAA"}},
    {kSupervised, kCodex,       {"AAAA", "AAAA", "AAAA", "AAAA", "AAAA", "AAAA"}},
    {kSupervised, kAntigravity, {"AAAA", "AAAA", "AAAA", "AAAA", "AAAA", "AAAA"}},
    {kSupervised, kApi,         {"AAAA", "AAAA", "AAAA", "AAAA", "AAAA", "AAAA"}},
};

// Runs 20 rows by 6 permission kinds by 4 placements, 480 decisions in all.
TEST(Unasked, FollowsTheAccessModeAndAgentKindMatrix) {
  TempDir project, elsewhere;
  // "link/notes.txt" lies inside the root as written, but the link leads to the other folder. A
  // check of the text alone would take it for a project file and turn Claude's "UAAA" cells into
  // "UUAA".
  std::filesystem::create_symlink(elsewhere.path(), project / "link");
  std::string root = project.path().native();
  // The order matches the letters of a cell. The files src/main.rs and notes.txt are never
  // created, so a target must be placed correctly even when its last part does not exist yet, as
  // with an edit that makes a new file.
  const std::vector<std::string> placements[4] = {{"src/main.rs"}, {"/etc/hosts"}, {"link/notes.txt"}, {}};
  // This order must match the six columns of the matrix, since `k` indexes both.
  const PermissionKind kinds[6] = {PermissionKind::Edit, PermissionKind::Command, PermissionKind::Folder,
                                   PermissionKind::Web,  PermissionKind::Mcp,     PermissionKind::Screen};
  for (const MatrixRow& row : kMatrix) {
    TurnSpec spec = spec_in(root, row.mode);
    for (int k = 0; k < 6; ++k) {
      for (int p = 0; p < 4; ++p) {
        Target target{kinds[k], placements[p]};
        Parsed out = unasked(row.kind, spec, request(target));
        char expected = row.cells[k][p];
        SCOPED_TRACE(testing::Message() << json::json_name(row.mode) << " " << json::json_name(row.kind) << " "
                                        << json::json_name(kinds[k]) << " placement " << p + 1);
        if (expected == 'U') {
          auto* u = out.get_if<Parsed::UnaskedApproval>();
          // Stops the test before the null pointer would be read below. The trace above names the
          // mode, kind, permission and placement that failed.
          ASSERT_TRUE(u);
          // Going unasked must lose nothing: the title, detail, target and request body all arrive
          // as they were in the request.
          EXPECT_EQ(*u, (Parsed::UnaskedApproval{"Edit file", "src/main.rs", target, Json{{"id", "r1"}}}));
        } else {
          EXPECT_EQ(out, request(target));
        }
      }
    }
  }
}

// Full access is used because it is the mode that lets the most through. The same edit without a
// question would become an UnaskedApproval there, so the question alone keeps it a request.
TEST(Unasked, QuestionsNeverChangeAndOtherItemsPass) {
  Question q{"q1", "Pick", "Which one?", {}, false};
  Parsed asking = request(Target{PermissionKind::Edit, {"src/a.rs"}}, {q});
  Parsed asking_without_target = request(std::nullopt, {q});
  Parsed session{Parsed::SessionId{"s"}};
  for (AgentKind kind : {kClaude, kCodex, kAntigravity, kOpenCode, kApi}) {
    TurnSpec spec = spec_in("/p", kFull);
    EXPECT_EQ(unasked(kind, spec, asking), asking);
    EXPECT_EQ(unasked(kind, spec, asking_without_target), asking_without_target);
    EXPECT_EQ(unasked(kind, spec, session), session);
  }
}

// A missing target differs from a target with an empty resource list. Under full access Claude's
// request with no target is answered at once with a Reply, while one whose target names no
// resources is still asked, as the fourth letter of "UUUA" shows.
TEST(Unasked, WithoutTargetOnlyClaudeUnderFullAccessIsAllowedAtOnce) {
  for (AgentKind kind : {kClaude, kCodex, kAntigravity, kOpenCode, kApi}) {
    for (AccessMode mode : {kFull, kEdits, kAuto, kSupervised}) {
      Parsed out = unasked(kind, spec_in("/p", mode), request(std::nullopt));
      bool reply = kind == kClaude && mode == kFull;
      EXPECT_EQ(out.get_if<Parsed::Reply>() != nullptr, reply) << json::json_name(kind) << json::json_name(mode);
      if (!reply) {
        EXPECT_EQ(out, request(std::nullopt));
      }
    }
  }
}

TEST(Unasked, EachItemOfALineIsPassedInOrder) {
  TempDir project;
  TurnSpec spec = spec_in(project.path().native(), kEdits);
  // Under kEdits Claude's edit inside the root changes and its command does not, so the changed
  // item sits between unchanged ones and a shift or reordering would show.
  std::vector<Parsed> items{parsed::text_delta("m", "a"), request(Target{PermissionKind::Edit, {"src/a.rs"}}),
                            request(Target{PermissionKind::Command, {"ls"}}), Parsed{Parsed::SessionId{"s"}}};
  auto out = unasked_each(kClaude, spec, items);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], items[0]);
  EXPECT_TRUE(out[1].get_if<Parsed::UnaskedApproval>());
  EXPECT_EQ(out[2], items[2]);
  EXPECT_EQ(out[3], items[3]);
}

// ---- dispatch -----------------------------------------------------------------------------------
// The provider back-ends extend these tables as their builders land.

TEST(Dispatch, ArgumentsPerKind) {
  // Antigravity and OpenCode's run mode carry the prompt "Fix it" in their arguments. They are
  // also the two kinds with no first input line in FirstInputPerKind, so the two tables have to
  // change together.
  TurnSpec spec = spec_in("/p", kAuto);
  // Codex: the app-server arguments come first, then MCP overrides, hooks, agents and compaction.
  std::vector<std::string> app_server{"app-server", "-c", "tools.update_plan.enabled=true", "-c",
                                      "features.default_mode_request_user_input=true"};
  struct Case {
    AgentKind kind;
    std::vector<std::string> args;
  } cases[] = {
      {kClaude,
       {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
        "--include-partial-messages", "--forward-subagent-text", "--permission-mode", "auto",
        "--permission-prompt-tool", "stdio"}},
      {kCodex, app_server}, {kApi, {"--api-bridge"}},
      // Without a listening relay there is no hooks folder (the turn start refuses such a turn).
      {kAntigravity, {"--output-format", "stream-json", "--mode=auto", "--print=Fix it"}},
      {kOpenCode, {"run", "--format", "json", "--thinking", "--", "Fix it"}},
  };
  for (const auto& c : cases) EXPECT_EQ(turn_args(c.kind, spec), c.args) << json::json_name(c.kind);
  // From major version 2 the same spec starts the bridge instead, and the prompt is no longer on
  // the command line.
  spec.opencode_major = 2;
  EXPECT_EQ(turn_args(kOpenCode, spec), (std::vector<std::string>{"--opencode-bridge"}));
}

// A session, model or effort that begins with "-" reaches every agent's command line joined to its
// option, never as a word of its own that the program would read as an option.
TEST(Dispatch, ValuesThatLookLikeOptionsStayValues) {
  TurnSpec spec = spec_in("/p", kSupervised);
  spec.session = "--dangerously-skip-permissions";
  spec.model = "--auto";
  spec.effort = "-p";
  for (AgentKind kind : {kClaude, kCodex, kAntigravity, kOpenCode, kApi}) {
    auto args = turn_args(kind, spec);
    // Whole words are counted, so "--model=--auto" does not count as "--auto". The one allowed
    // match is Claude's own "-p" flag, which stands in its arguments whatever the effort is.
    for (std::string_view value : {"--dangerously-skip-permissions", "--auto", "-p"})
      EXPECT_EQ(std::ranges::count(args, value), kind == kClaude && value == "-p" ? 1 : 0)
          << json::json_name(kind) << " has " << value << " as a word: " << fmt::format("{}", fmt::join(args, " "));
  }
  // A count of zero above would also hold if a value were dropped, so these checks show that the
  // values do arrive, joined to their options.
  auto opencode = turn_args(kOpenCode, spec);
  for (std::string_view word : {"--session=--dangerously-skip-permissions", "--model=--auto", "--variant=-p"})
    EXPECT_EQ(std::ranges::count(opencode, word), 1) << word;
  auto claude = turn_args(kClaude, spec);
  for (std::string_view word : {"--resume=--dangerously-skip-permissions", "--model=--auto", "--effort=-p"})
    EXPECT_EQ(std::ranges::count(claude, word), 1) << word;
}

TEST(Dispatch, EnvironmentPerKind) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  TurnSpec spec = spec_in("/p", kAuto);
  // The spaces around the text are deliberate: instructions reach the variable as typed, yet a
  // text of white space alone counts as none and sets no variable.
  spec.instructions = "  Keep answers short. ";
  TurnSpec blank = spec;
  blank.instructions = " \n ";
  struct Case {
    AgentKind kind;
    const TurnSpec& spec;
    Env env;
  } cases[] = {
      {kClaude, spec, {}},
      {kCodex, spec, {}},
      {kApi, spec, {}},
      {kAntigravity, spec, {{"QUORBELIN_SYSTEM_PROMPT", "  Keep answers short. "}}},
      {kAntigravity, blank, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(turn_env(c.kind, c.spec), c.env) << json::json_name(c.kind);

  // OpenCode's run mode: the working folder first, no configuration variable for an empty merge,
  // else the permission, agents and instructions pieces; the bridge gets skills, agents and to-do.
  TurnSpec bare = spec_in("/p", kFull);
  EXPECT_EQ(turn_env(kOpenCode, bare), (Env{{"PWD", "/p"}}));
  TempDir dir;
  // The folders must be set before `turn_env` runs, because the instructions are passed as a file
  // path under the cache folder given here.
  system::dirs::init({.config = dir / "c", .data = dir / "d", .cache = dir / "cache", .state = dir / "s", .logs = dir / "l"});
  TurnSpec run = spec_in("/p", kSupervised);
  run.instructions = "Short.";
  auto env = turn_env(kOpenCode, run);
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"PWD", "/p"}));
  EXPECT_EQ(env[1].first, "OPENCODE_CONFIG_CONTENT");
  auto content = json::parse(env[1].second);
  ASSERT_TRUE(content) << env[1].second;
  EXPECT_EQ((*content)["permission"]["bash"], "ask");
  std::string prompt_file = (*content)["instructions"][0].get<std::string>();
  // Only the start and end of the path are pinned. The folder between them is left open, and the
  // file name ends with the thread's id.
  EXPECT_TRUE(prompt_file.starts_with((dir / "cache/launch/opencode/agents/").string())) << prompt_file;
  EXPECT_TRUE(prompt_file.ends_with("/system-prompt-thread-1.md")) << prompt_file;
  // The same spec in bridge mode drops PWD, the permission rules and the instructions file from
  // the environment. The result is compared as text, so the key order and spacing of the JSON
  // count too.
  run.opencode_major = 2;
  run.skills_folder = "/skills";
  EXPECT_EQ(turn_env(kOpenCode, run),
            (Env{{"OPENCODE_CONFIG_CONTENT", R"({"experimental":{"todo":true},"skills":{"paths":["/skills"]}})"}}));
}

TEST(Dispatch, FirstInputPerKind) {
  TurnSpec spec = spec_in("/p", kAuto);
  struct Case {
    AgentKind kind;
    size_t lines;
  } cases[] = {{kClaude, 1}, {kCodex, 4}, {kAntigravity, 0}, {kOpenCode, 0}, {kApi, 1}};
  for (const auto& c : cases) EXPECT_EQ(turn_input(c.kind, spec).size(), c.lines) << json::json_name(c.kind);
  spec.opencode_major = 2;
  auto bridge = turn_input(kOpenCode, spec);
  ASSERT_EQ(bridge.size(), 1u);
  // Only the beginning is compared, which leaves the value of "bin" and all that follows it open.
  EXPECT_TRUE(bridge[0].starts_with(R"({"agent":"build","bin":)")) << bridge[0];
}

// Codex needs both the thread and the turn, so each is left out once. Claude and Api need neither,
// and ids do not help a kind that cannot be steered.
TEST(Dispatch, SteeringLinePerKind) {
  struct Case {
    AgentKind kind;
    std::optional<std::string_view> thread, turn;
    bool line;
  } cases[] = {
      {kClaude, std::nullopt, std::nullopt, true},
      {kApi, std::nullopt, std::nullopt, true},
      {kAntigravity, "t", "u", false},
      {kOpenCode, "t", "u", false},  // the legacy mode cannot be steered
      {kCodex, "t", std::nullopt, false},
      {kCodex, std::nullopt, "u", false},
      {kCodex, "t", "u", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(steer_input(c.kind, "more", {}, {}, c.thread, c.turn).has_value(), c.line) << json::json_name(c.kind);
  EXPECT_EQ(steer_input(kOpenCode, "more", {}, {}, std::nullopt, std::nullopt, 2),
            R"({"files":[],"text":"more","type":"steer"})");
}

// ---- message helpers ----------------------------------------------------------------------------

TEST(PromptText, ListsTheAttachmentsAfterTheText) {
  std::vector<Attachment> attachments{{AttachmentKind::Image, "/p/a.png", "a.png"},
                                      {AttachmentKind::Folder, "/p/src", "src"},
                                      {AttachmentKind::File, "/p/b.txt", "b.txt"}};
  struct Case {
    const char* text;
    size_t count;
    const char* prompt;
  } cases[] = {
      {"Fix it", 2, "Fix it\n\nAttached:\n- /p/a.png (image)\n- /p/src (folder)"},
      {"", 1, "Attached:\n- /p/a.png (image)"},
      {" \n", 3, "Attached:\n- /p/a.png (image)\n- /p/src (folder)\n- /p/b.txt (file)"},
      {"  Fix it  ", 0, "  Fix it  "},
  };
  // White space is trimmed only when there is a list to add. An empty text with one attachment
  // starts at "Attached:" because the two line breaks before it are removed, while "  Fix it  "
  // with none comes back untouched.
  for (const auto& c : cases) EXPECT_EQ(prompt_text(c.text, std::span(attachments).first(c.count)), c.prompt);
  EXPECT_EQ(without_attachments(cases[0].prompt), "Fix it");
  EXPECT_EQ(without_attachments("  keep the start \n"), "  keep the start");
  // With two markers the cut falls at the first, so a text that already held a list loses
  // everything from there on.
  EXPECT_EQ(without_attachments("a\n\nAttached:\nb\n\nAttached:\nc"), "a");
}

// The command name is case-sensitive but its keywords are not, and the argument keeps its typed
// form ("RESET"). A keyword counts only as the whole argument, so "resume now" is a new objective.
// The no-break space shows that white space here goes beyond ASCII.
TEST(GoalCommand, ParsesTheArgument) {
  using G = GoalCommand;
  struct Case {
    const char* text;
    std::optional<GoalCommand> command;
  } cases[] = {
      {"/goal", G{G::ShowGoal, ""}},
      {"  /goal   Ship the release ", G{G::SetGoal, "Ship the release"}},
      {"/goal\u00A0Ship", G{G::SetGoal, "Ship"}},
      {"/goal RESET", G{G::ClearGoal, "RESET"}},
      {"/goal off", G{G::ClearGoal, "off"}},
      {"/goal Pause", G{G::PauseGoal, "Pause"}},
      {"/goal resume", G{G::ResumeGoal, "resume"}},
      {"/goal resume now", G{G::SetGoal, "resume now"}},
      {"/goals", std::nullopt},
      {"/Goal x", std::nullopt},
      {"x /goal", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(goal_command(c.text), c.command) << c.text;
    // Both functions must agree on what a goal command is, so "/goals" is refused by each.
    EXPECT_EQ(is_goal_command(c.text), c.command.has_value()) << c.text;
  }
}

// ---- load_images --------------------------------------------------------------------------------

Attachment image(const std::filesystem::path& path) {
  return {AttachmentKind::Image, path.native(), path.filename().native()};
}

TEST(LoadImages, TakesUpToFiveMebibytes) {
  TempDir dir;
  // Exactly 5,242,880 bytes are accepted and one more is refused. The filler is no real picture,
  // so the media type comes from the file's extension and not its contents.
  write_file(dir / "edge.png", std::string(kImageMax, 'x'));
  write_file(dir / "shot.png", std::string(kImageMax + 1, 'x'));
  auto edge = load_images(std::vector{image(dir / "edge.png")});
  ASSERT_TRUE(edge) << edge.error();
  ASSERT_EQ(edge->size(), 1u);
  EXPECT_EQ((*edge)[0].media_type, "image/png");
  EXPECT_EQ(*threads::attachments::decode_base64((*edge)[0].data), std::string(kImageMax, 'x'));
  // The first image is fine by itself, but the second one's failure replaces the whole result.
  EXPECT_EQ(load_images(std::vector{image(dir / "edge.png"), image(dir / "shot.png")}).error(),
            "shot.png is larger than 5 MB");
}

TEST(LoadImages, NamesWhatIsWrong) {
  TempDir dir;
  write_file(dir / "notes.bmp", "BM");
  // A folder with an image's extension gets past the "Not an image" answer, so the error comes
  // from the system when it is read.
  std::filesystem::create_directory(dir / "album.png");
  struct Case {
    Attachment attachment;
    std::string error;
  } cases[] = {
      {image(dir / "notes.bmp"), "Not an image"},
      {image(dir / "gone.png"), "gone.png: No such file or directory (os error 2)"},
      {image(dir / "album.png"), "album.png: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_images(std::vector{c.attachment}).error(), c.error);
}

// One, two and three bytes cover the three Base64 endings: "TQ==", "TWE=" and "TWFu". The
// upper-case extension must still give image/jpeg.
TEST(LoadImages, EncodesWithPaddingAndSkipsFilesAndFolders) {
  TempDir dir;
  write_file(dir / "1.png", "M");
  write_file(dir / "2.gif", "Ma");
  write_file(dir / "3.JPG", "Man");
  std::vector<Attachment> attachments{image(dir / "1.png"),
                                      {AttachmentKind::File, (dir / "missing.txt").native(), "missing.txt"},
                                      image(dir / "2.gif"),
                                      {AttachmentKind::Folder, (dir / "none").native(), "none"},
                                      image(dir / "3.JPG")};
  auto images = load_images(attachments);
  ASSERT_TRUE(images) << images.error();
  EXPECT_EQ(*images, (std::vector<Image>{{"image/png", "TQ=="}, {"image/gif", "TWE="}, {"image/jpeg", "TWFu"}}));
}

TEST(LoadImages, RefusesAFileThatGrowsWhileRead) {
  // A pipe looks empty to the size check and then delivers more than the limit, as a picture still
  // being written does.
  signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  auto path = dir / "grow.png";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Opening a pipe for writing waits until a reader opens it, and the pipe holds far less than 5
  // MiB, so the writer needs a thread of its own.
  std::thread writer([&] {
    int fd = ::open(path.c_str(), O_WRONLY);
    std::string chunk(65536, 'x');
    // One byte over the limit: 80 full chunks of 65,536 bytes and a last write of a single byte.
    uint64_t left = kImageMax + 1;
    while (left > 0) {
      ssize_t n = ::write(fd, chunk.data(), std::min<uint64_t>(left, chunk.size()));
      // If the reader closes early, the write fails instead of ending the process, since SIGPIPE
      // is ignored. Leaving the loop then lets the join below return.
      if (n <= 0) break;
      left -= static_cast<uint64_t>(n);
    }
    ::close(fd);
  });
  auto images = load_images(std::vector{image(path)});
  // The writer uses `path` by reference, so it must finish before the test's locals go away.
  writer.join();
  EXPECT_EQ(images.error(), "grow.png is larger than 5 MB");
}

}  // namespace
}  // namespace quorbelin::provider::turn
