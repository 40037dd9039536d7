#include "orchestration/changes/checkpoint.h"

#include "workspace/git.h"

namespace quorbelin::orchestration::changes::checkpoint {

namespace {

constexpr std::string_view kCheckpoints = "refs/quorbelin/checkpoints";
constexpr std::string_view kTurnEnds = "refs/quorbelin/turn-ends";

std::string prefix(std::string_view kind, std::string_view thread) { return fmt::format("{}/{}/", kind, thread); }

// The ref names under `refs_prefix`, one per line of for-each-ref; none when git fails.
std::vector<std::string> refs_under(const std::filesystem::path& root, const std::string& refs_prefix) {
  auto out = workspace::git::git(root, {"for-each-ref", "--format=%(refname)", refs_prefix});
  std::vector<std::string> names;
  if (!out) return names;
  size_t i = 0;
  while (i < out->size()) {
    size_t nl = out->find('\n', i);
    if (nl == std::string::npos) nl = out->size();
    if (nl > i) names.push_back(out->substr(i, nl - i));
    i = nl + 1;
  }
  return names;
}

void delete_ref(const std::filesystem::path& root, const std::string& name) {
  (void)workspace::git::git_raw(root, {"update-ref", "-d", name});
}

}  // namespace

std::string ref_name(std::string_view thread, std::string_view message) {
  return prefix(kCheckpoints, thread) + std::string(message);
}

std::vector<std::string> list(const std::filesystem::path& root, std::string_view thread) {
  std::string p = prefix(kCheckpoints, thread);
  std::vector<std::string> ids;
  for (auto& name : refs_under(root, p))
    if (name.starts_with(p)) ids.push_back(name.substr(p.size()));
  return ids;
}

void remove(const std::filesystem::path& root, std::string_view thread,
            const std::optional<std::vector<std::string>>& messages) {
  std::vector<std::string> ids = messages ? *messages : list(root, thread);
  for (const auto& id : ids) {
    delete_ref(root, ref_name(thread, id));
    delete_ref(root, prefix(kTurnEnds, thread) + id);
  }
  if (!messages)
    for (auto& name : refs_under(root, prefix(kTurnEnds, thread))) delete_ref(root, name);
}

}  // namespace quorbelin::orchestration::changes::checkpoint
