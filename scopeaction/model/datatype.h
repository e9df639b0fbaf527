// SAO_DATATYPE_BASE: one typed value of a scope action (a member's value, a condition's expected value,
// the value a set action writes, a method argument): data type, array flag, the VARIANT, whether it is
// set, a free parameter text and an optional dynamic definition. Setters convert to the declared type
// through CVariantHelper; the value block stores it in a KesDOG element. A plain value, deep-copied; one
// thread at a time. Only std::bad_alloc leaves it.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/timestamp.h"
#include "platform/com/variant.h"
#include "scopeaction/model/dynavalue.h"
#include "scopeaction/model/types.h"

class KesDOG;

class SAO_DATATYPE_BASE {
 public:
  // tag: the stem of the value elements' names ("saoMember", "mArg").
  explicit SAO_DATATYPE_BASE(const char16_t* tag);
  SAO_DATATYPE_BASE(const SAO_DATATYPE_BASE& other);
  SAO_DATATYPE_BASE& operator=(const SAO_DATATYPE_BASE& other);
  virtual ~SAO_DATATYPE_BASE();

  // Everything, the value and the dynamic definition deep.
  void CopyFrom(const SAO_DATATYPE_BASE& other);
  // Clears the value and the value-set flag; type, flags and dynamic definition stay.
  void ResetValue();
  void ResetDynamic();

  SAO_DATATYPE GetType(int* unused = nullptr) const;
  int GetIsArray() const { return bIsArray; }
  int IsValueInitialized() const { return valueInitialized; }
  void SetValueInitialized(int set) { valueInitialized = set; }
  bool IsDynamic() const { return dyna.IsDefined(); }
  // A loaded value block whose text did not convert to the data type: the value is not set.
  bool HasUnconvertedValue() const { return !storedBlocks_.empty(); }
  SAO_DYNA_VALUE* GetDynaCtrl() { return &dyna; }
  const SAO_DYNA_VALUE* GetDynaCtrl() const { return &dyna; }
  void SetValueData(const char16_t* text);
  QString GetValueData() const { return param; }
  HRESULT GetValue(CComVariant* out) const;
  bool IsTypeText() const { return propType == SDT_TEXT; }
  bool IsTypeDateTime() const { return propType == SDT_DATETIME || propType == SDT_TIMESPAN; }
  bool IsTypeBoolean() const { return propType == SDT_BOOLEAN; }
  bool IsTypeNumeric() const { return propType >= SDT_BYTE && propType <= SDT_DOUBLE; }
  // The VARIANT type a value of the declared type holds, VT_ARRAY added for an array.
  VARTYPE getPropertyVartype() const { return getPropertyVartype(propType, bIsArray); }
  static VARTYPE getPropertyVartype(SAO_DATATYPE type, int isArray);

  // Setters return the HRESULT of the conversion to the declared type and set the value-set flag when it
  // is not negative, clear it otherwise.
  //
  // The overloads keep their Windows meaning by the spelling of the argument's type, and LONG and
  // LONGLONG are int and long here: pass a long for the number setter and a long long for a time.

  // VT_NULL makes the value VT_NULL, not set, and gives 0.
  HRESULT SetValue(const VARIANT* value);
  HRESULT SetValueAsString(const char16_t* text);
  // An empty list clears the value; without the array flag only the first text counts.
  HRESULT SetValueAsString(const QStringList* texts);
  HRESULT SetValue(const char16_t* text);  // trimmed first
  HRESULT SetValue(long value);
  HRESULT SetValue(int boolean);  // "1" or "0"
  HRESULT SetValue(LARGE_INTEGER value);
  HRESULT SetValue(unsigned long long value);
  HRESULT SetValue(float value);                 // six decimals
  HRESULT SetValue(long long secondsSince1970);  // a date; 0 or less is the empty date
  HRESULT SetValue(double oleDate);              // a date; 0 is the empty date
  HRESULT SetValue(const KESTIMESTAMP& stamp);
  // Compiles the dynamic definition from the given members into the value, as the declared type.
  HRESULT SetDynaRequiredMembers(const SAO_MEMBER_LIST& members);

  // The value's 32-bit view, 0 when not set: byte, 32-bit integers, a float truncated toward zero, -1 or 0
  // for a boolean, and for text, date and interval the address of a char16_t copy of the text, valid until
  // the next call on this value.
  std::intptr_t GetValue() const;
  // 64-bit integers as they are, a double truncated toward zero, an unsigned 32-bit value zero-extended,
  // anything else GetValue() sign-extended.
  std::int64_t GetValue64() const;
  // The stamp read from the value's text; empty when not set.
  KESTIMESTAMP GetValueDateTime() const;
  // The display text, trimmed: dates and intervals in words, other values as CVariantHelper shows them,
  // an unset dynamic value as its definition text.
  QString GetValueAsString() const;
  // Appends the element texts of a set value (true when that worked), or the definition text of an unset
  // dynamic value (false).
  bool GetValueAsString(QStringList* texts) const;
  // Copies of the members the dynamic definition needs; whether there are any.
  bool GetDynaRequiredMembers(SAO_MEMBER_LIST* members) const;

  // The value block in element. With sensitive set the texts are stored as the cipher's hexadecimal text.
  // 0, or the low 16 bits of the HRESULT when a set value has no texts.
  DWORD SaveData(KesDOG* document, LONG element, int sensitive) const;
  // Reads the value block; stored texts that do not convert, do not make the whole value, or (sensitive) are
  // cipher texts that do not decipher, leave the value not set and are kept, block by block, to be saved back
  // as they were. Returns 0.
  DWORD LoadData(KesDOG* document, LONG element, int sensitive, int legacyCipher);
  // A sensitive cipher text that does not decipher: the value is not set, and a save writes the text back
  // as it was read.
  void KeepUndecipheredText(const QString& stored);

  QString tag;
  SAO_DATATYPE propType = SDT_NONE;
  int bIsArray = 0;
  SAO_DATASUBTYPE propSubType = SDST_NONE;
  int valueInitialized = 0;
  CComVariant value;
  QString param;
  SAO_DYNA_VALUE dyna;

 protected:
  // The name console messages give the value: the member's or the argument's name.
  virtual QString GetValueOwnerName() const { return tag; }

 private:
  HRESULT SetText(const QString& text);
  void ForgetStoredTexts();

  mutable std::u16string scratchText_;
  // The blocks of a loaded value that was not set from them, each with its text or none, and the flag they
  // were stored with.
  std::vector<std::optional<QString>> storedBlocks_;
  int storedFlag_ = 0;
  bool storedCiphered_ = false;  // the kept texts are a sensitive value's cipher texts, as stored
};
