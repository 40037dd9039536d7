/*
 * Turns one tool call, given as JSON on standard input, into an answer on standard output. `run`
 * parses the input, `classify` hands it to the reader for the agent's dialect, and a resulting
 * request goes to `ask`, which sends it to the relay and reads one line back. A set reason means
 * refusal and an empty optional means the call goes on, from `ask` to the printed answer. `env`
 * serves the launching side: it builds the variable whose port, root, thread and token the helper
 * later reads, so the member names must agree in both places.
 */
#include "permissions/hook/hook.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/json_members.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "provider/claude/parse/requests.h"
#include "provider/hooks.h"
#include "provider/mcp/wire.h"
#include "system/fs.h"

namespace quorbelin::permissions::hook {

namespace {

using decide::Target;
using provider::types::AgentKind;
using types::PermissionKind;
namespace wire = provider::mcp::wire;
namespace relay = provider::mcp::relay;

// A member by reference: a tool's arguments may nest deeply, and copying them would recurse as deep.
const Json& value_at(const Json& object, std::string_view key) {
  // Missing members and non-objects share this one null, so lookups can be chained without checks.
  // Otherwise the result points into `object` and must not outlive it.
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// The folder a file-reading tool touches: the file's folder; the root folder stands for itself.
std::string folder_of(const std::string& path) {
  std::filesystem::path p(path);
  // "/a/b.txt" gives "/a", while "/" is its own root path and stays "/". A bare "b.txt" gives an
  // empty string, which matching::units reads as the project root.
  return p == p.root_path() ? p.native() : p.parent_path().native();
}

// The arguments of an MCP call as the approval card shows them: their compact JSON text, written
// level by level without recursion (they may nest as deeply as JSON allows, deeper than the stack
// would take), and past kArgumentsShown bytes cut with a note saying so, so that the request still
// fits the relay's first line.
std::string arguments_text(const Json& arguments) {
  // One array or object still being written: where its iteration stands, which bracket closes it,
  // and whether a comma is due before the next element.
  struct Open {
    Json::const_iterator at, end;
    bool object;
    bool first = true;
  };
  std::string out;
  std::vector<Open> open;
  // Writes a scalar at once; for a container it writes just the opening bracket and pushes a
  // level, leaving the contents to the loop below.
  auto put = [&](const Json& value) {
    if (!value.is_array() && !value.is_object()) return json::write_to(out, value);
    out.push_back(value.is_object() ? '{' : '[');
    open.push_back({value.cbegin(), value.cend(), value.is_object()});
  };
  put(arguments);
  // For {"a":[1,2]} the loop writes the key, pushes the array, writes 1 and 2, closes it with ]
  // and returns to the object to write }. It stops early once the text passes the limit, so huge
  // arguments are not written out in full.
  while (!open.empty() && out.size() <= kArgumentsShown) {
    Open& top = open.back();
    if (top.at == top.end) {
      out.push_back(top.object ? '}' : ']');
      open.pop_back();
      continue;
    }
    if (!top.first) out.push_back(',');
    top.first = false;
    if (top.object) {
      json::write_to(out, Json(top.at.key()));
      out.push_back(':');
    }
    const Json& value = *top.at;
    // The iterator moves on before `put`, since a push may reallocate `open` and leave `top`
    // dangling. `value` stays valid because it refers into the arguments, not the stack.
    ++top.at;
    put(value);  // may grow `open`: `top` is not used after it
  }
  if (out.size() <= kArgumentsShown) return out;
  std::string shown(utf8::cut(out, kArgumentsShown));
  return shown + "… (cut here: the arguments are longer than " + std::to_string(kArgumentsShown / 1024) + " KiB)";
}

// Codex and Antigravity name MCP tools "mcp__<server>__<tool>".
std::optional<Request> mcp_rule(std::string_view name, const Json& arguments) {
  if (!name.starts_with("mcp__")) return std::nullopt;
  std::string_view rest = name.substr(5);
  // The first "__" after the prefix divides the name, so "mcp__a__b__c" is server "a" and tool
  // "b__c", with the resource "a/b__c".
  size_t sep = rest.find("__");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string server(rest.substr(0, sep));
  std::string tool(rest.substr(sep + 2));
  return Request{Target::of(PermissionKind::Mcp, server + "/" + tool), "Use " + tool + " from " + server,
                 arguments_text(arguments)};
}

// The target comes from the provider's own parser; this function adds the wording of the card. No
// target means no request, so `run` lets the call go on without asking.
std::optional<Request> claude(const Json& input, std::string_view root) {
  auto name = json::optional_text(input, "tool_name");
  if (!name) return std::nullopt;
  const Json& tool_input = value_at(input, "tool_input");
  auto target = provider::claude::parse::requests::claude_target(*name, tool_input, root);
  if (!target) return std::nullopt;
  auto joined = [&] {
    std::string out;
    for (size_t i = 0; i < target->resources.size(); ++i) out += (i ? ", " : "") + target->resources[i];
    return out;
  };
  Request request{*target, "", ""};
  switch (target->kind) {
    case PermissionKind::Command:
      request.title = "Run command";
      request.detail = json::optional_text(tool_input, "command").value_or("");
      break;
    case PermissionKind::Folder:
      request.title = "Read outside the project";
      request.detail = joined();
      break;
    case PermissionKind::Web:
      request.title = "Fetch a web page";
      request.detail = json::optional_text(tool_input, "url").value_or("");
      break;
    case PermissionKind::Mcp: {
      std::string_view shown = *name;
      // Drops the five characters of "mcp__", so "mcp__git__log" is titled "Use git__log".
      if (shown.size() > 4 && shown.starts_with("mcp__")) shown.remove_prefix(5);
      request.title = "Use " + std::string(shown);
      request.detail = arguments_text(tool_input);
      break;
    }
    case PermissionKind::Screen:
      request.title = "Use the screen";
      request.detail = *name;
      break;
    case PermissionKind::Edit:
      request.title = "Edit files";
      request.detail = joined();
      break;
  }
  return request;
}

std::optional<Request> codex(const Json& input) {
  auto name = json::optional_text(input, "tool_name");
  if (!name) return std::nullopt;
  const Json& tool_input = value_at(input, "tool_input");
  if (*name == "apply_patch") {
    std::optional<std::string> patch;
    // The patch text is looked for under three keys in this order, and the first that holds text
    // wins.
    for (const char* key : {"command", "patch", "input"})
      if ((patch = json::optional_text(tool_input, key))) break;
    if (!patch) return std::nullopt;
    std::vector<std::string> paths;
    std::string_view rest = *patch;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // The last line may lack a newline; `rest` then becomes empty and ends the loop.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // With CRLF line ends the carriage return would otherwise stay on the line.
      if (line.ends_with('\r')) line.remove_suffix(1);
      // Only a header at the very start of a line counts. A rename contributes both names: "***
      // Update File: a" followed by "*** Move to: b" lists a and b, so both ends are checked.
      for (std::string_view start :
           {"*** Add File: ", "*** Update File: ", "*** Delete File: ", "*** Move to: "})
        if (line.starts_with(start)) paths.emplace_back(unicode::trim(line.substr(start.size())));
    }
    Target target = Target::of_list(PermissionKind::Edit, paths);
    std::string detail;
    for (size_t i = 0; i < paths.size(); ++i) detail += (i ? ", " : "") + paths[i];
    return Request{target, "Edit files", detail};
  }
  if (*name == "Bash") {
    // Takes the whole hook input, not `tool_input`.
    auto command = provider::hooks::shell_command(input);
    if (!command) return std::nullopt;
    return Request{Target::of(PermissionKind::Command, *command), "Run command", *command};
  }
  if (name->size() > 4) return mcp_rule(*name, tool_input);
  return std::nullopt;
}

std::optional<Request> antigravity(const Json& input) {
  // This dialect nests the tool name and its arguments under "toolCall", unlike the two above.
  const Json& call = value_at(input, "toolCall");
  auto name = json::optional_text(call, "name");
  if (!name) return std::nullopt;
  const Json& args = value_at(call, "args");
  static constexpr std::array<std::string_view, 8> kPathKeys{
      "TargetFile", "AbsolutePath", "Path", "path", "file_path", "filePath", "DirectoryPath", "SearchPath"};
  // Tries the keys in the order given and returns the first whose value is text, so the order of
  // kPathKeys decides when several are present.
  auto first = [&](auto keys) -> std::optional<std::string> {
    for (std::string_view key : keys)
      if (auto v = json::optional_text(args, key)) return v;
    return std::nullopt;
  };
  auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), *name) != names.end();
  };
  if (is({"shell", "run_command", "execute_command"})) {
    auto text = first(std::array<std::string_view, 3>{"CommandLine", "command", "cmd"});
    if (!text) return std::nullopt;
    return Request{Target::of(PermissionKind::Command, *text), "Run command", *text};
  }
  if (is({"edit_file", "write_file", "create_file", "delete_file", "write_to_file", "replace_file_content",
          "multi_replace_file_content"})) {
    auto path = first(kPathKeys);
    if (!path) return std::nullopt;
    return Request{Target::of(PermissionKind::Edit, *path), "Edit files", *path};
  }
  if (is({"list_dir", "read_file", "view_file", "grep_search", "find_by_name"})) {
    auto path = first(kPathKeys);
    if (!path) return std::nullopt;
    // Tools with "file" in their name are given a file, so the rule is matched on its folder:
    // `view_file` on /a/b.txt asks about /a. The others, such as `list_dir`, already name the
    // place they search. The card shows the path as given either way.
    std::string resource = name->find("file") != std::string::npos ? folder_of(*path) : *path;
    return Request{Target::of(PermissionKind::Folder, resource), "Read outside the project", *path};
  }
  if (is({"read_url", "fetch_url", "execute_url", "read_url_content"})) {
    auto url = first(std::array<std::string_view, 3>{"Url", "url", "URL"});
    if (!url) return std::nullopt;
    return Request{Target::of(PermissionKind::Web, *url), "Fetch a web page", *url};
  }
  if (name->size() > 4) return mcp_rule(*name, args);
  return std::nullopt;
}

