// The actions of a scope action. SAO_ACTION_ITEM reports a member's value, sets a member to a value or
// executes a method member with its arguments; SAO_Action is a module's ordered list of items.
// SAO_ActionModule joins a name, a description, the scope type, conditions and actions; SAO_ActionModules
// is the scope action's list of modules, which owns them and reads and writes the "actionModules" section,
// module template files and the "xmldef" object form. Plain values; one thread at a time.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/dataobject.h"
#include "core/retcode.h"
#include "scopeaction/model/condition.h"

enum SAO_ACTION_ITEM_TYPE : std::int32_t {
  SAIT_REPORT = 0,
  SAIT_SET = 1,      // the member's value is the value to set
  SAIT_EXECUTE = 2,  // the member's arguments carry the values
};

class SAO_ACTION_ITEM : public SAO_MEMBER {
 public:
  SAO_ACTION_ITEM() = default;

  SAO_ACTION_ITEM_TYPE actionType = SAIT_REPORT;
};

using SAO_ACTION_LIST = std::vector<SAO_ACTION_ITEM>;

class SAO_Action {
 public:
  SAO_Action() = default;
  virtual ~SAO_Action() = default;

  void Reset() { items_.clear(); }
  void Copy(const SAO_Action* other);
  void FromHandle(const SAO_ACTION_LIST& items);
  void SetActionList(const SAO_ACTION_LIST& items) { FromHandle(items); }
  void GetActionList(SAO_ACTION_LIST* items) const;
  void AddAction(const SAO_ACTION_ITEM* item);
  // Removes the first item of the same type whose member equals the given one (values included).
  void RemoveAction(const SAO_ACTION_ITEM* item);

  int GetReportCount() const { return Count(SAIT_REPORT); }
  int GetSetCount() const { return Count(SAIT_SET); }
  int GetExecuteCount() const { return Count(SAIT_EXECUTE); }
  int GetReportActions(SAO_ACTION_LIST* items) const { return Select(SAIT_REPORT, nullptr, items); }
  int GetSetActions(SAO_ACTION_LIST* items) const { return Select(SAIT_SET, nullptr, items); }
  int GetExecuteActions(SAO_ACTION_LIST* items) const { return Select(SAIT_EXECUTE, nullptr, items); }
  // The items of that type on the object itself: their root owner is the type name.
  int GetObjectRootReportActions(const char16_t* rootType, SAO_ACTION_LIST* items) const {
    return Select(SAIT_REPORT, rootType, items);
  }
  // The same items in place, for as long as the actions are not changed.
  int GetObjectRootReportActions(const char16_t* rootType, std::vector<const SAO_ACTION_ITEM*>* items) const;
  int GetObjectRootSetActions(const char16_t* rootType, SAO_ACTION_LIST* items) const {
    return Select(SAIT_SET, rootType, items);
  }
  int GetObjectRootExecuteActions(const char16_t* rootType, SAO_ACTION_LIST* items) const {
    return Select(SAIT_EXECUTE, rootType, items);
  }
  // One member for each child object the items reach under the root type, in item order.
  int GetObjectRootChildDependencies(const char16_t* rootType, SAO_MEMBER_LIST* members) const;
  // The items on members of the named child object.
  int GetChildObjectsSAO_Action(const char16_t* childObject, SAO_Action* out) const;
  // The members that set values and execute arguments need for their dynamic values.
  int GetObjectRootDynamicMembers(const char16_t* rootType, SAO_MEMBER_LIST* members) const;
  // Same type and locator; with compareValues, equal set values or equal argument texts too.
  static int AreActionsEqual(const SAO_ACTION_ITEM* a, const SAO_ACTION_ITEM* b, int compareValues);

  // The "Actions" element under element. Load gives 0x80090005, the list empty, without one.
  DWORD Save(KesDOG* document, LONG element) const;
  DWORD Load(KesDOG* document, LONG element, int legacyCipher);

  const SAO_ACTION_LIST& GetItems() const { return items_; }

 private:
  class Selected;
  int Count(SAO_ACTION_ITEM_TYPE type) const;
  int Select(SAO_ACTION_ITEM_TYPE type, const char16_t* rootType, SAO_ACTION_LIST* items) const;

  SAO_ACTION_LIST items_;
};

class SAO_ActionModule {
 public:
  SAO_ActionModule() = default;
  virtual ~SAO_ActionModule() = default;

  // Empties name, description, conditions and actions; the scope type stays.
  void Reset();
  void Copy(const SAO_ActionModule* other);

