/*
 * Pins the JSON form of the settings record and the rules applied to a copy of it. One expected
 * text, default_text, is shared by the tests of empty, partial and positional input, so a change
 * to a field's default, key or place in the struct shows up there first. Most tests read a text,
 * then look at the fields or write the record again; those that expect a refusal call the reader
 * directly and compare its message word for word. The last tests leave JSON aside and check the
 * compact windows, the checks, the update interval and the load and legacy rules.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/record.h"

namespace quorbelin::settings {
namespace {

// The default record as stored and as the interface receives it.
constexpr std::string_view default_text =
    R"({"onboarded":false,"theme":"dark","agents":[],"agentPaths":{},"systemPrompts":{},)"
    R"("integrations":{"github":false,"terminal":false,"figma":false,"browser":false},"projects":[],)"
    R"("activeProjectId":null,"tokens":{"showUsage":true,"warnAbove":150000,"askBeforeResume":true,)"
    R"("claudeCompactWindow":200000,"compactWindowDefaulted":true,"apiCompactWindow":128000,)"
    R"("codexCompactWindow":0,"opencodeCompactWindow":0,"antigravityCompactWindow":0,"defaultModels":{},)"
    R"("generateTitles":true},"visionModel":null,"skillsDir":null,"disabledSkills":[],)"
    R"("notifications":{"goalComplete":true,"taskComplete":true},"updates":{"checkEveryMinutes":10},)"
    R"("logo":null,"chatBackground":{"kind":"none"},)"
    R"("logging":{"app":"info","window":"info","agents":"info","imports":"info","threads":"debug","threadMenu":true},)"
    R"("terminal":{"env":{},"inheritEnv":true,"cwd":null,"detectLocale":"auto","fontFamily":null,"fontSize":14.0,)"
    R"("lineHeight":1.1,"letterSpacing":0.0,"fontWeight":"normal","fontWeightBold":"bold","cursorStyle":"block",)"
    R"("cursorBlinking":false,"cursorWidth":1,"scrollback":1000,"copyOnSelection":false,)"
    R"("rightClickBehavior":"default","altClickMovesCursor":true,"macOptionIsMeta":false,)"
    R"("drawBoldTextInBrightColors":true,"minimumContrastRatio":4.5,"smoothScrolling":false,)"
    R"("mouseWheelScrollSensitivity":1.0,"fastScrollSensitivity":5.0},)"
    R"("permissions":{"everywhere":{"defaults":{},"rules":[]},"chats":{"defaults":{},"rules":[]},)"
    R"("projects":{},"seeded":false},)"
    R"("confirmAnswers":false,"steerWhileWorking":false,"pluginsDir":null,"disabledPlugins":[],)"
    R"("computerUse":false,"checks":{"afterEveryTask":false,"projects":{}}})";

// A text that does not read is reported as a failure, yet the test goes on with a default record,
// so later mismatches in the same test may only follow from the first. Use it for texts that must
// read; a test of refusals needs from_text itself.
Settings read(std::string_view text) {
  auto s = json::from_text<Settings>(text);
  EXPECT_TRUE(s) << text << ": " << s.error();
  return s ? std::move(*s) : Settings{};
}

// The written value of one top-level key after reading `text`.
Json written(std::string_view text, const char* key) {
  // Indexing a Json object by a key it lacks gives null and no failure, so a misspelt key shows up
  // as a wrong value in the caller's comparison.
  return json::to_value(read(text))[key];
}

// Covers both ways of writing, straight to text and through a Json value. They must agree byte for
// byte, so the Json value has to keep the keys in struct order too.
TEST(Settings, DefaultRecordIsWrittenExactly) {
  EXPECT_EQ(json::to_text(Settings{}), default_text);
  EXPECT_EQ(json::write(json::to_value(Settings{})), default_text);
  // An absent section and an empty one must come to the same record, whether the empty one is an
  // object or an array, because defaults are filled in at each level separately.
  for (const char* empty : {"{}", "[]", " {} \n", R"({"terminal":{},"tokens":[],"logging":{},"checks":[]})"})
    EXPECT_EQ(json::to_text(read(empty)), default_text) << empty;
}

// Places an unknown key at the top level and inside three sections. The top-level one holds nested
// arrays and objects, so the reader has to step over a whole value and still find "theme" after
// it.
TEST(Settings, UnknownKeysAreSkippedAndGoneAfterWriting) {
  auto s = read(R"({"fromNewerVersion":{"a":[1,{"b":null}]},"theme":"light",)"
                R"("terminal":{"colour":"red"},"tokens":{"showUsage":false,"extra":1},)"
                R"("logging":{"app":"trace","colour":1}})");
  // Looks at the written form because the struct has no member that could hold an unknown key;
  // only the output can show that it is gone.
  Json v = json::to_value(s);
  EXPECT_FALSE(v.contains("fromNewerVersion"));
  EXPECT_EQ(v["theme"], "light");
  EXPECT_FALSE(v["terminal"].contains("colour"));
  EXPECT_EQ(v["tokens"]["showUsage"], false);
  EXPECT_FALSE(v["tokens"].contains("extra"));
  EXPECT_EQ(v["logging"]["app"], "trace");
  EXPECT_EQ(v["logging"]["threads"], "debug");  // a present section fills its own missing keys
}

// The first write may differ from the input: "gemini" becomes "antigravity", map keys are sorted
// and 13 becomes 13.0. After that the text must be stable, so a second read and write has to
// return it unchanged. Texts are compared because Settings itself has no equality operator.
TEST(Settings, WrittenRecordReadsBackToTheSameTextButLosesInputOnlyKeys) {
  auto s = read(R"({"onboarded":true,"theme":"system","agents":["codex","gemini"],"agent":"api",)"
                R"("agentPaths":{"codex":"/opt/codex"},"systemPrompts":{"claude":"Be brief.","api":""},)"
                R"("integrations":{"browser":true,"figma":false,"terminal":true,"github":false},)"
                R"("projects":[{"id":"p1","name":"one","path":"/src/one"}],"activeProjectId":"p1",)"
                R"("tokens":{"defaultModels":{"gemini":"m1","claude":"opus"},"codexCompactWindow":90000},)"
                R"("visionModel":"v","skillsDir":"/s","disabledSkills":["a"],"logo":"cube-3",)"
                R"("chatBackground":{"kind":"preset","id":"dunes"},"importLogDisabled":true,)"
                R"("terminal":{"env":{"FOO":"a","BAR":null},"fontSize":13,"lineHeight":1.35,"cwd":"~/src"},)"
                R"("permissions":{"everywhere":{"defaults":{"web":"deny","edit":"ask"},)"
                R"("rules":[{"id":"r1","kind":"command","pattern":"ls","effect":"allow"}]},"seeded":true},)"
                R"("pluginsDir":"/p","disabledPlugins":["x"],"computerUse":true,)"
                R"("checks":{"afterEveryTask":true,"projects":{"p1":false}}})");
  // Checks that the two read-only keys did arrive in the struct; otherwise their absence from the
  // text below would prove nothing about the writer.
  EXPECT_EQ(s.agent, AgentKind::Api);
  EXPECT_TRUE(s.import_log_disabled);
  std::string text = json::to_text(s);
  // The closing quote and colon belong to the search, since a bare "agent" would also match
  // "agents" and "agentPaths", which must be written.
  EXPECT_EQ(text.find("\"agent\":"), std::string::npos);
  EXPECT_EQ(text.find("importLogDisabled"), std::string::npos);
  EXPECT_NE(text.find(R"("agents":["codex","antigravity"])"), std::string::npos);
  // The input named gemini before claude. The map is ordered by the AgentKind value, so claude
  // comes out first whatever order was read.
  EXPECT_NE(text.find(R"("defaultModels":{"claude":"opus","antigravity":"m1"})"), std::string::npos);
  EXPECT_NE(text.find(R"("env":{"BAR":null,"FOO":"a"})"), std::string::npos);  // names in byte order
  EXPECT_NE(text.find(R"("fontSize":13.0,"lineHeight":1.35)"), std::string::npos);
  EXPECT_NE(text.find(R"("defaults":{"edit":"ask","web":"deny"})"), std::string::npos);
  auto back = read(text);
  EXPECT_EQ(json::to_text(back), text);
  EXPECT_FALSE(back.agent);
  EXPECT_FALSE(back.import_log_disabled);
  // Takes the route through a Json value without any text in between; it must lose and keep the
  // same things as the route through text.
  EXPECT_EQ(json::to_text(*json::from_value<Settings>(json::to_value(s))), text);
}

// The table pairs an input number with its written form. 16777217 is 2^24 + 1, which needs one bit
// more than a 32-bit float holds, so it becomes 16777216.0. 1.100000023841858 is what 1.1f looks
// like when widened, so it has to shrink back to 1.1. 3.4028235e38 is the largest finite value and
// must not overflow to infinity.
TEST(Settings, FloatsAreHeldAs32BitsAndWrittenInTheirShortestForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"13", "13.0"},
      {"1.1", "1.1"},
      {"0.1", "0.1"},
      {"-2.5", "-2.5"},
      {"0", "0.0"},
      {"1e21", "1e21"},
      {"16777217", "16777216.0"},  // the nearest 32-bit value
      {"1.100000023841858", "1.1"},
      {"3.4028235e38", "3.4028235e38"},
      {"1e-7", "1e-7"},
  };
  for (const auto& c : cases) {
    // Doubled braces are literal braces to fmt, and the input goes in without quotes so that it is
    // read as a JSON number.
    auto v = written(fmt::format(R"({{"terminal":{{"lineHeight":{}}}}})", c.in), "terminal");
    // Compares the written text, as a comparison of Json numbers would take 13 and 13.0 for equal
    // and miss a lost ".0".
    EXPECT_EQ(json::write(v["lineHeight"]), c.out) << c.in;
  }
  EXPECT_EQ(read(R"({"terminal":{"lineHeight":1.1}})").terminal.line_height, 1.1f);
}

// Tries the edges of both widths: 4294967295 is the last u32 and one more is refused. 150000.0 is
// refused although it is whole, because a decimal point makes it a floating point number. Out of
// range is reported as an invalid value, a fraction or a string as an invalid type.
TEST(Settings, IntegersAcceptOnlyWholeNumbersInTheirRange) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"terminal":{"scrollback":0}})", nullptr},
      {R"({"terminal":{"scrollback":4294967295}})", nullptr},
      {R"({"terminal":{"scrollback":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"terminal":{"scrollback":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"terminal":{"scrollback":1.5}})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"tokens":{"warnAbove":0}})", nullptr},
      {R"({"tokens":{"warnAbove":18446744073709551615}})", nullptr},
      {R"({"tokens":{"warnAbove":150000.0}})", "invalid type: floating point `150000.0`, expected u64"},
      {R"({"tokens":{"warnAbove":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"tokens":{"apiCompactWindow":"128000"}})", "invalid type: string \"128000\", expected u64"},
      {R"({"updates":{"checkEveryMinutes":1000}})", nullptr},
      {R"({"updates":{"checkEveryMinutes":-5}})", "invalid value: integer `-5`, expected u32"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<Settings>(c.text);
    // When a text reads against expectation, the word "reads" takes the place of the message, so
    // the mismatch is reported and error() is not called on a success.
    if (c.error)
      EXPECT_EQ(r ? "reads" : r.error(), c.error) << c.text;
    else
      EXPECT_TRUE(r) << c.text << ": " << r.error();
  }
  // Zero is kept as stored; the bound of 10 to 60 minutes is applied only when update_interval is
  // asked.
  EXPECT_EQ(read(R"({"updates":{"checkEveryMinutes":0}})").updates.check_every_minutes, 0u);
}

// One bad value anywhere refuses the whole record. Null is not the same as a missing key:
// "terminal":null fails where leaving the section out gives defaults. Spellings are matched by
// case, so "Dark" is unknown. The arrays for terminal and tokens carry one value more than the 23
// and 11 fields, and a new field in either section needs its array here lengthened. Integrations
// has no defaults to fall back on, so a short array fails as well.
TEST(Settings, UnreadableValuesFailTheWholeRecord) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"("x")", "invalid type: string \"x\", expected struct Settings"},
      {"null", "invalid type: null, expected struct Settings"},
      {"5", "invalid type: integer `5`, expected struct Settings"},
      {R"({"theme":"Dark"})", "unknown variant `Dark`, expected one of `light`, `dark`, `system`"},
      {R"({"theme":null})", "invalid type: null, expected string or map"},
      {R"({"theme":"dark","theme":"light"})", "duplicate field `theme`"},
      {R"({"onboarded":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"agents":null})", "invalid type: null, expected a sequence"},
      {R"({"agents":["claud"]})",
       "unknown variant `claud`, expected one of `claude`, `codex`, `antigravity`, `gemini`, `opencode`, "
       "`api`"},
      {R"({"agentPaths":{"claud":"/x"}})",
       "unknown variant `claud`, expected one of `claude`, `codex`, `antigravity`, `gemini`, `opencode`, "
       "`api`"},
      {R"({"activeProjectId":5})", "invalid type: integer `5`, expected a string"},
      {R"({"projects":[{"id":"p","name":"n"}]})", "missing field `path`"},
      {R"({"chatBackground":null})", "invalid type: null, expected internally tagged enum ChatBackground"},
      {R"({"chatBackground":"none"})",
       "invalid type: string \"none\", expected internally tagged enum ChatBackground"},
      {R"({"integrations":{"github":true}})", "missing field `terminal`"},
      {R"({"integrations":[true]})", "invalid length 1, expected struct Integrations with 4 elements"},
      {R"({"integrations":{"github":true,"terminal":true,"figma":true,"browser":1}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"logging":{"app":"warn"}})",
       "unknown variant `warn`, expected one of `off`, `error`, `warning`, `info`, `debug`, `trace`"},
      {R"({"logging":{"app":"INFO"}})",
       "unknown variant `INFO`, expected one of `off`, `error`, `warning`, `info`, `debug`, `trace`"},
      {R"({"logging":{"app":3}})", "invalid type: integer `3`, expected string or map"},
      {R"({"logging":{"app":{"debug":1}}})", "invalid type: integer `1`, expected unit"},
      {R"({"logging":{"app":{"debug":null,"info":null}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"logging":{"app":{"loud":null}}})",
       "unknown variant `loud`, expected one of `off`, `error`, `warning`, `info`, `debug`, `trace`"},
      {R"({"logging":null})", "invalid type: null, expected struct LoggingSettings"},
      {R"({"terminal":null})", "invalid type: null, expected struct TerminalSettings"},
      {R"({"terminal":{"cursorStyle":"bar"}})",
       "unknown variant `bar`, expected one of `block`, `line`, `underline`"},
      {R"({"terminal":{"cursorStyle":"Block"}})",
       "unknown variant `Block`, expected one of `block`, `line`, `underline`"},
      {R"({"terminal":{"detectLocale":"yes"}})",
       "unknown variant `yes`, expected one of `auto`, `off`, `on`"},
      {R"({"terminal":{"rightClickBehavior":"menu"}})",
       "unknown variant `menu`, expected one of `default`, `copyPaste`, `paste`, `selectWord`, `nothing`"},
      {R"({"terminal":{"fontSize":12,"fontSize":13}})", "duplicate field `fontSize`"},
      {R"({"terminal":{"fontSize":null}})", "invalid type: null, expected f32"},
      {R"({"terminal":{"inheritEnv":"false"}})", "invalid type: string \"false\", expected a boolean"},
      {R"({"terminal":{"env":{"A":1}}})", "invalid type: integer `1`, expected a string"},
      {R"({"terminal":{"fontWeight":null}})", "invalid type: null, expected a string"},
      {R"({"terminal":[{},true,null,"auto",null,14,1.1,0,"normal","bold","block",false,1,1000,false,"default",)"
       R"(true,false,true,4.5,false,1,5,null]})",
       "invalid length 24, expected fewer elements in array"},
      {R"({"tokens":null})", "invalid type: null, expected struct TokenSettings"},
      {R"({"tokens":{"defaultModels":{"claud":"m1"}}})",
       "unknown variant `claud`, expected one of `claude`, `codex`, `antigravity`, `gemini`, `opencode`, "
       "`api`"},
      {R"({"tokens":{"defaultModels":{"claude":null}}})", "invalid type: null, expected a string"},
      {R"({"tokens":[true,1,true,1,true,1,1,1,1,{},true,1]})",
       "invalid length 12, expected fewer elements in array"},
      {R"({"checks":{"projects":{"p1":1}}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"updates":{"checkEveryMinutes":10,"checkEveryMinutes":20}})",
       "duplicate field `checkEveryMinutes`"},
      {R"({"permissions":{"everywhere":{"rules":[{"id":"r","kind":"command","effect":"allow"}]}}})",
       "missing field `pattern`"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<Settings>(c.text);
    EXPECT_EQ(r ? "reads" : r.error(), c.error) << c.text;
  }
  // Text after a complete value is refused, even a single comma. Only the refusal is checked here,
  // not its wording.
  EXPECT_FALSE(json::from_text<Settings>(R"({} x)"));
  EXPECT_FALSE(json::from_text<Settings>(R"({"theme":"dark"},)"));
}

TEST(Settings, SectionsReadTheirOtherForms) {
  // An enumeration as an object holding only its spelling.
  auto s = read(R"({"theme":{"light":null},"terminal":{"cursorStyle":{"underline":null}},)"
                R"("logging":{"app":{"debug":null}}})");
  EXPECT_EQ(s.theme, Theme::Light);
  EXPECT_EQ(s.terminal.cursor_style, CursorStyle::Underline);
  EXPECT_EQ(s.logging.app, LogLevel::Debug);
  // The object form is accepted on input only; writing gives the plain spelling back.
  EXPECT_EQ(json::to_value(s)["logging"]["app"], "debug");

  // Sections as arrays of their values in order; missing values keep their defaults.
  s = read(R"({"terminal":[{"X":"1"},false],"logging":["error"],"integrations":[true,false,true,false],)"
           R"("updates":[30],"chatBackground":["image","/b/1.png"]})");
  EXPECT_EQ(s.terminal.env.at("X"), "1");
  EXPECT_FALSE(s.terminal.inherit_env);
  // The array gave the first two of the section's values, and scrollback is the fourteenth, so it
  // keeps its default.
  EXPECT_EQ(s.terminal.scrollback, 1000u);
  EXPECT_EQ(s.logging.app, LogLevel::Error);
  EXPECT_EQ(s.logging.threads, LogLevel::Debug);
  // Positions follow the struct: github, terminal, figma, browser. Mixed values are used so that
  // two swapped fields would be noticed.
  EXPECT_TRUE(s.integrations.github && s.integrations.figma && !s.integrations.terminal);
  EXPECT_EQ(s.updates.check_every_minutes, 30u);
  EXPECT_EQ(s.chat_background, ChatBackground::image("/b/1.png"));

  // The whole record as an array: "agent" is fourth and "importLogDisabled" eighteenth.
  s = read(R"([true,"light",[],"codex",{},{},{"github":true,"terminal":true,"figma":true,"browser":true},)"
           R"([],null,{},null,null,[],{},{},null,{"kind":"none"},true])");
  // The array stops after its eighteenth value, so the nine fields from "logging" on take their
  // defaults.
  EXPECT_TRUE(s.onboarded);
  EXPECT_EQ(s.agent, AgentKind::Codex);
  EXPECT_TRUE(s.integrations.browser);
  EXPECT_TRUE(s.import_log_disabled);
  // The default record's values by position read as the default record; a 28th value is refused.
  Json positions = Json::array();
  const Json defaults = json::to_value(Settings{});
  // The written object has 25 values in struct order. Adding a value at the two places that are
  // never written, null for the optional agent and false for the switch, gives the 27 positions
  // the reader expects.
  for (const auto& [key, value] : defaults.items()) {
    positions.push_back(value);
    if (key == "agents") positions.push_back(nullptr);        // "agent"
    if (key == "chatBackground") positions.push_back(false);  // "importLogDisabled"
  }
  // Stops the test when the count is off, since the steps below rely on an exact fit. A new field
  // in Settings changes this number and the length in the message below.
  ASSERT_EQ(positions.size(), 27u);
  EXPECT_EQ(json::to_text(*json::from_value<Settings>(positions)), default_text);
  positions.push_back(true);
  EXPECT_EQ(json::from_value<Settings>(positions).error(),
            "invalid length 28, expected fewer elements in array");

  // Free maps keep the later of two equal keys; "gemini" and "antigravity" name the same kind.
  s = read(R"({"checks":{"projects":{"p":true,"p":false}},"terminal":{"env":{"A":"1","A":"2"}},)"
           R"("tokens":{"defaultModels":{"antigravity":"a","gemini":"g"}}})");
  // Maps with free keys differ here from structs, where a repeated key such as "theme" fails the
  // record.
  EXPECT_FALSE(s.checks.projects.at("p"));
  EXPECT_EQ(s.terminal.env.at("A"), "2");
  // Both spellings lead to one map key, and "gemini" was read last, so its "g" replaces "a".
  EXPECT_EQ(json::to_value(s)["tokens"]["defaultModels"], Json::parse(R"({"antigravity":"g"})"));
}

// Codex, OpenCode and Antigravity get distinct windows because their defaults are all 0, which
// would hide a mix-up between them. Claude and Api keep their defaults, which already differ.
TEST(Settings, CompactWindowsByAgentKind) {
  TokenSettings t;
  t.codex_compact_window = 90000;
  t.opencode_compact_window = 70000;
  t.antigravity_compact_window = 100000;
  struct Case {
    AgentKind kind;
    uint64_t window;
  } cases[] = {{AgentKind::Claude, 200000},
               {AgentKind::Codex, 90000},
               {AgentKind::Antigravity, 100000},
               {AgentKind::OpenCode, 70000},
               {AgentKind::Api, 128000}};
  for (const auto& c : cases) {
    EXPECT_EQ(compact_window(t, c.kind), c.window) << json::json_name(c.kind);
    EXPECT_EQ(effective_compact_window(t, c.kind, std::nullopt), c.window);
    EXPECT_EQ(effective_compact_window(t, c.kind, 50000), 50000u);
    EXPECT_EQ(effective_compact_window(t, c.kind, 0), 0u);  // a chat's own 0 stands
  }
}

// "p" and "q" hold opposite choices and "other" has no entry. Switching the default from true to
// false must change the answer for "other" alone.
TEST(Settings, ChecksRunByTheProjectsOwnChoiceElseTheDefault) {
  CheckSettings c;
  c.projects = {{"p", false}, {"q", true}};
  c.after_every_task = true;
  EXPECT_FALSE(checks_enabled(c, "p"));
  EXPECT_TRUE(checks_enabled(c, "q"));
  EXPECT_TRUE(checks_enabled(c, "other"));
  c.after_every_task = false;
  EXPECT_FALSE(checks_enabled(c, "p"));
  EXPECT_TRUE(checks_enabled(c, "q"));
  EXPECT_FALSE(checks_enabled(c, "other"));
}

// UINT32_MAX has to give 60: the bound must be taken on the unsigned value, since as a signed
// 32-bit number it would be -1 and end up at 10.
TEST(Settings, UpdateIntervalIsBoundedToTenToSixtyMinutes) {
  struct Case {
    uint32_t stored;
    int minutes;
  } cases[] = {{0, 10}, {1, 10}, {10, 10}, {11, 11}, {59, 59}, {60, 60}, {1000, 60}, {UINT32_MAX, 60}};
  for (const auto& c : cases)
    EXPECT_EQ(update_interval(UpdateSettings{c.stored}).count(), c.minutes) << c.stored;
}

// The first record has every load rule still to run: the older switch is set, the window change is
// not marked as done and "seeded" is missing. Later records have rules already done or with
// nothing to change, and the last part covers the legacy agent and the default agent.
TEST(Settings, LoadAndLegacyRules) {
  auto s = read(
      R"({"importLogDisabled":true,"tokens":{"compactWindowDefaulted":false,"claudeCompactWindow":0},)"
      R"("permissions":{"everywhere":{"rules":[{"id":"mine","kind":"web","pattern":"x.org","effect":"deny"}]}}})");
  apply_load_rules(s);
  EXPECT_EQ(s.logging.imports, LogLevel::Off);
  EXPECT_TRUE(s.permissions.seeded);  // the built-in rules follow the person's own
  // Asks for the person's rule and at least one more; with a single rule, front and back would be
  // the same element.
  ASSERT_GT(s.permissions.everywhere.rules.size(), 1u);
  EXPECT_EQ(s.permissions.everywhere.rules.front().id, "mine");
  EXPECT_TRUE(s.permissions.everywhere.rules.back().id.starts_with("default:"));
  // Only the imports level is switched off; the other logging levels stay as read.
  EXPECT_EQ(s.logging.app, LogLevel::Info);
  EXPECT_TRUE(s.tokens.compact_window_defaulted);
  EXPECT_EQ(s.tokens.claude_compact_window, 200000u);
  // After the rules have run, the older switch lives on as the imports level, which is written, so
  // the choice survives a save although its own key does not.
  std::string text = json::to_text(s);
  EXPECT_NE(text.find(R"("imports":"off")"), std::string::npos);
  EXPECT_EQ(text.find("importLogDisabled"), std::string::npos);

  s = read(R"({"tokens":{"compactWindowDefaulted":false,"claudeCompactWindow":180000}})");
  // The one-time change replaces only a window of 0, so a size the person chose stays at 180000.
  apply_load_rules(s);
  EXPECT_EQ(s.tokens.claude_compact_window, 180000u);
  // "compactWindowDefaulted" is left out and reads as true, which makes this 0 a deliberate choice
  // that must stand. "seeded" has to be given, as its default is false.
  s = read(R"({"tokens":{"claudeCompactWindow":0},"permissions":{"seeded":true}})");  // both ran before
  apply_load_rules(s);
  EXPECT_EQ(s.tokens.claude_compact_window, 0u);
  EXPECT_TRUE(s.permissions.everywhere.rules.empty());  // removed built-in rules stay removed

  s = read(R"({"agents":[],"agent":"gemini"})");
  apply_legacy_rules(s);
  EXPECT_EQ(s.agents, std::vector<AgentKind>{AgentKind::Antigravity});
  // The single agent is cleared once it has moved into the list.
  EXPECT_FALSE(s.agent);
  s = read(R"({"agents":["codex"],"agent":"claude"})");
  // A list that already has an entry wins, and the single agent is not added to it.
  apply_legacy_rules(s);
  EXPECT_EQ(s.agents, std::vector<AgentKind>{AgentKind::Codex});

  EXPECT_EQ(default_agent(Settings{}), AgentKind::Claude);
  // The first entry in the stored order counts, not the lowest AgentKind value.
  EXPECT_EQ(default_agent(read(R"({"agents":["api","codex"]})")), AgentKind::Api);
}

}  // namespace
}  // namespace quorbelin::settings
