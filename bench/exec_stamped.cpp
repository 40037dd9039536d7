// Writes the wall-clock time of its own start, in milliseconds since the epoch, to the file named by
// QUORBELIN_START_STAMP and becomes the program its arguments name (same process, same id). The window
// benchmarks give it to WebKitWebDriver as the browser, so the start of the process WebDriver launches
// is known to the microsecond rather than to the kernel's 10 ms tick.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (argc < 2) {
    std::fprintf(stderr, "usage: exec_stamped PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  if (const char* path = std::getenv("QUORBELIN_START_STAMP")) {
    if (FILE* out = std::fopen(path, "w")) {
      std::fprintf(out, "%.3f\n", static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6);
      std::fclose(out);
    }
  }
  execv(argv[1], argv + 1);
  std::perror("exec_stamped");
  return 127;
}
