// The scope-object descriptors: one static OBJECT_DEF per scope-object class, naming the object kind and
// pointing at its tables of attribute sets, attributes, methods (with their parameters) and child-object
// kinds. They are read from the descriptor table built into the library by the "descriptors" start-up
// step and stay unchanged until shutdown; any thread may read them in between.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/startup.h"
#include "scopeaction/model/types.h"

struct OBJECT_ATTRIBUTE_SET_DEF {
  const char16_t* name;
  const char16_t* description;
};

struct OBJECT_ATTRIBUTE_DEF {
  const char16_t* name;
  const char16_t* parentSet;  // "" for none
  SAO_DATATYPE type;
  SAO_DATASUBTYPE subType;
  std::int32_t readable;
  std::int32_t settable;
  std::int32_t filterA;
  std::int32_t filterB;
  std::int32_t filterC;
  const char16_t* description;
};

struct OBJECT_METHOD_ARG_DEF {
  const char16_t* name;
  SAO_DATATYPE type;
  SAO_DATASUBTYPE subType;
  std::int32_t isArray;
  std::int32_t uiDisplay;
  std::int32_t Required;
  const char16_t* defaultValue;  // null for none
  const char16_t* description;
};

struct OBJECT_METHOD_DEF {
  const char16_t* name;
  const char16_t* parentSet;
  const OBJECT_METHOD_ARG_DEF* arguments;
  std::int32_t argumentCount;
  std::int32_t methodFlag;
  std::int32_t filterB;
  std::uint32_t methodNumber;
  const char16_t* description;
};

struct OBJECT_CHILD_DEF {
  const char16_t* name;
  const char16_t* parentSet;
  const char16_t* className;
  std::int32_t childObjectFlag;
  std::int32_t filterB;
  const char16_t* description;
};

struct OBJECT_DEF {
  const char16_t* name;
  const char16_t* description;
  const OBJECT_ATTRIBUTE_SET_DEF* attributeSets;  // null with a count of 0
  std::int32_t attributeSetCount;
  const OBJECT_ATTRIBUTE_DEF* attributes;
  std::int32_t attributeCount;
  const OBJECT_METHOD_DEF* methods;
  std::int32_t methodCount;
  const OBJECT_CHILD_DEF* childObjects;
  std::int32_t childObjectCount;
};

// A parsed descriptor table: the descriptors in file order with their class names. Owns every text and
// table the records point at; shared tables are one array. Not copyable, so the pointers stay valid.
class SAO_ObjectDefTable {
 public:
  struct Entry {
    std::u16string className;
    OBJECT_DEF def;
  };

  SAO_ObjectDefTable();
  ~SAO_ObjectDefTable();
  SAO_ObjectDefTable(const SAO_ObjectDefTable&) = delete;
  SAO_ObjectDefTable& operator=(const SAO_ObjectDefTable&) = delete;

  // Reads a table text (UTF-8). False and a message naming the line when a row is malformed; the table
  // is then empty.
  bool Parse(std::string_view text, std::string* error);

  const std::vector<Entry>& Entries() const { return entries_; }
  // The descriptor of exactly that class name, else null.
  const OBJECT_DEF* Find(std::u16string_view className) const;

 private:
  struct Storage;
  Storage* storage_;
  std::vector<Entry> entries_;
};

// The descriptors built at start-up; empty outside it.
const std::vector<SAO_ObjectDefTable::Entry>& SAO_ObjectDefs();
// The start-up descriptor of a class (case-sensitive), else null.
const OBJECT_DEF* SAO_GetObjectDef(const char16_t* className);
// The "descriptors" start-up step: parses the built-in table; a malformed row throws std::runtime_error
// naming the row, which fails the start-up.
LibraryStartup::Step SAO_DescriptorsStep();
// The built-in table text.
std::string_view SAO_BuiltInDescriptorText();
