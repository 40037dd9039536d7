#include "updates/tests/signing.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "base/base64.h"
#include "system/process.h"
#include "system/test_support.h"
#include "updates/install.h"

namespace quorbelin::desktop::updates::testing {

namespace {
std::string bytes(const unsigned char* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }
}  // namespace

std::string TestKey::public_text() const {
  return base64::encode("Ed" + bytes(id.data(), id.size()) + bytes(pk.data(), pk.size()));
}

std::string TestKey::sign(std::string_view file, std::string_view trusted, Form form) const {
  unsigned char signature[64];
  const char* algorithm = "ED";
  if (form == Form::WholeFile) {
    algorithm = "Ed";
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(file.data()), file.size(), sk.data());
  } else {
    unsigned char digest[64];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(file.data()), file.size(), nullptr, 0);
    crypto_sign_detached(signature, nullptr, digest, sizeof digest, sk.data());
  }
  std::string global_input = bytes(signature, 64) + std::string(trusted);
  unsigned char global[64];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()), global_input.size(),
                       sk.data());
  if (form == Form::BrokenGlobal) global[10] ^= 1;
  return "untrusted comment: signature from a test key\n" +
         base64::encode(std::string(algorithm) + bytes(id.data(), id.size()) + bytes(signature, 64)) +
         "\ntrusted comment: " + std::string(trusted) + "\n" + base64::encode(bytes(global, 64)) + "\n";
}

TestKey make_key() {
  if (sodium_init() < 0) ADD_FAILURE() << "libsodium did not start";
  TestKey key;
  randombytes_buf(key.id.data(), key.id.size());
  crypto_sign_keypair(key.pk.data(), key.sk.data());
  return key;
}

TestKey impostor_of(const TestKey& key) {
  TestKey other = make_key();
  other.id = key.id;
  return other;
}

CliKey minisign_key(const std::filesystem::path& folder) {
  if (!system::process::find_executable("minisign", std::getenv("PATH") ? std::getenv("PATH") : "")) return {};
  CliKey key{folder / "release.key", ""};
  auto made = system::process::run(system::process::Command("minisign").append(
      {"-G", "-W", "-p", (folder / "release.pub").string(), "-s", key.secret.string()}));
  if (!made || !made->status.success()) {
    ADD_FAILURE() << "minisign -G failed: " << (made ? made->err : made.error().message);
    return {};
  }
  std::string pub = system::testing::read_file(folder / "release.pub");
  key.public_text = pub.substr(pub.find('\n') + 1);
  while (!key.public_text.empty() && key.public_text.back() == '\n') key.public_text.pop_back();
  return key;
}

std::string minisign_sign(const CliKey& key, const std::filesystem::path& file, std::string_view trusted) {
  std::filesystem::path out = file.string() + ".minisig";
  auto signed_ = system::process::run(system::process::Command("minisign").append(
      {"-S", "-s", key.secret.string(), "-m", file.string(), "-x", out.string(), "-t", std::string(trusted)}));
  if (!signed_ || !signed_->status.success()) {
    ADD_FAILURE() << "minisign -S failed: " << (signed_ ? signed_->err : signed_.error().message);
    return {};
  }
  return system::testing::read_file(out);
}

std::string sha256_of(std::string_view bytes) {
  install::Sha256 h;
  h.update(bytes);
  return h.hex();
}

}  // namespace quorbelin::desktop::updates::testing
