/*
 * Compares the composed instructions word for word over a table of kinds and shells, then checks
 * how a prompt from the settings is trimmed and how an agent's shell is found through PATH. The
 * expected texts are written out here rather than taken from the code under test, so a changed
 * word there must be changed here too.
 */
#include "orchestration/turn/instructions/instructions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "provider/testing.h"

namespace quorbelin::orchestration::turn::instructions {
namespace {

const std::string kChecklistCodex =
    "For any task with more than one step, keep a checklist with your update_plan tool: add every step before you "
    "start, mark each one in progress before you work on it, and mark it done as soon as it is finished.";
// Keeps the leading space, since the cases join it directly to the sentence before.
const std::string kZsh =
    " Unlike bash, zsh refuses to run a command with a glob that matches nothing, so quote patterns meant for the "
    "program (`--include='*.rs'`, `find -name '*.ts'`); reads a word starting with `=` as a program's path and stops "
    "the whole command line when there is none, so quote it (`echo '===='`); and does not split an unquoted `$var` "
    "into words.";

TEST(Instructions, ChecklistShellsAndThePersonsPrompt) {
  settings::Settings settings;
  // Pins the length of the copy above, so a slip in editing it shows up by itself.
  EXPECT_EQ(kZsh.size(), 342u);
  struct Case {
    AgentKind kind;
    std::vector<std::string> shells;
    std::optional<std::string> agent_shell;
    std::string expected;
  };
  // The settings are still empty, so these cases cover the checklist and shell paragraphs alone.
  // /opt/ZSH and /opt/zsh5 mark the border of what counts as zsh: letter case is ignored, but a
  // longer name does not match.
  const Case cases[] = {
      {AgentKind::Codex, {"/bin/sh", "/usr/bin/zsh"}, "/usr/bin/zsh",
       kChecklistCodex + "\n\nShells on this machine: /bin/sh, /usr/bin/zsh. Shell commands run in /usr/bin/zsh; write "
                         "them for it." + kZsh},
      {AgentKind::Api, {}, "/bin/sh", "Shell commands run in /bin/sh; write them for it."},
      {AgentKind::Antigravity, {}, "/opt/ZSH", "Shell commands run in /opt/ZSH; write them for it." + kZsh},
      {AgentKind::Antigravity, {}, "/opt/zsh5", "Shell commands run in /opt/zsh5; write them for it."},
      {AgentKind::Api, {}, std::nullopt, ""},
      {AgentKind::Claude, {"/bin/bash"}, std::nullopt,
       "For any task with more than one step, keep a checklist with your TaskCreate and TaskUpdate tools (TodoWrite if "
       "you have no TaskCreate): add every step before you start, mark each one in progress before you work on it, and "
       "mark it done as soon as it is finished.\n\nShells on this machine: /bin/bash."},
  };
  for (const Case& c : cases) EXPECT_EQ(agent_instructions(settings, c.kind, c.shells, c.agent_shell), c.expected);

  // Whitespace alone counts as no prompt, while a real prompt loses its outer line breaks.
  settings.system_prompts[AgentKind::Api] = " \n  \n";
  settings.system_prompts[AgentKind::Codex] = "\n\nBe brief.\n\n";
  EXPECT_EQ(system_prompt(settings, AgentKind::Api), std::nullopt);
  EXPECT_EQ(agent_instructions(settings, AgentKind::Api, {}, std::nullopt), "");
  EXPECT_EQ(agent_instructions(settings, AgentKind::Codex, {}, std::nullopt), kChecklistCodex + "\n\nBe brief.");
}

TEST(Instructions, TheAgentsShellIsFoundOnTheSearchPath) {
  provider::testing::FakeHost host;
  ::setenv("PATH", host.search.c_str(), 1);
  // The short overload does its own lookup, so the program must be in the PATH directory before
  // the call.
  auto zsh = host.program(host.search / "zsh");
  std::string text = agent_instructions(settings::Settings{}, AgentKind::Claude);
  // Looks for a part of the text only, because the list of shells depends on the machine running
  // the test.
  EXPECT_THAT(text, ::testing::HasSubstr("Shell commands run in " + zsh.string() + "; write them for it." + kZsh));
}

}  // namespace
}  // namespace quorbelin::orchestration::turn::instructions
