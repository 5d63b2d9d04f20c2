/*
 * Runs libcurl's global initialisation once per process, however many threads ask for it.
 */
#include "control/signin/curl_global.hpp"

#include <curl/curl.h>

#include <mutex>

namespace quorvel::signin {
void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
}  // namespace quorvel::signin
