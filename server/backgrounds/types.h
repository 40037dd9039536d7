// A chat background: none, one of the interface's presets by id, or an imported picture by path.
#pragma once

#include <cstdint>
#include <string>

#include "base/codec.h"

namespace quorbelin::backgrounds {

enum class BackgroundKind : uint8_t { None, Preset, Image };

struct ChatBackground {
  BackgroundKind kind = BackgroundKind::None;
  std::string text;  // the preset id or the picture path; empty for none

  static ChatBackground none() { return {}; }
  static ChatBackground preset(std::string id) { return {BackgroundKind::Preset, std::move(id)}; }
  static ChatBackground image(std::string path) { return {BackgroundKind::Image, std::move(path)}; }
  bool operator==(const ChatBackground&) const = default;
};

}  // namespace quorbelin::backgrounds

namespace quorbelin::json {
template <>
struct EnumInfo<backgrounds::BackgroundKind> {
  using K = backgrounds::BackgroundKind;
  static constexpr std::array<EnumName<K>, 3> names{{
      {K::None, "none", "None"}, {K::Preset, "preset", "Preset"}, {K::Image, "image", "Image"}}};
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DECL(quorbelin::backgrounds::ChatBackground);
