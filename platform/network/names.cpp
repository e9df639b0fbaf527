#include "platform/network/names.h"

#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "platform/fs/root.h"
#include "platform/live/host.h"
#include "platform/machine/addresses.h"
#include "platform/machine/machine.h"
#include "platform/network/adapters.h"
#include "platform/power/power.h"
#include "platform/text/utf.h"
#include "platform/wmi/json.h"

namespace kes::network {
namespace {

using wmi::JsonValue;

bool fail(std::string* message, std::size_t line, const std::string& why) {
  if (message) *message = "dns.json line " + std::to_string(line) + ": " + why;
  return false;
}

bool textMember(const JsonValue& object, std::u16string_view name, bool required, std::u16string& out,
                std::string* message) {
  const JsonValue* v = object.member(name);
  if (!v) return !required || fail(message, object.line, "\"" + text::toUtf8(name) + "\" is missing");
  if (v->kind != JsonValue::Kind::String || v->text.empty())
    return fail(message, v->line, "\"" + text::toUtf8(name) + "\" must be a non-empty string");
  out = v->text;
  return true;
}

bool wordMember(const JsonValue& object, std::u16string_view name, bool required, WORD& out, std::string* message) {
  const JsonValue* v = object.member(name);
  if (!v) return !required || fail(message, object.line, "\"" + text::toUtf8(name) + "\" is missing");
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(v->number.data(), v->number.data() + v->number.size(), value);
  if (v->kind != JsonValue::Kind::Number || ec != std::errc() || end != v->number.data() + v->number.size() ||
      value > 0xFFFF)
    return fail(message, v->line, "\"" + text::toUtf8(name) + "\" must be a number from 0 to 65535");
  out = static_cast<WORD>(value);
  return true;
}

// The members of the top object that are arrays of objects.
bool objects(const JsonValue& root, std::u16string_view name, std::vector<const JsonValue*>& out,
             std::string* message) {
  const JsonValue* v = root.member(name);
  if (!v) return true;
  if (v->kind != JsonValue::Kind::Array) return fail(message, v->line, "\"" + text::toUtf8(name) + "\" must be a list");
  for (const JsonValue& item : v->items) {
    if (item.kind != JsonValue::Kind::Object) return fail(message, item.line, "a record must be an object");
    out.push_back(&item);
  }
  return true;
}

bool parse(std::string_view text, DnsRecords& out, std::string* message) {
  JsonValue root;
  wmi::JsonError error;
  if (!wmi::parseJson(text, root, error)) return fail(message, error.line, error.message);
  if (root.kind != JsonValue::Kind::Object) return fail(message, root.line, "the file must hold one object");
  for (const std::u16string& name : root.memberNames)
    if (name != u"zones" && name != u"a" && name != u"srv")
      return fail(message, root.line, "unknown section \"" + text::toUtf8(name) + "\"");
  std::vector<const JsonValue*> zones, as, srvs;
  if (!objects(root, u"zones", zones, message) || !objects(root, u"a", as, message) ||
      !objects(root, u"srv", srvs, message))
    return false;
  for (const JsonValue* z : zones) {
    DnsRecords::Zone zone;
    if (!textMember(*z, u"name", true, zone.name, message)) return false;
    if (const JsonValue* answers = z->member(u"answers")) {
      if (answers->kind != JsonValue::Kind::Boolean) return fail(message, answers->line, "\"answers\" must be true or false");
      zone.answers = answers->boolean;
    }
    out.zones.push_back(std::move(zone));
  }
  for (const JsonValue* a : as) {
    DnsRecords::A record;
    if (!textMember(*a, u"name", true, record.name, message) ||
        !textMember(*a, u"address", true, record.address, message))
      return false;
    std::uint32_t ip = 0;
    if (!parseIpv4(record.address, ip)) return fail(message, a->line, "\"address\" must be an IPv4 address");
    out.a.push_back(std::move(record));
  }
  for (const JsonValue* s : srvs) {
    SrvRecord r;
    if (!textMember(*s, u"name", true, r.name, message) || !textMember(*s, u"target", true, r.target, message) ||
        !wordMember(*s, u"port", true, r.port, message) || !wordMember(*s, u"priority", false, r.priority, message) ||
        !wordMember(*s, u"weight", false, r.weight, message))
      return false;
    out.srv.push_back(std::move(r));
  }
  return true;
}

std::u16string firstLabel(std::u16string_view name) { return std::u16string(name.substr(0, name.find(u'.'))); }

bool inZone(std::u16string_view name, std::u16string_view zone) {
  if (text::equalsNoCase(name, zone)) return true;
  return name.size() > zone.size() && name[name.size() - zone.size() - 1] == u'.' &&
         text::equalsNoCase(name.substr(name.size() - zone.size()), zone);
}

// The computer of the network a name stands for.
bool findComputer(std::u16string_view name, machine::Machine& out) {
  if (name.empty()) return false;
  std::uint32_t ip = 0;
  if (parseIpv4(name, ip)) return false;
  return machine::Machine::open(firstLabel(name), out) == ERROR_SUCCESS;
}

void computerAddresses(const machine::Machine& m, std::vector<std::u16string>& out) {
  std::u16string primary;
  if (Adapters(m).primaryAddress(primary) == ERROR_SUCCESS && !primary.empty()) out.push_back(primary);
  machine::AddressEntry entry;
  if (machine::findAddress(m.name(), entry) == ERROR_SUCCESS) {
    const std::u16string host = text::toUtf16(entry.host);
    if (std::find(out.begin(), out.end(), host) == out.end()) out.push_back(host);
  }
}

// Calls visit(computer, address) for each address of each computer's enabled adapters, until it returns
// true. A computer gone since the list was read is skipped and adapters that cannot be read count as none.
// A store that cannot be read is passed over too, but unless visit ends the walk the first such error is
// returned, as is a list that cannot be read: what the walk could not see is never taken for "no computer
// there".
template <typename Visit>
DWORD eachEnabledAddress(Visit visit) {
  std::vector<std::u16string> names;
  if (const DWORD err = machine::Machine::computers(names)) return err;
  DWORD unseen = ERROR_SUCCESS;
  for (const auto& name : names) {
    machine::Machine m;
    if (const DWORD err = machine::Machine::open(name, m)) {
      if (err != ERROR_BAD_NETPATH && !unseen) unseen = err;
      continue;
    }
    std::vector<Adapter> adapters;
    if (Adapters(m).list(adapters)) continue;
    for (const Adapter& a : adapters)
      if (a.enabled)
        for (const IpEntry& e : a.addresses)
          if (visit(m, e.address)) return ERROR_SUCCESS;
  }
  return unseen;
}

// The computer one of whose enabled adapters holds the address: ERROR_HOST_UNREACHABLE when none does.
DWORD computerAt(std::u16string_view address, machine::Machine& out) {
  bool found = false;
  const DWORD err = eachEnabledAddress([&](const machine::Machine& m, const std::u16string& held) {
    if (held != address) return false;
    out = m;
    return found = true;
  });
  return found ? ERROR_SUCCESS : (err ? err : ERROR_HOST_UNREACHABLE);
}

// The reply of the computer that holds the address.
DWORD pingComputer(const machine::Machine& m, std::u16string_view address, PingReply& out) {
  bool answers = false;
  if (power::Power(m).answers(answers) || !answers) return ERROR_HOST_UNREACHABLE;
  std::vector<Adapter> adapters;
  DWORD ms = 1;
  if (Adapters(m).list(adapters) == ERROR_SUCCESS)
    for (const Adapter& a : adapters)
      for (const IpEntry& e : a.addresses)
        if (e.address == address) ms = a.pingMs;
  out.address = std::u16string(address);
  out.roundTripMs = ms;
  return ERROR_SUCCESS;
}

DWORD pingAddress(std::u16string_view address, PingReply& out) {
  machine::Machine m;
  if (const DWORD err = computerAt(address, m)) return err;
  return pingComputer(m, address, out);
}

std::u16string normalMac(std::u16string_view mac) {
  std::u16string hex;
  for (char16_t c : mac) {
    if (c == u':' || c == u'-') continue;
    const bool digit = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    if (!digit) return {};
    hex += c;
  }
  return hex.size() == 12 ? text::toUpper(hex) : std::u16string();
}

}  // namespace

DWORD parseDnsRecords(std::string_view text, DnsRecords& out, std::string* message) {
  out = {};
  if (parse(text, out, message)) return ERROR_SUCCESS;
  out = {};
  return ERROR_FILE_CORRUPT;
}

DWORD readDnsRecords(DnsRecords& out, std::string* message) {
  out = {};
  const std::filesystem::path file = fs::networkRoot() / "dns.json";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return ERROR_SUCCESS;
  const auto text = live::readText(file);
  if (!text) {
    if (message) *message = "dns.json cannot be read";
    return ERROR_READ_FAULT;
  }
  return parseDnsRecords(*text, out, message);
}

std::string dnsRecordsProblem() {
  DnsRecords records;
  std::string message;
  if (readDnsRecords(records, &message) == ERROR_SUCCESS) return {};
  return (fs::networkRoot() / message).string();
}

DWORD resolveName(std::u16string_view name, std::vector<std::u16string>& out) {
  out.clear();
  if (name.empty()) return WSAHOST_NOT_FOUND;
  std::uint32_t ip = 0;
  if (parseIpv4(name, ip)) {
    out.emplace_back(name);
    return ERROR_SUCCESS;
  }
  machine::Machine m;
  if (findComputer(name, m)) {
    computerAddresses(m, out);
    if (!out.empty()) return ERROR_SUCCESS;
  }
  DnsRecords records;
  if (readDnsRecords(records) == ERROR_SUCCESS)
    for (const auto& a : records.a)
      if (text::equalsNoCase(a.name, name) && std::find(out.begin(), out.end(), a.address) == out.end())
        out.push_back(a.address);
  if (!out.empty()) return ERROR_SUCCESS;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(text::toUtf8(name).c_str(), nullptr, &hints, &found) != 0) return WSAHOST_NOT_FOUND;
  for (addrinfo* i = found; i; i = i->ai_next) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ai_addr);
    const std::u16string address = formatIpv4(ntohl(in->sin_addr.s_addr));
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  ::freeaddrinfo(found);
  return out.empty() ? WSAHOST_NOT_FOUND : ERROR_SUCCESS;
}

