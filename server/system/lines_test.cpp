/*
 * Checks that emit_delta prints byte for byte what emit prints for the equivalent object, by
 * capturing standard output for both with the same awkward strings.
 */
#include "system/lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <string>

namespace quorbelin::system::lines {
namespace {

// What `write` puts on standard output, read back through a pipe.
template <class F>
std::string printed(F write) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(ends[1], STDOUT_FILENO);
  // Nothing reads the pipe until this returns, so the output must fit in the pipe's buffer or the
  // write blocks.
  write();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(ends[1]);
  std::string text;
  char buffer[4096];
  // Reaches end of file only because both write ends were closed above.
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(ends[0]);
  return text;
}

TEST(EventLines, ADeltaLineIsTheLineOfItsObject) {
  // The explicit length 6 keeps the bytes after the NUL.
  for (std::string delta : {std::string("plain"), std::string("say \"hi\" \\ back"), std::string("\n\t\r\x01\x1f"),
                            std::string("caf\xc3\xa9 \xf0\x9f\x98\x80"), std::string("broken \xff\xc3 end"),
                            std::string(), std::string("nul\0in", 6), std::string("\xe2\x80\xa8 separator")}) {
    Json object = Json::object();
    object["type"] = "api.text";
    object["delta"] = delta;
    std::string whole = printed([&] { emit(object); });
    EXPECT_EQ(printed([&] { emit_delta("api.text", delta); }), whole) << whole;
    EXPECT_TRUE(whole.ends_with("}\n"));
  }
}

}  // namespace
}  // namespace quorbelin::system::lines
