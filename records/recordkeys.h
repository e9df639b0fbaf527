// Key tables of the Operator records. A record is a property bag whose class fixes the keys its writers
// put in; each class lists them once, grouped by value kind, and that one list yields both the class's
// key table (name and type code, for stores and tests) and a getter and setter per key named after it
// (key "MaxUse": GetMaxUse, SetMaxUse). Accessors work on the shared body like every bag operation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "core/dataobject.h"
#include "core/longarray.h"

namespace Services::KCoS::Operator {

struct RecordKey {
  const char* name;
  std::uint8_t type;  // CoreObjects::DataType code the writers store
};
using KeyTable = std::span<const RecordKey>;

// A text value as an OString: wide text records (type 17) are read as UTF-16 whatever their first
// bytes hold, OString records (types 18, 19) keep their layout; empty when absent.
CoreObjects::OString ReadText(const CoreObjects::ODataObject& bag, const char* key);
// The same text in UTF-16 up to its first zero character, as ReadText(...).GetWString() gives it without
// laying it out in a buffer first.
std::u16string ReadTextW(const CoreObjects::ODataObject& bag, const char* key);
// A wide text record; a null text stores the empty text.
inline void WriteText(CoreObjects::ODataObject& bag, const char* key, const char16_t* text) {
  bag.SetStringW(key, text ? text : u"");
}

}  // namespace Services::KCoS::Operator

// --- key-list machinery ----------------------------------------------------------------------
// A key list is a macro taking one argument X and expanding to rows X(Kind, key, key, ...).

#define KES_RECORD_PARENS ()
#define KES_RECORD_EXPAND(...) KES_RECORD_EXPAND3(KES_RECORD_EXPAND3(KES_RECORD_EXPAND3(__VA_ARGS__)))
#define KES_RECORD_EXPAND3(...) KES_RECORD_EXPAND2(KES_RECORD_EXPAND2(KES_RECORD_EXPAND2(__VA_ARGS__)))
#define KES_RECORD_EXPAND2(...) KES_RECORD_EXPAND1(KES_RECORD_EXPAND1(KES_RECORD_EXPAND1(__VA_ARGS__)))
#define KES_RECORD_EXPAND1(...) __VA_ARGS__
// Calls each(kind, key) for every key of one row.
#define KES_RECORD_FOR_EACH(each, kind, ...) \
  __VA_OPT__(KES_RECORD_EXPAND(KES_RECORD_FOR_EACH_STEP(each, kind, __VA_ARGS__)))
#define KES_RECORD_FOR_EACH_STEP(each, kind, key, ...) \
  each(kind, key) __VA_OPT__(KES_RECORD_FOR_EACH_AGAIN KES_RECORD_PARENS(each, kind, __VA_ARGS__))
#define KES_RECORD_FOR_EACH_AGAIN() KES_RECORD_FOR_EACH_STEP

// Type code of each kind.
#define KES_RECORD_TYPE_Text CoreObjects::DT_STRINGW
#define KES_RECORD_TYPE_Int32 CoreObjects::DT_INT32
#define KES_RECORD_TYPE_Bool CoreObjects::DT_BOOL
#define KES_RECORD_TYPE_U64 CoreObjects::DT_UINT64
#define KES_RECORD_TYPE_F32 CoreObjects::DT_FLOAT
#define KES_RECORD_TYPE_Time CoreObjects::DT_TIME
#define KES_RECORD_TYPE_Object CoreObjects::DT_OBJECT
#define KES_RECORD_TYPE_LongArray CoreObjects::DT_OBJECT
#define KES_RECORD_TYPE_List CoreObjects::DT_LIST

// Accessors of each kind. Setters replace the first value of the key or add one; getters give the
// neutral value when the key is absent. Flags are read through four bytes (non-zero is true), so a
// 32-bit flag written by an older peer reads as well as a one-byte one.
#define KES_RECORD_ACCESS_Text(Name, key)                                                   \
  CoreObjects::OString Get##Name() const { return ReadText(*this, key); }                     \
  void Set##Name(const char16_t* value) { WriteText(*this, key, value); }                     \
  void Set##Name(const std::u16string& value) { WriteText(*this, key, value.c_str()); }
#define KES_RECORD_ACCESS_Int32(Name, key)                                                  \
  std::int32_t Get##Name() const { return GetInt32(key); }                                    \
  void Set##Name(std::int32_t value) { SetInt32(key, value); }
