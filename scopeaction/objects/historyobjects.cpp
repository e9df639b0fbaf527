#include "scopeaction/objects/historyobjects.h"

#include <ctime>

#include "core/textchars.h"
#include "core/timestamp.h"
#include "scopeaction/objects/objectdef.h"

namespace {

using W = CoreObjects::TextChars;

constexpr const char16_t* kUpdateType[] = {u"", u"Software", u"Hardware"};
constexpr const char16_t* kDeployAction[] = {u"", u"Installation", u"Uninstallation"};
constexpr const char16_t* kImpact[] = {u"Normal", u"Minor", u"Major"};
constexpr const char16_t* kReboot[] = {u"Never", u"Always", u"May Be"};
constexpr const char16_t* kServerSelection[] = {u"Default", u"Managed Server", u"Windows Update", u"Others"};
constexpr const char16_t* kOperation[] = {u"", u"Installation", u"Uninstallation"};
constexpr const char16_t* kResultCode[] = {u"Not Started", u"In Progress", u"Succeeded",
                                           u"Succeeded With Errors", u"Failed", u"Aborted"};

constexpr SA_CHILD_FIELD kUpdateFields[] = {
    {SFK_TEXT, "Prod"},         {SFK_TEXT, "Title"},
    {SFK_TIME, "tsPubhd"},      {SFK_TEXT, "Class"},
    {SFK_ENUM, "Type", kUpdateType},
    {SFK_TEXT, "Sever"},        {SFK_TEXT, "ID"},
    {SFK_NUMBER, "RevNum"},     {SFK_UNUMBER64, "MinSize"},
    {SFK_ENUM, "deployAct", kDeployAction},
    {SFK_ENUM, "Impact", kImpact},
    {SFK_ENUM, "Reboot", kReboot},
    {SFK_BOOL, "UsrInput"},     {SFK_BOOL, "IsDown"},
    {SFK_BOOL, "IsHidden"},     {SFK_BOOL, "IsMand"},
    {SFK_BOOL, "IsDel"},        {SFK_BOOL, "IsBeta"},
    {SFK_TIME, "DeadLine"},     {SFK_TEXT, "Description"},
};

constexpr SA_CHILD_FIELD kHistoryFields[] = {
    {SFK_TEXT, "Title"},
    {SFK_TEXT, "Description"},
    {SFK_TEXT, "CltAppID"},
    {SFK_TIME, "Date"},
    {SFK_TEXT, "SptURL"},
    {SFK_ENUM, "SrvSel", kServerSelection},
    {SFK_ENUM, "Oper", kOperation},
    {SFK_ENUM, "OCode", kResultCode},
    {SFK_NUMBER, "RCode"},
    {SFK_NUMBER, "UCode"},
};

constexpr SA_CHILD_FIELD kLoginFields[] = {
    {SFK_TEXT, "Computer"},  {SFK_TEXT, "ComputerDomain"}, {SFK_TEXT, "UserName"},  {SFK_TEXT, "UserDomain"},
    {SFK_TIME, "TimeStart"}, {SFK_TIME, "TimeEnd"},        {SFK_BOOL, "IsRDPSess"}, {SFK_TEXT, "RDP_ClientMacID"},
};

// Rows 3 and 4 are read by ReadAttribute itself.
constexpr SA_CHILD_FIELD kSessionFields[] = {
    {SFK_TEXT, "consUser"},   {SFK_TEXT, "adminUser"}, {SFK_TEXT, "adminMac"},  {SFK_TIME, "startTime"},
    {SFK_TIME, "endTime"},    {SFK_NUMBER, "SessionID"}, {SFK_BOOL, "IsStealth"},
};
constexpr int kSessionStart = 3;
constexpr int kSessionEnd = 4;

const OBJECT_DEF* Def(const char16_t* className) { return SAO_GetObjectDef(className); }

QString ObjectTypeName(int type) {
  switch (type) {
    case KES_OTYPE_USER:
      return QStringLiteral("User");
    case KES_OTYPE_COMPUTER:
      return QStringLiteral("Computer");
    case KES_OTYPE_GROUP:
      return QStringLiteral("Group");
    case KES_OTYPE_CONTACT:
      return QStringLiteral("Contact");
    default:
      return QStringLiteral("Unknown...");
  }
}

}  // namespace

