#include "transport/address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <QChar>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/textutil.h"
#include "platform/win32/errors.h"

namespace NetworkCom {

namespace {

// Windows Sockets codes of the getaddrinfo errors.
struct EaiCode {
  int eai;
  DWORD wsa;
};
constexpr EaiCode kEaiCodes[] = {
    {EAI_NONAME, WSAHOST_NOT_FOUND}, {EAI_AGAIN, WSATRY_AGAIN},       {EAI_FAIL, WSANO_RECOVERY},
    {EAI_NODATA, WSANO_DATA},        {EAI_ADDRFAMILY, WSANO_DATA},    {EAI_FAMILY, WSAEAFNOSUPPORT},
    {EAI_SOCKTYPE, 10044},           {EAI_SERVICE, 10109},            {EAI_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {EAI_BADFLAGS, WSAEINVAL},
};

DWORD EaiToWsa(int eai) {
  if (eai == 0) return 0;
  if (eai == EAI_SYSTEM) return kes::win32::errnoToWsa(errno);
  for (const auto& c : kEaiCodes)
    if (c.eai == eai) return c.wsa;
  return WSANO_RECOVERY;
}

DWORD GetAddrInfoResolver(const std::string& host, int nativeFamily, bool passive, std::vector<ResolvedAddress>& out) {
  addrinfo hints{};
  hints.ai_family = nativeFamily;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(passive && host.empty() ? nullptr : host.c_str(), passive ? "0" : nullptr, &hints, &list);
  if (rc != 0) return EaiToWsa(rc);
  for (addrinfo* entry = list; entry; entry = entry->ai_next) {
    ResolvedAddress address;
    address.length = std::min<socklen_t>(entry->ai_addrlen, sizeof address.address);
    std::memcpy(&address.address, entry->ai_addr, address.length);
    out.push_back(address);
  }
  freeaddrinfo(list);
  return 0;
}

struct ResolverState {
  std::mutex lock;
  NameResolver resolver;
  int attempts = 5;
  std::chrono::milliseconds pause{100};
};

ResolverState& Resolver() {
  static ResolverState state;
  return state;
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

void Trim(std::u16string& text) {
  CoreObjects::TrimLeftW(text);
  CoreObjects::TrimRightW(text);
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The leading decimal value of a text as the C run time reads it: white space, a sign, digits.
long long LeadingValue(std::u16string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  long long value = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) value = std::min(value * 10 + (text[i] - u'0'), 1LL << 40);
  return negative ? -value : value;
}

bool IsHexDigit(char16_t c) { return IsDigit(c) || (c >= u'a' && c <= u'f'); }

std::u16string Lower(std::u16string text) {
  CoreObjects::ToLowerW(text);
  return text;
}

}  // namespace

int ToNativeFamily(int family) {
  switch (family) {
    case 0:
      return AF_UNSPEC;
    case kFamilyInet:
      return AF_INET;
    case kFamilyInet6:
      return AF_INET6;
    default:
      return -1;
  }
}

int FromNativeFamily(int nativeFamily) {
  if (nativeFamily == AF_INET) return kFamilyInet;
  if (nativeFamily == AF_INET6) return kFamilyInet6;
  return 0;
}

void SetNameResolver(NameResolver resolver) {
  std::lock_guard guard(Resolver().lock);
  Resolver().resolver = std::move(resolver);
}

void SetResolveRetry(int attempts, std::chrono::milliseconds pause) {
  std::lock_guard guard(Resolver().lock);
  Resolver().attempts = std::max(1, attempts);
  Resolver().pause = pause;
}

DWORD ResolveName(const std::string& host, int nativeFamily, bool passive, std::vector<ResolvedAddress>& out) {
  NameResolver resolver;
  int attempts;
  std::chrono::milliseconds pause;
  {
    std::lock_guard guard(Resolver().lock);
    resolver = Resolver().resolver ? Resolver().resolver : NameResolver(GetAddrInfoResolver);
    attempts = Resolver().attempts;
    pause = Resolver().pause;
  }
  DWORD rc = WSATRY_AGAIN;
  for (int attempt = 0; attempt < attempts && rc == WSATRY_AGAIN; ++attempt) {
    if (attempt) std::this_thread::sleep_for(pause);
    out.clear();
    rc = resolver(host, nativeFamily, passive, out);
  }
  return rc;
}

int SplitPort(std::u16string& text) {
  Trim(text);
  std::u16string port;
  bool hasPort = false;
  if (std::count(text.begin(), text.end(), u':') >= 2) {
    std::size_t open = text.find(u'['), close = text.find(u']'), colon = text.rfind(u':');
    if (open != std::u16string::npos && close != std::u16string::npos) {
      if (colon > close) {
        port = text.substr(colon + 1);
        hasPort = true;
      }
      text = close > open ? text.substr(open + 1, close - open - 1) : std::u16string();
    }
  } else if (std::size_t colon = text.find(u':'); colon != std::u16string::npos) {
    port = text.substr(colon + 1);
    hasPort = true;
    text.resize(colon);
  }
  if (!hasPort) return 0;
  long long value = LeadingValue(port);
  return value < 1 ? -1 : int(std::min<long long>(value, INT_MAX));
}

void StripScopeId(std::u16string& text) {
  SplitPort(text);
  if (std::size_t percent = text.find(u'%'); percent != std::u16string::npos) text.resize(percent);
}

void StripLeadingBackslashes(std::u16string& text) {
  std::size_t n = text.find_first_not_of(u'\\');
  text.erase(0, n == std::u16string::npos ? text.size() : n);
}

std::u16string ExtractHostName(const std::u16string& text) {
  std::u16string result = text;
  if (text.size() >= 2) {
    std::size_t first = text.find(u'\\');
    std::u16string second;
    if (first != std::u16string::npos) {
      std::size_t next = text.find(u'\\', first + 1);
      second = text.substr(first + 1, next == std::u16string::npos ? next : next - first - 1);
      Trim(second);
    }
    result = !second.empty() ? second : text.substr(0, first);
  }
  Trim(result);
  SplitPort(result);
  StripScopeId(result);
  return result;
}

bool IsIPv4Address(const std::u16string& text) {
  if (text.empty()) return false;
  std::u16string copy = text;
  SplitPort(copy);
  int dots = 0;
  std::u16string octet;
  for (char16_t c : copy) {
    if (IsDigit(c)) {
      octet += c;
    } else if (c == u'.') {
      if (++dots > 3 || octet.size() > 3 || LeadingValue(octet) > 255) return false;
      octet.clear();
    } else {
      return false;
    }
  }
  if (octet.size() > 3 || LeadingValue(octet) > 255) return false;
  long long first = copy.size() < 2 ? 0 : LeadingValue(copy.substr(0, copy.find(u'.')));
  return first > 0;
}

bool IsIPv6Address(const std::u16string& text) {
  if (text.empty()) return false;
  std::u16string copy = text;
  SplitPort(copy);
  StripScopeId(copy);
  copy = Lower(copy);
  if (copy.empty()) return false;
  int colons = 0;
  std::size_t group = 0;
  for (char16_t c : copy) {
    if (c == u':') {
      if (++colons > 7 || group > 4) return false;
      group = 0;
    } else if (IsHexDigit(c)) {
      ++group;
    } else {
      return false;
    }
  }
  return colons >= 2 && group <= 4;
}

bool IsDnsName(const std::u16string& text) {
  if (text.empty() || IsIPv4Address(text) || IsIPv6Address(text)) return false;
  std::u16string copy = text;
  SplitPort(copy);
  if (copy.empty() || copy.size() >= 254) return false;
  bool dot = false;
  std::size_t label = 0;
  for (char16_t c : copy) {
    if (c == u'.') {
      if (label < 1 || label > 63) return false;
      dot = true;
      label = 0;
    } else if (QChar(c).isLetterOrNumber() || c == u'-' || c == u'_') {
      ++label;
    } else {
      return false;
    }
  }
  return dot;
}

bool IsNetBiosName(const std::u16string& text) {
  if (text.empty()) return false;
  std::u16string copy = text;
  StripLeadingBackslashes(copy);
  SplitPort(copy);
  return copy.size() <= 15 && copy.find_first_of(u"\\/:*?.\";|") == std::u16string::npos;
}

int ClassifyAddress(const std::u16string& text) {
  if (IsIPv4Address(text)) return kFamilyInet;
  if (IsIPv6Address(text)) return kFamilyInet6;
  if (IsDnsName(text)) return kOriginDnsName;
  if (IsNetBiosName(text)) return kOriginNetBiosName;
  return 0;
}

retcode TextToSockAddr(const std::u16string& text, int port, SockAddrBuffer& buffer) {
  if (text.empty()) return retcode();
  int family = ClassifyAddress(text);
  if (family != kFamilyInet && family != kFamilyInet6) return retcode::FromHRESULT(ERROR_INVALID_DATA);
  std::u16string host = text;
  int textPort = SplitPort(host);
  addrinfo hints{};
  hints.ai_family = ToNativeFamily(family);
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (getaddrinfo(CoreObjects::WStringToString(host).c_str(), nullptr, &hints, &list) != 0 || !list)
    return retcode(int(WSAEINVAL));
  std::memset(&buffer, 0, sizeof buffer);
  std::memcpy(&buffer, list->ai_addr, std::min<std::size_t>(list->ai_addrlen, sizeof buffer));
  freeaddrinfo(list);
  int usePort = textPort > 0 ? textPort : port;
  if (usePort > 0) {
    if (buffer.ss_family == AF_INET)
      reinterpret_cast<sockaddr_in&>(buffer).sin_port = htons(std::uint16_t(usePort));
    else if (buffer.ss_family == AF_INET6)
      reinterpret_cast<sockaddr_in6&>(buffer).sin6_port = htons(std::uint16_t(usePort));
  }
  return retcode::FromHRESULT(0);
}

DWORD SockAddrToText(const sockaddr* address, socklen_t length, std::u16string& text) {
  char host[NI_MAXHOST];
  int rc = getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  if (rc != 0) return EaiToWsa(rc);
  text = CoreObjects::StringToWString(host);
  return 0;
}

retcode ONetAddress::Resolve() {
  retcode result = retcode::FromHRESULT(0);
  if (GetBool("Resolved")) return result;
  std::u16string raw = GetStringW("naoa");
  if (raw.empty() || CoreObjects::EqualsNoCaseW(raw, u"0.0.0.0")) return result;
  if (GetInt32("napn") == 0) {
    std::u16string copy = raw;
    SetInt32("napn", std::uint16_t(SplitPort(copy)));
  }
  std::u16string host = ExtractHostName(raw);
  int origin = ClassifyAddress(host);
  SetInt32("originType", origin);
  if (origin == 0) {
    Clear();
    return retcode::FromHRESULT(ERROR_INVALID_DATA);
  }
  SetInt32("conType", 1);
  if (origin == kFamilyInet || origin == kFamilyInet6) {
    AddAddress(host);
    SetBool("Resolved", true);
    return result;
  }
  std::vector<ResolvedAddress> found;
  DWORD rc = ResolveName(CoreObjects::WStringToString(host), AF_UNSPEC, false, found);
  result = retcode(int(rc));
  if (rc != 0) {
    SetBool("Resolved", true);
    return result;
  }
  int port = GetInt32("napn");
  for (const auto& entry : found) {
    int family = FromNativeFamily(entry.address.ss_family);
    if (family == 0) {
      result = retcode::FromHRESULT(ERROR_INVALID_DATA);
      continue;
    }
    std::u16string text;
    DWORD converted = SockAddrToText(reinterpret_cast<const sockaddr*>(&entry.address), entry.length, text);
    result = retcode(int(converted));
    if (converted != 0) continue;
    if (port > 0)
      text = CoreObjects::FormatWString(family == kFamilyInet ? u"%s:%u" : u"[%s]:%u", text.c_str(), unsigned(port));
    AddAddress(text);
  }
  SetBool("Resolved", true);
  return result;
}

int ONetAddress::GetPort(bool resolveFirst) {
  if (resolveFirst) Resolve();
  return GetInt32("napn");
}

std::u16string ONetAddress::GetAddressText(bool hostOnly) const {
  std::u16string text = GetStringW("naoa");
  return hostOnly ? ExtractHostName(text) : text;
}

int ONetAddress::GetOriginType() const { return GetInt32("originType"); }

int ONetAddress::GetResolvedCount() {
  Resolve();
  return GetAddressList().GetCount();
}

std::u16string ONetAddress::GetResolvedAddress(int index) {
  if (!Resolve().IsSuccess()) return {};
  CoreObjects::OStringList list = GetAddressList();
  if (index < 0 || index >= list.GetCount()) return {};
  std::u16string text = list.GetAt(index + 1).GetWString();
  SplitPort(text);
  return text;
}

retcode ONetAddress::GetSockAddr(int index, SockAddrBuffer& buffer) {
  retcode rc = Resolve();
  if (!rc.IsSuccess()) return rc;
  return TextToSockAddr(GetResolvedAddress(index), GetPort(true), buffer);
}

CoreObjects::OStringList ONetAddress::GetAddressList() const {
  CoreObjects::OStringList list;
  ReadList("ipAdrs", list);
  return list;
}

void ONetAddress::SetAddressList(const CoreObjects::OStringList& list) { SetList("ipAdrs", list); }

void ONetAddress::AddAddress(const std::u16string& text) {
  CoreObjects::OStringList list = GetAddressList();
  list.Add(CoreObjects::OString(text));
  SetAddressList(list);
}

void ONetAddress::SetAddress(const char16_t* text) {
  Clear();
  std::u16string value = text ? text : u"";
  Trim(value);
  if (value.size() >= 2 && value.front() == u'[' && value.back() == u']') value = value.substr(1, value.size() - 2);
  if (!value.empty()) SetStringW("naoa", value);
}

retcode ONetConnector::ResolveListenAddresses() {
  static constexpr int kFamilies[4][2] = {{AF_INET6, AF_INET}, {AF_INET, AF_INET6}, {AF_INET, 0}, {AF_INET6, 0}};
  int choice = GetBindChoice();
  if (choice < 0 || choice > 3) return retcode::FromHRESULT(ERROR_INVALID_PARAMETER);
  RemoveProperty("ipAdrs");
  retcode result = retcode::FromHRESULT(0);
  int port = GetListenPort();
  for (int family : kFamilies[choice]) {
    if (!family) continue;
    std::vector<ResolvedAddress> found;
    DWORD rc = ResolveName(std::string(), family, true, found);
    if (rc != 0) {
      result = retcode(int(rc));
      continue;
    }
    for (const auto& entry : found) {
      std::u16string text;
      if (SockAddrToText(reinterpret_cast<const sockaddr*>(&entry.address), entry.length, text) != 0) continue;
      bool inet = entry.address.ss_family == AF_INET;
      AddAddress(port > 0 ? CoreObjects::FormatWString(inet ? u"%s:%u" : u"[%s]:%u", text.c_str(), unsigned(port))
                          : text);
    }
  }
  SetInt32("napn", port);
  SetBool("Resolved", true);
  return result;
}

bool IsAddressFamilyAvailable(int bindChoice) {
  if (bindChoice != 2 && bindChoice != 3) return false;
  ONetConnector connector;
  connector.SetBindChoice(bindChoice);
  connector.SetListenPort(80);
  connector.ResolveListenAddresses();
  if (connector.GetAddressList().GetCount() == 0) return false;
  int probe = socket(bindChoice == 2 ? AF_INET : AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) return false;
  close(probe);
  return true;
}

}  // namespace NetworkCom
