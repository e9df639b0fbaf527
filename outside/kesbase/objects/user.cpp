#include "outside/kesbase/objects/user.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <limits>
#include <set>

#include "collectors/loginhistory.h"
#include "collectors/userdata.h"
#include "outside/kesbase/objects/group.h"
#include "outside/kesbase/widetext.h"
#include "platform/directory/writer.h"
#include "platform/fs/beneath.h"
#include "platform/fs/winpath.h"
#include "platform/machine/clock.h"
#include "platform/machine/machine.h"
#include "platform/registry/helpers.h"
#include "platform/registry/registry.h"
#include "platform/sessions/sessions.h"
#include "platform/text/utf.h"
#include "platform/win32/security.h"

namespace dir = kes::directory;
using kesbase::ToQString;
using kesbase::ToWide;
using namespace kesobjects;

namespace {

constexpr std::int64_t kDay = 864000000000LL;  // 100-ns intervals
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

bool userParseInt64(std::string_view text, std::int64_t& out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

std::vector<std::string> textValue(const QString& value) {
  if (value.isEmpty()) return {};
  return {value.toUtf8().toStdString()};
}

HRESULT hr(DWORD err) { return err == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(err); }

const HRESULT kLocalOnlyNot = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);

std::u16string stateName(std::int32_t state) {
  static const char16_t* const kNames[] = {u"Active", u"Connected", u"ConnectQuery", u"Shadow", u"Disconnected",
                                           u"Idle",   u"Listen",    u"Reset",        u"Down",   u"Init"};
  return state >= 0 && state < 10 ? kNames[state] : u"";
}

}  // namespace

bool CKesUser::IsLocal() const { return target().source == Target::Source::Local; }

HRESULT CKesUser::LocalRecord(kes::accounts::UserRecord& out) const {
  const Target t = target();
  kes::accounts::LocalAccounts accounts;
  if (const DWORD err = kes::accounts::LocalAccounts::open(t.computer, accounts)) return hr(err);
  return hr(accounts.getUser(t.name, out));
}

HRESULT CKesUser::BindFromHandle(const Services::KCoS::Operator::OUserObjectHandle& handle) {
  const HRESULT result = Bind(handle.GetBindString().GetWString().c_str());
  Session session;
  session.station = ToQString(handle.GetStringW("sessName"));
  session.clientName = ToQString(handle.GetStringW("sessCltName"));
  session.clientAddress = ToQString(handle.GetStringW("sessCltNetAdr"));
  session.id = static_cast<DWORD>(handle.GetInt32("sessID"));
  if (handle.CountProperty("sessState") > 0) session.state = handle.GetInt32("sessState");
  std::lock_guard lock(mu_);
  session.present = true;
  session_ = session;
  return result;
}

HRESULT CKesUser::get_IsLocalAccount(int& out) const {
  out = 0;
  if (!IsBound()) return kNotBound;
  out = IsLocal() ? 1 : 0;
  return S_OK;
}

HRESULT CKesUser::GetText(std::u16string_view attribute, QString& out) const {
  out.clear();
  if (!IsBound()) return kNotBound;
  if (IsLocal()) return kLocalOnlyNot;
  out = ToQString(text(attribute));
  return S_OK;
}

HRESULT CKesUser::SetText(std::u16string_view attribute, const QString& value) {
  if (!IsBound()) return kNotBound;
  if (IsLocal()) return kLocalOnlyNot;
  Stage(attribute, textValue(value));
  return S_OK;
}

