// Reading and checking minisign signatures, the form releases are signed in: a 42-byte public key
// ("Ed", an 8-byte key id, an Ed25519 key) and a signature file of four lines (an untrusted
// comment, the signature, the trusted comment, and the global signature over the signature and
// the trusted comment). Only pre-hashed signatures are accepted: Ed25519 over the BLAKE2b-512 of
// the file, which lets the file be checked as it streams past instead of being held whole.
//
//   auto key = TRY(minisign::parse_public_key(kReleaseKey));
//   auto signature = TRY(minisign::parse_signature(text));
//   auto check = TRY(minisign::Verifier::start(key, signature));
//   for (piece : download) check.update(piece);
//   TRY(check.finish());
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorbelin::desktop::updates::minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  std::array<unsigned char, 2> algorithm{};  // "ED" pre-hashed, "Ed" the older whole-file form
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// The key's Base64 text (the second line of a minisign key file). The error is the reason.
Result<PublicKey> parse_public_key(std::string_view base64);
// The text of a signature file. The error is the reason.
Result<Signature> parse_signature(std::string_view text);

// A key id as minisign shows it: sixteen upper-case hexadecimal digits.
std::string key_id_text(const std::array<unsigned char, 8>& id);

class Verifier {
 public:
  // Refuses a signature of another key and one that is not pre-hashed, with the reason.
  static Result<Verifier> start(const PublicKey& key, const Signature& signature);
  Verifier(Verifier&&) noexcept;
  Verifier& operator=(Verifier&&) noexcept;
  ~Verifier();

  void update(std::string_view bytes);
  // Checks the file's signature and then the global signature over the trusted comment.
  Status finish();

 private:
  struct State;
  explicit Verifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorbelin::desktop::updates::minisign
