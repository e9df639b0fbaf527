// Names and reachability on the simulated network: a computer's name gives its first enabled adapter's
// first address and its `addresses` entry; the network root's "dns.json" holds further A records and the
// SRV records of its zones; then the Linux resolver. A ping reaches a computer that is on and reachable,
// answering with its address and round-trip time; nothing is sent on the wire. Pure reads of the network
// root; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync/event.h"
#include "platform/win32/types.h"

namespace kes::network {

struct SrvRecord {
  std::u16string name;  // "_ldap._tcp.kestrava.test"
  std::u16string target;
  WORD port = 0;
  WORD priority = 0;
  WORD weight = 0;
};

// dns.json: {"zones": [{"name": "kestrava.test", "answers": true}], "a": [{"name", "address"}],
// "srv": [{"name", "target", "port", "priority", "weight"}]}.
struct DnsRecords {
  struct Zone {
    std::u16string name;
    bool answers = true;  // false: its server does not answer (a time-out)
  };
  struct A {
    std::u16string name;
    std::u16string address;
  };
  std::vector<Zone> zones;
  std::vector<A> a;
  std::vector<SrvRecord> srv;
};

// ERROR_FILE_CORRUPT with the line and a message for text that is not such a file.
DWORD parseDnsRecords(std::string_view text, DnsRecords& out, std::string* message = nullptr);
// The network root's dns.json; none is an empty set. message (may be null) gets what is wrong with one
// that cannot be read ("dns.json line 3: ...").
DWORD readDnsRecords(DnsRecords& out, std::string* message = nullptr);
// What is wrong with the network root's dns.json, as "<root>/dns.json line 3: ..."; empty when it reads or
// is absent. For programs to warn at start: a damaged file is otherwise taken as an empty one.
std::string dnsRecordsProblem();

// The IPv4 addresses of a name ("PC01", "pc01.kestrava.test", "192.168.10.21"): the computers of the
// network first, then dns.json, then getaddrinfo. WSAHOST_NOT_FOUND when nothing knows it.
DWORD resolveName(std::u16string_view name, std::vector<std::u16string>& out);
// DnsQuery for SRV records, by priority then weight: DNS_ERROR_RCODE_NAME_ERROR outside every zone or
// for a name the zone does not hold, DNS_INFO_NO_RECORDS for a name with no SRV record, WSAETIMEDOUT
// when the zone's server does not answer.
DWORD querySrv(std::u16string_view name, std::vector<SrvRecord>& out);

struct PingReply {
  std::u16string address;
  DWORD roundTripMs = 0;
};
// An echo to a name or address: ERROR_HOST_UNREACHABLE unless it is a computer of the network that is on
// and reachable; WSAHOST_NOT_FOUND for a name nothing knows; the error of a list of computers or a
// computer's store that cannot be read.
DWORD ping(std::u16string_view target, PingReply& out);

// The reachable computers of the IPv4 range [first, last], in address order. Ends at once, with
// ERROR_CANCELLED and what it found so far, when `abort` is set. ERROR_INVALID_PARAMETER for a malformed
// or reversed range; the error of a list of computers or a computer's store that cannot be read, with
// nothing listed. Costs the computers held in the range, not the range's size.
DWORD scanRange(std::u16string_view first, std::u16string_view last, const sync::Event& abort,
                std::vector<PingReply>& out);

// Wake-on-LAN from `from` (empty: this computer): the computer whose adapter has that MAC powers on; a
// MAC no computer has is only journalled on the sender. ERROR_INVALID_PARAMETER for a malformed MAC.
DWORD wakeOnLan(std::u16string_view from, std::u16string_view mac);

}  // namespace kes::network
