#include "agent/operations/adapterargs.h"

#include <cstdint>
#include <optional>

#include "platform/text/utf.h"

namespace kes::agent::operations {
namespace {

std::optional<std::uint32_t> ReadUnsigned(std::u16string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - u'0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

bool ParseAddressPair(std::u16string_view text, collectors::Ipv4Entry& pair) {
  const std::size_t bar = text.find(u'|');
  if (bar == std::u16string_view::npos) return false;
  const auto address = ReadUnsigned(text.substr(0, bar));
  const auto mask = ReadUnsigned(text.substr(bar + 1));
  if (!address || !mask) return false;
  pair.address = *address;
  pair.mask = *mask;
  return true;
}

HRESULT ReadAddressList(const KesCSFrame& frame, std::size_t& index, collectors::Ipv4List& list) {
  list.clear();
  const std::size_t items = frame.Items().size();
  if (index >= items) return 0;
  const std::int32_t count = frame.GetDataInt(index++);
  // The count is checked against what follows before anything is read: a huge count ends at once.
  if (count < 0 || static_cast<std::size_t>(count) > items - index) return kBadAdapterArguments;
  for (std::int32_t n = 0; n < count; ++n) {
    collectors::Ipv4Entry pair;
    if (!ParseAddressPair(frame.GetDataString(index++), pair)) return kBadAdapterArguments;
    if (pair.address != 0) list.push_back(pair);
  }
  return 0;
}

HRESULT ReadAdapterAction(const KesCSFrame& frame, collectors::NetworkAdapterAction& action) {
  action = collectors::NetworkAdapterAction();
  action.action = frame.ID;
  action.connection = frame.GetDataString(0);
  if (text::equalsNoCase(action.connection, u"PRIMARY")) action.connection.clear();
  std::size_t index = 1;
  const std::size_t items = frame.Items().size();
  HRESULT hr = 0;
  switch (frame.ID) {
    case 126:
      if ((hr = ReadAddressList(frame, index, action.addresses)) == 0 &&
          (hr = ReadAddressList(frame, index, action.gateways)) == 0)
        hr = ReadAddressList(frame, index, action.dnsServers);
      return hr;
    case 129:
      if ((hr = ReadAddressList(frame, index, action.addresses)) == 0)
        hr = ReadAddressList(frame, index, action.gateways);
      return hr;
    case 132:
      return ReadAddressList(frame, index, action.gateways);
    case 130:
    case 131:
      return ReadAddressList(frame, index, action.dnsServers);
    case 124:
      action.text = frame.GetDataString(1);
      return action.text.empty() ? kBadAdapterArguments : 0;
    case 123:
      if (items < 2) return kBadAdapterArguments;
      action.enable = frame.GetDataInt(1);
      return 0;
    case 125:
    case 127:
    case 128:
      return 0;
    default:
      return kBadAdapterArguments;
  }
}

}  // namespace kes::agent::operations
