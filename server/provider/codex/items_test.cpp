// Codex's thread items as reply events, and the shell words that show a wrapped command by its
// script.
#include "provider/codex/items.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "provider/test_items.h"

namespace quorbelin::provider::codex::items {
namespace {

using V = std::vector<std::string>;

// Runs one item with root "/p" and message id "m", which the expected texts below rely on. An item
// that yields nothing gives an empty list.
V items_of(bool completed, std::string_view item) {
  std::vector<Parsed> out;
  codex_item(completed, Json::parse(item), "/p", "m", out);
  V texts;
  for (auto& one : out) texts.push_back(testing::describe(std::move(one)));
  return texts;
}

// The values are inserted without escaping, so a caller must pass them as they look inside JSON.
// The two literals are joined by the compiler into one format string, which is why the doubled
// braces close in the second.
std::string started(std::string_view id, std::string_view name, std::string_view summary) {
  return fmt::format(R"({{"type":"toolStarted","messageId":"m","tool":{{"id":"{}","name":"{}","summary":"{}",)"
                     R"("status":"running","subagent":null,"parent":null,"startedAt":null,"endedAt":null}}}})",
                     id, name, summary);
}

// The output member is left out altogether when the text is empty, so a command that printed
// nothing and a tool without output expect the same event. Callers pass a line break already
// escaped, as in "a\\nb".
std::string finished(std::string_view id, bool error, std::string_view output = "") {
  std::string out = output.empty() ? "" : fmt::format(R"(,"output":"{}")", output);
  return fmt::format(R"({{"type":"toolFinished","messageId":"m","toolId":"{}","isError":{}{}}})", id, error, out);
}

std::string touched(std::string_view path) {
  return fmt::format(R"({{"type":"fileTouched","messageId":"m","path":"{}"}})", path);
}

// completed chooses the notification: true stands for item/completed, false for item/started.
// items lists the expected events in order.
struct Case {
  const char* name;
  bool completed;
  const char* item;
  V items;
};

TEST(CodexItems, EachTypeOnBothNotifications) {
  // Rows for text and plans give events only on completion, while tool rows give their start on
  // both notifications. "/p/a.txt" is shown as "a.txt" and "./c" as "c", but "/q/b.txt" lies
  // outside the root and stays absolute. A change without a path is skipped. Touched files come
  // between start and finish, and not at all when the change failed or was declined. The output
  // "a\nb\n" loses its last line break.
  const Case cases[] = {
      {"text", true, R"({"type":"agentMessage","id":"a","text":"Hello  there"})",
       {R"({"type":"textDelta","messageId":"m","text":"Hello  there"})"}},
      {"text only started", false, R"({"type":"agentMessage","id":"a","text":"Hello"})", {}},
      {"empty text", true, R"({"type":"agentMessage","id":"a","text":""})", {}},
      {"plan", true, R"({"type":"plan","id":"p","text":"\n # Plan\n"})",
       {R"({"type":"planProposed","messageId":"m","text":"# Plan"})"}},
      {"blank plan", true, R"({"type":"plan","id":"p","text":"  "})", {}},
      {"plan only started", false, R"({"type":"plan","id":"p","text":"x"})", {}},
      {"command started", false, R"({"type":"commandExecution","id":"c","command":"/bin/bash -lc 'ls -la'"})",
       {started("c", "Shell", "ls -la")}},
      {"command done", true,
       R"({"type":"commandExecution","id":"c","command":"/bin/bash -lc 'ls'","status":"completed","exitCode":0,"aggregatedOutput":"a\nb\n"})",
       {started("c", "Shell", "ls"), finished("c", false, "a\\nb")}},
      {"command exit 2", true, R"({"type":"commandExecution","id":"c","command":"false","status":"completed","exitCode":2})",
       {started("c", "Shell", "false"), finished("c", true)}},
      {"command exit 0 without output", true,
       R"({"type":"commandExecution","id":"c","command":"true","status":"completed","exitCode":0,"aggregatedOutput":""})",
       {started("c", "Shell", "true"), finished("c", false)}},
      {"command declined", true, R"({"type":"commandExecution","id":"c","command":"rm x","status":"declined","exitCode":null})",
       {started("c", "Shell", "rm x"), finished("c", true)}},
      {"exit code not an integer", true, R"({"type":"commandExecution","id":"c","command":"x","exitCode":"1"})",
       {started("c", "Shell", "x"), finished("c", false)}},
      {"file change started", false,
       R"({"type":"fileChange","id":"e","changes":[{"path":"/p/a.txt"},{"kind":"add"},{"path":"/q/b.txt"}]})",
       {started("e", "Edit", "a.txt, /q/b.txt")}},
      {"file change done", true, R"({"type":"fileChange","id":"e","status":"completed","changes":[{"path":"/p/a.txt"},{"path":"./c"}]})",
       {started("e", "Edit", "a.txt, c"), touched("a.txt"), touched("c"), finished("e", false)}},
      {"file change failed", true, R"({"type":"fileChange","id":"e","status":"failed","changes":[{"path":"/p/a.txt"}]})",
       {started("e", "Edit", "a.txt"), finished("e", true)}},
      {"file change declined", true, R"({"type":"fileChange","id":"e","status":"declined","changes":[{"path":"/p/a.txt"}]})",
       {started("e", "Edit", "a.txt"), finished("e", true)}},
      {"file change without changes", false, R"({"type":"fileChange","id":"e"})", {started("e", "Edit", "")}},
      {"mcp call", true, R"({"type":"mcpToolCall","id":"x","server":"docs","tool":"search","status":"failed"})",
       {started("x", "MCP", "docs.search"), finished("x", true)}},
      {"mcp call without names", false, R"({"type":"mcpToolCall","id":"x"})", {started("x", "MCP", ".")}},
      {"web search failed still finishes cleanly", true, R"({"type":"webSearch","id":"w","query":"a\n b","status":"failed"})",
       {started("w", "WebSearch", "a b"), finished("w", false)}},
      {"subagent started", false,
       R"({"type":"subAgentActivity","id":"s","kind":"started","agentThreadId":"t2","agentPath":"root/reviewer"})",
       {R"(reply {"id":"subagent t2 reviewer","method":"thread/read","params":{"threadId":"t2"}})"}},
      {"subagent without path", false, R"({"type":"subAgentActivity","kind":"started","agentThreadId":"t2"})",
       {R"(reply {"id":"subagent t2 ","method":"thread/read","params":{"threadId":"t2"}})"}},
      {"subagent start on completion", true,
       R"({"type":"subAgentActivity","kind":"started","agentThreadId":"t2","agentPath":"reviewer"})", {}},
      {"subagent completed", true, R"({"type":"subAgentActivity","kind":"completed","agentThreadId":"t2"})",
       {finished("t2", false)}},
      {"subagent completed on start", false, R"({"type":"subAgentActivity","kind":"completed","agentThreadId":"t2"})", {}},
      {"subagent without thread", false, R"({"type":"subAgentActivity","kind":"started"})", {}},
      {"reasoning", true, R"({"type":"reasoning","id":"r","summary":["x"]})", {}},
      {"no type", true, R"({"id":"r","text":"x"})", {}},
      {"not an object", true, R"("agentMessage")", {}},
  };
  // The row's name and its JSON are printed on failure, since all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(items_of(c.completed, c.item), c.items) << c.name << "\n" << c.item;
}

TEST(CodexItems, ShellWords) {
  struct W {
    const char* line;
    V words;
  };
  const W cases[] = {
      {"/bin/bash -lc 'echo \"a  b\"'", {"/bin/bash", "-lc", "echo \"a  b\""}},
      {R"(bash -c "ls \"x\" \$HOME \\ \` \q")", {"bash", "-c", R"(ls "x" $HOME \ ` \q)"}},
      {"bash -lc echo hi", {"bash", "-lc", "echo", "hi"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\"", {""}},
      {"a '' b", {"a", "", "b"}},
      {"\t a \u00a0 b\u2003", {"a", "b"}},
      {"say 'unterminated", {"say", "unterminated"}},
      {"say \"open \\", {"say", "open \\"}},
      {"a\\ b \\", {"a b", ""}},
      {"\\", {""}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_words(c.line), c.words) << c.line;

  // Unwrapping needs a known shell, -c or -lc, and exactly one word after it. The fish row fails
  // on the shell, "sh -x" on the option and "bash -lc echo hi" on the count, and each of these
  // comes back unchanged with its quotes. The pipe in the first row stays in the script because it
  // is inside the quotes.
  const std::pair<const char*, const char*> shown[] = {
      {"/bin/bash -lc 'cat a | wc -l'", "cat a | wc -l"},
      {"bash -c \"git status --short\"", "git status --short"},
      {"bash -lc echo hi", "bash -lc echo hi"},
      {"zsh -c 'ls'", "ls"},
      {"/usr/bin/fish -c 'ls'", "/usr/bin/fish -c 'ls'"},
      {"sh -x 'ls'", "sh -x 'ls'"},
  };
  for (auto [line, script] : shown) EXPECT_EQ(shown_command(line), script) << line;
}

}  // namespace
}  // namespace quorbelin::provider::codex::items
