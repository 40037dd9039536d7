/*
 * Turns minisign key and signature text into fixed-size arrays, then checks a file against them
 * piece by piece. Parsing judges shape alone: line count, prefixes and decoded lengths. Whether
 * the signature is pre-hashed and names the given key is settled when the verifier starts, before
 * a byte of the file is hashed. The pieces then feed one running hash, and nothing is known about
 * the file until the finish. The order is start, updates, then finish once, because finishing
 * closes the hash.
 */
#include "updates/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "base/base64.h"

namespace quorbelin::desktop::updates::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The bytes of a Base64 line that must decode to exactly `size` bytes.
Result<std::string> decode_exact(std::string_view line, size_t size, std::string_view what) {
  // The parsers copy fixed ranges out of the result, so a wrong length has to end here.
  auto bytes = base64::decode(line);
  if (!bytes) return fail(fmt::format("the {} is not Base64: {}", what, bytes.error()));
  if (bytes->size() != size)
    return fail(fmt::format("the {} holds {} bytes, expected {}", what, bytes->size(), size));
  return std::move(*bytes);
}

// The lines are views into `text`, which must outlive them. A final newline adds no line: "a\n"
// gives one, "a\n\n" gives "a" and an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this break `end + 1` would wrap to 0, remove nothing and loop for ever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view base64) {
  std::string bytes = TRY(decode_exact(base64, 42, "public key"));
  if (bytes.compare(0, 2, "Ed") != 0) return fail("the public key is not an Ed25519 key");
  PublicKey key;
  // The layout is 2 + 8 + 32 = 42 bytes, hence the offsets 2 and 10.
  std::memcpy(key.key_id.data(), bytes.data() + 2, 8);
  std::memcpy(key.key.data(), bytes.data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  std::vector<std::string_view> lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Blank lines at the end are already dropped; one in the middle still counts.
  if (lines.size() != 4) return fail(fmt::format("a signature has 4 lines, this one {}", lines.size()));
  if (!lines[0].starts_with(kUntrusted)) return fail("the first line is not an untrusted comment");
  if (!lines[2].starts_with(kTrusted)) return fail("the third line is not a trusted comment");
  std::string bytes = TRY(decode_exact(lines[1], 74, "signature"));
  Signature s;
  // The algorithm is stored unjudged here; `Verifier::start` refuses the wrong kinds.
  std::memcpy(s.algorithm.data(), bytes.data(), 2);
  std::memcpy(s.key_id.data(), bytes.data() + 2, 8);
  std::memcpy(s.signature.data(), bytes.data() + 10, 64);
  s.trusted_comment = lines[2].substr(kTrusted.size());
  std::string global = TRY(decode_exact(lines[3], 64, "global signature"));
  std::memcpy(s.global_signature.data(), global.data(), 64);
  return s;
}

std::string key_id_text(const std::array<unsigned char, 8>& id) {
  std::string out;
  // Printed from the last byte to the first: bytes 01 02 ... 08 read 0807060504030201.
  for (size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

// Holds copies of the key and signature, so the caller's own may go while the file streams.
struct Verifier::State {
  PublicKey key;
  Signature signature;
  crypto_generichash_state hash;
};

Verifier::Verifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
Verifier::Verifier(Verifier&&) noexcept = default;
Verifier& Verifier::operator=(Verifier&&) noexcept = default;
// Defined here, where `State` is complete, as the `unique_ptr` needs to delete it.
Verifier::~Verifier() = default;

Result<Verifier> Verifier::start(const PublicKey& key, const Signature& signature) {
  // A repeated call returns 1, so a negative result alone is a failure.
  if (sodium_init() < 0) return fail("the signature library could not start");
  if (signature.algorithm[0] != 'E' || signature.algorithm[1] != 'D') {
    if (signature.algorithm[0] == 'E' && signature.algorithm[1] == 'd')
      return fail("the signature is of the whole file, not of its BLAKE2b-512 hash");
    return fail("the signature is of an unknown kind");
  }
  // The id is just a label and proves nothing; comparing it gives a clearer reason than a failed
  // check later.
  if (signature.key_id != key.key_id)
    return fail(fmt::format("the signature is of key {}, not of key {}", key_id_text(signature.key_id),
                            key_id_text(key.key_id)));
  auto state = std::make_unique<State>(State{key, signature, {}});
  // The output length must equal the one `finish` asks for.
  crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  return Verifier(std::move(state));
}

void Verifier::update(std::string_view bytes) {
  crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Status Verifier::finish() {
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state_->hash, digest, sizeof digest);
  const PublicKey& key = state_->key;
  const Signature& s = state_->signature;
  if (crypto_sign_verify_detached(s.signature.data(), digest, sizeof digest, key.key.data()) != 0)
    return fail("the signature does not match the file");
  // The trusted comment is signed together with the file's signature, so that neither can be
  // changed without the other.
  std::string signed_comment(reinterpret_cast<const char*>(s.signature.data()), s.signature.size());
  // The signed message is the 64 raw signature bytes followed by the comment without its prefix.
  signed_comment += s.trusted_comment;
  if (crypto_sign_verify_detached(s.global_signature.data(), reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return fail("the trusted comment's signature does not match");
  return {};
}

}  // namespace quorbelin::desktop::updates::minisign
