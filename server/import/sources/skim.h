// One line of another program's JSON Lines file, read for the few members a reader looks at.
//
// Session files are mostly tool output a reader never looks at, and building every string of
// every line costs several times what reading the file does. A skim checks the whole line with
// exactly the rules of json::parse (the same lines are refused), but builds only the members its
// shape names; those go through json::parse, so the values a reader sees are the values a full
// parse gives. Every other member is checked and dropped.
//
//   constexpr skim::Member kBlock[] = {{"type"}, {"text"}};
//   constexpr skim::Shape kBlocks{kBlock};
//   constexpr skim::Member kLine[] = {{"type"}, {"content", &kBlocks}};
//   Json value;
//   if (skim::read(line, skim::Shape{kLine}, value) == skim::Read::Value) ...
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/json.h"

namespace quorbelin::import::skim {

struct Shape;

// A member kept: whole, or, with `inner`, pruned by that shape in turn.
struct Member {
  std::string_view key;
  const Shape* inner = nullptr;
};

// How a value is pruned: an object keeps the members named here (every one of them, a repeated
// key too, in their order), an array has each item pruned by the same shape, and any other
// value is kept as it is.
struct Shape {
  std::span<const Member> members;
};

enum class Read : uint8_t {
  Value,    // `out` holds the pruned value
  NotJson,  // json::parse refuses the line; it is valid UTF-8
  NotUtf8,  // the line is not valid UTF-8
};

Read read(std::string_view line, const Shape& shape, Json& out);

}  // namespace quorbelin::import::skim
