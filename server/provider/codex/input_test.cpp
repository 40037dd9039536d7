// What Codex is written for a turn: the opening lines, the turn, steer and interrupt requests, the
// goal commands and compaction, compared as exact text.
#include "provider/codex/input.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "system/test_env.h"
#include "system/test_support.h"

namespace quorbelin::provider::codex::input {
namespace {

using system::testing::TempDir;
using system::testing::write_file;
using threads::messages::Attachment;
using threads::messages::AttachmentKind;
using threads::types::AccessMode;
using threads::types::Goal;
using threads::types::GoalStatus;

// Codex's own configuration is in a folder of the test's, empty unless a test writes it.
struct CodexHome {
  // Initialised before the constructor body runs, so it is in place before CODEX_HOME is
  // overwritten. As the first member it is also destroyed last, after the folder has gone.
  system::testing::SavedEnv saved{"CODEX_HOME"};
  TempDir dir;
  // The final 1 makes setenv replace a value that is already set. Tests that reach turn_start or
  // begin hold a CodexHome, because the model in config.toml can add a collaborationMode to the
  // request, and a real configuration on the machine would then change the expected text.
  CodexHome() { ::setenv("CODEX_HOME", dir.path().c_str(), 1); }
  // Replaces the whole file with one model line. The name goes between the quotes unescaped, so it
  // must not hold a quote or a backslash.
  void model(std::string_view name) { write_file(dir / "config.toml", fmt::format("model = \"{}\"\n", name)); }
};

// The smallest spec the tests start from; fields not named here keep their defaults. FullAccess is
// why expected turns built from it say "never" and "dangerFullAccess" unless a test changes the
// mode.
TurnSpec base() { return TurnSpec{.root = "/work/p", .access_mode = AccessMode::FullAccess}; }

// Puts each reply on a line of its own, ended by a newline. Another kind of item becomes a marker
// instead of being skipped, so an unexpected event makes the comparison fail.
std::string lines_of(const std::vector<parsed::Parsed>& items) {
  std::string out;
  for (const auto& item : items) {
    auto* reply = std::get_if<parsed::Parsed::Reply>(&item.value);
    out += reply ? reply->line : "<not a reply>";
    out += '\n';
  }
  return out;
}

TEST(CodexInput, OpeningLinesStartOrResumeTheThread) {
  TurnSpec fresh = base();
  // The expected requests have their keys in alphabetical order at every level, and the comparison
  // is of exact text, so a new parameter has to be put at its sorted place. "initialized" has no
  // id because it is a notification and gets no response. Without a skills folder the extra roots
  // are still sent, as an empty list.
  EXPECT_EQ(turn_input(fresh), (std::vector<std::string>{
      R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"quorbelin","title":"Quorbelin","version":"26.11.10"}}})",
      R"({"method":"initialized"})",
      R"({"id":12,"method":"skills/extraRoots/set","params":{"extraRoots":[]}})",
      R"({"id":2,"method":"thread/start","params":{"cwd":"/work/p"}})",
  }));

  // A session id turns the last line from thread/start into thread/resume, which adds threadId and
  // excludeTurns. The number and order of the lines stay the same, and the skills folder becomes
  // the single extra root.
  TurnSpec resumed = base();
  resumed.session = "thr-1";
  resumed.skills_folder = "/cache/launch/codex/skills";
  resumed.model = "gpt-5.2";
  resumed.instructions = "Say \"hi\"";
  auto lines = turn_input(resumed);
  // An assertion that stops the test, since the indexing below would read past the end of a
  // shorter list.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], R"({"id":12,"method":"skills/extraRoots/set","params":{"extraRoots":["/cache/launch/codex/skills"]}})");
  EXPECT_EQ(lines[3],
            R"({"id":2,"method":"thread/resume","params":{"cwd":"/work/p","developerInstructions":"Say \"hi\"","excludeTurns":true,"model":"gpt-5.2","threadId":"thr-1"}})");
  // Without a thread id the same thread gives the parameters of a fresh Codex thread.
  EXPECT_EQ(json::write(thread_params(resumed, std::nullopt)),
            R"({"cwd":"/work/p","developerInstructions":"Say \"hi\"","model":"gpt-5.2"})");
}

