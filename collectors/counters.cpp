#include "collectors/counters.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "collectors/hardware.h"
#include "platform/machine/clock.h"
#include "platform/text/utf.h"

namespace kes::collectors {
namespace {

constexpr HRESULT kUnavailable = static_cast<HRESULT>(0x80070032u);
constexpr DWORD kWarmUpMs = 200;
constexpr DWORD kNoMemoryCounter = 1627;  // the function failed during execution

// Without `removed`, "_Total" last and the rest by name.
void Order(std::vector<INSTANCE_COUNTERS>& list, std::u16string_view removed) {
  std::erase_if(list, [&](const INSTANCE_COUNTERS& i) { return text::equalsNoCase(i.name, removed); });
  std::stable_sort(list.begin(), list.end(), [](const INSTANCE_COUNTERS& a, const INSTANCE_COUNTERS& b) {
    const bool aTotal = a.name == u"_Total", bTotal = b.name == u"_Total";
    if (aTotal != bTotal) return bTotal;
    return a.name < b.name;
  });
}

}  // namespace

PDH_STATUS CSystemCounters::Open(const machine::Machine& computer) {
  Close();
  computer_ = computer;
  const PDH_STATUS status = perf::CounterQuery::open(computer, query_);
  open_ = status == PDH_CSTATUS_VALID_DATA;
  return status;
}

void CSystemCounters::Close() {
  counters_.clear();
  if (open_) query_.close();
  open_ = false;
}

std::u16string CSystemCounters::Translate(std::u16string_view english) {
  if (!tablesRead_) {
    tablesRead_ = true;
    const std::u16string code = perf::systemLanguageCode(computer_);
    if (code != u"009" && (perf::counterNameTable(computer_, u"009", english_) != 0 ||
                           perf::counterNameTable(computer_, code, local_) != 0)) {
      english_.clear();
      local_.clear();
    }
  }
  for (const auto& [index, name] : english_) {
    if (!text::equalsNoCase(name, english)) continue;
    for (const auto& [localIndex, localName] : local_)
      if (localIndex == index) return localName;
    return {};
  }
  return {};
}

std::u16string CSystemCounters::Path(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= counters_.size()) return {};
  return counters_[static_cast<std::size_t>(index)].path;
}

int CSystemCounters::AddCounter(std::u16string_view object, std::u16string_view counter, DWORD format,
                                std::u16string_view instance, bool translate) {
  if (translate) {
    const std::u16string localObject = Translate(object), localCounter = Translate(counter);
    if (!localObject.empty() && !localCounter.empty()) {
      const int index = AddCounter(localObject, localCounter, format, instance, false);
      if (index != -1) return index;
    }
  }
  if (!open_ || object.empty() || counter.empty()) return -1;
  std::u16string path = u"\\" + std::u16string(object);
  if (!instance.empty()) path += u"(" + std::u16string(instance) + u")";
  path += u"\\" + std::u16string(counter);
  DWORD index = 0;
  if (query_.addCounter(path, index) != PDH_CSTATUS_VALID_DATA) return -1;
  counters_.push_back({format, index, std::move(path)});
  return static_cast<int>(counters_.size() - 1);
}

PDH_STATUS CSystemCounters::EnumInstances(std::u16string_view object, std::vector<INSTANCE_COUNTERS>& out,
                                          bool translate) {
  out.clear();
  if (translate) {
    if (const std::u16string local = Translate(object); !local.empty()) {
      const PDH_STATUS status = EnumInstances(local, out, false);
      if (!out.empty()) return status;
    }
  }
  std::vector<std::u16string> counters, instances;
  const PDH_STATUS status = perf::enumObjectItems(computer_, object, counters, instances);
  if (status != PDH_CSTATUS_VALID_DATA) return status;
  for (const std::u16string& instance : instances)
    out.push_back({std::u16string(object) + u"_" + instance, instance, {}});
  return status;
}

PDH_STATUS CSystemCounters::Collect() { return open_ ? query_.collect() : PDH_INVALID_HANDLE; }

PDH_STATUS CSystemCounters::Read(int index, perf::CounterValue& out) const {
  if (index < 0 || static_cast<std::size_t>(index) >= counters_.size()) return ERROR_INVALID_PARAMETER;
  const Added& added = counters_[static_cast<std::size_t>(index)];
  const PDH_STATUS status = query_.formattedValue(added.index, added.format, out);
  return status != PDH_CSTATUS_VALID_DATA ? status : out.cStatus;
}

