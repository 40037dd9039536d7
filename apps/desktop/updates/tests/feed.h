// A loopback update host for the tests: it serves "/latest.json" and packages under "/files/",
// each scripted by the test (whole, without a length, cut half-way with or without a length,
// 404 or 500), and logs every request path.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quorbelin::desktop::updates::testing {

class Feed {
 public:
  enum class Serve { Whole, NoLength, CutHalf, CutHalfNoLength, NotFound, ServerError };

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
