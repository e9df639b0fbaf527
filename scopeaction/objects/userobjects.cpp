#include "scopeaction/objects/userobjects.h"

#include "core/console.h"
#include "core/textchars.h"
#include "outside/kesbase/objects/group.h"
#include "outside/kesbase/uxnetadsibase.h"
#include "platform/text/qstring.h"
#include "scopeaction/objects/accountbind.h"
#include "scopeaction/objects/childobject.h"
#include "scopeaction/objects/computerobject.h"
#include "scopeaction/objects/groupobjects.h"
#include "scopeaction/objects/historyobjects.h"
#include "scopeaction/objects/objectdef.h"
#include "scopeaction/objects/rowtables.h"

namespace {

using W = CoreObjects::TextChars;

constexpr char16_t kExtendedSet[] = u"Extended AD Properties";
constexpr unsigned kUserManageAD = 88;
constexpr int kFirstSessionRow = 39;
constexpr int kLastSessionRow = 44;

// How one row of the "User" table is read and written; null for none.
struct UserRow {
  HRESULT (*read)(const CKesUser&, SAO_MEMBER*);
  HRESULT (*write)(CKesUser&, const SAO_MEMBER&);
};

void Store(SAO_MEMBER* m, const QString& text) { m->SetValue(W(text)); }
void Store(SAO_MEMBER* m, int flag) { m->SetValue(flag ? 1 : 0); }
void StoreNumber(SAO_MEMBER* m, long long number) { m->SetValue(static_cast<long>(number)); }
void Store(SAO_MEMBER* m, const KESTIMESTAMP& stamp) { m->SetValue(stamp); }

template <HRESULT (CKesUser::*Get)(QString&) const>
HRESULT ReadText(const CKesUser& u, SAO_MEMBER* m) {
  QString v;
  const HRESULT hr = (u.*Get)(v);
  Store(m, v);
  return hr;
}
template <HRESULT (CKesUser::*Get)(int&) const>
HRESULT ReadFlag(const CKesUser& u, SAO_MEMBER* m) {
  int v = 0;
  const HRESULT hr = (u.*Get)(v);
  Store(m, v);
  return hr;
}
template <HRESULT (CKesUser::*Get)(int&) const>
HRESULT ReadInt(const CKesUser& u, SAO_MEMBER* m) {
  int v = 0;
  const HRESULT hr = (u.*Get)(v);
  StoreNumber(m, v);
  return hr;
}
template <HRESULT (CKesUser::*Get)(DWORD&) const>
HRESULT ReadDword(const CKesUser& u, SAO_MEMBER* m) {
  DWORD v = 0;
  const HRESULT hr = (u.*Get)(v);
  StoreNumber(m, v);
  return hr;
}
template <HRESULT (CKesUser::*Get)(KESTIMESTAMP&) const>
HRESULT ReadStamp(const CKesUser& u, SAO_MEMBER* m) {
  KESTIMESTAMP v;
  const HRESULT hr = (u.*Get)(v);
  Store(m, v);
  return hr;
}
template <int multiDc>
HRESULT ReadLastLogon(const CKesUser& u, SAO_MEMBER* m) {
  KESTIMESTAMP v;
  const HRESULT hr = u.get_LastLogon(v, multiDc);
  Store(m, v);
  return hr;
}
template <HRESULT (CKesUser::*Get)(DWORD&, int) const, int multiDc>
HRESULT ReadCount(const CKesUser& u, SAO_MEMBER* m) {
  DWORD v = 0;
  const HRESULT hr = (u.*Get)(v, multiDc);
  StoreNumber(m, v);
  return hr;
}

template <HRESULT (CKesUser::*Set)(const QString&)>
HRESULT WriteText(CKesUser& u, const SAO_MEMBER& m) {
  return (u.*Set)(m.GetValueAsString());
}
template <HRESULT (CKesUser::*Set)(int)>
HRESULT WriteInt(CKesUser& u, const SAO_MEMBER& m) {
  return (u.*Set)(static_cast<int>(m.GetValue()));
}

HRESULT ReadNtName(const CKesUser& u, SAO_MEMBER* m) {
  Store(m, u.get_SamAccountName());
  return S_OK;
}
HRESULT ReadUncName(const CKesUser& u, SAO_MEMBER* m) {
  QString v;
  const HRESULT hr = u.get_SamAccountNameUNC(v);
  Store(m, v);
  return hr;
}
HRESULT ReadRdName(const CKesUser& u, SAO_MEMBER* m) {
  Store(m, u.get_RDName());
  return S_OK;
}
HRESULT ReadProfilePath(const CKesUser& u, SAO_MEMBER* m) {
  QString v;
  const HRESULT hr = u.get_AccountProfilePath(v, 0, 0);
  Store(m, v);
  return hr;
}
HRESULT ReadProfileSize(const CKesUser& u, SAO_MEMBER* m) {
  ULONGLONG v = 0;
  const HRESULT hr = u.get_ProfileSize(v);
  m->SetValue(static_cast<unsigned long long>(v));
  return hr;
}
HRESULT WritePrimaryGroup(CKesUser& u, const SAO_MEMBER& m) {
  return u.set_AccountPrimaryGroup(static_cast<DWORD>(m.GetValue64()));
}
HRESULT Unlock(CKesUser& u, const SAO_MEMBER&) { return u.reset_AccountLocked(); }

// Session rows: the session the user was listed with by a computer.
HRESULT ReadRemoteSession(const CKesUser& u, SAO_MEMBER* m) {
  QString v;
  const HRESULT hr = u.get_loginFromMachineInfo(v);
  if (SUCCEEDED(hr)) Store(m, v.isEmpty() ? 0 : 1);
  return hr;
}
HRESULT ReadConsoleSession(const CKesUser& u, SAO_MEMBER* m) {
  int v = 0;
  const HRESULT hr = u.get_loginIsConsoleSession(v);
  if (SUCCEEDED(hr)) Store(m, v);
  return hr;
}
HRESULT ReadSessionId(const CKesUser& u, SAO_MEMBER* m) {
  DWORD v = 0;
  const HRESULT hr = u.get_loginSessionId(v);
  if (SUCCEEDED(hr)) StoreNumber(m, v);
  return hr;
}
template <HRESULT (CKesUser::*Get)(QString&) const>
HRESULT ReadSessionText(const CKesUser& u, SAO_MEMBER* m) {
  QString v;
  const HRESULT hr = (u.*Get)(v);
  if (SUCCEEDED(hr)) Store(m, v);
  return hr;
}

HRESULT ReadCreated(const CKesUser& u, SAO_MEMBER* m) {
  KESTIMESTAMP v;
  const HRESULT hr = u.get_CreateTimeStamp(v);
  Store(m, v);
  return hr;
}
HRESULT ReadModified(const CKesUser& u, SAO_MEMBER* m) {
  KESTIMESTAMP v;
  const HRESULT hr = u.get_ModifyTimeStamp(v);
  Store(m, v);
  return hr;
}

using U = CKesUser;
// Indexed by the row of the "User" attribute table.
const UserRow kUserRows[] = {
    /* 0 */ {ReadNtName, nullptr},
    /* 1 */ {ReadUncName, nullptr},
    /* 2 */ {ReadRdName, nullptr},
    /* 3 */ {ReadText<&U::get_UPName>, WriteText<&U::set_UPName>},
    /* 4 */ {ReadCreated, nullptr},
    /* 5 */ {ReadModified, nullptr},
    /* 6 */ {ReadText<&U::get_FirstName>, WriteText<&U::set_FirstName>},
    /* 7 */ {ReadText<&U::get_LastName>, WriteText<&U::set_LastName>},
    /* 8 */ {ReadText<&U::get_FullName>, WriteText<&U::set_FullName>},
    /* 9 */ {ReadText<&U::get_Description>, WriteText<&U::set_Description>},
    /* 10 */ {ReadText<&U::get_Title>, WriteText<&U::set_Title>},
    /* 11 */ {ReadText<&U::get_Company>, WriteText<&U::set_Company>},
    /* 12 */ {ReadText<&U::get_Office>, WriteText<&U::set_Office>},
    /* 13 */ {ReadText<&U::get_Department>, WriteText<&U::set_Department>},
    /* 14 */ {ReadText<&U::get_Email>, WriteText<&U::set_Email>},
    /* 15 */ {ReadText<&U::get_Telephone>, WriteText<&U::set_Telephone>},
    /* 16 */ {ReadProfilePath, WriteText<&U::set_AccountProfilePath>},
    /* 17 */ {ReadText<&U::get_AccountLogonScript>, WriteText<&U::set_AccountLogonScript>},
    /* 18 */ {ReadText<&U::get_AccountHomeFolder>, nullptr},
    /* 19 */ {ReadFlag<&U::get_AccountDisabled>, WriteInt<&U::set_AccountDisabled>},
    /* 20 */ {ReadFlag<&U::get_AccountExpires>, nullptr},
    /* 21 */ {ReadStamp<&U::get_AccountExpirationDate>, nullptr},
    /* 22 */ {ReadFlag<&U::get_AccountLocked>, Unlock},
    /* 23 */ {ReadInt<&U::get_DialInPermission>, WriteInt<&U::set_DialInPermission>},
    /* 24 */ {ReadFlag<&U::get_PasswordCannotChange>, WriteInt<&U::set_PasswordCannotChange>},
    /* 25 */ {ReadFlag<&U::get_PasswordNeverExpires>, WriteInt<&U::set_PasswordNeverExpires>},
    /* 26 */ {ReadFlag<&U::get_PasswordExpired>, WriteInt<&U::set_PasswordExpired>},
    /* 27 */ {ReadInt<&U::get_PasswordExpirationDays>, nullptr},
    /* 28 */ {nullptr, WriteText<&U::set_Password>},
    /* 29 */ {ReadDword<&U::get_AccountPrimaryGroup>, WritePrimaryGroup},
    /* 30 */ {ReadStamp<&U::get_ProfileTimeStamp>, nullptr},
    /* 31 */ {ReadProfileSize, nullptr},
    /* 32 */ {ReadLastLogon<0>, nullptr},
    /* 33 */ {ReadCount<&U::get_LogonCountSuccess, 0>, nullptr},
    /* 34 */ {ReadCount<&U::get_LogonCountFailure, 0>, nullptr},
    /* 35 */ {ReadDword<&U::get_PasswordAge>, nullptr},
    /* 36 */ {ReadLastLogon<1>, nullptr},
    /* 37 */ {ReadCount<&U::get_LogonCountSuccess, 1>, nullptr},
    /* 38 */ {ReadCount<&U::get_LogonCountFailure, 1>, nullptr},
    /* 39 */ {ReadRemoteSession, nullptr},
    /* 40 */ {ReadConsoleSession, nullptr},
    /* 41 */ {ReadSessionId, nullptr},
    /* 42 */ {ReadSessionText<&U::get_loginStationName>, nullptr},
    /* 43 */ {ReadSessionText<&U::get_loginSessionState>, nullptr},
    /* 44 */ {ReadSessionText<&U::get_loginFromMachineInfo>, nullptr},
};
constexpr int kUserRowCount = static_cast<int>(std::size(kUserRows));

const UserRow* RowOf(int row) { return row >= 0 && row < kUserRowCount ? &kUserRows[row] : nullptr; }

// Hands each object of a KesBase list to a new run instance of Scope, which takes it as Kes.
template <typename Scope, typename Kes>
HRESULT MakeChildren(CKesRootObjectList& objects, SA_OBJECT_LIST* list) {
  for (std::size_t i = 0; i < objects.size(); ++i) {
    std::unique_ptr<CKesRootObject> object = objects.take(i);
    auto* typed = dynamic_cast<Kes*>(object.get());
    if (!typed) continue;
    object.release();
    auto child = std::make_unique<Scope>(1);
    child->FromHandle(std::unique_ptr<Kes>(typed));
    list->push_back(std::move(child));
  }
  return S_OK;
}

}  // namespace

