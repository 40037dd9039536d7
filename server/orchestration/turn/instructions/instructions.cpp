/*
 * Builds the standing instructions for one agent kind from up to three paragraphs: the checklist,
 * the shells and the prompt from the settings. The short overload of agent_instructions looks up
 * the machine's shells and the agent's own shell, then hands them to the long one, which does the
 * composing. Paragraphs that do not apply come out empty and are removed before the rest are
 * joined.
 */
#include "orchestration/turn/instructions/instructions.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/unicode.h"
#include "provider/locate.h"
#include "system/shells.h"

namespace quorbelin::orchestration::turn::instructions {

namespace {

// Begins with a space because it is appended straight after the sentence that names the shell.
constexpr std::string_view kZshNote =
    " Unlike bash, zsh refuses to run a command with a glob that matches nothing, so quote patterns meant for the "
    "program (`--include='*.rs'`, `find -name '*.ts'`); reads a word starting with `=` as a program's path and stops "
    "the whole command line when there is none, so quote it (`echo '===='`); and does not split an unquoted `$var` "
    "into words.";

std::optional<std::string_view> checklist_tool(AgentKind kind) {
  switch (kind) {
    case AgentKind::Claude: return "TaskCreate and TaskUpdate tools (TodoWrite if you have no TaskCreate)";
    case AgentKind::Codex: return "update_plan tool";
    // Kinds without a tool named here get no checklist paragraph.
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::string_view> system_prompt(const settings::Settings& settings, AgentKind kind) {
  auto it = settings.system_prompts.find(kind);
  if (it == settings.system_prompts.end()) return std::nullopt;
  std::string_view trimmed = unicode::trim(it->second);
  if (trimmed.empty()) return std::nullopt;
  // The view points into the settings' own string, so it holds only while that entry stays
  // unchanged.
  return trimmed;
}

std::string agent_instructions(const settings::Settings& settings, AgentKind kind) {
  return agent_instructions(settings, kind, system::shells::available_shells(), provider::locate::agent_shell(kind));
}

std::string agent_instructions(const settings::Settings& settings, AgentKind kind, const std::vector<std::string>& shells,
                               const std::optional<std::string>& agent_shell) {
  std::vector<std::string> parts;
  if (auto tool = checklist_tool(kind))
    parts.push_back(fmt::format("For any task with more than one step, keep a checklist with your {}: add every step "
                                "before you start, mark each one in progress before you work on it, and mark it done as "
                                "soon as it is finished.",
                                *tool));
  std::string shell;
  if (!shells.empty()) shell = fmt::format("Shells on this machine: {}.", fmt::join(shells, ", "));
  if (agent_shell) {
    shell += fmt::format(" Shell commands run in {}; write them for it.", *agent_shell);
    // Compares the shell's name, not its path: /usr/bin/zsh gets the note, /opt/zsh5 does not.
    if (system::shells::shell_name(*agent_shell) == "zsh") shell += kZshNote;
  }
  // With no shells listed, the text starts with the space of " Shell commands run in", which is
  // cut here.
  parts.emplace_back(unicode::trim_start(shell));
  if (auto prompt = system_prompt(settings, kind)) parts.emplace_back(*prompt);
  // An empty shell paragraph would otherwise leave four line breaks between the checklist and the
  // prompt.
  std::erase_if(parts, [](const std::string& p) { return p.empty(); });
  return fmt::format("{}", fmt::join(parts, "\n\n"));
}

}  // namespace quorbelin::orchestration::turn::instructions
