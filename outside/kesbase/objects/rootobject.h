// KesBase's directory and network objects. CKesRootObject is one bound object of the network: an entry of
// the directory ("LDAP://..."), or an NT-style name ("WinNT://...") of a domain, a workgroup, a computer or
// a local account of a machine root. It reads the object's values, stages changes until SetInfo writes
// them in one directory write, and offers the bind-string helpers as statics. The subclasses (users,
// groups, containers, computers) add their own operations.
//
// Names this module chose:
// - kind() answers the KES_OTYPE of the bound object (0 while unbound); callers that hold a root object
//   check it before treating the object as a user, computer or group.
// - get_Bindstring(), get_SamAccountName(), get_SamAccountNameUNC(text&), get_RDName(),
//   get_CreateTimeStamp(stamp&), get_ModifyTimeStamp(stamp&); the virtual exec_DeleteObject() and
//   exec_MoveObject(container).
// - m_CachingPair (1: values may come from the object's first snapshot) and m_BoundFlag (only stored).
// - Lists of objects (CKesRootObjectList) own their objects.
//
// Thread-safety: one bound object may be used by several threads at once; its snapshot and staged
// changes are guarded by the object's lock. Binding again while other threads use the object is the
// caller's to avoid.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "core/timestamp.h"
#include "outside/kesbase/uxnet.h"
#include "platform/accounts/accounts.h"
#include "platform/com/variant.h"
#include "platform/directory/directory.h"
#include "platform/win32/types.h"

// The kinds of object.
enum KES_OTYPE : int {
  KES_OTYPE_UNKNOWN = 0,
  KES_OTYPE_CONTAINER = 1,
  KES_OTYPE_USER = 2,
  KES_OTYPE_COMPUTER = 3,
  KES_OTYPE_GROUP = 4,
  KES_OTYPE_CONTACT = 5,
};

namespace kesobjects {

// Results of the directory objects.
inline constexpr HRESULT kBadPathname = static_cast<HRESULT>(0x80005000u);        // not a bind string
inline constexpr HRESULT kPropertyNotFound = static_cast<HRESULT>(0x8000500Du);   // no such value
inline constexpr HRESULT kNoSuchObject = static_cast<HRESULT>(0x80072030u);       // nothing at the path
inline constexpr HRESULT kUnwillingToPerform = static_cast<HRESULT>(0x80072035u); // a system-only value
inline constexpr HRESULT kUnknownComputer = static_cast<HRESULT>(0x80070035u);    // no such computer
inline constexpr HRESULT kNoRoamingProfile = static_cast<HRESULT>(0x80073B2Eu);
inline constexpr HRESULT kNotBound = static_cast<HRESULT>(0x8000FFFFu);           // E_UNEXPECTED

// A directory value in FILETIME form (100-ns intervals since 1601, UTC) as a stamp; 0 and the largest
// value mean "never" and give the empty stamp.
KESTIMESTAMP StampFromFileTime(std::int64_t fileTime);
std::int64_t FileTimeFromStamp(const KESTIMESTAMP& stamp);

}  // namespace kesobjects

class CKesRootObject {
 public:
  CKesRootObject();
  CKesRootObject(const CKesRootObject&) = delete;
  CKesRootObject& operator=(const CKesRootObject&) = delete;
  virtual ~CKesRootObject();

  // "LDAP://[server/]DN" or "WinNT://...". kBadPathname for other text, kNoSuchObject when nothing is
  // there, kUnknownComputer for a computer the network does not have; a failed bind leaves the object
  // unbound.
  virtual HRESULT Bind(const char16_t* bindString);
  // A plain name, "DOMAIN\NAME" or a principal name, resolved for this object's kind.
  virtual HRESULT BindResolve(const char16_t* name);
  bool IsBound() const;
  int kind() const { return kind_.load(); }

