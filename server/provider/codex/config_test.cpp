// Codex's program information and files: its home folder, configured model, sign-in, session
// files, feature table and model list, from fixture folders and scripted programs.
#include "provider/codex/config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>

#include "provider/codex/cli.h"
#include "provider/probe.h"
#include "provider/testing.h"
#include "system/test_env.h"
#include "system/test_support.h"

namespace quorbelin::provider::codex {
namespace {

namespace stdfs = std::filesystem;
using system::testing::TempDir;
using system::testing::write_file;
using types::CodexFeature;
using types::CodexModel;
using types::ModelOption;

// Removes the variables one at a time, from the strongest down, so that each next one shows
// through.
TEST(CodexConfig, HomeFolderPrecedence) {
  system::testing::SavedEnv saved{"CODEX_HOME", "HOME", "USERPROFILE"};
  ::setenv("CODEX_HOME", "/c", 1);
  ::setenv("HOME", "/h", 1);
  ::setenv("USERPROFILE", "/u", 1);
  // CODEX_HOME is the folder itself; the other two get ".codex" added.
  EXPECT_EQ(config::home(), stdfs::path("/c"));
  ::unsetenv("CODEX_HOME");
  EXPECT_EQ(config::home(), stdfs::path("/h/.codex"));
  ::unsetenv("HOME");
  EXPECT_EQ(config::home(), stdfs::path("/u/.codex"));
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(config::home(), std::nullopt);
  // Without a home folder there is no "config.toml" to look for, so the model is none as well.
  EXPECT_EQ(config::configured_model(), std::nullopt);
}

// Points CODEX_HOME at a temporary folder, so that the configuration of whoever runs the test
// plays no part.
TEST(CodexConfig, ConfiguredModelFromTheProfileOrTheTopLevel) {
  system::testing::SavedEnv saved{"CODEX_HOME"};
  TempDir home;
  ::setenv("CODEX_HOME", home.path().c_str(), 1);
  // The text of "config.toml" and the model it should give. The pairs to compare are the profile
  // without a "model", which falls back to "top", and the profile with `model = 3`, which gives
  // none: a wrong type in the profile hides the top level, a missing key does not.
  struct Case {
    const char* toml;
    std::optional<std::string> model;
  } cases[] = {
      {"", std::nullopt},
      {"model = \"top\"\n", "top"},
      {"model = 5\n", std::nullopt},
      {"profile = \"fast\"\nmodel = \"top\"\n[profiles.fast]\nmodel = \"quick\"\n", "quick"},
      {"profile = \"fast\"\nmodel = \"top\"\n[profiles.fast]\neffort = \"low\"\n", "top"},
      {"profile = \"fast\"\nmodel = \"top\"\n[profiles.fast]\nmodel = 3\n", std::nullopt},
      {"profile = \"slow\"\nmodel = \"top\"\n[profiles.fast]\nmodel = \"quick\"\n", "top"},
      {"profile = 1\nmodel = \"top\"\n", "top"},
      {"model = \"top\"\nmodel = \"twice\"\n", std::nullopt},  // not valid TOML
      {"model = \"unterminated\n", std::nullopt},
  };
  // Each round overwrites the same file, which works because `configured_model` reads it afresh on
  // each call. The TOML text is printed on failure to tell the cases apart.
  for (const Case& c : cases) {
    write_file(home / "config.toml", c.toml);
    EXPECT_EQ(config::configured_model(), c.model) << c.toml;
  }
  stdfs::remove(home / "config.toml");
  EXPECT_EQ(config::configured_model(), std::nullopt);
}

// Both halves are needed: the program must exit with success and print a line that
// `logged_in_line` accepts.
TEST(CodexConfig, SignInNeedsSuccessAndALoggedInLine) {
  provider::testing::FakeHost host;
  // Replaces the scripted "codex" and asks again with a fresh status, so nothing carries over from
  // the case before.
  auto status_with = [&](std::string_view script) {
    host.program(host.search / "codex", script);
    types::AgentStatus status;
    config::auth(status);
    return std::pair{status.signed_in, status.detail};
  };
  const std::string no = "Not signed in — run `codex login`";
  // The wanted line is neither the first nor free of spaces: "Checking" is passed over and the
  // detail comes back trimmed.
  EXPECT_EQ(status_with("echo 'Checking'\necho '  Logged in using ChatGPT  '"), std::pair(true, std::string("Logged in using ChatGPT")));
  // Standard output is empty here, so the line is found in the error output, which is searched
  // second.
  EXPECT_EQ(status_with("echo 'Logged in using an API key' >&2"), std::pair(true, std::string("Logged in using an API key")));
  // Only the matching line becomes the detail; the sentence printed after it is dropped.
  EXPECT_EQ(status_with("echo 'API key configured - sk-p***'\necho 'Authentication is checked when you send a request.'"),
            std::pair(true, std::string("API key configured - sk-p***")));
  // A failing exit outweighs a line that would otherwise count, so the output is not even
  // searched.
  EXPECT_EQ(status_with("echo 'Logged in using ChatGPT'\nexit 1"), std::pair(false, no));
  EXPECT_EQ(status_with("echo 'API key configured - sk-p***'\nexit 1"), std::pair(false, no));
  EXPECT_EQ(status_with("echo 'Not logged in'\nexit 1"), std::pair(false, no));
  // Success alone is not enough either.
  EXPECT_EQ(status_with("echo 'all good'"), std::pair(false, no));
  // With the program gone the probe has no successful answer, and the detail is the same text as
  // for a person who is not signed in.
  stdfs::remove(host.search / "codex");
  types::AgentStatus missing;
  config::auth(missing);
  EXPECT_FALSE(missing.signed_in);
  EXPECT_EQ(missing.detail, no);
}

// Builds a tree with three real session files and five links, each link testing a different way
// the walk could loop, leave the folder or list something twice.
TEST(CodexConfig, RolloutWalkEndsOnLinkLoopsAndListsEachFileOnce) {
  TempDir dir;
  stdfs::path sessions = dir / "sessions";
  write_file(sessions / "2026/12/14/rollout-a.jsonl", "{}\n");
  write_file(sessions / "2026/12/15/rollout-b.jsonl", "{}\n");
  write_file(sessions / "2026/12/15/notes.txt", "x");
  write_file(sessions / "rollout-c.jsonl", "{}\n");
  write_file(dir / "outside/rollout-out.jsonl", "{}\n");
  stdfs::create_directory_symlink(sessions, sessions / "2026/12/loop");            // a link back up
  stdfs::create_directory_symlink(dir / "outside", sessions / "linked-folder");    // a link out
  // The order in which a folder's entries come is not fixed, so either "again.jsonl" or
  // "rollout-c.jsonl" may be the one listed.
  stdfs::create_symlink(sessions / "rollout-c.jsonl", sessions / "again.jsonl");   // a second name
  // Has the right extension, but stat fails on it and the entry is a link, so it is left out, not
  // listed with the epoch.
  stdfs::create_symlink(dir / "nowhere", sessions / "dangling.jsonl");
  // Passes the extension check although it leads to a folder; the check after stat drops it.
  stdfs::create_directory_symlink(sessions / "2026", sessions / "folder.jsonl");   // a folder by its name

  auto files = config::rollout_files(sessions);
  std::vector<std::string> names;
  for (const auto& [time, path] : files) {
    // Resolving the link gives "rollout-c.jsonl" whichever of its two names was listed.
    names.push_back(stdfs::canonical(path).filename().string());
    // A time of zero would mean that stat had failed on a file that exists.
    EXPECT_GT(time.time_since_epoch().count(), 0) << path;
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"rollout-a.jsonl", "rollout-b.jsonl", "rollout-c.jsonl"}))
      << "a file reached under two names is listed once, whichever name the walk met first";
  EXPECT_TRUE(config::rollout_files(dir / "missing").empty());
}

