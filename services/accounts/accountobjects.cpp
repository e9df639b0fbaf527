#include "services/accounts/accountobjects.h"

#include <array>

#include "core/startup.h"

namespace Services::KCoS::KesActManagement {

namespace {

constexpr char16_t kFailed[] = u"An Account management operation failed";

struct Message {
  std::int32_t code;
  const char16_t* text;
};

constexpr std::array kMessages{
    Message{0, u"Account Management operation is successful."},
    Message{1, u"Kestrava database is not initialized or ready for Account Service"},
    Message{2, u"Database table creation failed for Account Service"},
    Message{4, u"Specified account already exists"},
    Message{6, u"Specified account does not exist"},
    Message{9, u"Specified server group does not exist."},
    Message{15, u"Specified account is already member of the specified service group."},
    Message{17, u"Specified account is not member of the specified service group."},
    Message{18, u"Specified role already exists"},
    Message{20, u"Specified role does not exist"},
    Message{23, u"Specifed right for specified account does not exist"},
    Message{24, u"Specified role already has specified right"},
    Message{26, u"Specified account already has specified role"},
    Message{28, u"Specified role does not exist"},
    Message{30, u"Specified service group is not empty"},
    Message{31, u"Specified service group does not have members"},
    Message{33, u"Specified account does not have role "},
    Message{34, u"Specified service group does not have specified role"},
    Message{36, u"Specified right does not exist"},
    Message{37, u"No roles are defined"},
    Message{39, u"Specified role does not have specified right"},
    Message{40, u"Specifeid service group already exists"},
    Message{41, u"Moving specified service group is not allowed"},
    Message{43, u"Invalid parameters"},
    Message{44, u"Access Denied for Account Service"},
    Message{45, u"Requested operation is not allowed"},
    Message{47, u"Role has references in Group or Accounts"},
};

}  // namespace

std::int32_t OKesAccount::GetID(const ODataObject& value) { return value.GetInt32("ID"); }

OString OKesAccount::GetDisplayName(const ODataObject& value) { return value.GetOString("displayName"); }

OString OKesAccount::GetBindstring(const ODataObject& value) { return value.GetOString("Bindstring"); }

OString GetNameProperty(const ODataObject& value) { return value.GetOString("Name"); }

OString GetDescriptionProperty(const ODataObject& value) { return value.GetOString("Description"); }

std::u16string GetBindstringText(const ODataObject& value) { return value.GetStringW("Bindstring"); }

std::u16string GetNameText(const ODataObject& value) { return value.GetStringW("Name"); }

std::u16string GetDescriptionText(const ODataObject& value) { return value.GetStringW("Description"); }

OKesAccount SharedAccount() { return OKesAccount(GetDefaultAccountRecord().Clone()); }

OKesServiceGroup RootServiceGroup() { return OKesServiceGroup(GetDefaultRootGroupRecord().Clone()); }

retcode MakeAccountRetcode(std::int32_t code) { return retcode::Make(RCK_ACCOUNT, code); }

retcode MakeAccountRetcode(const char16_t* text, std::int32_t code) { return retcode::Make(RCK_ACCOUNT, code, text); }

std::u16string FormatAccountRetcode(retcode rc) {
  const std::int64_t code = rc.GetCode();
  for (const Message& message : kMessages)
    if (message.code == code) return message.text;
  return kFailed;
}

}  // namespace Services::KCoS::KesActManagement
