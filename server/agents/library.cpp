#include "agents/library.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/unicode.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "logging/core/log.h"
#include "skills/skills.h"
#include "system/fs.h"
#include "system/os_error.h"

namespace quorbelin::agents {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorbelin_server::agents";

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void sort_by_name(Agents& agents) {
  std::ranges::stable_sort(agents, [](const Agent& a, const Agent& b) { return a.name < b.name; });
}

// The words of `text` split at white space.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while ((i = unicode::skip_space(text, i)) < text.size()) {
    size_t end = i;
    while (end < text.size()) {
      size_t n = 1;
      if (unicode::is_space(unicode::decode(text, end, n))) break;
      end += std::max<size_t>(n, 1);
    }
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string block_head(std::string_view name) { return fmt::format("<agent name=\"{}\">", name); }

std::string block(const Agent& agent, std::string_view lead) {
  return fmt::format("{}\n{}, act as the {} agent and follow these instructions:\n\n{}\n</agent>", block_head(agent.name),
                     lead, agent.name, unicode::trim(agent.body));
}

// The instructions: what follows the front matter's closing line, or the whole text without one.
std::string body_of(std::string_view text) {
  if (!text.starts_with("---")) return std::string(text);
  size_t close = text.find("\n---", 3);
  if (close == std::string_view::npos) return std::string(text);
  size_t line_end = text.find('\n', close + 1);
  if (line_end == std::string_view::npos) return {};
  return std::string(text.substr(line_end + 1));
}

// SipHash with `c` compression and `d` finalization rounds and both key words zero.
template <int C, int D>
uint64_t siphash(std::string_view bytes) {
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
           v3 = 0x7465646279746573ULL;
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  auto compress = [&](uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < C; ++i) round();
    v0 ^= m;
  };
  size_t full = bytes.size() / 8 * 8;
  for (size_t i = 0; i < full; i += 8) {
    uint64_t m = 0;
    for (int j = 7; j >= 0; --j) m = (m << 8) | static_cast<unsigned char>(bytes[i + j]);
    compress(m);
  }
  uint64_t last = static_cast<uint64_t>(bytes.size() & 0xff) << 56;
  for (size_t j = bytes.size() - full; j-- > 0;) last |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[full + j])) << (8 * j);
  compress(last);
  v2 ^= 0xff;
  for (int i = 0; i < D; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Writes `text` to a file made for it at `path` (EEXIST when one is there already); the failing
// step's errno otherwise.
std::expected<void, int> write_new(const stdfs::path& path, std::string_view text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  int error = system::fs::write_all(fd, text) ? 0 : errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return std::unexpected(error);
  return {};
}

}  // namespace

uint64_t siphash13(std::string_view bytes) { return siphash<1, 3>(bytes); }

std::vector<std::string_view> mentions(std::string_view text) {
  std::vector<std::string_view> names;
  for (std::string_view word : words(text)) {
    if (!word.starts_with('&')) continue;
    word.remove_prefix(1);
    while (!word.empty() && std::string_view("!,.;?:)").find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    names.push_back(word);
  }
  return names;
}

bool summonable(std::string_view name) {
  if (name.empty() || !is_letter(name.front())) return false;
  if (name.back() == '-' || name.back() == '_') return false;
  if (name.find("--") != std::string_view::npos) return false;
  return std::ranges::all_of(name, [](char c) { return is_letter(c) || is_digit(c) || c == '-' || c == '_'; });
}

Agent parse(std::string name, std::string path, std::string_view text) {
  Agent agent{.name = std::move(name), .path = std::move(path), .body = body_of(text)};
  if (auto title = skills::field(text, "name"); title && *title != agent.name) agent.title = std::move(title);
  agent.description = skills::field(text, "description");
  agent.model = skills::field(text, "model");
  agent.primary = skills::field(text, "mode") == "primary";
  return agent;
}

Agents load(const stdfs::path& folder) {
  Agents agents;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return agents;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string file = it->path().filename().native();
    if (!utf8::is_valid(file) || file.size() <= 3 || !file.ends_with(".md")) continue;
    std::string name = file.substr(0, file.size() - 3);
    if (!summonable(name)) continue;
    auto text = system::fs::detail::read_utf8(it->path());
    if (!text) continue;
    agents.push_back(parse(std::move(name), utf8::make_valid(it->path().native()), *text));
  }
  sort_by_name(agents);
  return agents;
}