// A line counts only when its last word is exactly "true" or "false", which drops the headings,
// "yes" and "TRUE". "bare true" has no stage words and gets an empty stage. The two "apps" lines
// have equal names and keep the order of the table, "under development" before "deprecated".
TEST(CodexCli, FeatureTable) {
  constexpr std::string_view kTable =
      "Usage: codex features list\n"
      "NAME                 STAGE              ENABLED\n"
      "Name stage enabled\n"
      "\n"
      "shell_tool           stable             true\n"
      "apps                 under development  false\n"
      "alone\n"
      "broken               beta               yes\n"
      "bare true\n"
      "apps                 deprecated         true\n"
      "Zeta                 experimental       TRUE\n";
  EXPECT_EQ(cli::parse_features(kTable), (std::vector<CodexFeature>{
                                             {"apps", "under development", false},
                                             {"apps", "deprecated", true},
                                             {"bare", "", true},
                                             {"shell_tool", "stable", true},
                                         }));
}

// Follows one "debug models" answer from its JSON through the parsed models to the picker's
// options.
TEST(CodexCli, ModelsJsonAndThePickersOptions) {
  constexpr std::string_view kModels = R"({"models":[
    {"slug":"gpt-5.2","display_name":"GPT-5.2","context_window":272000,"multi_agent_version":"v2",
     "supported_reasoning_levels":[{"effort":"low"},{"effort":"high","description":"deep"},{"nope":1},"x"],
     "service_tiers":[{"name":"fast","description":"Priority"},{"name":"flex","description":null},{"name":"bare"},
                      {"description":"nameless"}],
     "visibility":"list"},
    {"slug":"gpt-hidden","visibility":"hide","context_window":-1},
    {"display_name":"no slug"},
    {"slug":7}
  ]})";
  auto models = cli::parse_models(kModels);
  // Entries without a text slug are dropped, and so are effort levels without a text "effort". A
  // tier with a null description stays, as "flex ()", while one with no description member goes.
  // The hidden model shows the fallbacks: its slug as the display name, and no context window for
  // -1.
  EXPECT_EQ(models, (std::vector<CodexModel>{
                        {"gpt-5.2", "GPT-5.2", 272000, {"low", "high"}, {"fast (Priority)", "flex ()"}, "v2", true},
                        {"gpt-hidden", "gpt-hidden", std::nullopt, {}, {}, std::nullopt, false},
                    }));
  // Of the two parsed models only the listed one reaches the pickers.
  EXPECT_EQ(config::models(models), (std::vector<ModelOption>{{.id = "gpt-5.2",
                                                              .label = "GPT-5.2",
                                                              .default_model = std::nullopt,
                                                              .is_legacy = false,
                                                              .efforts = std::vector<std::string>{"low", "high"},
                                                              .context_window = 272000}}));
  // Missing values are written as null and empty lists as [], so each member is present in the
  // JSON.
  EXPECT_EQ(json::write(json::to_value(models[1])),
            R"({"slug":"gpt-hidden","displayName":"gpt-hidden","contextWindow":null,"efforts":[],"speedTiers":[],"multiAgent":null,"listed":false})");
  // The last two are valid JSON of the wrong shape: an array at the top, and "models" as an
  // object.
  for (std::string_view bad : {"", "not json", "[]", R"({"models":{}})"}) EXPECT_TRUE(cli::parse_models(bad).empty()) << bad;
}

TEST(CodexCli, VersionIsTheFirstLineTrimmed) {
  // The carriage return goes with the spaces around the line.
  EXPECT_EQ(cli::first_line("  codex-cli 0.171.0 \r\nmore\n"), "codex-cli 0.171.0");
  EXPECT_EQ(cli::first_line(" single "), "single");
  provider::testing::FakeHost host;
  // No program has been added to the host yet, so these calls share one error text; `models` has
  // no way to report it and gives an empty list.
  EXPECT_EQ(cli::version().error(), "The Codex CLI is not installed");
  EXPECT_EQ(cli::info().error(), "The Codex CLI is not installed");
  EXPECT_EQ(cli::command(cli_info::Info::Doctor).error(), "The Codex CLI is not installed");
  EXPECT_TRUE(cli::models().empty());
  // Exits with 3 for "--version" and prints the same JSON for any other subcommand, so "features
  // list" succeeds but yields no line that ends in "true" or "false".
  host.program(host.search / "codex", "[ \"$1\" = --version ] && exit 3\necho '{\"models\":[]}'");
  auto info = cli::info();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->version, "unknown") << "a failing version";
  EXPECT_TRUE(info->features.empty()) << "output without a table";
}

}  // namespace
}  // namespace quorbelin::provider::codex
