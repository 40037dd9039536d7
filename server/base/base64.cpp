/*
 * Converts between bytes and Base64 text. Encoding turns three bytes into four symbols and pads
 * the remainder; decoding first validates symbols, length and padding, then gathers bits into
 * bytes, and finally rejects leftover bits that are not zero.
 */
#include "base/base64.h"

#include <fmt/format.h>

#include <cstdint>

namespace quorbelin::base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(unsigned char c) {
  size_t i = kAlphabet.find(static_cast<char>(c));
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t at) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> decode(std::string_view data) {
  size_t pad_start = data.size();
  for (size_t i = 0; i < data.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '=') {
      // Keeps the first "=", so that "QQ=A" is reported as symbol 61 at offset 2.
      if (pad_start == data.size()) pad_start = i;
      continue;
    }
    // A symbol after padding makes that padding a stray symbol.
    if (pad_start != data.size()) return fail(fmt::format("Invalid symbol {}, offset {}.", int('='), pad_start));
    if (sextet(c) < 0) return fail(fmt::format("Invalid symbol {}, offset {}.", int(c), i));
  }
  size_t symbols = pad_start;
  size_t padding = data.size() - pad_start;
  // A lone symbol in the last group holds 6 bits, too few for a byte.
  if (symbols % 4 == 1) return fail(fmt::format("Invalid input length: {}", data.size()));
  if (padding != (4 - symbols % 4) % 4) return fail("Invalid padding");

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  // Old bits may shift out at the top, since at most the low 12 are still needed.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(sextet(static_cast<unsigned char>(data[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // "QQ==" leaves four zero bits and passes; "QR==" leaves 0001 and fails with symbol 82, offset
  // 1.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return fail(fmt::format("Invalid last symbol {}, offset {}.", int(static_cast<unsigned char>(data[symbols - 1])),
                            symbols - 1));
  return out;
}

}  // namespace quorbelin::base64