PDH_STATUS CSystemCounters::ReadLong(int index, std::int32_t& out) const {
  perf::CounterValue value;
  const PDH_STATUS status = Read(index, value);
  out = status == 0 ? value.longValue : 0;
  return status;
}

PDH_STATUS CSystemCounters::ReadDouble(int index, double& out) const {
  perf::CounterValue value;
  const PDH_STATUS status = Read(index, value);
  out = status == 0 ? value.doubleValue : 0;
  return status;
}

PDH_STATUS CSystemCounters::ReadLarge(int index, std::int64_t& out) const {
  perf::CounterValue value;
  const PDH_STATUS status = Read(index, value);
  out = status == 0 ? value.largeValue : 0;
  return status;
}

void SystemCounterSampler::SetupCounters() {
  counters_ = std::make_unique<CSystemCounters>();
  names_.clear();
  if (const PDH_STATUS status = counters_->Open(computer_)) {
    status_ = static_cast<DWORD>(status);
    counters_.reset();
    return;
  }
  counters_->EnumInstances(u"Network Interface", values_.networks, true);
  Order(values_.networks, u"MS TCP Loopback interface");
  counters_->EnumInstances(u"Processor", values_.processors, true);
  Order(values_.processors, u"_Total");
  std::u16string diskObject = u"LogicalDisk";
  counters_->EnumInstances(diskObject, values_.disks, true);
  Order(values_.disks, u"_Total");
  if (values_.disks.empty()) {
    diskObject = u"PhysicalDisk";
    counters_->EnumInstances(diskObject, values_.disks, true);
    Order(values_.disks, u"_Total");
  }
  names_[u"MemAvailBytes"] = counters_->AddCounter(u"Memory", u"Available Bytes", PDH_FMT_LARGE, {}, true);
  names_[u"MemCommittedBytes"] = counters_->AddCounter(u"Memory", u"Committed Bytes", PDH_FMT_LARGE, {}, true);
  names_[u"TotalProcesses"] = counters_->AddCounter(u"System", u"Processes", PDH_FMT_LONG, {}, true);
  names_[u"TotalThreads"] = counters_->AddCounter(u"System", u"Threads", PDH_FMT_LONG, {}, true);
  names_[u"TotalHandles"] = counters_->AddCounter(u"Process", u"Handle Count", PDH_FMT_LONG, u"_Total", true);
  if (names_[u"MemAvailBytes"] == -1) {
    status_ = kNoMemoryCounter;
    return;
  }
  for (const INSTANCE_COUNTERS& net : values_.networks) {
    names_[net.key + u"CURBAND"] = counters_->AddCounter(u"Network Interface", u"Current Bandwidth", PDH_FMT_LONG, net.name, true);
    names_[net.key + u"BYTEREC"] = counters_->AddCounter(u"Network Interface", u"Bytes Received/sec", PDH_FMT_LONG, net.name, true);
    names_[net.key + u"BYTESENT"] = counters_->AddCounter(u"Network Interface", u"Bytes Sent/sec", PDH_FMT_LONG, net.name, true);
  }
  for (const INSTANCE_COUNTERS& cpu : values_.processors)
    names_[cpu.key] = counters_->AddCounter(u"Processor", u"% Processor Time", PDH_FMT_DOUBLE, cpu.name, true);
  for (const INSTANCE_COUNTERS& disk : values_.disks) {
    names_[disk.key + u"DTime"] = counters_->AddCounter(diskObject, u"% Disk Time", PDH_FMT_LONG, disk.name, true);
    names_[disk.key + u"FreeSpace"] = counters_->AddCounter(diskObject, u"% Free Space", PDH_FMT_LONG, disk.name, true);
    names_[disk.key + u"ReadBytes"] = counters_->AddCounter(diskObject, u"Disk Read Bytes/sec", PDH_FMT_LONG, disk.name, true);
    names_[disk.key + u"WriteBytes"] = counters_->AddCounter(diskObject, u"Disk Write Bytes/sec", PDH_FMT_LONG, disk.name, true);
  }
}