  // The object's name: the account name of an account, the computer's name, else its relative name.
  virtual QString get_Name() const;
  // "displayName", else the relative name; the full name of a local user.
  virtual QString get_DisplayName() const;
  virtual QString get_Bindstring() const;
  // The pre-Windows 2000 name ("sAMAccountName" without the "$" of computers); empty for others.
  virtual QString get_SamAccountName() const;
  // "DOMAIN\NAME", or "COMPUTER\NAME" for a local account. kPropertyNotFound for an object without one.
  virtual HRESULT get_SamAccountNameUNC(QString& out) const;
  // The leaf of the directory name ("CN=Anna Berg"); the name itself for an NT-only object.
  virtual QString get_RDName() const;
  // "kestrava.test/Staff" for a directory entry; "DOMAIN/HOST" for a local account.
  virtual QString get_CanonicalNameParent() const;
  // The container that holds the object, as Uxnet lists it: a local account's computer (type 3), the NT
  // domain or workgroup (type 4) of a computer or account bound by its "WinNT://" name, else the
  // directory entry above the object. kNoSuchObject for a domain or workgroup, which has none, and for
  // an entry whose parent is not in the directory.
  HRESULT get_ParentContainer(ADSNETOBJECT* out) const;
  // "whenCreated" and "whenChanged". kPropertyNotFound without them.
  virtual HRESULT get_CreateTimeStamp(KESTIMESTAMP& out) const;
  virtual HRESULT get_ModifyTimeStamp(KESTIMESTAMP& out) const;

  // The directory name of the object's entry; empty for an object only the NT view knows.
  QString get_DistinguishedName() const;
  // The SID of an account: "objectSid", or the local account's. kPropertyNotFound without one.
  HRESULT get_ObjectSid(kes::accounts::Sid& out) const;

  // Deletes the object: a directory leaf, or a local account of its computer.
  virtual HRESULT exec_DeleteObject();
  // Moves a directory entry below the container ("LDAP://..." or a distinguished name).
  virtual HRESULT exec_MoveObject(const QString& container);

  // Forgets the snapshot, so the next read sees the directory as it is now.
  virtual void ResetCacheData();

  // A directory value in the automation form its schema syntax gives it (large integers as LargeInteger
  // objects, security identifiers and octet strings as VT_UI1 arrays, multi-valued attributes as arrays
  // of VARIANTs). kPropertyNotFound when the object has no value (an object only the NT view knows has
  // none).
  HRESULT GetAD_Attribute(const char16_t* name, VARIANT* value) const;
  // Stages a value (VT_EMPTY removes the attribute); nothing is written before SetInfo.
  // kUnwillingToPerform for a system-only attribute, DISP_E_TYPEMISMATCH for a value that cannot be
  // written.
  HRESULT SetAD_Attribute(const char16_t* name, const VARIANT* value);
  // Writes every staged change in one write, all or none; the staged changes are dropped either way.
  virtual HRESULT SetInfo();

  // A bind string for the text ("LDAP://..." for directory objects, "WinNT://DOMAIN/NAME,computer" for a
  // computer without a directory account); empty when nothing of that kind is found. `type` is a
  // KES_OTYPE, 0 for any.
  static QString bindstring_Resolve(int type, const QString& text);
  // The directory's own spelling of a bind string; idempotent; a text that names nothing comes back as
  // it is.
  static QString bindstring_Normalize(const QString& bindString);
  // The leaf name of a bind string; `source`, when given, receives the canonical parent
  // ("kestrava.test/Staff") or "DOMAIN/HOST".
  static QString bindstring_getObjectName(const QString& bindString, QString* source = nullptr);
  // "DOMAIN\NAME" of the object a bind string names.
  static HRESULT bindstring_toUNC(const QString& bindString, QString& unc);

  // Stand-ins that the computer objects install, so that lists of objects make the right class.
  using Factory = std::unique_ptr<CKesRootObject> (*)();
  static void RegisterFactory(int kind, Factory factory);
  // A new unbound object of the class registered for the kind (a CKesRootObject when none is).
  static std::unique_ptr<CKesRootObject> Create(int kind);

