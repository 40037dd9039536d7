/*
 * Finds Codex's home folder and reads from it or from the program itself; no state is shared
 * between calls. `configured_model` builds on `home` and parses "config.toml", while `auth` runs
 * the program and picks one line of its output through `logged_in_line`. `rollout_files` walks a
 * folder the caller names, and `models` turns the parsed model list into picker entries. Failures
 * on the way become none, "not signed in" or a shorter list.
 */
#include "provider/codex/config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <toml++/toml.h>

#include "base/unicode.h"
#include "provider/probe.h"
#include "system/fs.h"

namespace quorbelin::provider::codex::config {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kNotSignedIn = "Not signed in — run `codex login`";

// The first line of `text` that says Codex is signed in, trimmed: one containing "Logged in", or, as
// Codex 0.171 words a stored API key, one beginning "API key configured" (its key shown masked).
std::optional<std::string> logged_in_line(std::string_view text) {
  // The last line may lack a line break: `end` is then npos and substr takes the rest. The break
  // must come before remove_prefix, because npos + 1 wraps to 0, nothing would be removed and the
  // loop would not end.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = unicode::trim(text.substr(0, end));
    // The match minds case, so "Not logged in" does not count.
    if (line.find("Logged in") != std::string_view::npos || line.starts_with("API key configured"))
      return std::string(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::chrono::system_clock::time_point modified(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) +
                                                                          nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

std::optional<stdfs::path> home() {
  if (const char* configured = std::getenv("CODEX_HOME")) return stdfs::path(configured);
  for (const char* name : {"HOME", "USERPROFILE"})
    if (const char* value = std::getenv(name)) return stdfs::path(value) / ".codex";
  return std::nullopt;
}

std::optional<std::string> configured_model() {
  auto folder = home();
  if (!folder) return std::nullopt;
  auto text = system::fs::detail::read_utf8(*folder / "config.toml");
  if (!text) return std::nullopt;
  toml::table table;
  try {
    table = toml::parse(*text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  const toml::node* model = nullptr;
  // A profile's "model" of the wrong type still counts as found, so `model = 3` there gives none,
  // not the top-level value. A profile without a table or without that key gives a null node and
  // falls through.
  if (auto profile = table["profile"].value<std::string>())
    model = table["profiles"][*profile]["model"].node();
  if (!model) model = table["model"].node();
  if (!model || !model->is_string()) return std::nullopt;
  return std::string(*model->value<std::string>());
}

void auth(types::AgentStatus& status) {
  // Set before the program is asked, so that each early return below leaves a complete "not signed
  // in" answer.
  status.signed_in = false;
  status.detail = std::string(kNotSignedIn);
  auto answer = probe::probe(types::AgentKind::Codex, {"login", "status"});
  if (!answer || !answer->success) return;
  auto line = logged_in_line(answer->out);
  if (!line) line = logged_in_line(answer->err);
  if (!line) return;
  status.signed_in = true;
  status.detail = std::move(*line);
}

std::vector<Rollout> rollout_files(const stdfs::path& folder) {
  std::vector<Rollout> files;
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<stdfs::path> stack{folder};
  while (!stack.empty()) {
    stdfs::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    stdfs::directory_iterator it(current, ec);
    if (ec) continue;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const stdfs::path& path = it->path();
      // The entry's own type: a link, even one to a folder, is never walked into.
      std::error_code type_ec;
      auto type = it->symlink_status(type_ec).type();
      if (type_ec) continue;
      if (type == stdfs::file_type::directory) {
        stack.push_back(path);
        continue;
      }
      if (path.extension() != ".jsonl") continue;
      struct stat st {};
      // stat follows links, so a link and its target share one device and inode and `seen` keeps
      // whichever the walk met first.
      if (::stat(path.c_str(), &st) != 0) {
        if (type == stdfs::file_type::symlink) continue;  // a link that leads nowhere
        // Without a device and inode the file cannot be checked against `seen`, so it is listed as
        // it is.
        files.emplace_back(std::chrono::system_clock::time_point{}, path);
        continue;
      }
      if (S_ISDIR(st.st_mode)) continue;  // a link to a folder
      if (!seen.emplace(st.st_dev, st.st_ino).second) continue;
      files.emplace_back(modified(st), path);
    }
  }
  return files;
}

std::vector<types::ModelOption> models(const std::vector<types::CodexModel>& models) {
  std::vector<types::ModelOption> out;
  for (const auto& model : models) {
    if (!model.listed) continue;
    // The id is Codex's slug; `agents_args` matches agents' models against it and writes it back
    // to Codex.
    out.push_back(types::ModelOption{.id = model.slug,
                                     .label = model.display_name,
                                     .default_model = std::nullopt,
                                     .is_legacy = false,
                                     .efforts = model.efforts,
                                     .context_window = model.context_window});
  }
  return out;
}

}  // namespace quorbelin::provider::codex::config
