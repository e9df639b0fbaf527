// Arbitrary bytes as the "id|revision" texts of update requests (one per line, read as UTF-8): the
// validation either refuses them, or the criterion built from them parses and names exactly those ids,
// so no client text ever changes what the search asks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/operations/systemhandlers.h"
#include "collectors/updates.h"
#include "platform/text/utf.h"
#include "platform/updates/criteria.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string text = kes::text::toUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<std::u16string> ids;
  std::size_t start = 0;
  for (std::size_t end = text.find(u'\n'); start <= text.size(); end = text.find(u'\n', start)) {
    ids.push_back(text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start));
    if (end == std::u16string::npos) break;
    start = end + 1;
  }
  if (FAILED(kes::agent::operations::ValidateUpdateIds(ids))) return 0;
  std::u16string criteria;
  if (FAILED(kes::collectors::BuildUpdateIdCriteria(ids, criteria))) std::abort();
  kes::updates::Criteria parsed;
  if (FAILED(kes::updates::Criteria::parse(criteria, parsed))) std::abort();
  for (const std::u16string& entry : ids) {
    const std::u16string id = entry.substr(0, entry.find(u'|'));
    const std::u16string_view revision =
        entry.find(u'|') == std::u16string::npos ? std::u16string_view() : std::u16string_view(entry).substr(entry.find(u'|') + 1);
    std::uint64_t number = 0;
    for (const char16_t c : revision) number = number * 10 + static_cast<unsigned>(c - u'0');
    kes::updates::UpdateFacts facts;
    facts.updateId = id;
    facts.revision = static_cast<LONG>(number);
    if (!parsed.matches(facts)) std::abort();
  }
  // An id that was not asked for never matches.
  kes::updates::UpdateFacts other;
  other.updateId = u"ffffffff-ffff-ffff-ffff-fffffffffffe";
  bool asked = false;
  for (const std::u16string& entry : ids) asked = asked || kes::text::toUpper(entry.substr(0, entry.find(u'|'))) == kes::text::toUpper(other.updateId);
  if (!asked && parsed.matches(other)) std::abort();
  return 0;
}
