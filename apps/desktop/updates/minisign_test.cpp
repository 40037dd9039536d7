/*
 * Checks parsing and verification as one chain, with signatures made by the installed minisign
 * program and by keys the tests create. A helper runs the steps in order and hands back the first
 * error, so the cases can tell by its text which step refused. Most refusals start from a good
 * input with one thing changed.
 */
#include "updates/minisign.h"

#include <gtest/gtest.h>

#include "system/test_support.h"
#include "updates/tests/signing.h"

namespace quorbelin::desktop::updates::minisign {
namespace {

using testing::TestKey;

// The default piece of 7 bytes splits "the package" into 7 and 4, so the hash has to carry over
// between updates.
Status verify(const std::string& key_text, const std::string& signature_text, std::string_view file,
              size_t piece = 7) {
  auto key = TRY(parse_public_key(key_text));
  auto signature = TRY(parse_signature(signature_text));
  auto check = TRY(Verifier::start(key, signature));
  // `substr` cuts the last piece short, and an empty file makes no update at all.
  for (size_t at = 0; at < file.size(); at += piece) check.update(file.substr(at, piece));
  return check.finish();
}

TEST(Minisign, VerifiesWhatTheMinisignProgramSigns) {
  system::testing::TempDir dir;
  auto key = testing::minisign_key(dir.path());
  if (key.public_text.empty()) GTEST_SKIP() << "minisign is not installed";
  // Not a multiple of 7: the last of the 14286 pieces holds 5 bytes.
  std::string file(100000, 'q');
  system::testing::write_file(dir / "Q.AppImage", file);
  std::string signature = testing::minisign_sign(key, dir / "Q.AppImage", "version:1.0.0 file:Q.AppImage");
  auto parsed = parse_signature(signature);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->trusted_comment, "version:1.0.0 file:Q.AppImage");
  EXPECT_TRUE(verify(key.public_text, signature, file));
  EXPECT_EQ(verify(key.public_text, signature, file + "x").error(), "the signature does not match the file");
}

TEST(Minisign, RefusesOtherKeysWholeFileSignaturesAndForgedComments) {
  TestKey key = testing::make_key();
  std::string file = "the package";
  std::string good = key.sign(file, "version:1 file:a");
  EXPECT_TRUE(verify(key.public_text(), good, file));
  // One byte at a time must give the same verdict, since piece size is no part of the signature.
  EXPECT_TRUE(verify(key.public_text(), good, file, 1));

  TestKey other = testing::make_key();
  // The ids differ, so this is refused at the start and the message names both keys.
  auto refused = verify(key.public_text(), other.sign(file, "c"), file);
  EXPECT_EQ(refused.error(), "the signature is of key " + key_id_text(other.id) + ", not of key " + key_id_text(key.id));
  EXPECT_EQ(verify(key.public_text(), key.sign(file, "c", TestKey::Form::WholeFile), file).error(),
            "the signature is of the whole file, not of its BLAKE2b-512 hash");
  // This error comes from `finish`, which is reached just when the ids agree; the impostor
  // therefore shares the id but not the key.
  EXPECT_EQ(verify(testing::impostor_of(key).public_text(), good, file).error(), "the signature does not match the file");
  EXPECT_EQ(verify(key.public_text(), key.sign(file, "c", TestKey::Form::BrokenGlobal), file).error(),
            "the trusted comment's signature does not match");
  // The comment rewritten after signing: the file's signature holds, the global one does not.
  std::string rewritten = good;
  rewritten.replace(rewritten.find("version:1"), 9, "version:2");
  EXPECT_EQ(verify(key.public_text(), rewritten, file).error(), "the trusted comment's signature does not match");
}

TEST(Minisign, ReadsOnlyWellFormedKeysAndSignatures) {
  TestKey key = testing::make_key();
  std::string good = key.sign("f", "t");
  EXPECT_TRUE(parse_signature(good));
  std::string crlf = good;
  // Stepping by 2 passes the inserted "\r" and its "\n"; a smaller step would find the same
  // newline again.
  for (size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) crlf.insert(at, "\r");
  EXPECT_TRUE(parse_signature(crlf));

  struct Case {
    std::string text;
    // Null where the message includes the Base64 reader's own words; then the refusal alone is
    // checked.
    const char* reason;
  } signatures[] = {
      {"", "a signature has 4 lines, this one 0"},
      {good.substr(0, good.find("\ntrusted comment:")), "a signature has 4 lines, this one 2"},
      {"x" + good, "the first line is not an untrusted comment"},
      {"untrusted comment: a\nRWQ=\ntrusted comment: b\nAAAA\n", "the signature holds 2 bytes, expected 74"},
      {"untrusted comment: a\n!!\ntrusted comment: b\nAAAA\n", nullptr},
  };
  for (const Case& c : signatures) {
    auto parsed = parse_signature(c.text);
    ASSERT_FALSE(parsed) << c.text;
    if (c.reason) {
      EXPECT_EQ(parsed.error(), c.reason);
    }
  }
  EXPECT_TRUE(parse_public_key(key.public_text()));
  EXPECT_EQ(parse_public_key("RWQ=").error(), "the public key holds 2 bytes, expected 42");
  // The key must be the bare line, without its newline.
  EXPECT_FALSE(parse_public_key(key.public_text() + "\n"));
  std::string not_ed = key.public_text();
  // The first Base64 character holds the top six bits of the first byte, so this spoils the "Ed"
  // mark and leaves the length at 42.
  not_ed[0] = 'A';
  EXPECT_EQ(parse_public_key(not_ed).error(), "the public key is not an Ed25519 key");
}

}  // namespace
}  // namespace quorbelin::desktop::updates::minisign
