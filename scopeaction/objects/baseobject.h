// SA_baseObject: the base of every scope object, one directory or network object a scope action acts on.
// It declares the object's members from its class's descriptor, finds members by dotted path, and runs a
// scope action's modules on the object (ExecuteSAO): conditions, report, set, execute and child-object
// actions, with every failure written into the run record. Derived classes bind, query, set, run methods
// and list child objects. An instance is used by one thread at a time; node threads execute different
// instances at once and share only the run state (runstate.h).
#pragma once

#include <QSet>
#include <QString>
#include <atomic>
#include <cstdarg>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "core/retcode.h"
#include "records/queryresult.h"
#include "scopeaction/engine/record/runrecords.h"
#include "scopeaction/model/action.h"
#include "scopeaction/model/member.h"
#include "scopeaction/objects/objectdef.h"

namespace nsScopeActionData {
class CKesSA_Database;
}

class SA_baseObject;
using SA_OBJECT_LIST = std::vector<std::unique_ptr<SA_baseObject>>;

// A member row the class does not handle (Win32 error 1608).
constexpr HRESULT SA_E_UNKNOWN_MEMBER = static_cast<HRESULT>(0x80070648u);

// -1 nothing to do, 0 failed, 1 good, 2 partial.
using SAEXEC_RESULT = int;
constexpr SAEXEC_RESULT SAEXEC_NONE = -1;
constexpr SAEXEC_RESULT SAEXEC_FAILED = 0;
constexpr SAEXEC_RESULT SAEXEC_GOOD = 1;
constexpr SAEXEC_RESULT SAEXEC_PARTIAL = 2;

// 0 false, 1 true, 2 either.
enum FUZZY_BOOL : int { FB_FALSE = 0, FB_TRUE = 1, FB_EITHER = 2 };

// Where an object's records go in the run record.
struct SAO_LOG_CONTEXT {
  LONG hMetadata = 0;
  QString metadataPath;
  QString typeName;
  QString objectName;
  QString typeQualifier;
  LONG hError = 0;
  LONG hData = 0;
  SAO_LOG_CONTEXT* parent = nullptr;
  // A top-level execution's own run record, which its node co-owns: a node given up by its run and
  // still going writes there (or nowhere, once it is complete), never into a later run's record.
  nsScopeActionData::CKesSA_Database* store = nullptr;
  // The object's name and source in the record, made for its data node and kept for its good node.
  nsScopeActionData::REDUCED_BINDSTRING reduced;
};

class SAO_RunPlans;

struct SAOEXEC_PARAM {
  int evaluateConditions = 1;
  const SAO_ActionModules* modules = nullptr;
  SAO_LOG_CONTEXT* parentContext = nullptr;
  nsScopeActionData::CKesSA_Database* store = nullptr;
  void* scopeAction = nullptr;  // handed on to child executions, never read here
  // The run's plans, handed on to child executions; without them each object works its plan out itself.
  SAO_RunPlans* plans = nullptr;
};

// A child object a module's actions reach from an object of some type: its name, its listing's
// parameters, and the modules its objects run (the one module's conditions and actions on it).
struct SAO_CHILD_PLAN {
  QString name;
  QString params;
  SAO_ActionModules modules;
};
using SAO_CHILD_PLANS = std::vector<std::unique_ptr<SAO_CHILD_PLAN>>;

// The child plans of one object type and module, worked out from modules that are the same for every
// object of a run, so a run works each out once. Plans of the plans' own child modules are kept too, so
// the modules given must outlive the plans and not change. Node threads share one.
class SAO_RunPlans {
 public:
  const SAO_CHILD_PLANS& Children(const SAO_ActionModules* modules, const QString& type, int index);
  // The plans from scratch: what Children keeps.
  static SAO_CHILD_PLANS Make(const SAO_ActionModules* modules, const QString& type, int index);

 private:
  std::mutex lock_;
  std::map<std::tuple<const SAO_ActionModules*, QString, int>, SAO_CHILD_PLANS> plans_;
};

struct OBJECT_CACHE_ENTRY {
  QString key;
  SA_OBJECT_LIST objects;
};

// What one top-level execution has queried: member values by asking object and locator (on a computer a
// user's member is its first user's, on each user that user's own), and child-object lists by key. It owns
// the listed child objects, so an asking object outlives its values. noObjectLogged: the keys of empty
// lists whose dynamic values have said so in the record, once.
struct SAO_CACHE {
  std::map<const SA_baseObject*, SAO_MEMBER_LIST> values;
  std::vector<std::unique_ptr<OBJECT_CACHE_ENTRY>> objectLists;
  QSet<QString> noObjectLogged;
};

