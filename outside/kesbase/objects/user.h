// KesBase's user object: a domain user of the directory or a local user of a computer, with the account
// values the user scope objects read and set. Setters stage their values; SetInfo writes them all in one
// write (the directory's, or the computer's account store), or none of them. Thread-safety as
// CKesRootObject.
#pragma once

#include <QString>

#include "core/dataobject.h"
#include "outside/kesbase/objects/rootobject.h"
#include "outside/kesbase/objects/smtp.h"
#include "records/networkhandle.h"

class CKesUser : public CKesRootObject {
 public:
  // Binds to the user a handle names ("BindString") and keeps the handle's session keys ("sess*"), which
  // the login-session getters answer from.
  HRESULT BindFromHandle(const Services::KCoS::Operator::OUserObjectHandle& handle);
  HRESULT get_IsLocalAccount(int& out) const;

  HRESULT get_UPName(QString& out) const;
  HRESULT set_UPName(const QString& value);
  HRESULT get_FirstName(QString& out) const;
  HRESULT set_FirstName(const QString& value);
  HRESULT get_LastName(QString& out) const;
  HRESULT set_LastName(const QString& value);
  HRESULT get_FullName(QString& out) const;
  HRESULT set_FullName(const QString& value);
  HRESULT get_Description(QString& out) const;
  HRESULT set_Description(const QString& value);
  HRESULT get_Title(QString& out) const;
  HRESULT set_Title(const QString& value);
  HRESULT get_Company(QString& out) const;
  HRESULT set_Company(const QString& value);
  HRESULT get_Office(QString& out) const;
  HRESULT set_Office(const QString& value);
  HRESULT get_Department(QString& out) const;
  HRESULT set_Department(const QString& value);
  HRESULT get_Email(QString& out) const;
  HRESULT set_Email(const QString& value);
  HRESULT get_Telephone(QString& out) const;
  HRESULT set_Telephone(const QString& value);
  // The two ints are carried for the callers, which pass 0.
  HRESULT get_AccountProfilePath(QString& out, int, int) const;
  HRESULT set_AccountProfilePath(const QString& value);
  HRESULT get_AccountLogonScript(QString& out) const;
  HRESULT set_AccountLogonScript(const QString& value);
  // "H: \\SERVER\Home\user" for a drive mapping, else the local path.
  HRESULT get_AccountHomeFolder(QString& out) const;

  HRESULT get_AccountDisabled(int& out) const;
  HRESULT set_AccountDisabled(int value);
  HRESULT get_AccountExpires(int& out) const;
  HRESULT get_AccountExpirationDate(KESTIMESTAMP& out) const;
  // An empty stamp: the account never expires.
  HRESULT set_AccountExpirationDate(const KESTIMESTAMP& value);
  HRESULT get_AccountLocked(int& out) const;
  HRESULT reset_AccountLocked();
  // 1 allow, 0 deny, -1 by remote access policy.
  HRESULT get_DialInPermission(int& out) const;
  HRESULT set_DialInPermission(int value);
  HRESULT get_PasswordCannotChange(int& out) const;
  HRESULT set_PasswordCannotChange(int value);
  HRESULT get_PasswordNeverExpires(int& out) const;
  HRESULT set_PasswordNeverExpires(int value);
  HRESULT get_PasswordExpired(int& out) const;
  HRESULT set_PasswordExpired(int value);
  // -1 never, 0 expired, else whole days left under the domain's maximum password age.
  HRESULT get_PasswordExpirationDays(int& out) const;
  HRESULT set_Password(const QString& value);
  HRESULT get_AccountPrimaryGroup(DWORD& out) const;
  HRESULT set_AccountPrimaryGroup(DWORD value);

  // The roaming profile's folder: its newest change and its size in MB. kNoRoamingProfile without one.
  HRESULT get_ProfileTimeStamp(KESTIMESTAMP& out) const;
  HRESULT get_ProfileSize(ULONGLONG& out) const;
  // multiDc 0: the value one domain controller keeps; 1: the most recent (largest) of all of them.
  HRESULT get_LastLogon(KESTIMESTAMP& out, int multiDc) const;
  HRESULT get_LogonCountSuccess(DWORD& out, int multiDc) const;
  HRESULT get_LogonCountFailure(DWORD& out, int multiDc) const;
  // Whole days since the password was set.
  HRESULT get_PasswordAge(DWORD& out) const;

  // The session the user was listed with by a computer (BindFromHandle); empty or 0 otherwise.
  bool HasLoginSession() const;
  HRESULT get_loginFromMachineInfo(QString& out) const;
  HRESULT get_loginIsConsoleSession(int& out) const;
  HRESULT get_loginSessionId(DWORD& out) const;
  HRESULT get_loginStationName(QString& out) const;
  HRESULT get_loginSessionState(QString& out) const;

  // Written at once. An empty drive makes the path a local home directory; an empty path clears both.
  HRESULT exec_SetHomeFolder(const QString& drive, const QString& path);
  // The group a bind string names gains or loses this user.
  HRESULT exec_AddGroupMembership(const QString& groupBindString);
  HRESULT exec_DelGroupMembership(const QString& groupBindString);
  // An empty `toAddress` sends to the user's "mail". `flags` is carried for the callers (0).
  HRESULT exec_SendEmail(const QString& subject, const QString& body, const kesobjects::SMM_SMTP_INFO* smtp,
                         const QString& fromAddress, const QString& fromName, const QString& toAddress, int flags);

  // The groups holding the user directly, its primary group last; local groups for a local user.
  HRESULT get_GroupMemberships(CKesRootObjectList& out) const;
  // The computers of the network where the user has a session, by name. kNoRoamingProfile for a domain
  // user without a roaming profile: nothing tells where such a user logs on.
  HRESULT get_LoggedInComputers(CKesRootObjectList& out) const;

  // The user's own login history ("KesNTUser.dat": the master in a domain user's roaming profile, the
  // copy in a local user's profile), one OWinLoginEvent per login, newest first. kNoRoamingProfile for a
  // domain user without a roaming profile; an empty list when the user has no history yet.
  HRESULT get_LoginHistory(CoreObjects::ODataObjectList list) const;

  HRESULT SetInfo() override;

 protected:
  std::vector<int> AcceptedKinds() const override { return {KES_OTYPE_USER}; }

 private:
  bool IsLocal() const;
  HRESULT LocalRecord(kes::accounts::UserRecord& out) const;
  HRESULT GetText(std::u16string_view attribute, QString& out) const;
  HRESULT SetText(std::u16string_view attribute, const QString& value);
  HRESULT GetFlag(DWORD bit, int& out) const;
  HRESULT SetFlag(DWORD bit, int value);
  HRESULT PerDc(std::u16string_view attribute, int multiDc, std::int64_t& out) const;
  HRESULT ProfileFolder(std::filesystem::path& out) const;
  HRESULT Membership(const QString& groupBindString, bool add);

  // Local changes, applied by SetInfo in one change of the account.
  kes::accounts::UserChange local_;
  bool localStaged_ = false;
  DWORD localSetFlags_ = 0;
  DWORD localClearFlags_ = 0;
  // The "sess*" keys of the handle the user was bound from.
  struct Session {
    QString station;
    QString clientName;
    QString clientAddress;
    DWORD id = 0;
    int state = -1;
    bool present = false;
  } session_;
};
