// The configuration object that carries a batch, an install package, a custom action or a set of custom
// controls through the system, the text form its definition takes in the "KesConfigObjects" table, and
// the configuration results, kind 8. An object is a handle on a shared property bag: copies share it.
#pragma once

#include <cstdint>
#include <string>

#include "core/dataobject.h"
#include "core/retcode.h"
#include "services/accounts/accountobjects.h"

class LibraryStartup;

namespace Services::KCoS::KesConfigManagement {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;
using CoreObjects::OString;
using KesActManagement::OKesAccount;
using KesActManagement::OKesServiceGroup;

// "ID", "Type", "Name", "Description", the nested "ODefinition"; objects read through a link also carry
// "CreatorID", "ObjectID", "Owner", "PublishedDate", "IsEnforced" and "IsPublished".
class OKesConfigObject : public ODataObject {
 public:
  OKesConfigObject() { SetInt32("ID", 0); }
  OKesConfigObject(const ODataObject& other) : ODataObject(other) {}  // NOLINT: shares the body

  OString GetName() const { return GetOString("Name"); }
  OString GetDescription() const { return GetOString("Description"); }
  ODataObject GetODefinition() const { return GetObject("ODefinition"); }
  // Shares the nested "Owner"; an empty account when there is none.
  OKesAccount GetOwner() const { return OKesAccount(GetObject("Owner")); }
  void SetOwner(const OKesAccount& owner) { SetObject("Owner", owner); }
  // "PublishedDate" becomes a zero time value, replacing the first one or added.
  void ResetPublishedDate();
};

// The kind that stores its definition encrypted.
constexpr std::int32_t kEncryptedType = 5;
// The kind stored without a definition when added privately.
constexpr std::int32_t kNoDefinitionType = 9;

// The column text of a definition: the upper-case hex of its bytes, encrypted with the built-in key when
// the type is kEncryptedType.
std::u16string DefinitionText(const ODataObject& definition, std::int32_t type);
// The same for a text to be stored: an encryption that cannot be done fails (the text empty) rather than
// store the definition in clear.
retcode DefinitionText(const ODataObject& definition, std::int32_t type, std::u16string& text);

// Turns the "ODefinition" text of every object of the list into the nested definition, in place. An empty
// text is no definition; one that does not read fails with ERROR_INVALID_DATA, as nothing read from it
// could be acted on.
retcode DecodeDefinitions(ODataObjectList list);

enum ConfigCode : std::int32_t {
  kConfigNoAdapter = 2,
  kConfigCreationFailed = 3,
  kConfigNoSchema = 4,
  kConfigUnknownAccount = 5,
  kConfigNoUnenforceRight = 7,
  kConfigNoPublishRight = 8,
  kConfigNoObject = 15,
  kConfigObjectExists = 16,
  kConfigNotOwned = 17,
  kConfigOldObjectEmpty = 18,
  kConfigNewObjectEmpty = 19,
  kConfigAlreadyPublished = 20,
};

// Kind 8 with the code widened with its sign; a null text gives an empty text.
retcode MakeConfigRetcode(std::int32_t code, const char16_t* text = nullptr);

// The message of a kind-8 result (registered as the formatter of kind 8); never empty.
std::u16string FormatConfigRetcode(retcode rc);

// Adds the start-up step that registers the kind-8 formatter and the configuration service's factory.
void AddConfigurationStartup(LibraryStartup& startup);

}  // namespace Services::KCoS::KesConfigManagement
