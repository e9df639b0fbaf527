// SAO_DYNA_VALUE: a value computed at run time from members of the scope object being processed. Its
// definition text holds literal text and member keys ("{Computer:Name(0)}"), each key mapped to a copy of
// the member it stands for; CompileFinalValue turns the text, with the queried members' values put in,
// into the value: as text, or through the arithmetic and logical evaluator (CompileStringOpValue) as a
// number, boolean, date or interval. A plain value, deep-copied; one thread at a time. The evaluator is
// stateless and any thread may call it.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <list>
#include <map>
#include <set>

#include "platform/com/variant.h"
#include "scopeaction/model/types.h"

class KesDOG;

class SAO_DYNA_VALUE {
 public:
  SAO_DYNA_VALUE();
  SAO_DYNA_VALUE(const SAO_DYNA_VALUE& other);
  SAO_DYNA_VALUE& operator=(const SAO_DYNA_VALUE& other);
  ~SAO_DYNA_VALUE();

  // Empty text, no members, key counter 0.
  void Reset();
  // A dynamic value here is reset first; a dynamic other gives its text, counter and, key by key, copies
  // of its members.
  void CopyFrom(const SAO_DYNA_VALUE& other);

  bool IsDefined() const { return !definition_.isEmpty(); }
  // A "DynaValueDef" element was there but did not read whole: the value is not dynamic, is no value
  // either, and its element is written back as it was read.
  bool IsUnreadable() const { return !unreadXml_.isEmpty(); }
  QString GetDisplayString() const { return definition_; }
  // One member per key, in key order.
  const std::list<SAO_MEMBER>& GetMemberList() const { return members_; }

  // The definition text cut into literal parts and "{...}" parts, which together give the whole text;
  // returns their number.
  int ParseParts(QStringList* parts) const;
  // A member key is longer than five characters, begins with "{" and ends with "}".
  bool IsPartMemberKey(const char16_t* text) const;
  bool IsPartMemberKey(int position) const;
  // The part holding the character at position; empty outside the text.
  QString GetPartAtPos(int position) const;
  // The start (start non-zero) or the exclusive end of the part holding position, a position at a
  // part's end belonging to that part; outside the text 0, or the text length minus 1.
  int GetPartIndex(int position, int start) const;

  // Keeps a copy of the member under a new key, inserts the key into the text at *position (clamped to
  // the text; null: at the end), moves *position past it and returns the new text.
  QString AddSAOMember(const SAO_MEMBER* member, LONG* position);
  // Removes a mapped key's member and the key's first occurrence in the text.
  void DelSAOMember(const char16_t* key);
  // The same for the key at position: 1 when the part there is a member key, else 0.
  int DelSAOMember(int position);
  // Copies the member mapped under key: 1, else 0 and the output untouched.
  int GetSAOMember(const char16_t* key, SAO_MEMBER* member) const;
  // Takes an edited text: 1, with the members of keys no longer in it dropped; 0 when it names a key that
  // is not mapped, the whole value then being reset.
  int UpdateDefString(const char16_t* text);

  // Whether a member's value may stand in a dynamic value of the target type.
  static bool IsDynaCompatible(const SAO_MEMBER* member, SAO_DATATYPE target);
  // The value of the text as the target type (0x2000 marks an array) from the members the executor
  // queried, found by the locators of the mapped members. E_INVALIDARG for an array target, 0x8007208F
  // for a key whose member was not queried, 0x8007000D when a member of a text or evaluated value has no
  // value (or, evaluated, an invalid date) or the evaluation fails, or the conversion's HRESULT; on
  // failure the output keeps what it held. Float and double members enter an evaluation as plain decimals.
  HRESULT CompileFinalValue(const SAO_MEMBER_LIST& members, SAO_DATATYPE target, VARIANT* value) const;
  // Evaluates an expression: numbers, + - * /, comparisons (= < > <= >= <>), AND OR NOT (bitwise on
  // 64-bit integers), TRUE FALSE, brackets of three kinds. Every intermediate is rounded to six decimals.
  // 0, or ERROR_INVALID_DATA for unacceptable text, unbalanced brackets, two operators in a row, division
  // by 0 or a result that is not finite. With normalized set the text is taken as already normalised.
  static DWORD CompileStringOpValue(const char16_t* text, double* result, unsigned long normalized);

  // The "DynaValueDef" element under element, written only for a dynamic value; returns 0.
  DWORD SaveData(KesDOG* document, LONG element) const;
  // Reads "DynaValueDef" under element; a missing one leaves the value not dynamic, and so does one with an
  // empty text, a member without its key, a key given twice or a key in the text without a member, or
  // nested too deep, which leaves it unreadable. New keys are numbered above every key read. Returns 0.
  DWORD LoadData(KesDOG* document, LONG element);

 protected:
  // "{locator(n)}", or "{field:field(n)}" from the last two fields of a dotted locator; n counts up.
  QString CreateMemberKeyStr(const SAO_MEMBER& member);
  // The entry of members whose locator is that of the member mapped under key; null when none.
  const SAO_MEMBER* FindSAOMemberByKeyStr(const QString& key, const SAO_MEMBER_LIST& members) const;

  static bool NormalizeOperationString(QString& text);
  static bool IsOperator(QChar c);
  // The number starting at position (digits and ".", a "-" only first), position moved past it.
  static double GetNumericalValue(const QString& text, qsizetype& position);
  // Brackets the operands of the tight operators (* / < > = <> >= <=); true when the text changed.
  static bool ApplyNumericalPrecedence(QString& text);
  static bool ResolveToken(QString token, double& result);

 private:
  void RemoveKey(const QString& key);
  // Whether every member key of the text is mapped; present, when given, receives them.
  bool KeysMapped(std::set<QString>* present) const;

  QString definition_;
  std::list<SAO_MEMBER> members_;        // stable addresses for the key map
  std::map<QString, SAO_MEMBER*> keys_;  // case-sensitive
  std::uint32_t counter_ = 0;
  QString unreadXml_;  // the element that did not read, as its text
};