SA_ComputerWusUpdate::SA_ComputerWusUpdate(int flag) : SA_HolderChildObject(Def(u"SA_ComputerWusUpdate"), flag) {}
std::span<const SA_CHILD_FIELD> SA_ComputerWusUpdate::Fields() const { return kUpdateFields; }

SA_ComputerWusHistory::SA_ComputerWusHistory(int flag) : SA_HolderChildObject(Def(u"SA_ComputerWusHistory"), flag) {}
std::span<const SA_CHILD_FIELD> SA_ComputerWusHistory::Fields() const { return kHistoryFields; }

std::span<const SA_CHILD_FIELD> SA_LoginHistory::Fields() const { return kLoginFields; }
SA_LoginHistoryUser::SA_LoginHistoryUser(int flag) : SA_LoginHistory(Def(u"SA_LoginHistoryUser"), flag, true) {}
SA_LoginHistoryComp::SA_LoginHistoryComp(int flag) : SA_LoginHistory(Def(u"SA_LoginHistoryComp"), flag, false) {}

SA_RMCSessionsHistory::SA_RMCSessionsHistory(int flag) : SA_DataChildObject(Def(u"SA_RMCSessionsHistory"), flag) {
  m_Item.Clear();
}

std::span<const SA_CHILD_FIELD> SA_RMCSessionsHistory::Fields() const { return kSessionFields; }

void SA_RMCSessionsHistory::ReadAttribute(int row, SAO_MEMBER* member) {
  if (row != kSessionStart && row != kSessionEnd) {
    SA_DataChildObject::ReadAttribute(row, member);
    return;
  }
  // A time of 0 is no time, as for every other time of the family, not the first second of 1970.
  const std::int64_t seconds = SA_ChildRead::Number64(m_Item, kSessionFields[row].key);
  double date = 0.0;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (seconds > 0 && localtime_r(&t, &local)) {
    SYSTEMTIME when{};
    when.wYear = static_cast<WORD>(local.tm_year + 1900);
    when.wMonth = static_cast<WORD>(local.tm_mon + 1);
    when.wDay = static_cast<WORD>(local.tm_mday);
    when.wDayOfWeek = static_cast<WORD>(local.tm_wday);
    when.wHour = static_cast<WORD>(local.tm_hour);
    when.wMinute = static_cast<WORD>(local.tm_min);
    when.wSecond = static_cast<WORD>(local.tm_sec);
    KESTIMESTAMP stamp;
    stamp.SetSystemTime(when);
    date = stamp.GetOleDateTime();
  }
  member->SetValue(date);
}

SA_GroupMemberObject::SA_GroupMemberObject(int flag) : SA_HolderChildObject(Def(u"SA_GroupMemberObject"), flag) {}

void SA_GroupMemberObject::FromHandle(std::unique_ptr<CKesGroupMember> member) {
  SA_HolderChildObject::FromHandle(std::move(member));
  m_csObjectName = m_csBindString;
}

HRESULT SA_GroupMemberObject::QueryObjectProperty(SAO_MEMBER* member) {
  if (!member) return E_INVALIDARG;
  member->ResetValue();
  const int row = getObjectMemberIndex(member);
  HRESULT hr = S_OK;
  const CKesGroupMember* child = m_pChild.get();
  if (row < 0 || !m_pObjectDef || row >= m_pObjectDef->attributeCount) {
    hr = SA_E_UNKNOWN_MEMBER;
  } else if (child) {
    switch (row) {
      case 0:
        member->SetValue(W(child->get_SamAccountName()));
        break;
      case 1: {
        QString unc;
        hr = child->get_SamAccountNameUNC(unc);
        member->SetValue(W(unc));
        break;
      }
      case 2:
        member->SetValue(W(child->get_RDName()));
        break;
      case 3:
        member->SetValue(W(child->get_CanonicalNameParent()));
        break;
      case 4:
        member->SetValue(W(ObjectTypeName(child->get_ObjectType())));
        break;
      case 5:
        member->SetValue(child->get_IsPrimaryGroupMember() ? 1 : 0);
        break;
      default:
        hr = SA_E_UNKNOWN_MEMBER;
        break;
    }
  }
  member->SetObjectStatus(SA_LiveResult(hr));
  return hr;
}

HRESULT SA_GroupMemberObject::RunMethod(int row, SAO_MEMBER*) {
  if (row != 0 || !m_pChild) return SA_E_UNKNOWN_MEMBER;
  return m_pChild->exec_DeleteObject();
}
