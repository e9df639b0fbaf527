#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "platform/live/host.h"
#include "platform/machine/clock.h"
#include "platform/perf/perf.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"

using namespace kes::perf;
using kes::machine::Machine;
using kes::text::toUtf8;

namespace {

class PerfTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    clock_ = std::make_shared<kes::machine::ManualClock>(130000000000000000ULL, 1000);
    kes::machine::setClock(clock_);
  }
  void TearDown() override {
    kes::machine::setClock(nullptr);
    NetworkRootTest::TearDown();
  }

  Machine open(std::u16string_view name) {
    Machine m;
    EXPECT_EQ(Machine::open(name, m), ERROR_SUCCESS);
    return m;
  }

  std::shared_ptr<kes::machine::ManualClock> clock_;
};

TEST_F(PerfTest, MemoryStatusOfAFixture) {
  MEMORYSTATUSEX m;
  ASSERT_EQ(globalMemoryStatusEx(open(u"PC01"), m), ERROR_SUCCESS);
  EXPECT_EQ(m.dwLength, sizeof m);
  EXPECT_EQ(m.ullTotalPhys, 8543305728ULL);
  EXPECT_EQ(m.ullAvailPhys, 1073741824ULL);
  EXPECT_EQ(m.ullTotalPageFile, 17084563456ULL);
  EXPECT_EQ(m.ullAvailPageFile, 2147483648ULL);
  EXPECT_EQ(m.ullTotalVirtual, 140737488224256ULL);
  EXPECT_EQ(m.dwMemoryLoad, 87u);
  ASSERT_EQ(globalMemoryStatusEx(open(u"SRV01"), m), ERROR_SUCCESS);
  EXPECT_EQ(m.ullTotalPhys, 34359738368ULL);
  EXPECT_EQ(m.ullTotalVirtual, 140737488224256ULL);
}

TEST_F(PerfTest, ObjectsListTheirInstancesWithoutTotalOrLoopback) {
  const Machine pc = open(u"PC01");
  struct Case {
    std::u16string_view object;
    std::size_t counters;
    std::vector<std::u16string> instances;
  };
  const Case cases[] = {
      {u"Processor", 1, {u"0", u"1", u"2", u"3"}},
      {u"network interface", 3, {u"Intel[R] 82579LM Gigabit Network Connection"}},
      {u"LogicalDisk", 4, {u"C:"}},
      {u"PhysicalDisk", 3, {u"0 C:"}},
      {u"Memory", 2, {}},
      {u"Process", 1, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> counters, instances;
    ASSERT_EQ(enumObjectItems(pc, c.object, counters, instances), PDH_CSTATUS_VALID_DATA) << toUtf8(c.object);
    EXPECT_EQ(counters.size(), c.counters) << toUtf8(c.object);
    EXPECT_EQ(instances, c.instances) << toUtf8(c.object);
  }
  std::vector<std::u16string> counters, instances;
  EXPECT_EQ(enumObjectItems(pc, u"Paging File", counters, instances), PDH_CSTATUS_NO_OBJECT);
}

TEST_F(PerfTest, FixtureValuesAndTheFirstRateSample) {
  const Machine pc = open(u"PC01");
  CounterQuery q;
  ASSERT_EQ(CounterQuery::open(pc, q), PDH_CSTATUS_VALID_DATA);
  struct Case {
    std::u16string_view path;
    DWORD format;
    bool rate;
    double value;
  };
  const Case cases[] = {
      {u"\\Memory\\Available Bytes", PDH_FMT_LARGE, false, 1073741824.0},
      {u"\\Memory\\Committed Bytes", PDH_FMT_LARGE, false, 17084563456.0 - 2147483648.0},
      {u"\\System\\Processes", PDH_FMT_LONG, false, 57},
      {u"\\System\\Threads", PDH_FMT_LONG, false, 612},
      {u"\\Process(_Total)\\Handle Count", PDH_FMT_LONG, false, 18034},
      {u"\\Processor(0)\\% Processor Time", PDH_FMT_DOUBLE, true, 12.5},
      {u"\\processor(_total)\\% processor time", PDH_FMT_DOUBLE, true, 14.1875},
      {u"\\LogicalDisk(C:)\\% Free Space", PDH_FMT_LONG, false, 38},
      {u"\\LogicalDisk(c:)\\Disk Read Bytes/sec", PDH_FMT_LONG, true, 524288},
      {u"\\Network Interface(Intel[R] 82579LM Gigabit Network Connection)\\Current Bandwidth", PDH_FMT_LONG, false,
       1000000000},
      {u"\\Network Interface(Intel[R] 82579LM Gigabit Network Connection)\\Bytes Received/sec", PDH_FMT_LONG, true,
       20480},
      {u"\\Network Interface(MS TCP Loopback interface)\\Bytes Sent/sec", PDH_FMT_LONG, true, 0},
  };
  std::vector<DWORD> indexes;
  for (const Case& c : cases) {
    DWORD index = 0;
    ASSERT_EQ(q.addCounter(c.path, index), PDH_CSTATUS_VALID_DATA) << toUtf8(c.path);
    indexes.push_back(index);
  }
  CounterValue v;
  EXPECT_EQ(q.formattedValue(indexes[0], PDH_FMT_LARGE, v), PDH_INVALID_DATA);  // nothing collected yet
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(q.collect(), PDH_CSTATUS_VALID_DATA);
    clock_->advanceMs(1000);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(toUtf8(c.path) + " round " + std::to_string(round));
      const PDH_STATUS status = q.formattedValue(indexes[i], c.format, v);
      if (c.rate && round == 0) {
        EXPECT_EQ(status, PDH_INVALID_DATA);
        continue;
      }
      ASSERT_EQ(status, PDH_CSTATUS_VALID_DATA);
      EXPECT_EQ(v.cStatus, PDH_CSTATUS_VALID_DATA);
      EXPECT_DOUBLE_EQ(v.doubleValue, c.format == PDH_FMT_DOUBLE ? c.value : v.doubleValue);
      EXPECT_EQ(v.longValue, c.format == PDH_FMT_LONG ? static_cast<LONG>(c.value) : v.longValue);
      EXPECT_EQ(v.largeValue, c.format == PDH_FMT_LARGE ? static_cast<LONGLONG>(c.value) : v.largeValue);
    }
  }
  EXPECT_EQ(q.formattedValue(indexes[0], 0, v), PDH_INVALID_ARGUMENT);
  EXPECT_EQ(q.formattedValue(indexes[0], PDH_FMT_LONG | PDH_FMT_DOUBLE, v), PDH_INVALID_ARGUMENT);
  EXPECT_EQ(q.formattedValue(99, PDH_FMT_LONG, v), PDH_INVALID_HANDLE);
  q.close();
  EXPECT_EQ(q.formattedValue(indexes[0], PDH_FMT_LARGE, v), PDH_INVALID_HANDLE);
}

