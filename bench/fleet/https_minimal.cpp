// The memory anchor beside an idle worker: one HTTPS request through libcurl on OpenSSL (the
// libraries the worker's REST transport uses), with the easy handle and its connection kept, then
// idle until killed or `seconds` have passed.
//   bench_https_minimal URL CAFILE [seconds]
// Prints "ready <HTTP status>" once the answer is in; whoever started it reads its memory from
// /proc.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_https_minimal URL CAFILE [seconds]\n");
    return 2;
  }
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 600;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, argv[1]);
  curl_easy_setopt(h, CURLOPT_CAINFO, argv[2]);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  std::printf("ready %ld %s\n", status, rc == CURLE_OK ? "ok" : curl_easy_strerror(rc));
  std::fflush(stdout);
  for (int i = 0; i < seconds; ++i) ::sleep(1);
  curl_easy_cleanup(h);
  curl_global_cleanup();
  return rc == CURLE_OK ? 0 : 1;
}
