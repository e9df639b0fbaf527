#include "scopeaction/objects/groupobjects.h"

#include "core/textchars.h"
#include "outside/kesbase/uxnetadsibase.h"
#include "platform/text/qstring.h"
#include "scopeaction/objects/accountbind.h"
#include "scopeaction/objects/historyobjects.h"
#include "scopeaction/objects/objectdef.h"
#include "scopeaction/objects/rowtables.h"
#include "scopeaction/objects/userobjects.h"

namespace {

using W = CoreObjects::TextChars;

constexpr unsigned kGroupManageAD = 90;

void StoreText(SAO_MEMBER* m, const QString& text) { m->SetValue(W(text)); }
void StoreNumber(SAO_MEMBER* m, long long number) { m->SetValue(static_cast<long>(number)); }

template <HRESULT (CKesGroup::*Get)(QString&) const>
HRESULT ReadText(const CKesGroup& g, SAO_MEMBER* m) {
  QString v;
  const HRESULT hr = (g.*Get)(v);
  StoreText(m, v);
  return hr;
}
template <typename T, HRESULT (CKesGroup::*Get)(T&) const>
HRESULT ReadNumber(const CKesGroup& g, SAO_MEMBER* m) {
  T v = 0;
  const HRESULT hr = (g.*Get)(v);
  StoreNumber(m, v);
  return hr;
}
template <HRESULT (CKesRootObject::*Get)(KESTIMESTAMP&) const>
HRESULT ReadStamp(const CKesGroup& g, SAO_MEMBER* m) {
  KESTIMESTAMP v;
  const HRESULT hr = (g.*Get)(v);
  m->SetValue(v);
  return hr;
}
HRESULT ReadNtName(const CKesGroup& g, SAO_MEMBER* m) {
  StoreText(m, g.get_SamAccountName());
  return S_OK;
}
HRESULT ReadUncName(const CKesGroup& g, SAO_MEMBER* m) {
  QString v;
  const HRESULT hr = g.get_SamAccountNameUNC(v);
  StoreText(m, v);
  return hr;
}
HRESULT ReadRdName(const CKesGroup& g, SAO_MEMBER* m) {
  StoreText(m, g.get_RDName());
  return S_OK;
}

using G = CKesGroup;
// Readers indexed by the row of the "Group" attribute table; rows 7, 8 and 9 are also written.
HRESULT (*const kGroupReaders[])(const CKesGroup&, SAO_MEMBER*) = {
    ReadNtName,
    ReadUncName,
    ReadRdName,
    ReadStamp<&CKesRootObject::get_CreateTimeStamp>,
    ReadStamp<&CKesRootObject::get_ModifyTimeStamp>,
    ReadNumber<DWORD, &G::get_MemberCount>,
    ReadNumber<DWORD, &G::get_ID>,
    ReadText<&G::get_Description>,
    ReadText<&G::get_Email>,
    ReadText<&G::get_Note>,
    ReadNumber<int, &G::get_Scope>,
    ReadNumber<int, &G::get_Type>,
};
constexpr int kGroupRowCount = static_cast<int>(std::size(kGroupReaders));

}  // namespace

// --- SA_GroupObject --------------------------------------------------------------------------------

SA_GroupObject::SA_GroupObject(const OBJECT_DEF* def, int flag) : SA_baseObject(def, flag) {}

HRESULT SA_GroupObject::Bind(const char16_t* bindString) {
  m_csBindString = kes::text::toQString(bindString);
  m_pGroup = std::make_unique<CKesGroup>();
  const HRESULT hr = m_pGroup->Bind(W(m_csBindString));
  if (SUCCEEDED(hr)) m_csObjectName = m_pGroup->get_Name();
  m_pGroup->m_BoundFlag = 1;
  return hr;
}

void SA_GroupObject::FromHandle(std::unique_ptr<CKesGroup> group) {
  m_pGroup = std::move(group);
  if (!m_pGroup) return;
  m_csBindString = m_pGroup->get_Bindstring();
  m_csObjectName = m_pGroup->get_Name();
  m_pGroup->m_BoundFlag = 1;
}

HRESULT SA_GroupObject::QueryObjectProperty(SAO_MEMBER* member) {
  if (!member) return E_INVALIDARG;
  member->ResetValue();
  const int row = getObjectMemberIndex(member);
  HRESULT hr = SA_E_UNKNOWN_MEMBER;
  if (row >= 0 && row < kGroupRowCount) hr = m_pGroup ? kGroupReaders[row](*m_pGroup, member) : kesobjects::kNotBound;
  member->SetObjectStatus(SA_LiveResult(hr));
  return hr;
}

HRESULT SA_GroupObject::SetObjectProperty(SAO_MEMBER* member) {
  if (!member) return E_INVALIDARG;
  const int row = getObjectMemberIndex(member);
  HRESULT hr = SA_E_UNKNOWN_MEMBER;
  if (row >= 7 && row <= 9) {
    if (!m_pGroup) {
      hr = kesobjects::kNotBound;
    } else {
      const QString text = member->GetValueAsString();
      hr = row == 7 ? m_pGroup->set_Description(text) : row == 8 ? m_pGroup->set_Email(text) : m_pGroup->set_Note(text);
    }
  }
  member->SetObjectStatus(SA_LiveResult(hr));
  return hr;
}