  // Written by callers without a lock while other threads read them.
  std::atomic<std::int32_t> m_CachingPair[2];
  std::atomic<std::int32_t> m_BoundFlag{0};

 protected:
  // What the object is bound to.
  struct Target {
    enum class Source { None, Entry, NtDomain, Workgroup, NtComputer, Local };
    Source source = Source::None;
    std::u16string bindString;
    std::u16string dn;        // Entry, and an NtComputer or NtDomain that has one
    std::u16string domain;    // NetBIOS name of the domain or workgroup
    std::u16string computer;  // NtComputer, Local
    std::u16string name;      // the account's name (Local), the computer's (NtComputer)
    SID_NAME_USE use = SidTypeInvalid;  // Local: SidTypeUser or SidTypeAlias
    int kind = KES_OTYPE_UNKNOWN;
  };

  // Binds to a target found by the caller; the kind must be one of `accepted` (none: any), else
  // E_NOINTERFACE.
  HRESULT BindTarget(Target target);
  // Resolves a bind string without binding; "WinNT://" forms through the network's NT view.
  static HRESULT ResolveTarget(std::u16string_view bindString, Target& out);
  static HRESULT ResolveNtTarget(std::u16string_view bindString, Target& out);
  // The kinds this class binds to; empty for all.
  virtual std::vector<int> AcceptedKinds() const { return {}; }

  Target target() const;
  // The directory and entry to read: the snapshot while caching is on, else the directory as it is now.
  // A null entry when the object is not a directory entry or it has gone.
  struct EntryView {
    std::shared_ptr<const kes::directory::Directory> directory;
    const kes::directory::DirectoryEntry* entry = nullptr;
  };
  EntryView entry() const;
  std::u16string text(std::u16string_view attribute) const;
  bool number(std::u16string_view attribute, std::int64_t& out) const;

  // Staged changes: attribute puts (no values: removed), bits set and cleared in userAccountControl, and a
  // new password. Subclasses add local-account changes in their own SetInfo.
  void Stage(std::u16string_view attribute, std::vector<std::string> values);
  void StageFlags(DWORD set, DWORD clear);
  void StagePassword(std::u16string password);
  struct Staged {
    std::map<std::u16string, std::pair<std::u16string, std::vector<std::string>>> puts;  // folded name -> (name, values)
    DWORD setFlags = 0;
    DWORD clearFlags = 0;
    std::optional<std::u16string> password;
    bool empty() const { return puts.empty() && !setFlags && !clearFlags && !password; }
  };
  Staged TakeStaged();
  // Writes a staged set to the bound directory entry in one write.
  HRESULT WriteStaged(const Staged& staged);
  // After a write of the object's own: the next read sees it.
  void Invalidate();
  // Moves the bound entry's name after a successful move.
  void Rebound(std::u16string dn, std::u16string bindString);

  mutable std::mutex mu_;

 private:
  Target target_;
  std::atomic<int> kind_{KES_OTYPE_UNKNOWN};
  mutable std::shared_ptr<const kes::directory::Directory> snapshot_;
  // The bound name parsed once for the look-ups of its entry, with the text it was parsed from.
  mutable std::u16string parsedFrom_;
  mutable std::optional<kes::directory::Dn> parsed_;
  Staged staged_;
};

// Objects handed to the caller, owned by the list.
class CKesRootObjectList {
 public:
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  CKesRootObject* at(std::size_t i) const { return items_.at(i).get(); }
  void push_back(std::unique_ptr<CKesRootObject> object) { items_.push_back(std::move(object)); }
  // Hands the object's ownership to the caller, leaving a null place.
  std::unique_ptr<CKesRootObject> take(std::size_t i) { return std::move(items_.at(i)); }
  void clear() { items_.clear(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::unique_ptr<CKesRootObject>> items_;
};
