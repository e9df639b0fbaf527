// The computer's child objects kept as data: where each attribute row of a hardware or system child class
// reads its value (reading and record key), the code texts some rows show (device states, service states,
// start types), and the child-object kinds of the computer with the source of their items, the item's
// record, the KesBase wrapper and the class made per item. The table text is built into the library; the
// "scope objects" start-up step parses it and checks every row against the descriptors by its row number
// and name. Read-only after start-up; any thread.
#pragma once

#include <QString>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/dataobject.h"
#include "scopeaction/model/member.h"
#include "scopeaction/objects/objectdef.h"

// How an attribute row reads its record.
enum SA_CHILD_READING : int {
  SCR_TEXT,          // the text
  SCR_NUMBER,        // 32-bit number
  SCR_UNUMBER64,     // unsigned 64-bit number
  SCR_BOOL,          // 32-bit number, non-zero is true
  SCR_FLOAT,         // 32-bit float
  SCR_TIME,          // seconds since 1970 as local time, 0 or less empty
  SCR_CODES,         // 32-bit number as the text of a code table
  SCR_FLAG,          // true when the number has a bit of the mask
  SCR_NOTEMPTY,      // true when the text is not empty
  SCR_EMPTY,         // always the empty text
  SCR_DECIMAL64,     // a text read as a 64-bit decimal number
  SCR_BOARDTYPE,     // an on-board device's type code as KesBase names it
  SCR_TIMEOFDAY,     // 64-bit seconds as "%H:%M" of a time span
  SCR_DRIVETYPE,     // the drive's kind, substitution and device type as one text
  SCR_USEDMB,        // capacity minus free space, 0 when the record gives more free space
  SCR_FREEPERCENT,   // free space of the capacity in percent, 0 without capacity
  SCR_USEDPERCENT,   // 100 minus the free percentage, 0 without capacity
  SCR_DHCPCHOICE,    // the DHCP key when DHCP is on, else the static key
  SCR_DHCPFALLBACK,  // the static key, or the DHCP key when DHCP is on and the static one is empty
  SCR_GETTER,        // a KesBase getter of the child, by name
  SCR_FIELD,         // a 32-bit field of the child, by name
};

struct SA_CHILD_ROW {
  int row = 0;
  std::u16string name;
  SA_CHILD_READING reading = SCR_TEXT;
  std::string key;       // the record's key; a getter's or field's name
  std::string otherKey;  // the DHCP key of the DHCP readings
  std::string codes;     // the code table of SCR_CODES
  std::uint32_t mask = 0;
};

struct SA_CHILD_KIND {
  int row = 0;
  std::u16string name;
  std::string source;  // an operator request, "localusers", "localgroups", "processes" or "root"
  std::string argument;  // "-", "user" (an empty user handle) or a number
  std::int64_t number = 0;  // the argument's number; 0 for "-" and "user"
  std::string item;
  std::string wrapper;  // "none" for none
  std::u16string className;
};

class SA_ChildTables {
 public:
  SA_ChildTables() = default;
  SA_ChildTables(const SA_ChildTables&) = delete;
  SA_ChildTables& operator=(const SA_ChildTables&) = delete;

  // Parses a table text (UTF-8) and checks it against the descriptors given. False and a message naming
  // the line when a row is malformed or does not match its descriptor.
  bool Parse(std::string_view text, const std::vector<SAO_ObjectDefTable::Entry>& descriptors, std::string* error);

  // The attribute rows a class reads, by row; null when the class has no table.
  const std::vector<SA_CHILD_ROW>* Rows(std::u16string_view className) const;
  // The text of a code; the table's text for others when it has no such code.
  QString CodeText(const std::string& table, std::int32_t code) const;
  const std::vector<SA_CHILD_KIND>& Kinds() const { return kinds_; }

 private:
  // Tells these tables, as last parsed, from any made or parsed later, wherever they lie.
  std::uint64_t serial_ = NextSerial();
  static std::uint64_t NextSerial();

  std::map<std::u16string, std::vector<SA_CHILD_ROW>, std::less<>> rows_;
  std::map<std::string, std::map<std::int64_t, QString>> codes_;  // INT64_MIN holds "other"
  std::vector<SA_CHILD_KIND> kinds_;
};

// The tables built at start-up; empty outside it.
const SA_ChildTables& SA_GetChildTables();
std::string_view SA_BuiltInChildTableText();
// Parses the built-in text against the start-up descriptors; throws std::runtime_error naming the row.
void SA_LoadChildTables();
void SA_UnloadChildTables();

// Stores what a record row reads into the member (every reading but the getters and fields).
void SA_StoreChildRow(const SA_CHILD_ROW& row, const CoreObjects::ODataObject& record, SAO_MEMBER* member);

// The drive-type text of a drive record; the free percentage of a capacity, 0 to 100; the "%H:%M" of a
// time span.
QString SA_DriveTypeText(std::int32_t type, bool substituted, std::int32_t deviceType);
std::uint32_t SA_FreePercent(std::uint64_t freeMB, std::uint64_t capacityMB);
QString SA_TimeOfDayText(std::int64_t seconds);