HRESULT CKesUser::get_UPName(QString& out) const { return GetText(u"userPrincipalName", out); }
HRESULT CKesUser::set_UPName(const QString& value) { return SetText(u"userPrincipalName", value); }
HRESULT CKesUser::get_FirstName(QString& out) const { return GetText(u"givenName", out); }
HRESULT CKesUser::set_FirstName(const QString& value) { return SetText(u"givenName", value); }
HRESULT CKesUser::get_LastName(QString& out) const { return GetText(u"sn", out); }
HRESULT CKesUser::set_LastName(const QString& value) { return SetText(u"sn", value); }
HRESULT CKesUser::get_Title(QString& out) const { return GetText(u"title", out); }
HRESULT CKesUser::set_Title(const QString& value) { return SetText(u"title", value); }
HRESULT CKesUser::get_Company(QString& out) const { return GetText(u"company", out); }
HRESULT CKesUser::set_Company(const QString& value) { return SetText(u"company", value); }
HRESULT CKesUser::get_Office(QString& out) const { return GetText(u"physicalDeliveryOfficeName", out); }
HRESULT CKesUser::set_Office(const QString& value) { return SetText(u"physicalDeliveryOfficeName", value); }
HRESULT CKesUser::get_Department(QString& out) const { return GetText(u"department", out); }
HRESULT CKesUser::set_Department(const QString& value) { return SetText(u"department", value); }
HRESULT CKesUser::get_Email(QString& out) const { return GetText(u"mail", out); }
HRESULT CKesUser::set_Email(const QString& value) { return SetText(u"mail", value); }
HRESULT CKesUser::get_Telephone(QString& out) const { return GetText(u"telephoneNumber", out); }
HRESULT CKesUser::set_Telephone(const QString& value) { return SetText(u"telephoneNumber", value); }

// The values a local account keeps as well come from its record and are staged for its one change.
#define KES_LOCAL_TEXT(getter, setter, attribute, field)                 \
  HRESULT CKesUser::getter(QString& out) const {                         \
    if (!IsLocal()) return GetText(attribute, out);                      \
    out.clear();                                                         \
    kes::accounts::UserRecord r;                                         \
    if (const HRESULT h = LocalRecord(r); FAILED(h)) return h;           \
    out = ToQString(r.field);                                            \
    return S_OK;                                                         \
  }                                                                      \
  HRESULT CKesUser::setter(const QString& value) {                       \
    if (!IsLocal()) return SetText(attribute, value);                    \
    std::lock_guard lock(mu_);                                           \
    local_.field = ToWide(value);                                        \
    localStaged_ = true;                                                 \
    return S_OK;                                                         \
  }

KES_LOCAL_TEXT(get_FullName, set_FullName, u"displayName", fullName)
KES_LOCAL_TEXT(get_Description, set_Description, u"description", comment)
KES_LOCAL_TEXT(get_AccountLogonScript, set_AccountLogonScript, u"scriptPath", scriptPath)
#undef KES_LOCAL_TEXT

HRESULT CKesUser::get_AccountProfilePath(QString& out, int, int) const {
  if (!IsLocal()) return GetText(u"profilePath", out);
  out.clear();
  kes::accounts::UserRecord r;
  if (const HRESULT h = LocalRecord(r); FAILED(h)) return h;
  out = ToQString(r.profilePath);
  return S_OK;
}

HRESULT CKesUser::set_AccountProfilePath(const QString& value) {
  if (!IsLocal()) return SetText(u"profilePath", value);
  std::lock_guard lock(mu_);
  local_.profilePath = ToWide(value);
  localStaged_ = true;
  return S_OK;
}

HRESULT CKesUser::get_AccountHomeFolder(QString& out) const {
  out.clear();
  if (!IsBound()) return kNotBound;
  if (IsLocal()) {
    kes::accounts::UserRecord r;
    if (const HRESULT h = LocalRecord(r); FAILED(h)) return h;
    out = ToQString(r.homeDir);
    return S_OK;
  }
  const std::u16string drive = text(u"homeDrive"), path = text(u"homeDirectory");
  out = ToQString(drive.empty() || path.empty() ? path : drive + u" " + path);
  return S_OK;
}

HRESULT CKesUser::GetFlag(DWORD bit, int& out) const {
  out = 0;
  if (!IsBound()) return kNotBound;
  if (IsLocal()) {
    kes::accounts::UserRecord r;
    if (const HRESULT h = LocalRecord(r); FAILED(h)) return h;
    out = (r.flags & bit) ? 1 : 0;
    return S_OK;
  }
  std::int64_t flags = 0;
  number(u"userAccountControl", flags);
  out = (static_cast<DWORD>(flags) & bit) ? 1 : 0;
  return S_OK;
}

