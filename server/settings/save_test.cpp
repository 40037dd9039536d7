/*
 * Checks the comparison of records, the merging of projects and the whole save without a database
 * or running agents. Each save test presets a FakeStore, saves through it with a Recorder, then
 * looks at the stored record and at the texts the recorder gathered. Because effects are kept as
 * plain strings in call order, a test can compare the complete sequence or just look for a prefix.
 * Records are mostly built from JSON text, so the readers in settings.cpp are exercised as well.
 */
#include "settings/save.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/record.h"

namespace quorbelin::settings {
namespace {

// A store that keeps the record in memory and can be told to refuse the next write, as a database
// whose transaction fails would.
class FakeStore final : public SettingsStore {
 public:
  Settings cached;
  // When set, its text becomes the tail of the error, and further writes fail too until it is
  // reset.
  std::optional<std::string> refuse;
  Status update_settings(const std::function<void(Settings&)>& change) override {
    Settings copy = cached;
    // Runs before the refusal is looked at, so a refused save has still done its comparing. That
    // lets the failure test show that the effects wait for the store's answer and not merely for
    // the callback.
    change(copy);
    if (refuse) return fail("Database error: " + *refuse);
    cached = std::move(copy);
    return {};
  }
};

// Records every effect in the order it happened.
class Recorder final : public SaveEffects {
 public:
  std::vector<std::string> calls;
  void apply_log_levels(const LoggingSettings& l) override {
    // The whole section is recorded as text, so a wrong value in any of its written fields shows
    // up in the comparison.
    calls.push_back(fmt::format("levels {}", json::to_text(l)));
  }
  void log_info(std::string_view target, std::string_view line) override {
    calls.push_back(fmt::format("info {} {}", target, line));
  }
  void apply_rules() override { calls.push_back("apply_rules"); }
  void retire_all_idle() override { calls.push_back("retire_all_idle"); }
  // Matches the start of a recorded text: "info" finds any log line, while a longer prefix also
  // pins the target and the first changed keys.
  bool called(std::string_view prefix) const {
    return std::any_of(calls.begin(), calls.end(), [&](const auto& c) { return c.starts_with(prefix); });
  }
};

// The result is dereferenced without a test, so `text` must be readable as Settings.
Settings settings_of(std::string_view text) {
  return *json::from_text<Settings>(text);
}

Project project(std::string id, std::string name) {
  // `id` is copied and not moved, because the path is built from it afterwards. The path depends
  // on the id alone, so two projects with one id and different names differ in name only.
  return Project{id, std::move(name), "/src/" + id};
}

std::vector<std::string> ids(const std::vector<Project>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.id);
  return out;
}

TEST(ChangedSections, ListsDifferingKeysInByteOrder) {
  Settings a;
  EXPECT_TRUE(changed_sections(a, a).empty());
  // Gives a value other than the default to each section the writer emits. A new section has to be
  // added both here and to the expected list below, or its comparison goes untested.
  Settings b =
      settings_of(R"({"onboarded":true,"theme":"light","agents":["codex"],"agentPaths":{"codex":"/c"},)"
           R"("systemPrompts":{"api":"x"},"integrations":{"github":true,"terminal":false,"figma":false,)"
           R"("browser":false},"projects":[{"id":"p","name":"p","path":"/p"}],"activeProjectId":"p",)"
           R"("tokens":{"warnAbove":1},"visionModel":"v","skillsDir":"/s","disabledSkills":["s"],)"
           R"("notifications":{"goalComplete":false},"updates":{"checkEveryMinutes":20},"logo":"l",)"
           R"("chatBackground":{"kind":"preset","id":"d"},"logging":{"app":"trace"},)"
           R"("terminal":{"scrollback":5},"permissions":{"seeded":true},"confirmAnswers":true,)"
           R"("steerWhileWorking":true,"pluginsDir":"/p","disabledPlugins":["x"],"computerUse":true,)"
           R"("checks":{"afterEveryTask":true}})");
  EXPECT_EQ(changed_sections(a, b),
            (std::vector<std::string>{
                "activeProjectId", "agentPaths",     "agents",          "chatBackground",    "checks",
                "computerUse",     "confirmAnswers", "disabledPlugins", "disabledSkills",    "integrations",
                "logging",         "logo",           "notifications",   "onboarded",         "permissions",
                "pluginsDir",      "projects",       "skillsDir",       "steerWhileWorking", "systemPrompts",
                "terminal",        "theme",          "tokens",          "updates",           "visionModel"}));
  // Only the input-only keys differ: nothing changed.
  EXPECT_TRUE(changed_sections(a, settings_of(R"({"agent":"codex","importLogDisabled":true})")).empty());
  // The same members given in another order are the same value.
  EXPECT_TRUE(changed_sections(settings_of(R"({"systemPrompts":{"claude":"a","codex":"b"}})"),
                               settings_of(R"({"systemPrompts":{"codex":"b","claude":"a"}})"))
                  .empty());
}

// Each row is two JSON texts and whether they count as equal. The rows cover what a shallow
// comparison would get wrong: member order, integer against float, a negative against the largest
// unsigned number, arrays where one is a prefix of the other, and objects of equal size with
// different keys.
TEST(ChangedSections, ValuesCompareDeeply) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {R"({"x":1,"y":[1,{"z":null}]})", R"({"y":[1,{"z":null}],"x":1})", true},
      {"1", "1.0", false},
      {"1.5", "1.5", true},
      {"-1", "18446744073709551615", false},
      {"3", "3", true},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1,1]", false},
      {R"({"a":1})", R"({"a":1,"b":1})", false},
      {R"({"a":1,"b":2})", R"({"a":1,"c":2})", false},
      {"null", "null", true},
      {"true", "1", false},
      {R"("a")", R"("a")", true},
      {R"("a")", R"("A")", false},
      {"{}", "[]", false},
  };
  for (const auto& c : cases) {
    Json a = Json::parse(c.a), b = Json::parse(c.b);
    EXPECT_EQ(json_equal(a, b), c.same) << c.a << " vs " << c.b;
    // Asked in both directions because the object comparison walks the keys of its first argument
    // only; a missing size check would show in one direction and stay hidden in the other.
    EXPECT_EQ(json_equal(b, a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(SaveSettings, AppliesEffectsInOrderAfterStoring) {
  FakeStore store;
  Recorder fx;
  Settings next = settings_of(R"({"theme":"light","logging":{"app":"debug"}})");
  ASSERT_TRUE(save_settings(store, fx, next));
  EXPECT_EQ(store.cached.theme, Theme::Light);
  // Comparing the full list proves the order and also the absence of retire_all_idle, since
  // neither permissions nor prompts differ from the default record. The levels come before the log
  // line, so the line is written under the levels just saved.
  EXPECT_EQ(fx.calls, (std::vector<std::string>{
                          fmt::format("levels {}", json::to_text(next.logging)),
                          "info quorbelin_server::settings settings changed: logging, theme",
                          "apply_rules",
                      }));
}

TEST(SaveSettings, EqualRecordLogsNothingRetiresNothingButDecidesApprovalsAgain) {
  FakeStore store;
  store.cached = settings_of(R"({"theme":"light"})");
  Recorder fx;
  // The store's own record can be passed as the new one because save_settings takes its argument
  // by value; replacing `cached` does not disturb that copy.
  ASSERT_TRUE(save_settings(store, fx, store.cached));
  EXPECT_FALSE(fx.called("info"));
  EXPECT_FALSE(fx.called("retire_all_idle"));
  EXPECT_TRUE(fx.called("apply_rules"));
}

TEST(SaveSettings, ChangeLineDependsOnTheNewApplicationLevel) {
  struct Case {
    const char* app;
    bool logged;
  } cases[] = {{"trace", true},    {"debug", true},  {"info", true},
               {"warning", false}, {"error", false}, {"off", false}};
  for (const auto& c : cases) {
    FakeStore store;
    Recorder fx;
    // The threads level is set to trace so that "logging" differs from the default in the "info"
    // row too, where app alone would leave the section unchanged. One expected line then serves
    // all rows. Doubled braces are the format string's way of writing a single one.
    auto next = settings_of(fmt::format(
        R"({{"theme":"system","agentPaths":{{"claude":"/c"}},"logging":{{"app":"{}","threads":"trace"}}}})",
        c.app));
    ASSERT_TRUE(save_settings(store, fx, next));
    EXPECT_EQ(fx.called("info quorbelin_server::settings settings changed: agentPaths, logging, theme"),
              c.logged)
        << c.app;
  }
}

// Rows pair a stored record with a saved one. A changed prompt retires, and so do a deny rule for
// chats and a project's own default; an allow rule under "everywhere", a new logo, reordered
// projects and reordered prompt members do not. The approvals are decided again in every row.
TEST(SaveSettings, RetiresIdleAgentsOnlyWhenGuardsOrPromptsChange) {
  struct Case {
    const char* old_text;
    const char* new_text;
    bool retired;
  } cases[] = {
      {R"({"systemPrompts":{"codex":"a"}})", R"({"systemPrompts":{"codex":"b"}})", true},
      {R"({"systemPrompts":{"codex":"a"}})", R"({"systemPrompts":{"codex":"a","api":""}})", true},
      {R"({"systemPrompts":{"codex":"a","api":"b"}})", R"({"systemPrompts":{"api":"b","codex":"a"}})", false},
      {"{}",
       R"({"permissions":{"everywhere":{"rules":[{"id":"r","kind":"command","pattern":"ls","effect":"allow"}]}}})",
       false},
      {"{}",
       R"({"permissions":{"chats":{"rules":[{"id":"r","kind":"command","pattern":"rm","effect":"deny"}]}}})",
       true},
      {"{}", R"({"permissions":{"projects":{"p":{"defaults":{"web":"deny"}}}}})", true},
      {"{}", R"({"logo":"cube"})", false},
      {R"({"projects":[{"id":"a","name":"a","path":"/a"},{"id":"b","name":"b","path":"/b"}]})",
       R"({"projects":[{"id":"b","name":"b","path":"/b"},{"id":"a","name":"a","path":"/a"}]})", false},
  };
  for (const auto& c : cases) {
    FakeStore store;
    store.cached = settings_of(c.old_text);
    Recorder fx;
    ASSERT_TRUE(save_settings(store, fx, settings_of(c.new_text)));
    EXPECT_EQ(fx.called("retire_all_idle"), c.retired) << c.old_text << " -> " << c.new_text;
    EXPECT_TRUE(fx.called("apply_rules"));
  }
}

TEST(SaveSettings, FailedSaveChangesNothing) {
  FakeStore store;
  store.cached = settings_of(R"({"theme":"light","logging":{"agents":"debug"}})");
  std::string before = json::to_text(store.cached);
  store.refuse = "disk I/O error";
  Recorder fx;
  // Theme, logging and prompts all differ from the stored record, so levels, a log line and a
  // retirement would each be recorded if the refusal were ignored.
  auto r = save_settings(store, fx,
                         settings_of(R"({"theme":"dark","logging":{"agents":"off"},"systemPrompts":{"api":"x"}})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Database error: disk I/O error");
  EXPECT_EQ(json::to_text(store.cached), before);
  // The streamed front() is evaluated only when the expectation fails, and then the list has an
  // element.
  EXPECT_TRUE(fx.calls.empty()) << fx.calls.front();  // no level, no line, no runner call
}

TEST(SaveSettings, NeverOverwritesProjectsChangedWhileThePageHeldAnOlderCopy) {
  // The page read a, b, d; since then c was added, a renamed and d removed by project operations.
  FakeStore store;
  store.cached.projects = {project("a", "renamed"), project("b", "b"), project("c", "c")};
  Settings page;
  page.projects = {project("d", "d"), project("b", "b"), project("a", "a")};  // reordered by the person
  Recorder fx;
  ASSERT_TRUE(save_settings(store, fx, page));
  // d is no longer stored and is skipped, b and a follow the page's order, and c, unknown to the
  // page, goes last.
  EXPECT_EQ(ids(store.cached.projects), (std::vector<std::string>{"b", "a", "c"}));
  // Index 1 is a, which keeps its stored name although the page sent "a".
  EXPECT_EQ(store.cached.projects[1].name, "renamed");

  // A stale copy that only lacks the new project changes no project and does not list them.
  FakeStore same;
  same.cached.projects = {project("a", "a"), project("c", "c")};
  Settings stale;
  stale.projects = {project("a", "a")};
  stale.theme = Theme::Light;
  Recorder fx2;
  ASSERT_TRUE(save_settings(same, fx2, stale));
  EXPECT_EQ(ids(same.cached.projects), (std::vector<std::string>{"a", "c"}));
  // The merge puts c back before the sections are compared, so the projects are equal. Had they
  // differed, "projects" would sort ahead of "theme" and this prefix would not match.
  EXPECT_TRUE(fx2.called("info quorbelin_server::settings settings changed: theme"));
}

TEST(SaveSettings, MergeProjectsKeepsStoredOnesOnce) {
  std::vector<Project> stored{project("a", "a"), project("b", "b")};
  // An id sent twice is placed once, at its first position, and the unlisted a follows.
  EXPECT_EQ(ids(merge_projects(stored, {project("b", "b"), project("b", "b")})),
            (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ids(merge_projects(stored, {})), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(merge_projects({}, {project("x", "x")}).empty());
}

}  // namespace
}  // namespace quorbelin::settings
