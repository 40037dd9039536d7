// What the application reads of Claude Code: its folders, its model catalogue, its cached feature
// flags, its configured model and its sign-in, from fixture folders and a scripted `claude`.
#include "provider/claude/cli.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "provider/claude/config.h"
#include "provider/probe.h"
#include "provider/testing.h"

namespace quorbelin::provider::claude {
namespace {

namespace stdfs = std::filesystem;
using system::testing::write_file;
using types::ClaudeFeature;
using types::ClaudeModel;

// Gives each test a fake host with its own home folder, in which the helpers place scripts and
// catalogue files. Member order matters: `claude_dir` is initialised from `host.home`, so `host`
// must be declared before it.
class ClaudeInfo : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so `saved` is built while the variables still have
  // their outer values. Both change what config returns, and a value from the developer's shell
  // would otherwise alter the results.
  void SetUp() override {
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("ANTHROPIC_MODEL");
  }
  system::testing::SavedEnv saved{"CLAUDE_CONFIG_DIR", "ANTHROPIC_MODEL"};
  testing::FakeHost host;
  stdfs::path claude_dir = host.home / ".claude";

  // A scripted `claude` first on the search path.
  void program(std::string_view body) { host.program(host.search / "claude", body); }
  void catalogue(std::string_view name, std::string_view text) {
    write_file(claude_dir / "cache" / "model-catalog" / name, text);
  }
};

TEST_F(ClaudeInfo, FoldersFollowTheConfiguredFolderThenHome) {
  EXPECT_EQ(config::home(), host.home / ".claude");
  // By default the user file lies beside the .claude folder, not in it; with a configured folder,
  // as below, it lies inside that folder.
  EXPECT_EQ(config::settings_file(), host.home / ".claude.json");
  ::setenv("CLAUDE_CONFIG_DIR", "/cfg/claude", 1);
  EXPECT_EQ(config::home(), stdfs::path("/cfg/claude")) << "the configured folder is used as it is";
  EXPECT_EQ(config::settings_file(), stdfs::path("/cfg/claude/.claude.json"));
  ::unsetenv("CLAUDE_CONFIG_DIR");
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", "/users/me", 1);
  // USERPROFILE is consulted here because HOME is gone.
  EXPECT_EQ(config::home(), stdfs::path("/users/me/.claude"));
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(config::home(), std::nullopt);
  // With no home at all, home() is empty but settings_file() still returns a path, relative to the
  // working directory.
  EXPECT_EQ(config::settings_file(), stdfs::path(".claude.json"));
}

// Adds files to one folder step by step, so each expectation depends on the catalogues written
// before it.
TEST_F(ClaudeInfo, CatalogueMadeForClaudeCodeWinsThenTheNewest) {
  EXPECT_TRUE(cli::models().empty()) << "no catalogue folder";
  catalogue("cc.json", R"({"fetchedAt":100,"catalog":{"surface":"cc","config":{"models":[{"id":"cc-model"}]}}})");
  catalogue("web.json", R"({"fetchedAt":200,"catalog":{"config":{"models":[{"id":"web-model"}]}}})");
  catalogue("broken.json", "{not json");
  // web.json is newer (200 against 100) but lacks the "cc" surface, so it loses. broken.json is
  // skipped without spoiling the others.
  ASSERT_EQ(cli::models().size(), 1u);
  EXPECT_EQ(cli::models()[0].id, "cc-model");

  // Two equal keys: the one listed later wins.
  catalogue("cc2.json", R"({"fetchedAt":100,"catalog":{"surface":"cc","config":{"models":[{"id":"cc2-model"}]}}})");
  // Directory order is unspecified, so the test lists the folder itself to learn which of the two
  // tied files comes last. web.json is left out because its lower key cannot win wherever it is
  // listed.
  std::string last;
  for (const auto& entry : stdfs::directory_iterator(claude_dir / "cache" / "model-catalog"))
    if (entry.path().filename().string().starts_with("cc")) last = entry.path().filename().string();
  EXPECT_EQ(cli::models()[0].id, last == "cc.json" ? "cc-model" : "cc2-model");

  // A chosen catalogue without a model list gives no models.
  catalogue("cc3.json", R"({"fetchedAt":300,"catalog":{"surface":"cc","config":{"models":{}}}})");
  // cc3.json wins with 300, and its "models" is an object, not an array. The result is empty
  // because the choice is made before the list is looked at, with no return to cc.json.
  EXPECT_TRUE(cli::models().empty());

  ::setenv("CLAUDE_CONFIG_DIR", claude_dir.c_str(), 1);
  catalogue("cc3.json", R"({"fetchedAt":300,"catalog":{"surface":"cc","config":{"models":[{"id":"m","name":"M",)"
                        R"("section":"legacy","runtime":{"max_input_tokens":200000},"thinking":{"effort_options":)"
                        R"([{"id":"low"},{"x":1},{"id":"high"}]}}]}}})");
  // Goes through config::models(), which turns catalogue entries into picker options. The effort
  // {"x":1} has no "id" and is dropped, and the section "legacy" becomes is_legacy.
  auto options = config::models();
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0], (types::ModelOption{.id = "m",
                                            .label = "M",
                                            .default_model = std::nullopt,
                                            .is_legacy = true,
                                            .efforts = std::vector<std::string>{"low", "high"},
                                            .context_window = 200000}));
}

