#include "scopeaction/objects/childtables.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <climits>
#include <memory>
#include <stdexcept>

#include "core/textutil.h"
#include "core/timestamp.h"
#include "outside/kesbase/objects/computer.h"
#include "platform/text/qstring.h"
#include "platform/text/utf.h"
#include "scopeaction/objects/childobject.h"
#include "scopeaction/objects/rowtables.h"

namespace kes::embedded {
extern const std::string_view computerChildRows;
}

namespace {

struct Reading {
  std::string_view word;
  SA_CHILD_READING reading;
};

constexpr std::array<Reading, 19> kReadings = {{
    {"text", SCR_TEXT},           {"number", SCR_NUMBER},         {"u64", SCR_UNUMBER64},
    {"bool", SCR_BOOL},           {"float", SCR_FLOAT},           {"time", SCR_TIME},
    {"notempty", SCR_NOTEMPTY},   {"empty", SCR_EMPTY},           {"decimal64", SCR_DECIMAL64},
    {"boardtype", SCR_BOARDTYPE}, {"timeofday", SCR_TIMEOFDAY},   {"drivetype", SCR_DRIVETYPE},
    {"usedmb", SCR_USEDMB},       {"freepercent", SCR_FREEPERCENT}, {"usedpercent", SCR_USEDPERCENT},
    {"dhcpchoice", SCR_DHCPCHOICE}, {"dhcpfallback", SCR_DHCPFALLBACK}, {"getter", SCR_GETTER},
    {"field", SCR_FIELD},
}};

// What the process child answers through its getters and fields.
constexpr std::array<std::string_view, 10> kGetters = {
    "Name", "UserID", "BinaryPath", "CmdLineParams", "WindowsTitle", "ProductName", "ProductDescription",
    "ProductVersion", "ProductCompanyName", "CreationTime"};
constexpr std::array<std::string_view, 11> kFields = {
    "PID", "ParentPID", "SessionID", "BasePriority", "PageFaults", "CPUUsage", "WorkingSetKB", "IOWritesKB",
    "HandleCount", "UserObjects", "GDIObjects"};

constexpr std::array<std::string_view, 23> kSources = {
    "localusers", "localgroups", "processes", "root",
    "getComputer_Shares", "getComputer_Drives", "getComputer_PnPDevices", "getComputer_MOBOInformation",
    "getComputer_CPUs", "getComputer_VideoOuts", "getComputer_EnvVar_Sys", "getComputer_EnvVar_Usr",
    "getComputer_SoftwareProducts", "getComputer_wusGetHistory", "getComputer_wusGetUpdates",
    "getComputer_UserDriveMaps", "getComputer_Printers", "getComputer_NetworkConfig",
    "getComputer_WinStartupPrograms", "getComputer_Services", "getComputer_WinLoginEvents",
    "getComputer_RCEvents", "getComputer_LoggedInUsers"};

constexpr std::array<std::string_view, 17> kItems = {
    "none", "CKesUser", "CKesGroup", "CKesComputerProcess", "OMacShare", "OMacDrive", "OMacPnPDevice",
    "OMacBaseboardDevice", "OMacCPU", "OMacVideoOut", "OEnvVariable", "OSoftwareProduct", "OMacWUS_History",
    "OMacWUS_Update", "OPrinter", "OSysNetAdapter", "OWinStartupProgram"};
constexpr std::array<std::string_view, 4> kMoreItems = {"OMacService", "OWinLoginEvent", "ORCEvent",
                                                        "OUserObjectHandle"};

constexpr std::array<std::string_view, 10> kWrappers = {
    "none", "CKesComputerShare", "CKesComputerEnvVariable", "CKesComputerProgram", "CKesWusHistory",
    "CKesWusUpdate", "CKesComputerNetworkMap", "CKesComputerPrinter", "CKesComputerProcessStartup",
    "CKesComputerService"};
constexpr std::string_view kUserWrapper = "CKesUser";

template <std::size_t N>
bool In(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool Number(std::string_view text, std::int64_t* out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

const OBJECT_DEF* Find(const std::vector<SAO_ObjectDefTable::Entry>& descriptors, std::u16string_view name) {
  for (const SAO_ObjectDefTable::Entry& entry : descriptors)
    if (entry.className == name) return &entry.def;
  return nullptr;
}

std::u16string AttributeName(const OBJECT_DEF& def, int row) {
  const char16_t* name = row >= 0 && row < def.attributeCount ? def.attributes[row].name : nullptr;
  return name ? std::u16string(name) : std::u16string();
}

// The reading word and its parameter ("codes:devicestate", "flag:0x100").
bool ReadReading(const std::string& word, SA_CHILD_ROW* row) {
  const std::size_t colon = word.find(':');
  const std::string head = word.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string tail = word.substr(colon + 1);
    if (head == "codes" && !tail.empty()) {
      row->reading = SCR_CODES;
      row->codes = tail;
      return true;
    }
    if (head == "flag" && tail.starts_with("0x") && tail.size() > 2) {
      const auto r = std::from_chars(tail.data() + 2, tail.data() + tail.size(), row->mask, 16);
      row->reading = SCR_FLAG;
      return r.ec == std::errc() && r.ptr == tail.data() + tail.size() && row->mask != 0;
    }
    return false;
  }
  for (const Reading& reading : kReadings)
    if (reading.word == head) {
      row->reading = reading.reading;
      return true;
    }
  return false;
}

constexpr std::int64_t kOther = INT64_MIN;

std::unique_ptr<SA_ChildTables> gTables;

}  // namespace

bool SA_ChildTables::Parse(std::string_view text, const std::vector<SAO_ObjectDefTable::Entry>& descriptors,
                           std::string* error) {
  serial_ = NextSerial();
  rows_.clear();
  codes_.clear();
  kinds_.clear();
  std::vector<std::pair<std::u16string, std::u16string>> same;
  SA_RowLineReader reader(text);
  const auto fail = [&](const std::string& why) {
    if (error) *error = "child table line " + std::to_string(reader.LineNumber()) + ": " + why;
    rows_.clear();
    codes_.clear();
    kinds_.clear();
    return false;
  };
  const OBJECT_DEF* computer = Find(descriptors, u"SA_ComputerObject");
  std::vector<std::string> t;
  std::vector<bool> quoted;
  bool unterminated = false;
  while (reader.Next(&t, &quoted, &unterminated)) {
    std::int64_t number = 0;
    if (t[0] == "field") {
      SA_CHILD_ROW row;
      if (t.size() != 6 || !quoted[3] || !quoted[5] || !Number(t[2], &number) || number < 0 || number > INT_MAX)
        return fail("expected: field <class> <row> \"<name>\" <reading> \"<key>\"");
      row.row = static_cast<int>(number);
      row.name = kes::text::toUtf16(t[3]);
      row.key = t[5];
      if (!ReadReading(t[4], &row)) return fail("unknown reading " + t[4]);
      if (row.reading == SCR_DHCPCHOICE || row.reading == SCR_DHCPFALLBACK) {
        const std::size_t bar = row.key.find('|');
        if (bar == std::string::npos || bar == 0 || bar + 1 == row.key.size())
          return fail("a DHCP reading needs \"<static key>|<DHCP key>\"");
        row.otherKey = row.key.substr(bar + 1);
        row.key.resize(bar);
      }
      if (row.reading == SCR_GETTER && !In(kGetters, row.key)) return fail("no such getter " + row.key);
      if (row.reading == SCR_FIELD && !In(kFields, row.key)) return fail("no such field " + row.key);
      if (row.key.empty() != (row.reading == SCR_EMPTY)) return fail("a key is needed by every reading but empty");
      const std::u16string className = kes::text::toUtf16(t[1]);
      const OBJECT_DEF* def = Find(descriptors, className);
      if (!def) return fail("no descriptor of the class");
      std::vector<SA_CHILD_ROW>& rows = rows_[className];
      if (row.row != static_cast<int>(rows.size())) return fail("the rows of a class must follow in order");
      if (AttributeName(*def, row.row) != row.name) return fail("the row has another name: " + t[3]);
      rows.push_back(std::move(row));
    } else if (t[0] == "same") {
      if (t.size() != 3) return fail("expected: same <class> <class>");
      same.emplace_back(kes::text::toUtf16(t[1]), kes::text::toUtf16(t[2]));
    } else if (t[0] == "code") {
      if (t.size() != 4 || !quoted[3] || (t[2] != "other" && !Number(t[2], &number)))
        return fail("expected: code <table> <number>|other \"<text>\"");
      const std::int64_t code = t[2] == "other" ? kOther : number;
      if (!codes_[t[1]].emplace(code, QString::fromStdString(t[3])).second) return fail("code given twice");
    } else if (t[0] == "kind") {
      SA_CHILD_KIND kind;
      if (t.size() != 8 || !quoted[2] || !Number(t[1], &number))
        return fail("expected: kind <row> \"<name>\" <source> <argument> <item> <wrapper> <class>");
      kind.row = static_cast<int>(number);
      kind.name = kes::text::toUtf16(t[2]);
      kind.source = t[3];
      kind.argument = t[4];
      kind.item = t[5];
      kind.wrapper = t[6];
      kind.className = kes::text::toUtf16(t[7]);
      if (!computer) return fail("no descriptor of SA_ComputerObject");
      if (kind.row != static_cast<int>(kinds_.size())) return fail("kinds must follow in order");
      if (kind.row >= computer->childObjectCount || computer->childObjects[kind.row].name != kind.name)
        return fail("the kind has another name: " + t[2]);
      if (computer->childObjects[kind.row].className != kind.className) return fail("the kind has another class");
      if (!In(kSources, kind.source)) return fail("unknown source " + kind.source);
      if (kind.argument != "-" && kind.argument != "user" && !Number(kind.argument, &kind.number))
        return fail("unknown argument " + kind.argument);
      if (!In(kItems, kind.item) && !In(kMoreItems, kind.item)) return fail("unknown item " + kind.item);
      if (!In(kWrappers, kind.wrapper) && kind.wrapper != kUserWrapper) return fail("unknown wrapper " + kind.wrapper);
      kinds_.push_back(std::move(kind));
    } else {
      return fail("unknown record " + t[0]);
    }
  }
  if (unterminated) return fail("unterminated text");
  for (const auto& [className, rows] : rows_) {
    const OBJECT_DEF* def = Find(descriptors, className);
    if (static_cast<int>(rows.size()) != def->attributeCount)
      return fail("the rows do not cover every attribute of " + kes::text::toUtf8(className));
    for (const SA_CHILD_ROW& row : rows)
      if (row.reading == SCR_CODES && !codes_.contains(row.codes)) return fail("no code table " + row.codes);
  }
  for (const auto& [className, target] : same) {
    const OBJECT_DEF* def = Find(descriptors, className);
    const auto found = rows_.find(target);
    if (!def || found == rows_.end() || rows_.contains(className))
      return fail("same: " + kes::text::toUtf8(className) + " cannot read as " + kes::text::toUtf8(target));
    if (def->attributeCount > static_cast<int>(found->second.size()))
      return fail("same: " + kes::text::toUtf8(className) + " has more rows");
    for (int row = 0; row < def->attributeCount; ++row)
      if (AttributeName(*def, row) != found->second[row].name)
        return fail("same: " + kes::text::toUtf8(className) + " names a row otherwise");
  }
  for (const auto& [className, target] : same) rows_[className] = rows_[target];
  if (computer && !kinds_.empty() && static_cast<int>(kinds_.size()) != computer->childObjectCount)
    return fail("the kinds do not cover every child object of the computer");
  return true;
}

std::uint64_t SA_ChildTables::NextSerial() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

const std::vector<SA_CHILD_ROW>* SA_ChildTables::Rows(std::u16string_view className) const {
  // A node thread reads the rows of one class value after value: the class it asked for last is kept.
  struct Last {
    std::uint64_t serial = 0;
    std::u16string_view name;
    const std::vector<SA_CHILD_ROW>* rows = nullptr;
  };
  static thread_local Last last __attribute__((tls_model("initial-exec")));
  if (last.serial == serial_ && last.name == className) return last.rows;
  const auto found = rows_.find(className);
  if (found == rows_.end()) return nullptr;
  last = {serial_, found->first, &found->second};
  return &found->second;
}

QString SA_ChildTables::CodeText(const std::string& table, std::int32_t code) const {
  const auto found = codes_.find(table);
  if (found == codes_.end()) return {};
  auto text = found->second.find(code);
  if (text == found->second.end()) text = found->second.find(kOther);
  return text == found->second.end() ? QString() : text->second;
}

const SA_ChildTables& SA_GetChildTables() {
  static const SA_ChildTables empty;
  return gTables ? *gTables : empty;
}

std::string_view SA_BuiltInChildTableText() { return kes::embedded::computerChildRows; }

void SA_LoadChildTables() {
  auto tables = std::make_unique<SA_ChildTables>();
  std::string error;
  if (!tables->Parse(SA_BuiltInChildTableText(), SAO_ObjectDefs(), &error)) throw std::runtime_error(error);
  gTables = std::move(tables);
}

void SA_UnloadChildTables() { gTables.reset(); }

QString SA_DriveTypeText(std::int32_t type, bool substituted, std::int32_t deviceType) {
  QString text;
  switch (type) {
    case 1: text = QStringLiteral("Invalid Root Path"); break;
    case 2: text = QStringLiteral("Removable"); break;
    case 3: text = substituted ? QStringLiteral("Fixed (Substitution)") : QStringLiteral("Fixed"); break;
    case 4: text = QStringLiteral("Remote"); break;
    case 5: text = QStringLiteral("Optical Drive (CD or DVD)"); break;
    case 6: text = QStringLiteral("RAM Disk"); break;
    default: text = QStringLiteral("Unknown"); break;
  }
  switch (deviceType) {
    case 2: return QStringLiteral("CD Drive");
    case 6:
    case 54: return text + QStringLiteral(" (DFS)");
    case 31: return QStringLiteral("Tape Drive");
    case 36: return text + QStringLiteral(" (Virtual)");
    case 45: return text + QStringLiteral(" (Mass Storage)");
    case 51: return QStringLiteral("DVD Drive");
    default: return text;
  }
}

std::uint32_t SA_FreePercent(std::uint64_t freeMB, std::uint64_t capacityMB) {
  if (capacityMB == 0) return 0;
  // The target's record may give more free space than capacity: it is all free, not over 100 %.
  const double share = static_cast<double>(std::min(freeMB, capacityMB)) / static_cast<double>(capacityMB);
  return static_cast<std::uint32_t>(share * 100.0);
}

QString SA_TimeOfDayText(std::int64_t seconds) {
  return kes::text::toQString(FormatTimeSpan(seconds, u"%H:%M"));
}

void SA_StoreChildRow(const SA_CHILD_ROW& row, const CoreObjects::ODataObject& record, SAO_MEMBER* member) {
  const auto text = [member](const QString& value) {
    member->SetValue(reinterpret_cast<const char16_t*>(value.utf16()));
  };
  const auto u64 = [member](std::uint64_t value) {
    member->SetValue(CoreObjects::FormatWString(u"%llu", static_cast<unsigned long long>(value)).c_str());
  };
  const char* key = row.key.c_str();
  switch (row.reading) {
    case SCR_TEXT:
      SA_ChildRead::Store({SFK_TEXT, key}, record, member);
      break;
    case SCR_NUMBER:
      SA_ChildRead::Store({SFK_NUMBER, key}, record, member);
      break;
    case SCR_UNUMBER64:
      SA_ChildRead::Store({SFK_UNUMBER64, key}, record, member);
      break;
    case SCR_BOOL:
      SA_ChildRead::Store({SFK_BOOL, key}, record, member);
      break;
    case SCR_FLOAT:
      SA_ChildRead::Store({SFK_FLOAT, key}, record, member);
      break;
    case SCR_TIME:
      SA_ChildRead::Store({SFK_TIME, key}, record, member);
      break;
    case SCR_CODES:
      text(SA_GetChildTables().CodeText(row.codes, SA_ChildRead::Number(record, key)));
      break;
    case SCR_FLAG:
      member->SetValue((static_cast<std::uint32_t>(SA_ChildRead::Number(record, key)) & row.mask) != 0 ? 1 : 0);
      break;
    case SCR_NOTEMPTY:
      member->SetValue(SA_ChildRead::Text(record, key).isEmpty() ? 0 : 1);
      break;
    case SCR_EMPTY:
      member->SetValue(u"");
      break;
    case SCR_DECIMAL64:
      // Leading blanks and a sign, then digits up to the first other character; 0 without digits.
      u64(static_cast<std::uint64_t>(std::strtoll(SA_ChildRead::Text(record, key).toStdString().c_str(), nullptr, 10)));
      break;
    case SCR_BOARDTYPE:
      text(CKesComputer::boarddev_GetTypeString(SA_ChildRead::Number(record, key)));
      break;
    case SCR_TIMEOFDAY:
      text(SA_TimeOfDayText(SA_ChildRead::Number64(record, key)));
      break;
    case SCR_DRIVETYPE:
      text(SA_DriveTypeText(SA_ChildRead::Number(record, key), SA_ChildRead::Flag(record, "IsSubst"),
                            SA_ChildRead::Number(record, "dtTypeEx")));
      break;
    case SCR_USEDMB: {
      const auto capacity = static_cast<std::uint64_t>(SA_ChildRead::Number64(record, key));
      u64(capacity - std::min(static_cast<std::uint64_t>(SA_ChildRead::Number64(record, "lFreeCapMB")), capacity));
      break;
    }
    case SCR_FREEPERCENT:
    case SCR_USEDPERCENT: {
      const auto capacity = static_cast<std::uint64_t>(SA_ChildRead::Number64(record, key));
      const std::uint32_t free =
          SA_FreePercent(static_cast<std::uint64_t>(SA_ChildRead::Number64(record, "lFreeCapMB")), capacity);
      const long used = capacity == 0 ? 0 : 100 - static_cast<long>(free);
      member->SetValue(row.reading == SCR_FREEPERCENT ? static_cast<long>(free) : used);
      break;
    }
    case SCR_DHCPCHOICE:
      text(SA_ChildRead::Text(record, SA_ChildRead::Flag(record, "IsDHCPOn") ? row.otherKey.c_str() : key));
      break;
    case SCR_DHCPFALLBACK: {
      const QString own = SA_ChildRead::Text(record, key);
      text(own.isEmpty() && SA_ChildRead::Flag(record, "IsDHCPOn") ? SA_ChildRead::Text(record, row.otherKey.c_str())
                                                                   : own);
      break;
    }
    case SCR_GETTER:
    case SCR_FIELD:
      break;
  }
}
