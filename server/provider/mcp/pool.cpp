// The connection pool: one live MCP client connection per enabled server, its handshake, tool list,
// requests with their limits and cancellation, and the tool calls of the built-in agent.
#include "provider/mcp/pool.h"

#include <fmt/format.h>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>

#include "base/app.h"
#include "base/clock.h"
#include "base/unicode.h"
#include "harness/tools/describe.h"
#include "logging/core/log.h"
#include "provider/mcp/threads.h"
#include "provider/mcp/http.h"
#include "provider/mcp/stdio.h"

namespace quorbelin::provider::mcp::pool {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "quorbelin_server::provider::mcp::pool";
constexpr std::string_view kProtocol = "2025-06-18";
// Ceiling for a turn's tools, the agent's own included: with 20 of its own, `tool_budget` leaves
// 108 for MCP tools.
constexpr size_t kMaxTools = 128;
// Counted in bytes. A cut here cannot split a character, since `clean` leaves nothing but ASCII in
// the name.
constexpr size_t kNameBytes = 64;
// How long `Conn::send` waits for an answer before it looks at `stopped` and the time limit again,
// so either may be noticed about 200 ms late.
constexpr auto kSlice = 200ms;

Locked<Map>& POOL = *new Locked<Map>;  // never destroyed: detached connect threads may outlive main

// Set once the process is ending: connection attempts give up at their next 200 ms slice.
std::atomic<bool> ENDING{false};
// Given as `stopped` to the requests of a connection attempt, which is how `Passes::stop` reaches
// attempts that are waiting for a server.
const std::function<bool()> kEnding = [] { return ENDING.load(); };

// The catch-up passes, each on a thread of its own so a slow server never delays another
// server's pass. They are joined, never detached: as the process ends, the last owner stops the
// attempts under way and waits for them, so no pass still spawns servers or makes requests while
// the program's globals are torn down.
class Passes {
 public:
  ~Passes() { stop(); }

  void start() {
    std::lock_guard lock(mutex_);
    // Tested under the lock: a thread added after `stop` has taken the list would be joined by
    // nobody, and destroying a joinable `std::thread` ends the program.
    if (stopped_) return;
    // Threads whose pass is over are joined here, so the list stays as long as the passes running.
    std::erase_if(threads_, [](Pass& pass) {
      // The flag is the last thing a pass sets, so the join after it has next to nothing to wait
      // for.
      if (!pass.done->load()) return false;
      pass.thread.join();
      return true;
    });
    log_debug(kTarget, "catching up with the MCP server files");
    // Shared by the thread and its list entry, because the `Pass` itself moves when the vector
    // grows or is swapped out.
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      threads_.push_back({std::thread([done] {
                            (void)live_servers();
                            done->store(true);
                          }),
                          done});
    } catch (const std::system_error&) {
      log_warning(kTarget, "failed to spawn thread");
    }
  }

  // The threads are taken out under the lock but joined without it, so a `start` in the meantime
  // returns at once. `ENDING` is set before the joins; otherwise each join could last as long as a
  // connection attempt may. A second call finds an empty list.
  void stop() {
    std::vector<Pass> running;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      running.swap(threads_);
    }
    ENDING = true;
    for (Pass& pass : running) pass.thread.join();
  }

 private:
  struct Pass {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Pass> threads_;
  bool stopped_ = false;
};

Passes& passes() {
  // Made at the first pass and ended with the process's other statics.
  static Passes made;
  return made;
}

template <class F>
bool start_thread(F&& work) {
  // The namespace has to be spelled out: the one-argument template here hides the two-argument
  // function of the enclosing `mcp`.
  return mcp::start_thread(kTarget, std::forward<F>(work));
}

// A transport error that says the request never left this process or was refused before the
// server could act on it, so sending it again cannot run a tool twice.
bool never_reached(std::string_view sentence) {
  // The match is on wording, so these texts must stay in step with what the transports report. A
  // sentence that is not recognised counts as delivered, and `call` then does not send the request
  // again.
  for (std::string_view sign : {"The MCP server ended its session", "Connection refused", "connect to server",
                                "Failed to connect"})
    if (sentence.find(sign) != std::string_view::npos) return true;
  return false;
}

// The "message" of a JSON-RPC error when it is a string, or else the whole error written as JSON,
// so that no detail is lost.
std::string error_text(const Json& error) {
  if (error.is_object())
    if (auto message = error.find("message"); message != error.end() && message->is_string())
      return message->get<std::string>();
  return json::write(error);
}

