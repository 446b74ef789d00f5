// A reference for the benchmark: a process that links libcurl (built as
// bindle-libs-floor, every library the daemon links), optionally initialises
// it, prints "ready" and then sleeps until killed. Its resident memory is the
// floor that the libraries alone put under the daemon's.
//   bindle-curl-floor [init]
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "init") == 0) curl_global_init(CURL_GLOBAL_DEFAULT);
  std::puts("ready");
  std::fflush(stdout);
  for (;;) pause();
}
