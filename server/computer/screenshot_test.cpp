/*
 * Checks the cut of a monitor out of a picture on made-up data, then the X11 capture, the PNG data
 * URL and the written files against an X server started for each test. grid() stores each pixel's
 * position in its colour, so the top left pixel of a cut tells where it began. The X11 fixture
 * puts known colours on the server, and pixel() reads them back from the capture. Where the server
 * cannot start, its tests are skipped.
 */
#include "computer/screenshot.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <stb/stb_image.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "base/base64.h"
#include "computer/linux/screen.h"
#include "computer/testing/xserver.h"

namespace quorbelin::computer {
namespace {

namespace fs = std::filesystem;
using linux::Capture;
using linux::Layout;
using linux::Picture;

// A picture whose every pixel tells where it is: red is the column, green the row.
Picture grid(uint32_t width, uint32_t height) {
  Picture p{std::string(size_t(width) * height * 4, '\0'), width, height};
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      char* q = p.rgba.data() + (size_t(y) * width + x) * 4;
      // A position fits a byte up to 255; the widest grid here has 160 columns.
      q[0] = static_cast<char>(x), q[1] = static_cast<char>(y), q[2] = 0, q[3] = static_cast<char>(255);
    }
  return p;
}

std::array<uint8_t, 4> pixel(const Picture& p, uint32_t x, uint32_t y) {
  // No bounds check: x and y must lie inside the picture. The casts undo the sign char may have,
  // so 0xff compares as 255.
  const char* q = p.rgba.data() + (size_t(y) * p.width + x) * 4;
  return {uint8_t(q[0]), uint8_t(q[1]), uint8_t(q[2]), uint8_t(q[3])};
}

TEST(Crop, CutsTheMonitorOutByThePictureToScreenRatio) {
  struct Case {
    const char* what;
    Layout layout;
    uint32_t picture_width, picture_height;
    uint32_t width, height, first_x, first_y, screen_width, screen_height;
  };
  // The layout is x, y, width, height, then the screen's size. In the second row the picture is
  // 160 wide for a screen of 80, a ratio of 2, so the monitor at 40 starts at column 80 and is 80
  // wide. A monitor reaching past the edge keeps the 80 - 60 = 20 columns there are. In the
  // one-column row the ratio is 40 / 80: x 10 becomes 5, and a width of half a pixel is raised to
  // 1.
  const Case cases[] = {
      {"the primary on the right of two", {40, 0, 40, 30, 80, 30}, 80, 30, 40, 30, 40, 0, 40, 30},
      {"a picture twice the screen's size", {40, 0, 40, 30, 80, 30}, 160, 60, 80, 60, 80, 0, 40, 30},
      {"one monitor, scale 2, stays whole", {0, 0, 50, 20, 50, 20}, 100, 40, 100, 40, 0, 0, 50, 20},
      {"a monitor reaching beyond the picture", {60, 10, 40, 40, 80, 30}, 80, 30, 20, 20, 60, 10, 40, 40},
      {"a negative origin counts as 0", {-10, -5, 20, 10, 80, 30}, 80, 30, 20, 10, 0, 0, 20, 10},
      {"a monitor that scales to nothing keeps one column", {10, 10, 1, 1, 80, 30}, 40, 15, 1, 1, 5, 5, 1, 1},
      // Nothing of the monitor is on the picture: the whole picture, with its own size.
      {"a monitor at the picture's edge", {80, 0, 10, 10, 80, 30}, 80, 30, 80, 30, 0, 0, 80, 30},
      {"a screen of no size counts as 1", {0, 0, 5, 5, 0, 0}, 10, 10, 10, 10, 0, 0, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Capture out = Layout::crop(c.layout, grid(c.picture_width, c.picture_height));
    EXPECT_EQ(out.picture.width, c.width);
    EXPECT_EQ(out.picture.height, c.height);
    // Asserted, because pixel() would read past the end of a short buffer.
    ASSERT_EQ(out.picture.rgba.size(), size_t(c.width) * c.height * 4);
    EXPECT_EQ(pixel(out.picture, 0, 0), (std::array<uint8_t, 4>{uint8_t(c.first_x), uint8_t(c.first_y), 0, 255}));
    EXPECT_EQ(out.screen_width, c.screen_width);
    EXPECT_EQ(out.screen_height, c.screen_height);
  }
}

class X11 : public ::testing::Test {
 protected:
  // GTEST_SKIP returns only from start(), so each caller checks IsSkipped() itself before it uses
  // x_ or painter_.
  void start(testing::XServer::Options options = {}) {
    std::string why;
    x_ = testing::XServer::start(options, why);
    if (!x_) GTEST_SKIP() << why;
    // A root window of one known colour lets unpainted pixels be compared with kRoot.
    if (!x_->run({"xsetroot", "-solid", "#102030"})) GTEST_SKIP() << "xsetroot did not run (package x11-xserver-utils)";
    painter_.emplace(x_->display());
  }
  std::unique_ptr<testing::XServer> x_;
  // Declared after x_, so it is destroyed first, while its server still runs.
  std::optional<testing::Painter> painter_;
};

// The colours #102030 and 0xff8040 as red, green and blue bytes, with full alpha.
constexpr std::array<uint8_t, 4> kRoot{0x10, 0x20, 0x30, 255}, kOrange{0xff, 0x80, 0x40, 255};

TEST_F(X11, CapturesTheScreenPixelForPixel) {
  start();
  if (HasFatalFailure() || IsSkipped()) return;
  painter_->paint(100, 50, 20, 10, 0xff8040);
  auto shot = linux::x11();
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->picture.width, 640u);
  EXPECT_EQ(shot->picture.height, 480u);
  EXPECT_EQ(shot->screen_width, 640u);
  EXPECT_EQ(shot->screen_height, 480u);
  EXPECT_EQ(pixel(shot->picture, 0, 0), kRoot);
  EXPECT_EQ(pixel(shot->picture, 100, 50), kOrange);
  // The 20 × 10 patch from (100, 50) ends at column 119 and row 59; column 120 is root again.
  EXPECT_EQ(pixel(shot->picture, 119, 59), kOrange);
  EXPECT_EQ(pixel(shot->picture, 120, 59), kRoot);

  // The interface's form: a PNG of width by height pixels in a data URL.
  auto whole = screenshot();
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_TRUE(whole->data_url.starts_with("data:image/png;base64,"));
  // Skips the 22 characters of "data:image/png;base64,".
  auto png = base64::decode(whole->data_url.substr(22));
  ASSERT_TRUE(png);
  int w = 0, h = 0, n = 0;
  stbi_uc* decoded = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png->data()), int(png->size()), &w, &h, &n, 4);
  ASSERT_NE(decoded, nullptr);
  // Pixel (100, 50) starts at byte (50 * 640 + 100) * 4 = 128400.
  EXPECT_EQ(std::vector<uint8_t>(decoded + (50 * 640 + 100) * 4, decoded + (50 * 640 + 100) * 4 + 4),
            std::vector<uint8_t>(kOrange.begin(), kOrange.end()));
  stbi_image_free(decoded);
  EXPECT_EQ(json::to_text(Screenshot{"d", 1, 2, 3, 4}),
            R"({"dataUrl":"d","width":1,"height":2,"screenWidth":3,"screenHeight":4})");
  EXPECT_EQ((std::pair(w, h)), (std::pair(int(whole->width), int(whole->height))));
}

