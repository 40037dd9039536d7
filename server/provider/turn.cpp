/*
 * Holds the places where a turn depends on the agent kind: the entry points switch on it and hand
 * over to that agent's own code. turn_args, turn_env and turn_input describe the start of a turn;
 * parse_line turns a value the program prints into items, and steer_input or approval_reply
 * encodes what is sent back. Approval requests pass through unasked on the way out of parse_line,
 * where the access mode may settle them. Nothing is remembered between calls, so the caller passes
 * the TurnSpec, or the OpenCode version, each time.
 */
#include "provider/turn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "permissions/matching.h"
#include "provider/antigravity/antigravity.h"
#include "provider/api/turn.h"
#include "provider/claude/input.h"
#include "provider/claude/parse/stream.h"
#include "provider/codex/input.h"
#include "provider/codex/parse.h"
#include "provider/hooks.h"
#include "provider/mcp/clis.h"
#include "provider/opencode/config.h"
#include "provider/opencode/run.h"
#include "provider/opencode/serve.h"
#include "logging/thread_log.h"
#include "system/os_error.h"
#include "system/process.h"
#include "threads/attachments.h"
#include "threads/text.h"

namespace quorbelin::provider::turn {

using unicode::skip_space;
using permissions::types::PermissionKind;
using threads::types::AccessMode;

namespace {

constexpr std::string_view kAnnounceTarget = "quorbelin_server::provider::turn";

// The OpenCode program from version 2 on runs behind the bridge; before it, directly. The turn
// read the version once when it started.
bool opencode_bridge(const TurnSpec& spec) { return spec.opencode_major >= 2; }

template <class List>
void append(List& out, List more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Whether every resource of the target lies in the root, as written and where links lead. A
// target without resources is not inside: nothing shows where it reaches.
bool inside_root(const permissions::decide::Target& target, std::string_view root_text) {
  if (target.resources.empty()) return false;
  permissions::matching::Root root(root_text);
  auto units = permissions::matching::units(target, root);
  return std::all_of(units.units.begin(), units.units.end(), [&](const permissions::matching::Unit& unit) {
    // A unit that is not a path cannot be placed in the root, so a single one makes the whole
    // target count as outside.
    auto* p = std::get_if<permissions::matching::Unit::Path>(&unit.value);
    return p && root.holds(p->path, p->real);
  });
}

// Whether the access mode lets the rules settle a request of kind `k` without asking.
bool settled_by_rules(AgentKind kind, AccessMode mode, PermissionKind k, bool inside) {
  using K = PermissionKind;
  if (mode == AccessMode::FullAccess) return true;
  switch (kind) {
    case AgentKind::Claude:
      switch (mode) {
        case AccessMode::AutoAcceptEdits:
          // An edit of a file in the root passes here, while one outside it, or a request of
          // another kind such as Web, is still asked.
          return (k == K::Edit || k == K::Folder) && inside;
        case AccessMode::Auto:
        case AccessMode::Supervised:
          return k == K::Folder && inside;
        case AccessMode::FullAccess:
          return true;
      }
      return false;
    case AgentKind::OpenCode:
      switch (mode) {
        case AccessMode::AutoAcceptEdits:
          // For OpenCode `inside` plays no part: the kind of permission alone decides, and Folder
          // is asked in all three modes below FullAccess.
          return k == K::Edit || k == K::Web || k == K::Mcp || k == K::Screen;
        case AccessMode::Auto:
          return k != K::Folder;
        case AccessMode::Supervised:
          return k == K::Web || k == K::Mcp;
        case AccessMode::FullAccess:
          return true;
      }
      return false;
    case AgentKind::Codex:
    case AgentKind::Antigravity:
    case AgentKind::Api:
      // Short of FullAccess, which returned above, a request of these agents is left to be asked.
      return false;
  }
  return false;
}

std::string_view attachment_kind(threads::messages::AttachmentKind kind) {
  switch (kind) {
    case threads::messages::AttachmentKind::Image:
      return "image";
    case threads::messages::AttachmentKind::File:
      return "file";
    case threads::messages::AttachmentKind::Folder:
      return "folder";
  }
  return "file";
}

// The whole file, or its first `max + 1` bytes when it holds more. Fails with the system's text.
Result<std::string> read_at_most(const std::string& path, uint64_t max, uint64_t& size) {
  system::process::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(system::last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(system::last_os_error());
  size = static_cast<uint64_t>(st.st_size);
  std::string data;
  // The data stays empty for a file already known to be too large; the caller has to look at
  // `size` before using it.
  if (size > max) return data;
  // The spare byte lets the end be seen without growing: a file of 100 bytes gets room for 101, so
  // after 100 bytes the next read returns 0. With size 0 there is still one byte of room, since a
  // read of length 0 would look like the end.
  data.resize(static_cast<size_t>(size < max ? size + 1 : max + 1));
  size_t have = 0;
  for (;;) {
    if (have == data.size()) {
      // The file grew while being read and passed the limit: max + 1 bytes are enough to know it.
      if (have > max) break;
      data.resize(std::min<size_t>(data.size() * 2, max + 1));
    }
    ssize_t n = ::read(fd.get(), data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system::last_os_error());
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  data.resize(have);
  // Raised to what was read, so that a file which grew past the limit after fstat is still refused
  // by load_images.
  size = std::max<uint64_t>(size, have);
  return data;
}

}  // namespace

// ---- dispatch ---------------------------------------------------------------------------------

namespace {
std::optional<std::filesystem::path> relay_file(const TurnSpec& spec) {
  if (!spec.relay_file) return std::nullopt;
  return std::filesystem::path(*spec.relay_file);
}
}  // namespace

std::vector<std::string> turn_args(AgentKind kind, const TurnSpec& spec) {
  std::vector<std::string> args;
  switch (kind) {
    case AgentKind::Claude:
      args = claude::input::turn_args(spec);
      append(args, mcp::clis::overrides(AgentKind::Claude, spec.root, spec.thread_id, relay_file(spec)));
      break;
    case AgentKind::Codex:
      args = codex::input::turn_args();
      append(args, mcp::clis::overrides(AgentKind::Codex, spec.root, spec.thread_id, relay_file(spec)));
      append(args, hooks::codex_args(spec));
      append(args, codex::input::agents_args(spec));
      append(args, codex::input::compact_args(spec));
      break;
    case AgentKind::Antigravity:
      args = antigravity::turn_args(spec);
      break;
    case AgentKind::OpenCode:
      // No MCP arguments here: OpenCode gets its servers through the configuration that turn_env
      // puts into an environment variable.
      args = opencode::run::turn_args(spec);
      break;
    case AgentKind::Api:
      args = api::turn::turn_args();
      break;
  }
  return args;
}

std::vector<std::pair<std::string, std::string>> turn_env(AgentKind kind, const TurnSpec& spec) {
  namespace oc = opencode::config;
  std::vector<std::pair<std::string, std::string>> env;
  switch (kind) {
    case AgentKind::Claude:
    case AgentKind::Codex:
    case AgentKind::Api:
      break;
    case AgentKind::Antigravity:
      env = hooks::antigravity_env(spec);
      break;
    case AgentKind::OpenCode: {
      std::optional<std::string> content;
      if (opencode_bridge(spec)) {
        content = oc::config_content(oc::skills_config(spec), oc::agents_config(spec), oc::todo_config(),
                                     mcp::clis::opencode_config(spec.thread_id, relay_file(spec)));
      } else {
        env.emplace_back("PWD", std::string(spec.root));
        content = oc::config_content(oc::permission_config(spec), oc::agents_config(spec),
                                     oc::instructions_config(spec), mcp::clis::opencode_config(spec.thread_id, relay_file(spec)));
      }
      if (content) env.emplace_back("OPENCODE_CONFIG_CONTENT", std::move(*content));
      break;
    }
  }
  return env;
}

std::vector<std::string> turn_input(AgentKind kind, const TurnSpec& spec) {
  switch (kind) {
    case AgentKind::Claude: {
      // A goal command is a command to Claude Code, not a message: pictures have no place in it.
      std::span<const Image> images = is_goal_command(spec.prompt) ? std::span<const Image>{} : spec.images;
      return {claude::input::user_line(prompt_text(spec.prompt, spec.attachments), images, std::nullopt)};
    }
    case AgentKind::Codex:
      return codex::input::turn_input(spec);
    case AgentKind::Antigravity:
      // Antigravity gets no input lines; its turn_args is handed the whole spec, prompt included.
      // The same goes for OpenCode run directly.
      return {};
    case AgentKind::OpenCode:
      if (opencode_bridge(spec)) return {opencode::serve::bridge_request(spec)};
      return {};
    case AgentKind::Api:
      return {api::turn::bridge_request(spec)};
  }
  return {};
}

// None means that the running turn cannot take the message: Antigravity, OpenCode before version
// 2, or Codex while its thread or turn id is unknown.
std::optional<std::string> steer_input(AgentKind kind, std::string_view text,
                                       std::span<const Attachment> attachments, std::span<const Image> images,
                                       std::optional<std::string_view> codex_thread,
                                       std::optional<std::string_view> codex_turn, uint32_t opencode_major) {
  // The attachments' paths go into the text whatever the kind; beyond that, Claude and Api get the
  // loaded images, Codex and OpenCode the attachments themselves.
  std::string prompt = prompt_text(text, attachments);
  switch (kind) {
    case AgentKind::Claude:
      return claude::input::user_line(prompt, images, "now");
    case AgentKind::Codex:
      if (!codex_thread || !codex_turn) return std::nullopt;
      return codex::input::steer_input(*codex_thread, *codex_turn, prompt, attachments);
    case AgentKind::Antigravity:
      return std::nullopt;
    case AgentKind::OpenCode:
      if (opencode_major < 2) return std::nullopt;
      return opencode::serve::steer_line(prompt, attachments);
    case AgentKind::Api:
      return api::turn::steer_line(prompt, images);
  }
  return std::nullopt;
}

std::vector<Parsed> parse_line(AgentKind kind, const Json& value, const TurnSpec& spec, std::string_view message_id) {
  std::vector<Parsed> items;
  switch (kind) {
    case AgentKind::Claude:
      items = claude::parse::stream::parse(value, spec.root, message_id);
      break;
    case AgentKind::Codex:
      items = codex::parse::parse(value, spec, message_id);
      break;
    case AgentKind::Antigravity:
      items = antigravity::parse(value, spec, message_id);
      break;
    case AgentKind::OpenCode:
      items = opencode::run::parse(value, spec, message_id);
      break;
    case AgentKind::Api:
      items = api::turn::parse(value, message_id);
      break;
  }
  // Every kind's items take this path, so a caller sees an approval request only where the person
  // still has to be asked.
  return unasked_each(kind, spec, std::move(items));
}

uint32_t major_version(AgentKind kind) {
  return kind == AgentKind::OpenCode ? opencode::config::major_version() : 1;
}

std::optional<std::string> turn_notice(AgentKind kind, const TurnSpec& spec) {
  if (kind != AgentKind::OpenCode) return std::nullopt;
  return opencode::run::turn_notice(spec);
}

std::vector<Parsed> announce(AgentKind kind, const TurnSpec& spec, std::string_view message_id) {
  auto notice = turn_notice(kind, spec);
  if (!notice) return {};
  // Logged before the return below moves the notice away; the log gets it trimmed, the message
  // gets it unchanged.
  logging::thread_log::THREAD_LOG.text(logging::LogLevel::Warning, spec.thread_id, kAnnounceTarget,
                                       threads::text::trim(*notice));
  return {parsed::text_delta(message_id, std::move(*notice))};
}

Parsed unasked(AgentKind kind, const TurnSpec& spec, Parsed item) {
  auto* request = std::get_if<Parsed::ApprovalRequest>(&item.value);
  // Questions need the person's own answers, so no access mode can stand in for them.
  if (!request || !request->questions.empty()) return item;
  if (!request->target) {
    // Without a target there is nothing for the rules to look at, so under full access Claude is
    // answered with an allowing reply at once; for the other kinds the request stays.
    if (kind == AgentKind::Claude && spec.access_mode == AccessMode::FullAccess)
      return {Parsed::Reply{claude::input::approval_reply(request->reply_context, true, {})}};
    return item;
  }
  const auto& target = *request->target;
  // A request that names nothing it would touch is never let through without asking: no access
  // mode, grant or allow rule can tell what it covers.
  if (target.resources.empty()) return item;
  bool inside = false;
  if (kind == AgentKind::Claude && (target.kind == PermissionKind::Edit || target.kind == PermissionKind::Folder))
    inside = inside_root(target, spec.root);
  if (!settled_by_rules(kind, spec.access_mode, target.kind, inside)) return item;
  // Example: Claude in AutoAcceptEdits asks to edit a file in the root, so the request becomes an
  // UnaskedApproval. In Supervised the same edit was returned above, still a request. `target`
  // refers into the request moved from here and must not be used afterwards.
  return {Parsed::UnaskedApproval{std::move(request->title), std::move(request->detail), std::move(*request->target),
                                  std::move(request->reply_context)}};
}

std::vector<Parsed> unasked_each(AgentKind kind, const TurnSpec& spec, std::vector<Parsed> items) {
  for (Parsed& item : items) item = unasked(kind, spec, std::move(item));
  return items;
}

// ---- answers to the agent's own approval requests -----------------------------------------------

std::optional<std::string> approval_reply(AgentKind kind, uint32_t opencode_major, const Json& request, bool allowed,
                                          const threads::messages::Answers& answers) {
  switch (kind) {
    case AgentKind::Claude:
      return claude::input::approval_reply(request, allowed, answers);
    case AgentKind::Codex:
      // An empty line from the Codex encoder becomes none here, whereas Antigravity, and OpenCode
      // when it has no answer line, return an empty text.
      if (auto line = codex::input::approval_reply(request, allowed, answers); !line.empty()) return line;
      return std::nullopt;
    case AgentKind::Antigravity:
      return std::string();
    case AgentKind::OpenCode:
      return opencode::serve::answer_line(opencode_major, request, allowed, answers).value_or(std::string());
    case AgentKind::Api:
      return api::turn::approval_reply(request, allowed, answers);
  }
  return std::nullopt;
}

// ---- message helpers --------------------------------------------------------------------------

std::string prompt_text(std::string_view text, std::span<const Attachment> attachments) {
  if (attachments.empty()) return std::string(text);
  std::string out(text);
  out += "\n\nAttached:\n";
  for (size_t i = 0; i < attachments.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += fmt::format("- {} ({})", attachments[i].path, attachment_kind(attachments[i].kind));
  }
  // With an empty text the result would start with the two line breaks; trimming makes it begin at
  // "Attached:". It also takes leading white space of the text itself. "Look" with the image
  // /a.png gives "Look\n\nAttached:\n- /a.png (image)".
  return std::string(threads::text::trim_start(out));
}

std::string without_attachments(std::string_view text) {
  // Without the marker find returns npos, which takes the whole text. "  hi \n\nAttached:\n- /a
  // (file)" has the head "  hi ", of which offset 2 plus length 2 keeps "  hi".
  std::string_view head = text.substr(0, text.find("\n\nAttached:\n"));
  std::string_view trimmed = threads::text::trim(head);
  if (trimmed.empty()) return {};
  // Keep leading white space: only the end is trimmed.
  return std::string(head.substr(0, static_cast<size_t>(trimmed.data() - head.data()) + trimmed.size()));
}

Result<std::vector<Image>> load_images(std::span<const Attachment> attachments) {
  std::vector<Image> images;
  for (const Attachment& a : attachments) {
    // Files and folders are skipped, but the first image that fails ends the call and drops those
    // already loaded.
    if (a.kind != threads::messages::AttachmentKind::Image) continue;
    auto media_type = threads::attachments::image_media_type(a.path);
    if (!media_type) return fail("Not an image");
    uint64_t size = 0;
    auto data = read_at_most(a.path, kImageMax, size);
    if (!data) return fail(fmt::format("{}: {}", a.name, data.error()));
    // Checked before the data is used, as a file that is too large can come back with no data.
    // Exactly kImageMax bytes still pass.
    if (size > kImageMax) return fail(fmt::format("{} is larger than 5 MB", a.name));
    images.push_back({std::string(*media_type), threads::attachments::encode_base64(*data)});
  }
  return images;
}

bool is_goal_command(std::string_view text) {
  text.remove_prefix(skip_space(text, 0));
  if (!text.starts_with("/goal")) return false;
  text.remove_prefix(5);
  // "/goal" and "/goal x" are commands, "/goals" is not: after the word, the text must end or go
  // on with white space.
  return text.empty() || skip_space(text, 0) > 0;
}

std::optional<GoalCommand> goal_command(std::string_view text) {
  if (!is_goal_command(text)) return std::nullopt;
  // The inner trim puts "/goal" at the start, so 5 characters can be cut, which is_goal_command
  // has made sure are there.
  std::string_view argument = threads::text::trim(threads::text::trim(text).substr(5));
  std::string lower(argument);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The word must be the whole argument: "Pause" pauses, while "pause the build" sets a goal.
  // Lower case serves only the comparison; the returned argument keeps its own case.
  GoalCommand::Kind kind = GoalCommand::SetGoal;
  if (lower.empty())
    kind = GoalCommand::ShowGoal;
  else if (lower == "off" || lower == "stop" || lower == "none" || lower == "clear" || lower == "reset" ||
           lower == "cancel")
    kind = GoalCommand::ClearGoal;
  else if (lower == "pause")
    kind = GoalCommand::PauseGoal;
  else if (lower == "resume")
    kind = GoalCommand::ResumeGoal;
  return GoalCommand{kind, std::string(argument)};
}

}  // namespace quorbelin::provider::turn
