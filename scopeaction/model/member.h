// SAO_MEMBER: one thing a scope-object class offers a scope action (an attribute, a set of attributes, a
// method with its METHOD_ARGUMENTs, a management function, a child object, or a predefined value such as
// the current time or the incrementor), named by its name, its dotted locator and the class that declares
// it, with its value and the status of its last query. Conditions compare members with ==, < and >;
// definition documents store them as member elements. Members are plain values, deep-copied, used by one
// thread at a time; the incrementor is one process-wide atomic counter. Only std::bad_alloc leaves them.
#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "scopeaction/model/datatype.h"
#include "scopeaction/model/objectclass.h"
#include "records/queryresult.h"

// Member kinds, stored as "Type".
enum SAO_MEMBER_TYPE : std::int32_t {
  SMT_NONE = 0,  // an empty member; its element stays empty
  SMT_CHILD_OBJECT = 1,
  SMT_ATTRIBUTE = 2,  // also every predefined value
  SMT_ATTRIBUTE_SET = 3,
  SMT_METHOD = 4,
  SMT_MANAGEMENT_FUNCTION = 5,
};

// The predefined values, stored as "sdaType".
enum SAO_DEFINED_ATTRIBUTE : std::int32_t {
  SDA_NONE = 0,
  SDA_CURRENT_DATETIME = 1,
  SDA_CURRENT_DATETIME_UNC = 2,  // made file-name safe where a text joins it
  SDA_INCREMENTOR = 3,
  SDA_TIMESPAN_MINUTE = 4,
  SDA_TIMESPAN_HOUR = 5,
  SDA_TIMESPAN_DAY = 6,
};

class METHOD_ARGUMENT : public SAO_DATATYPE_BASE {
 public:
  METHOD_ARGUMENT();

  // Empty name and description, Required 1, no value.
  void Reset();
  void CopyFrom(const METHOD_ARGUMENT& other);

  QString name;
  QString description;
  int Required = 1;
  int uiDisplay = 0;  // the value shows in the method's argument text

 protected:
  QString GetValueOwnerName() const override { return name; }
};

class SAO_MEMBER : public SAO_DATATYPE_BASE {
 public:
  SAO_MEMBER();
  SAO_MEMBER(const SAO_MEMBER& other);
  SAO_MEMBER& operator=(const SAO_MEMBER& other);
  ~SAO_MEMBER() override;

  // Empties the texts and the arguments, zeroes the kind, numbers and flags, the data type and the array
  // flag, and clears the status and the value; the sub-type and the dynamic definition stay.
  void Reset();
  // Clears the status and the value.
  void ResetValue();

  // Declarations; each starts with Reset().
  void SetAsAttributeSet(const char16_t* owner, const char16_t* name, const char16_t* description, unsigned uID);
  void SetAsAttribute(const char16_t* owner, const char16_t* name, const char16_t* description, SAO_DATATYPE type,
                      SAO_DATASUBTYPE subType, int isArray, int readable, int settable, int filterA, int filterB,
                      int filterC, const char16_t* parentSet, unsigned uID);
  // The value counts as set when there is a class.
  void SetAsObjectAttribute(const char16_t* owner, const char16_t* name, const char16_t* description,
                            const SAO_RUNTIME_CLASS* objectClass, const char16_t* runtimeParams, int childObjectFlag,
                            int filterB, const char16_t* parentSet, unsigned uID);
  void SetAsMethod(const char16_t* owner, const char16_t* name, const char16_t* description, int methodFlag,
                   int filterB, unsigned methodNumber, const char16_t* parentSet, unsigned uID);
  void SetAsManagementFnc(const char16_t* owner, const char16_t* name, const char16_t* description, unsigned uID,
                          int mgmtReport, int mgmtSet, int mgmtExecute);
  // Appends an argument; a default value is set with SetValueAsString (for an array, a one-element array).
  void AddMethodArgument(const char16_t* name, const char16_t* description, SAO_DATATYPE type, SAO_DATASUBTYPE subType,
                         int isArray, int uiDisplay, int required, const char16_t* defaultValue = nullptr,
                         const char16_t* param = nullptr);
  // Name, description and data type come from the table of predefined values; another value leaves them
  // empty.
  void SetAsPreDefAtr(SAO_DEFINED_ATTRIBUTE predefined);
  // The predefined values that fit a target type: the current time, its file-name form for texts, the
  // incrementor, and the three time spans for dates.
  static void GetAvailablePreDefAtrs(SAO_MEMBER_LIST* members, SAO_DATATYPE target);

