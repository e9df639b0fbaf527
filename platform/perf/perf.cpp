#include "platform/perf/perf.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/live/host.h"
#include "platform/machine/clock.h"
#include "platform/machine/facilities.h"
#include "platform/machine/opening.h"
#include "platform/registry/registry.h"
#include "platform/text/utf.h"
#include "platform/volumes/volumes.h"

namespace kes::embedded {
extern const std::string_view performanceSeed;
}

namespace kes::perf {
namespace {

using machine::Column;
using machine::ColumnType;
using machine::Statement;
using machine::Table;
using machine::Transaction;

constexpr Column kMemoryColumns[] = {
    {"totalPhys", ColumnType::Integer, false, false, "0"},
    {"availPhys", ColumnType::Integer, false, false, "0"},
    {"totalPageFile", ColumnType::Integer, false, false, "0"},
    {"availPageFile", ColumnType::Integer, false, false, "0"},
    // 128 TB, the user space of a 64-bit process
    {"totalVirtual", ColumnType::Integer, false, false, "140737488224256"},
    {"availVirtual", ColumnType::Integer, false, false, "140737400000000"},
};

// value: the counter's value as decimal text; a rate counter's value is its rate.
constexpr Column kCounterColumns[] = {
    {"object", ColumnType::Text, true, true},
    {"instance", ColumnType::Text, true, true},
    {"counter", ColumnType::Text, true, true},
    {"value", ColumnType::Text},
    {"seq", ColumnType::Order},  // instances are listed in the order they were written
};

constexpr Table kTables[] = {{"memory", kMemoryColumns}, {"counter_value", kCounterColumns, true}};

DWORD upgradePerformance(Transaction& tx, int storedVersion) {
  if (storedVersion != 1) return ERROR_REVISION_MISMATCH;
  if (!tx.inFile("counter_value")) return ERROR_SUCCESS;
  if (const DWORD e = tx.exec("ALTER TABLE counter_value ADD COLUMN seq INTEGER")) return e;
  return tx.exec("UPDATE counter_value SET seq = rowid");
}

constexpr machine::Facility kFacility{"performance", 2, kTables, {}, nullptr, upgradePerformance};

struct CounterDef {
  std::u16string_view object;
  std::u16string_view name;
  bool rate;
  bool perInstance;
};

// The objects and counters the system reads; a rate counter is a change per second (or, for processor
// time, a share of the ticks) between two samples.
constexpr CounterDef kCounters[] = {
    {u"Memory", u"Available Bytes", false, false},
    {u"Memory", u"Committed Bytes", false, false},
    {u"System", u"Processes", false, false},
    {u"System", u"Threads", false, false},
    {u"Process", u"Handle Count", false, true},
    {u"Processor", u"% Processor Time", true, true},
    {u"LogicalDisk", u"% Free Space", false, true},
    {u"LogicalDisk", u"% Disk Time", true, true},
    {u"LogicalDisk", u"Disk Read Bytes/sec", true, true},
    {u"LogicalDisk", u"Disk Write Bytes/sec", true, true},
    {u"PhysicalDisk", u"% Disk Time", true, true},
    {u"PhysicalDisk", u"Disk Read Bytes/sec", true, true},
    {u"PhysicalDisk", u"Disk Write Bytes/sec", true, true},
    {u"Network Interface", u"Current Bandwidth", false, true},
    {u"Network Interface", u"Bytes Received/sec", true, true},
    {u"Network Interface", u"Bytes Sent/sec", true, true},
};

// The English names with the indices of their name table.
constexpr std::pair<DWORD, std::u16string_view> kEnglishNames[] = {
    {2, u"System"},
    {4, u"Memory"},
    {6, u"% Processor Time"},
    {24, u"Available Bytes"},
    {26, u"Committed Bytes"},
    {200, u"% Disk Time"},
    {220, u"Disk Read Bytes/sec"},
    {222, u"Disk Write Bytes/sec"},
    {230, u"Process"},
    {234, u"PhysicalDisk"},
    {236, u"LogicalDisk"},
    {238, u"Processor"},
    {248, u"Processes"},
    {250, u"Threads"},
    {264, u"Bytes Received/sec"},
    {408, u"% Free Space"},
    {506, u"Bytes Sent/sec"},
    {510, u"Network Interface"},
    {520, u"Current Bandwidth"},
    {952, u"Handle Count"},
};

constexpr char16_t kEnglish[] = u"009";
constexpr char16_t kLanguageKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language";
constexpr char16_t kPerflibKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib\\";

constexpr std::u16string_view kTotal = u"_Total";
constexpr double kSectorBytes = 512;

const CounterDef* findCounter(std::u16string_view object, std::u16string_view name) {
  for (const auto& c : kCounters)
    if (text::equalsNoCase(c.object, object) && text::equalsNoCase(c.name, name)) return &c;
  return nullptr;
}

const CounterDef* findObject(std::u16string_view object) {
  for (const auto& c : kCounters)
    if (text::equalsNoCase(c.object, object)) return &c;
  return nullptr;
}

// A name of the system language's table in English; the name itself when it is not found there.
std::u16string englishName(const machine::Machine& m, std::u16string_view name) {
  const std::u16string code = systemLanguageCode(m);
  if (code == kEnglish) return std::u16string(name);
  std::vector<std::pair<DWORD, std::u16string>> local;
  if (counterNameTable(m, code, local) != ERROR_SUCCESS) return std::u16string(name);
  for (const auto& [index, localName] : local) {
    if (!text::equalsNoCase(localName, name)) continue;
    for (const auto& [englishIndex, english] : kEnglishNames)
      if (englishIndex == index) return std::u16string(english);
  }
  return std::u16string(name);
}

bool isLoopback(std::u16string_view name) { return text::toLower(name).find(u"loopback") != std::u16string::npos; }

bool hiddenInstance(std::u16string_view name) { return text::equalsNoCase(name, kTotal) || isLoopback(name); }

// Whole disks of /proc/diskstats, not loop or RAM devices.
std::vector<live::DiskStats> wholeDisks() {
  std::vector<live::DiskStats> out;
  std::error_code ec;
  for (auto& d : live::readDiskstats()) {
    if (d.name.starts_with("loop") || d.name.starts_with("ram") || d.name.starts_with("zram")) continue;
    if (!std::filesystem::exists(std::filesystem::path("/sys/block") / d.name, ec)) continue;
    out.push_back(std::move(d));
  }
  return out;
}

std::u16string physicalDiskName(std::size_t index, const std::string& name) {
  return text::toUtf16(std::to_string(index) + " " + name);
}

DWORD readMemoryRow(Transaction& tx, MEMORYSTATUSEX& out) {
  Statement q = tx.prepare(
      "SELECT totalPhys, availPhys, totalPageFile, availPageFile, totalVirtual, availVirtual FROM memory LIMIT 1");
  if (!q.next()) return q.error() ? q.error() : ERROR_FILE_CORRUPT;
  out.ullTotalPhys = static_cast<ULONGLONG>(q.integer(0));
  out.ullAvailPhys = static_cast<ULONGLONG>(q.integer(1));
  out.ullTotalPageFile = static_cast<ULONGLONG>(q.integer(2));
  out.ullAvailPageFile = static_cast<ULONGLONG>(q.integer(3));
  out.ullTotalVirtual = static_cast<ULONGLONG>(q.integer(4));
  out.ullAvailVirtual = static_cast<ULONGLONG>(q.integer(5));
  return q.run();
}

void liveMemory(MEMORYSTATUSEX& out) {
  const live::MemInfo m = live::readMeminfo();
  out.ullTotalPhys = m.total.value_or(0);
  out.ullAvailPhys = std::min(m.available.value_or(m.free.value_or(0)), out.ullTotalPhys);
  // The commit limit is memory and swap together, as Windows counts memory and page file.
  out.ullTotalPageFile = out.ullTotalPhys + m.swapTotal.value_or(0);
  const ULONGLONG committed = std::min(m.committed.value_or(0), out.ullTotalPageFile);
  out.ullAvailPageFile = out.ullTotalPageFile - committed;
  out.ullTotalVirtual = 140737488224256ULL;
  ULONGLONG used = 0;
  if (const auto statm = live::readText("/proc/self/statm")) {
    const std::string size = statm->substr(0, statm->find(' '));
    if (const auto pages = live::parseUnsigned(size)) used = *pages * 4096;
  }
  out.ullAvailVirtual = out.ullTotalVirtual - std::min(used, out.ullTotalVirtual);
}

void finishMemory(MEMORYSTATUSEX& out) {
  out.dwLength = sizeof out;
  out.ullAvailExtendedVirtual = 0;
  out.dwMemoryLoad =
      out.ullTotalPhys ? static_cast<DWORD>((out.ullTotalPhys - out.ullAvailPhys) * 100 / out.ullTotalPhys) : 0;
}

// The fixed volumes, as LogicalDisk names them ("C:"); substituted drives are no disks.
std::vector<volumes::Volume> fixedVolumes(const machine::Machine& m) {
  std::vector<volumes::Volume> all, out;
  volumes::Volumes(m).list(all);
  for (auto& v : all)
    if (v.type == DRIVE_FIXED && v.subst.empty()) out.push_back(std::move(v));
  return out;
}

// Every instance of an object the computer has, hidden ones ("_Total", loopback) included.
DWORD instancesOf(const machine::Machine& m, std::u16string_view object, std::vector<std::u16string>& out) {
  out.clear();
  if (text::equalsNoCase(object, u"LogicalDisk")) {
    for (const auto& v : fixedVolumes(m)) out.push_back(std::u16string(1, v.letter) + u":");
    return ERROR_SUCCESS;
  }
  if (m.live()) {
    if (text::equalsNoCase(object, u"Processor")) {
      for (const auto& cpu : live::readStat().cpus) out.push_back(text::toUtf16(cpu.name.substr(3)));
      out.emplace_back(kTotal);
    } else if (text::equalsNoCase(object, u"Process")) {
      out.emplace_back(kTotal);
    } else if (text::equalsNoCase(object, u"PhysicalDisk")) {
      const auto disks = wholeDisks();
      for (std::size_t i = 0; i < disks.size(); ++i) out.push_back(physicalDiskName(i, disks[i].name));
    } else if (text::equalsNoCase(object, u"Network Interface")) {
      for (const auto& i : live::readInterfaces())
        if (!i.loopback) out.push_back(text::toUtf16(i.name));
    }
    return ERROR_SUCCESS;
  }
  return m.read(performanceFacility(), "EnumObjectItems", object, [&](Transaction& tx) -> DWORD {
    Statement q =
        tx.prepare("SELECT DISTINCT instance FROM counter_value WHERE object = ? AND instance <> '' ORDER BY seq");
    q.bind(1, object);
    while (q.next()) out.push_back(q.text(0));
    return q.error();
  });
}

// One sample of a counter on the Linux host.
DWORD liveSample(const machine::Machine& m, const CounterDef& def, std::u16string_view instance, double& value,
                 double& base, bool& present) {
  present = true;
  base = 0;
  auto set = [&](std::optional<std::uint64_t> v) {
    present = v.has_value();
    value = static_cast<double>(v.value_or(0));
  };
  const std::u16string_view name = def.name;
  if (def.object == u"Memory") {
    const live::MemInfo mem = live::readMeminfo();
    set(name == u"Available Bytes" ? (mem.available ? mem.available : mem.free) : mem.committed);
  } else if (def.object == u"System") {
    set(name == u"Processes" ? live::countProcesses() : live::countThreads());
  } else if (def.object == u"Process") {
    const auto nr = live::readFileNr();
    set(nr ? std::optional<std::uint64_t>(nr->allocated) : std::nullopt);
  } else if (def.object == u"Processor") {
    const live::ProcStat stat = live::readStat();
    std::optional<live::CpuTimes> cpu = stat.all;
    if (!text::equalsNoCase(instance, kTotal)) {
      cpu.reset();
      for (const auto& c : stat.cpus)
        if (text::toUtf16(c.name.substr(3)) == instance) cpu = c;
    }
    present = cpu.has_value();
    value = cpu ? static_cast<double>(cpu->busy()) : 0;
    base = cpu ? static_cast<double>(cpu->total()) : 0;
  } else if (def.object == u"Network Interface") {
    present = false;
    for (const auto& i : live::readInterfaces()) {
      if (text::toUtf16(i.name) != instance) continue;
      if (name == u"Current Bandwidth") set(i.speedMbps ? std::optional<std::uint64_t>(*i.speedMbps * 1000000) : std::nullopt);
      else set(name == u"Bytes Received/sec" ? i.rxBytes : i.txBytes);
    }
  } else {
    // LogicalDisk and PhysicalDisk rates from the block device's statistics.
    std::optional<live::DiskStats> disk;
    if (def.object == u"LogicalDisk") {
      if (instance.size() == 2) {
        const std::filesystem::path folder =
            m.folder() / (std::string("drive_") + static_cast<char>(text::toLower(instance.substr(0, 1))[0]));
        if (const auto device = live::blockDeviceOf(folder))
          for (auto& d : live::readDiskstats())
            if (d.name == *device) disk = d;
      }
    } else {
      const auto disks = wholeDisks();
      for (std::size_t i = 0; i < disks.size(); ++i)
        if (physicalDiskName(i, disks[i].name) == instance) disk = disks[i];
    }
    present = disk.has_value();
    if (!disk) return ERROR_SUCCESS;
    if (name == u"% Disk Time") value = static_cast<double>(disk->msDoingIo);
    else if (name == u"Disk Read Bytes/sec") value = static_cast<double>(disk->sectorsRead) * kSectorBytes;
    else value = static_cast<double>(disk->sectorsWritten) * kSectorBytes;
  }
  return ERROR_SUCCESS;
}

bool parseDecimal(std::u16string_view s, double& out) {
  const std::string t = text::toUtf8(s);
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return !t.empty() && ec == std::errc() && end == t.data() + t.size() && std::isfinite(out);
}

}  // namespace

const machine::Facility& performanceFacility() { return machine::seededFacility<kFacility, embedded::performanceSeed>(); }
[[maybe_unused]] const bool performanceFacilityRegistered = machine::registerFacility(performanceFacility);

DWORD globalMemoryStatusEx(const machine::Machine& machine, MEMORYSTATUSEX& out) {
  out = MEMORYSTATUSEX{};
  if (!machine) return ERROR_INVALID_HANDLE;
  DWORD err = machine.read(performanceFacility(), "GlobalMemoryStatusEx", {}, [&](Transaction& tx) -> DWORD {
    if (machine.live()) {
      liveMemory(out);
      return ERROR_SUCCESS;
    }
    return readMemoryRow(tx, out);
  });
  finishMemory(out);
  return err;
}

std::u16string systemLanguageCode(const machine::Machine& machine) {
  WORD lang = 0x0409;
  registry::Registry hive;
  registry::Key key;
  if (machine && machine.registry(hive) == 0 &&
      hive.openKey(registry::Hive::LocalMachine, kLanguageKey, KEY_READ, key) == 0) {
    const std::string value = text::toUtf8(key.readString(u"Default"));
    unsigned parsed = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed, 16);
    if (!value.empty() && ec == std::errc() && end == value.data() + value.size() && parsed <= 0xFFFF)
      lang = static_cast<WORD>(parsed);
  }
  char16_t code[4] = {};
  const unsigned primary = lang & 0x3FFu;
  for (int i = 2; i >= 0; --i) code[2 - i] = u"0123456789abcdef"[(primary >> (4 * i)) & 0xF];
  return std::u16string(code, 3);
}