std::pair<std::string, std::optional<std::string>> summon(const Agents& agents, std::string_view message,
                                                          const RoleInstruction& instruction) {
  std::string_view scanned = message.substr(0, message.find("\n\n<agent"));
  std::vector<const Agent*> summoned;
  for (std::string_view name : mentions(scanned)) {
    auto agent = std::ranges::find(agents, name, &Agent::name);
    if (agent != agents.end() && std::ranges::find(summoned, &*agent) == summoned.end()) summoned.push_back(&*agent);
  }
  const Agent* role = nullptr;
  for (const Agent* agent : summoned)
    if (agent->primary) role = agent;

  std::vector<std::string> blocks;
  if (!role) {
    if (instruction.kind == RoleInstruction::Kind::Keep) {
      auto kept = std::ranges::find(agents, instruction.role, &Agent::name);
      if (kept != agents.end() && message.find(block_head(kept->name)) == std::string_view::npos)
        blocks.push_back(block(*kept, "In this chat"));
    } else if (instruction.kind == RoleInstruction::Kind::Cleared && message.find(kRoleCleared) == std::string_view::npos) {
      blocks.emplace_back(kRoleCleared);
    }
  }
  for (const Agent* agent : summoned)
    blocks.push_back(block(*agent, agent == role ? "From now on in this chat" : "For this message"));

  std::optional<std::string> new_role;
  if (role) new_role = role->name;
  if (blocks.empty()) return {std::string(message), std::move(new_role)};
  return {fmt::format("{}\n\n{}", message, fmt::join(blocks, "\n\n")), std::move(new_role)};
}

Result<stdfs::path> launch_file(std::string_view program, std::string_view key, std::string_view file_name,
                                std::string_view contents) {
  std::string hashed(key);
  hashed.push_back('\xff');
  stdfs::path folder = skills::cli_dir(program) / "agents" / fmt::format("{:016x}", siphash13(hashed));
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return fail(system::os_error_text(ec.value()));
  stdfs::path target = folder / file_name;
  if (auto existing = system::fs::detail::read_utf8(target); existing && *existing == contents) return target;

  std::string id = uuid::v4();
  std::erase(id, '-');
  stdfs::path part = folder / (id + ".part");
  auto written = write_new(part, contents, 0600);
  if (written && ::rename(part.c_str(), target.c_str()) != 0) written = std::unexpected(errno);
  if (!written) {
    ::unlink(part.c_str());
    return fail(system::os_error_text(written.error()));
  }
  return target;
}

// ---- Library --------------------------------------------------------------------------------

Library::Library(stdfs::path folder) : folder_(std::move(folder)), agents_(std::make_shared<const Agents>()) {}

Library::~Library() = default;

std::shared_ptr<Library> Library::open(const stdfs::path& app_dir) {
  std::shared_ptr<Library> library(new Library(app_dir / "agents"));
  std::error_code ec;
  stdfs::create_directories(library->folder_, ec);
  library->agents_ = std::make_shared<const Agents>(load(library->folder_));
  std::weak_ptr<Library> weak = library;
  auto watcher = skills::watch(library->folder_, [weak] {
    if (auto alive = weak.lock()) alive->reload();
  });
  if (watcher) library->watcher_ = std::move(*watcher);
  else log_warning(kTarget, "{}", watcher.error());
  return library;
}

SharedAgents Library::list() const {
  std::shared_lock lock(list_mutex_);
  return agents_;
}

void Library::subscribe(Subscriber subscriber) {
  Subscriber previous;
  {
    std::lock_guard lock(subscriber_mutex_);
    previous = std::exchange(subscriber_, std::move(subscriber));
  }
  // `previous` is dropped here, outside the lock.
}

void Library::reload() {
  auto fresh = std::make_shared<const Agents>(load(folder_));
  {
    std::unique_lock lock(list_mutex_);
    if (*fresh == *agents_) return;
    agents_ = fresh;
  }
  std::lock_guard lock(subscriber_mutex_);
  if (subscriber_) subscriber_(fresh);
}

Result<stdfs::path> Library::create(std::string_view name) {
  if (!summonable(name)) return fail("Use letters and digits joined by - or _, starting with a letter");
  stdfs::path path = folder_ / (std::string(name) + ".md");
  std::string text =
      fmt::format("---\nname: {0}\ndescription:\nmode: subagent\nmodel:\n---\n\nInstructions for the {0} agent.\n", name);
  if (auto written = write_new(path, text, 0666); !written) {
    if (written.error() == EEXIST) return fail(fmt::format("There is already an agent named {}", name));
    return fail(system::os_error_text(written.error()));
  }
  return path;
}

Agents Library::available(const stdfs::path& root) const {
  Agents merged = *list();
  for (Agent& project : load(root / ".quorbelin" / "agents")) {
    auto same = std::ranges::find(merged, project.name, &Agent::name);
    if (same != merged.end()) *same = std::move(project);
    else merged.push_back(std::move(project));
  }
  sort_by_name(merged);
  return merged;
}

}  // namespace quorbelin::agents