HRESULT SystemCounterSampler::SampleCounters() {
  if (!started_) {
    MEMORYSTATUSEX memory;
    GetMemoryStatus(computer_, memory);
    values_ = SYSCOUNTER_VALUES();
    values_.totalPhysKB = static_cast<DWORD>(memory.ullTotalPhys >> 10);
    values_.commitLimitKB = static_cast<DWORD>(memory.ullTotalPageFile >> 10);
    status_ = 0;
    SetupCounters();
    firstSampleMs_ = machine::steadyNowMs();
    started_ = true;
    warmUp_ = true;
  }
  if (warmUp_) warmUp_ = machine::steadyNowMs() - firstSampleMs_ < kWarmUpMs;
  if (status_ != 0 || !counters_) return kUnavailable;
  if (counters_->Collect() != PDH_CSTATUS_VALID_DATA) return S_OK;
  auto index = [&](const std::u16string& key) {
    const auto found = names_.find(key);
    return found == names_.end() ? -1 : found->second;
  };
  std::int32_t number = 0;
  counters_->ReadLong(index(u"TotalProcesses"), number);
  values_.processes = static_cast<DWORD>(number);
  counters_->ReadLong(index(u"TotalThreads"), number);
  values_.threads = static_cast<DWORD>(number);
  counters_->ReadLong(index(u"TotalHandles"), number);
  values_.handles = static_cast<DWORD>(number);
  std::int64_t bytes = 0;
  values_.availPhysKB = counters_->ReadLarge(index(u"MemAvailBytes"), bytes) == 0
                            ? std::min<DWORD>(static_cast<DWORD>(bytes / 1024), values_.totalPhysKB)
                            : values_.totalPhysKB;
  values_.availCommitKB = counters_->ReadLarge(index(u"MemCommittedBytes"), bytes) == 0
                              ? values_.commitLimitKB - static_cast<DWORD>(bytes / 1024)
                              : values_.commitLimitKB;
  auto store = [&](INSTANCE_COUNTERS& instance, DWORD flag, const std::u16string& key, double scale, bool warm) {
    CounterValue value;
    if (flag == kCounterCpu) {
      value.isDouble = true;
      double real = 0;
      counters_->ReadDouble(index(key), real);
      value.real = warm && warmUp_ ? 0 : real * scale;
    } else {
      std::int32_t raw = 0;
      counters_->ReadLong(index(key), raw);
      value.integer = warm && warmUp_ ? 0 : static_cast<std::int32_t>(std::trunc(raw * scale));
    }
    instance.values[flag] = value;
  };
  for (INSTANCE_COUNTERS& cpu : values_.processors) store(cpu, kCounterCpu, cpu.key, 1, true);
  for (INSTANCE_COUNTERS& disk : values_.disks) {
    store(disk, kCounterDiskFree, disk.key + u"FreeSpace", 1, false);
    store(disk, kCounterDiskTime, disk.key + u"DTime", 1, false);
    store(disk, kCounterDiskRead, disk.key + u"ReadBytes", 1.0 / 1024, false);
    store(disk, kCounterDiskWrite, disk.key + u"WriteBytes", 1.0 / 1024, false);
  }
  for (INSTANCE_COUNTERS& net : values_.networks) {
    store(net, kCounterNetBandwidth, net.key + u"CURBAND", 1.0 / 8192, false);
    store(net, kCounterNetReceived, net.key + u"BYTEREC", 1.0 / 1024, true);
    store(net, kCounterNetSent, net.key + u"BYTESENT", 1.0 / 1024, true);
  }
  return S_OK;
}

HRESULT SystemCounterSampler::GetCounters(SYSCOUNTER_VALUES& out) {
  HRESULT hr = SampleCounters();
  if (!sampled_) {
    sampled_ = true;
    machine::currentClock()->sleepMs(kWarmUpMs);
    hr = SampleCounters();
  }
  out = values_;
  return hr;
}

int SystemCounterSampler::CounterIndex(const std::u16string& key) const {
  const auto found = names_.find(key);
  return found == names_.end() ? -1 : found->second;
}

void SystemCounterSampler::Clear() {
  counters_.reset();
  names_.clear();
  values_ = SYSCOUNTER_VALUES();
  status_ = 0;
  firstSampleMs_ = 0;
  started_ = false;
  warmUp_ = false;
  sampled_ = false;
}

}  // namespace kes::collectors