  QString GetName() const { return name_; }
  QString GetDescription() const { return description_; }
  void SetName(const char16_t* name);
  void SetDescription(const char16_t* description);
  SCOPE_TYPE GetScopeType() const { return scopeType_; }
  void SetScopeType(SCOPE_TYPE type) { scopeType_ = type; }
  SAO_Condition* GetConditions() { return &conditions_; }
  const SAO_Condition* GetConditions() const { return &conditions_; }
  SAO_Action* GetActions() { return &actions_; }
  const SAO_Action* GetActions() const { return &actions_; }
  bool HasConditions() const { return conditions_.GetConditionCount() > 0; }
  int GetReportCount() const { return actions_.GetReportCount(); }
  int GetSetCount() const { return actions_.GetSetCount(); }
  int GetExecuteCount() const { return actions_.GetExecuteCount(); }

  // The members the conditions' and then the actions' dynamic values need.
  int GetRootDynamicMembers(const char16_t* rootType, SAO_MEMBER_LIST* members) const;
  // out receives the conditions (either scope) and actions on the named child object; returns the number
  // of actions.
  int GetChildObjectsSAO_Actions(const char16_t* childObject, SAO_ActionModule* out) const;

  // The "ActionModule" element under parent: the first non-zero result of the actions and conditions.
  DWORD Save(KesDOG* document, LONG parent) const;
  // Reads element, or with 0 the first "ActionModule" under the document root (0x80090005 when there is
  // none; with flag set the thread's last error right after that look-up, reading nothing). 0x80090005
  // when "Actions" or "Conditions" is missing.
  DWORD Load(KesDOG* document, LONG element, LONG flag, int legacyCipher);
  // "2.00" documents: "Current Actions" with the actions and conditions directly under element.
  DWORD Load_v2(KesDOG* document, LONG element);

 private:
  DWORD ReadLists(KesDOG* document, LONG element, int legacyCipher);

  QString name_;
  QString description_;
  SCOPE_TYPE scopeType_ = ST_USERS;  // never set by construction or Reset, but always saved
  SAO_Condition conditions_;
  SAO_Action actions_;
};

class SAO_ActionModules {
 public:
  SAO_ActionModules() = default;
  virtual ~SAO_ActionModules() = default;
  SAO_ActionModules(const SAO_ActionModules&) = delete;
  SAO_ActionModules& operator=(const SAO_ActionModules&) = delete;

  void Reset() {
    modules_.clear();
    loadFaults_.clear();
    unreadXml_.clear();
  }
  int GetCount() const { return static_cast<int>(modules_.size()); }
  // The module at a 0-based index, null outside the list.
  SAO_ActionModule* GetAt(int index) const;
  // Takes the module; returns it (null for null).
  SAO_ActionModule* AddModule(std::unique_ptr<SAO_ActionModule> module);
  // Deletes that module when the list holds it.
  void DelModule(SAO_ActionModule* module);
  // The first module of exactly that name, else null.
  SAO_ActionModule* FindModule(const char16_t* name) const;
  // The module named "Current Actions", made and appended when there is none.
  SAO_ActionModule* GetDefaultModule();
  void Copy(const SAO_ActionModules* other);

  bool HasConditions() const;
  int GetReportCount() const;
  int GetSetCount() const;
  int GetExecuteCount() const;
  // out becomes one module per module, carrying only the name, and the one at index also that module's
  // conditions and actions on the named child object. Returns the number of actions given to it.
  int GetChildObjectsSAO_Actions(const char16_t* childObject, int index, SAO_ActionModules* out) const;

  // The "actionModules" section under the document root; while LoadFaults holds any and no module was
  // added or deleted since, the section as the last Load read it, so that a definition refused for it is
  // not written back as one that runs.
  DWORD Save(KesDOG* document) const;
  // Modules that do not read are dropped, each named in LoadFaults, as is a module with a second
  // "Actions" or "Conditions" element; no section gives no modules. Returns 0.
  DWORD Load(KesDOG* document, int legacyCipher);
  // What the last Load could not read, one text a module ("Module \"name\": why"); Copy takes them along.
  const QStringList& LoadFaults() const { return loadFaults_; }
  // "2.00" documents: one module of the given name (else "Current Actions") from the document root.
  DWORD Load_v2(KesDOG* document, const char16_t* name);

  // Module template files ("Scope Action Template Object"): 0 or the document's error code.
  static DWORD SaveModule(const char16_t* path, const SAO_ActionModule* module);
  static DWORD LoadModule(const char16_t* path, SAO_ActionModule* module);
  // The object form: the module's document text as the "xmldef" text property.
  static retcode SaveModuleObject(const SAO_ActionModule* module, CoreObjects::ODataObject object);
  static retcode LoadModuleObject(CoreObjects::ODataObject object, SAO_ActionModule* module);

 private:
  std::vector<std::unique_ptr<SAO_ActionModule>> modules_;
  QStringList loadFaults_;
  QString unreadXml_;  // the section as read, while loadFaults_ holds any
};
