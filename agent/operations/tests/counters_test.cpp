// The counters text over PC01's fixture counters: the full form after the warm-up, the warm-up's zeros,
// the PhysicalDisk fallback, and a German root reading its translated counter names (English where its
// table lacks one).
#include <gtest/gtest.h>

#include "agent/operations/tests/monitor_test.h"
#include "collectors/counters.h"
#include "platform/registry/registry.h"
#include "platform/volumes/volumes.h"

namespace {

using namespace kes::agent;
using namespace kes::agent::operations;
using namespace kes::agent::operations::testing;
using kes::collectors::SystemCounterSampler;
using kes::collectors::SYSCOUNTER_VALUES;

constexpr char16_t kFullPc01[] =
    u"57|612|18034|1048576,2097152|8343072,16684144|4[0,1,4=12.50][1,1,4=3.25][2,1,4=0.00][3,1,4=41.00]"
    u"|1[C:,4,16=38,64=512,32=7,128=128]|1[Intel{R} 82579LM Gigabit Network Connection,3,512=20,1024=4,256=122070]";

using CountersTest = MonitorTest;

TEST_F(CountersTest, FullFormOnTheFixtureCounters) {
  auto connection = Connection();
  KesCSFrame answer = Ask(connection, 94, {u"4087"});
  EXPECT_EQ(answer.resultCode, 0u);
  EXPECT_EQ(answer.GetDataString(0), kFullPc01);
  // The same tree answers again without the warm-up.
  EXPECT_EQ(Ask(connection, 94, {u"4087"}).GetDataString(0), kFullPc01);
}

TEST_F(CountersTest, WarmUpValuesReadZero) {
  auto connection = Connection();
  const ProcessRefreshBlob refresh = Refresh(connection);
  CountersText counters;
  ASSERT_TRUE(ParseCountersText(refresh.counters, true, counters)) << kes::text::toUtf8(refresh.counters);
  EXPECT_NE(refresh.counters.find(u"[1,4=0.00]"), std::u16string::npos) << kes::text::toUtf8(refresh.counters);
  ASSERT_EQ(counters.networks.size(), 1u);
  EXPECT_EQ(counters.networks[0].values[0].value, 0);  // received
  EXPECT_EQ(counters.networks[0].values[2].value, 122070);  // bandwidth is no rate
}

TEST_F(CountersTest, WithoutLogicalDisksThePhysicalOnesAreReported) {
  ASSERT_EQ(computer_.prepare(kes::volumes::volumeFacility()), 0u);
  ASSERT_EQ(computer_.write(kes::volumes::volumeFacility(), "test", u"", {},
                            [](kes::machine::Transaction& tx) { return tx.exec("DELETE FROM volume WHERE type = 3"); }),
            0u);
  auto connection = Connection();
  const std::u16string text = Ask(connection, 94, {u"240"}).GetDataString(0);
  EXPECT_EQ(text, u"||||||1[0 C:,4,16=0,64=512,32=7,128=128]|");
}

TEST_F(CountersTest, AGermanRootReadsTranslatedNames) {
  kes::registry::Registry hive;
  kes::registry::Key key;
  ASSERT_EQ(computer_.registry(hive), 0u);
  ASSERT_EQ(hive.createKey(kes::registry::Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language",
                           KEY_ALL_ACCESS, key),
            0u);
  ASSERT_EQ(key.setString(u"Default", u"0407"), 0u);
  ASSERT_EQ(hive.createKey(kes::registry::Hive::LocalMachine,
                           u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib\\007", KEY_ALL_ACCESS, key),
            0u);
  // "Committed Bytes" (26) is missing from the table.
  ASSERT_EQ(key.setMultiString(u"Counter", {u"2", u"System", u"4", u"Speicher", u"6", u"Prozessorzeit (%)", u"24",
                                            u"Verfügbare Bytes", u"238", u"Prozessor", u"236", u"Logischer Datenträger",
                                            u"408", u"Freier Speicherplatz (%)"}),
            0u);
  EXPECT_EQ(kes::perf::systemLanguageCode(computer_), u"007");

  SystemCounterSampler sampler(computer_);
  SYSCOUNTER_VALUES values;
  ASSERT_EQ(sampler.GetCounters(values), S_OK);
  const kes::collectors::CSystemCounters* counters = sampler.Counters();
  ASSERT_NE(counters, nullptr);
  EXPECT_EQ(counters->Path(sampler.CounterIndex(u"Prozessor_0")), u"\\Prozessor(0)\\Prozessorzeit (%)");
  EXPECT_EQ(counters->Path(sampler.CounterIndex(u"MemAvailBytes")), u"\\Speicher\\Verfügbare Bytes");
  EXPECT_EQ(counters->Path(sampler.CounterIndex(u"MemCommittedBytes")), u"\\Memory\\Committed Bytes");
  EXPECT_EQ(counters->Path(sampler.CounterIndex(u"Logischer Datenträger_C:FreeSpace")),
            u"\\Logischer Datenträger(C:)\\Freier Speicherplatz (%)");
  EXPECT_EQ(counters->Path(sampler.CounterIndex(u"Logischer Datenträger_C:DTime")), u"\\LogicalDisk(C:)\\% Disk Time");
  // The values are the English root's.
  EXPECT_EQ(FormatCounters(values, false, 4087), kFullPc01);
}

}  // namespace
