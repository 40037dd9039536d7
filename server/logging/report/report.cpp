/*
 * Builds the plain-text report of one chat and hands it to the chat's log to be written.
 * thread_report gathers the chat, its project and the settings, text joins the sections, and the
 * path comes back through a future that is waited on for a limited time. JSON sections go through
 * pretty, which scrubs a copy; free text is redacted before it is shortened or flattened. The
 * sections on warnings and earlier launches are read back from log files, and a file that cannot
 * be read is skipped.
 */
#include "logging/report/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "base/json_members.h"
#include "base/utf8.h"
#include "logging/clock.h"
#include "logging/files.h"
#include "logging/core/log.h"
#include "logging/log_file.h"
#include "logging/render.h"
#include "logging/core/scrub.h"
#include "logging/thread_log.h"
#include "base/unicode.h"

namespace quorbelin::logging::report {

namespace fs = std::filesystem;
using threads::messages::Message;
using threads::messages::StepStatus;
using threads::types::AgentKind;

namespace {

constexpr std::string_view kTarget = "quorbelin_server::logging::report";
// Counts characters of a failed tool's output after redacting and before newlines are escaped, so
// the printed line can be somewhat longer.
constexpr size_t kToolOutputLimit = 600;
constexpr size_t kProblemLines = 300;

// Trailing white space is trimmed so that a body ends with one newline whether or not it brought
// its own, which leaves one blank line before the next title.
void section(std::string& out, std::string_view title, std::string_view body) {
  fmt::format_to(std::back_inserter(out), "\n== {} ==\n{}\n", title, unicode::trim_end(body));
}

std::string one_line(std::string_view text) {
  std::string out;
  render::append_on_one_line(out, text);
  return out;
}

// A file's text with invalid sequences replaced; nullopt when it cannot be read.
std::optional<std::string> read_lossy(const fs::path& path) {
  auto bytes = detail::read_bytes(path);
  if (!bytes) return std::nullopt;
  return utf8::make_valid(*bytes);
}

// Characters Rust's Debug writes as \u{…}: controls, separators other than the space, format
// characters, private use, and the combining marks and variation selectors that extend the
// character before them.
bool escaped_in_debug(char32_t c) {
  static constexpr std::array<std::pair<char32_t, char32_t>, 36> ranges{{
      {0x00, 0x1F},       {0x7F, 0x9F},       {0xA0, 0xA0},       {0xAD, 0xAD},       {0x300, 0x36F},
      {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x20D0, 0x20FF},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
      {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xE0100, 0xE01EF}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD}, {0xFFFE, 0xFFFF},
      {0xD800, 0xDFFF},
  }};
  return std::any_of(ranges.begin(), ranges.end(), [c](auto r) { return c >= r.first && c <= r.second; });
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    // Set by decode to the bytes taken. The loop advances by it, so it has to be at least 1 for
    // invalid input too.
    size_t n;
    char32_t c = unicode::decode(text, i, n);
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      default:
        // Bytes that do not decode are copied unchanged.
        if (c != unicode::kInvalid && escaped_in_debug(c))
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(c));
        else
          out.append(text.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Delivery to_chat_log(std::string thread, std::string head) {
  auto answer = thread_log::THREAD_LOG.report(std::move(thread), std::move(head));
  // No answer at all means that there is no chat log to write to; anything else is passed on as it
  // came.
  if (!answer) return std::unexpected(Undelivered::NotStarted);
  return std::move(*answer);
}

// Keeps a missing text apart from an empty one: None against Some(""). The text a"b gives
// Some("a\"b").
std::string debug_option(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", debug_quoted(*text)) : "None";
}

// Sorting and scrubbing work on a copy, so the caller's value stays as it was. Sorted keys make
// two reports easy to compare.
std::string pretty(const Json& value) {
  Json copy = json::sorted(value);
  scrub::scrub(copy);
  return scrub::pretty(copy);
}

// Absent values are written as null and not left out, so each report lists the same keys. The
// order of the assignments does not show, because pretty sorts them.
std::string chat(const Thread& thread, const ProjectOutcome& project, const system::AgentLookup& agents) {
  Json facts = Json::object();
  facts["accessMode"] = json::json_name(thread.access_mode);
  facts["agent"] = json::display_name(thread.agent);
  facts["archived"] = thread.archived_at.has_value();
  // This agent has no program of its own to look up, so the server's version stands in for the
  // program's.
  if (thread.agent == AgentKind::Api) {
    facts["cli"] = "built in";
    facts["cliVersion"] = system::VERSION;
  } else {
    auto program = agents.program(thread.agent);
    // A failed lookup does not stop the report: its error text takes the place of the path.
    facts["cli"] = program ? system::shown(*program) : program.error();
    facts["cliVersion"] = or_null(agents.version(thread.agent));
  }
  facts["compactWindow"] = or_null(thread.compact_window);
  facts["contextPending"] = thread.context_pending;
  facts["createdAt"] = render::local_time(thread.created_at);
  facts["effort"] = or_null(thread.effort);
  if (thread.goal) {
    facts["goal"] = Json::object({{"checks", or_null(thread.goal->checks)},
                                  {"status", json::json_name(thread.goal->status)},
                                  {"tokensUsed", or_null(thread.goal->tokens_used)}});
  } else {
    facts["goal"] = nullptr;
  }
  facts["id"] = thread.id;
  facts["importedFrom"] = thread.imported_from ? Json(system::shown(*thread.imported_from)) : Json(nullptr);
  facts["messages"] = thread.messages.size();
  facts["model"] = or_null(thread.model);
  facts["parent"] = thread.parent ? json::to_value(*thread.parent) : Json(nullptr);
  facts["planMode"] = thread.plan_mode;
  // Three cases: an empty optional is a chat without a project, a held value is the project's
  // folder, and a held error says why the folder could not be found.
  if (!project)
    facts["project"] = "none (a chat)";
  else if (*project)
    facts["project"] = **project;
  else
    facts["project"] = fmt::format("unavailable: {}", project->error());
  facts["role"] = or_null(thread.role);
  facts["sessionId"] = or_null(thread.session_id);
  facts["title"] = thread.title;
  return pretty(facts);
}

std::string replies(const Messages& messages) {
  std::string out;
  auto put = std::back_inserter(out);
  for (const auto& entry : messages) {
    const Message& m = *entry;
    fmt::format_to(put, "{} {} {} {}", render::local_time(m.created_at), render::head_of(m.id, 8), json::display_name(m.role),
        json::display_name(m.status));
    if (m.finished_at) {
      // The times are unsigned, so a finish before the start would wrap round to a huge number; it
      // counts as 0 instead. Created at 5000 and finished at 7340 gives 2340 ms, shown as "2.3s".
      uint64_t ms = *m.finished_at > m.created_at ? *m.finished_at - m.created_at : 0;
      fmt::format_to(put, " in {:.1f}s", static_cast<double>(ms) / 1000.0);
    }
    auto failed = std::count_if(m.tools.begin(), m.tools.end(),
                                [](const auto& tool) { return tool.status == StepStatus::Error; });
    // Of the reply's own text only the length is reported, not the words.
    fmt::format_to(put, ", {} chars, {} tools ({} failed), {} files, {} approvals", utf8::count_chars(m.text), m.tools.size(), failed,
        m.files.size(), m.approvals.size());
    if (m.steer) out += ", steer";
    if (m.queued) out += ", queued";
    if (m.cut_off) out += ", cut off";
    if (!m.background_tasks.empty()) out += ", background tasks";
    if (!m.attachments.empty()) out += ", attachments";
    // The cache counts belong to the input: 100 new, 900 read and 50 written are shown as "in
    // 1050".
    if (m.usage)
      fmt::format_to(put, ", tokens in {} out {} context {}", m.usage->input + m.usage->cache_read + m.usage->cache_write,
          m.usage->output, m.usage->context);
    if (m.checks) fmt::format_to(put, ", checks {}", json::display_name(m.checks->status));
    out += '\n';

    // Successful tools appear only in the count above. For a failed one the order is redact, cut,
    // flatten: the scrubber needs the full text with its real line breaks.
    for (const auto& tool : m.tools)
      if (tool.status == StepStatus::Error)
        fmt::format_to(put, "    tool {} {} failed: {}\n", tool.name, tool.id,
            one_line(scrub::cut(scrub::redact(tool.output ? std::string_view(*tool.output) : "no output"),
                                kToolOutputLimit)));
    if (m.refusal)
      fmt::format_to(put, "    refused ({}): {}\n", debug_option(m.refusal->category),
                     scrub::redact(m.refusal->explanation));
    // Unlike tool output, the error is not shortened.
    if (m.error) fmt::format_to(put, "    error: {}\n", one_line(scrub::redact(*m.error)));
  }
  // Each free text above was redacted before it was cut or put on one line (a secret that starts
  // a line would no longer start a word after "\n"); this catches the rest.
  return scrub::redact(out);
}

std::string problems() {
  const fs::path* launch = files::session();
  // Empty when there is no launch folder, which differs from "none", the answer when the logs hold
  // no such line.
  if (!launch) return {};
  std::vector<std::string> kept;
  for (const char* name : {"main.log", "window.log"}) {
    auto text = read_lossy(*launch / name);
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      // For a last line without a newline `end` is npos, and substr then takes all that is left;
      // the next statement empties `rest`, which ends the loop.
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // The label is looked for anywhere in the line, so a line that quotes "[error]" in its text
      // is kept as well.
      if (line.find("[warning]") != std::string_view::npos || line.find("[error]") != std::string_view::npos)
        kept.push_back(scrub::redact(line));
    }
  }
  if (kept.empty()) return "none";
  // Rendered lines begin with the time, year first, so sorting them as text merges the two files
  // into time order.
  std::stable_sort(kept.begin(), kept.end());
  // Keeps the end of the sorted list, which holds the latest lines: of 450 lines, numbers 150 to
  // 449 counted from 0.
  size_t from = kept.size() > kProblemLines ? kept.size() - kProblemLines : 0;
  std::string out;
  for (size_t i = from; i < kept.size(); ++i) {
    if (i > from) out += '\n';
    out += kept[i];
  }
  return out;
}

// Each log is headed by the name of the folder it lies in, and only the body that split finds is
// copied. Empty when there are no earlier logs or none can be read.
std::string earlier(std::string_view thread) {
  std::string out;
  for (const fs::path& path : thread_log::THREAD_LOG.earlier(thread)) {
    auto text = read_lossy(path);
    if (!text) continue;
    fmt::format_to(std::back_inserter(out), "-- {} --\n{}", utf8::make_valid(path.parent_path().filename().native()),
                   thread_log::split(*text).body);
  }
  return out;
}

std::string text(const Thread& thread, const ProjectOutcome& project, const Json& facts, const Json& settings,
                 uint64_t now_ms, const system::AgentLookup& agents) {
  std::string out = fmt::format("Quorbelin chat report, {}\n", render::local_time(now_ms));
  section(out, "System", pretty(facts));
  section(out, "Chat", chat(thread, project, agents));
  section(out, "Replies", replies(thread.messages));
  section(out, "This launch's warnings and errors", problems());
  section(out, "Settings", pretty(settings));
  // Called once and held, since it reads files; the section is left out when there is nothing to
  // show.
  if (std::string before = earlier(thread.id); !before.empty()) section(out, "Earlier launches", before);
  return out;
}

Result<fs::path> thread_report(std::string_view thread_id, const ReportSources& sources) {
  std::optional<Thread> thread = sources.thread(thread_id);
  if (!thread) return fail("Chat not found");

  // Stays empty for a chat without a project.
  ProjectOutcome project;
  if (thread->project_id) {
    // A project folder that cannot be found is noted in the report and does not end it.
    auto root = sources.project_root(*thread->project_id);
    if (root)
      project = system::shown(*root);
    else
      project = fail(root.error());
  }
  // Settings that cannot be read do end it, before anything has been handed over.
  Json settings = TRY(sources.settings());

  std::string report = text(*thread, project, system::report(), settings, clock::now_ms(), sources.agents);
  // Done on the finished text, so that it covers paths in every section, including those in copied
  // log lines.
  report = thread_log::replace_home(report, thread_log::home_text());

  Delivery delivery = sources.deliver(thread->id, std::move(report));
  if (!delivery) {
    return fail(delivery.error() == Undelivered::NotStarted ? "There are no logs yet" : "The chat log has stopped");
  }
  // The wait is bounded so that a stalled writer cannot hold the caller for ever. By then the
  // report has been handed over, and giving up does not take it back.
  if (delivery->wait_for(sources.wait) != std::future_status::ready) return fail("The chat log did not answer");
  // Starts as a failure, which is what the caller gets if get() throws below.
  Result<fs::path> path = fail("The chat log did not answer");
  try {
    // A promise destroyed without a value also makes the future ready, and get() then throws
    // future_error. A failure that the writer did report arrives here as an ordinary result and is
    // returned unchanged.
    path = delivery->get();
  } catch (const std::future_error&) {
    // The writer let the request go without answering it.
  }
  if (path) log_info(kTarget, "wrote a chat's report: {}", path->string());
  return path;
}

}  // namespace quorbelin::logging::report