// A server's answer object as a request's outcome. The result is moved out of the answer, which is
// thrown away after: a large tool result is not copied on its way to the caller.
std::expected<Json, Conn::Failure> outcome(Result<Json>&& got) {
  // Here the transport itself failed, so its sentence decides whether the request counts as
  // delivered.
  if (!got) return std::unexpected(Conn::Failure{got.error(), !never_reached(got.error())});
  Json& reply = *got;
  if (!reply.is_object()) return Json();
  // An "error" member wins even beside a "result". `delivered` keeps its default of true, because
  // a server that answered has taken the request, and repeating it could run a tool twice.
  if (auto error = reply.find("error"); error != reply.end())
    return std::unexpected(Conn::Failure{error_text(*error)});
  auto result = reply.find("result");
  // An answer with neither "error" nor "result" is a success with a null result.
  return result == reply.end() ? Json() : std::move(*result);
}

Json request_message(uint64_t id, std::string_view method, Json params) {
  Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // Null stands for no parameters, and the member is then left out instead of being sent as null.
  if (!params.is_null()) message["params"] = std::move(params);
  return message;
}

// Compares identity, not content: true when the entry still holds this very connection. `held` is
// null when the entry is idle or has failed.
bool same(const std::shared_ptr<Conn>* held, const std::shared_ptr<Conn>& conn) {
  return held && *held == conn;
}

}  // namespace

void announce(Subscribers& subscribers, const Json& message) {
  subscribers.with([&](std::vector<channel::Sender<Json>>& list) {
    // The send happens inside the predicate, so one pass under the list's lock both delivers the
    // message and removes the closed receivers.
    std::erase_if(list, [&](channel::Sender<Json>& sender) { return !sender.send(message); });
  });
}

Locked<Map>::Guard pool() {
  return POOL.lock();
}

std::string clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One character in, one out: a multi-byte character becomes a single "_".
  for (size_t i = 0; i < text.size();) {
    // Without the cast, bytes from 0x80 up would be negative where `char` is signed, and the
    // length tests below would take them for ASCII.
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of a UTF-8 character: 0xC3 means 2 bytes, 0xE2 means 3, 0xF0
    // means 4. A stray continuation byte (0x80 to 0xBF) counts as one character of its own. "é.b"
    // thus becomes "__b".
    size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
    // A character cut off at the end of the text claims more bytes than are left; the minimum
    // keeps `i` from passing the end.
    i += std::min(length, text.size() - i);
  }
  return out;
}

// ---- a connection ----------------------------------------------------------------------------

