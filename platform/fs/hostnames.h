// The Linux host's own names as Windows would hold them: the NetBIOS name, the DNS host name and the
// primary DNS domain (from getaddrinfo's canonical name, else resolv.conf). Read when the host's machine
// root is first seeded. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kes::fs {

struct HostNames {
  std::u16string netbios;    // upper case, at most 15 characters
  std::u16string hostname;   // the first label as Linux spells it
  std::u16string dnsDomain;  // may be empty
};

// The names of this Linux host.
HostNames linuxHostNames();

// The same from what Linux gives: the host name, the canonical name getaddrinfo found for it (may be
// empty) and the text of resolv.conf ("domain", else the first "search" entry).
HostNames hostNamesFrom(std::string_view hostname, std::string_view canonicalName, std::string_view resolvConf);

}  // namespace kes::fs