void SA_AddManageADAttributes(SA_baseObject* object, unsigned uID) {
  SAO_MEMBER& member = object->m_Members.emplace_back();
  member.SetAsManagementFnc(W(object->m_csObjectType), u"Manage AD Attributes...",
                            u"Click here to modify the list of accessible Active Directory attributes.", uID, 1, 1, 0);
  member.parentSet = kes::text::toQString(kExtendedSet);
}

int SA_DeclareADSIMembers(SA_baseObject* object, const SA_ADSI_ExtendedHelper& helper, SAO_MEMBER_LIST* list) {
  SAO_MEMBER_LIST members;
  const int count = helper.adexGetDefineAD_Attributes(W(object->m_csObjectType), kExtendedSet, &members);
  SAO_MEMBER_LIST& target = list ? *list : object->m_Members;
  target.insert(target.end(), members.begin(), members.end());
  return count;
}

int SA_GetExtendedSetProperties(SA_baseObject* object, const SA_ADSI_ExtendedHelper& helper, const char16_t* set,
                                SAO_MEMBER_LIST* list) {
  if (set && kes::text::toQString(set) == kExtendedSet && object->m_Members.empty()) {
    if (list) list->clear();
    return SA_DeclareADSIMembers(object, helper, list);
  }
  return object->getAttributeSetMembers(set, list);
}

