#include "agent/central/locator.h"

#include <algorithm>

#include "core/trace.h"
#include "platform/machine/identity.h"
#include "platform/network/adapters.h"
#include "platform/network/names.h"
#include "platform/registry/registry.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace kes::agent::central {

namespace {

constexpr char16_t kService[] = u"_kestrava";
constexpr int kEnoughQueriesWithServer = 2;
constexpr int kMostQueries = 4;

bool IsBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// Trimmed, and without the doubled final dot a suffix that ends in a dot leaves.
std::u16string QueryName(std::u16string name) {
  while (!name.empty() && IsBlank(name.back())) name.pop_back();
  const auto first = std::find_if_not(name.begin(), name.end(), IsBlank);
  name.erase(name.begin(), first);
  while (name.size() >= 2 && name.ends_with(u"..")) name.pop_back();
  return name;
}

}  // namespace

DWORD NetworkSrvResolver::QuerySrv(const std::u16string& name, std::u16string& host, WORD& port) {
  host.clear();
  port = 0;
  std::u16string_view relative = name;
  if (relative.ends_with(u'.')) relative.remove_suffix(1);
  std::vector<network::SrvRecord> records;
  if (const DWORD error = network::querySrv(relative, records)) return error;
  if (records.empty()) return DNS_INFO_NO_RECORDS;
  host = records.front().target;
  port = records.front().port;
  return ERROR_SUCCESS;
}

KCentral_ServiceLocator::KCentral_ServiceLocator(machine::Machine computer, SrvResolver& resolver)
    : computer_(std::move(computer)), resolver_(resolver) {}

void KCentral_ServiceLocator::SetFacts(std::u16string site, std::vector<std::u16string> suffixes) {
  site_ = std::move(site);
  suffixes_.clear();
  for (std::u16string& s : suffixes) AddSuffix(std::move(s));
}

void KCentral_ServiceLocator::AddSuffix(std::u16string suffix) {
  suffix = text::toLower(suffix);
  if (suffix.empty() || std::find(suffixes_.begin(), suffixes_.end(), suffix) != suffixes_.end()) return;
  TraceLogIfEnabled(u"KCentral_ServiceLocator::GetDnsSuffixes found %s", suffix.c_str());
  suffixes_.push_back(std::move(suffix));
}

bool KCentral_ServiceLocator::GetDnsSuffixes() {
  suffixes_.clear();
  registry::Registry reg;
  registry::Key key;
  DWORD error = registry::Registry::open(reg, computer_.name());
  if (error == ERROR_SUCCESS)
    error = reg.openKey(registry::Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters",
                        KEY_READ, key);
  if (error != ERROR_SUCCESS) {
    TraceLogIfEnabled(u"KCentral_ServiceLocator::GetDnsSuffixes(RegOpenKeyEx) failed %u", error);
  } else {
    std::u16string domain;
    if (key.getString(u"Domain", domain) == ERROR_SUCCESS) AddSuffix(domain.substr(0, 1023));
  }
  std::vector<network::Adapter> adapters;
  if (network::Adapters(computer_).list(adapters) == ERROR_SUCCESS)
    for (const network::Adapter& adapter : adapters) AddSuffix(adapter.dnsSuffix);
  return !suffixes_.empty();
}

bool KCentral_ServiceLocator::GetLocalMachineInfo() {
  site_.clear();
  GetDnsSuffixes();
  const machine::ComputerIdentity identity(computer_);
  std::u16string joinName;
  NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
  if (identity.netGetJoinInformation(joinName, status) == ERROR_SUCCESS && status == NetSetupDomainName) {
    machine::IdentityRecord record;
    if (identity.read(record) != ERROR_SUCCESS) return false;
    site_ = record.site;
    if (suffixes_.empty() && !record.dnsDomainName.empty()) {
      TraceLogIfEnabled(u"KCentral_ServiceLocator::GetLocalMachineInfo adding %s", record.dnsDomainName.c_str());
      AddSuffix(record.dnsDomainName);
    }
  }
  return !suffixes_.empty();
}

bool KCentral_ServiceLocator::ResolveCentralServerName(std::vector<KESCENTRAL_SERVERINFO>& list) {
  list.clear();
  suffixes_.clear();
  site_.clear();
  if (!GetLocalMachineInfo()) return false;
  return ResolveServers(list);
}

bool KCentral_ServiceLocator::ResolveServers(std::vector<KESCENTRAL_SERVERINFO>& list, int* queries) {
  list.clear();
  int q = 0;
  auto query = [&](const std::u16string& name, std::u16string& host, WORD& port) {
    ++q;
    const DWORD error = resolver_.QuerySrv(name, host, port);
    if (error == ERROR_SUCCESS && !host.empty())
      TraceLogIfEnabled(u"KCentral_ServiceLocator::ResolveCentralServerName:Querying(%s) found %s:%u", name.c_str(),
                        host.c_str(), unsigned(port));
    else if (error != ERROR_SUCCESS)
      TraceLogIfEnabled(u"KCentral_ServiceLocator::ResolveCentralServerName:Querying(%s) returned error %u",
                        name.c_str(), error);
    return error;
  };
  for (const std::u16string& suffix : suffixes_) {
    std::u16string host;
    WORD port = 0;
    if (!site_.empty()) {
      const std::u16string name =
          QueryName(text::formatW(u"%s._tcp.%s._sites.%s.", kService, site_.c_str(), suffix.c_str()));
      const DWORD error = query(name, host, port);
      // A site's server that does not answer: the domain-wide name of that suffix waits for another time.
      if (error == WSAETIMEDOUT) continue;
      if (error == ERROR_SUCCESS && port != 0) list.insert(list.begin(), {host, port, site_});
    }
    const std::u16string name = QueryName(text::formatW(u"%s._tcp.%s.", kService, suffix.c_str()));
    if (query(name, host, port) == ERROR_SUCCESS && port != 0) list.push_back({host, port, u""});
    if ((!list.empty() && q >= kEnoughQueriesWithServer) || q >= kMostQueries) break;
  }
  if (queries) *queries = q;
  return !list.empty();
}

}  // namespace kes::agent::central