Result<std::shared_ptr<Conn>> Conn::start(const config::McpServer& server, std::shared_ptr<Subscribers> subscribers) {
  Transport transport;
  // A command takes precedence when the record has both a command and a URL.
  if (server.command) {
    auto spawned = stdio::StdioServer::spawn(*server.command, server.args, server.env, subscribers);
    if (!spawned) return fail(spawned.error());
    transport = std::move(*spawned);
  } else if (server.url) {
    transport = std::make_shared<http::HttpServer>(*server.url, server.headers, subscribers);
  } else {
    return fail("No command or URL");
  }
  // The constructor is private, so `std::make_shared` cannot call it. From here on, an early
  // return drops `conn` and the transport with it.
  std::shared_ptr<Conn> conn(new Conn(std::move(transport)));

  // One attempt has an end, however the server answers: a server that keeps paging must not hold
  // its entry's lock, and so every caller of that server, for ever.
  clock::Instant deadline = clock::now() + std::chrono::seconds(attempt_limit_s.load());
  // Asked before each page, not during one. With the limit at 300 s, a page requested at 299 s may
  // still take its own 90 s.
  auto past_limit = [deadline] { return clock::now() >= deadline; };

  Json hello{{"protocolVersion", kProtocol},
             {"capabilities", Json::object()},
             {"clientInfo", {{"name", "Quorbelin"}, {"version", kAppVersion}}}};
  auto info = conn->request("initialize", hello, kStartLimit, kEnding);
  if (!info) return fail(conn->explain(info.error()));
  conn->info_ = std::move(*info);

  // MCP wants this notification after the answer to "initialize" and before ordinary requests, so
  // it goes out ahead of "tools/list". It has no id and gets no answer, and a failed write is left
  // for the next request to run into.
  Json initialized{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  if (auto* stdio = std::get_if<std::shared_ptr<stdio::StdioServer>>(&conn->transport_))
    (void)(*stdio)->send(initialized);
  else
    (void)std::get<std::shared_ptr<http::HttpServer>>(conn->transport_)->post(initialized);

  TRY(conn->list_tools(past_limit));
  return conn;
}

// Follows "nextCursor" from page to page and appends each page's tools to `tools_`. Malformed
// items are skipped without failing the list, and repeated names are kept here; `turn_tools` drops
// them when it builds the offer.
Status Conn::list_tools(const std::function<bool()>& past_limit) {
  Json params = Json::object();
  std::set<std::string> seen;
  for (;;) {
    if (past_limit())
      return fail(fmt::format("The MCP server was still listing its tools after {} s", attempt_limit_s.load()));
    auto page = request("tools/list", params, kStartLimit, kEnding);
    if (!page) return fail(explain(page.error()));
    if (page->is_object()) {
      auto tools = page->find("tools");
      if (tools != page->end() && tools->is_array()) {
        for (const Json& item : *tools) {
          if (!item.is_object()) continue;
          auto name = item.find("name");
          if (name == item.end() || !name->is_string()) continue;
          Tool tool{.name = name->get<std::string>()};
          if (auto d = item.find("description"); d != item.end() && d->is_string()) tool.description = d->get<std::string>();
          auto schema = item.find("inputSchema");
          if (schema != item.end() && schema->is_object()) {
            tool.schema = *schema;
            tool.schema.erase("$schema");
          } else {
            // A tool without a usable schema is still listed, with one that accepts an object and
            // names no properties.
            tool.schema = Json{{"type", "object"}, {"properties", Json::object()}};
          }
          // `read_only` stays false unless the hint is a real boolean, so a tool that does not
          // declare itself read-only is withheld from plan turns.
          if (auto notes = item.find("annotations"); notes != item.end() && notes->is_object())
            if (auto hint = notes->find("readOnlyHint"); hint != notes->end() && hint->is_boolean())
              tool.read_only = hint->get<bool>();
          tools_.push_back(std::move(tool));
        }
      }
    }
    std::string cursor;
    if (page->is_object())
      if (auto next = page->find("nextCursor"); next != page->end() && next->is_string()) cursor = next->get<std::string>();
    // Without a string cursor this was the last page. If the pages name the cursors A, B, A, the
    // third page's tools are kept and the loop ends there, since A has been followed before.
    bool more = page->is_object() && page->contains("nextCursor") && (*page)["nextCursor"].is_string();
    // A cursor already followed would only bring the same pages again.
    if (!more || !seen.insert(cursor).second) return {};
    params = Json{{"cursor", cursor}};
  }
}

std::expected<Json, Conn::Failure> Conn::send(std::string_view method, const Json& params, std::chrono::seconds limit,
                                              const std::function<bool()>& stopped) {
  // Atomic, because callers on several threads share one connection and an id must not be used
  // twice. Ids start at 1, which leaves 0 free for the relay to mean "no request".
  uint64_t id = next_id_.fetch_add(1);
  Json message = request_message(id, method, params);

  using Reply = Result<Json>;
  channel::Receiver<Reply> answer;
  if (auto* stdio = std::get_if<std::shared_ptr<stdio::StdioServer>>(&transport_)) {
    auto sent = (*stdio)->send_request(id, message);
    // The request could not be handed to the process, so it is marked undelivered and `call` may
    // repeat it.
    if (!sent) return std::unexpected(Failure{sent.error(), false});
    answer = std::move(*sent);
  } else {
    answer = std::get<std::shared_ptr<http::HttpServer>>(transport_)->send_request(id, message);
  }

  clock::Instant deadline = clock::now() + limit;
  for (;;) {
    auto got = answer.recv_for(kSlice);
    // The answer is looked at before `stopped` and the deadline, so one that has already arrived
    // is returned even if the caller stopped meanwhile.
    if (got) return outcome(std::move(*got));
    // The sending side went away without an answer. The server may have acted on the request
    // before that, so the failure stays marked as delivered.
    if (got.error() == channel::RecvError::Disconnected)
      return std::unexpected(Failure{"The MCP server exited"});
    if (stopped()) {
      cancel(id, "The turn was stopped");
      return std::unexpected(Failure{"The turn was stopped"});
    }
    if (clock::now() >= deadline) {
      cancel(id, "Timed out");
      return std::unexpected(Failure{fmt::format("The MCP server did not answer in {} s", limit.count())});
    }
  }
}

Result<Json> Conn::request(std::string_view method, const Json& params, std::chrono::seconds limit,
                           const std::function<bool()>& stopped) {
  // Same as `send`, but `delivered` is dropped: callers of `request` get a sentence and cannot
  // tell whether a repeat would be harmless.
  auto got = send(method, params, limit, stopped);
  if (!got) return fail(std::move(got.error().sentence));
  return std::move(*got);
}

std::optional<Status> Conn::send_then(uint64_t id, std::string_view method, Json&& params, Done done) {
  auto* stdio = std::get_if<std::shared_ptr<stdio::StdioServer>>(&transport_);
  // Decided before `request_message` takes `params`, which is what lets the caller still use them
  // after nullopt.
  if (!stdio) return std::nullopt;
  return (*stdio)->send_request_then(
      id, request_message(id, method, std::move(params)), [done = std::move(done)](stdio::Reply reply) {
        auto got = outcome(std::move(reply));
        done(got ? Result<Json>(std::move(*got)) : Result<Json>(fail(std::move(got.error().sentence))));
      });
}

void Conn::cancel(uint64_t id, std::string_view reason) {
  Json note{{"jsonrpc", "2.0"},
            {"method", "notifications/cancelled"},
            {"params", {{"requestId", id}, {"reason", reason}}}};
  // The waiter is forgotten before the server is told, so an answer that crosses the note on its
  // way is no longer delivered to anyone.
  if (auto* stdio = std::get_if<std::shared_ptr<stdio::StdioServer>>(&transport_)) {
    (*stdio)->forget(id);
    (void)(*stdio)->send(note);
    return;
  }
  // The request's own exchange goes on; its late answer finds no one waiting.
  start_thread([server = std::get<std::shared_ptr<http::HttpServer>>(transport_), note] { (void)server->post(note); });
}

std::string Conn::explain(const std::string& error) const {
  auto* stdio = std::get_if<std::shared_ptr<stdio::StdioServer>>(&transport_);
  if (!stdio) return error;
  // What the process last wrote to its standard error often holds the real cause, for instance
  // when it exits during the handshake.
  std::string tail = (*stdio)->error_tail();
  std::string_view trimmed = unicode::trim(tail);
  return trimmed.empty() ? error : fmt::format("{}: {}", error, trimmed);
}

std::vector<config::ToolInfo> Conn::tool_infos() const {
  std::vector<config::ToolInfo> infos;
  for (const Tool& tool : tools_) infos.push_back({tool.name, tool.description});
  return infos;
}

bool Conn::alive() const {
  if (auto* stdio = std::get_if<std::shared_ptr<stdio::StdioServer>>(&transport_)) return (*stdio)->alive();
  return std::get<std::shared_ptr<http::HttpServer>>(transport_)->alive();
}

// ---- entries and the pool ---------------------------------------------------------------------

Result<std::shared_ptr<Conn>> Entry::connect() {
  // Held through the whole attempt, so callers arriving together wait for one connection and share
  // its outcome instead of each starting a server.
  std::lock_guard lock(mutex);
  if (auto* conn = std::get_if<std::shared_ptr<Conn>>(&state)) {
    if ((*conn)->alive()) return *conn;
    // A dead connection turns into "none yet", which the next test picks up to connect afresh. A
    // stored failure takes neither branch and is returned again on each call; a new attempt then
    // needs a new entry.
    state = std::monostate();
  }
  if (std::holds_alternative<std::monostate>(state)) {
    auto started = Conn::start(server, subscribers);
    if (started)
      state = std::move(*started);
    else
      state = std::move(started.error());
  }
  if (auto* failed = std::get_if<std::string>(&state)) return fail(*failed);
  return std::get<std::shared_ptr<Conn>>(state);
}

std::shared_ptr<Conn> Entry::live_now() {
  // `connect` keeps this mutex for as long as a server takes to start, so a failed try means an
  // attempt or another short use is under way.
  std::unique_lock lock(mutex, std::try_to_lock);
  if (!lock) return nullptr;
  auto* conn = std::get_if<std::shared_ptr<Conn>>(&state);
  return conn && (*conn)->alive() ? *conn : nullptr;
}

std::vector<std::pair<std::string, std::shared_ptr<Conn>>> live_servers() {
  // The files and the secret store are read before the pool is locked: a keyring that asks to be
  // unlocked must not hold up every tool call and relayed request.
  std::map<std::string, config::McpServer> wanted;
  for (const auto& [name, server] : config::read_config())
    if (!server.disabled) wanted.emplace(name, config::resolved(name, server));

  std::vector<std::pair<std::string, std::shared_ptr<Entry>>> entries;
  {
    auto map = pool();
    // Removes entries whose server is gone, disabled or configured differently. Callers that
    // already hold such an entry or its connection keep it alive until they let go.
    std::erase_if(*map, [&](const auto& item) {
      auto it = wanted.find(item.first);
      return it == wanted.end() || !(it->second == item.second->server);
    });
    for (auto& [name, server] : wanted) {
      // A new key comes with a null pointer, filled in on the next line while the map is still
      // locked, so no other thread sees it. An unchanged entry stays as it is, a failed one
      // included.
      auto& entry = (*map)[name];
      if (!entry) entry = std::make_shared<Entry>(server);
      entries.emplace_back(name, entry);
    }
  }

  std::vector<std::pair<std::string, std::shared_ptr<Conn>>> live;
  // One slot per entry. Each thread writes its own slot and all are joined before the slots are
  // read, so no lock is needed, and the result keeps the order of the names.
  std::vector<std::shared_ptr<Conn>> results(entries.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < entries.size(); ++i) {
    try {
      threads.emplace_back([&results, &entries, i] {
        if (auto conn = entries[i].second->connect()) results[i] = std::move(*conn);
      });
    } catch (const std::system_error&) {
      log_warning(kTarget, "failed to spawn thread");
    }
  }
  // The threads refer to `results` and `entries` on this stack, so every one must be joined before
  // the function can return.
  for (auto& thread : threads) thread.join();
  for (size_t i = 0; i < entries.size(); ++i)
    if (results[i]) live.emplace_back(entries[i].first, std::move(results[i]));
  return live;
}

void drop(std::string_view name) {
  // The guard is a temporary, so the pool is unlocked again at the end of this statement.
  pool()->erase(std::string(name));
}

void restart_changed() {
  passes().start();
}

size_t tool_budget() {
  Json own = harness::tools::describe::definitions(false);
  if (!own.is_array()) return kMaxTools;
  // The sizes are unsigned: with 130 tools of its own, a plain subtraction would wrap to a huge
  // budget instead of giving 0.
  return own.size() > kMaxTools ? 0 : kMaxTools - own.size();
}

std::vector<config::TurnTool> turn_tools(bool plan) {
  struct Wanted {
    std::string name;
    config::McpServer file;      // as the file has it: its disabledTools apply without a restart
    config::McpServer resolved;  // as the pool runs it
  };
  std::vector<Wanted> servers;
  for (const auto& [name, server] : config::read_config())
    if (!server.disabled) servers.push_back({name, server, config::resolved(name, server)});

  // Points into `servers`, which must not grow from here on.
  std::vector<std::pair<const Wanted*, std::shared_ptr<Conn>>> kept;
  bool restart = false;
  {
    auto map = pool();
    for (const Wanted& server : servers) {
      auto it = map->find(server.name);
      if (it == map->end() || !(it->second->server == server.resolved)) {
        restart = true;
        continue;
      }
      Entry& entry = *it->second;
      // Tried and not waited for, because the map is locked here and waiting on a connecting
      // server would block everyone who needs the pool.
      std::unique_lock lock(entry.mutex, std::try_to_lock);
      if (!lock) continue;  // connecting now: offered from the next turn on
      // A failed entry matches neither branch: its tools are not offered, and no new pass is
      // requested for it.
      if (std::holds_alternative<std::monostate>(entry.state)) {
        restart = true;
      } else if (auto* conn = std::get_if<std::shared_ptr<Conn>>(&entry.state)) {
        if ((*conn)->alive())
          kept.emplace_back(&server, *conn);
        else
          restart = true;
      }
    }
  }
  // One pass serves however many servers need it, and it runs in the background. This turn goes on
  // with the connections in `kept`.
  if (restart) restart_changed();

  std::vector<config::TurnTool> offered;
  std::set<std::string> names;
  for (const auto& [server, conn] : kept) {
    for (const Tool& tool : conn->tools()) {
      if (plan && !tool.read_only) continue;
      const auto& off = server->file.disabled_tools;
      if (std::find(off.begin(), off.end(), tool.name) != off.end()) continue;
      // For example, the tool "read.file" of the server "my docs" is offered as
      // "mcp__my_docs__read_file".
      std::string name = fmt::format("mcp__{}__{}", clean(server->name), clean(tool.name));
      if (name.size() > kNameBytes) name.resize(kNameBytes);
      // Different tools can end up with one name: "a.b" and "a_b" both clean to "a_b", and long
      // names may differ only after byte 64. The first one is offered and later ones are skipped.
      if (!names.insert(name).second) continue;
      // The original server and tool names go along, since the cleaned name cannot be turned back
      // into them.
      offered.push_back({name, server->name, tool.name, tool.description, tool.schema, tool.read_only});
    }
  }
  size_t budget = tool_budget();
  // The surplus is cut from the end, so the servers listed last lose their tools first.
  if (offered.size() > budget) offered.resize(budget);
  return offered;
}

// ---- calls ------------------------------------------------------------------------------------

Result<std::string> result_text(const Json& result) {
  std::string text;
  // A flag instead of a test for empty text, so that an empty piece still gets its line: "a", ""
  // and "b" give "a\n\nb".
  bool first = true;
  if (result.is_object())
    if (auto content = result.find("content"); content != result.end() && content->is_array()) {
      for (const Json& item : *content) {
        std::string piece;
        auto string_at = [](const Json& object, std::string_view key) {
          if (!object.is_object()) return std::string();
          auto it = object.find(key);
          return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        std::string type = string_at(item, "type");
        bool typed = item.is_object() && item.contains("type") && item["type"].is_string();
        // An item without a string "type" adds an empty piece.
        if (!typed) {
        } else if (type == "text") {
          piece = string_at(item, "text");
        } else if (type == "resource") {
          const Json& resource = item.contains("resource") ? item["resource"] : Json();
          bool has_text = resource.is_object() && resource.contains("text") && resource["text"].is_string();
          // Embedded text is preferred; a resource without it is represented by its URI.
          piece = has_text ? resource["text"].get<std::string>()
                           : fmt::format("(resource {})", string_at(resource, "uri"));
        } else if (type == "resource_link") {
          piece = fmt::format("(resource {})", string_at(item, "uri"));
        } else {
          // An item of type "image" becomes "(image content left out)", so the model learns that
          // something was there.
          piece = fmt::format("({} content left out)", type);
        }
        if (!first) text.push_back('\n');
        text += piece;
        first = false;
      }
    }
  // Structured content is a fallback, used when the content items gave no text at all.
  if (text.empty() && result.is_object())
    if (auto structured = result.find("structuredContent"); structured != result.end() && !structured->is_null())
      text = json::write(*structured);
  // A missing or non-boolean "isError" counts as success.
  bool is_error = result.is_object() && result.contains("isError") && result["isError"].is_boolean() &&
                  result["isError"].get<bool>();
  if (is_error) return fail(std::move(text));
  return text;
}

Result<std::string> call(std::string_view server, std::string_view tool, const Json& arguments,
                         const std::function<bool()>& stopped) {
  std::shared_ptr<Entry> entry;
  {
    // The entry is copied out and the map unlocked before connecting or calling, either of which
    // can take minutes.
    auto map = pool();
    if (auto it = map->find(std::string(server)); it != map->end()) entry = it->second;
  }
  if (!entry) return fail(fmt::format("The MCP server {} is not running", server));
  Json params{{"name", tool}, {"arguments", arguments}};
  auto conn = TRY(entry->connect());
  auto done = conn->send("tools/call", params, kCallLimit, stopped);
  // Repeated at most once, and not when the server may have received the request or the caller has
  // stopped waiting.
  if (!done && !done.error().delivered && !stopped()) {
    // The request never reached the server, so it ran nothing: once more on a new connection.
    {
      std::lock_guard lock(entry->mutex);
      // Another caller may have replaced the connection already. Its new one must stay, and the
      // `connect` below then returns it.
      if (same(std::get_if<std::shared_ptr<Conn>>(&entry->state), conn)) entry->state = std::monostate();
    }
    auto again = entry->connect();
    if (!again) return fail(again.error());
    auto second = (*again)->send("tools/call", params, kCallLimit, stopped);
    // When the second try fails too, `done` still holds the first failure, and that is the one
    // reported.
    if (second) done = std::move(second);
  }
  if (!done) return fail(std::move(done.error().sentence));
  return result_text(*done);
}

Result<std::vector<config::ToolInfo>> probe(const config::McpServer& server) {
  // Uses a subscriber list of its own that nobody reads and never touches the pool's map. The
  // connection goes when `conn` leaves scope, after the tool list has been copied.
  auto conn = TRY(Conn::start(server, std::make_shared<Subscribers>()));
  return conn->tool_infos();
}

}  // namespace quorbelin::provider::mcp::pool