TEST(CodexInput, CompactionWindowAndFixedArguments) {
  TurnSpec spec = base();
  // With no window set there is no argument at all, so Codex's own limit stays in force.
  EXPECT_EQ(compact_args(spec), std::vector<std::string>{});
  spec.compaction_window = 180000;
  EXPECT_EQ(compact_args(spec), (std::vector<std::string>{"-c", "model_auto_compact_token_limit=180000"}));
  // turn_args takes no spec, so these arguments are the same for every turn; the window from
  // compact_args is separate.
  EXPECT_EQ(turn_args(), (std::vector<std::string>{"app-server", "-c", "tools.update_plan.enabled=true", "-c",
                                                  "features.default_mode_request_user_input=true"}));
}

TEST(CodexInput, TurnStartCarriesTheAccessMode) {
  CodexHome home;
  // Each access mode decides three members of the request together. Auto and AutoAcceptEdits share
  // the approval policy and the sandbox and differ only in the reviewer, "auto_review" against
  // "user".
  struct Case {
    AccessMode mode;
    const char* approval;
    const char* reviewer;
    const char* sandbox;
  } cases[] = {
      {AccessMode::Supervised, "untrusted", "user", "readOnly"},
      {AccessMode::AutoAcceptEdits, "on-request", "user", "workspaceWrite"},
      {AccessMode::Auto, "on-request", "auto_review", "workspaceWrite"},
      {AccessMode::FullAccess, "never", "user", "dangerFullAccess"},
  };
  for (const Case& c : cases) {
    TurnSpec spec = base();
    spec.access_mode = c.mode;
    // Doubled braces are fmt's escape for a single one. The spec has no model, none is reported
    // and the Codex folder is empty, so the expected text has no collaborationMode.
    EXPECT_EQ(turn_start(spec, "T", "hi", std::nullopt),
              fmt::format(R"({{"id":3,"method":"turn/start","params":{{"approvalPolicy":"{}","approvalsReviewer":"{}","cwd":"/work/p","input":[{{"text":"hi","type":"text"}}],"sandboxPolicy":{{"type":"{}"}},"threadId":"T"}}}})",
                          c.approval, c.reviewer, c.sandbox));
  }
}

TEST(CodexInput, PlanModeSendsTheCollaborationModeWithItsInstructions) {
  CodexHome home;
  // Pins the length because the comparison below inserts the constant itself and would pass with
  // any wording. The constant is inserted without JSON escaping, so that comparison also needs it
  // to be free of quotes, backslashes and line breaks.
  EXPECT_EQ(kPlanInstructions.size(), 401u);
  TurnSpec spec = base();
  spec.model = "gpt-5.2";
  spec.effort = "high";
  spec.plan_mode = true;
  // Model and effort each appear twice: as members of the turn and again in the collaboration
  // settings, where the effort is called reasoning_effort.
  EXPECT_EQ(turn_start(spec, "T", "Plan it", std::nullopt),
            fmt::format(R"({{"id":3,"method":"turn/start","params":{{"approvalPolicy":"never","approvalsReviewer":"user","collaborationMode":{{"mode":"plan","settings":{{"developer_instructions":"{}","model":"gpt-5.2","reasoning_effort":"high"}}}},"cwd":"/work/p","effort":"high","input":[{{"text":"Plan it","type":"text"}}],"model":"gpt-5.2","sandboxPolicy":{{"type":"dangerFullAccess"}},"threadId":"T"}}}})",
                        kPlanInstructions));
  // Leaving plan mode does not drop collaborationMode. It is sent with mode "default", and the
  // instructions and the effort are written as explicit nulls.
  spec.plan_mode = false;
  spec.effort = std::nullopt;
  auto params = Json::parse(turn_start(spec, "T", "Do it", std::nullopt))["params"];
  EXPECT_EQ(json::write(params["collaborationMode"]),
            R"({"mode":"default","settings":{"developer_instructions":null,"model":"gpt-5.2","reasoning_effort":null}})");
}

