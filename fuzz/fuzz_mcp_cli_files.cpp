// Feeds arbitrary text to the readers of the agent programs' MCP files: the same text as Claude
// Code's ".claude.json", a project's ".mcp.json" and Codex's "config.toml". Nothing may crash; every
// entry found has a name, a scope its program uses and a 16-digit identity, and a Codex entry never
// carries what only the person's own servers have.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fault.h"
#include "provider/mcp/clis.h"

using namespace quorbelin;
namespace clis = provider::mcp::clis;
namespace stdfs = std::filesystem;

namespace {

// Homes of this run's own, removed when the run ends normally.
const stdfs::path& root() {
  static const stdfs::path* folder = [] {
    std::string templ = (stdfs::temp_directory_path() / "fuzz-mcp-clis-XXXXXX").string();
    if (!::mkdtemp(templ.data())) fault("no temporary folder", templ);
    stdfs::path base(templ);
    stdfs::create_directories(base / "claude");
    stdfs::create_directories(base / "codex");
    stdfs::create_directories(base / "project" / ".codex");
    ::setenv("CLAUDE_CONFIG_DIR", (base / "claude").c_str(), 1);
    ::setenv("CODEX_HOME", (base / "codex").c_str(), 1);
    ::setenv("QUORBELIN_LOGIN_ENV", "", 1);  // a bearer variable never runs the login shell
    std::atexit([] {
      std::error_code ec;
      stdfs::remove_all(root(), ec);
    });
    return new stdfs::path(base);
  }();
  return *folder;
}

void write(const stdfs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const stdfs::path& base = root();
  stdfs::path project = base / "project";
  write(base / "claude" / ".claude.json", text);
  write(project / ".mcp.json", text);
  write(base / "codex" / "config.toml", text);
  write(project / ".codex" / "config.toml", text);
  std::vector<clis::Project> projects{{"1", "P", project.string()}};
  for (const auto& found : clis::all(projects)) {
    if (found.scope != "user" && found.scope != "local" && found.scope != "project") fault("an unknown scope", text);
    if (found.scope != "user" && found.project != "P") fault("a project entry without its project", text);
    if (provider::mcp::config::identity(found.server).size() != 16) fault("an identity of another length", text);
    if (found.file.extension() == ".toml" && (found.server.share || !found.server.disabled_tools.empty()))
      fault("a Codex entry with the person's own settings", text);
  }
  return 0;
}
