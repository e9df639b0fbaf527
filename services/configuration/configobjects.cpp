#include "services/configuration/configobjects.h"

#include "core/centralservices.h"
#include "core/startup.h"

namespace Services::KCoS::KesConfigManagement {

CProxyService* CreateConfigService();

namespace {

constexpr char16_t kFailed[] = u"A configuration object operation failed.";

// Codes 16 to 20, in order.
constexpr const char16_t* kMessages[] = {
    u"The specified object already exists.",
    u"Specified operation cannot be performed as one or more objects involved are not owned by current user.",
    u"The old object set for update does not contain any values.",
    u"The new object specified for update does not contain any values.",
    u"You have already published this object on this service group.",
};

}  // namespace

void OKesConfigObject::ResetPublishedDate() {
  const std::uint64_t zero = 0;
  if (!ReplaceProperty("PublishedDate", 0, &zero, sizeof zero, CoreObjects::DT_TIME))
    AddProperty("PublishedDate", &zero, sizeof zero, CoreObjects::DT_TIME);
}

std::u16string DefinitionText(const ODataObject& definition, std::int32_t type) {
  return definition.ToStringW(type == kEncryptedType);
}

retcode DefinitionText(const ODataObject& definition, std::int32_t type, std::u16string& text) {
  return definition.ToStringW(type == kEncryptedType, text);
}

retcode DecodeDefinitions(ODataObjectList list) {
  for (int position = list.GetHeadPosition(); position != 0;) {
    ODataObject object = list.GetNext(position);
    const std::u16string text = object.GetStringW("ODefinition");
    ODataObject definition;
    if (!definition.FromStringW(text, object.GetInt32("Type") == kEncryptedType) && !text.empty())
      return retcode(ERROR_INVALID_DATA);
    object.SetObject("ODefinition", definition);
  }
  return retcode::FromHRESULT(0);
}

retcode MakeConfigRetcode(std::int32_t code, const char16_t* text) { return retcode::Make(RCK_CONFIG, code, text); }

std::u16string FormatConfigRetcode(retcode rc) {
  const std::int64_t code = rc.GetCode();
  if (code < kConfigObjectExists || code > kConfigAlreadyPublished) return kFailed;
  return kMessages[code - kConfigObjectExists];
}

void AddConfigurationStartup(LibraryStartup& startup) {
  startup.Add({"configuration objects",
               [] {
                 SetRetcodeFormatter(RCK_CONFIG, FormatConfigRetcode);
                 RegisterServiceFactory(ServiceKind::Config, CreateConfigService);
               },
               [] {
                 RegisterServiceFactory(ServiceKind::Config, nullptr);
                 SetRetcodeFormatter(RCK_CONFIG, nullptr);
               }});
}

}  // namespace Services::KCoS::KesConfigManagement