TEST_F(X11, OnlyThePrimaryMonitorIsCaptured) {
  start();
  if (HasFatalFailure() || IsSkipped()) return;
  // The geometry gives pixels/millimetres for each side, then the offset; a leading * makes the
  // monitor primary. The primary is not the one at 0, 0, so falling back to that one would give
  // the wrong half.
  ASSERT_TRUE(x_->run({"xrandr", "--setmonitor", "left", "320/100x480/100+0+0", "none"}));
  ASSERT_TRUE(x_->run({"xrandr", "--setmonitor", "*right", "320/100x480/100+320+0", "none"}));
  // Painted in screen coordinates; in the cut picture column 320 becomes column 0.
  painter_->paint(320, 0, 4, 4, 0xff8040);
  auto shot = linux::x11();
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->picture.width, 320u);
  EXPECT_EQ(shot->screen_width, 320u);
  EXPECT_EQ(shot->screen_height, 480u);
  EXPECT_EQ(pixel(shot->picture, 0, 0), kOrange);
  EXPECT_EQ(pixel(shot->picture, 4, 4), kRoot);
}

TEST_F(X11, WithoutRandrTheWholeScreen) {
  start({.randr = false});
  if (HasFatalFailure() || IsSkipped()) return;
  auto shot = linux::x11();
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->picture.width, 640u);
  EXPECT_EQ(shot->picture.height, 480u);
}

TEST_F(X11, RefusesSixteenBitPixelsAndAMissingDisplay) {
  start({.depth = 16});
  if (HasFatalFailure() || IsSkipped()) return;
  EXPECT_EQ(linux::x11().error(), "The display's 16-bit pixels are not supported");
  EXPECT_EQ(screenshot().error(), "The display's 16-bit pixels are not supported");
  unsetenv("DISPLAY");
  EXPECT_EQ(linux::x11().error(), "Could not reach the display: DISPLAY is not set");
}

TEST_F(X11, FilesArePrivateAndOldOnesGo) {
  start();
  if (HasFatalFailure() || IsSkipped()) return;
  fs::path home = fs::temp_directory_path() / ("quorbelin-shots-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::path folder = home / "cache" / "screenshots";
  fs::create_directories(folder);
  // Makes a small file and sets its write time back, since age is judged by that time and not by
  // the number in the name.
  auto aged = [&](const char* name, std::chrono::hours age) {
    fs::path p = folder / name;
    std::ofstream(p) << "x";
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return p;
  };
  // 25 and 23 hours lie on either side of the one-day limit; notes.txt is older still but stays
  // because its name does not fit.
  fs::path old = aged("screen-1.png", std::chrono::hours(25));
  fs::path recent = aged("screen-2.png", std::chrono::hours(23));
  fs::path other = aged("notes.txt", std::chrono::hours(48));

  auto path = screenshot_to_file(folder);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->parent_path(), folder);
  EXPECT_TRUE(path->filename().string().starts_with("screen-"));
  struct stat st{};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(other));

  // Missing folders are made, private.
  fs::path deep = home / "a" / "b";
  auto made = screenshot_to_file(deep);
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A file where the folder should be.
  std::ofstream(home / "file") << "x";
  // A path through a regular file cannot become a folder, so this fails before a picture is
  // written.
  EXPECT_TRUE(screenshot_to_file(home / "file" / "shots").error().starts_with("Could not make " + (home / "file" / "shots").string() + ": "));
  fs::remove_all(home);
}

}  // namespace
}  // namespace quorbelin::computer
