// Finding the agent programs: which file runs an agent of a given kind, and with which command and
// environment. The person's desktop session often lacks the folders that the agents' own installers
// use, so every lookup tries, in order, the path configured in the settings, the login shell's search
// path, and the usual install folders. Every lookup reads the file system afresh: a program
// installed while the application runs is found by the next one.
//
//   auto command = TRY(locate::agent_command(AgentKind::Codex));   // "Codex is not installed"
//   command.append({"--version"});
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "provider/types/types.h"
#include "system/process.h"

namespace quorbelin::provider::locate {

using types::AgentKind;
namespace stdfs = std::filesystem;

// The path configured for the kind, as configured (the file is not looked at).
std::optional<stdfs::path> located(AgentKind kind);

// The folders tried after the login search path, in order: ~/.local/bin, ~/.cargo/bin, ~/.bun/bin,
// /usr/local/bin, /opt/homebrew/bin, APPDATA/npm, the folders in LOCALAPPDATA/OpenAI/Codex/bin
// newest first, then ~/.nvm/versions/node/*/bin in byte order of their paths. Built anew each call.
std::vector<stdfs::path> fallback_dirs();

// `name` on the login search path, else the first fallback folder holding a regular file of that name.
std::optional<stdfs::path> find_binary(std::string_view name);

// The configured path when one is set (only when it names a regular file: a configured path is
// never replaced by a search), else find_binary(name), else `fallback` when it is a regular file.
std::optional<stdfs::path> located_or(AgentKind kind, std::string_view name,
                                      const std::optional<stdfs::path>& fallback = std::nullopt);

// The Codex program: the configured path, else "codex" found by find_binary.
std::optional<stdfs::path> codex_binary();

// The kind's program file as agent_command finds it; none for Api.
std::optional<stdfs::path> program(AgentKind kind);

// The command that runs the kind's program: a host command with the program's folder first on
// PATH, then the login search path. The built-in agent's is this application's own executable.
// Fails with "Claude Code is not installed" and the like, or "Failed to find Quorbelin: {}".
Result<system::process::Command> agent_command(AgentKind kind);

// The command a turn's process starts from: agent_command, except that the built-in agent and an
// OpenCode turn of major version 2 or more (read when the turn started) run this application
// itself as their bridge, with QUORBELIN_LOGIN_ENV=1 (and, for the built-in agent, the whole login
// environment) set.
Result<system::process::Command> turn_command(AgentKind kind, uint32_t opencode_major);

// A command for a program the person named (an MCP server's): found like an agent program, or the
// text as given, with PATH set to the login search path.
system::process::Command user_command(std::string_view program);

// The shell the agent's own shell commands run in, when it can be told: bash, else zsh for Claude
// Code; the person's POSIX login shell for Codex; bash, else /bin/sh for the others.
std::optional<std::string> agent_shell(AgentKind kind);

// The home folder: HOME, else USERPROFILE; none when neither is set.
std::optional<stdfs::path> home_folder();

// This application's executable, as the operating system reports it (or as set below).
Result<stdfs::path> own_executable();
// Makes own_executable() give `path`: a test program that is not the application points the
// helpers it starts (the OpenCode bridge) at the built application.
void set_own_executable(stdfs::path path);

}  // namespace quorbelin::provider::locate
