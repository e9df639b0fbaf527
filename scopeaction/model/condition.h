// Conditions of an action module: SAO_CONDITION_ITEM tests one member of a scope object (of the object itself
// or of one of its child objects) with an operator against an expected value; SAO_Condition is the ordered
// list of a module's items, with the selections the executor makes of it and its "Conditions" element.
// Plain values, deep-copied; one thread at a time.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

#include "scopeaction/model/member.h"

// Operators, stored as "Type". "Actual" is the object's value, "expected" the item's.
enum SA_CONDITION_TYPE : std::int32_t {
  SCT_EQUAL = 0,
  SCT_NOT_EQUAL = 1,
  SCT_LESS = 2,
  SCT_GREATER = 3,
  SCT_BEGINS_WITH = 4,  // 4 to 11 test texts only
  SCT_NOT_BEGINS_WITH = 5,
  SCT_ENDS_WITH = 6,
  SCT_NOT_ENDS_WITH = 7,
  SCT_CONTAINS = 8,
  SCT_NOT_CONTAINS = 9,
  SCT_CONTAINS_ANY = 10,  // of a comma-separated list
  SCT_CONTAINS_ALL = 11,
  SCT_DEFINED = 12,
  SCT_NOT_DEFINED = 13,
  SCT_NONE = 14,  // never true
};

// How a condition on a child object's member applies over the object's children, stored as "ObjectScope".
enum CONDITION_SCOPE : std::int32_t {
  CS_ALL_INSTANCES = 0,
  CS_ANY_INSTANCE = 1,
  CS_BOTH = 2,  // only as a selector: items of either scope
};

class SAO_CONDITION_ITEM : public SAO_MEMBER {
 public:
  SAO_CONDITION_ITEM() = default;

  // The member's Reset, no operator, any instance.
  void Reset();
  // 1 when the actual member passes the test against this item's member, else 0.
  int Execute(const SAO_MEMBER& actual) const;

  SA_CONDITION_TYPE conditionType = SCT_NONE;
  CONDITION_SCOPE objectScope = CS_ANY_INSTANCE;

 protected:
  // Splits a comma-separated list into trimmed, non-empty items. Commas inside double or single quotes,
  // or between the pair's opening and closing characters when a pair is given, do not split; quotes
  // next to a comma or at either end of the text are dropped. 0 when the text ends inside single quotes.
  static int ParseCSVValue(const char16_t* text, QStringList* items, const char16_t* pair);
};

using SAO_CONDITION_LIST = std::vector<SAO_CONDITION_ITEM>;

class SAO_Condition {
 public:
  SAO_Condition() = default;
  virtual ~SAO_Condition() = default;

  void Reset() { items_.clear(); }
  void Copy(const SAO_Condition* other);
  void FromHandle(const SAO_CONDITION_LIST& items);
  // Appends a copy of the member with the operator and scope; returns a copy of the new item.
  SAO_CONDITION_ITEM Add(const SAO_MEMBER& member, SA_CONDITION_TYPE type, CONDITION_SCOPE scope);
  // Removes the first item of the same operator whose member equals the given item's (values included).
  void Remove(const SAO_CONDITION_ITEM* item);

  int GetConditionCount() const { return static_cast<int>(items_.size()); }
  int GetAllConditions(SAO_CONDITION_LIST* items) const;
  // The first item whose locator is the member's: its operator, and its member copied into member. 1, else 0.
  int GetCondition(SAO_MEMBER* member, SA_CONDITION_TYPE* type) const;
  // The items on the object itself: their root owner is the type name.
  int GetObjectRootConditions(const char16_t* rootType, SAO_CONDITION_LIST* items) const;
  // One member for each child object the items reach under the root type, in item order.
  int GetObjectRootChildDependencies(const char16_t* rootType, SAO_MEMBER_LIST* members) const;
  // The items on members of the named child object with that scope (CS_BOTH: either).
  int GetChildObjectsSAO_Condition(const char16_t* childObject, CONDITION_SCOPE scope, SAO_Condition* out) const;
  // The members the items' dynamic values need; returns the list's count.
  int GetObjectRootDynamicMembers(const char16_t* rootType, SAO_MEMBER_LIST* members) const;

  static int ExecuteCondition(const SAO_CONDITION_ITEM* item, const SAO_MEMBER* actual);
  // Copies the queried member with the wanted one's name, locator and data type into found: 1, else 0.
  static int FindProperty(const SAO_MEMBER& wanted, const SAO_MEMBER_LIST& queried, SAO_MEMBER& found);
  // 1 when every item finds its member among the queried values and passes; 1 for no items.
  static int ExecuteObjectConditions(const SAO_CONDITION_LIST& items, const SAO_MEMBER_LIST& queried);

  // The "Conditions" element under element. Load gives 0x80090005, the list empty, without one.
  DWORD Save(KesDOG* document, LONG element) const;
  DWORD Load(KesDOG* document, LONG element, int legacyCipher);

  const SAO_CONDITION_LIST& GetItems() const { return items_; }

 private:
  SAO_CONDITION_LIST items_;
};