DWORD counterNameTable(const machine::Machine& machine, std::u16string_view languageCode,
                       std::vector<std::pair<DWORD, std::u16string>>& out) {
  out.clear();
  if (languageCode == kEnglish) {
    for (const auto& [index, name] : kEnglishNames) out.emplace_back(index, name);
    return ERROR_SUCCESS;
  }
  registry::Registry hive;
  registry::Key key;
  if (const DWORD err = machine.registry(hive)) return err;
  if (const DWORD err = hive.openKey(registry::Hive::LocalMachine, kPerflibKey + std::u16string(languageCode),
                                     KEY_READ, key))
    return err;
  std::vector<std::u16string> texts;
  if (const DWORD err = key.getMultiString(u"Counter", texts)) return err;
  for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
    const std::string index = text::toUtf8(texts[i]);
    DWORD value = 0;
    const auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), value);
    if (index.empty() || ec != std::errc() || end != index.data() + index.size()) return out.clear(), ERROR_FILE_CORRUPT;
    out.emplace_back(value, texts[i + 1]);
  }
  return ERROR_SUCCESS;
}

PDH_STATUS enumObjectItems(const machine::Machine& machine, std::u16string_view objectName,
                           std::vector<std::u16string>& counters, std::vector<std::u16string>& instances) {
  counters.clear();
  instances.clear();
  if (!machine) return PDH_INVALID_HANDLE;
  std::u16string english;
  if (!findObject(objectName)) english = englishName(machine, objectName);
  const std::u16string_view object = english.empty() ? objectName : english;
  if (!findObject(object)) return PDH_CSTATUS_NO_OBJECT;
  for (const auto& c : kCounters)
    if (text::equalsNoCase(c.object, object)) counters.emplace_back(c.name);
  std::vector<std::u16string> all;
  if (const DWORD err = instancesOf(machine, object, all)) return static_cast<PDH_STATUS>(err);
  for (auto& i : all)
    if (!hiddenInstance(i)) instances.push_back(std::move(i));
  return PDH_CSTATUS_VALID_DATA;
}

