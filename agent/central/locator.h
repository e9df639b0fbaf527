// The central-server locator: finds the central servers of this computer's network through DNS SRV
// records "_kestrava._tcp.<site>._sites.<suffix>." (servers of the computer's directory site, put first)
// and "_kestrava._tcp.<suffix>." (domain-wide, appended), for each DNS suffix of the computer, in
// suffix order, with at most four queries. Built for one resolution; not shared between threads.
#pragma once

#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::agent::central {

// One central server: host, port, and the site it was found in (empty for a domain-wide one).
struct KESCENTRAL_SERVERINFO {
  std::u16string host;
  DWORD port = 0;
  std::u16string description;
  bool operator==(const KESCENTRAL_SERVERINFO&) const = default;
};

// SRV queries: the first record's target and port, or the DNS or Windows Sockets error
// (WSAETIMEDOUT when the name's server does not answer).
class SrvResolver {
 public:
  virtual ~SrvResolver() = default;
  virtual DWORD QuerySrv(const std::u16string& name, std::u16string& host, WORD& port) = 0;
};

// The network root's name records (platform/network); a fully qualified name's final dot is the root's.
class NetworkSrvResolver final : public SrvResolver {
 public:
  DWORD QuerySrv(const std::u16string& name, std::u16string& host, WORD& port) override;
};

class KCentral_ServiceLocator {
 public:
  KCentral_ServiceLocator(machine::Machine computer, SrvResolver& resolver);

  // The computer's DNS suffixes, lower case, each once: the TCP/IP "Domain" value, then the adapters'.
  bool GetDnsSuffixes();
  // The suffixes and, for a computer joined to a domain, its site (and the domain's DNS name when it
  // has no suffix).
  bool GetLocalMachineInfo();
  // Empties the list and fills it from the computer's facts.
  bool ResolveCentralServerName(std::vector<KESCENTRAL_SERVERINFO>& list);
  // The queries for a given site and suffixes; the number of queries made in *queries when given.
  bool ResolveServers(std::vector<KESCENTRAL_SERVERINFO>& list, int* queries = nullptr);

  const std::u16string& Site() const { return site_; }
  const std::vector<std::u16string>& Suffixes() const { return suffixes_; }
  void SetFacts(std::u16string site, std::vector<std::u16string> suffixes);

 private:
  void AddSuffix(std::u16string suffix);

  machine::Machine computer_;
  SrvResolver& resolver_;
  std::u16string site_;
  std::vector<std::u16string> suffixes_;
};

}  // namespace kes::agent::central
