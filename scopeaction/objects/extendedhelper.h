// SA_ADSI_ExtendedHelper: the "extended" Active Directory attributes of the user, group and computer scope
// objects: the schema class's supported attributes, the administrator's stored choice of them (the
// application key's "adsiEx<Class>\RootObjects"), their declaration as members numbered from 20480, and
// reading and writing their values with the conversions between the directory's large integers and dates
// and the scope-action value types. Copies share the schema list, which is read-only once filled; a
// helper (and its copies) is used by one thread at a time.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "outside/kesbase/adsproperty.h"
#include "platform/com/variant.h"
#include "scopeaction/model/member.h"

class CKesRootObject;

enum ADSIEX_OTYPE : std::int32_t {
  ADSIEX_USER = 1,
  ADSIEX_COMPUTER = 2,
  ADSIEX_GROUP = 3,
};

// The first member number of the extended attributes.
constexpr unsigned SA_EXTENDED_MEMBER_BASE = 20480;

class SA_ADSI_ExtendedHelper {
 public:
  explicit SA_ADSI_ExtendedHelper(ADSIEX_OTYPE type) : type_(type) {}

  // "User", "Computer", "Group"; "" for any other type.
  QString getOtypeClassName() const;

  // Reads the schema class's attributes once, dropping the unsupported ones; 0 when already read.
  HRESULT adexQueryAllAvailableAttributes();
  // The property sets of the supported attributes, each once, in schema order; their number.
  int adexGetAvailablePropertySets(QStringList* sets);
  // Copies of the supported attributes of a property set (case ignored); their number.
  int adexGetAvailableAD_Attributes(const char16_t* set, std::vector<ADsProperty>* list);
  // The stored choice, supported ones only, sorted; empty without a stored choice.
  void adexLoadDefinedAttributes(std::vector<ADsProperty>* list) const;
  // Replaces the stored choice; the registry's Win32 code.
  DWORD adexSaveDefinedAttributes(const std::vector<ADsProperty>& list) const;

  static bool adexIsAttributeSupported(const ADsProperty* property);
  static bool IsAttributeTimeStamp(const char16_t* name);

  // One member per stored attribute (when the network has Active Directory), numbered in the loaded
  // order; the list is emptied first. Their number.
  int adexGetDefineAD_Attributes(const char16_t* objectType, const char16_t* set, SAO_MEMBER_LIST* list) const;
  // Appends the member of attribute number n; an attribute of a type no member fits appends nothing.
  static void adexdeclareADsProperty(const char16_t* objectType, const char16_t* set, const ADsProperty* property,
                                     unsigned n, SAO_MEMBER_LIST* list);

  // Reads the member's attribute on the entry into the member; the result becomes the member's status.
  static HRESULT adexQueryObjectProperty(const CKesRootObject* entry, SAO_MEMBER* member);
  // Stages the member's value on the entry (written by the entry's SetInfo).
  static HRESULT adexSetObjectProperty(CKesRootObject* entry, SAO_MEMBER* member);

  // Conversions in place; an array converts element by element. E_INVALIDARG for null.
  static HRESULT adexconvertDISPATCHLItoGTS(VARIANT* value);
  static HRESULT adexconvertGTStoDISPATCHLI(VARIANT* value);
  static HRESULT adexconvertDISPATCHLItoI64(VARIANT* value);
  static HRESULT adexconvertI64toDISPATCHLI(VARIANT* value);
  static HRESULT adexconvertDATEtoGTS(VARIANT* value);
  static HRESULT adexconvertGTStoDATE(VARIANT* value);

 private:
  ADSIEX_OTYPE type_;
  std::shared_ptr<const std::vector<ADsProperty>> schema_;
};