// The rows take away one source at a time, from the first choice to the last. Only the thread's
// own model becomes the "model" member. A reported or configured one is used just for the
// collaboration settings, and with none of the three the whole collaborationMode is left out.
TEST(CodexInput, TheCollaborationModelComesFromTheThreadThenCodexThenItsConfiguration) {
  CodexHome home;
  struct Case {
    std::optional<std::string_view> thread;
    std::optional<std::string_view> reported;
    std::optional<std::string_view> configured;
    const char* model;          // the "model" member, "" for none
    const char* collaboration;  // the collaboration model, "" for no collaborationMode
  } cases[] = {
      {"thread-m", "codex-m", "config-m", "thread-m", "thread-m"},
      {std::nullopt, "codex-m", "config-m", "", "codex-m"},
      {std::nullopt, std::nullopt, "config-m", "", "config-m"},
      {std::nullopt, std::nullopt, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    // All rows share one folder, so the file of the row before must go first or its model would
    // leak into a row that configures none. Removing a file that does not exist is no error.
    std::filesystem::remove(home.dir / "config.toml");
    if (c.configured) home.model(*c.configured);
    TurnSpec spec = base();
    spec.model = c.thread;
    auto params = Json::parse(turn_start(spec, "T", "x", c.reported))["params"];
    // The contains checks come first because reading a missing key with [] on a mutable Json adds
    // a null, and getting a string from a null throws.
    EXPECT_EQ(params.contains("model") ? params["model"].get<std::string>() : "", c.model);
    EXPECT_EQ(params.contains("collaborationMode") ? params["collaborationMode"]["settings"]["model"].get<std::string>() : "",
              c.collaboration);
  }
}

// A skill is found by the name in its SKILL.md and not by its folder: "deploy-folder" holds the
// skill "deploy". The notes folder has no SKILL.md and so gives no skill.
TEST(CodexInput, InputItemsTakeTheFirstNamedSkillAndImageAttachments) {
  TempDir skills;
  write_file(skills / "review/SKILL.md", "---\nname: review\ndescription: Reviews\n---\nBody");
  write_file(skills / "deploy-folder/SKILL.md", "---\nname: deploy\n---\n");
  write_file(skills / "notes/README.md", "not a skill");
  std::string folder = skills.path().string();
  // The skill item carries the canonical path, so the expected one is made canonical too;
  // otherwise a temporary folder reached through a symbolic link would not match.
  std::string deploy = std::filesystem::canonical(skills / "deploy-folder/SKILL.md").string();
  // Keeps only the skill items, so the cases below need not repeat the text item that comes with
  // them.
  auto skill_items = [&](std::string_view text) {
    Json out = Json::array();
    for (const auto& item : input_items(text, {}, folder))
      if (item["type"] == "skill") out.push_back(item);
    return json::write(out);
  };
  // Two skills are named and one is sent: the first in the order of the text. The comma after
  // "$deploy" is not part of the name.
  EXPECT_EQ(skill_items("use $deploy, then $review."),
            fmt::format(R"([{{"name":"deploy","path":"{}","type":"skill"}}])", deploy));
  EXPECT_EQ(skill_items("first\u2003$deploy!?)"), fmt::format(R"([{{"name":"deploy","path":"{}","type":"skill"}}])", deploy))
      << "split at Unicode white space, trailing marks stripped";
  // Each text fails for its own reason: no name after the dollar, nothing left once the marks are
  // stripped, different case, the folder's name instead of the skill's, a dollar that names no
  // skill, a dollar inside a word, and a folder without a SKILL.md.
  for (const char* none : {"$", "$,.)", "$Deploy", "$deploy-folder", "pay $5 then deploy", "x$deploy", "$notes"})
    EXPECT_EQ(skill_items(none), "[]") << none;
  // A skills folder that does not exist is treated as one without skills, and the text is still
  // sent.
  EXPECT_EQ(json::write(input_items("$deploy", {}, "/no/such/folder")), R"([{"text":"$deploy","type":"text"}])");

  // The file attachment stands between two images to show that it gets no input item while the
  // images keep their order.
  const Attachment attachments[] = {{AttachmentKind::Image, "/a.png", "a.png"},
                                    {AttachmentKind::File, "/c.txt", "c.txt"},
                                    {AttachmentKind::Image, "/b.jpg", "b.jpg"}};
  EXPECT_EQ(json::write(input_items("see", attachments, std::nullopt)),
            R"([{"text":"see","type":"text"},{"path":"/a.png","type":"localImage"},{"path":"/b.jpg","type":"localImage"}])");
  // Steering keeps the text item even when the text is empty, unlike turn_start, which then sends
  // no input.
  EXPECT_EQ(steer_input("T", "U", "", attachments),
            R"({"id":4,"method":"turn/steer","params":{"expectedTurnId":"U","input":[{"text":"","type":"text"},{"path":"/a.png","type":"localImage"},{"path":"/b.jpg","type":"localImage"}],"threadId":"T"}})");
  EXPECT_EQ(interrupt("T", "U"), R"({"id":13,"method":"turn/interrupt","params":{"threadId":"T","turnId":"U"}})");
}

TEST(CodexInput, SteeringNeverCarriesASkillAndAnEmptyTurnNoInput) {
  CodexHome home;
  TempDir skills;
  write_file(skills / "review/SKILL.md", "---\nname: review\n---\n");
  // One item means the text alone. steer_input is given no skills folder, so "$review" remains
  // plain text even though such a skill exists.
  EXPECT_EQ(Json::parse(steer_input("T", "U", "$review", {}))["params"]["input"].size(), 1u);
  const Attachment image[] = {{AttachmentKind::Image, "/a.png", "a.png"}};
  TurnSpec spec = base();
  spec.attachments = image;
  std::string folder = skills.path().string();
  spec.skills_folder = folder;
  // Empty text empties the whole input, and the image is left out with it. The same spec with
  // "$review" gives three items: text, skill and image.
  EXPECT_EQ(json::write(Json::parse(turn_start(spec, "T", "", std::nullopt))["params"]["input"]), "[]");
  EXPECT_EQ(Json::parse(turn_start(spec, "T", "$review", std::nullopt))["params"]["input"].size(), 3u);
}

TEST(CodexInput, BeginFollowsTheMessage) {
  CodexHome home;
  const Attachment image[] = {{AttachmentKind::Image, "/a.png", "a.png"}};
  auto begun = [&](std::string_view prompt, bool attached = false) {
    TurnSpec spec = base();
    spec.prompt = prompt;
    if (attached) spec.attachments = image;
    return lines_of(begin(spec, "T", "codex-m"));
  };
  // Builds the expected line with turn_start itself, so the rows below check which text and
  // attachments begin chooses, while the exact form of the request is pinned by the tests above.
  // It leaves the prompt unset and passes the text on its own.
  auto started = [&](std::string_view text, bool attached = false) {
    TurnSpec spec = base();
    if (attached) spec.attachments = image;
    return turn_start(spec, "T", text, "codex-m") + "\n";
  };
  // A goal command that stands alone has id 10. The goal requests sent ahead of a turn have id 11,
  // as in the row that sets a goal.
  const std::string get = R"({"id":10,"method":"thread/goal/get","params":{"threadId":"T"}})" "\n";
  const std::string clear = R"({"id":10,"method":"thread/goal/clear","params":{"threadId":"T"}})" "\n";
  // Commands are matched after trimming and their words in any case. Other text after /goal is an
  // objective and keeps its case: the old goal is cleared, the new one set as paused, then the
  // turn starts. The objective leaves out the attachment list that the turn's text gets. "/goal
  // resume" starts a turn with empty text. "/compact" is a command only when alone, so an
  // attachment or a further word makes it a message, and "/goals" is an ordinary word.
  struct Case {
    std::string prompt;
    bool attached;
    std::string lines;
  } cases[] = {
      {"/goal", false, get},
      {"  /goal  ", false, get},
      {"/goal off", false, clear},
      {"/goal stop", false, clear},
      {"/goal none", false, clear},
      {"/goal Clear", false, clear},
      {"/goal reset", false, clear},
      {"/goal cancel", false, clear},
      {"/goal PAUSE", false, R"({"id":10,"method":"thread/goal/set","params":{"status":"paused","threadId":"T"}})" "\n"},
      {"/goal resume", true, started("", true)},
      {"/goal Ship the Release", true,
       R"({"id":11,"method":"thread/goal/clear","params":{"threadId":"T"}})" "\n"
       R"({"id":11,"method":"thread/goal/set","params":{"objective":"Ship the Release","status":"paused","threadId":"T"}})" "\n" +
           started("Ship the Release\n\nAttached:\n- /a.png (image)", true)},
      {" /compact \n", false, R"({"id":3,"method":"thread/compact/start","params":{"threadId":"T"}})" "\n"},
      {"/compact", true, started("/compact\n\nAttached:\n- /a.png (image)", true)},
      {"/compact now", false, started("/compact now")},
      {"/goals are fine", false, started("/goals are fine")},
      {"hello", false, started("hello")},
  };
  for (const Case& c : cases) EXPECT_EQ(begun(c.prompt, c.attached), c.lines) << c.prompt;
  // Shows that the reported model really reaches the request; the table could not, because both of
  // its sides come from turn_start. The match lies in the collaboration settings, as the spec has
  // no model of its own.
  EXPECT_NE(started("hello").find(R"("model":"codex-m")"), std::string::npos) << "Codex's model is the fallback";
}

TEST(CodexInput, GoalPauseAndGoalObjects) {
  EXPECT_EQ(goal_pause("T"), R"({"id":11,"method":"thread/goal/set","params":{"status":"paused","threadId":"T"}})");
  // createdAt ends up in milliseconds: 1765000000 is multiplied by 1000, while 1765000000123 is
  // kept and -5 becomes 0. A negative or fractional count is dropped without losing the goal. An
  // unknown status, one in another case, or an objective that is missing or not text gives no goal
  // at all.
  struct Case {
    const char* object;
    std::optional<Goal> goal;
  } cases[] = {
      {R"({"objective":"ship","status":"active","createdAt":1765000000,"tokensUsed":5,"tokenBudget":100,"timeUsedSeconds":7})",
       Goal{"ship", GoalStatus::Active, 1765000000000, 0, 5, 100, 7}},
      {R"({"objective":"ship","status":"budgetLimited","createdAt":1765000000123})",
       Goal{"ship", GoalStatus::BudgetLimited, 1765000000123, 0, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"objective":"ship","status":"usageLimited","createdAt":-5,"tokensUsed":-1,"tokenBudget":1.5})",
       Goal{"ship", GoalStatus::UsageLimited, 0, 0, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"objective":"ship","status":"paused"})", Goal{"ship", GoalStatus::Paused, 0, 0, {}, {}, {}}},
      {R"({"objective":"ship","status":"done"})", std::nullopt},
      {R"({"objective":"ship","status":"Active"})", std::nullopt},
      {R"({"status":"complete"})", std::nullopt},
      {R"({"objective":7,"status":"complete"})", std::nullopt},
      {R"("complete")", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(goal_of(Json::parse(c.object)), c.goal) << c.object;
}

TEST(CodexInput, GoalReplies) {
  // The wording depends on the prompt as well as the result. A paused goal is reported as "Goal
  // paused." only after a pause command, and after "hello" it reads "Goal: x". A goal with an
  // unknown status counts as none, and a missing "cleared" counts as false.
  struct Case {
    const char* prompt;
    const char* result;
    const char* text;
  } cases[] = {
      {"/goal", R"({"goal":{"objective":"ship it","status":"active"}})", "Goal: ship it"},
      {"/goal", R"({"goal":null})", "No goal is set."},
      {"/goal", R"({"goal":{"objective":"ship it","status":"unknown"}})", "No goal is set."},
      {"/goal clear", R"({"cleared":true})", "Goal cleared."},
      {"/goal reset", R"({"cleared":false})", "No goal to clear."},
      {"/goal off", R"({})", "No goal to clear."},
      {"/goal Pause", R"({"goal":{"objective":"ship it","status":"paused"}})", "Goal paused. Send /goal resume to continue."},
      {"hello", R"({"goal":{"objective":"x","status":"paused"}})", "Goal: x"},
  };
  for (const Case& c : cases) {
    TurnSpec spec = base();
    spec.prompt = c.prompt;
    EXPECT_EQ(goal_reply(spec, Json::parse(c.result)), c.text) << c.prompt << " " << c.result;
  }
}

}  // namespace
}  // namespace quorbelin::provider::codex::input
