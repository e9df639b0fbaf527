// The values that cross the account service's interface (accounts, service groups, roles, rights), the
// two process-wide constants (the shared account and the root service group) and the account-management
// results, kind 7. A value is a handle on a shared property bag: copies, and values built on another
// bag, share its body, so an operation that fills a value passed by value fills the caller's.
#pragma once

#include <cstdint>
#include <string>

#include "core/dataobject.h"
#include "core/retcode.h"

namespace Services::KCoS::KesActManagement {

using CoreObjects::ODataObject;
using CoreObjects::OString;

// "ID", "Type" (0 the shared account, 1 a directory user), "Bindstring" (the user's "LDAP://" path),
// "displayName" (DOMAIN\user) and "isDeleted".
class OKesAccount : public ODataObject {
 public:
  OKesAccount() = default;
  OKesAccount(const ODataObject& other) : ODataObject(other) {}  // NOLINT: shares the body

  // The current user's account from the session record, its "ID" looked up once and kept in the record.
  static OKesAccount ConstructForCurrentUser();

  // Plain readers over any value of this family: "ID" serves groups, roles and rights too, and
  // "Bindstring" groups. Absent values read as 0 or empty.
  static std::int32_t GetID(const ODataObject& value);
  static OString GetDisplayName(const ODataObject& value);
  static OString GetBindstring(const ODataObject& value);
};

// "ID", "Name", "Bindstring" (the group's path), "Description", "ParentGroupID" and "isDeleted".
class OKesServiceGroup : public ODataObject {
 public:
  OKesServiceGroup() = default;
  OKesServiceGroup(const ODataObject& other) : ODataObject(other) {}  // NOLINT: shares the body
};

// "ID", "Name", "Description" and "system" (a built-in role; no column of its own).
class OAccountRole : public ODataObject {
 public:
  OAccountRole() = default;
  OAccountRole(const ODataObject& other) : ODataObject(other) {}  // NOLINT: shares the body
};

// "ID", "Name", "Category" and "Description".
class OAccountRight : public ODataObject {
 public:
  OAccountRight() = default;
  OAccountRight(const ODataObject& other) : ODataObject(other) {}  // NOLINT: shares the body
};

OString GetNameProperty(const ODataObject& value);
OString GetDescriptionProperty(const ODataObject& value);
std::u16string GetBindstringText(const ODataObject& value);
std::u16string GetNameText(const ODataObject& value);
std::u16string GetDescriptionText(const ODataObject& value);

constexpr std::int32_t kRootGroupId = 1;
constexpr std::int32_t kSharedAccountId = 100000;

// Independent copies of the constants built at library start-up (empty before it and after shutdown),
// so no caller can change them through the copy.
OKesAccount SharedAccount();
OKesServiceGroup RootServiceGroup();

// Kind 7 with the code widened with its sign; a null text gives an empty text.
retcode MakeAccountRetcode(std::int32_t code);
retcode MakeAccountRetcode(const char16_t* text, std::int32_t code);

// The message of a kind-7 result (registered as the formatter of kind 7); never empty.
std::u16string FormatAccountRetcode(retcode rc);

// Codes of the account-management results.
enum AccountCode : std::int32_t {
  kAccountOk = 0,
  kAccountDbNotReady = 1,
  kAccountTableCreationFailed = 2,
  kAccountNoSchema = 3,
  kAccountExists = 4,
  kAccountMissing = 6,
  kGroupMissing = 9,
  kAlreadyMember = 15,
  kNotMember = 17,
  kGroupNotEmpty = 30,
  kGroupHasNoMembers = 31,
  kGroupExists = 40,
  kGroupMoveRefused = 41,
  kInvalidParameters = 43,
  kAccessDenied = 44,
  kNotAllowed = 45,
};

}  // namespace Services::KCoS::KesActManagement
