// What the import readers' fuzz targets share: a home folder of the run's own (HOME pointed at it,
// the agent programs' own folder variables cleared), removed when the run ends normally, and the
// checks every reader's sessions must pass whatever the store held.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "fault.h"
#include "import/sessions.h"

namespace import_fuzz {

inline const std::filesystem::path& home() {
  static const std::filesystem::path* folder = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "fuzz-import-XXXXXX").string();
    if (!::mkdtemp(templ.data())) fault("no temporary folder", templ);
    ::setenv("HOME", templ.c_str(), 1);
    for (const char* name : {"USERPROFILE", "CLAUDE_CONFIG_DIR", "CODEX_HOME"}) ::unsetenv(name);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(home(), ec);
    });
    return new std::filesystem::path(templ);
  }();
  return *folder;
}

// Writes `bytes` as the whole file at `relative` below the home, creating its folders.
inline std::filesystem::path put(const std::string& relative, std::string_view bytes) {
  auto path = home() / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// The parts of `text` between NUL bytes, at most `count` (the last takes the rest).
inline std::vector<std::string_view> split(std::string_view text, size_t count) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < count) {
    size_t nul = text.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  parts.push_back(text);
  parts.resize(count);
  return parts;
}

// Every message is trimmed and not empty, and no agent message follows another.
inline void check(const std::vector<quorbelin::import::sessions::Session>& sessions) {
  for (const auto& s : sessions) {
    const quorbelin::import::sessions::SessionMessage* before = nullptr;
    for (const auto& m : s.messages) {
      if (m.text.empty()) fault("an empty message", s.id);
      if (quorbelin::unicode::trim(m.text).size() != m.text.size()) fault("an untrimmed message", m.text);
      if (before && before->assistant && m.assistant) fault("two agent messages in a row", m.text);
      before = &m;
    }
  }
}

}  // namespace import_fuzz