HRESULT CKesUser::SetFlag(DWORD bit, int value) {
  if (!IsBound()) return kNotBound;
  if (IsLocal()) {
    std::lock_guard lock(mu_);
    localSetFlags_ = value ? (localSetFlags_ | bit) : (localSetFlags_ & ~bit);
    localClearFlags_ = value ? (localClearFlags_ & ~bit) : (localClearFlags_ | bit);
    localStaged_ = true;
    return S_OK;
  }
  StageFlags(value ? bit : 0, value ? 0 : bit);
  return S_OK;
}

HRESULT CKesUser::get_AccountDisabled(int& out) const { return GetFlag(UF_ACCOUNTDISABLE, out); }
HRESULT CKesUser::set_AccountDisabled(int value) { return SetFlag(UF_ACCOUNTDISABLE, value); }
HRESULT CKesUser::get_PasswordCannotChange(int& out) const { return GetFlag(UF_PASSWD_CANT_CHANGE, out); }
HRESULT CKesUser::set_PasswordCannotChange(int value) { return SetFlag(UF_PASSWD_CANT_CHANGE, value); }
HRESULT CKesUser::get_PasswordNeverExpires(int& out) const { return GetFlag(UF_DONT_EXPIRE_PASSWD, out); }
HRESULT CKesUser::set_PasswordNeverExpires(int value) { return SetFlag(UF_DONT_EXPIRE_PASSWD, value); }

HRESULT CKesUser::get_AccountExpirationDate(KESTIMESTAMP& out) const {
  out = KESTIMESTAMP();
  if (!IsBound()) return kNotBound;
  std::int64_t expires = 0;
  if (IsLocal()) {
    kes::accounts::UserRecord r;
    if (const HRESULT h = LocalRecord(r); FAILED(h)) return h;
    expires = static_cast<std::int64_t>(r.accountExpires);
  } else {
    number(u"accountExpires", expires);
  }
  out = StampFromFileTime(expires);
  return S_OK;
}

HRESULT CKesUser::get_AccountExpires(int& out) const {
  KESTIMESTAMP stamp;
  const HRESULT h = get_AccountExpirationDate(stamp);
  out = SUCCEEDED(h) && stamp.IsValid() ? 1 : 0;
  return h;
}

HRESULT CKesUser::set_AccountExpirationDate(const KESTIMESTAMP& value) {
  if (!IsBound()) return kNotBound;
  const std::int64_t fileTime = FileTimeFromStamp(value);
  if (IsLocal()) {
    std::lock_guard lock(mu_);
    local_.accountExpires = static_cast<ULONGLONG>(fileTime);
    localStaged_ = true;
    return S_OK;
  }
  Stage(u"accountExpires", {std::to_string(fileTime)});
  return S_OK;
}

HRESULT CKesUser::get_AccountLocked(int& out) const {
  out = 0;
  if (!IsBound()) return kNotBound;
  if (IsLocal()) return GetFlag(UF_LOCKOUT, out);
  std::int64_t lockout = 0;
  number(u"lockoutTime", lockout);
  out = lockout > 0 ? 1 : 0;
  return S_OK;
}

HRESULT CKesUser::reset_AccountLocked() {
  if (!IsBound()) return kNotBound;
  if (IsLocal()) return SetFlag(UF_LOCKOUT, 0);
  // Its row of wrong passwords starts again with it, or the next wrong one would lock it out at once.
  Stage(u"lockoutTime", {"0"});
  Stage(u"badPwdCount", {"0"});
  return S_OK;
}

HRESULT CKesUser::get_DialInPermission(int& out) const {
  out = -1;
  if (!IsBound()) return kNotBound;
  if (IsLocal()) return kLocalOnlyNot;
  const std::u16string value = text(u"msNPAllowDialin");
  if (!value.empty()) out = kes::text::equalsNoCase(value, u"TRUE") ? 1 : 0;
  return S_OK;
}