TEST_F(ClaudeInfo, ModelEntriesAreReadByTheirRules) {
  struct Case {
    const char* entry;
    std::optional<ClaudeModel> model;
  };
  // The less obvious rows: `false` for fast_mode still counts as having it, a section that is not
  // a string is not legacy, and a token count of -1 is not unsigned, so the context window stays
  // unset.
  const Case cases[] = {
      {R"({"name":"No id"})", std::nullopt},
      {R"({"id":7})", std::nullopt},
      {R"({"id":"a"})", ClaudeModel{.id = "a", .name = "a"}},
      {R"({"id":"a","name":"A","fast_mode":false})", ClaudeModel{.id = "a", .name = "A", .fast_mode = true}},
      {R"({"id":"a","fast_mode":null,"section":"main"})", ClaudeModel{.id = "a", .name = "a"}},
      {R"({"id":"a","section":"older"})", ClaudeModel{.id = "a", .name = "a", .legacy = true}},
      {R"({"id":"a","section":3,"runtime":{"max_input_tokens":-1}})", ClaudeModel{.id = "a", .name = "a"}},
      {R"({"id":"a","runtime":{"max_input_tokens":1000000}})",
       ClaudeModel{.id = "a", .name = "a", .context_window = 1000000}},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::parse_model(Json::parse(c.entry)), c.model) << c.entry;
}

