/*
 * Gathers named TypeScript declarations and prints them as one text. A name is reserved before its
 * text is defined, so declarations() prints types in the order they were first met, not
 * alphabetically. The text helpers quote keys and enumeration values.
 */
#include "base/schema.h"

#include <fmt/format.h>

#include <cctype>

namespace quorbelin::json {

bool TypeScript::reserve(std::string_view name, std::string_view id) {
  auto it = named_.find(name);
  if (it == named_.end()) {
    named_.emplace(std::string(name), std::pair{std::string(id), std::string()});
    order_.emplace_back(name);
    return true;
  }
  if (it->second.first != id)
    errors_.push_back(fmt::format("{} names both {} and {}", name, it->second.first, id));
  // Also false on a clash: the first id keeps the name.
  return false;
}

void TypeScript::define(std::string_view name, std::string text) {
  auto it = named_.find(name);
  // Without an earlier reserve() the text is dropped.
  if (it != named_.end()) it->second.second = std::move(text);
}

std::string TypeScript::declarations() const {
  std::string out;
  for (const auto& name : order_) {
    if (!out.empty()) out += "\n";
    out += named_.find(name)->second.second;
    out += "\n";
  }
  return out;
}

std::string ts_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string ts_key(std::string_view key) {
  // A leading digit forces quotes: 2fa becomes "2fa", while _2fa stays bare.
  bool identifier = !key.empty() && !std::isdigit(static_cast<unsigned char>(key[0]));
  for (char c : key)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$') identifier = false;
  return identifier ? std::string(key) : ts_literal(key);
}

}  // namespace quorbelin::json
