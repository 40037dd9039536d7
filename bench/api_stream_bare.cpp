// The floor of the built-in agent's streaming benchmark: a bare libcurl program that posts one
// streamed Chat Completions request (URL and body as its two arguments), splits the reply into its
// "data:" payloads and writes each at once to standard output as one line, as the bridge writes
// one event line per delta.
#include <curl/curl.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace {

std::string pending;

void out(std::string_view payload) {
  std::string line(payload);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void take(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with("data:")) return;
  line.remove_prefix(5);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  out(line);
}

size_t on_body(char* data, size_t size, size_t count, void*) {
  std::string_view piece(data, size * count);
  for (size_t nl; (nl = piece.find('\n')) != std::string_view::npos; piece.remove_prefix(nl + 1)) {
    if (pending.empty()) {
      take(piece.substr(0, nl));
    } else {
      pending.append(piece.substr(0, nl));
      take(pending);
      pending.clear();
    }
  }
  pending.append(piece);
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, argv[2]);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  CURLcode code = curl_easy_perform(curl);
  if (!pending.empty()) take(pending);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return code == CURLE_OK ? 0 : 1;
}
