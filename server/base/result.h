// Result types and the TRY macro that keeps fallible code flat.
//
//   Result<Thread> t = TRY(store.thread(id));   // returns the error from the enclosing function
//
// Fallible operations return std::expected; the error is the user-facing sentence unless a
// subsystem defines an error type of its own.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quorbelin {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

}  // namespace quorbelin

// Unwraps a std::expected or returns its error from the enclosing function (a GNU statement
// expression). Works for expected<void, E> too, yielding nothing.
#define TRY(expr)                                                    \
  ({                                                                 \
    auto&& try_result_ = (expr);                                     \
    if (!try_result_.has_value())                                    \
      return ::std::unexpected(::std::move(try_result_).error());    \
    ::quorbelin::detail::try_value(::std::move(try_result_));        \
  })

namespace quorbelin::detail {
template <class T, class E>
T try_value(std::expected<T, E>&& r) {
  return std::move(*r);
}
template <class E>
void try_value(std::expected<void, E>&&) {}
}  // namespace quorbelin::detail
