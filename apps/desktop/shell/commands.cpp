/*
 * Keeps a table of named commands and runs the one a call asks for, either on the calling thread
 * or on the pool. Both ways of adding a command store the same kind of entry, whose body replies
 * through the call's responder, and routing runs that body behind one exception guard.
 */
#include "shell/commands.h"

#include "panic.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace quorbelin::desktop::shell {

namespace {

// An exception stops here, on whichever thread the body runs: it is reported and the call is
// rejected, so a throwing command does not unwind into the router's caller or the pool.
void run_guarded(const DeferredHandler& body, const Call& call) {
  try {
    body(CommandCall{call});
  } catch (const std::exception& e) {
    panic::report(panic::describe(fmt::format("command {} failed: {}", call.command, e.what())));
    call.responder.reject(fmt::format("command {} failed unexpectedly: {}", call.command, e.what()));
  } catch (...) {
    panic::report(panic::describe(fmt::format("command {} failed", call.command)));
    call.responder.reject(fmt::format("command {} failed unexpectedly", call.command));
  }
}

}  // namespace

void CommandTable::add(std::string name, Mode mode, Handler handler, Describe describe) {
  add_deferred(
      std::move(name), mode,
      [handler = std::move(handler)](const CommandCall& c) { c.call.responder.answer(handler(c)); },
      std::move(describe));
}

void CommandTable::add_deferred(std::string name, Mode mode, DeferredHandler handler, Describe describe) {
  // Adding a name again replaces its earlier entry.
  entries_[std::move(name)] = std::make_shared<const Entry>(Entry{mode, std::move(handler), std::move(describe)});
}

bool CommandTable::contains(std::string_view name) const { return entries_.contains(std::string(name)); }

std::vector<std::pair<std::string, Mode>> CommandTable::entries() const {
  std::vector<std::pair<std::string, Mode>> list;
  for (const auto& [name, entry] : entries_) list.emplace_back(name, entry->mode);
  std::sort(list.begin(), list.end());
  return list;
}

std::vector<std::pair<std::string, Signature>> CommandTable::signatures(json::TypeScript& ts) const {
  std::vector<std::string> named;
  for (const auto& [name, entry] : entries_)
    if (entry->describe) named.push_back(name);
  // Sorted before describing, so `ts` meets the signatures in name order, whatever order the table
  // iterates in.
  std::sort(named.begin(), named.end());
  std::vector<std::pair<std::string, Signature>> list;
  for (auto& name : named) {
    Signature signature = entries_.find(name)->second->describe(ts);
    list.emplace_back(std::move(name), std::move(signature));
  }
  return list;
}

bool CommandTable::route(Call& call) {
  auto it = entries_.find(call.command);
  // An unknown name leaves `call` untouched, so the caller can still use it.
  if (it == entries_.end()) return false;
  std::shared_ptr<const Entry> entry = it->second;
  if (entry->mode == Mode::Sync) {
    run_guarded(entry->body, call);
  } else {
    // The task owns the call and shares the entry, so both outlive this function; the caller's
    // `call` is moved from afterwards.
    pool_.submit([entry, call = std::move(call)] { run_guarded(entry->body, call); });
  }
  return true;
}

}  // namespace quorbelin::desktop::shell
