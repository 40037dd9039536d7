/*
 * Checks how pictures in a message give way to a note, through a table of contents with the
 * expected count and result, then through a message that has no content at all.
 */
#include "harness/agent/context.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorbelin::harness::agent::context {
namespace {

// The URL is never looked at by the code under test; the type alone makes this a picture.
Json image() { return {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA=="}}}}; }

TEST(StripImages, PicturesBecomeANoteAfterTheText) {
  struct Case {
    Json content;
    size_t removed;
    Json expected;
  } cases[] = {
      {Json::array({{{"type", "text"}, {"text", "look"}}, image()}), 1,
       "look\n\n(The user attached an image, which Groq cannot read, so it was left out. Tell the user.)"},
      {Json::array({image(), {{"type", "text"}, {"text", "a"}}, image(), {{"type", "text"}, {"text", "b"}}}), 2,
       "a\nb\n\n(The user attached images, which Groq cannot read, so they were left out. Tell the user.)"},
      {Json::array({image()}), 1,
       "\n\n(The user attached an image, which Groq cannot read, so it was left out. Tell the user.)"},
      // Nothing to remove: the message stays as it was.
      {Json::array({{{"type", "text"}, {"text", "only text"}}}), 0, Json::array({{{"type", "text"}, {"text", "only text"}}})},
      {"plain", 0, "plain"},
  };
  for (const auto& c : cases) {
    // The message gets its own copy of the content, so a failure prints the input as it was before
    // the call.
    Json message = {{"content", c.content}, {"role", "user"}};
    EXPECT_EQ(strip_images(message, "Groq"), c.removed) << c.content;
    EXPECT_EQ(message["content"], c.expected) << c.content;
    EXPECT_EQ(message["role"], "user");
  }
  Json no_content = {{"role", "assistant"}};
  EXPECT_EQ(strip_images(no_content, "Groq"), 0u);
  // Also shows that looking for the content does not add an empty "content" key.
  EXPECT_EQ(no_content, Json({{"role", "assistant"}}));
}

}  // namespace
}  // namespace quorbelin::harness::agent::context