// --- SA_UserObject ---------------------------------------------------------------------------------

SA_UserObject::SA_UserObject(const OBJECT_DEF* def, int flag) : SA_baseObject(def, flag) {}

HRESULT SA_UserObject::Bind(const char16_t* bindString) {
  m_csBindString = kes::text::toQString(bindString);
  m_pUser = std::make_unique<CKesUser>();
  const HRESULT hr = m_pUser->Bind(W(m_csBindString));
  if (SUCCEEDED(hr)) m_csObjectName = m_pUser->get_Name();
  m_pUser->m_BoundFlag = 1;
  return hr;
}

void SA_UserObject::FromHandle(std::unique_ptr<CKesUser> user) {
  m_pUser = std::move(user);
  if (!m_pUser) return;
  m_csBindString = m_pUser->get_Bindstring();
  m_csObjectName = m_pUser->get_Name();
  m_pUser->m_BoundFlag = 1;
}

HRESULT SA_UserObject::QueryObjectProperty(SAO_MEMBER* member) {
  if (!member) return E_INVALIDARG;
  member->ResetValue();
  const int row = getObjectMemberIndex(member);
  const UserRow* entry = RowOf(row);
  HRESULT hr = SA_E_UNKNOWN_MEMBER;
  if (entry && entry->read) {
    if (!m_pUser) {
      hr = kesobjects::kNotBound;
    } else if (row >= kFirstSessionRow && row <= kLastSessionRow) {
      // Only a user listed with a session has one to read; another user answers no value.
      hr = m_pUser->HasLoginSession() ? entry->read(*m_pUser, member) : S_OK;
      if (FAILED(hr)) member->SAO_DATATYPE_BASE::ResetValue();
    } else {
      hr = entry->read(*m_pUser, member);
    }
  }
  member->SetObjectStatus(SA_LiveResult(hr));
  return hr;
}

