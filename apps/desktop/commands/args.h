// What every command body shares: reading its arguments in their declared order (through the
// shell's one argument reader, shell/args.h), taking the engine handle from the shell's shared
// state, and turning an operation's outcome into the answer.
//
//   add_engine_command(services, table, "rename_thread", Mode::Sync, [](Server& s, const Args& a) -> Answer {
//     auto id = TRY(a.get<std::string>("id"));
//     auto title = TRY(a.get<std::string>("title"));
//     return reply(s.rename_thread(id, title));
//   });
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.h"
#include "base/table.h"
#include "shell/args.h"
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

// The arguments of an engine command, with the engine handle and the channels it was passed.
class Args : public shell::Args {
 public:
  Args(const CommandCall& call, const shell::Services& services)
      : shell::Args(call.call), call_(call), services_(services) {}

  // The engine handle, or the shell's state-not-managed sentence while set-up has not put it in.
  Result<std::shared_ptr<Server>> server() const;

  Result<shell::Channel> channel(std::string_view key) const { return call_.channel(key); }

 private:
  const CommandCall& call_;
  const shell::Services& services_;
};

// The signature a body gives, when it gives one (engine_call's do).
template <class Body>
shell::Describe signature_of(const Body& body) {
  if constexpr (requires(json::TypeScript& ts) { body.signature(ts); })
    return [body](json::TypeScript& ts) { return body.signature(ts); };
  else return {};
}

// Registers a command that needs the engine: `body(Server&, const Args&) -> Answer` runs once the
// engine handle is read, and reads the command's arguments after it.
template <class Body>
void add_engine_command(shell::Services& services, shell::CommandTable& table, std::string name, Mode mode, Body body) {
  shell::Describe describe = signature_of(body);
  table.add(
      std::move(name), mode,
      [&services, body = std::move(body)](const CommandCall& call) -> Answer {
        Args args(call, services);
        auto server = TRY(args.server());
        return body(*server, args);
      },
      std::move(describe));
}

// A value as the call's JSON result; an error as its sentence.
template <class T>
Answer reply(T value) {
  return json::to_value(value);
}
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

// The type an argument is read as for an engine parameter of type P.
template <class P>
struct ArgumentOf {
  using type = std::remove_cvref_t<P>;
};
template <>
struct ArgumentOf<std::string_view> {
  using type = std::string;
};

// How a body's outcome becomes its answer: as a JSON value (AsValue), or written straight to JSON
// text (AsText) for results that run to megabytes, where a Json tree would take several times the
// text's memory and most of the time. Both give the same bytes on the wire.
struct AsValue {
  using Out = Answer;
  template <class T>
  static Out value(T result) {
    return reply(std::move(result));
  }
};
struct AsText {
  using Out = std::expected<std::string, std::string>;
  template <class T>
  static Out value(T result) {
    return json::to_text(result);
  }
  template <class T>
  static Out value(Result<T> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return json::to_text(*result);
  }
};

// A list of records written as one table (base/table.h): the same records, each key once. For
// the lists of thousands of records the interface reads at start.
struct AsTable {
  using Out = std::expected<std::string, std::string>;
  template <class T>
  static Out value(const std::vector<T>& rows) {
    return json::table_text(rows);
  }
  template <class R>
  static std::string describe(json::TypeScript& ts) {
    return json::describe_table<typename R::value_type>(ts);
  }
};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// The TypeScript type of what a command answers for an engine method returning R: its value, or
// void for nothing (the call answers null).
template <class R>
std::string result_type(json::TypeScript& ts) {
  if constexpr (std::is_void_v<R> || std::is_same_v<R, Status>) return "void";
  else if constexpr (IsResult<R>::value) return json::describe<typename R::value_type>(ts);
  else return json::describe<R>(ts);
}

// The TypeScript member of the argument object for an argument read as A: optional (none) when A is.
template <class A>
std::string argument_member(json::TypeScript& ts, std::string_view key) {
  return fmt::format("{}{}: {}", json::ts_key(key), json::is_optional<A>::value ? "?" : "", json::describe<A>(ts));
}

// Reads the arguments of parameters P in the order of `keys` and hands them to `invoke`; the first
// argument that does not read gives the answer, its sentence.
template <class Out, class... P, class F>
Out with_arguments(const Args& args, const std::array<std::string_view, sizeof...(P)>& keys, F&& invoke) {
  return [&]<size_t... I>(std::index_sequence<I...>) -> Out {
    [[maybe_unused]] std::tuple<std::optional<typename ArgumentOf<P>::type>...> values;
    std::string error;
    [[maybe_unused]] auto read = [&]<size_t N>() {
      auto value = args.get<typename ArgumentOf<std::tuple_element_t<N, std::tuple<P...>>>::type>(keys[N]);
      if (!value) error = std::move(value.error());
      else std::get<N>(values) = std::move(*value);
      return value.has_value();
    };
    if (!(read.template operator()<I>() && ...)) return std::unexpected(std::move(error));
    return invoke(std::move(*std::get<I>(values))...);
  }(std::index_sequence_for<P...>{});
}