HRESULT CKesUser::set_DialInPermission(int value) {
  if (!IsBound()) return kNotBound;
  if (IsLocal()) return kLocalOnlyNot;
  if (value < -1 || value > 1) return E_INVALIDARG;
  Stage(u"msNPAllowDialin", value < 0 ? std::vector<std::string>{} : std::vector<std::string>{value ? "TRUE" : "FALSE"});
  return S_OK;
}

namespace {

// The domain's maximum password age in 100-ns intervals; 0 when passwords never expire.
std::int64_t maxPasswordAge(const dir::Directory& d, const dir::DirectoryEntry& e) {
  const dir::DirectoryDomain* domain = d.domainOf(e);
  if (!domain) return 0;
  std::int64_t age = 0;
  const std::vector<std::string>& v = d.entries()[domain->entry].values(u"maxPwdAge");
  if (v.empty() || !userParseInt64(v.front(), age) || age == std::numeric_limits<std::int64_t>::min()) return 0;
  return age < 0 ? -age : age;
}

}  // namespace

HRESULT CKesUser::get_PasswordExpirationDays(int& out) const {
  out = -1;
  if (!IsBound()) return kNotBound;
  if (IsLocal()) return kLocalOnlyNot;
  const EntryView v = entry();
  if (!v.entry) return kNoSuchObject;
  std::int64_t flags = 0, lastSet = 0;
  number(u"userAccountControl", flags);
  number(u"pwdLastSet", lastSet);
  const std::int64_t maxAge = maxPasswordAge(*v.directory, *v.entry);
  if ((flags & UF_DONT_EXPIRE_PASSWD) || maxAge == 0) return S_OK;
  if (lastSet <= 0 || (flags & UF_PASSWORD_EXPIRED)) {
    out = 0;
    return S_OK;
  }
  const std::int64_t left = lastSet + maxAge - static_cast<std::int64_t>(kes::machine::fileTimeNow());
  out = left <= 0 ? 0 : static_cast<int>(left / kDay);
  return S_OK;
}

HRESULT CKesUser::get_PasswordExpired(int& out) const {
  out = 0;
  if (!IsBound()) return kNotBound;
  if (IsLocal()) return GetFlag(UF_PASSWORD_EXPIRED, out);
  std::int64_t lastSet = 0, flags = 0;
  number(u"userAccountControl", flags);
  if (!number(u"pwdLastSet", lastSet) || lastSet == 0 || (flags & UF_PASSWORD_EXPIRED)) {
    out = 1;
    return S_OK;
  }
  int days = -1;
  if (const HRESULT h = get_PasswordExpirationDays(days); FAILED(h)) return h;
  out = days == 0 ? 1 : 0;
  return S_OK;
}

HRESULT CKesUser::set_PasswordExpired(int value) {
  if (!IsBound()) return kNotBound;
  if (IsLocal()) return SetFlag(UF_PASSWORD_EXPIRED, value);
  // The directory's way: no time of last change forces a new password; clearing it starts the age now.
  Stage(u"pwdLastSet", {value ? std::string("0") : std::to_string(kes::machine::fileTimeNow())});
  StageFlags(0, UF_PASSWORD_EXPIRED);
  return S_OK;
}

HRESULT CKesUser::set_Password(const QString& value) {
  if (!IsBound()) return kNotBound;
  if (IsLocal()) {
    std::lock_guard lock(mu_);
    local_.password = ToWide(value);
    localStaged_ = true;
    return S_OK;
  }
  StagePassword(ToWide(value));
  Stage(u"pwdLastSet", {std::to_string(kes::machine::fileTimeNow())});
  return S_OK;
}

HRESULT CKesUser::get_AccountPrimaryGroup(DWORD& out) const {
  out = 0;
  if (!IsBound()) return kNotBound;
  if (IsLocal()) {
    kes::accounts::UserRecord r;
    if (const HRESULT h = LocalRecord(r); FAILED(h)) return h;
    out = r.primaryGroupId;
    return S_OK;
  }
  std::int64_t id = 0;
  if (!number(u"primaryGroupID", id)) return kPropertyNotFound;
  out = static_cast<DWORD>(id);
  return S_OK;
}

