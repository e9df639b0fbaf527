// The user scope objects: SA_UserDomainObject, one user of the directory (with its extended Active
// Directory attributes), and SA_UserLocalObject, one local account of a computer, on their shared base
// SA_UserObject, which owns the KesBase user and answers, sets and applies the account's values, runs its
// methods and lists its groups, logins and logged-in computers. The local class runs each of its rows as
// the domain row the row table gives. An object is used by one thread at a time.
#pragma once

#include <memory>

#include "outside/kesbase/objects/user.h"
#include "scopeaction/objects/baseobject.h"
#include "scopeaction/objects/extendedhelper.h"

class SA_UserObject : public SA_baseObject {
 public:
  SA_UserObject(const OBJECT_DEF* def, int flag);

  HRESULT SetRuntimeParams(const char16_t*) override { return S_OK; }
  // Replaces the user object; the object's name is the account's on success.
  HRESULT Bind(const char16_t* bindString) override;
  // Takes a bound user object.
  void FromHandle(std::unique_ptr<CKesUser> user);
  int GetAttributeSetProperties(const char16_t* set, SAO_MEMBER_LIST* list) override {
    return getAttributeSetMembers(set, list);
  }
  HRESULT QueryObjectProperty(SAO_MEMBER* member) override;
  HRESULT SetObjectProperty(SAO_MEMBER* member) override;
  HRESULT SetObjectPropertiesApply() override;
  HRESULT ExecObjectMethod(SAO_MEMBER* member, QString* errorText) override;

  CKesUser* user() const { return m_pUser.get(); }

 protected:
  // "WinNT://DOMAIN/NAME" of an account named to a method; see accountbind.h.
  HRESULT GetUNCAccountBindString(const QString& account, QString* bind) const;

  std::unique_ptr<CKesUser> m_pUser;
};

class SA_UserDomainObject : public SA_UserObject {
 public:
  // A definition instance (flag 0) of a network with Active Directory also offers "Manage AD
  // Attributes..." and the stored extended attributes.
  explicit SA_UserDomainObject(int flag);

  int GetAttributeSetProperties(const char16_t* set, SAO_MEMBER_LIST* list) override;
  HRESULT QueryObjectProperty(SAO_MEMBER* member) override;
  HRESULT SetObjectProperty(SAO_MEMBER* member) override;
  HRESULT InstanciateObjectChildMembers(const char16_t* childParams, SA_OBJECT_LIST* list) override;

  // Appends the extended members to the list, or to m_Members without one; their number.
  int declareADSIMembers(SAO_MEMBER_LIST* list);

  SA_ADSI_ExtendedHelper m_ADSIHelper{ADSIEX_USER};
};

class SA_UserLocalObject : public SA_UserObject {
 public:
  explicit SA_UserLocalObject(int flag);

  HRESULT InstanciateObjectChildMembers(const char16_t* childParams, SA_OBJECT_LIST* list) override;
  // The "User" row of the attribute or method the member names; other members their own row.
  int getObjectMemberIndex(const SAO_MEMBER* member) override;
};

// The management function of the domain classes, and its member number per class.
void SA_AddManageADAttributes(SA_baseObject* object, unsigned uID);
// The object's extended members appended to the list, or to its own members without one; their number.
int SA_DeclareADSIMembers(SA_baseObject* object, const SA_ADSI_ExtendedHelper& helper, SAO_MEMBER_LIST* list);
// "Extended AD Properties" (exactly) on a run instance, which declares no members, lists the extended
// members; any other set as declared.
int SA_GetExtendedSetProperties(SA_baseObject* object, const SA_ADSI_ExtendedHelper& helper, const char16_t* set,
                                SAO_MEMBER_LIST* list);