class SA_baseObject : public SAO_RuntimeObject {
 public:
  // noDeclare 0 declares the members from the descriptor; a null descriptor declares nothing.
  SA_baseObject(const OBJECT_DEF* def, int noDeclare);
  ~SA_baseObject() override;
  SA_baseObject(const SA_baseObject&) = delete;
  SA_baseObject& operator=(const SA_baseObject&) = delete;

  // --- what each class provides ------------------------------------------------------------------

  HRESULT SetRuntimeParams(const char16_t* params) override = 0;
  virtual int mayContainsSelfAsChild() { return 0; }
  virtual HRESULT Bind(const char16_t* bindString);
  virtual void declareObjectMembers();
  virtual int GetAttributeSetProperties(const char16_t* set, SAO_MEMBER_LIST* list) = 0;
  virtual HRESULT QueryObjectProperty(SAO_MEMBER* member) = 0;
  virtual HRESULT SetObjectProperty(SAO_MEMBER* member) = 0;
  virtual HRESULT SetObjectPropertiesApply() = 0;
  virtual HRESULT ExecObjectMethod(SAO_MEMBER* member, QString* errorText) = 0;
  // On failure the class has deleted what it made and the list is empty.
  virtual HRESULT InstanciateObjectChildMembers(const char16_t* childParams, SA_OBJECT_LIST* list) = 0;
  // The row of the class's code that runs the member; by default its own row.
  virtual int getObjectMemberIndex(const SAO_MEMBER* member);
  // The member's row in its own descriptor table (by name, ignoring case), -1 when none.
  int getOwnMemberIndex(const SAO_MEMBER* member) const;
  // An execution of the object begins (true) or ends (false): while one runs the object may keep what
  // its queries answered, so that queries of one execution share an answer; no answer outlives it.
  virtual void KeepAnswers(bool) {}

  // --- class registry and members ----------------------------------------------------------------

  // The class registered under exactly that name, else null.
  static const SAO_RUNTIME_CLASS* getObjectClass(const char16_t* className);

  // Resolves a dotted path of set and child-object steps and one member for a report (0), set (1) or
  // execute (2) item: 1 and the member in *out, else 0. Paths of more than 32 steps are refused.
  int Find_Property(const char16_t* path, SAO_ACTION_ITEM_TYPE type, SAO_MEMBER* out,
                    const char16_t* setFilter = nullptr);
  void Get_Properties(SAO_MEMBER_LIST* list, const char16_t* set, FUZZY_BOOL readable, FUZZY_BOOL settable,
                      FUZZY_BOOL methods, FUZZY_BOOL filterA, FUZZY_BOOL filterB) const;
  void Get_ManagementCallbacks(SAO_MEMBER_LIST* list, const char16_t* set, FUZZY_BOOL report, FUZZY_BOOL setting,
                               FUZZY_BOOL execute) const;
  void Get_ChildObjects(SAO_MEMBER_LIST* list, const char16_t* set, int leaveOutFlagged) const;
  bool IsAttributeSetEmpty(const char16_t* set, int withChildren, FUZZY_BOOL readable, FUZZY_BOOL settable,
                           FUZZY_BOOL methods, FUZZY_BOOL filterA, FUZZY_BOOL filterB) const;
  void Get_AttributeSets(SAO_MEMBER_LIST* list, int withChildren, FUZZY_BOOL readable, FUZZY_BOOL settable,
                         FUZZY_BOOL methods, FUZZY_BOOL filterA, FUZZY_BOOL filterB) const;
  int getObjectChildObjectIndex(const char16_t* name) const;
  // The readable attributes of a set, built as declared; returns their number.
  int getAttributeSetMembers(const char16_t* set, SAO_MEMBER_LIST* list) const;

  QString GetBindstring() const { return m_csBindString; }
  void setQueryResultCode(const Services::KCoS::Operator::OQryResult& result) { m_QueryResult = result; }
  Services::KCoS::Operator::OQryResult getQueryResultCode() const { return m_QueryResult; }

  static void SetTracingMode(int tracing);
  // Fields 7 to 11 of KesBase's options: a, b, then !a and !b when c is set (else 0 and 0), then d.
  static void SetModuleExecOptions(int a, int b, int c, int d);

  // --- execution ---------------------------------------------------------------------------------

  // Runs module `module` (-1: all) of the parameter block on this object. An exception thrown by a class
  // operation leaves it, after the call's own cache is freed and the object's handles are closed.
  SAEXEC_RESULT ExecuteSAO(SAOEXEC_PARAM* param, int module, const char16_t* displayName, SAO_CACHE* cache);

  // Canonical form of a "WinNT://" bind string, remembered for the run; other texts as given.
  static QString NormalizeBindString(const QString& bindString);

