// The readers of the network-adapter actions' arguments: pairs, lists with their counts checked against
// the items that follow, and each action's arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/operations/adapterargs.h"

namespace {

using namespace kes::agent;
using namespace kes::agent::operations;
using kes::collectors::Ipv4Entry;
using kes::collectors::Ipv4List;
using kes::collectors::NetworkAdapterAction;

KesCSFrame Frame(std::int32_t id, std::vector<std::u16string> items) {
  KesCSFrame frame;
  frame.ID = id;
  for (const auto& item : items) frame.AddDataString(std::u16string_view(item));
  return frame;
}

TEST(AdapterArgs, Pairs) {
  struct Case {
    std::u16string text;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pair;
  };
  const Case cases[] = {
      {u"3232235777|4294967040", {{3232235777u, 4294967040u}}},
      {u"0|0", {{0, 0}}},
      {u" 1| 2", {{1, 2}}},
      {u"4294967295|4294967295", {{4294967295u, 4294967295u}}},
      {u"4294967296|1", std::nullopt},  // beyond 32 bits
      {u"1|", std::nullopt},
      {u"|1", std::nullopt},
      {u"1", std::nullopt},
      {u"", std::nullopt},
      {u"1|2|3", std::nullopt},
      {u"-1|2", std::nullopt},
      {u"1x|2", std::nullopt},
      {u"192.168.1.1|255.255.255.0", std::nullopt},
      {u"99999999999999999999999|1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    Ipv4Entry pair;
    const bool parsed = ParseAddressPair(c.text, pair);
    ASSERT_EQ(parsed, c.pair.has_value());
    if (parsed) {
      EXPECT_EQ(pair.address, c.pair->first);
      EXPECT_EQ(pair.mask, c.pair->second);
    }
  }
}

TEST(AdapterArgs, ListsAreCheckedAgainstTheItemsThatFollow) {
  struct Case {
    std::vector<std::u16string> items;  // after item 0
    HRESULT hr;
    std::size_t entries;
    std::size_t next;
  };
  const Case cases[] = {
      {{}, 0, 0, 1},                                     // no count: an empty list
      {{u"0"}, 0, 0, 2},
      {{u"2", u"1|2", u"3|4"}, 0, 2, 4},
      {{u"2", u"0|5", u"3|4"}, 0, 1, 4},                 // address 0 is skipped
      {{u"1", u"1|2", u"extra"}, 0, 1, 3},
      {{u"3", u"1|2", u"3|4"}, kBadAdapterArguments, 0, 0},
      {{u"4294967295", u"1|2"}, kBadAdapterArguments, 0, 0},
      {{u"-2"}, kBadAdapterArguments, 0, 0},
      {{u"1", u"garbage"}, kBadAdapterArguments, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> items{u"PRIMARY"};
    items.insert(items.end(), c.items.begin(), c.items.end());
    const KesCSFrame frame = Frame(129, items);
    std::size_t index = 1;
    Ipv4List list;
    const HRESULT hr = ReadAddressList(frame, index, list);
    EXPECT_EQ(hr, c.hr);
    if (hr == 0) {
      EXPECT_EQ(list.size(), c.entries);
      EXPECT_EQ(index, c.next);
    }
  }
}

TEST(AdapterArgs, AHugeCountEndsAtOnce) {
  std::vector<std::u16string> items{u"Local Area Connection", u"4294967295"};
  for (int i = 0; i < 1000; ++i) items.push_back(u"1|2");
  const KesCSFrame frame = Frame(126, items);
  NetworkAdapterAction action;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadAdapterAction(frame, action), kBadAdapterArguments);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
      << "a hang guard: the refusal takes microseconds, the count's entries minutes";
}

TEST(AdapterArgs, EachActionReadsItsArguments) {
  NetworkAdapterAction action;
  ASSERT_EQ(ReadAdapterAction(Frame(126, {u"pRiMaRy", u"1", u"167772161|4294967040", u"1", u"167772417|0", u"2",
                                          u"134744072|0", u"134743044|0"}),
                              action),
            0);
  EXPECT_EQ(action.action, 126);
  EXPECT_TRUE(action.connection.empty());  // the primary adapter
  ASSERT_EQ(action.addresses.size(), 1u);
  EXPECT_EQ(action.addresses[0].address, 167772161u);
  EXPECT_EQ(action.addresses[0].mask, 4294967040u);
  ASSERT_EQ(action.gateways.size(), 1u);
  EXPECT_EQ(action.gateways[0].address, 167772417u);
  ASSERT_EQ(action.dnsServers.size(), 2u);

  ASSERT_EQ(ReadAdapterAction(Frame(123, {u"It's \"mine\"", u"0"}), action), 0);
  EXPECT_EQ(action.connection, u"It's \"mine\"");
  EXPECT_EQ(action.enable, 0);
  EXPECT_EQ(ReadAdapterAction(Frame(123, {u"x"}), action), kBadAdapterArguments);

  EXPECT_EQ(ReadAdapterAction(Frame(124, {u"x", u""}), action), kBadAdapterArguments);
  ASSERT_EQ(ReadAdapterAction(Frame(124, {u"x", u"text"}), action), 0);
  EXPECT_EQ(action.text, u"text");

  ASSERT_EQ(ReadAdapterAction(Frame(132, {u"x", u"1", u"5|0"}), action), 0);
  EXPECT_EQ(action.gateways.size(), 1u);
  ASSERT_EQ(ReadAdapterAction(Frame(130, {u"x", u"1", u"5|0"}), action), 0);
  EXPECT_EQ(action.dnsServers.size(), 1u);
  for (int id : {125, 127, 128}) EXPECT_EQ(ReadAdapterAction(Frame(id, {u"x"}), action), 0) << id;
  EXPECT_EQ(ReadAdapterAction(Frame(122, {u"x"}), action), kBadAdapterArguments);
}

}  // namespace
