#include "outside/kesbase/objects/ipscanner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "outside/kesbase/widetext.h"
#include "platform/machine/addresses.h"
#include "platform/machine/machine.h"
#include "platform/network/adapters.h"
#include "platform/network/names.h"
#include "platform/win32/errors.h"

namespace {

struct Listener {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  QString computer;
};

// Every address a computer of the network holds, with the computers holding it. A computer whose store
// cannot be opened fails the scan: its addresses are not known, and a list without it would pass for the
// whole. One gone since the list was read is no computer of the network any more. Adapters that cannot be
// read count as none, as this computer's live ones may not be.
DWORD namedAddresses(std::multimap<std::uint32_t, QString>& out) {
  std::vector<std::u16string> names;
  if (const DWORD err = kes::machine::Machine::computers(names)) return err;
  for (const std::u16string& name : names) {
    kes::machine::Machine m;
    if (const DWORD err = kes::machine::Machine::open(name, m)) {
      if (err == ERROR_BAD_NETPATH) continue;
      return err;
    }
    std::vector<kes::network::Adapter> adapters;
    if (kes::network::Adapters(m).list(adapters) != ERROR_SUCCESS) continue;
    for (const kes::network::Adapter& a : adapters)
      for (const kes::network::IpEntry& e : a.addresses) {
        std::uint32_t v = 0;
        if (kes::network::parseIpv4(e.address, v)) out.emplace(v, kesbase::ToQString(m.name()));
      }
  }
  return ERROR_SUCCESS;
}

std::vector<Listener> addressTable(const std::vector<kes::machine::AddressEntry>& entries, std::uint32_t from,
                                   std::uint32_t to) {
  std::vector<Listener> out;
  for (const auto& e : entries) {
    in_addr a{};
    if (inet_pton(AF_INET, e.host.c_str(), &a) != 1) continue;
    const std::uint32_t v = ntohl(a.s_addr);
    if (v >= from && v <= to) out.push_back({v, e.port, kesbase::ToQString(e.computer)});
  }
  return out;
}

// A real TCP connection to the address and port within the time.
bool accepts(std::uint32_t address, std::uint16_t port, DWORD timeoutMs) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<DWORD>(timeoutMs, 60000))) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Probes the listeners, `parallel` at a time; true unless the scan was aborted.
bool probe(const std::vector<Listener>& listeners, const CIPScanner::SCAN_PARAM& param,
           std::vector<bool>& answered) {
  answered.assign(listeners.size(), false);
  const DWORD timeout = param.dwPingTimeOut ? param.dwPingTimeOut : 1000;
  const DWORD tries = std::max<DWORD>(param.dwProbeCount, 1);
  const kes::sync::Event abort = param.abort.GetEventHandle();
  std::atomic<std::size_t> next{0};
  std::atomic<bool> aborted{false};
  std::vector<char> result(listeners.size(), 0);
  auto work = [&] {
    for (std::size_t i = next++; i < listeners.size(); i = next++)
      for (DWORD t = 0; t < tries; ++t) {
        if (t && param.dwProbeIntervalMs && abort.wait(param.dwProbeIntervalMs) == WAIT_OBJECT_0) aborted = true;
        if (aborted || abort.isSet()) {
          aborted = true;
          return;
        }
        if (accepts(listeners[i].address, listeners[i].port, timeout)) {
          result[i] = 1;
          break;
        }
      }
  };
  const std::size_t threads = std::min<std::size_t>(std::max<DWORD>(param.dwParallelProbes, 1), listeners.size());
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  for (std::size_t i = 0; i < listeners.size(); ++i) answered[i] = result[i] != 0;
  return !aborted;
}

