// A self-update as the window tests meet it: an installed AppImage of version 1.0.0 under the test's
// home (a stand-in script), and a loopback update host offering a newer release signed with a key made
// for the test. The application started with "--automation" takes the host, the key and the package
// format from the environment.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "system/test_support.h"
#include "updates/install.h"
#include "updates/tests/feed.h"
#include "updates/tests/signing.h"

namespace quorbelin::window_testing {

struct LocalUpdates {
  std::unique_ptr<desktop::updates::testing::Feed> feed = std::make_unique<desktop::updates::testing::Feed>();
  desktop::updates::testing::TestKey key = desktop::updates::testing::make_key();
  std::filesystem::path appimage;
  std::string old_bytes;
  // The new release: run, it leaves a marker beside itself.
  std::string package = "#!/bin/sh\ntouch \"$0.started\"\n";

  // Installs the old version under `home` and points the environment the application inherits at the host.
  void install(const std::filesystem::path& home) {
    std::filesystem::create_directories(home / "apps");
    appimage = home / "apps" / "Quorbelin-1.0.0-x86_64.AppImage";
    system::testing::write_script(appimage, "echo old");
    old_bytes = system::testing::read_file(appimage);
    setenv("APPIMAGE", appimage.c_str(), 1);
    setenv("QUORBELIN_UPDATE_FEED", feed->url().c_str(), 1);
    setenv("QUORBELIN_UPDATE_KEY", key.public_text().c_str(), 1);
    setenv("QUORBELIN_UPDATE_PACKAGE", "appimage", 1);
  }

  // Offers `version` as the file `asset` with its release notes; the host sends `served` in place of
  // the signed package when given.
  void offer(const std::string& version, const std::string& asset, const std::string& notes,
             const std::string& served = "") {
    desktop::updates::install::Sha256 sum;
    sum.update(package);
    const std::string trusted = "version:" + version + " file:" + asset;
    feed->set_package(asset, served.empty() ? package : served);
    feed->set_manifest(desktop::updates::testing::manifest("v" + version, asset, feed->url() + "/files/" + asset,
                                                           "sha256:" + sum.hex(), key.sign(package, trusted),
                                                           "## [" + version + "] - 2026-12-17\n\n- " + notes));
  }
};

}  // namespace quorbelin::window_testing
