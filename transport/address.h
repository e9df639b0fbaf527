// Network addresses of the packet transport. ONetAddress is the property bag that names a peer: the
// text a caller wrote ("naoa"), the port ("napn"), the kind of name found ("originType": 2 IPv4, 23
// IPv6, 33 DNS, 17 NetBIOS), and the numeric addresses that resolution produced ("ipAdrs").
// Address families stay the Windows values (2, 23) in records and on the wire; ToNativeFamily and
// FromNativeFamily are the one place that maps them. Name look-ups go through a replaceable resolver,
// so tests need no DNS. Records are shared values (copies share one body); resolution blocks the
// calling thread for the look-up.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/dataobject.h"
#include "core/retcode.h"

namespace NetworkCom {

// Address families as the system stores and sends them.
constexpr int kFamilyInet = 2;
constexpr int kFamilyInet6 = 23;
// The other origin types of a name.
constexpr int kOriginDnsName = 33;
constexpr int kOriginNetBiosName = 17;

// 2 -> AF_INET, 23 -> AF_INET6, 0 -> AF_UNSPEC; -1 for anything else.
int ToNativeFamily(int family);
// AF_INET -> 2, AF_INET6 -> 23; 0 for anything else.
int FromNativeFamily(int nativeFamily);

// A socket address of 128 bytes, as the socket calls take it.
using SockAddrBuffer = sockaddr_storage;
static_assert(sizeof(SockAddrBuffer) == 128);

// One address a look-up found.
struct ResolvedAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Looks up host (UTF-8) for stream sockets of the native family (AF_UNSPEC for any); with passive
// and an empty host, the wildcard addresses to listen on. Returns 0 or a Windows Sockets code (11001
// host not found, 11002 try again, ...).
using NameResolver =
    std::function<DWORD(const std::string& host, int nativeFamily, bool passive, std::vector<ResolvedAddress>& out)>;

// Replaces the resolver for the whole process; an empty function restores getaddrinfo.
void SetNameResolver(NameResolver resolver);
// How often a look-up answered with 11002 is tried in all, and the pause between tries.
void SetResolveRetry(int attempts, std::chrono::milliseconds pause);
// One look-up through the current resolver, repeated while it answers 11002 within the retry bound.
DWORD ResolveName(const std::string& host, int nativeFamily, bool passive, std::vector<ResolvedAddress>& out);

class ONetAddress : public CoreObjects::ODataObject {
 public:
  ONetAddress() = default;
  ONetAddress(const CoreObjects::ODataObject& other) : ODataObject(other) {}  // shares the body

  // Classifies "naoa", fills "napn", "originType", "conType" and "ipAdrs" and marks the record
  // resolved, also after a failed look-up; returns at once once resolved.
  retcode Resolve();
  int GetPort(bool resolveFirst);
  std::u16string GetAddressText(bool hostOnly) const;
  int GetOriginType() const;
  int GetResolvedCount();
  // The entry without brackets and port; empty when resolution failed or index is out of range.
  std::u16string GetResolvedAddress(int index);
  retcode GetSockAddr(int index, SockAddrBuffer& buffer);

  // "ipAdrs" (empty when absent); SetAddressList replaces it, AddAddress appends one text.
  CoreObjects::OStringList GetAddressList() const;
  void SetAddressList(const CoreObjects::OStringList& list);
  void AddAddress(const std::u16string& text);
  // Clears the record and keeps the trimmed text, without one enclosing pair of brackets, as "naoa".
  void SetAddress(const char16_t* text);
};

// The listening record of a connection: "sockbt" (0 IPv6 then IPv4, 1 IPv4 then IPv6, 2 IPv4 only,
// 3 IPv6 only), "sockp" (the port) and "con_type" (connection type; listeners use 1).
class ONetConnector : public ONetAddress {
 public:
  ONetConnector() = default;
  ONetConnector(const CoreObjects::ODataObject& other) : ONetAddress(other) {}

  int GetBindChoice() const { return GetInt32("sockbt"); }
  void SetBindChoice(int choice) { SetInt32("sockbt", choice); }
  int GetListenPort() const { return GetInt32("sockp"); }
  void SetListenPort(int port) { SetInt32("sockp", port); }
  int GetConnectionType() const { return GetInt32("con_type"); }
  void SetConnectionType(int type) { SetInt32("con_type", type); }

  // Resolves the wildcard addresses of the families "sockbt" names, with "sockp", into "ipAdrs".
  retcode ResolveListenAddresses();
};

// The agent's family test for "sockbt" 2 (IPv4) or 3 (IPv6): the wildcard address of that family
// resolves, and a socket of that family can be made.
bool IsAddressFamilyAvailable(int bindChoice);

// Text helpers. The in-place ones change the caller's text.
int SplitPort(std::u16string& text);
void StripScopeId(std::u16string& text);
std::u16string ExtractHostName(const std::u16string& text);
int ClassifyAddress(const std::u16string& text);
bool IsIPv4Address(const std::u16string& text);
bool IsIPv6Address(const std::u16string& text);
bool IsDnsName(const std::u16string& text);
bool IsNetBiosName(const std::u16string& text);
void StripLeadingBackslashes(std::u16string& text);
// A numeric address text (a port in the text wins over port) into a socket address. An empty text
// is an empty success that leaves the buffer alone; a text that is no IP literal is kind 2, code 13.
retcode TextToSockAddr(const std::u16string& text, int port, SockAddrBuffer& buffer);
// The numeric text of a socket address, or the Windows Sockets code why not.
DWORD SockAddrToText(const sockaddr* address, socklen_t length, std::u16string& text);

}  // namespace NetworkCom