TEST_F(PerfTest, CountersTheComputerDoesNotHave) {
  CounterQuery q;
  ASSERT_EQ(CounterQuery::open(open(u"SRV01"), q), PDH_CSTATUS_VALID_DATA);
  struct Case {
    std::u16string_view path;
    PDH_STATUS result;
  };
  const Case cases[] = {
      {u"\\Memory(x)\\Available Bytes", PDH_CSTATUS_NO_INSTANCE},
      {u"\\Processor(9)\\% Processor Time", PDH_CSTATUS_NO_INSTANCE},
      {u"\\Processor\\% Processor Time", PDH_CSTATUS_NO_INSTANCE},
      {u"\\LogicalDisk(E:)\\% Free Space", PDH_CSTATUS_NO_INSTANCE},
      {u"\\Nothing\\Anything", PDH_CSTATUS_NO_OBJECT},
      {u"\\Memory\\Nothing", PDH_CSTATUS_NO_COUNTER},
      {u"\\PhysicalDisk(0 C:)\\% Free Space", PDH_CSTATUS_NO_COUNTER},
      {u"Memory\\Available Bytes", PDH_CSTATUS_BAD_COUNTERNAME},
      {u"\\Memory", PDH_CSTATUS_BAD_COUNTERNAME},
      {u"\\Memory\\", PDH_CSTATUS_BAD_COUNTERNAME},
      {u"\\Memory()\\Available Bytes", PDH_CSTATUS_BAD_COUNTERNAME},
      {u"\\(x)\\Available Bytes", PDH_CSTATUS_BAD_COUNTERNAME},
      {u"\\Processor(0\\% Processor Time", PDH_CSTATUS_BAD_COUNTERNAME},
      {u"\\\\SRV01\\Memory\\Available Bytes", PDH_CSTATUS_BAD_COUNTERNAME},
      {u"", PDH_CSTATUS_BAD_COUNTERNAME},
  };
  for (const Case& c : cases) {
    DWORD index = 0;
    EXPECT_EQ(q.addCounter(c.path, index), c.result) << toUtf8(c.path);
    EXPECT_EQ(index, static_cast<DWORD>(-1));
  }
  // A counter of an instance the fixture gives no value for has no data.
  DWORD index = 0;
  ASSERT_EQ(q.addCounter(u"\\LogicalDisk(D:)\\Disk Read Bytes/sec", index), PDH_CSTATUS_VALID_DATA);
  ASSERT_EQ(q.collect(), PDH_CSTATUS_VALID_DATA);
  ASSERT_EQ(q.collect(), PDH_CSTATUS_VALID_DATA);
  CounterValue v;
  EXPECT_EQ(q.formattedValue(index, PDH_FMT_LONG, v), PDH_NO_DATA);
  EXPECT_EQ(v.longValue, 0);
}

