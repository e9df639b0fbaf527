// The group scope objects: SA_GroupDomainObject, one group of the directory (with its extended Active
// Directory attributes), and SA_GroupLocalObject, one local group of a computer, on their shared base
// SA_GroupObject, which owns the KesBase group and answers and sets its values, runs its methods and lists
// its members. The local class runs each of its rows as the domain row the row table gives. An object is
// used by one thread at a time.
#pragma once

#include <memory>

#include "outside/kesbase/objects/group.h"
#include "scopeaction/objects/baseobject.h"
#include "scopeaction/objects/extendedhelper.h"

class SA_GroupObject : public SA_baseObject {
 public:
  SA_GroupObject(const OBJECT_DEF* def, int flag);

  HRESULT SetRuntimeParams(const char16_t*) override { return S_OK; }
  HRESULT Bind(const char16_t* bindString) override;
  // Takes a bound group object.
  void FromHandle(std::unique_ptr<CKesGroup> group);
  int GetAttributeSetProperties(const char16_t* set, SAO_MEMBER_LIST* list) override {
    return getAttributeSetMembers(set, list);
  }
  HRESULT QueryObjectProperty(SAO_MEMBER* member) override;
  HRESULT SetObjectProperty(SAO_MEMBER* member) override;
  HRESULT SetObjectPropertiesApply() override;
  HRESULT ExecObjectMethod(SAO_MEMBER* member, QString* errorText) override;
  // Child kind 0: the members, one SA_GroupMemberObject each.
  HRESULT InstanciateObjectChildMembers(const char16_t* childParams, SA_OBJECT_LIST* list) override;

  CKesGroup* group() const { return m_pGroup.get(); }

 protected:
  std::unique_ptr<CKesGroup> m_pGroup;
};

class SA_GroupDomainObject : public SA_GroupObject {
 public:
  explicit SA_GroupDomainObject(int flag);

  int GetAttributeSetProperties(const char16_t* set, SAO_MEMBER_LIST* list) override;
  HRESULT QueryObjectProperty(SAO_MEMBER* member) override;
  HRESULT SetObjectProperty(SAO_MEMBER* member) override;

  int declareADSIMembers(SAO_MEMBER_LIST* list);

  SA_ADSI_ExtendedHelper m_ADSIHelper{ADSIEX_GROUP};
};

class SA_GroupLocalObject : public SA_GroupObject {
 public:
  explicit SA_GroupLocalObject(int flag);

  // The "Group" row of the attribute or method the member names; other members their own row.
  int getObjectMemberIndex(const SAO_MEMBER* member) override;
};
