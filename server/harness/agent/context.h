// What the built-in agent does to keep its conversation something the model can take. For now the
// pictures: a model that cannot see them gets a note in their place, so the person learns why the
// model did not look at them.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/json.h"

namespace quorbelin::harness::agent::context {

// Replaces the picture parts of a message's "content" array by text: the text of its parts, one
// per line, then a blank line and a note naming `provider` that asks the model to tell the person.
// The number of pictures removed; 0 leaves the message as it was.
size_t strip_images(Json& message, std::string_view provider);

}  // namespace quorbelin::harness::agent::context