HRESULT SA_UserObject::SetObjectProperty(SAO_MEMBER* member) {
  if (!member) return E_INVALIDARG;
  const UserRow* entry = RowOf(getObjectMemberIndex(member));
  HRESULT hr = SA_E_UNKNOWN_MEMBER;
  if (entry && entry->write) hr = m_pUser ? entry->write(*m_pUser, *member) : kesobjects::kNotBound;
  member->SetObjectStatus(SA_LiveResult(hr));
  return hr;
}

HRESULT SA_UserObject::SetObjectPropertiesApply() { return m_pUser ? m_pUser->SetInfo() : kesobjects::kNotBound; }

HRESULT SA_UserObject::GetUNCAccountBindString(const QString& account, QString* bind) const {
  if (!m_pUser) return kesobjects::kNotBound;
  return ::GetUNCAccountBindString(*m_pUser, account, bind);
}

HRESULT SA_UserObject::ExecObjectMethod(SAO_MEMBER* member, QString* errorText) {
  if (errorText) errorText->clear();
  if (!member) return E_INVALIDARG;
  const int row = getObjectMemberIndex(member);
  if (row < 0 || row > 6) return SA_E_UNKNOWN_MEMBER;
  if (!m_pUser) return kesobjects::kNotBound;
  CKesUser& user = *m_pUser;
  switch (row) {
    case 0:
      return user.exec_DeleteObject();
    case 1:
      return user.exec_MoveObject(GetMethodArgument(*member, 0).GetValueAsString());
    case 2: {
      GetMethodArgument(*member, 8);  // all nine, or the invalid-argument exception before anything is sent
      kesobjects::SMM_SMTP_INFO smtp;
      smtp.iDefined = 1;
      smtp.csServer = GetMethodArgument(*member, 5).GetValueAsString();
      smtp.iPort = static_cast<std::uint16_t>(GetMethodArgument(*member, 6).GetValue());
      smtp.csUID = GetMethodArgument(*member, 7).GetValueAsString();
      smtp.csPWD = GetMethodArgument(*member, 8).GetValueAsString();
      smtp.iNeedAuth = smtp.csUID.isEmpty() ? 0 : 1;
      QString body = GetMethodArgumentText(*member, 4);
      body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
      body.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
      return user.exec_SendEmail(GetMethodArgument(*member, 3).GetValueAsString(), body, &smtp,
                                 GetMethodArgument(*member, 1).GetValueAsString(),
                                 GetMethodArgument(*member, 2).GetValueAsString(),
                                 GetMethodArgument(*member, 0).GetValueAsString(), 0);
    }
    case 3: {
      KESTIMESTAMP date = GetMethodArgument(*member, 1).GetValueDateTime();
      const bool expires = GetMethodArgument(*member, 0).GetValue() != 0;
      if (!expires) date = KESTIMESTAMP();
      else if (!date.IsValid()) return E_INVALIDARG;
      const HRESULT hr = user.set_AccountExpirationDate(date);
      return SUCCEEDED(hr) ? user.SetInfo() : hr;
    }
    case 4:
      return user.exec_SetHomeFolder(GetMethodArgument(*member, 0).GetValueAsString(),
                                     GetMethodArgument(*member, 1).GetValueAsString());
    default: {
      const QString account = GetMethodArgument(*member, 0).GetValueAsString();
      QString bind;
      // A group that cannot be named is not guessed at.
      if (const HRESULT hr = GetUNCAccountBindString(account, &bind); FAILED(hr)) return hr;
      bind = NormalizeBindString(bind);
      return row == 5 ? user.exec_AddGroupMembership(bind) : user.exec_DelGroupMembership(bind);
    }
  }
}

