#pragma once
// The sockets of a libcurl transfer, opened close-on-exec as every other
// descriptor of the programs: libcurl opens its own without the flag.
// Header-only, for the programs that link libcurl.

#include <sys/socket.h>

#include <curl/curl.h>

namespace quorvel {

inline curl_socket_t open_curl_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

inline void open_curl_sockets_close_on_exec(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_curl_socket);
}

}  // namespace quorvel