PDH_STATUS CounterQuery::open(const machine::Machine& machine, CounterQuery& out) {
  out = CounterQuery{};
  if (!machine) return PDH_INVALID_HANDLE;
  // Samples are taken inside a transaction; what they read is made ready first.
  for (const machine::Facility* f : {&performanceFacility(), &volumes::volumeFacility()})
    if (const DWORD err = machine.prepare(*f)) return static_cast<PDH_STATUS>(err);
  out.machine_ = machine;
  return PDH_CSTATUS_VALID_DATA;
}

void CounterQuery::close() { counters_.clear(); }

PDH_STATUS CounterQuery::addCounter(std::u16string_view path, DWORD& index) {
  index = static_cast<DWORD>(-1);
  if (!machine_) return PDH_INVALID_HANDLE;
  // \Object(Instance)\Counter or \Object\Counter; an instance may hold parentheses of its own.
  if (path.size() < 4 || path[0] != u'\\' || path[1] == u'\\') return PDH_CSTATUS_BAD_COUNTERNAME;
  const std::size_t last = path.rfind(u'\\');
  if (last == 0 || last + 1 >= path.size()) return PDH_CSTATUS_BAD_COUNTERNAME;
  std::u16string_view objectPart = path.substr(1, last - 1);
  const std::u16string_view counterName = path.substr(last + 1);
  std::u16string_view instance;
  if (const std::size_t open = objectPart.find(u'('); open != std::u16string_view::npos) {
    if (objectPart.back() != u')' || open == 0) return PDH_CSTATUS_BAD_COUNTERNAME;
    instance = objectPart.substr(open + 1, objectPart.size() - open - 2);
    objectPart = objectPart.substr(0, open);
    if (instance.empty()) return PDH_CSTATUS_BAD_COUNTERNAME;
  }
  if (objectPart.empty() || objectPart.find(u'\\') != std::u16string_view::npos) return PDH_CSTATUS_BAD_COUNTERNAME;
  std::u16string englishObject, englishCounter;
  if (!findObject(objectPart)) {
    englishObject = englishName(machine_, objectPart);
    objectPart = englishObject;
  }
  if (!findObject(objectPart)) return PDH_CSTATUS_NO_OBJECT;
  const CounterDef* def = findCounter(objectPart, counterName);
  if (!def) def = findCounter(objectPart, englishCounter = englishName(machine_, counterName));
  if (!def) return PDH_CSTATUS_NO_COUNTER;
  std::u16string instanceName(instance);
  if (def->perInstance) {
    std::vector<std::u16string> all;
    if (const DWORD err = instancesOf(machine_, def->object, all)) return static_cast<PDH_STATUS>(err);
    const auto it = std::find_if(all.begin(), all.end(), [&](const auto& i) { return text::equalsNoCase(i, instance); });
    if (it == all.end()) return PDH_CSTATUS_NO_INSTANCE;
    instanceName = *it;
  } else if (!instance.empty()) {
    return PDH_CSTATUS_NO_INSTANCE;
  }
  Counter c;
  c.object = def->object;
  c.instance = std::move(instanceName);
  c.name = def->name;
  c.rate = def->rate;
  counters_.push_back(std::move(c));
  index = static_cast<DWORD>(counters_.size() - 1);
  return PDH_CSTATUS_VALID_DATA;
}

