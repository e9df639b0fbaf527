// KesBase's network objects: Uxnet lists the objects of a directory container, an NT domain or a
// workgroup as ADSNETOBJECT entries, against a server that is checked first; the process-wide LDAP
// server that server-less binds use. A Uxnet may be used from one thread at a time; the process-wide
// server is read and replaced atomically from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QString>

#include "platform/win32/types.h"

// The kind of an enumerated entry; its own numbering, read by the scope objects (3 a computer, 4 an NT
// domain).
enum ADSNETOBJECT_TYPE : std::int32_t {
  ADSNETOBJECT_OTHER = 0,
  ADSNETOBJECT_CONTAINER = 1,
  ADSNETOBJECT_OU = 2,
  ADSNETOBJECT_COMPUTER = 3,
  ADSNETOBJECT_NTDOMAIN = 4,
  ADSNETOBJECT_USER = 5,
  ADSNETOBJECT_GROUP = 6,
  ADSNETOBJECT_CONTACT = 7,
  ADSNETOBJECT_DOMAIN = 8,
};

// One enumerated object; seven texts, then the type.
struct ADSNETOBJECT {
  QString m_Name;           // the leaf's value; an NT listing's account name
  QString m_DN;             // empty for a computer outside the directory
  QString m_NTName;         // "KESTRAVA\anna"; a computer's or a domain's plain name; empty for a container
  QString m_DisplayName;    // "displayName", else the name
  QString m_CanonicalName;  // "kestrava.test/Staff/Anna Berg", "WORKGROUP/PC01"
  QString m_ObjectClass;    // the most specific class ("user", "computer", "organizationalUnit")
  QString m_Description;
  std::int32_t m_Type = ADSNETOBJECT_OTHER;
};

namespace kes::directory {
class Directory;
class DirectoryEntry;
}  // namespace kes::directory

namespace kesbase {
// The entry NetEnumObjects gives for a directory entry.
std::unique_ptr<ADSNETOBJECT> DescribeDirectoryObject(const kes::directory::Directory& directory,
                                                      const kes::directory::DirectoryEntry& entry);
// The entry of a computer the directory does not hold, from its machine root: its name, the domain or
// workgroup it names, and its comment.
std::unique_ptr<ADSNETOBJECT> DescribeRootComputer(const std::u16string& domain, const std::u16string& computer);
}  // namespace kesbase

class Uxnet {
 public:
  // On the process-wide server (SetLDAPServer).
  Uxnet();
  // On its own server, checked now (UxNetADSIbase::ValidateLDAPServer): an empty text is refused.
  explicit Uxnet(const char16_t* server);

  // The entries below a container, in the directory's order. `path` is a distinguished name,
  // "LDAP://[server/]DN" (a server given there is checked too), "WinNT://DOMAIN" (the domain's users,
  // computers and groups) or "WinNT://WORKGROUP" (its computers). `flag` 0 lists one level, any other
  // value the whole subtree. The entries replace the list's, owned by the caller. HRESULTs:
  // HRESULT_FROM_WIN32 of the server check's code; 0x8007203A for a server-less bind when the
  // process-wide server did not check out; 0x80072030 for no such container; E_ADS_BAD_PATHNAME for
  // another text or another NT object; E_INVALIDARG for a null argument.
  HRESULT NetEnumObjects(int reserved, const char16_t* path, std::vector<std::unique_ptr<ADSNETOBJECT>>* entries,
                         int flag);

  // The server later server-less binds of the process use; empty restores the default (the directory
  // itself). A server that does not check out is kept, and those binds fail with 0x8007203A until the
  // next call. Returns S_OK or HRESULT_FROM_WIN32 of the check's code.
  static HRESULT SetLDAPServer(const char16_t* server);
  // The server set last ("" for the default), or 0x8007203A when it did not check out.
  static HRESULT GetLDAPServer(QString* server);

  // Whether a text is written as a bind string: "LDAP://" or "WinNT://" (without case) and something
  // after it. Says nothing about whether an object answers to it.
  static bool IsBindstring(const QString& text);

 private:
  bool processServer_ = true;
  DWORD serverStatus_ = ERROR_SUCCESS;
};
