// A table of named commands: the registration interface through which the application's native
// commands reach the page.
//
//   CommandTable table(pool);
//   table.add("get_settings", Mode::Sync, [&](const CommandCall& c) -> Answer { ... });
//   table.add("send_message", Mode::Async, [&](const CommandCall& c) -> Answer { ... });
//   app.set_router(table.router());
//
// A synchronous body runs on the window's event-loop thread, inside the router, and blocks the
// window while it runs. An asynchronous body runs on the command pool; asynchronous calls run
// concurrently with each other and with the event loop. A body answers by returning its value or
// its error sentence; a body registered with `add_deferred` answers through the call's responder
// whenever it is ready. A body that throws is answered with a sentence naming the command.
//
// A command may also say what it reads and answers (its Signature), for the interface's generated
// command types (apps/desktop/tools/wire_schema.cpp); the routing never looks at it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shell/invoke.h"
#include "shell/pool.h"

namespace quorbelin::json {
class TypeScript;
}

namespace quorbelin::desktop::shell {

enum class Mode { Sync, Async };

// A command's argument object and result as TypeScript types, with the named types they use
// declared in the TypeScript given to `Describe`.
struct Signature {
  std::string args;    // an object type: "{ id: string; title: string }"
  std::string result;  // "void" for a command that answers null
};
using Describe = std::function<Signature(json::TypeScript&)>;

// What a body sees of its call.
struct CommandCall {
  const Call& call;
  const Json& args() const { return call.args; }
  std::string_view command() const { return call.command; }
  const Page& page() const { return call.page; }
  Result<Channel> channel(std::string_view key) const { return channel_arg(call, key); }
};

using Handler = std::function<std::expected<Json, std::string>(const CommandCall&)>;
using DeferredHandler = std::function<void(const CommandCall&)>;

class CommandTable {
 public:
  explicit CommandTable(ThreadPool& pool) : pool_(pool) {}

  // Registers a command, with its signature when it has one; a second registration of a name
  // replaces the first.
  void add(std::string name, Mode mode, Handler handler, Describe describe = {});
  // A command that answers through the call's responder itself.
  void add_deferred(std::string name, Mode mode, DeferredHandler handler, Describe describe = {});

  bool contains(std::string_view name) const;
  // Every registered name with its mode, sorted by name.
  std::vector<std::pair<std::string, Mode>> entries() const;
  // The signature of every command registered with one, sorted by name.
  std::vector<std::pair<std::string, Signature>> signatures(json::TypeScript& ts) const;

  // Handles the call when the name is registered (compared byte for byte).
  bool route(Call& call);
  Router router() {
    return [this](Call& call) { return route(call); };
  }

 private:
  struct Entry {
    Mode mode;
    DeferredHandler body;
    Describe describe;
  };
  ThreadPool& pool_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
};

}  // namespace quorbelin::desktop::shell