  QString m_csObjectType;
  QString m_csObjectTypeDescription;
  QString m_csObjectName;
  SAO_MEMBER_LIST m_Members;
  int m_bPassThrough = 0;
  int m_bNoOwnValues = 0;
  QString m_csTypeQualifier;
  Services::KCoS::Operator::OQryResult m_QueryResult;
  QString m_csDisplayName;
  QString m_csBindString;
  SAO_LOG_CONTEXT m_LogContext;
  const OBJECT_DEF* m_pObjectDef = nullptr;

  // Set by a starting run while node threads of an earlier one may still trace.
  static std::atomic<int> m_bTracingMode;

 protected:
  // The argument at index of a method member; throws CInvalidArgException when the member has too few.
  static const METHOD_ARGUMENT& GetMethodArgument(const SAO_MEMBER& member, int index);
  // The argument's text as given, blanks kept (GetValueAsString trims); the same exception.
  static QString GetMethodArgumentText(const SAO_MEMBER& member, int index);

  void traceAdd(const char16_t* format, ...);

  retcode assessObjectConditions(const SAO_Condition* conditions, SAO_CACHE* cache);
  SAEXEC_RESULT processReportActions(const SAO_Action* actions);
  SAEXEC_RESULT processSetActions(const SAO_Action* actions, SAO_CACHE* cache);
  SAEXEC_RESULT processExecuteActions(const SAO_Action* actions, SAO_CACHE* cache);
  SAEXEC_RESULT processChildObjectActions(int module, SAOEXEC_PARAM* param, const SAO_Action* actions,
                                          SAO_CACHE* cache);

  HRESULT QueryObjectProperties(SAO_MEMBER_LIST* list);
  HRESULT PreQueryObjectDynaValues(SAO_MEMBER_LIST* list, SAO_CACHE* cache);
  HRESULT QueryObjectDynaValue(SAO_DATATYPE_BASE* value, SAO_CACHE* cache);

 private:
  friend class SA_ExecutionGuard;

  SAEXEC_RESULT ExecuteActionModule(int module, SAOEXEC_PARAM* param, SAO_CACHE* cache);
  HRESULT QueryChildObjects(const QString& childParams, SA_OBJECT_LIST** out, SAO_CACHE* cache);
  HRESULT QueryDynaValueMember(SAO_MEMBER* member, SAO_CACHE* cache, int* fromCache);
  int FindPropertyAt(const QString& path, SAO_ACTION_ITEM_TYPE type, SAO_MEMBER* out, const char16_t* setFilter,
                     int depth);

  void AddObjectValueToCache(SAO_CACHE* cache, const SAO_MEMBER& member) const;
  int GetObjectValueFromCache(SAO_CACHE* cache, SAO_MEMBER* member) const;
  static void ResetObjectValueCache(SAO_CACHE* cache);
  SA_OBJECT_LIST* AddObjectListToCache(SAO_CACHE* cache, const QString& childParams, SA_OBJECT_LIST list);
  SA_OBJECT_LIST* GetObjectListFromCache(SAO_CACHE* cache, const QString& childParams) const;
  static void ResetObjectCache(SAO_CACHE* cache);
  static void FreeCache(SAO_CACHE* cache);

  // The context records go to: the parent's for a pass-through object running under a parent.
  SAO_LOG_CONTEXT* LogContext();
  // "name" or "name [type > object]" for a non-root context.
  QString PropertyText(const SAO_MEMBER& member);
  void InsertLog(int type, const QString* property, const QString& error);
  void InsertLog_CriticalError(const QString& error);
  void InsertLog_ConditionError(const QString* property, const QString& error);
  void InsertLog_ReportError(const QString& property, const QString& error);
  // The text of a failed read or change of this object: a damaged store of its computer is named with the
  // file, an agent link that no agent answers with where the agent was looked for.
  QString ObjectErrorText(HRESULT hr) const;
  void InsertLog_SetError(const QString* property, const QString& error);
  void InsertLog_ExecError(const QString& property, const QString& error);
  void InsertLog_ChildObjectError(const QString& property, const QString& error);
  void RegisterReportedValue(const SAO_MEMBER& member);
  void CloseLogContext();

  // Set while the object runs as a pass-through child: the parent context it writes into.
  SAO_LOG_CONTEXT* passThroughContext_ = nullptr;
};

// The status of a value read from the object itself, not from the inventory: the read's result, live.
Services::KCoS::Operator::OQryResult SA_LiveResult(HRESULT hr);

// The context fields a child object takes from its parent before its own execution sets them up.
void SAO_CopyLogContext(const SAO_LOG_CONTEXT& from, SAO_LOG_CONTEXT* to);
