#include "updates/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "system/process.h"
#include "system/test_support.h"
#include "updates/install.h"
#include "updates/tests/signing.h"

namespace quorbelin::desktop::updates {
namespace {

using system::process::Fd;

using testing::sha256_of;

// Bytes that differ from block to block, so a block digested twice or skipped shows.
std::string pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 2654435761u) >> 13);
  return out;
}

TEST(UpdateDownload, TheFileAndEveryDigestGetExactlyTheBytesWritten) {
  constexpr size_t kMiB = 1 << 20;
  struct Case {
    const char* what;
    size_t size;
    size_t piece;
  } cases[] = {
      {"nothing", 0, 1},
      {"one whole block in one piece", kMiB, kMiB},
      {"many blocks in pieces that straddle them", 5 * kMiB + 3, 4093},
      {"pieces larger than a block", 3 * kMiB + 17, 2 * kMiB + 1},
  };
  system::testing::TempDir dir;
  for (const Case& c : cases) {
    std::string bytes = pattern(c.size);
    std::filesystem::path path = dir / "package";
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd) << c.what;
    install::Sha256 fast, slow;
    size_t slow_seen = 0;
    {
      // The slow digest falls behind the writer, which must wait for it rather than refill a
      // block it has not read yet.
      DigestingWriter out(fd.get(), {[&](std::string_view b) { fast.update(b); },
                                     [&](std::string_view b) {
                                       for (int i = 0; i < 3; ++i) install::Sha256().update(b);
                                       slow.update(b);
                                       slow_seen += b.size();
                                     }});
      for (std::string_view rest = bytes; !rest.empty(); rest.remove_prefix(std::min(rest.size(), c.piece)))
        ASSERT_TRUE(out.write(rest.substr(0, c.piece))) << c.what;
      ASSERT_TRUE(out.finish()) << c.what;
    }
    EXPECT_EQ(system::testing::read_file(path), bytes) << c.what;
    EXPECT_EQ(fast.hex(), sha256_of(bytes)) << c.what;
    EXPECT_EQ(slow.hex(), sha256_of(bytes)) << c.what;
    EXPECT_EQ(slow_seen, bytes.size()) << c.what;
  }
}

TEST(UpdateDownload, AWriteTheDiskRefusesFailsWithTheSystemsReason) {
  // Held back in a block, a small piece fails when the block is written: at the latest at finish.
  for (size_t size : {size_t{100}, size_t{3} << 20}) {
    Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    if (!full) GTEST_SKIP() << "/dev/full cannot be opened here";
    size_t seen = 0;
    DigestingWriter out(full.get(), {[&](std::string_view b) { seen += b.size(); }});
    Status written = out.write(std::string(size, 'x'));
    if (written) written = out.finish();
    ASSERT_FALSE(written) << size;
    EXPECT_NE(written.error().find("No space left on device"), std::string::npos) << written.error();
    Status again = out.write("more");
    ASSERT_FALSE(again) << size;
    EXPECT_EQ(again.error(), written.error());
    // What the disk refused was never handed to the digests. Destroying the writer now, with the
    // digests possibly still running, must not wait on anything more.
    EXPECT_EQ(seen, 0u) << size;
  }
}

}  // namespace
}  // namespace quorbelin::desktop::updates