PDH_STATUS CounterQuery::collect() {
  if (!machine_) return PDH_INVALID_HANDLE;
  const ULONGLONG now = machine::steadyNowMs();
  std::vector<volumes::Volume> fixed;
  bool haveVolumes = false;
  const DWORD err = machine_.read(performanceFacility(), "CollectQueryData", {}, [&](Transaction& tx) -> DWORD {
    MEMORYSTATUSEX memory{};
    bool haveMemory = false;
    for (Counter& c : counters_) {
      const CounterDef& def = *findCounter(c.object, c.name);
      Sample s;
      s.timeMs = now;
      if (c.object == u"LogicalDisk" && c.name == u"% Free Space") {
        if (!haveVolumes) fixed = fixedVolumes(machine_);
        haveVolumes = true;
        for (const auto& v : fixed)
          if (text::equalsNoCase(std::u16string(1, v.letter) + u":", c.instance) && v.totalBytes) {
            s.present = true;
            s.value = 100.0 * static_cast<double>(v.freeBytes) / static_cast<double>(v.totalBytes);
          }
      } else if (machine_.live()) {
        if (const DWORD e = liveSample(machine_, def, c.instance, s.value, s.base, s.present)) return e;
      } else if (c.object == u"Memory") {
        if (!haveMemory)
          if (const DWORD e = readMemoryRow(tx, memory)) return e;
        haveMemory = true;
        s.present = true;
        s.value = c.name == u"Available Bytes" ? static_cast<double>(memory.ullAvailPhys)
                                               : static_cast<double>(memory.ullTotalPageFile - memory.ullAvailPageFile);
      } else {
        Statement q = tx.prepare("SELECT value FROM counter_value WHERE object = ? AND instance = ? AND counter = ?");
        q.bind(1, c.object).bind(2, c.instance).bind(3, c.name);
        if (q.next() && !q.isNull(0)) s.present = parseDecimal(q.text(0), s.value);
        if (const DWORD e = q.run()) return e;
        s.base = -1;  // a fixture gives the rate itself
      }
      c.previous = c.current;
      c.current = s;
      ++c.samples;
    }
    return ERROR_SUCCESS;
  });
  return static_cast<PDH_STATUS>(err);
}