HRESULT CKesUser::set_AccountPrimaryGroup(DWORD value) {
  if (!IsBound()) return kNotBound;
  if (IsLocal()) {
    std::lock_guard lock(mu_);
    local_.primaryGroupId = value;
    localStaged_ = true;
    return S_OK;
  }
  Stage(u"primaryGroupID", {std::to_string(value)});
  return S_OK;
}

HRESULT CKesUser::ProfileFolder(std::filesystem::path& out) const {
  QString profile;
  if (const HRESULT h = get_AccountProfilePath(profile, 0, 0); FAILED(h)) return h;
  if (profile.trimmed().isEmpty()) return kNoRoamingProfile;
  const kes::fs::PathResult mapped = kes::fs::fromWindowsPath(ToWide(profile.trimmed()));
  if (!mapped) return hr(mapped.error);
  struct stat st {};
  if (const DWORD rc = kes::fs::statMappedPath(mapped.path, st); rc == ERROR_BAD_PATHNAME) return hr(rc);
  else if (rc || !S_ISDIR(st.st_mode)) return hr(ERROR_PATH_NOT_FOUND);
  out = mapped.path;
  return S_OK;
}

HRESULT CKesUser::get_ProfileTimeStamp(KESTIMESTAMP& out) const {
  out = KESTIMESTAMP();
  std::filesystem::path folder;
  if (const HRESULT h = ProfileFolder(folder); FAILED(h)) return h;
  struct stat top {};
  if (const DWORD rc = kes::fs::statMappedPath(folder, top)) return hr(rc);
  std::int64_t newest = top.st_mtim.tv_sec;
  if (const DWORD rc = kes::fs::walkHostFolder(folder, [&](const struct stat& st) {
        newest = std::max<std::int64_t>(newest, st.st_mtim.tv_sec);
      }))
    return hr(rc);
  out.SetTime(newest);
  return S_OK;
}

HRESULT CKesUser::get_ProfileSize(ULONGLONG& out) const {
  out = 0;
  std::filesystem::path folder;
  if (const HRESULT h = ProfileFolder(folder); FAILED(h)) return h;
  ULONGLONG bytes = 0;
  if (const DWORD rc = kes::fs::walkHostFolder(folder, [&](const struct stat& st) {
        if (S_ISREG(st.st_mode)) bytes += static_cast<ULONGLONG>(st.st_size);
      }))
    return hr(rc);
  out = bytes / (1024 * 1024);
  return S_OK;
}

HRESULT CKesUser::PerDc(std::u16string_view attribute, int multiDc, std::int64_t& out) const {
  out = 0;
  const EntryView v = entry();
  if (!v.entry) return kNoSuchObject;
  std::vector<std::string> values = v.entry->values(attribute);
  for (const auto& [dc, value] : v.entry->perDcValues(attribute)) values.push_back(value);
  for (const std::string& value : values) {
    std::int64_t n = 0;
    if (!userParseInt64(value, n)) continue;
    if (!multiDc) {
      out = n;
      return S_OK;
    }
    out = std::max(out, n);
  }
  return S_OK;
}

HRESULT CKesUser::get_LastLogon(KESTIMESTAMP& out, int multiDc) const {
  out = KESTIMESTAMP();
  if (!IsBound()) return kNotBound;
  if (IsLocal()) {
    kes::accounts::UserRecord r;
    if (const HRESULT h = LocalRecord(r); FAILED(h)) return h;
    out = StampFromFileTime(static_cast<std::int64_t>(r.lastLogon));
    return S_OK;
  }
  std::int64_t value = 0;
  if (const HRESULT h = PerDc(u"lastLogon", multiDc, value); FAILED(h)) return h;
  out = StampFromFileTime(value);
  return S_OK;
}