DWORD querySrv(std::u16string_view name, std::vector<SrvRecord>& out) {
  out.clear();
  DnsRecords records;
  if (const DWORD err = readDnsRecords(records)) return err;
  const DnsRecords::Zone* zone = nullptr;
  for (const auto& z : records.zones)
    if (inZone(name, z.name) && (!zone || z.name.size() > zone->name.size())) zone = &z;
  if (!zone) return DNS_ERROR_RCODE_NAME_ERROR;
  if (!zone->answers) return WSAETIMEDOUT;
  for (const auto& s : records.srv)
    if (text::equalsNoCase(s.name, name)) out.push_back(s);
  if (!out.empty()) {
    std::stable_sort(out.begin(), out.end(), [](const SrvRecord& a, const SrvRecord& b) {
      return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
    });
    return ERROR_SUCCESS;
  }
  const bool known = std::any_of(records.a.begin(), records.a.end(),
                                 [&](const DnsRecords::A& a) { return text::equalsNoCase(a.name, name); });
  return known ? DNS_INFO_NO_RECORDS : DNS_ERROR_RCODE_NAME_ERROR;
}

DWORD ping(std::u16string_view target, PingReply& out) {
  out = {};
  std::vector<std::u16string> addresses;
  if (const DWORD err = resolveName(target, addresses)) return err;
  for (const auto& a : addresses) {
    const DWORD err = pingAddress(a, out);
    if (err == ERROR_SUCCESS) return ERROR_SUCCESS;
    if (err != ERROR_HOST_UNREACHABLE) {
      out = {};
      return err;
    }
  }
  out = {};
  return ERROR_HOST_UNREACHABLE;
}