  // On a child-object member the text names the value's class, else the value's own setter.
  HRESULT SetValueAsString(const char16_t* text);
  HRESULT SetValueAsString(const QStringList* texts) { return SAO_DATATYPE_BASE::SetValueAsString(texts); }
  int GetMethodArgCount() const { return static_cast<int>(arguments.size()); }
  // The first argument of that name, ignoring case; E_INVALIDARG when there is none.
  HRESULT SetArgValueAsString(const char16_t* argumentName, const char16_t* text);
  HRESULT SetArgValueAsString(int index, const char16_t* text);
  // The shown, set arguments' texts joined by ", "; at maxLength or more, cut to maxLength - 4 characters
  // and "...". 0xFFFFFFFF means no limit.
  QString GetMethodArgString(DWORD maxLength) const;
  // Computes a predefined value: the current time, the incrementor's next number, a time span.
  void CompilePredefinedValue();
  bool IsPredefinedValue() const { return sdaType != SDA_NONE; }

  void SetRuntimeParams(const char16_t* params);
  QString GetRuntimeParams() const { return runtimeParams; }
  const SAO_RUNTIME_CLASS* GetValueObjectClass(QString* params) const;
  // A definition instance of the value's class, given the run-time parameters; null without one.
  std::unique_ptr<SAO_RuntimeObject> GetValueObjectClass() const;

  // Whether the member belongs to a WMI object, and under which key its object's members group. The WMI
  // objects install the test; without one the answer is 0.
  using WMIMemberTest = int (*)(const SAO_MEMBER* member, QString* key, QString* value);
  static void SetWMIMemberTest(WMIMemberTest test);
  int IsWMI_Object(QString* key, QString* value) const;

  // The code becomes the live-query result (kind 2) of the status.
  void SetObjectStatus(HRESULT code);
  // The status shares the given result.
  void SetObjectStatus(const Services::KCoS::Operator::OQryResult& status);
  Services::KCoS::Operator::OQryResult GetObjectStatus() const { return objectStatus; }

  QString GetMemberRootOwner() const { return rootOwner; }
  // The locator without its last field; empty for a locator of one field.
  QString GetParentLocator() const;
  // Reached through a child object: the root owner stands between two dots of the locator.
  bool IsChildObjectMember() const;
  // The child object under the root type that the locator runs through; empty for the root's own members.
  QString GetObjectRootChildObject(const char16_t* rootType) const;
  // The same, or the run-time parameters when the child object is the root owner itself and has them.
  QString GetObjectRootChildObjectParam(const char16_t* rootType) const;

  // Same data type, name, locator and child-object flag, the other not a method or management function,
  // then equal values: dates as texts ignoring case, child objects by class and parameters, the rest by
  // CVariantHelper::VarCompare ignoring case.
  bool operator==(const SAO_MEMBER& other) const;
  // The same guards; never for texts, booleans and child objects; dates as stamps.
  bool operator<(const SAO_MEMBER& other) const;
  bool operator>(const SAO_MEMBER& other) const;

  // The member element ("KSAObjectMember", "dynaMember") in element; a value whose name contains
  // "password" is stored enciphered. All return 0.
  DWORD SaveReportMember(KesDOG* document, LONG element) const;
  DWORD LoadReportMember(KesDOG* document, LONG element, int legacyCipher);
  // The member element of "fileFormat" "1.00" documents.
  DWORD LoadReportMember_v1(KesDOG* document, LONG element);

  // The incrementor's next value. The run driver resets it when a run starts, so a run counts from 0.
  static std::atomic<std::uint32_t> SDA_GLOBAL_INCREMENTOR_VAL;
  static void RESET_GLOBAL_INCREMENTOR() { SDA_GLOBAL_INCREMENTOR_VAL.store(0); }

  // Whether a member or argument name marks its value sensitive.
  static bool IsSensitiveName(const QString& name);

  std::int32_t type = SMT_NONE;
  std::uint32_t uID = 0;
  SAO_DEFINED_ATTRIBUTE sdaType = SDA_NONE;
  int mgmtReport = 0;
  int mgmtSet = 0;
  int mgmtExecute = 0;
  QString name;
  QString rootOwner;
  QString locator;
  QString description;
  QString parentSet;
  std::uint32_t methodNumber = 0;
  int childObjectFlag = 0;
  int methodFlag = 0;
  int filterB = 0;
  int readable = 0;
  int settable = 0;
  int filterA = 0;
  int filterC = 0;
  Services::KCoS::Operator::OQryResult objectStatus;
  std::vector<METHOD_ARGUMENT> arguments;
  const SAO_RUNTIME_CLASS* valueClass = nullptr;
  QString runtimeParams;

 protected:
  QString GetValueOwnerName() const override { return name; }

 private:
  // freshStatus: the status is a new one of this member's own, as a member being made has.
  void CopyMember(const SAO_MEMBER& other, bool freshStatus);
};
