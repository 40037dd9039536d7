/*
 * Turns a thread's first message into a title. run calls make_title, which first cuts a plain
 * title from the text and keeps it as the answer for when no model is asked or none gives a usable
 * title. Otherwise generate chooses by agent: a model service over HTTP, or a CLI program run in a
 * fresh folder that is removed afterwards. Whatever title comes back passes through clean, so the
 * sources give the same form. One shared time limit is read anew for each request or program run.
 */
#include "threads/titles/titles.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "base/uuid.h"
#include "logging/core/log.h"
#include "provider/api/config.h"
#include "provider/probe.h"
#include "provider/turn.h"
#include "system/http.h"
#include "threads/text.h"

namespace quorbelin::threads::title {

namespace stdfs = std::filesystem;
using text::first_chars;
using text::trim;

const std::string_view PROMPT =
    "Generate a title that will help the user recognize this coding thread weeks later.\n"
    "Return JSON with the key title.\n"
    "\n"
    "Before answering, silently reduce the request to:\n"
    "- Subject: What system, feature, or problem is this really about?\n"
    "- Outcome: What does the user ultimately want to understand or change?\n"
    "- Incidental instructions: What only describes how the agent should do the work?\n"
    "\n"
    "Title the subject and outcome. Discard incidental instructions.\n"
    "\n"
    "Editorial rules:\n"
    "- 3-8 words, fewer than 40 characters.\n"
    "- Use a compact noun phrase or clear action phrase.\n"
    "- When the message is mostly code, logs, or an error, name what the code does or what is failing.\n"
    "- Capture the umbrella goal when the request lists several symptoms or steps.\n"
    "- Models, subagents, tools, and output formats do not belong in the title unless they are themselves the "
    "topic.\n"
    "- Do not claim the work is complete.\n"
    "- Do not copy and truncate the user's message.\n"
    "- Avoid quotes, labels, filler, and trailing punctuation.";

namespace {

// Atomic because title runs read it on threads of their own while set_time_limit may write it.
std::atomic<int64_t> limit_ms{60'000};

void warn_failed(std::string_view output) { log_warning(LOG_TARGET, "title generation failed: {}", trim(output)); }

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// Parses `text` as JSON and hands back the text member "title", if there is one.
std::optional<std::string> title_member(const Json& value) {
  // An answer can be valid JSON of another shape, such as a bare string or a list; that and a
  // title that isn't text, such as 42, count as no answer.
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("title");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::chrono::milliseconds time_limit() { return std::chrono::milliseconds(limit_ms.load()); }
void set_time_limit(std::chrono::milliseconds limit) { limit_ms.store(limit.count()); }

std::string_view without_leading_attachments(std::string_view text,
                                             const std::function<bool(std::string_view)>& names_attachment) {
  for (;;) {
    // Trimmed on each round, so references may follow one another: "![a](<b>) @src/x fix" loses
    // the image, then "@src/x", and "fix" is left.
    text = text::trim_start(text);
    if (text.starts_with("![")) {
      size_t open = text.find("](<", 2);
      if (open == std::string_view::npos) return text;
      // The search starts after the three characters of "](<". Only ">)" ends the path, so it may
      // hold spaces and plain brackets. A link that is never closed stays in the text and ends the
      // loop.
      size_t close = text.find(">)", open + 3);
      if (close == std::string_view::npos) return text;
      text.remove_prefix(close + 2);
      continue;
    }
    if (text.starts_with("@")) {
      // Starts behind the "@" and stops at white space or the end of the text, so end never passes
      // text.size() and the removal below stays in range.
      size_t end = 1, n = 0;
      while (end < text.size() && !text::space_at(text, end, n)) end += n;
      std::string_view word = text.substr(1, end - 1);
      // "@src/main.rs" counts by its "." or "/", a bare "@notes" only if the caller knows it. The
      // callback may be empty, and then the characters alone decide. Anything else, such as
      // "@someone", is the person's own words and stays.
      bool reference = word.find_first_of("./") != std::string_view::npos || (names_attachment && names_attachment(word));
      if (!reference) return text;
      text.remove_prefix(end);
      continue;
    }
    return text;
  }
}

std::string title_from(std::string_view text) {
  std::optional<std::string_view> chosen, fallback;
  size_t i = 0;
  // The "<=" ends the loop after the last line: for "ab" nl is 2 and i becomes 3, past the size.
  // An empty text gets one round with an empty line, and substr at exactly the size is still
  // allowed.
  while (i <= text.size() && !chosen) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = trim(text.substr(i, nl - i));
    i = nl + 1;
    if (line.empty() || line.starts_with("```")) continue;
    // Kept for texts in which no line has a letter or digit: "...", between two fences, then
    // becomes the title instead of nothing.
    if (!fallback) fallback = line;
    if (text::has_alphanumeric(line)) chosen = line;
  }
  std::string_view line = chosen ? *chosen : fallback.value_or("");
  if (provider::turn::is_goal_command(line)) {
    // Skips the five characters of "/goal". A bare "/goal" leaves no objective, so the command
    // itself stays the title, and make_title sees its slash.
    std::string_view objective = trim(trim(line).substr(5));
    if (!objective.empty()) line = objective;
  }
  return std::string(first_chars(line, PLAIN_LIMIT));
}

std::optional<std::string> clean(std::string_view raw) {
  // Without a line break find gives npos, and min turns that into the whole text. A text that
  // starts with a line break has an empty first line and so gives no title.
  std::string_view s = raw.substr(0, std::min(raw.find('\n'), raw.size()));
  if (raw.find('\n') != std::string_view::npos && s.ends_with('\r')) s.remove_suffix(1);
  // The order matters: white space goes first so that quotes stand at the ends, then quotes, then
  // full stops. "Fix it." in quotes becomes Fix it, but with the stop outside the quotes the
  // closing quote stays, since the last character was not a quote when quotes were removed.
  s = trim(s);
  while (!s.empty() && is_quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_quote(s.back())) s.remove_suffix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  // Joining the words also drops space that the steps above laid bare: "Title ." becomes "Title "
  // and then "Title". The cut comes last, so the limit counts the tidied characters.
  std::string joined;
  for (std::string_view word : text::words(s)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  if (joined.empty()) return std::nullopt;
  return std::string(first_chars(joined, GENERATED_LIMIT));
}

std::string cli_prompt(std::string_view text) {
  std::string prompt(PROMPT);
  prompt.append("\n\nUser message:\n");
  prompt.append(text);
  return prompt;
}

// Each value must directly follow its flag. The model is fixed, whatever the thread uses, and the
// JSON output format wraps the answer in an outer object that from_claude opens.
std::vector<std::string> claude_args(std::string_view prompt) {
  return {"-p",
          std::string(prompt),
          "--output-format",
          "json",
          "--json-schema",
          std::string(SCHEMA),
          "--model",
          "haiku",
          "--tools",
          "",
          "--disable-slash-commands",
          "--strict-mcp-config",
          "--no-session-persistence",
          "--settings",
          R"({"disableAllHooks":true})",
          "--permission-mode",
          "dontAsk"};
}

std::optional<std::string> from_claude(std::string_view prompt, const stdfs::path& folder) {
  std::vector<std::string> args = claude_args(prompt);
  auto probe = provider::probe::probe_in(AgentKind::Claude, args, folder, time_limit());
  if (!probe) return std::nullopt;
  if (!probe->success) {
    warn_failed(probe->err);
    return std::nullopt;
  }
  auto parsed = json::parse(probe->out);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // The answer held to SCHEMA sits under this key of the outer object. It needs no check of its
  // own, since title_member turns down a null or any other shape.
  auto it = parsed->find("structured_output");
  if (it == parsed->end()) return std::nullopt;
  auto title = title_member(*it);
  return title ? clean(*title) : std::nullopt;
}

std::optional<std::string> from_codex(std::string_view prompt, const stdfs::path& folder,
                                      const std::optional<std::string>& model) {
  stdfs::path schema = folder / "schema.json";
  stdfs::path answer = folder / "answer.json";
  {
    std::ofstream out(schema, std::ios::binary | std::ios::trunc);
    out << SCHEMA;
    // Closed before the check, so that a failure to write out the buffer, as on a full disk, shows
    // in the stream's state, and the program finds the whole file.
    out.close();
    if (!out) return std::nullopt;
  }
  if (!utf8::is_valid(schema.native()) || !utf8::is_valid(answer.native())) return std::nullopt;
  std::vector<std::string> args{"exec",          "--ephemeral", "--skip-git-repo-check", "--sandbox",
                                "read-only",     "-c",          R"(model_reasoning_effort="low")",
                                "--output-schema", schema.native(), "--output-last-message", answer.native()};
  // Without a model the flag is left out and the program uses its own choice. The prompt goes
  // last, as the one argument that belongs to no flag.
  if (model) {
    args.emplace_back("-m");
    args.push_back(*model);
  }
  args.emplace_back(prompt);
  auto probe = provider::probe::probe_in(AgentKind::Codex, args, folder, time_limit());
  if (!probe) return std::nullopt;
  if (!probe->success) {
    warn_failed(probe->err);
    return std::nullopt;
  }
  std::ifstream in(answer, std::ios::binary);
  // A program can end well and still leave no answer file; that gives no title and no warning.
  if (!in) return std::nullopt;
  std::stringstream body;
  body << in.rdbuf();
  auto parsed = json::parse(body.str());
  if (!parsed) return std::nullopt;
  auto title = title_member(*parsed);
  return title ? clean(*title) : std::nullopt;
}

// ---- the model service ---------------------------------------------------------------------------

namespace {

struct Reply {
  long status = 0;
  std::string body;
};

// POSTs `body` as JSON; none when the request cannot be sent or no reply comes within the limit.
std::optional<Reply> post(const std::string& url, system::http::Headers headers, const std::string& body) {
  auto reply = system::http::send(
      {.method = "POST", .url = url, .headers = std::move(headers), .body = body, .limit = time_limit()});
  if (!reply) return std::nullopt;
  // The body goes through make_valid before the JSON parser or the log sees it.
  return Reply{reply->status, utf8::make_valid(reply->body)};
}

// The content with a JSON code fence around it taken off.
std::string_view unfence(std::string_view content) {
  // The labelled fence has to go before the bare one, or "json" would be left in front of the
  // answer. "```json\n{}\n```" becomes "\n{}\n" and then "{}".
  content = trim(content);
  while (content.starts_with("```json")) content.remove_prefix(7);
  while (content.starts_with("```")) content.remove_prefix(3);
  while (content.ends_with("```")) content.remove_suffix(3);
  return trim(content);
}

}  // namespace

std::optional<std::string> from_service(const Json& connection, std::string_view text) {
  if (!connection.is_object()) return std::nullopt;
  auto base = connection.find("baseUrl");
  if (base == connection.end() || !base->is_string()) return std::nullopt;
  // Trailing slashes come off first, so a base ending in "/v1//" gives "/v1/chat/completions".
  std::string url = base->get<std::string>();
  while (url.ends_with('/')) url.pop_back();
  url += "/chat/completions";

  system::http::Headers headers{{"Content-Type", "application/json"}};
  if (auto key = connection.find("apiKey"); key != connection.end() && key->is_string())
    headers.emplace_back("Authorization", "Bearer " + key->get<std::string>());
  if (auto extra = connection.find("headers"); extra != connection.end() && extra->is_object()) {
    // Sorted by name, so the order sent doesn't depend on the object's own. A value that isn't
    // text is sent as an empty one, not skipped.
    std::vector<std::pair<std::string, std::string>> sorted;
    for (auto it = extra->begin(); it != extra->end(); ++it)
      sorted.emplace_back(it.key(), it.value().is_string() ? it.value().get<std::string>() : "");
    std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& [name, value] : sorted) headers.emplace_back(std::move(name), std::move(value));
  }

  Json body = Json::object();
  auto model = connection.find("model");
  // A connection without a model sends null, so the key is in the body either way.
  body["model"] = model != connection.end() ? *model : Json(nullptr);
  body["messages"] = Json::array({Json{{"role", "system"}, {"content", std::string(PROMPT)}},
                                  Json{{"role", "user"}, {"content", std::string(text)}}});
  // Asks for the reply in one piece, since the code below parses the body as a single JSON object.
  body["stream"] = false;

  auto reply = post(url, headers, json::write(body));
  if (!reply) return std::nullopt;
  if (reply->status < 200 || reply->status > 299) {
    warn_failed(reply->body);
    return std::nullopt;
  }
  auto parsed = json::parse(reply->body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto choices = parsed->find("choices");
  if (choices == parsed->end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const Json& first = choices->front();
  // Reads choices[0].message.content one checked step at a time: [] on a const Json is undefined
  // for a missing key, so contains has to come first.
  if (!first.is_object() || !first.contains("message") || !first["message"].is_object()) return std::nullopt;
  const Json& message = first["message"];
  if (!message.contains("content") || !message["content"].is_string()) return std::nullopt;
  std::string content = message["content"].get<std::string>();
  // This is a view into content, which must stay alive and unchanged until the title is made.
  std::string_view answer = unfence(content);
  auto answer_json = json::parse(answer);
  // A model that ignores the JSON format and answers in plain words still gives a title. Valid
  // JSON of another shape doesn't: Fix it is used, but "Fix it" in quotes parses as a JSON string
  // and gives none.
  if (!answer_json) return clean(answer);
  auto title = title_member(*answer_json);
  return title ? clean(*title) : std::nullopt;
}

// ---- one title run -------------------------------------------------------------------------------

namespace {

// A fresh private working folder for the CLIs: created exclusively with mode 0700, so a folder or
// link that someone else placed under that name is never used.
std::optional<stdfs::path> make_work_folder() {
  std::error_code ec;
  stdfs::path tmp = stdfs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  // The error is left unread, because mkdir below fails if the parent folder is not there.
  stdfs::create_directories(tmp, ec);
  stdfs::path folder = tmp / ("quorbelin-title-" + uuid::v4());
  if (::mkdir(folder.c_str(), 0700) != 0) return std::nullopt;
  return folder;
}

std::optional<std::string> generate(const Request& request, std::string_view text) {
  if (request.agent == AgentKind::Api) {
    // A service needs no prompt file or folder, so this branch returns before one is made. It gets
    // the bare text, as from_service sends PROMPT as a message of its own.
    auto connection = provider::api::config::connection(request.model);
    if (!connection) return std::nullopt;
    return from_service(*connection, text);
  }
  std::string prompt = cli_prompt(text);
  auto folder = make_work_folder();
  if (!folder) return std::nullopt;
  std::optional<std::string> title;
  switch (request.agent) {
    case AgentKind::Claude:
      title = from_claude(prompt, *folder);
      break;
    case AgentKind::Codex:
      title = from_codex(prompt, *folder, request.model);
      break;
    default:  // Antigravity and OpenCode have no title mode of their own
      title = from_claude(prompt, *folder);
      // Codex is asked only if Claude gave nothing, without the thread's model, which belongs to
      // another agent. Each try has the full limit, so this branch can take 120 s by default.
      if (!title) title = from_codex(prompt, *folder, std::nullopt);
      break;
  }
  std::error_code ec;
  // The cases above break instead of returning, so that this removal is reached with or without a
  // title. With ec a failed removal doesn't throw.
  stdfs::remove_all(*folder, ec);
  return title;
}

}  // namespace

std::string make_title(const Request& request) {
  std::string plain = title_from(request.text);
  // Tests the plain title, not the text: "/goal Ship it" has become "Ship it" and goes to the
  // model, while "/goal" and "/review now" keep their slash and are used as they stand.
  if (!request.generate || plain.starts_with("/") || trim(request.text).empty()) return plain;
  auto generated = generate(request, first_chars(request.text, MESSAGE_LIMIT));
  return generated ? std::move(*generated) : plain;
}

void run(const Request& request, const RunSteps& steps) {
  std::string title = make_title(request);
  if (title.empty()) return;  // an empty title would hide the thread's name
  if (steps.store_if_unchanged(title)) steps.emit(title);
}

}  // namespace quorbelin::threads::title
