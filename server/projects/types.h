// A registered project folder and a sidebar folder that groups some of a project's threads.
#pragma once

#include <string>

#include "base/codec.h"

namespace quorbelin::projects {

struct Project {
  std::string id;
  std::string name;  // shown in the interface
  std::string path;  // absolute and canonical; no two projects share one
  bool operator==(const Project&) const = default;
};

// Its position among the project's folders lives in the store.
struct Folder {
  std::string id;
  std::string project_id;
  std::string name;
  bool operator==(const Folder&) const = default;
};

}  // namespace quorbelin::projects

QUORBELIN_RECORD_DECL(quorbelin::projects::Project);
QUORBELIN_RECORD_DECL(quorbelin::projects::Folder);
