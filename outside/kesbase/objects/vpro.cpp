#include "outside/kesbase/objects/vpro.h"

#include <map>
#include <mutex>
#include <vector>

#include "platform/machine/clock.h"
#include "platform/network/names.h"
#include "platform/text/utf.h"

namespace IntelVPro {
namespace {

constexpr std::uint64_t kStaleAfterMs = 60000;

struct HostCache {
  std::mutex mu;
  struct Entry {
    std::u16string computer;
    std::uint64_t stampMs = 0;
  };
  std::map<std::u16string, Entry> byHost;  // folded host text
};

HostCache& hostCache() {
  static HostCache* cache = new HostCache;
  return *cache;
}

std::u16string trimHost(std::u16string_view host) {
  while (!host.empty() && (host.front() == u' ' || host.front() == u'\\')) host.remove_prefix(1);
  while (!host.empty() && host.back() == u' ') host.remove_suffix(1);
  return std::u16string(host);
}

// The computer whose name, address or engine address the host text is.
bool findComputer(const std::u16string& host, std::u16string& out) {
  kes::machine::Machine machine;
  if (host.find_first_of(u".:") == std::u16string::npos && kes::machine::Machine::open(host, machine) == ERROR_SUCCESS) {
    out = machine.name();
    return true;
  }
  std::vector<std::u16string> computers;
  if (kes::machine::Machine::computers(computers) != ERROR_SUCCESS) return false;
  for (const std::u16string& name : computers) {
    kes::amt::Amt amt;
    kes::amt::AmtRecord record;
    if (kes::amt::Amt::open(name, amt) == ERROR_SUCCESS && amt.read(record) == ERROR_SUCCESS && record.present &&
        kes::text::equalsNoCase(record.address, host)) {
      out = name;
      return true;
    }
  }
  std::vector<std::u16string> addresses;
  if (kes::network::resolveName(host, addresses) != ERROR_SUCCESS) return false;
  for (const std::u16string& name : computers) {
    std::vector<std::u16string> own;
    if (kes::network::resolveName(name, own) != ERROR_SUCCESS) continue;
    for (const std::u16string& a : own)
      for (const std::u16string& b : addresses)
        if (a == b) {
          out = name;
          return true;
        }
  }
  return false;
}

}  // namespace

retcode CIntelVProServices::OpenHost(std::u16string_view hostText, kes::amt::Amt& out) {
  out = {};
  const std::u16string host = trimHost(hostText);
  if (host.empty()) return retcode::Make(RCK_VPRO, kVProUnknownHost);
  const std::u16string key = kes::text::toLower(host);
  const std::uint64_t now = kes::machine::steadyNowMs();
  std::u16string computer;
  {
    HostCache& cache = hostCache();
    std::lock_guard lock(cache.mu);
    const auto it = cache.byHost.find(key);
    if (it != cache.byHost.end()) computer = it->second.computer;
  }
  if (computer.empty()) {
    if (!findComputer(host, computer)) return retcode::Make(RCK_VPRO, kVProUnknownHost);
    HostCache& cache = hostCache();
    std::lock_guard lock(cache.mu);
    cache.byHost[key] = {computer, now};
  }
  if (const DWORD err = kes::amt::Amt::open(computer, out)) {
    HostCache& cache = hostCache();
    std::lock_guard lock(cache.mu);
    cache.byHost.erase(key);
    return err == ERROR_BAD_NETPATH ? retcode::Make(RCK_VPRO, kVProUnknownHost) : retcode(err);
  }
  return retcode(static_cast<DWORD>(ERROR_SUCCESS));
}

retcode CIntelVProServices::FromAmtError(DWORD err) {
  switch (err) {
    case ERROR_SUCCESS:
      return retcode(static_cast<DWORD>(ERROR_SUCCESS));
    case ERROR_NOT_SUPPORTED:
      return retcode::Make(RCK_VPRO, kVProNoEngine);
    case ERROR_NOT_READY:
      return retcode::Make(RCK_VPRO, kVProNotReady);
    case ERROR_NOT_FOUND:
      return retcode::Make(RCK_VPRO, kVProNoImage);
    case ERROR_INVALID_PARAMETER:
      return retcode::Make(RCK_VPRO, kVProBadImage);
    default:
      return retcode(err);
  }
}

std::u16string CIntelVProServices::getErrorString(retcode rc) {
  if (rc.GetKind() != RCK_VPRO) return {};
  switch (rc.GetCode()) {
    case 0:
      return u"The Intel vPro operation completed successfully.";
    case kVProUnknownHost:
      return u"No computer of the network answers to this host name or address.";
    case kVProNoEngine:
      return u"The computer has no Intel AMT management engine.";
    case kVProNotReady:
      return u"The computer's Intel AMT management engine is not provisioned.";
    case kVProNoImage:
      return u"No boot image is mounted on the computer's Intel AMT management engine.";
    case kVProBadImage:
      return u"The boot image reference is empty.";
    case kVProNotBound:
      return u"The computer object is not bound to a computer.";
    default:
      return {};
  }
}

void CIntelVProServices::clearCacheStaleObjects() {
  HostCache& cache = hostCache();
  const std::uint64_t now = kes::machine::steadyNowMs();
  std::lock_guard lock(cache.mu);
  for (auto it = cache.byHost.begin(); it != cache.byHost.end();)
    it = now < it->second.stampMs || now - it->second.stampMs >= kStaleAfterMs ? cache.byHost.erase(it) : std::next(it);
}

void CIntelVProServices::clearCache() {
  HostCache& cache = hostCache();
  std::lock_guard lock(cache.mu);
  cache.byHost.clear();
}

LibraryStartup::Step VProMessagesStep() {
  return {"vPro messages", [] { SetRetcodeFormatter(RCK_VPRO, &CIntelVProServices::getErrorString); },
          [] { SetRetcodeFormatter(RCK_VPRO, nullptr); }};
}

}  // namespace IntelVPro
