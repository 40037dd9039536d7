// The floor for bench_api_bridge: a bare libcurl program that posts one streamed Chat Completions
// request and writes each "data:" payload of the reply to standard output as its own line, as soon
// as it has it (one write per payload, as the bridge writes one event line per delta).
//
//   bench_api_bridge_bare URL BODY
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

std::string pending;

void put(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(1, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void line(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (!l.starts_with("data:")) return;
  l.remove_prefix(5);
  while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
  while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
  std::string out(l);
  out += '\n';
  put(out);
}

size_t on_body(char* data, size_t size, size_t count, void*) {
  std::string_view piece(data, size * count);
  size_t start = 0;
  for (size_t i = 0; i < piece.size(); ++i)
    if (piece[i] == '\n') {
      if (pending.empty()) {
        line(piece.substr(start, i - start));
      } else {
        pending.append(piece.substr(start, i - start));
        line(pending);
        pending.clear();
      }
      start = i + 1;
    }
  pending.append(piece.substr(start));
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL BODY\n", argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, argv[2]);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  CURLcode code = curl_easy_perform(curl);
  if (!pending.empty()) line(pending);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) {
    std::fprintf(stderr, "%s\n", curl_easy_strerror(code));
    return 1;
  }
  return 0;
}