// --- SA_UserDomainObject ---------------------------------------------------------------------------

SA_UserDomainObject::SA_UserDomainObject(int flag) : SA_UserObject(SAO_GetObjectDef(u"SA_UserDomainObject"), flag) {
  if (flag == 0 && UxNetADSI::IsActiveDirectoryEnabled()) {
    SA_AddManageADAttributes(this, kUserManageAD);
    declareADSIMembers(nullptr);
  }
}

int SA_UserDomainObject::declareADSIMembers(SAO_MEMBER_LIST* list) { return SA_DeclareADSIMembers(this, m_ADSIHelper, list); }

int SA_UserDomainObject::GetAttributeSetProperties(const char16_t* set, SAO_MEMBER_LIST* list) {
  return SA_GetExtendedSetProperties(this, m_ADSIHelper, set, list);
}

HRESULT SA_UserDomainObject::QueryObjectProperty(SAO_MEMBER* member) {
  if (member && member->uID >= SA_EXTENDED_MEMBER_BASE) {
    if (!m_pUser) return kesobjects::kNotBound;
    return SA_ADSI_ExtendedHelper::adexQueryObjectProperty(m_pUser.get(), member);
  }
  return SA_UserObject::QueryObjectProperty(member);
}

HRESULT SA_UserDomainObject::SetObjectProperty(SAO_MEMBER* member) {
  if (member && member->uID >= SA_EXTENDED_MEMBER_BASE) {
    if (!m_pUser) return kesobjects::kNotBound;
    return SA_ADSI_ExtendedHelper::adexSetObjectProperty(m_pUser.get(), member);
  }
  return SA_UserObject::SetObjectProperty(member);
}

