#pragma once
// libcurl's process-wide set-up, done once before the first handle.

namespace quorvel::signin {
void ensure_curl_global();
}
