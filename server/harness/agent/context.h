// What the built-in agent does to keep its conversation something the model can take. For now the
// pictures: a model that cannot see them gets a note in their place, so the person learns why the
// model did not look at them.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quorbelin::harness::agent::context {

// Replaces the picture parts of a message's "content" array by text: the text of its parts, one
// per line, then a blank line and a note naming `provider` that asks the model to tell the person.
// The number of pictures removed; 0 leaves the message as it was.
size_t strip_images(Json& message, std::string_view provider);

// The text size of a message in bytes: its content's text and its tool calls' arguments.
size_t text_len(const Json& message);

// The one user message that asks a model for a summary of `messages`, given as a transcript.
Json summary_request(const std::vector<Json>& messages);

// The history after a compaction: the summary `summary`, then the kept `tail`.
std::vector<Json> with_summary(std::string_view summary, std::vector<Json> tail);

}  // namespace quorbelin::harness::agent::context
