/*
 * Pins the exact JSON of the agent kinds and the provider records, including error messages. Texts
 * are compared character by character, so renaming or reordering keys in a field table breaks
 * these tests. A shared helper checks both directions for whole records, while separate tests
 * cover old spellings and missing keys.
 */
#include "provider/types/types.h"

#include <gtest/gtest.h>

#include "base/record.h"

namespace quorbelin::provider::types {
namespace {

// Six spellings name five kinds because "gemini" and "antigravity" read as the same one. Case
// counts: "Claude" is a display name, not a spelling, and is refused.
TEST(AgentKind, ReadsTheSixSpellingsAndWritesFive) {
  EXPECT_EQ(*json::from_text<AgentKind>("\"gemini\""), AgentKind::Antigravity);
  EXPECT_EQ(json::to_text(AgentKind::Antigravity), "\"antigravity\"");
  EXPECT_EQ(json::to_text(AgentKind::OpenCode), "\"opencode\"");
  EXPECT_EQ(json::display_name(AgentKind::OpenCode), "OpenCode");
  EXPECT_EQ(json::from_text<AgentKind>("\"Claude\"").error(),
            "unknown variant `Claude`, expected one of `claude`, `codex`, `antigravity`, `gemini`, `opencode`, `api`");
  // As the key of a map, the same spellings.
  auto paths = json::from_text<std::map<AgentKind, std::string>>(R"({"gemini":"/a","api":"/b"})");
  ASSERT_TRUE(paths);
  // The old key comes back under the new spelling. The map sorts by enum value, so Antigravity (2)
  // is written before Api (4).
  EXPECT_EQ(json::to_text(*paths), R"({"antigravity":"/a","api":"/b"})");
}

TEST(ProviderSlashCommand, DescriptionIsWrittenAsNullWhenAbsent) {
  auto c = json::from_text<ProviderSlashCommand>(R"({"name":"review"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(json::to_text(*c), R"({"name":"review","description":null})");
  EXPECT_EQ(json::from_text<ProviderSlashCommand>("{}").error(), "missing field `name`");
}

// Every key is written, absent values as null, and reading gives back the same record.
template <class T>
void round_trips(const T& value, std::string_view text) {
  EXPECT_EQ(json::to_text(value), text);
  auto back = json::from_text<T>(text);
  // On a failed read this leaves only the helper, before the result is dereferenced; the caller
  // goes on to its next record.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, value);
}

TEST(ProviderRecords, RoundTripWithNullsWritten) {
  round_trips(ModelOption{std::nullopt, "Default", std::nullopt, false, std::nullopt, std::nullopt},
              R"({"id":null,"label":"Default","defaultModel":null,"isLegacy":false,"efforts":null,"contextWindow":null})");
  round_trips(ModelOption{"o3", "o3", std::nullopt, true, std::vector<std::string>{"low", "high"}, 200000},
              R"({"id":"o3","label":"o3","defaultModel":null,"isLegacy":true,"efforts":["low","high"],"contextWindow":200000})");
  // Covers "enabled" both as null and as set, and an empty efforts list, which is written as []
  // and not as null.
  round_trips(ClaudeInfo{"/bin/claude", "2.1.4", {{"todo", "on", std::nullopt}, {"fast", "off", true}},
                         {{"opus", "Opus", std::nullopt, {}, true, false}}},
              R"({"path":"/bin/claude","version":"2.1.4","features":[{"name":"todo","value":"on","enabled":null},)"
              R"({"name":"fast","value":"off","enabled":true}],"models":[{"id":"opus","name":"Opus","contextWindow":null,)"
              R"("efforts":[],"fastMode":true,"legacy":false}]})");
  round_trips(CodexInfo{"/bin/codex", "0.9", {{"goals", "beta", true}},
                        {{"gpt", "GPT", 400000, {"low"}, {"fast"}, std::nullopt, true}}},
              R"({"path":"/bin/codex","version":"0.9","features":[{"name":"goals","stage":"beta","enabled":true}],)"
              R"("models":[{"slug":"gpt","displayName":"GPT","contextWindow":400000,"efforts":["low"],)"
              R"("speedTiers":["fast"],"multiAgent":null,"listed":true}]})");
  // Shows an enum inside a record written by its spelling, not its number.
  round_trips(AgentStatus{AgentKind::Antigravity, false, std::nullopt, false, "Not installed"},
              R"({"kind":"antigravity","installed":false,"version":null,"signedIn":false,"detail":"Not installed"})");
}

TEST(ProviderRecords, OptionalKeysMayBeMissingButOthersNot) {
  auto option = json::from_text<ModelOption>(R"({"label":"x","isLegacy":false})");
  ASSERT_TRUE(option) << option.error();
  EXPECT_FALSE(option->id);
  // "version" is missing too, but it is optional; the capital letter in the kind is what fails.
  EXPECT_EQ(json::from_text<AgentStatus>(R"({"kind":"Claude","installed":true,"signedIn":true,"detail":""})").error(),
            "unknown variant `Claude`, expected one of `claude`, `codex`, `antigravity`, `gemini`, `opencode`, `api`");
  // A bool with a default in the struct still has to be present in the text.
  EXPECT_EQ(json::from_text<CodexFeature>(R"({"name":"a","stage":"b"})").error(), "missing field `enabled`");
}

}  // namespace
}  // namespace quorbelin::provider::types
