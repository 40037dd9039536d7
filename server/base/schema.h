// The wire records as the interface's TypeScript reads them, written from the same field tables
// that read and write the records (base/record.h), so that the two sides cannot drift apart.
//
// `json::describe<T>(ts)` gives the TypeScript type of T and declares, once each, the named types
// it refers to: every record and tagged union under its RecordInfo/UnionInfo name, every
// enumeration under its EnumInfo name (or its C++ name). A field's key and type follow its write
// rule: a field that is always written is always there (none as null); one that is left out when
// none, empty or false is optional. A record with a form of its own names the type it is read as
// (`using form = ...`), or is described as `unknown`.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorbelin::json {

class TypeScript {
 public:
  // Reserves `name` for the type identified by `id`: true the first time, so that the caller
  // writes its declaration; false when that type has it already. Two types under one name are an
  // error, kept for `errors()`.
  bool reserve(std::string_view name, std::string_view id);
  // The declaration text (from `export` to the closing semicolon or brace) of a reserved name.
  void define(std::string_view name, std::string text);

  // Every declaration, in the order their names were first reserved.
  std::string declarations() const;
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  std::vector<std::string> order_;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> named_;  // name → {id, text}
  std::vector<std::string> errors_;
};

// A TypeScript string literal of a JSON key or enumeration text.
std::string ts_literal(std::string_view text);
// A property key: bare when it is an identifier, else quoted.
std::string ts_key(std::string_view key);

}  // namespace quorbelin::json