HRESULT SA_GroupObject::SetObjectPropertiesApply() { return m_pGroup ? m_pGroup->SetInfo() : kesobjects::kNotBound; }

HRESULT SA_GroupObject::ExecObjectMethod(SAO_MEMBER* member, QString* errorText) {
  if (errorText) errorText->clear();
  if (!member) return E_INVALIDARG;
  const int row = getObjectMemberIndex(member);
  if (row < 0 || row > 3) return SA_E_UNKNOWN_MEMBER;
  if (!m_pGroup) return kesobjects::kNotBound;
  CKesGroup& group = *m_pGroup;
  if (row == 0) return group.exec_DeleteObject();
  if (row == 1) return group.exec_MoveObject(GetMethodArgument(*member, 0).GetValueAsString());
  QString account = GetMethodArgumentText(*member, 0);
  if (row == 3) {
    account = account.trimmed();
    if (account.isEmpty()) return E_INVALIDARG;
    if (account.contains(u'*') || account.contains(u'!')) return group.exec_RemoveMemberAll(account);
  }
  if (account.isEmpty()) return E_INVALIDARG;
  QString bind;
  // An account that cannot be named is not guessed at.
  if (const HRESULT hr = GetUNCAccountBindString(group, account, &bind); FAILED(hr)) return hr;
  bind = NormalizeBindString(bind);
  return row == 2 ? group.exec_InsertMember(bind) : group.exec_RemoveMember(bind);
}

HRESULT SA_GroupObject::InstanciateObjectChildMembers(const char16_t* childParams, SA_OBJECT_LIST* list) {
  if (!list) return E_INVALIDARG;
  list->clear();
  if (getObjectChildObjectIndex(childParams) != 0) return E_INVALIDARG;
  if (!m_pGroup) return kesobjects::kNotBound;
  CKesRootObjectList members;
  const HRESULT hr = m_pGroup->get_Members(members);
  if (FAILED(hr)) return hr;
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::unique_ptr<CKesRootObject> object = members.take(i);
    auto* member = dynamic_cast<CKesGroupMember*>(object.get());
    if (!member) continue;
    object.release();
    auto child = std::make_unique<SA_GroupMemberObject>(1);
    child->FromHandle(std::unique_ptr<CKesGroupMember>(member));
    list->push_back(std::move(child));
  }
  return S_OK;
}

// --- SA_GroupDomainObject --------------------------------------------------------------------------

SA_GroupDomainObject::SA_GroupDomainObject(int flag) : SA_GroupObject(SAO_GetObjectDef(u"SA_GroupDomainObject"), flag) {
  if (flag == 0 && UxNetADSI::IsActiveDirectoryEnabled()) {
    SA_AddManageADAttributes(this, kGroupManageAD);
    declareADSIMembers(nullptr);
  }
}

int SA_GroupDomainObject::declareADSIMembers(SAO_MEMBER_LIST* list) { return SA_DeclareADSIMembers(this, m_ADSIHelper, list); }

int SA_GroupDomainObject::GetAttributeSetProperties(const char16_t* set, SAO_MEMBER_LIST* list) {
  return SA_GetExtendedSetProperties(this, m_ADSIHelper, set, list);
}

HRESULT SA_GroupDomainObject::QueryObjectProperty(SAO_MEMBER* member) {
  if (member && member->uID >= SA_EXTENDED_MEMBER_BASE) {
    if (!m_pGroup) return kesobjects::kNotBound;
    return SA_ADSI_ExtendedHelper::adexQueryObjectProperty(m_pGroup.get(), member);
  }
  return SA_GroupObject::QueryObjectProperty(member);
}

HRESULT SA_GroupDomainObject::SetObjectProperty(SAO_MEMBER* member) {
  if (member && member->uID >= SA_EXTENDED_MEMBER_BASE) {
    if (!m_pGroup) return kesobjects::kNotBound;
    return SA_ADSI_ExtendedHelper::adexSetObjectProperty(m_pGroup.get(), member);
  }
  return SA_GroupObject::SetObjectProperty(member);
}

// --- SA_GroupLocalObject ---------------------------------------------------------------------------

SA_GroupLocalObject::SA_GroupLocalObject(int flag) : SA_GroupObject(SAO_GetObjectDef(u"SA_GroupLocalObject"), flag) {}

int SA_GroupLocalObject::getObjectMemberIndex(const SAO_MEMBER* member) {
  // The row the item names, not the number it was stored with: a number of another row would run that row.
  const int own = getOwnMemberIndex(member);
  if (own < 0 || (member->type != SMT_ATTRIBUTE && member->type != SMT_METHOD)) return own;
  const int row = SA_GetRowTables().Translate(u"SA_GroupLocalObject", member->type == SMT_METHOD, own);
  return row >= 0 ? row : own;
}