std::string read_stdin() {
  std::string text;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    // A signal may interrupt the read before any byte arrives; that is not the end of the input.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

AgentKind kind_of(Dialect dialect) {
  switch (dialect) {
    case Dialect::Claude:
      return AgentKind::Claude;
    case Dialect::Codex:
      return AgentKind::Codex;
    case Dialect::Antigravity:
      return AgentKind::Antigravity;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // check enum switches can point out a dialect added without a case.
  return AgentKind::Antigravity;
}

}  // namespace

HookEnv env(AgentKind kind, std::string_view thread_id, std::string_view root,
            std::shared_ptr<relay::TurnToken> token) {
  if (kind != AgentKind::Claude && kind != AgentKind::Codex && kind != AgentKind::Antigravity) return {};
  // The wait comes before the endpoint is read and a token issued; without a ready relay the turn
  // gets an empty HookEnv.
  if (!relay::wait_ready()) return {};
  auto endpoint = relay::relay_endpoint();
  if (!token) token = relay::issue_turn_token(std::string(thread_id), std::string(root));
  if (!endpoint || !token) return {};
  // The token's text is read here, before the pointer is moved into the result below.
  Json value{{"port", endpoint->port}, {"root", root}, {"thread", thread_id}, {"token", token->token()}};
  return HookEnv{{{std::string(kVariable), json::write(value)}}, std::move(token)};
}

// Every tool call passes here, and a call whose input cannot be read is refused, so this reads all
// that JSON allows where the engine's record reader stops: nesting deeper than 128 levels
// (nlohmann's parser keeps its levels on the heap) and escapes of lone surrogates.
std::optional<Json> read_input(std::string_view raw) {
  // Invalid bytes are replaced first, because nlohmann's parser rejects text that is not UTF-8.
  std::string valid = utf8::make_valid(raw);
  std::string text;
  text.reserve(valid.size());
  // The value of four hex digits at `at`, or nothing when the text ends too soon or another
  // character stands there; 16 marks such a character, as no digit reaches it.
  auto hex4 = [&](size_t at) -> std::optional<uint32_t> {
    if (at + 4 > valid.size()) return std::nullopt;
    uint32_t value = 0;
    for (size_t i = at; i < at + 4; ++i) {
      char c = valid[i];
      uint32_t digit = c >= '0' && c <= '9'   ? uint32_t(c - '0')
                       : c >= 'a' && c <= 'f' ? uint32_t(c - 'a' + 10)
                       : c >= 'A' && c <= 'F' ? uint32_t(c - 'A' + 10)
                                              : 16u;
      if (digit == 16) return std::nullopt;
      value = value * 16 + digit;
    }
    return value;
  };
  bool in_string = false;
  for (size_t i = 0; i < valid.size(); ++i) {
    char c = valid[i];
    // Outside strings a backslash begins no escape, so text there is copied unchanged and left to
    // the parser to judge.
    if (!in_string) {
      if (c == '"') in_string = true;
      text.push_back(c);
      continue;
    }
    // A quote seen here really closes the string, since escaped ones are consumed below together
    // with their backslash.
    if (c == '"') in_string = false;
    if (c != '\\' || i + 1 >= valid.size()) {
      text.push_back(c);
      continue;
    }
    auto unit = valid[i + 1] == 'u' ? hex4(i + 2) : std::nullopt;
    if (!unit) {  // another escape, copied whole so that an escaped quote stays inside the text
      text.append(valid, i, 2);
      ++i;
      continue;
    }
    bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
    bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
    if (high && i + 7 < valid.size() && valid[i + 6] == '\\' && valid[i + 7] == 'u')
      if (auto next = hex4(i + 8); next && *next >= 0xDC00 && *next <= 0xDFFF) {
        text.append(valid, i, 12);
        i += 11;
        continue;
      }
    if (high || low)
      text += "\\ufffd";
    else
      text.append(valid, i, 6);
    i += 5;
  }
  // Without exceptions a parse error yields a discarded value, turned into nothing below so that
  // `run` can refuse.
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Dialect dialect_of(std::string_view name) {
  if (name == "claude") return Dialect::Claude;
  if (name == "codex") return Dialect::Codex;
  return Dialect::Antigravity;
}

std::optional<Request> classify(Dialect dialect, const Json& input, std::string_view root) {
  switch (dialect) {
    case Dialect::Claude:
      return claude(input, root);
    case Dialect::Codex:
      return codex(input);
    case Dialect::Antigravity:
      return antigravity(input);
  }
  return std::nullopt;
}

// The token is passed apart from the variable because `ask` may have taken it from the relay file.
// A root or thread missing from the variable is sent as null. The newline ends the request for a
// reader that works by lines.
std::string request_line(const Request& request, const Json& variable, const Json& token) {
  Json hook{{"detail", request.detail},
            {"kind", json::json_name(request.target.kind)},
            {"resources", request.target.resources},
            {"root", value_at(variable, "root")},
            {"thread", value_at(variable, "thread")},
            {"title", request.title}};
  return json::write(Json{{"hook", std::move(hook)}, {"token", token}}) + "\n";
}

std::optional<std::string> ask(const Request& request, const char* variable) {
  const std::string refusal(kRefusal);
  // The application always sets the variable; without it (or garbled) nothing can be checked, and
  // an unchecked call must not go through.
  if (!variable) return refusal;
  auto parsed = json::parse(variable);
  if (!parsed || !parsed->is_object()) return refusal;
  // A copy, because the relay file may replace it below while `*parsed` still supplies root and
  // thread for the request line.
  Json endpoint = *parsed;
  Json port = value_at(endpoint, "port");
  // The sign test runs only on integers. A port that is missing, negative or text leads to the
  // file named by "relay" instead.
  bool usable = (port.is_number_unsigned()) || (port.is_number_integer() && port.get<int64_t>() >= 0);
  if (!usable) {
    auto file = json::optional_text(endpoint, "relay");
    if (!file) return refusal;
    auto text = wire::read_file(*file);
    if (!text) return refusal;
    auto from_file = json::parse(*text);
    if (!from_file) return refusal;
    endpoint = std::move(*from_file);
    port = value_at(endpoint, "port");
  }
  uint64_t number = 0;
  if (port.is_number_unsigned())
    number = port.get<uint64_t>();
  else if (port.is_number_integer() && port.get<int64_t>() >= 0)
    number = static_cast<uint64_t>(port.get<int64_t>());
  // Checked before the cast to 16 bits, which would otherwise wrap: 65616 would become port 80.
  if (number > 65535) return refusal;
  auto sock = wire::connect_loopback(static_cast<uint16_t>(number), std::chrono::milliseconds(150));
  if (!sock) return refusal;
  if (!system::fs::send_all(sock->get(), request_line(request, *parsed, value_at(endpoint, "token"))))
    return refusal;
  wire::Lines lines(sock->get());
  auto line = lines.next(SIZE_MAX);
  if (!line) return refusal;
  // The relay lets a call go with exactly {"deny": null}. Any other answer, whoever gave it, is no
  // permission: a call is never let go because an answer could not be understood.
  auto reply = json::parse(*line);
  if (!reply || !reply->is_object()) return refusal;
  auto deny = reply->find("deny");
  if (deny == reply->end()) return refusal;
  // The relay's own wording becomes the reason. Even an empty string refuses here, as the optional
  // then holds a value; {"deny": false} falls through to the refusal at the end.
  if (deny->is_string()) return deny->get<std::string>();
  if (deny->is_null()) return std::nullopt;
  return refusal;
}

int run(std::optional<std::string_view> dialect_name) {
  Dialect dialect = dialect_of(dialect_name.value_or(""));
  auto input = read_input(read_stdin());
  // getenv needs a terminated string, which a string_view does not promise; the temporary lasts
  // until the call returns.
  const char* variable = std::getenv(std::string(kVariable).c_str());
  // Stays empty when the variable is missing or garbled. Classification still runs then, and `ask`
  // refuses whatever turns out to be guarded.
  std::string root;
  if (variable)
    if (auto v = json::parse(variable)) root = json::optional_text(*v, "root").value_or("");
  // Left unset when the input is JSON but holds no guarded call, which is the same state as a call
  // the relay lets go.
  std::optional<std::string> reason;
  if (!input)
    reason = std::string(kUnreadable);
  else if (auto request = classify(dialect, *input, root))
    reason = ask(*request, variable);
  std::string out = provider::hooks::answer(kind_of(dialect), reason);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  // The exit status is 0 for refusals too: the verdict travels in the printed answer.
  return 0;
}

}  // namespace quorbelin::permissions::hook