HRESULT CKesUser::get_LogonCountSuccess(DWORD& out, int multiDc) const {
  out = 0;
  if (!IsBound()) return kNotBound;
  if (IsLocal()) {
    kes::accounts::UserRecord r;
    if (const HRESULT h = LocalRecord(r); FAILED(h)) return h;
    out = r.logonCount;
    return S_OK;
  }
  std::int64_t value = 0;
  const HRESULT h = PerDc(u"logonCount", multiDc, value);
  out = static_cast<DWORD>(value);
  return h;
}

HRESULT CKesUser::get_LogonCountFailure(DWORD& out, int multiDc) const {
  out = 0;
  if (!IsBound()) return kNotBound;
  if (IsLocal()) {
    kes::accounts::UserRecord r;
    if (const HRESULT h = LocalRecord(r); FAILED(h)) return h;
    out = r.badPasswordCount;
    return S_OK;
  }
  std::int64_t value = 0;
  const HRESULT h = PerDc(u"badPwdCount", multiDc, value);
  out = static_cast<DWORD>(value);
  return h;
}

HRESULT CKesUser::get_PasswordAge(DWORD& out) const {
  out = 0;
  if (!IsBound()) return kNotBound;
  if (IsLocal()) {
    kes::accounts::UserRecord r;
    if (const HRESULT h = LocalRecord(r); FAILED(h)) return h;
    out = r.passwordAge / 86400;
    return S_OK;
  }
  std::int64_t lastSet = 0;
  if (!number(u"pwdLastSet", lastSet) || lastSet <= 0) return S_OK;
  const std::int64_t age = static_cast<std::int64_t>(kes::machine::fileTimeNow()) - lastSet;
  out = age > 0 ? static_cast<DWORD>(age / kDay) : 0;
  return S_OK;
}

bool CKesUser::HasLoginSession() const {
  std::lock_guard lock(mu_);
  return session_.present;
}

HRESULT CKesUser::get_loginFromMachineInfo(QString& out) const {
  std::lock_guard lock(mu_);
  const QString& client = session_.clientName;
  const QString& address = session_.clientAddress;
  out = client.isEmpty() ? address : address.isEmpty() ? client : client + QStringLiteral(" (") + address + QLatin1Char(')');
  return S_OK;
}

HRESULT CKesUser::get_loginIsConsoleSession(int& out) const {
  std::lock_guard lock(mu_);
  out = session_.station.compare(QStringLiteral("Console"), Qt::CaseInsensitive) == 0 ? 1 : 0;
  return S_OK;
}

HRESULT CKesUser::get_loginSessionId(DWORD& out) const {
  std::lock_guard lock(mu_);
  out = session_.id;
  return S_OK;
}

HRESULT CKesUser::get_loginStationName(QString& out) const {
  std::lock_guard lock(mu_);
  out = session_.station;
  return S_OK;
}

HRESULT CKesUser::get_loginSessionState(QString& out) const {
  std::lock_guard lock(mu_);
  out = ToQString(stateName(session_.state));
  return S_OK;
}

HRESULT CKesUser::exec_SetHomeFolder(const QString& drive, const QString& path) {
  const Target t = target();
  if (t.source == Target::Source::None) return kNotBound;
  const QString d = path.trimmed().isEmpty() ? QString() : drive.trimmed();
  if (t.source == Target::Source::Local) {
    kes::accounts::LocalAccounts accounts;
    if (const DWORD err = kes::accounts::LocalAccounts::open(t.computer, accounts)) return hr(err);
    kes::accounts::UserChange change;
    change.homeDir = ToWide(path.trimmed());
    return hr(accounts.setUser(t.name, change));
  }
  const DWORD err = dir::DirectoryWriter().write([&](dir::DirectoryEdit& edit) -> DWORD {
    if (const DWORD e = edit.put(t.dn, u"homeDirectory", textValue(path.trimmed()))) return e;
    return edit.put(t.dn, u"homeDrive", textValue(d));
  });
  Invalidate();
  return hr(err);
}

HRESULT CKesUser::Membership(const QString& groupBindString, bool add) {
  if (!IsBound()) return kNotBound;
  CKesGroup group;
  if (const HRESULT h = group.Bind(ToWide(groupBindString).c_str()); FAILED(h)) return h;
  const HRESULT result = add ? group.exec_InsertMember(get_Bindstring()) : group.exec_RemoveMember(get_Bindstring());
  Invalidate();
  return result;
}

