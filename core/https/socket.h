// The client's sockets, close-on-exec from birth: libcurl's own do not ask
// for it, and a process started meanwhile on another thread would inherit one.
#pragma once

#include <curl/curl.h>

namespace vexaro::https {

// A CURLOPT_OPENSOCKETFUNCTION.
curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address);

// curl_multi_init with close-on-exec on the socket pair it makes for its
// wake-ups: there is no option for that, so what it opened is marked at once.
CURLM* NewMulti();

}  // namespace vexaro::https