PDH_STATUS CounterQuery::formattedValue(DWORD index, DWORD format, CounterValue& out) const {
  out = CounterValue{};
  if (index >= counters_.size()) return PDH_INVALID_HANDLE;
  const int kinds = ((format & PDH_FMT_LONG) != 0) + ((format & PDH_FMT_DOUBLE) != 0) + ((format & PDH_FMT_LARGE) != 0);
  if (kinds != 1) return PDH_INVALID_ARGUMENT;
  const Counter& c = counters_[index];
  if (c.samples == 0 || (c.rate && c.samples < 2)) return PDH_INVALID_DATA;
  if (!c.current.present || (c.rate && c.current.base >= 0 && !c.previous.present)) {
    out.cStatus = PDH_CSTATUS_INVALID_DATA;
    return PDH_NO_DATA;
  }
  double v = c.current.value;
  if (c.rate && c.current.base >= 0) {
    const double delta = c.current.value - c.previous.value;
    if (c.name == u"% Processor Time") {
      const double ticks = c.current.base - c.previous.base;
      v = ticks > 0 ? std::clamp(100.0 * delta / ticks, 0.0, 100.0) : 0;
    } else {
      const double seconds = static_cast<double>(c.current.timeMs - c.previous.timeMs) / 1000.0;
      v = seconds > 0 ? std::max(delta, 0.0) / seconds : 0;
      if (c.name == u"% Disk Time") v = std::min(v / 10.0, 100.0);  // milliseconds busy per second, as a share
    }
  }
  out.cStatus = PDH_CSTATUS_VALID_DATA;
  out.doubleValue = v;
  out.longValue = static_cast<LONG>(std::clamp(v, static_cast<double>(std::numeric_limits<LONG>::min()),
                                               static_cast<double>(std::numeric_limits<LONG>::max())));
  out.largeValue = static_cast<LONGLONG>(std::clamp(v, -9.2e18, 9.2e18));
  return PDH_CSTATUS_VALID_DATA;
}

}  // namespace kes::perf