HRESULT CKesUser::exec_AddGroupMembership(const QString& groupBindString) { return Membership(groupBindString, true); }
HRESULT CKesUser::exec_DelGroupMembership(const QString& groupBindString) { return Membership(groupBindString, false); }

HRESULT CKesUser::exec_SendEmail(const QString& subject, const QString& body, const SMM_SMTP_INFO* smtp,
                                 const QString& fromAddress, const QString& fromName, const QString& toAddress, int) {
  if (!smtp) return E_INVALIDARG;
  if (!IsBound()) return kNotBound;
  QString to = toAddress;
  if (to.trimmed().isEmpty() && !to.contains(QLatin1Char('\r')) && !to.contains(QLatin1Char('\n'))) {
    if (IsLocal()) return kLocalOnlyNot;
    to = ToQString(text(u"mail"));
    if (to.isEmpty()) return kPropertyNotFound;
  }
  return SendSmtpMail(*smtp, fromAddress, fromName, to, subject, body);
}

HRESULT CKesUser::get_GroupMemberships(CKesRootObjectList& out) const {
  out.clear();
  const Target t = target();
  if (t.source == Target::Source::None) return kNotBound;
  std::vector<std::u16string> binds;
  if (t.source == Target::Source::Local) {
    kes::accounts::LocalAccounts accounts;
    if (const DWORD err = kes::accounts::LocalAccounts::open(t.computer, accounts)) return hr(err);
    kes::accounts::UserRecord r;
    if (const DWORD err = accounts.getUser(t.name, r)) return hr(err);
    std::vector<kes::accounts::LocalGroupRecord> groups;
    if (const DWORD err = accounts.groupsHolding({r.sid}, groups)) return hr(err);
    for (const auto& g : groups) binds.push_back(u"WinNT://" + t.computer + u",computer/" + g.name);
  } else {
    const EntryView v = entry();
    if (!v.entry) return kNoSuchObject;
    for (const dir::DirectoryEntry* g : v.directory->memberOf(*v.entry)) binds.push_back(u"LDAP://" + g->dn());
    if (const dir::DirectoryEntry* primary = v.directory->primaryGroup(*v.entry))
      binds.push_back(u"LDAP://" + primary->dn());
  }
  for (const std::u16string& bind : binds) {
    auto group = std::make_unique<CKesGroup>();
    if (const HRESULT h = group->Bind(bind.c_str()); FAILED(h)) {
      out.clear();
      return h;
    }
    group->m_CachingPair[0] = group->m_CachingPair[1] = m_CachingPair[0].load();
    out.push_back(std::move(group));
  }
  return S_OK;
}

HRESULT CKesUser::get_LoggedInComputers(CKesRootObjectList& out) const {
  out.clear();
  const Target t = target();
  if (t.source == Target::Source::None) return kNotBound;
  QString profile;
  if (const HRESULT h = get_AccountProfilePath(profile, 0, 0); FAILED(h)) return h;
  if (t.source != Target::Source::Local && profile.trimmed().isEmpty()) return kNoRoamingProfile;

  std::u16string domain = t.source == Target::Source::Local ? t.computer : t.domain;
  const std::u16string user = ToWide(get_SamAccountName());
  std::vector<std::u16string> computers;
  if (const DWORD err = kes::machine::Machine::computers(computers)) return hr(err);
  std::sort(computers.begin(), computers.end());
  for (const std::u16string& computer : computers) {
    kes::sessions::Sessions sessions;
    if (kes::sessions::Sessions::open(computer, sessions) != ERROR_SUCCESS) continue;
    std::vector<kes::sessions::SessionRecord> records;
    if (sessions.enumerate(records) != ERROR_SUCCESS) continue;
    const bool holds = std::any_of(records.begin(), records.end(), [&](const kes::sessions::SessionRecord& s) {
      return kes::text::equalsNoCase(s.user, user) && kes::text::equalsNoCase(s.domain, domain);
    });
    if (!holds) continue;
    const QString bind = bindstring_Resolve(KES_OTYPE_COMPUTER, ToQString(computer));
    if (bind.isEmpty()) continue;
    std::unique_ptr<CKesRootObject> object = Create(KES_OTYPE_COMPUTER);
    if (FAILED(object->Bind(ToWide(bind).c_str()))) continue;
    out.push_back(std::move(object));
  }
  return S_OK;
}

