// The file-system and registry scope objects. Each class plays three parts: the computer's pass-through
// root (bound to the computer's network name) that lists the directory or key an accessible-path member
// names; a listed object owning one KesBase file or registry child, answering its attributes (and, for
// files, the two delete methods); and the editor's definition instance, which offers the management
// function and the accessible paths, or, given a path definition string, that path's attributes and
// methods. An object is used by one thread at a time.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>

#include "outside/kesbase/objects/childobjects.h"
#include "scopeaction/objects/baseobject.h"

class CKesComputer;

// Bind of every pass-through root: bind string and object name become the name, the object passes
// through to its children. Returns 0.
HRESULT SA_BindPassThrough(SA_baseObject* object, const char16_t* name);

// Appends to `own` each added member that `same` finds nowhere in it, then copies `own` into `out` (when
// given). Returns the number of members of `own`.
int SA_AppendMembersOnce(SAO_MEMBER_LIST& own, SAO_MEMBER_LIST added,
                         bool (*same)(const SAO_MEMBER& a, const SAO_MEMBER& b), SAO_MEMBER_LIST* out);

// What tells the file-system class from the registry class.
struct SA_PATHOBJECT_TRAITS {
  const char16_t* className;
  const char16_t* typeQualifier;
  const char16_t* recurseSuffix;
  const char16_t* managementCaption;
  const char16_t* managementTip;
  unsigned managementNumber;
  const char16_t* badDefinitionMessage;  // "%s": the definition string
  const char16_t* listingFailureMessage;  // "%s" three times: path, computer, error text
  bool (*parse)(const QString& text, QString& path, QString& display, bool& recurse);
  QStringList (*loadAccessibleList)();
  HRESULT (*list)(CKesComputer& computer, const QString& path, bool recurse, CKesChildObjectList& out);
};

class SA_AccessiblePathObject : public SA_baseObject {
 public:
  SA_AccessiblePathObject(const SA_PATHOBJECT_TRAITS& traits, int flag);
  ~SA_AccessiblePathObject() override;

  HRESULT SetRuntimeParams(const char16_t* params) override;
  int mayContainsSelfAsChild() override { return 1; }
  HRESULT Bind(const char16_t* name) override { return SA_BindPassThrough(this, name); }
  void declareObjectMembers() override;
  // Each member once, however often it is called.
  int GetAttributeSetProperties(const char16_t* set, SAO_MEMBER_LIST* list) override;
  // An object holding no outside object answers 0x80070648 with no value.
  HRESULT QueryObjectProperty(SAO_MEMBER* member) override;
  HRESULT SetObjectProperty(SAO_MEMBER*) override { return SA_E_UNKNOWN_MEMBER; }
  HRESULT SetObjectPropertiesApply() override { return S_OK; }
  // A method the class does not declare, or an object holding no outside object, gives 0x80070648.
  HRESULT ExecObjectMethod(SAO_MEMBER* member, QString* errorText) override;
  // Lists the directory or key of a path definition string on the computer named by the object's name.
  HRESULT InstanciateObjectChildMembers(const char16_t* params, SA_OBJECT_LIST* list) override;

  // Takes the outside object; the bind string becomes its name.
  void FromHandle(std::unique_ptr<CKesChildObject> child);
  const CKesChildObject* outsideObject() const { return m_pObject.get(); }
  int isRunInstance() const { return m_bRunInstance; }
  QString runtimeParams() const { return m_csRuntimeParams; }
  // An object of the kind a listing of the path definition makes, unbound; null when the definition
  // does not read.
  std::unique_ptr<SA_baseObject> NewPathKind(const QString& params) const;

 protected:
  // A run instance of the same class.
  virtual std::unique_ptr<SA_AccessiblePathObject> NewRunInstance() const = 0;
  // Stores attribute `row` of the held object into the member: SA_E_UNKNOWN_MEMBER for a row the class
  // does not have, HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for a fact the held record lacks.
  virtual HRESULT ReadAttribute(int row, SAO_MEMBER* member) const = 0;
  virtual HRESULT RunMethod(int, SAO_MEMBER*) { return SA_E_UNKNOWN_MEMBER; }

  std::unique_ptr<CKesChildObject> m_pObject;
  int m_bRunInstance = 0;
  QString m_csRuntimeParams;

 private:
  void AddAttributeMembers(SAO_MEMBER_LIST* list) const;
  QString DisplayName(const QString& display, bool recurse) const;

  const SA_PATHOBJECT_TRAITS& traits_;
};

class SA_ComputerFileSys : public SA_AccessiblePathObject {
 public:
  explicit SA_ComputerFileSys(int flag);
  const CKesComputerFileObject* file() const { return dynamic_cast<const CKesComputerFileObject*>(m_pObject.get()); }

 protected:
  std::unique_ptr<SA_AccessiblePathObject> NewRunInstance() const override {
    return std::make_unique<SA_ComputerFileSys>(1);
  }
  HRESULT ReadAttribute(int row, SAO_MEMBER* member) const override;
  HRESULT RunMethod(int row, SAO_MEMBER* member) override;
};

class SA_ComputerRegistry : public SA_AccessiblePathObject {
 public:
  explicit SA_ComputerRegistry(int flag);
  const CKesComputerRegistryObject* entry() const {
    return dynamic_cast<const CKesComputerRegistryObject*>(m_pObject.get());
  }

 protected:
  std::unique_ptr<SA_AccessiblePathObject> NewRunInstance() const override {
    return std::make_unique<SA_ComputerRegistry>(1);
  }
  HRESULT ReadAttribute(int row, SAO_MEMBER* member) const override;
};

// A flag of a record: true when any byte of its value is non-zero, whatever width it was stored with;
// false when absent.
bool SA_RecordFlag(const CoreObjects::ODataObject& record, const char* key);
