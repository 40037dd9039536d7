/*
 * Ties file changes reported by a watcher to the tool calls that may have made them. A starting
 * call puts a range in `open`, finishing moves it to `closed`, and `cover` reads both to rate a
 * path at a given instant. For each batch a caller collects `candidates` from every turn's record,
 * has `claims` judge all the lists together, and passes each outcome to `resolve`, which keeps the
 * path in `pending` or `foreign` as needed. A call that finishes later can release pending paths,
 * and `settle` reports what is left and resets the record on a new baseline.
 */
#include "orchestration/changes/attribution.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace quorbelin::orchestration::changes::attribution {

namespace {

// The last component of a path ("b.txt" of "a/b.txt"); none for "", "." or "..".
std::optional<std::string_view> file_name(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // An empty name would be found in any text, and "." in any text with a dot, so neither may reach
  // the search in `Reach::names`.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// ---- reach ---------------------------------------------------------------------------------------

Reach Reach::of(const threads::messages::ToolCall& tool) {
  static const std::unordered_set<std::string_view> read_only{"LS",        "Read",     "Grep",       "Glob",
                                                              "WebFetch",  "WebSearch", "TodoWrite", "BashOutput",
                                                              "NotebookRead"};
  static const std::unordered_set<std::string_view> editing{"Edit", "Write", "MultiEdit", "NotebookEdit"};
  // An empty path list makes `cover` answer None for every path, so a turn that is only reading
  // leaves a change pending instead of claiming it.
  if (read_only.contains(tool.name)) return of_paths({});
  // With no summary the edited file is unknown, so the call falls through to a text reach and may
  // have changed any file.
  if (editing.contains(tool.name) && !tool.summary.empty()) {
    std::vector<std::string> paths;
    std::string_view rest = tool.summary;
    // Only a comma followed by a space separates: "a.rs, b.rs,c.rs" gives "a.rs" and "b.rs,c.rs".
    for (size_t cut; (cut = rest.find(", ")) != std::string_view::npos; rest.remove_prefix(cut + 2))
      paths.emplace_back(rest.substr(0, cut));
    paths.emplace_back(rest);
    return of_paths(std::move(paths));
  }
  return of_text(tool.summary);
}

bool Reach::names(std::string_view path) const {
  if (kind == Kind::Paths) return contains(paths, path);
  if (text.find(path) != std::string::npos) return true;
  // A command run inside a folder often shows the bare name only: "cd src && vim a.rs" names
  // "src/a.rs" through "a.rs".
  auto name = file_name(path);
  return name && text.find(*name) != std::string::npos;
}

bool Reach::may_change(std::string_view path) const { return kind == Kind::Text || contains(paths, path); }

// The prefix keeps a task's range apart from that of the tool call with the same id, since both
// live in the one `open` map.
std::string background_key(std::string_view tool_id) { return "background:" + std::string(tool_id); }

// ---- the record ----------------------------------------------------------------------------------

std::shared_ptr<Attribution> Attribution::shared(std::vector<FileChange> baseline, Clocks clocks) {
  return std::make_shared<Attribution>(std::move(baseline), std::move(clocks));
}

void Attribution::tool_started(std::string key, std::optional<uint64_t> started_at, Reach reach) {
  // Ranges are compared with the watcher's monotonic instants, so a wall-clock start is used only
  // for its age: at wall time 10000, a start of 7000 moves the range back by 3000 ms.
  Instant start = clocks_.monotonic();
  if (started_at) {
    int64_t wall = clocks_.wall_ms();
    // The checks come before the unsigned subtraction, which would wrap to a huge age for a
    // negative wall clock or a start in the future; both count as age 0.
    uint64_t age = wall < 0 || static_cast<uint64_t>(wall) < *started_at ? 0 : static_cast<uint64_t>(wall) - *started_at;
    auto back = std::chrono::milliseconds(age);
    // Never before the clock's origin: the start then stays where it is.
    if (start.time_since_epoch() >= back) start -= back;
  }
  open.try_emplace(std::move(key), start, std::move(reach));
}

std::vector<std::string> Attribution::tool_finished(std::string_view key) {
  auto it = open.find(key);
  if (it == open.end()) return {};
  auto [start, reach] = std::move(it->second);
  open.erase(it);
  // The range must be in `closed` before the scan below, because `cover` no longer finds it in
  // `open`.
  closed.emplace_back(start, clocks_.monotonic() + std::chrono::seconds(1), std::move(reach));
  std::vector<std::string> covered;
  for (auto p = pending.begin(); p != pending.end();) {
    // One covered moment is enough, and a possible cover counts as well as a named one. A path
    // stored without any moments never matches and stays pending.
    bool any = std::any_of(p->second.begin(), p->second.end(), [&](Instant at) { return cover(p->first, at) != Cover::None; });
    if (any) {
      covered.push_back(p->first);
      p = pending.erase(p);
    } else {
      ++p;
    }
  }
  return covered;
}

Cover Attribution::cover(std::string_view path, Instant at) const {
  Cover best = Cover::None;
  auto consider = [&](const Reach& reach) {
    if (!reach.may_change(path)) return;
    // A path list gives Named or nothing, since a path it may change is also one it names; only a
    // text can give Possible.
    best = std::max(best, reach.names(path) ? Cover::Named : Cover::Possible);
  };
  for (const auto& [key, range] : open)
    if (range.first <= at) consider(range.second);
  // The end is exclusive, while a range still open has only its start to check.
  for (const auto& [start, end, reach] : closed)
    if (start <= at && end > at) consider(reach);
  return best;
}

std::vector<Candidate> Attribution::candidates(const std::vector<FileChange>& changes,
                                               const std::vector<watch::Change>& batch,
                                               const std::vector<std::string>& skip) const {
  std::vector<Candidate> out;
  for (auto& path : changed_paths(baseline, changes)) {
    if (contains(skip, path) || foreign.contains(path)) continue;
    Candidate c{.path = path};
    // A reported folder counts for everything below it: "src" matches "src/a.rs" but not
    // "srcs/a.rs", because the next character must be a slash.
    for (const auto& change : batch)
      if (path == change.path || (path.starts_with(change.path) && path.size() > change.path.size() &&
                                  path[change.path.size()] == '/'))
        c.times.push_back(change.at);
    if (c.times.empty()) {
      // Such a path already waits with its own moments; adding those of an unrelated batch could
      // tie it to the wrong call.
      if (pending.contains(path)) continue;
      for (const auto& change : batch) c.times.push_back(change.at);
    }
    for (Instant at : c.times) c.cover = std::max(c.cover, cover(path, at));
    out.push_back(std::move(c));
  }
  return out;
}

void Attribution::resolve(const Candidate& candidate, Outcome outcome) {
  switch (outcome) {
    case Outcome::Mine:
      pending.erase(candidate.path);
      break;
    case Outcome::Later: {
      // The entry is created even when the candidate has no times, which is what keeps the path
      // out of `settle`. Repeated batches add their moments to the earlier ones.
      auto& times = pending[candidate.path];
      times.insert(times.end(), candidate.times.begin(), candidate.times.end());
      break;
    }
    case Outcome::Other:
      pending.erase(candidate.path);
      foreign.insert(candidate.path);
      break;
  }
}

std::vector<std::string> Attribution::settle(const std::vector<FileChange>& changes) {
  std::vector<std::string> result;
  for (auto& path : changed_paths(baseline, changes))
    if (!pending.contains(path) && !foreign.contains(path)) result.push_back(std::move(path));
  // The comparison above needs the old baseline and the old `pending` and `foreign`, so they are
  // replaced only now.
  baseline = changes;
  closed.clear();
  open.clear();
  pending.clear();
  foreign.clear();
  return result;
}

// ---- across turns ----------------------------------------------------------------------------------

std::vector<std::string> changed_paths(const std::vector<FileChange>& before, const std::vector<FileChange>& after) {
  // By path, so a batch with thousands of untracked changes stays linear.
  std::unordered_multimap<std::string_view, const FileChange*> earlier;
  // Keys and pointers borrow from the two argument lists, which must stay unchanged while the maps
  // are in use.
  for (const auto& c : before) earlier.emplace(c.path, &c);
  std::unordered_set<std::string_view> later;
  for (const auto& c : after) later.insert(c.path);
  std::vector<std::string> paths;
  for (const auto& c : after) {
    auto [from, to] = earlier.equal_range(c.path);
    bool same = std::any_of(from, to, [&](const auto& e) {
      // The content too: a file edited again may keep its status and counts.
      return e.second->status == c.status && e.second->additions == c.additions &&
             e.second->deletions == c.deletions && e.second->content == c.content;
    });
    if (!same) paths.push_back(c.path);
  }
  for (const auto& c : before)
    if (!later.contains(c.path)) paths.push_back(c.path);
  return paths;
}

std::vector<std::vector<Outcome>> claims(const std::vector<std::vector<Candidate>>& turns) {
  // All turns are tallied before any outcome is chosen, so the order of the turns doesn't matter.
  std::unordered_set<std::string_view> named;
  std::unordered_map<std::string_view, size_t> possible;
  for (const auto& list : turns)
    for (const auto& c : list) {
      if (c.cover == Cover::Named) named.insert(c.path);
      if (c.cover == Cover::Possible) ++possible[c.path];
    }
  std::vector<std::vector<Outcome>> outcomes;
  for (const auto& list : turns) {
    // Outcomes keep the shape of the input: `outcomes[i][j]` answers `turns[i][j]`.
    auto& out = outcomes.emplace_back();
    for (const auto& c : list) {
      switch (c.cover) {
        case Cover::None: out.push_back(Outcome::Later); break;
        case Cover::Named: out.push_back(Outcome::Mine); break;
        case Cover::Possible:
          // If one turn names "a" and another only possibly changed it, they get Mine and Other;
          // two possible covers give Other twice, while two named ones are both Mine.
          out.push_back(named.contains(c.path) || possible[c.path] >= 2 ? Outcome::Other : Outcome::Mine);
          break;
      }
    }
  }
  return outcomes;
}

// Takes the record's lock itself, and the mutex is not recursive, so the caller must not already
// hold it.
std::vector<std::string> feed(Attribution& record, const output::events::AgentEvent& event) {
  namespace events = output::events;
  if (const auto* started = std::get_if<events::ToolStarted>(&event)) {
    auto lock = record.lock();
    record.tool_started(started->tool.id, started->tool.started_at, Reach::of(started->tool));
    return {};
  }
  if (const auto* finished = std::get_if<events::ToolFinished>(&event)) {
    auto lock = record.lock();
    return record.tool_finished(finished->tool_id);
  }
  if (const auto* started = std::get_if<events::BackgroundTaskStarted>(&event)) {
    auto lock = record.lock();
    record.tool_started(background_key(started->task.tool_id), std::nullopt, Reach::of_text(started->task.description));
    return {};
  }
  if (const auto* ended = std::get_if<events::BackgroundTaskEnded>(&event)) {
    auto lock = record.lock();
    return record.tool_finished(background_key(ended->task.tool_id));
  }
  return {};
}

}  // namespace quorbelin::orchestration::changes::attribution