TEST_F(PerfTest, TheHostCountsFromProcAndSys) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  kes::testing::ScopedEnv self("KESTRAVA_COMPUTERNAME", std::string(name));
  const Machine host = open(u"");
  ASSERT_TRUE(host.live());

  MEMORYSTATUSEX m;
  ASSERT_EQ(globalMemoryStatusEx(host, m), ERROR_SUCCESS);
  EXPECT_EQ(m.ullTotalPhys, kes::live::readMeminfo().total.value());
  EXPECT_LE(m.ullAvailPhys, m.ullTotalPhys);
  EXPECT_GE(m.ullTotalPageFile, m.ullTotalPhys);

  std::vector<std::u16string> counters, cpus, interfaces;
  ASSERT_EQ(enumObjectItems(host, u"Processor", counters, cpus), PDH_CSTATUS_VALID_DATA);
  EXPECT_EQ(cpus.size(), kes::live::readStat().cpus.size());
  ASSERT_EQ(enumObjectItems(host, u"Network Interface", counters, interfaces), PDH_CSTATUS_VALID_DATA);
  for (const auto& list : {cpus, interfaces}) {
    EXPECT_EQ(std::count(list.begin(), list.end(), u"_Total"), 0);
    EXPECT_EQ(std::count(list.begin(), list.end(), u"lo"), 0);
  }

  CounterQuery q;
  ASSERT_EQ(CounterQuery::open(host, q), PDH_CSTATUS_VALID_DATA);
  DWORD total = 0, first = 0, memory = 0, processes = 0, handles = 0, free = 0;
  ASSERT_EQ(q.addCounter(u"\\Processor(_Total)\\% Processor Time", total), PDH_CSTATUS_VALID_DATA);
  ASSERT_EQ(q.addCounter(u"\\Processor(" + cpus.at(0) + u")\\% Processor Time", first), PDH_CSTATUS_VALID_DATA);
  ASSERT_EQ(q.addCounter(u"\\Memory\\Available Bytes", memory), PDH_CSTATUS_VALID_DATA);
  ASSERT_EQ(q.addCounter(u"\\System\\Processes", processes), PDH_CSTATUS_VALID_DATA);
  ASSERT_EQ(q.addCounter(u"\\Process(_Total)\\Handle Count", handles), PDH_CSTATUS_VALID_DATA);
  ASSERT_EQ(q.addCounter(u"\\LogicalDisk(C:)\\% Free Space", free), PDH_CSTATUS_VALID_DATA);
  DWORD rx = static_cast<DWORD>(-1);
  if (!interfaces.empty()) {
    ASSERT_EQ(q.addCounter(u"\\Network Interface(" + interfaces[0] + u")\\Bytes Received/sec", rx), PDH_CSTATUS_VALID_DATA);
  }
  DWORD lo = 0;
  EXPECT_EQ(q.addCounter(u"\\Network Interface(lo)\\Bytes Received/sec", lo), PDH_CSTATUS_NO_INSTANCE);

  ASSERT_EQ(q.collect(), PDH_CSTATUS_VALID_DATA);
  CounterValue v;
  EXPECT_EQ(q.formattedValue(total, PDH_FMT_DOUBLE, v), PDH_INVALID_DATA);
  EXPECT_EQ(q.formattedValue(first, PDH_FMT_DOUBLE, v), PDH_INVALID_DATA);
  if (rx != static_cast<DWORD>(-1)) {
    EXPECT_EQ(q.formattedValue(rx, PDH_FMT_LONG, v), PDH_INVALID_DATA);
  }
  ASSERT_EQ(q.formattedValue(memory, PDH_FMT_LARGE, v), PDH_CSTATUS_VALID_DATA);
  EXPECT_GT(v.largeValue, 0);
  ASSERT_EQ(q.formattedValue(processes, PDH_FMT_LONG, v), PDH_CSTATUS_VALID_DATA);
  EXPECT_GT(v.longValue, 0);
  ASSERT_EQ(q.formattedValue(handles, PDH_FMT_LONG, v), PDH_CSTATUS_VALID_DATA);
  EXPECT_GT(v.longValue, 0);
  ASSERT_EQ(q.formattedValue(free, PDH_FMT_DOUBLE, v), PDH_CSTATUS_VALID_DATA);
  EXPECT_GE(v.doubleValue, 0.0);
  EXPECT_LE(v.doubleValue, 100.0);

  clock_->advanceMs(250);
  ASSERT_EQ(q.collect(), PDH_CSTATUS_VALID_DATA);
  for (const DWORD index : {total, first}) {
    ASSERT_EQ(q.formattedValue(index, PDH_FMT_DOUBLE, v), PDH_CSTATUS_VALID_DATA);
    EXPECT_GE(v.doubleValue, 0.0);
    EXPECT_LE(v.doubleValue, 100.0);
  }
  if (rx != static_cast<DWORD>(-1)) {
    ASSERT_EQ(q.formattedValue(rx, PDH_FMT_LONG, v), PDH_CSTATUS_VALID_DATA);
    EXPECT_GE(v.longValue, 0);
  }
}

}  // namespace
