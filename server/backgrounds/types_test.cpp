/*
 * Pins down the JSON form of a background: which spellings are read, the single form written back,
 * and the exact error text for malformed input.
 */
#include "backgrounds/types.h"

#include <gtest/gtest.h>

namespace quorbelin::backgrounds {
namespace {

TEST(ChatBackground, ReadsEachFormAndWritesItBack) {
  // Output is normalised: "kind" comes first, and keys the kind does not use are dropped, even
  // "path" beside "none". In the array form the tag leads and the field follows by position.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"kind":"preset","id":"dunes","extra":1})", R"({"kind":"preset","id":"dunes"})"},
      {R"({"id":"dunes","kind":"preset"})", R"({"kind":"preset","id":"dunes"})"},
      {R"({"kind":"none","path":"/x.png"})", R"({"kind":"none"})"},
      {R"({"kind":"image","path":"/b/1.png","path2":2})", R"({"kind":"image","path":"/b/1.png"})"},
      {R"(["preset","dunes"])", R"({"kind":"preset","id":"dunes"})"},
      {R"(["none"])", R"({"kind":"none"})"},
  };
  for (const auto& c : cases) {
    auto b = json::from_text<ChatBackground>(c.in);
    ASSERT_TRUE(b) << c.in << ": " << b.error();
    EXPECT_EQ(json::to_text(*b), c.out);
  }
}

TEST(ChatBackground, RefusesWithTheReaderWording) {
  // Kinds match case-sensitively, so "Preset" is unknown, and a repeated key is refused even when
  // both values agree.
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"{}", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":"image"})", "missing field `path`"},
      {R"({"kind":"preset"})", "missing field `id`"},
      {R"({"kind":"Preset","id":"x"})", "unknown variant `Preset`, expected one of `none`, `preset`, `image`"},
      {R"({"kind":"none","kind":"none"})", "duplicate field `kind`"},
      {R"({"kind":"preset","id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"kind":"preset","id":5})", "invalid type: integer `5`, expected a string"},
      {R"("none")", "invalid type: string \"none\", expected internally tagged enum ChatBackground"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::from_text<ChatBackground>(c.in).error(), c.error) << c.in;
}

}  // namespace
}  // namespace quorbelin::backgrounds