TEST_F(ClaudeInfo, FeatureValuesAreShortenedAndSorted) {
  struct Case {
    const char* value;
    const char* shown;
  };
  // Lengths are those of the compact JSON, quotes and brackets included. The fifty digits make 52
  // bytes, and the cut keeps the opening quote and 39 digits, losing the closing quote. The twenty
  // numbers also take 52 bytes and become a count, while "[1,2,3]" fits and stays. The short
  // object shows its members sorted by name.
  const Case cases[] = {
      {"true", "true"},
      {"100", "100"},
      {R"("short")", R"("short")"},
      {R"("01234567890123456789012345678901234567890123456789")", R"("012345678901234567890123456789012345678…)"},
      {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]", "[20 items]"},
      {"[1,2,3]", "[1,2,3]"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"alpha":"aaaaaaaaaa","beta":"bbbbbbbbbb","gamma":"c"})", "{3 keys}"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::short_value(Json::parse(c.value)), c.shown) << c.value;
  // Forty characters, not bytes.
  std::string e39;
  // Each é is two bytes. The 45 of them and two quotes make 92 bytes, and the cut keeps the
  // opening quote plus 39, which is forty characters.
  for (int i = 0; i < 39; ++i) e39 += "é";
  EXPECT_EQ(cli::short_value(Json(e39 + "éééééé")), "\"" + e39 + "…");
  // Invalid bytes are read as U+FFFD, three bytes each: fourteen of them pass 40 bytes in sixteen
  // characters, which are all kept, and the ellipsis still says the text was over the length.
  auto odd = json::parse("{\"cachedGrowthBookFeatures\":{\"f\":\"" + std::string(14, '\xff') + "\"}}");
  ASSERT_TRUE(odd);
  std::string replaced;
  for (int i = 0; i < 14; ++i) replaced += "\uFFFD";
  EXPECT_EQ(cli::parse_features(*odd), (std::vector<ClaudeFeature>{{"f", "\"" + replaced + "\"…", std::nullopt}}));

  Json file = Json::parse(R"({"cachedGrowthBookFeatures":{"zeta":100,"alpha":true,"mid":"x"}})");
  // The names come back sorted, not in file order, and only the boolean flag has `enabled` set.
  EXPECT_EQ(cli::parse_features(file),
            (std::vector<ClaudeFeature>{{"alpha", "true", true}, {"mid", R"("x")", std::nullopt},
                                        {"zeta", "100", std::nullopt}}));
  EXPECT_TRUE(cli::parse_features(Json::parse(R"({"cachedGrowthBookFeatures":[1]})")).empty());

  // Takes features() through its outcomes in turn: no file, a file that is not JSON, then a
  // readable one.
  EXPECT_FALSE(cli::features()) << "no user file";
  write_file(host.home / ".claude.json", "{oops");
  EXPECT_FALSE(cli::features());
  write_file(host.home / ".claude.json", file.dump());
  ASSERT_TRUE(cli::features());
  EXPECT_EQ(cli::features()->size(), 3u);
}

// Each step changes one source and leaves the other in place, so the expectations show which of
// the two wins.
TEST_F(ClaudeInfo, ConfiguredModelComesFromTheEnvironmentThenSettings) {
  EXPECT_EQ(config::configured_model(), std::nullopt);
  write_file(claude_dir / "settings.json", R"({"model":"opus"})");
  EXPECT_EQ(config::configured_model(), "opus");
  ::setenv("ANTHROPIC_MODEL", "   ", 1);
  EXPECT_EQ(config::configured_model(), "opus") << "a blank variable is ignored";
  ::setenv("ANTHROPIC_MODEL", " sonnet ", 1);
  // Blankness is judged on the trimmed text, but the value itself is returned with its spaces.
  EXPECT_EQ(config::configured_model(), " sonnet ");
  ::unsetenv("ANTHROPIC_MODEL");
  write_file(claude_dir / "settings.json", R"({"model":5})");
  // A model that is not a string counts as not configured.
  EXPECT_EQ(config::configured_model(), std::nullopt);

  // The picker: "Default" with the configured model, then the catalogue's.
  write_file(claude_dir / "settings.json", R"({"model":"m1"})");
  // This catalogue has neither a surface nor "fetchedAt". Its key is the lowest possible, {false,
  // 0}, yet it is chosen because it is the only one.
  catalogue("a.json", R"({"catalog":{"config":{"models":[{"id":"m1","runtime":{"max_input_tokens":5}}]}}})");
  auto models = probe::list_models(types::AgentKind::Claude);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].default_model, "m1");
  EXPECT_EQ(models[1].id, "m1");
}

