// The second form in which the settings' enumerations are read.
//
// Stored settings have always accepted an enumeration either as its spelling ("debug") or as an
// object whose only key is the spelling, holding null ({"debug": null}). The record framework reads
// enumerations from strings only, so every settings enumeration declares a reader of its own with
// this macro beside its EnumInfo; settings.cpp defines them all. Writing is the framework's: the
// spelling as a string.
#pragma once

#include <string>

#include "base/json.h"

namespace quorbelin::json {
template <class T>
bool read_value(const Json& j, T& out, std::string& err);
}  // namespace quorbelin::json

#define QUORBELIN_SETTINGS_ENUM_READER(Type) \
  template <>                                \
  bool read_value<Type>(const ::quorbelin::Json& j, Type& out, std::string& err)