// A computer found at its own address whose agent the address table lists at another one (agents run
// on loopback addresses): whether that agent answers. False when the scan was aborted.
bool probeAgentsElsewhere(const std::vector<kes::machine::AddressEntry>& entries,
                          std::map<std::pair<std::uint32_t, QString>, bool>& found,
                          const CIPScanner::SCAN_PARAM& param) {
  std::vector<Listener> agents;
  std::vector<std::pair<std::uint32_t, QString>> keys;
  for (const auto& [key, answers] : found) {
    if (answers) continue;
    for (const auto& e : entries) {
      in_addr a{};
      if (inet_pton(AF_INET, e.host.c_str(), &a) != 1) continue;
      const std::uint32_t v = ntohl(a.s_addr);
      // An entry at the found address itself was probed already when the scan must ping.
      if ((param.bMustPing && v == key.first) || kesbase::ToQString(e.computer).compare(key.second, Qt::CaseInsensitive))
        continue;
      agents.push_back({v, e.port, key.second});
      keys.push_back(key);
    }
  }
  std::vector<bool> answered;
  if (!probe(agents, param, answered)) return false;
  for (std::size_t i = 0; i < agents.size(); ++i)
    if (answered[i]) found[keys[i]] = true;
  return true;
}

BOOL fail(DWORD code) {
  kes::win32::setLastError(code);
  return 0;
}

}  // namespace

BOOL CIPScanner::ScanIpRange(SCAN_PARAM& param) {
  std::uint32_t from = 0, to = 0;
  if (!param.pNames || !kes::network::parseIpv4(kesbase::ToWide(param.csIPStart), from) ||
      !kes::network::parseIpv4(kesbase::ToWide(param.csIPEnd), to) || from > to)
    return fail(ERROR_INVALID_PARAMETER);
  const kes::sync::Event abort = param.abort.GetEventHandle();
  if (abort.isSet()) return fail(ERROR_OPERATION_ABORTED);

  std::multimap<std::uint32_t, QString> named;
  if (const DWORD err = namedAddresses(named)) return fail(err);
  std::vector<kes::machine::AddressEntry> table;
  if (const DWORD err = kes::machine::readAddresses(table)) return fail(err);
  std::map<std::pair<std::uint32_t, QString>, bool> found;  // with whether its agent answered
  if (param.bMustPing) {
    std::vector<kes::network::PingReply> replies;
    const DWORD err = kes::network::scanRange(kesbase::ToWide(param.csIPStart), kesbase::ToWide(param.csIPEnd),
                                              abort, replies);
    if (err == ERROR_CANCELLED) return fail(ERROR_OPERATION_ABORTED);
    if (err != ERROR_SUCCESS) return fail(err);
    for (const kes::network::PingReply& r : replies) {
      std::uint32_t v = 0;
      if (!kes::network::parseIpv4(r.address, v)) continue;
      const auto [first, last] = named.equal_range(v);
      for (auto it = first; it != last; ++it) found.emplace(std::pair(v, it->second), false);
    }
    const std::vector<Listener> listeners = addressTable(table, from, to);
    std::vector<bool> answered;
    if (!probe(listeners, param, answered)) return fail(ERROR_OPERATION_ABORTED);
    for (std::size_t i = 0; i < listeners.size(); ++i)
      if (answered[i]) found[{listeners[i].address, listeners[i].computer}] = true;
  } else {
    for (auto it = named.lower_bound(from); it != named.end() && it->first <= to; ++it) {
      if (abort.isSet()) return fail(ERROR_OPERATION_ABORTED);
      found.emplace(std::pair(it->first, it->second), false);
    }
    for (const Listener& l : addressTable(table, from, to)) found.emplace(std::pair(l.address, l.computer), false);
  }
  if (abort.isSet()) return fail(ERROR_OPERATION_ABORTED);
  if (!probeAgentsElsewhere(table, found, param)) return fail(ERROR_OPERATION_ABORTED);

  QStringList names;
  for (const auto& [key, agent] : found) {
    if (!names.contains(key.second, Qt::CaseInsensitive)) names.push_back(key.second);
    if (param.pFound) {
      in_addr a{htonl(key.first)};
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &a, text, sizeof text);
      param.pFound->push_back({QString::fromLatin1(text), key.second, agent});
    }
  }
  *param.pNames += names;
  kes::win32::setLastError(ERROR_SUCCESS);
  return 1;
}