HRESULT CKesUser::SetInfo() {
  const Target t = target();
  if (t.source == Target::Source::None) return kNotBound;
  if (t.source != Target::Source::Local) return CKesRootObject::SetInfo();
  kes::accounts::UserChange change;
  DWORD setFlags = 0, clearFlags = 0;
  bool staged = false;
  {
    std::lock_guard lock(mu_);
    change = std::move(local_);
    local_ = {};
    setFlags = localSetFlags_;
    clearFlags = localClearFlags_;
    staged = localStaged_;
    localStaged_ = false;
    localSetFlags_ = localClearFlags_ = 0;
  }
  if (!staged) return S_OK;
  kes::accounts::LocalAccounts accounts;
  if (const DWORD err = kes::accounts::LocalAccounts::open(t.computer, accounts)) return hr(err);
  if (setFlags || clearFlags) {
    kes::accounts::UserRecord r;
    if (const DWORD err = accounts.getUser(t.name, r)) return hr(err);
    change.flags = (r.flags & ~clearFlags) | setFlags;
  }
  return hr(accounts.setUser(t.name, change));
}

namespace {

// The login lines of a user data file; a file not there yet holds none.
HRESULT ReadLoginHistoryFile(const std::filesystem::path& file, CoreObjects::ODataObjectList& list) {
  std::string text;
  if (const DWORD rc = kes::fs::readMappedFile(file, text))
    return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  for (const std::string& line : kes::collectors::ReadDataFileSection(text, kes::collectors::kLoginHistorySection)) {
    Services::KCoS::Operator::OWinLoginEvent event;
    if (kes::collectors::ParseLoginHistoryRecord(kes::text::toUtf16(line), event)) list.AddTail(event);
  }
  return S_OK;
}

}  // namespace

HRESULT CKesUser::get_LoginHistory(CoreObjects::ODataObjectList list) const {
  list.RemoveAll();
  const Target t = target();
  if (t.source == Target::Source::None) return kNotBound;
  std::filesystem::path folder;
  if (t.source == Target::Source::Local) {
    kes::accounts::Sid sid;
    if (const HRESULT h = get_ObjectSid(sid); FAILED(h)) return h;
    kes::machine::Machine computer;
    if (const DWORD err = kes::machine::Machine::open(t.computer, computer)) return hr(err);
    kes::registry::Registry registry;
    kes::registry::Key profile;
    DWORD err = computer.registry(registry);
    if (!err)
      err = registry.openKey(kes::registry::Hive::LocalMachine,
                             u"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid.text(), KEY_READ,
                             profile);
    // A user who never logged on has no profile, and so no history.
    if (err == ERROR_FILE_NOT_FOUND) return S_OK;
    if (err) return hr(err);
    std::u16string image;
    if ((err = kes::registry::KesRegQueryValue(profile, u"ProfileImagePath", image, true))) return hr(err);
    const kes::fs::PathResult mapped = kes::fs::fromWindowsPath(image, computer.name());
    if (!mapped) return hr(mapped.error);
    folder = mapped.path;
  } else {
    if (const HRESULT h = ProfileFolder(folder); FAILED(h)) return h;
    // Later Windows keep a roaming profile in a ".V2" twin of the folder named.
    std::filesystem::path v2 = folder;
    v2 += ".V2";
    struct stat st {};
    if (kes::fs::statMappedPath(v2, st) == ERROR_SUCCESS && S_ISDIR(st.st_mode)) folder = v2;
  }
  return ReadLoginHistoryFile(folder / kes::text::toUtf8(kes::collectors::kUserDataFileName), list);
}
