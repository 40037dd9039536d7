// The record model's JSON form: what a header needs to declare a record or an enumeration.
//
// Light on purpose (no nlohmann definitions): record headers include this, and their sources
// include "base/record.h", which holds the reader and writer themselves.
//
// An enumeration gets its JSON strings and display names from an EnumInfo specialisation next to
// it, usable anywhere (`json_name`, `display_name`, `parse_enum`). A record declares its codec with
// QUORBELIN_RECORD_DECL(Type) after its definition, at global scope, and defines it in its source
// file with a RecordInfo specialisation and QUORBELIN_RECORD_DEF(Type). Then:
//
//   std::string text = json::to_text(thread);
//   Result<Thread> t = json::from_text<Thread>(text);   // "missing field `id`", ...
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quorbelin::json {

// One JSON string of an enumeration. Aliases are read but never written; they take their place in
// the "expected one of" list of the unknown-variant error.
template <class E>
struct EnumName {
  E value;
  std::string_view json;
  std::string_view display;
  bool alias = false;
};

// Specialise with `static constexpr std::array<EnumName<E>, N> names` in declaration order.
template <class E>
struct EnumInfo;

template <class E>
concept Enumeration = requires { EnumInfo<E>::names; };

template <Enumeration E>
constexpr std::string_view json_name(E value) {
  for (const auto& n : EnumInfo<E>::names)
    if (!n.alias && n.value == value) return n.json;
  return {};
}

template <Enumeration E>
constexpr std::string_view display_name(E value) {
  for (const auto& n : EnumInfo<E>::names)
    if (!n.alias && n.value == value) return n.display;
  return {};
}

template <Enumeration E>
constexpr std::optional<E> parse_enum(std::string_view text) {
  for (const auto& n : EnumInfo<E>::names)
    if (n.json == text) return n.value;
  return std::nullopt;
}

// "unknown variant `x`, expected one of `a`, `b`" (or "expected `a`" for a one-value set).
std::string unknown_variant(std::string_view text, const std::string_view* names, size_t count);

template <Enumeration E>
std::string unknown_variant(std::string_view text) {
  constexpr auto& names = EnumInfo<E>::names;
  std::array<std::string_view, names.size()> list{};
  for (size_t i = 0; i < names.size(); ++i) list[i] = names[i].json;
  return unknown_variant(text, list.data(), list.size());
}

// Reads an enumeration from its JSON string, with the record reader's error text.
template <Enumeration E>
Result<E> enum_from_text(std::string_view text) {
  if (auto v = parse_enum<E>(text)) return *v;
  return fail(unknown_variant<E>(text));
}

class Sink;
class TypeScript;

// Per-record codec, instantiated in the record's source file.
template <class T>
void write_record(Sink& sink, const T& value);
template <class T>
bool read_record(const Json& value, T& out, std::string& error);
// The record's TypeScript type, with the named types it uses declared in `ts` (base/schema.h).
template <class T>
std::string describe_record(TypeScript& ts);

// The public face, explicitly instantiated for every record (other types: include base/record.h).
template <class T>
std::string to_text(const T& value);
template <class T>
Result<T> from_text(std::string_view text);
template <class T>
Json to_value(const T& value);
template <class T>
Result<T> from_value(const Json& value);

// A list of records taken apart into columns (base/record.h), for writing as one table (base/table.h).
struct TableColumns;
template <class T>
bool table_columns(TableColumns& out, const T* const* rows, size_t count);

}  // namespace quorbelin::json

#define QUORBELIN_RECORD_DECL(Type)                                                          \
  extern template std::string quorbelin::json::describe_record<Type>(quorbelin::json::TypeScript&); \
  extern template void quorbelin::json::write_record<Type>(quorbelin::json::Sink&, const Type&); \
  extern template bool quorbelin::json::read_record<Type>(const quorbelin::Json&, Type&, std::string&); \
  extern template std::string quorbelin::json::to_text<Type>(const Type&);                  \
  extern template quorbelin::Result<Type> quorbelin::json::from_text<Type>(std::string_view); \
  extern template quorbelin::Json quorbelin::json::to_value<Type>(const Type&);              \
  extern template quorbelin::Result<Type> quorbelin::json::from_value<Type>(const quorbelin::Json&); \
  extern template bool quorbelin::json::table_columns<Type>(quorbelin::json::TableColumns&, const Type* const*, size_t)
