// The system-wide figures that go with the process monitor: process, thread and handle totals, memory,
// and per-instance values of every processor, disk and network interface, sampled through the
// computer's performance counters. CSystemCounters wraps one counter query; SystemCounterSampler keeps
// the counters of one monitor between samples, with a 200 ms warm-up during which rate values read 0.
// Both belong to one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/perf/perf.h"
#include "platform/win32/types.h"

namespace kes::collectors {

enum SYSCOUNTER_FLAG : DWORD {
  kCounterTotals = 1,
  kCounterMemory = 2,
  kCounterCpu = 4,
  kCounterDiskFree = 16,
  kCounterDiskTime = 32,
  kCounterDiskRead = 64,
  kCounterDiskWrite = 128,
  kCounterNetBandwidth = 256,
  kCounterNetReceived = 512,
  kCounterNetSent = 1024,
};

// One formatted value: a double for the processor time, an integer otherwise.
struct CounterValue {
  bool isDouble = false;
  std::int32_t integer = 0;
  double real = 0;
};

struct INSTANCE_COUNTERS {
  std::u16string key;   // "Object_Instance"
  std::u16string name;  // the instance
  std::map<DWORD, CounterValue> values;  // by SYSCOUNTER_FLAG
};

struct SYSCOUNTER_VALUES {
  DWORD processes = 0, threads = 0, handles = 0;
  DWORD totalPhysKB = 0, availPhysKB = 0, commitLimitKB = 0, availCommitKB = 0;
  std::vector<INSTANCE_COUNTERS> processors, disks, networks;
};

class CSystemCounters {
 public:
  // Opens the query on a computer (closing an earlier one).
  PDH_STATUS Open(const machine::Machine& computer);
  void Close();
  // The counter's index, or -1 when it cannot be added. With translate, on a computer whose language is
  // not English, the names are first translated through the counter-name tables; when a name is missing
  // there, or the translated counter cannot be added, the English names are used.
  int AddCounter(std::u16string_view object, std::u16string_view counter, DWORD format,
                 std::u16string_view instance = {}, bool translate = false);
  // One INSTANCE_COUNTERS per instance of the object, with an empty map; translate as for AddCounter.
  PDH_STATUS EnumInstances(std::u16string_view object, std::vector<INSTANCE_COUNTERS>& out, bool translate = false);
  // The counter's path ("\Object(Instance)\Counter"); empty for an index that names no counter.
  std::u16string Path(int index) const;
  PDH_STATUS Collect();
  // 87 for an index that names no counter; the value only when the answer is 0, else 0.
  PDH_STATUS ReadLong(int index, std::int32_t& out) const;
  PDH_STATUS ReadDouble(int index, double& out) const;
  PDH_STATUS ReadLarge(int index, std::int64_t& out) const;

 private:
  PDH_STATUS Read(int index, perf::CounterValue& out) const;
  // The name in the system language; empty when there is none (or the language is English).
  std::u16string Translate(std::u16string_view english);
  machine::Machine computer_;
  perf::CounterQuery query_;
  bool open_ = false;
  struct Added {
    DWORD format;
    DWORD index;  // the query's
    std::u16string path;
  };
  std::vector<Added> counters_;
  bool tablesRead_ = false;
  std::vector<std::pair<DWORD, std::u16string>> english_, local_;
};

class SystemCounterSampler {
 public:
  explicit SystemCounterSampler(machine::Machine computer) : computer_(std::move(computer)) {}
  // One sample: 0x80070032 when the counters could not be set up; 0 otherwise (also when a collection
  // fails, leaving the values as they were).
  HRESULT SampleCounters();
  // The first call samples twice, 200 ms apart; the last sample's code.
  HRESULT GetCounters(SYSCOUNTER_VALUES& out);
  // Drops the counters; the next sample sets them up afresh.
  void Clear();
  const SYSCOUNTER_VALUES& Values() const { return values_; }
  // The counters set up by the last first sample; null before it or when they could not be.
  const CSystemCounters* Counters() const { return counters_.get(); }
  int CounterIndex(const std::u16string& key) const;

 private:
  void SetupCounters();
  machine::Machine computer_;
  std::unique_ptr<CSystemCounters> counters_;
  std::map<std::u16string, int> names_;
  SYSCOUNTER_VALUES values_;
  DWORD status_ = 0;
  std::uint64_t firstSampleMs_ = 0;
  bool started_ = false;
  bool warmUp_ = false;
  bool sampled_ = false;
};

}  // namespace kes::collectors
