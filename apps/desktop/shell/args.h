// The one reader of a call's arguments from the page, for the shell's plug-in commands and the
// application's commands alike:
//
//   Args args(call);
//   auto url = TRY(args.get<std::string>("url"));
//   auto title = TRY(args.get<std::optional<std::string>>("title"));
//
// A parameter of type std::optional<T> may be missing or null, and both mean none; every other
// parameter must be present and readable as its type by the record reader. The first one that is
// not rejects the call with the shell's invalid-arguments sentence, which names the key, the
// command and the reason (the missing-key sentence, or the JSON reader's own message).
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>

#include "base/record.h"
#include "shell/invoke.h"

namespace quorbelin::desktop::shell {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

class Args {
 public:
  explicit Args(const Call& call) : args_(call.args), command_(call.command) {}

  template <class T>
  Result<T> get(std::string_view key) const {
    auto it = args_.find(key);
    if (it == args_.end()) {
      if constexpr (IsOptional<T>::value) return T{};
      return fail(invalid_args(key, command_, missing_key(command_, key)));
    }
    auto value = json::from_value<T>(*it);
    if (!value) return fail(invalid_args(key, command_, value.error()));
    return value;
  }

  // The invalid-arguments sentence for `key` with the reason given.
  std::string invalid(std::string_view key, std::string_view reason) const {
    return invalid_args(key, command_, reason);
  }

 private:
  const Json& args_;
  std::string_view command_;
};

}  // namespace quorbelin::desktop::shell
