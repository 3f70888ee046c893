/*
 * Opens libcurl's sockets with SOCK_CLOEXEC, and marks as close-on-exec whatever descriptors
 * curl_multi_init opens by comparing the process's descriptor listing before and after the call.
 */
#include "core/https/socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <set>

namespace vexaro::https {

curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

namespace {

std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  while (struct dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  fds.erase(::dirfd(d));  // the listing's own, closed below
  ::closedir(d);
  return fds;
}

}  // namespace

CURLM* NewMulti() {
  // If /proc/self/fd cannot be opened, both listings are empty and nothing is marked.
  auto before = openDescriptors();
  CURLM* multi = curl_multi_init();
  for (int fd : openDescriptors())
    if (!before.contains(fd)) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return multi;
}

}  // namespace vexaro::https