// One script has to answer both the version call and the sign-in call that detect_agent makes.
TEST_F(ClaudeInfo, SignInIsReadFromTheProgramsAnswer) {
  struct Case {
    const char* script;
    bool signed_in;
    const char* detail;
  };
  // Spaces around the JSON do no harm, and a missing "authMethod" reads as a Claude.ai account.
  // The string "yes" is not the boolean true, so it counts as signed out, as does output that is
  // not JSON.
  const Case cases[] = {
      {R"(echo '  {"loggedIn": true, "authMethod": "api_key"}  ')", true, "Signed in with api_key"},
      {R"(echo '{"loggedIn": true}')", true, "Signed in with a Claude.ai account"},
      {R"(echo '{"loggedIn": false}'; exit 1)", false, "Not signed in — run `claude` to log in"},
      {R"(echo '{"loggedIn": "yes"}')", false, "Not signed in — run `claude` to log in"},
      {"echo not json", false, "Not signed in — run `claude` to log in"},
  };
  for (const auto& c : cases) {
    // The version branch exits first, so the case's own script sees only the other calls. Doubled
    // braces are fmt's escape for the single ones the shell needs.
    program(fmt::format("[ \"$1\" = --version ] && {{ echo '2.1.346 (Claude Code)'; exit 0; }}\n{}", c.script));
    types::AgentStatus status = probe::detect_agent(types::AgentKind::Claude);
    EXPECT_TRUE(status.installed);
    // detect_agent keeps only the number, whereas cli::info() keeps the whole first line, "2.1.346
    // (Claude Code)".
    EXPECT_EQ(status.version, "2.1.346");
    EXPECT_EQ(status.signed_in, c.signed_in) << c.script;
    EXPECT_EQ(status.detail, c.detail) << c.script;
  }
}

TEST_F(ClaudeInfo, InfoAndCommandsRunTheProgram) {
  // Must come before program() is called, while the search path has no `claude` yet.
  EXPECT_EQ(cli::info(), std::unexpected(std::string("Claude Code is not installed")));
  EXPECT_EQ(cli::command(cli_info::Info::Mcp), std::unexpected(std::string("Claude Code is not installed")));

  // The carriage return and the second line check that the version stops at the first line's end.
  // Other arguments are echoed back, which lets the command() checks below see exactly what was
  // passed.
  program(R"(case "$1" in --version) printf '2.1.346 (Claude Code)\r\nmore\n';; *) echo "ran $*";; esac)");
  write_file(host.home / ".claude.json", R"({"cachedGrowthBookFeatures":{"f":false}})");
  catalogue("a.json", R"({"catalog":{"config":{"models":[{"id":"m1"}]}}})");
  auto info = cli::info();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->path, (host.search / "claude").string());
  EXPECT_EQ(info->version, "2.1.346 (Claude Code)");
  EXPECT_EQ(info->features, (std::vector<ClaudeFeature>{{"f", "false", false}}));
  ASSERT_EQ(info->models.size(), 1u);
  // Pins the JSON form too: camel-case member names, their order, and null for a context window
  // that is not known.
  EXPECT_EQ(json::write(json::to_value(*info)),
            R"({"path":")" + (host.search / "claude").string() +
                R"x(","version":"2.1.346 (Claude Code)","features":[{"name":"f","value":"false","enabled":false}],)x"
                R"("models":[{"id":"m1","name":"m1","contextWindow":null,"efforts":[],"fastMode":false,"legacy":false}]})");

  // The final newline comes from echo and is kept in the result.
  EXPECT_EQ(cli::command(cli_info::Info::Doctor), "ran doctor\n");
  EXPECT_EQ(cli::command(cli_info::Info::Mcp), "ran mcp list\n");
  EXPECT_EQ(cli::command(cli_info::Info::Plugins), "ran plugin list\n");

  // A failing version run reads "unknown"; a broken user file gives no features.
  program("exit 3");
  write_file(host.home / ".claude.json", "[");
  // The program still exists, so info() succeeds although both its version run and its user file
  // fail.
  info = cli::info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "unknown");
  EXPECT_TRUE(info->features.empty());
}

}  // namespace
}  // namespace quorbelin::provider::claude
