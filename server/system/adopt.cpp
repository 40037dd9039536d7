// Dirs::adopt_old_layout: earlier versions kept every file in the configuration folder.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>

#include "base/record.h"
#include "system/dirs.h"
#include "system/fs.h"
#include "system/os_error.h"

namespace quorbelin::system::dirs {
namespace {

// The old single MCP file: {"mcpServers": {"name": {...}, ...}}; the records are kept as they are.
struct Old {
  std::map<std::string, Json> mcp_servers;
};

}  // namespace
}  // namespace quorbelin::system::dirs

template <>
struct quorbelin::json::RecordInfo<quorbelin::system::dirs::Old> {
  static constexpr std::string_view name = "Old";
  static constexpr auto fields = std::make_tuple(field("mcpServers", &quorbelin::system::dirs::Old::mcp_servers));
};
QUORBELIN_RECORD_DEF(quorbelin::system::dirs::Old);

namespace quorbelin::system::dirs {
namespace stdfs = std::filesystem;
namespace {

bool present(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The database moves with its write-ahead log and shared-memory index, which hold committed
// transactions not yet in the main file: the side files go first and the database last. When one
// of them cannot reach the new folder at all, those already moved go back, so the set stays whole
// in one folder and the next start tries again.
void move_database(const Dirs& d, std::vector<std::string>& problems) {
  std::vector<std::string> moved;
  for (std::string name : {"quorbelin.db-shm", "quorbelin.db-wal", "quorbelin.db"}) {
    if (!present(d.config / name)) continue;
    auto move = fs::move_file(d.config / name, d.data / name);
    if (!move.status) problems.push_back(fmt::format("{}: {}", name, move.status.error()));
    if (!move.arrived) {
      for (const auto& back : moved) {
        if (auto undo = fs::move_file(d.data / back, d.config / back); !undo.status)
          problems.push_back(fmt::format("{}: {}", back, undo.status.error()));
      }
      return;
    }
    moved.push_back(name);
  }
}

bool usable_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find_first_of("/\\:*?\"<>|") == std::string_view::npos;
}

void split_mcp_file(const Dirs& d, std::vector<std::string>& problems) {
  stdfs::path file = d.config / "mcp.json";
  auto text = fs::detail::read_utf8(file);
  if (!text) return;
  auto old = json::from_text<Old>(*text);
  if (!old) {
    problems.push_back(fmt::format("mcp.json: {}", old.error()));
    return;
  }
  stdfs::path folder = d.config / "mcp";
  if (auto ok = fs::create_private_dirs(folder); !ok) {
    problems.push_back(fmt::format("mcp: {}", ok.error()));
    return;
  }
  bool clean = true;
  for (const auto& [name, record] : old->mcp_servers) {
    if (!usable_name(name)) {
      problems.push_back(fmt::format("mcp.json: {}: the name cannot be a file name", name));
      clean = false;
      continue;
    }
    stdfs::path target = folder / (name + ".json");
    if (present(target)) continue;
    if (auto ok = fs::write_private(target, record.dump(2)); !ok) {
      problems.push_back(fmt::format("mcp.json: {}: {}", name, ok.error()));
      clean = false;
    }
  }
  if (clean) ::unlink(file.c_str());
}

}  // namespace

std::vector<std::string> Dirs::adopt_old_layout() const {
  std::vector<std::string> problems;
  if (!present(data / "quorbelin.db") && present(config / "quorbelin.db")) move_database(*this, problems);

  const std::pair<const char*, stdfs::path> moves[] = {
      {"api-sessions", data / "api-sessions"},       {"mcp-servers.json", config / "mcp.json"},
      {"api-providers.json", config / "providers.json"}, {"mcp-cli-tools.json", cache / "mcp-cli-tools.json"},
      {"screenshots", cache / "screenshots"},        {"logs", logs},
  };
  for (const auto& [name, to] : moves) {
    stdfs::path from = config / name;
    if (!present(from) || present(to)) continue;
    auto made = fs::create_private_dirs(to.parent_path());
    if (!made) {
      problems.push_back(fmt::format("{}: {}", name, made.error()));
    } else if (::rename(from.c_str(), to.c_str()) != 0) {
      problems.push_back(fmt::format("{}: {}", name, last_os_error()));
    }
  }

  split_mcp_file(*this, problems);

  for (const char* name : {"claude", "codex", "opencode", "antigravity-hooks", "claude-agents", "codex-agents",
                           "claude-plugin", "settings.json.bak", "threads.json.bak", "hooks.log",
                           "model-manifest.json"}) {
    std::error_code ignored;
    stdfs::remove_all(config / name, ignored);
  }
  if (!fs::same_path(state, config)) ::unlink((config / "mcp-relay.json").c_str());
  return problems;
}

}  // namespace quorbelin::system::dirs
