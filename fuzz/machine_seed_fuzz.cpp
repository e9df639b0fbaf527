// Every facility's seed reader, the addresses reader, the WMI schema reader and the name records reader
// on arbitrary bytes: they must never crash, a refusal must name its line, and what is accepted must be
// whole rows of the declared columns, none giving a value to a column the store numbers.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "platform/machine/addresses.h"
#include "platform/machine/facilities.h"
#include "platform/machine/seed.h"
#include "platform/network/names.h"
#include "platform/wmi/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kes::machine;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;

  for (const Facility* facility : facilities()) {
    std::vector<SeedRows> tables;
    SeedError error;
    if (parseSeed(*facility, text, u"fuzz.json", tables, &error) != ERROR_SUCCESS) {
      if (error.code != ERROR_FILE_CORRUPT || error.message.empty() || error.line > lines || !tables.empty())
        __builtin_trap();
      continue;
    }
    for (const SeedRows& t : tables)
      for (const auto& row : t.rows) {
        if (row.size() != t.table->columns.size()) __builtin_trap();
        // the store's own numbering is never taken from a seed
        for (std::size_t c = 0; c < row.size(); ++c)
          if (t.table->columns[c].type == ColumnType::Order && row[c].kind != SeedValue::Kind::Null) __builtin_trap();
      }
  }

  std::vector<AddressEntry> entries;
  AddressError error;
  if (parseAddresses(text, entries, &error) != ERROR_SUCCESS) {
    if (error.line == 0 || error.line > lines || !entries.empty()) __builtin_trap();
  } else {
    for (const auto& e : entries)
      if (e.port == 0 || e.host.empty() || e.computer.empty()) __builtin_trap();
  }

  // The network root's WMI schema files.
  kes::wmi::Schema schema;
  kes::wmi::SchemaError schemaError;
  if (schema.addFile(text, u"fuzz.json", &schemaError) != ERROR_SUCCESS) {
    if (schemaError.code != ERROR_FILE_CORRUPT || schemaError.message.empty() || schemaError.line > lines ||
        !schema.classes().empty())
      __builtin_trap();
  }

  // The network root's name records.
  kes::network::DnsRecords records;
  std::string dnsMessage;
  if (kes::network::parseDnsRecords(text, records, &dnsMessage) != ERROR_SUCCESS) {
    if (dnsMessage.empty() || !records.zones.empty() || !records.a.empty() || !records.srv.empty()) __builtin_trap();
  } else {
    for (const auto& s : records.srv)
      if (s.name.empty() || s.target.empty()) __builtin_trap();
  }

  ULONGLONG fileTime = 0;
  parseIsoTime(text, fileTime);
  std::u16string sid;
  if (canonicalSid(text, sid) && sid.substr(0, 4) != u"S-1-") __builtin_trap();
  return 0;
}
