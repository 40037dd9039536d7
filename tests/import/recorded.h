// For tests and benchmarks: the session stores the real Claude Code, Codex and OpenCode wrote for a
// two-turn conversation (scripts/record-import-fixtures), placed in a home folder where each
// program keeps them, with the recorded folders' markers replaced by the caller's own folders.
//
//   import::recorded::Place placed = import::recorded::place(home, project);
//   ... claude::sessions() now finds placed.claude ...
#pragma once

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorbelin::import::recorded {

namespace stdfs = std::filesystem;

// The prompts and the fake model service's replies of every recording, in order, as an import
// reads them: tool calls and results left out, consecutive replies joined.
inline constexpr const char* kFirstPrompt = "What is in this folder?";
inline constexpr const char* kSecondPrompt = "Now say goodbye.";
inline constexpr const char* kFirstReply = "I will look.\n\nThe folder holds notes.txt.";

inline stdfs::path fixtures() { return QUORBELIN_IMPORT_FIXTURES; }

// The path Claude Code gives a folder's sessions below ~/.claude/projects.
inline std::string claude_folder_name(const stdfs::path& folder) {
  std::string name = folder.string();
  for (char& c : name)
    if (c == '/' || c == '.') c = '-';
  return name;
}

inline std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

struct Markers {
  std::string project, home, root;
  std::string apply(std::string text) const {
    replace_all(text, "@PROJECT@", project);
    replace_all(text, "@HOME@", home);
    replace_all(text, "@ROOT@", root);
    return text;
  }
};

inline void write_marked(const stdfs::path& from, const stdfs::path& to, const Markers& markers) {
  stdfs::create_directories(to.parent_path());
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << markers.apply(read_text(from));
  if (!out) throw std::runtime_error("cannot write " + to.string());
}

// The session ids of the recordings and where they were placed.
struct Place {
  std::string claude, codex, opencode;
  stdfs::path claude_file, codex_file, opencode_db;
};

// Claude Code's conversation and its sub-agent run.
inline void place_claude(Place& place, const stdfs::path& home, const Markers& markers) {
  for (const auto& entry : stdfs::directory_iterator(fixtures() / "claude")) {
    if (entry.path().extension() != ".jsonl") continue;
    place.claude = entry.path().stem().string();
    stdfs::path folder = home / ".claude/projects" / claude_folder_name(markers.project);
    place.claude_file = folder / entry.path().filename();
    write_marked(entry.path(), place.claude_file, markers);
    for (const auto& run : stdfs::directory_iterator(fixtures() / "claude" / place.claude / "subagents"))
      write_marked(run.path(), folder / place.claude / "subagents" / run.path().filename(), markers);
  }
}

// Codex's rollout, in the dated folder Codex keeps it in.
inline void place_codex(Place& place, const stdfs::path& home, const Markers& markers) {
  for (const auto& entry : stdfs::directory_iterator(fixtures() / "codex")) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("rollout-")) continue;
    // rollout-YYYY-MM-DDThh-mm-ss-<id>.jsonl
    place.codex = name.substr(28, name.size() - 28 - 6);
    place.codex_file = home / ".codex/sessions" / name.substr(8, 4) / name.substr(13, 2) / name.substr(16, 2) / name;
    write_marked(entry.path(), place.codex_file, markers);
  }
  if (stdfs::exists(fixtures() / "codex/session_index.jsonl"))
    write_marked(fixtures() / "codex/session_index.jsonl", home / ".codex/session_index.jsonl", markers);
}

// OpenCode's database, every text column's markers replaced.
inline void place_opencode(Place& place, const stdfs::path& home, const Markers& markers) {
  place.opencode_db = home / ".local/share/opencode/opencode.db";
  stdfs::create_directories(place.opencode_db.parent_path());
  stdfs::copy_file(fixtures() / "opencode/opencode.db", place.opencode_db, stdfs::copy_options::overwrite_existing);
  SQLite::Database db(place.opencode_db.string(), SQLite::OPEN_READWRITE);
  std::vector<std::pair<std::string, std::string>> columns;
  SQLite::Statement list(db,
                         "SELECT m.name, p.name FROM sqlite_master m JOIN pragma_table_info(m.name) p "
                         "WHERE m.type = 'table' AND upper(p.type) IN ('TEXT', '')");
  while (list.executeStep()) columns.emplace_back(list.getColumn(0).getString(), list.getColumn(1).getString());
  for (const auto& [table, column] : columns) {
    std::string c = "\"" + column + "\"";
    SQLite::Statement update(db, "UPDATE \"" + table + "\" SET " + c + " = replace(replace(replace(" + c +
                                     ", '@PROJECT@', ?1), '@HOME@', ?2), '@ROOT@', ?3) WHERE typeof(" + c +
                                     ") = 'text' AND instr(" + c + ", '@') > 0");
    update.bind(1, markers.project);
    update.bind(2, markers.home);
    update.bind(3, markers.root);
    update.exec();
  }
  SQLite::Statement first(db, "SELECT id FROM session LIMIT 1");
  if (first.executeStep()) place.opencode = first.getColumn(0).getString();
}

// All three recordings, in `home`, for a project at `project`.
inline Place place(const stdfs::path& home, const stdfs::path& project) {
  Markers markers{project.string(), home.string(), home.parent_path().string()};
  Place placed;
  place_claude(placed, home, markers);
  place_codex(placed, home, markers);
  place_opencode(placed, home, markers);
  return placed;
}

}  // namespace quorbelin::import::recorded
