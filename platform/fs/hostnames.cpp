#include "platform/fs/hostnames.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/text/utf.h"

namespace kes::fs {
namespace {

constexpr std::size_t kNetbiosLength = 15;

std::string resolvDomain(std::string_view conf) {
  std::istringstream in{std::string(conf)};
  std::string line, search;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word, value;
    words >> word >> value;
    if (word == "domain" && !value.empty()) return value;
    if (word == "search" && search.empty()) search = value;
  }
  return search;
}

}  // namespace

HostNames hostNamesFrom(std::string_view hostname, std::string_view canonicalName, std::string_view resolvConf) {
  std::string host(hostname.substr(0, hostname.find('.')));
  if (host.empty()) host = "localhost";
  std::string domain;
  if (const std::size_t dot = hostname.find('.'); dot != std::string_view::npos) {
    domain = hostname.substr(dot + 1);
  } else if (const std::size_t cdot = canonicalName.find('.');
             cdot != std::string_view::npos && text::compareNoCaseA(canonicalName.substr(0, cdot), host) == 0) {
    domain = canonicalName.substr(cdot + 1);
  } else {
    domain = resolvDomain(resolvConf);
  }
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  HostNames names;
  names.hostname = text::toUtf16(host);
  names.netbios = text::toUpper(names.hostname.substr(0, kNetbiosLength));
  names.dnsDomain = text::toUtf16(domain);
  return names;
}

HostNames linuxHostNames() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
  std::string canonical;
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (buf[0] != '\0' && ::getaddrinfo(buf, nullptr, &hints, &found) == 0) {
    if (found && found->ai_canonname) canonical = found->ai_canonname;
    ::freeaddrinfo(found);
  }
  std::ifstream in("/etc/resolv.conf");
  const std::string conf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return hostNamesFrom(buf, canonical, conf);
}

}  // namespace kes::fs