HRESULT SA_UserDomainObject::InstanciateObjectChildMembers(const char16_t* childParams, SA_OBJECT_LIST* list) {
  if (!list) return E_INVALIDARG;
  list->clear();
  const int kind = getObjectChildObjectIndex(childParams);
  if (kind < 0 || kind > 2) return E_INVALIDARG;
  if (!m_pUser) return kesobjects::kNotBound;
  HRESULT hr = S_OK;
  if (kind == 0) {
    CoreObjects::ODataObjectList events;
    hr = m_pUser->get_LoginHistory(events);
    if (SUCCEEDED(hr))
      for (int position = 1; position <= events.GetCount(); ++position) {
        auto child = std::make_unique<SA_LoginHistoryComp>(1);
        child->FromHandle(Services::KCoS::Operator::OWinLoginEvent(events.GetAt(position)));
        child->setQueryResultCode(SA_LiveResult(hr));
        list->push_back(std::move(child));
      }
  } else if (kind == 1) {
    CKesRootObjectList computers;
    hr = m_pUser->get_LoggedInComputers(computers);
    if (hr == kesobjects::kNoRoamingProfile)
      SendConsoleMessage(MB_ICONINFORMATION,
                         u"Kestrava cannot auto-detect the logged-in computer(s) of '%s' because the user's account "
                         u"is not configured with the required settings to activate auto-detection.",
                         m_csObjectName.toStdU16String().c_str());
    if (SUCCEEDED(hr)) hr = MakeChildren<SA_ComputerObject, CKesComputer>(computers, list);
  } else {
    CKesRootObjectList groups;
    hr = m_pUser->get_GroupMemberships(groups);
    if (SUCCEEDED(hr)) hr = MakeChildren<SA_GroupDomainObject, CKesGroup>(groups, list);
  }
  if (FAILED(hr)) list->clear();
  return hr;
}

// --- SA_UserLocalObject ----------------------------------------------------------------------------

SA_UserLocalObject::SA_UserLocalObject(int flag) : SA_UserObject(SAO_GetObjectDef(u"SA_UserLocalObject"), flag) {}

int SA_UserLocalObject::getObjectMemberIndex(const SAO_MEMBER* member) {
  // The row the item names, not the number it was stored with: a number of another row would run that row.
  const int own = getOwnMemberIndex(member);
  if (own < 0 || (member->type != SMT_ATTRIBUTE && member->type != SMT_METHOD)) return own;
  const int row = SA_GetRowTables().Translate(u"SA_UserLocalObject", member->type == SMT_METHOD, own);
  return row >= 0 ? row : own;
}

HRESULT SA_UserLocalObject::InstanciateObjectChildMembers(const char16_t* childParams, SA_OBJECT_LIST* list) {
  if (!list) return E_INVALIDARG;
  list->clear();
  if (getObjectChildObjectIndex(childParams) != 0) return E_INVALIDARG;
  if (!m_pUser) return kesobjects::kNotBound;
  CKesRootObjectList groups;
  HRESULT hr = m_pUser->get_GroupMemberships(groups);
  if (SUCCEEDED(hr)) hr = MakeChildren<SA_GroupLocalObject, CKesGroup>(groups, list);
  if (FAILED(hr)) list->clear();
  return hr;
}
