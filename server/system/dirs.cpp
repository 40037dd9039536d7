/*
 * Derives the engine's folders from base folders and environment variables, and holds one set of
 * them for the whole process. That set is filled once, by `init` or by the first read, whichever
 * comes first.
 */
#include "system/dirs.h"

#include <cstdlib>

#include "base/once.h"
#include "system/fs.h"

namespace quorbelin::system::dirs {
namespace stdfs = std::filesystem;

namespace {
SetOnce<Dirs>& process_dirs() {
  static auto* value = new SetOnce<Dirs>;  // never destroyed: detached threads read it at exit
  return *value;
}
}  // namespace

Dirs Dirs::make(const stdfs::path& config_base, const stdfs::path& data_base, const stdfs::path& cache_base) {
  Dirs d;
  d.config = config_base / "quorbelin";
  d.data = data_base / "quorbelin";
  if (fs::same_path(d.data, d.config)) d.data = d.config / "data";
  d.cache = cache_base / "quorbelin";
  // Compares with the data folder as adjusted above: with all three bases "/b", data is already
  // "/b/quorbelin/data", so cache stays "/b/quorbelin", the same folder as config.
  if (fs::same_path(d.cache, d.data)) d.cache = d.data / "cache";

  const char* xdg_state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  // An empty or relative value counts as unset, so the home folder decides.
  if (xdg_state && stdfs::path(xdg_state).is_absolute()) {
    d.state = stdfs::path(xdg_state) / "quorbelin";
  } else if (home) {
    d.state = stdfs::path(home) / ".local/state" / "quorbelin";
  } else {
    d.state = d.data;
  }
  d.logs = d.state / "logs";
  return d;
}

void init(Dirs d) { process_dirs().set(std::move(d)); }

const Dirs& dirs() {
  auto& once = process_dirs();
  if (!once.is_set()) once.set(Dirs{});
  return *once.get();
}

}  // namespace quorbelin::system::dirs
