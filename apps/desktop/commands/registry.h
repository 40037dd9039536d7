// Every native command of the interface, registered with the shell's command table by the command
// groups.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/commands.h"
#include "shell/services.h"

namespace quorbelin::desktop::commands {

void register_all(shell::Services& services, shell::CommandTable& table);

// The command groups with bodies.
void register_agents(shell::Services& services, shell::CommandTable& table);
void register_app(shell::Services& services, shell::CommandTable& table);
void register_approvals(shell::Services& services, shell::CommandTable& table);
void register_attachments(shell::Services& services, shell::CommandTable& table);
void register_computer(shell::Services& services, shell::CommandTable& table);
void register_files(shell::Services& services, shell::CommandTable& table);
void register_git(shell::Services& services, shell::CommandTable& table);
void register_imports(shell::Services& services, shell::CommandTable& table);
void register_logs(shell::Services& services, shell::CommandTable& table);
void register_plugins(shell::Services& services, shell::CommandTable& table);
void register_projects(shell::Services& services, shell::CommandTable& table);
void register_scheduled(shell::Services& services, shell::CommandTable& table);
void register_settings(shell::Services& services, shell::CommandTable& table);
void register_terminal(shell::Services& services, shell::CommandTable& table);
void register_skills(shell::Services& services, shell::CommandTable& table);
void register_threads(shell::Services& services, shell::CommandTable& table);
void register_turns(shell::Services& services, shell::CommandTable& table);

// The activation token that lets a program opened from here take the focus on Wayland; none when
// the desktop gives none.
std::optional<std::string> activation_token(const shell::Services& services);

// The desktop's opening operations that commands share: a path with the default program, a folder
// (created first), and a file in a code editor. Their failures are sentences for the interface.
Status open_in_viewer(const shell::Services& services, const std::filesystem::path& path);
Status open_folder(const shell::Services& services, const std::filesystem::path& folder);
Status edit_file(const shell::Services& services, const std::filesystem::path& folder, std::string_view path);

// Takes up the save dialog's grant of `path` to the calling page (one write per answer of the
// dialog), or refuses: the page names the file it writes, but may write only one the person chose
// for it, as a page that shows agents' and repositories' text must not overwrite just any file.
Status chosen_in_save_dialog(const shell::Services& services, const shell::CommandCall& call, std::string_view path);

}  // namespace quorbelin::desktop::commands
