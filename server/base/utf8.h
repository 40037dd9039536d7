// UTF-8 at the edges: text that enters from outside (agent output, files, process output, the
// page) is made valid where it enters, so that writing JSON can never fail later.
#pragma once

#include <string>
#include <string_view>

namespace quorbelin::utf8 {

bool is_valid(std::string_view text);

// Replaces every maximal invalid sequence by U+FFFD, as a lossy decoder does.
std::string make_valid(std::string_view text);

// Appends `text` to `out`, invalid sequences replaced by U+FFFD.
void append_valid(std::string& out, std::string_view text);

// Length in bytes of the valid UTF-8 sequence that starts at text[i], or 0 when the bytes there do
// not start one.
size_t sequence_length(std::string_view text, size_t i);

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut(std::string_view text, size_t max_bytes);

// The number of bytes at the end of `text` that start a multi-byte character without finishing
// it (0 to 3): what a reader of a stream still being written holds back until the rest arrives.
size_t incomplete_tail(std::string_view text);

// Number of Unicode scalar values (characters) in valid UTF-8 text.
size_t count_chars(std::string_view text);

}  // namespace quorbelin::utf8
