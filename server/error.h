// The engine's error for the project, file and git functions. The interface never sees the
// variants: every `Server` method that it reaches turns an `Error` into its display text.
//
//   Error e = Error::git("git init -b main: fatal: ...");
//   std::string shown = e;                  // the display text
//   Error io = std::error_code(ENOENT, std::generic_category());   // Io
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quorbelin {

class Error {
 public:
  enum class Kind { OutsideProject, Git, Io, Other };

  static Error outside_project() { return Error(Kind::OutsideProject, {}); }
  static Error git(std::string text) { return Error(Kind::Git, std::move(text)); }
  static Error other(std::string text) { return Error(Kind::Other, std::move(text)); }
  // An operating-system failure; its text is the system's own ("... (os error N)").
  static Error io(const std::error_code& code);

  // A borrowed text is an `Other` with a copy of it.
  Error(std::string_view text) : Error(Kind::Other, std::string(text)) {}  // NOLINT: implicit by design
  Error(const char* text) : Error(std::string_view(text)) {}               // NOLINT
  Error(const std::error_code& code) : Error(io(code)) {}                  // NOLINT

  Kind kind() const { return kind_; }
  // "Path is outside the project" for OutsideProject; the carried text otherwise.
  std::string text() const;
  operator std::string() const { return text(); }  // NOLINT: how an Error reaches the interface

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace quorbelin
