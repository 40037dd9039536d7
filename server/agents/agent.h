// A custom agent: a named role with its own instructions, read from one Markdown file.
#pragma once

#include <optional>
#include <string>

#include "base/codec.h"

namespace quorbelin::agents {

struct Agent {
  std::string name;                  // the file name without ".md"
  std::optional<std::string> title;  // the front matter's name, when it differs from the file name
  std::optional<std::string> description;
  std::optional<std::string> model;
  bool primary = false;  // the front matter's mode is exactly "primary"
  std::string path;      // the file's full path
  std::string body;      // the instructions after the front matter; never written to JSON
  bool operator==(const Agent&) const = default;
};

}  // namespace quorbelin::agents

QUORBELIN_RECORD_DECL(quorbelin::agents::Agent);