DWORD scanRange(std::u16string_view first, std::u16string_view last, const sync::Event& abort,
                std::vector<PingReply>& out) {
  out.clear();
  std::uint32_t from = 0, to = 0;
  if (!parseIpv4(first, from) || !parseIpv4(last, to) || from > to) return ERROR_INVALID_PARAMETER;
  if (abort && abort.isSet()) return ERROR_CANCELLED;
  // Only an address some computer holds can answer: the range may span every address there is. As for a
  // ping, the first computer holding the address in its usual form is the one that answers.
  std::map<std::uint32_t, machine::Machine> held;
  if (const DWORD err = eachEnabledAddress([&](const machine::Machine& m, const std::u16string& address) {
        std::uint32_t v = 0;
        if (parseIpv4(address, v) && v >= from && v <= to && address == formatIpv4(v)) held.emplace(v, m);
        return false;
      }))
    return err;
  for (const auto& [a, m] : held) {
    if (abort && abort.isSet()) return ERROR_CANCELLED;
    PingReply reply;
    if (pingComputer(m, formatIpv4(a), reply) == ERROR_SUCCESS) out.push_back(reply);
  }
  return ERROR_SUCCESS;
}

DWORD wakeOnLan(std::u16string_view from, std::u16string_view mac) {
  const std::u16string wanted = normalMac(mac);
  if (wanted.empty()) return ERROR_INVALID_PARAMETER;
  machine::Machine sender;
  if (const DWORD err = machine::Machine::open(from, sender)) return err;
  std::vector<std::u16string> names;
  if (const DWORD err = machine::Machine::computers(names)) return err;
  for (const auto& name : names) {
    machine::Machine m;
    if (machine::Machine::open(name, m)) continue;
    std::vector<Adapter> adapters;
    if (Adapters(m).list(adapters)) continue;
    for (const Adapter& a : adapters)
      if (normalMac(a.mac) == wanted) return power::Power(m).powerOn(u"wake:" + sender.name());
  }
  // Nobody has it: the packet went out all the same.
  const std::vector<machine::Arg> args = {{u"mac", std::u16string(mac)}};
  return sender.write(networkFacility(), "wakeOnLan", std::u16string(mac), args,
                      [](machine::Transaction&) { return ERROR_SUCCESS; });
}

}  // namespace kes::network
