/*
 * Walks the system's interface list and returns its IPv4 entries as text, loopback included.
 */
#include "platform/network.h"

#include <cerrno>
#include <system_error>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace kavro {

std::vector<std::string> LocalIPv4Addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs");
  std::vector<std::string> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface may have no address at all, and one with several appears once for each; other
    // families are skipped.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace kavro
