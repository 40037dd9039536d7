// What every command body shares: reading its arguments in their declared order, taking the
// engine handle from the shell's shared state, and turning an operation's outcome into the answer.
//
//   table.add("rename_thread", Mode::Sync, [&services](const CommandCall& c) -> Answer {
//     Args a(c, services);
//     auto server = TRY(a.server());
//     auto id = TRY(a.get<std::string>("id"));
//     auto title = TRY(a.get<std::string>("title"));
//     return reply(server->rename_thread(id, title));
//   });
//
// A parameter of type std::optional<T> may be missing or null, and both mean none; every other
// parameter must be present and readable as its type. The first one that is not rejects the call
// with the shell's invalid-arguments sentence, which names the key, the command and the reason
// (the missing-key sentence, or the JSON reader's own message).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/record.h"
#include "shell/commands.h"
#include "shell/services.h"

namespace quorbelin {
class Server;
}

namespace quorbelin::desktop::commands {

using shell::Answer;
using shell::CommandCall;
using shell::Mode;

// The target of the command layer's log records.
inline constexpr std::string_view kLogTarget = "quorbelin_lib::commands";

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

class Args {
 public:
  Args(const CommandCall& call, const shell::Services& services) : call_(call), services_(services) {}

  // The engine handle, or the shell's state-not-managed sentence while set-up has not put it in.
  Result<std::shared_ptr<Server>> server() const;

  template <class T>
  Result<T> get(std::string_view key) const {
    const Json& args = call_.args();
    auto it = args.find(key);
    if (it == args.end()) {
      if constexpr (IsOptional<T>::value) return T{};
      return fail(shell::invalid_args(key, call_.command(), shell::missing_key(call_.command(), key)));
    }
    auto value = json::from_value<T>(*it);
    if (!value) return fail(shell::invalid_args(key, call_.command(), value.error()));
    return value;
  }

  Result<shell::Channel> channel(std::string_view key) const { return call_.channel(key); }

 private:
  const CommandCall& call_;
  const shell::Services& services_;
};

// A value as the call's JSON result; an error as its sentence.
template <class T>
Answer reply(Result<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return json::to_value(*result);
}

// An operation without a value answers null.
inline Answer reply(Status status) {
  if (!status) return std::unexpected(std::move(status.error()));
  return Json(nullptr);
}

// The answer of a command whose body is not part of this build yet. The call is logged (without
// its arguments, which may hold secrets).
Answer not_available(std::string_view command);

inline constexpr std::string_view kNotAvailable = "This command is not available yet";

}  // namespace quorbelin::desktop::commands
