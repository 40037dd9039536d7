/*
 * Reads Claude Code's setup from environment variables, its JSON settings and the program's own
 * answers. The two folder lookups differ in the home case: home() appends ".claude", while
 * settings_file() puts the user file directly in the home folder. configured_model() builds on
 * home(), whereas auth() runs the program and models() converts what cli::models() returns.
 */
#include "provider/claude/config.h"

#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/unicode.h"
#include "provider/claude/cli.h"
#include "provider/mcp/wire.h"
#include "provider/probe.h"

namespace quorbelin::provider::claude::config {

namespace stdfs = std::filesystem;

namespace {

// An environment variable's value when it is set (even when empty).
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The folder that holds Claude Code's user file: the configured folder, else the home folder.
std::optional<stdfs::path> user_folder() {
  // The first variable that is set wins, even with an empty value. With only HOME=/home/u,
  // settings_file() gives /home/u/.claude.json while home() gives /home/u/.claude.
  for (const char* name : {"CLAUDE_CONFIG_DIR", "HOME", "USERPROFILE"})
    if (auto value = variable(name)) return stdfs::path(*value);
  return std::nullopt;
}

// The sign-in Claude Code makes through the browser with a Claude account.
constexpr std::string_view kWebSignIn = "a Claude.ai account";

}  // namespace

std::optional<stdfs::path> home() {
  if (auto configured = variable("CLAUDE_CONFIG_DIR")) return stdfs::path(*configured);
  for (const char* name : {"HOME", "USERPROFILE"})
    if (auto value = variable(name)) return stdfs::path(*value) / ".claude";
  return std::nullopt;
}

stdfs::path settings_file() { return user_folder().value_or(stdfs::path()) / ".claude.json"; }

std::optional<std::string> configured_model() {
  // Trimming only decides whether the value is blank; a blank one falls through to the settings
  // file.
  if (auto model = variable("ANTHROPIC_MODEL"); model && !unicode::trim(*model).empty()) return model;
  auto folder = home();
  if (!folder) return std::nullopt;
  auto text = mcp::wire::read_file((*folder / "settings.json").string());
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  auto model = value->find("model");
  if (model == value->end() || !model->is_string()) return std::nullopt;
  return model->get<std::string>();
}

void auth(types::AgentStatus& status) {
  auto answer = probe::probe(types::AgentKind::Claude, {"auth", "status"});
  std::optional<Json> value;
  if (answer) {
    auto parsed = json::parse(unicode::trim(answer->out));
    if (parsed) value = std::move(*parsed);
  }
  // Points into `value`, which must therefore stay alive and unchanged while this is used.
  const Json* logged_in = nullptr;
  if (value && value->is_object())
    if (auto it = value->find("loggedIn"); it != value->end()) logged_in = &*it;
  // The type is checked before get<bool>(), which throws on a non-boolean. A member such as
  // "loggedIn": "true" is a string and so counts as not signed in.
  if (!logged_in || !logged_in->is_boolean() || !logged_in->get<bool>()) {
    status.detail = "Not signed in — run `claude` to log in";
    return;
  }
  status.signed_in = true;
  std::string method(kWebSignIn);
  // `value` surely holds an object here, since `logged_in` was found in it.
  if (auto it = value->find("authMethod"); it != value->end() && it->is_string()) method = it->get<std::string>();
  status.detail = fmt::format("Signed in with {}", method);
}

std::vector<types::ModelOption> models() {
  std::vector<types::ModelOption> out;
  // The reference is not const so that `efforts` can be moved out.
  for (auto& model : cli::models())
    out.push_back(types::ModelOption{.id = model.id,
                                     .label = model.name,
                                     .default_model = std::nullopt,
                                     .is_legacy = model.legacy,
                                     .efforts = std::move(model.efforts),
                                     .context_window = model.context_window});
  return out;
}

}  // namespace quorbelin::provider::claude::config