#define KES_RECORD_ACCESS_Bool(Name, key)                                                   \
  bool Get##Name() const { return GetBool(key); }                                             \
  void Set##Name(bool value) { SetBool(key, value); }
#define KES_RECORD_ACCESS_U64(Name, key)                                                    \
  std::uint64_t Get##Name() const { return GetUInt64(key); }                                  \
  void Set##Name(std::uint64_t value) { SetUInt64(key, value); }
#define KES_RECORD_ACCESS_F32(Name, key)                                                    \
  float Get##Name() const { return GetFloat(key); }                                           \
  void Set##Name(float value) { SetFloat(key, value); }
#define KES_RECORD_ACCESS_Time(Name, key)                                                   \
  std::uint64_t Get##Name() const { return GetTime(key); }                                    \
  void Set##Name(std::uint64_t value) { SetTime(key, value); }
#define KES_RECORD_ACCESS_Object(Name, key)                                                 \
  CoreObjects::ODataObject Get##Name() const { return GetObject(key); }                       \
  void Set##Name(const CoreObjects::ODataObject& value) { SetObject(key, value); }
#define KES_RECORD_ACCESS_LongArray(Name, key)                                              \
  CoreObjects::OLongArray Get##Name() const { return CoreObjects::OLongArray(GetObject(key)); } \
  void Set##Name(const CoreObjects::OLongArray& value) { SetObject(key, value); }
#define KES_RECORD_ACCESS_List(Name, key)                                                   \
  CoreObjects::ODataObjectList Get##Name() const { return GetList(key); }                     \
  void Set##Name(const CoreObjects::ODataObjectList& value) { SetList(key, value, 0); }

#define KES_RECORD_KEY(kind, key) ::Services::KCoS::Operator::RecordKey{#key, KES_RECORD_TYPE_##kind},
#define KES_RECORD_KEY_ROW(kind, ...) KES_RECORD_FOR_EACH(KES_RECORD_KEY, kind, __VA_ARGS__)
#define KES_RECORD_ACCESS(kind, key) KES_RECORD_ACCESS_##kind(key, #key)
#define KES_RECORD_ACCESS_ROW(kind, ...) KES_RECORD_FOR_EACH(KES_RECORD_ACCESS, kind, __VA_ARGS__)

// A static function returning the key table of a key list; row makes one table entry of a row.
#define KES_RECORD_TABLE_FUNCTION(Function, KEYS, row)                                       \
  static ::Services::KCoS::Operator::KeyTable Function() {                                  \
    static constexpr ::Services::KCoS::Operator::RecordKey keys[] = {KEYS(row)};            \
    return keys;                                                                            \
  }
#define KES_RECORD_KEY_TABLE(KEYS) KES_RECORD_TABLE_FUNCTION(Keys, KEYS, KES_RECORD_KEY_ROW)

// Key table and accessors of a key list, for classes that write their own constructors.
#define KES_RECORD_MEMBERS(KEYS) \
  KES_RECORD_KEY_TABLE(KEYS)     \
  KEYS(KES_RECORD_ACCESS_ROW)

// Named key lists, for keys whose accessors take a name of their own: rows N(Kind, Name, "key").
#define KES_RECORD_NAMED_KEY(kind, name, key) ::Services::KCoS::Operator::RecordKey{key, KES_RECORD_TYPE_##kind},
#define KES_RECORD_NAMED_ACCESS(kind, name, key) KES_RECORD_ACCESS_##kind(name, key)
#define KES_RECORD_NAMED_MEMBERS(KEYS)                    \
  KES_RECORD_TABLE_FUNCTION(Keys, KEYS, KES_RECORD_NAMED_KEY) \
  KEYS(KES_RECORD_NAMED_ACCESS)

// A record class body: the empty record, the view of a bag (shares its body), key table, accessors.
#define KES_RECORD_CONSTRUCTORS(Class, Base)                      \
 public:                                                          \
  Class() = default;                                              \
  Class(CoreObjects::ODataObject bag) : Base(std::move(bag)) {}
#define KES_RECORD(Class, Base, KEYS)     \
  KES_RECORD_CONSTRUCTORS(Class, Base)    \
  KES_RECORD_MEMBERS(KEYS)
#define KES_NAMED_RECORD(Class, Base, KEYS) \
  KES_RECORD_CONSTRUCTORS(Class, Base)      \
  KES_RECORD_NAMED_MEMBERS(KEYS)
