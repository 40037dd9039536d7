// Release keys and signatures for the update tests: made by Debian's minisign program where the
// form is the one releases use, and by hand with libsodium for the forms minisign no longer makes
// (a whole-file signature) or the faults it never makes (a broken global signature).
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorbelin::desktop::updates::testing {

struct TestKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> pk{};
  std::array<unsigned char, 64> sk{};

  // The Base64 public key, as the second line of a minisign key file.
  std::string public_text() const;
  enum class Form { PreHashed, WholeFile, BrokenGlobal };
  // The four-line signature text of `file` with `trusted` as its trusted comment.
  std::string sign(std::string_view file, std::string_view trusted, Form form = Form::PreHashed) const;
};

TestKey make_key();
// The same id as `key`, another key pair.
TestKey impostor_of(const TestKey& key);

// A key pair made by the minisign program in `folder`; its public key text. Empty when minisign
// is not installed.
struct CliKey {
  std::filesystem::path secret;
  std::string public_text;
};
CliKey minisign_key(const std::filesystem::path& folder);
// The signature text minisign writes for `file`.
std::string minisign_sign(const CliKey& key, const std::filesystem::path& file, std::string_view trusted);

// The SHA-256 digest of `bytes` in lower-case hex, as a release's "sha256:" digest gives it.
std::string sha256_of(std::string_view bytes);

}  // namespace quorbelin::desktop::updates::testing
