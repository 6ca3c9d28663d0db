/*
 * Decides which URLs may be used from the host's text alone, without resolving any name.
 */
#include "Varnel/platform/http/http_transport.h"

#include <arpa/inet.h>

#include <string>

namespace varnel {

bool isLoopbackHost(std::string_view host) {
  if (equalsIgnoringASCIICase(host, "localhost")) return true;
  if (host == "[::1]") return true;
  in_addr address{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

bool isPermittedURL(const Url& url) {
  if (url.host().empty()) return false;
  if (equalsIgnoringASCIICase(url.scheme(), "https")) return true;
  return equalsIgnoringASCIICase(url.scheme(), "http") && isLoopbackHost(url.host());
}

}  // namespace varnel
