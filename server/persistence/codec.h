// Value codecs of the database's columns, shared by every row reader and writer:
//
//   - enumerations are stored as their JSON string without quotes ("full-access"), read back by the
//     record reader's own rules (aliases included, "gemini" for antigravity); an unknown text fails
//     the read of the whole row set;
//   - records and lists are stored as their compact JSON; a list that does not read back is empty
//     and an optional record that does not read back is none, silently, because one damaged column
//     must not cost the person a whole thread;
//   - a value that cannot be written fails the write (it is never replaced by something else);
//   - columns are read with the type the schema gives them: text is text, integers are integers,
//     and a NULL or another type in a required column fails the read.
//
// Everything here throws on failure (a `RowError`, or SQLite's own exception); the row functions
// catch at their boundary (`catching`, database.h).
#pragma once

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "persistence/database.h"

namespace quorbelin::persistence {

struct RowError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- value codecs ------------------------------------------------------------------------

template <json::Enumeration E>
std::string enc(E value) {
  return std::string(json::json_name(value));
}

template <json::Enumeration E>
DbResult<E> dec(std::string_view text) {
  if (auto v = json::parse_enum<E>(text)) return *v;
  return db_fail(json::unknown_variant<E>(text));
}

// The compact JSON of a record or list.
template <class T>
DbResult<std::string> json(const T& value) {
  return catching([&] { return json::to_text(value); });
}

// A JSON list of T; anything else gives an empty list.
template <class T>
std::vector<T> from_json(std::string_view text) {
  auto list = json::from_text<std::vector<T>>(text);
  return list ? std::move(*list) : std::vector<T>{};
}

// A record of type T; anything else gives none.
template <class T>
std::optional<T> from_json_record(std::string_view text) {
  auto value = json::from_text<T>(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// ---- reading columns ---------------------------------------------------------------------

namespace column {

std::string text(SQLite::Statement& row, int index);
// The text as SQLite holds it, without a copy: valid until the row steps on or is reset.
std::string_view view(SQLite::Statement& row, int index);
std::optional<std::string_view> opt_view(SQLite::Statement& row, int index);
std::optional<std::string> opt_text(SQLite::Statement& row, int index);
int64_t i64(SQLite::Statement& row, int index);
uint64_t u64(SQLite::Statement& row, int index);
std::optional<int64_t> opt_i64(SQLite::Statement& row, int index);
std::optional<uint64_t> opt_u64(SQLite::Statement& row, int index);
bool flag(SQLite::Statement& row, int index);  // any non-zero integer is true
[[noreturn]] void conversion_error(SQLite::Statement& row, int index, const std::string& message);

template <json::Enumeration E>
E enumeration(SQLite::Statement& row, int index) {
  auto value = dec<E>(view(row, index));
  if (!value) conversion_error(row, index, value.error().message);
  return *value;
}

template <class T>
std::vector<T> list(SQLite::Statement& row, int index) {
  return from_json<T>(view(row, index));
}

template <class T>
std::optional<T> record(SQLite::Statement& row, int index) {
  auto stored = opt_view(row, index);
  if (!stored) return std::nullopt;
  return from_json_record<T>(*stored);
}

}  // namespace column

// ---- binding parameters ------------------------------------------------------------------

void bind(SQLite::Statement& stmt, int index, const std::string& value);
void bind(SQLite::Statement& stmt, int index, const char* value);
void bind(SQLite::Statement& stmt, int index, const std::optional<std::string>& value);
void bind(SQLite::Statement& stmt, int index, int64_t value);
void bind(SQLite::Statement& stmt, int index, uint64_t value);  // above 2^63 - 1 fails
void bind(SQLite::Statement& stmt, int index, const std::optional<uint64_t>& value);
void bind(SQLite::Statement& stmt, int index, const std::optional<int64_t>& value);
void bind(SQLite::Statement& stmt, int index, bool value);     // 1 or 0
void bind(SQLite::Statement& stmt, int index, std::nullopt_t);  // NULL

// Binds the values to ?1, ?2, ... in order.
template <class... A>
void bind_all(SQLite::Statement& stmt, const A&... values) {
  int index = 0;
  (bind(stmt, ++index, values), ...);
}

// Writes a record or list with `json`, throwing its failure so the statement is never run.
template <class T>
std::string json_or_throw(const T& value) {
  auto text = json(value);
  if (!text) throw RowError(text.error().message);
  return std::move(*text);
}

template <class T>
std::optional<std::string> opt_json_or_throw(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return json_or_throw(*value);
}

}  // namespace quorbelin::persistence
