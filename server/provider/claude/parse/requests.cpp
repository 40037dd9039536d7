#include "provider/claude/parse/requests.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace quorbelin::provider::claude::parse::requests {

namespace {

using permissions::decide::Target;
using permissions::types::PermissionKind;

std::string text_of(const Json& input, const char* key) {
  if (!input.is_object()) return {};
  auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> file_path(const Json& input) {
  if (!input.is_object()) return std::nullopt;
  for (const char* key : {"file_path", "notebook_path"})
    if (auto it = input.find(key); it != input.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

}  // namespace

std::optional<Target> claude_target(std::string_view tool, const Json& input, std::string_view root) {
  if (tool == "Bash") return Target::of(PermissionKind::Command, text_of(input, "command"));
  if (tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit") {
    auto path = file_path(input);
    return path ? Target::of(PermissionKind::Edit, *path) : Target{PermissionKind::Edit, {}};
  }
  if (tool == "Read") {
    auto path = file_path(input);
    if (!path) return std::nullopt;
    std::filesystem::path p(*path);
    // The root folder has no parent and stands for itself; a bare file name's parent is empty.
    std::string folder = p == p.root_path() ? p.native() : p.parent_path().native();
    return Target::of(PermissionKind::Folder, utf8::make_valid(folder));
  }
  if (tool == "LS" || tool == "Glob" || tool == "Grep") {
    if (input.is_object())
      if (auto it = input.find("path"); it != input.end() && it->is_string())
        return Target::of(PermissionKind::Folder, it->get<std::string>());
    return Target::of(PermissionKind::Folder, root);
  }
  if (tool == "WebFetch") return Target::of(PermissionKind::Web, text_of(input, "url"));
  if (tool.starts_with("mcp__")) {
    std::string_view rest = tool.substr(5);
    size_t sep = rest.find("__");
    if (sep == std::string_view::npos) return std::nullopt;
    return Target::of(PermissionKind::Mcp,
                      std::string(rest.substr(0, sep)) + "/" + std::string(rest.substr(sep + 2)));
  }
  return std::nullopt;
}

}  // namespace quorbelin::provider::claude::parse::requests