// The signature of a command reading parameters P under `keys` and answering what R gives, in the
// form `As` writes it.
template <class As, class R, class... P>
shell::Signature signature_for(json::TypeScript& ts, const std::array<std::string_view, sizeof...(P)>& keys) {
  std::vector<std::string> members;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (members.push_back(argument_member<typename ArgumentOf<P>::type>(ts, keys[I])), ...);
  }(std::index_sequence_for<P...>{});
  std::string args = members.empty() ? "Record<string, never>" : fmt::format("{{ {} }}", fmt::join(members, "; "));
  if constexpr (requires { As::template describe<R>(ts); }) return {std::move(args), As::template describe<R>(ts)};
  else return {std::move(args), result_type<R>(ts)};
}

// The body of a command that hands its arguments, read in the order of `keys`, to one engine
// method and answers what it returns (null for nothing). Its signature follows from the method's
// parameter and return types.
//
//   add_engine_command(services, table, "rename_folder", Mode::Sync,
//                      engine_call(&Server::rename_folder, "id", "name"));
//   add_written_command(services, table, "list_threads", Mode::Sync, engine_call<AsText>(&Server::list_threads));
template <class As, class S, class R, class... P>
struct EngineCall {
  using Out = typename As::Out;
  R (S::*method)(P...);
  std::array<std::string_view, sizeof...(P)> keys;

  Out operator()(S& server, const Args& args) const {
    return with_arguments<Out, P...>(args, keys, [&](auto&&... values) -> Out {
      if constexpr (std::is_void_v<R>) {
        static_assert(std::is_same_v<As, AsValue>, "a method without a value answers null");
        (server.*method)(std::move(values)...);
        return Json(nullptr);
      } else {
        return As::value((server.*method)(std::move(values)...));
      }
    });
  }

  shell::Signature signature(json::TypeScript& ts) const { return signature_for<As, R, P...>(ts, keys); }
};

template <class As = AsValue, class S, class R, class... P, class... Keys>
EngineCall<As, S, R, P...> engine_call(R (S::*method)(P...), Keys... keys) {
  static_assert(sizeof...(P) == sizeof...(Keys), "one key for every parameter");
  return {method, {std::string_view(keys)...}};
}

// The same for an operation that needs no engine: a free function of the engine's modules.
//
//   add_function_command(services, table, "remove_api_provider", Mode::Async,
//                        function_call(&provider::api::config::remove, "id"));
template <class R, class... P>
struct FunctionCall {
  R (*function)(P...);
  std::array<std::string_view, sizeof...(P)> keys;

  Answer operator()(const Args& args) const {
    return with_arguments<Answer, P...>(args, keys, [&](auto&&... values) -> Answer {
      if constexpr (std::is_void_v<R>) {
        function(std::move(values)...);
        return Json(nullptr);
      } else {
        return reply(function(std::move(values)...));
      }
    });
  }

  shell::Signature signature(json::TypeScript& ts) const { return signature_for<AsValue, R, P...>(ts, keys); }
};

template <class R, class... P, class... Keys>
FunctionCall<R, P...> function_call(R (*function)(P...), Keys... keys) {
  static_assert(sizeof...(P) == sizeof...(Keys), "one key for every parameter");
  return {function, {std::string_view(keys)...}};
}

template <class R, class... P>
void add_function_command(shell::Services& services, shell::CommandTable& table, std::string name, Mode mode,
                          FunctionCall<R, P...> body) {
  shell::Describe describe = signature_of(body);
  table.add(
      std::move(name), mode,
      [&services, body = std::move(body)](const CommandCall& call) -> Answer { return body(Args(call, services)); },
      std::move(describe));
}

// Registers a command that needs the engine and whose body writes its value as JSON text:
// `body(Server&, const Args&) -> AsText::Out`, as engine_call<AsText> gives.
template <class Body>
void add_written_command(shell::Services& services, shell::CommandTable& table, std::string name, Mode mode, Body body) {
  shell::Describe describe = signature_of(body);
  table.add_deferred(
      std::move(name), mode,
      [&services, body = std::move(body)](const CommandCall& call) {
        Args args(call, services);
        auto server = args.server();
        AsText::Out text = server ? body(**server, args) : AsText::Out(std::unexpected(std::move(server.error())));
        if (text) call.call.responder.resolve_text(std::move(*text));
        else call.call.responder.reject(std::move(text.error()));
      },
      std::move(describe));
}

}  // namespace quorbelin::desktop::commands
