// A loopback update host for the tests: it serves "/latest.json" and packages under "/files/",
// each scripted by the test (whole, without a length, cut half-way with or without a length,
// trickling in slowly, stalling half-way, 404 or 500), and logs every request path.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quorbelin::desktop::updates::testing {

class Feed {
 public:
  enum class Serve {
    Whole, NoLength, CutHalf, CutHalfNoLength, NotFound, ServerError,
    Slow,   // with its length, in 16 KiB pieces 20 ms apart
    Stall,  // with its length, half of it, then nothing until the feed closes
  };

  Feed();
  ~Feed();
  std::string url() const;

  void set_manifest(std::string text, Serve how = Serve::Whole);
  void set_package(const std::string& name, std::string bytes, Serve how = Serve::Whole);
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The manifest text of one release with one asset, its digest and signature as given (none when
// empty), and `withdrawn`.
std::string manifest(const std::string& tag, const std::string& asset_name, const std::string& url,
                     const std::string& digest, const std::string& signature, const std::string& body = "",
                     const std::vector<std::string>& withdrawn = {});

}  // namespace quorbelin::desktop::updates::testing
