// The WMI scope object. Its members come from WMI at run time: a WMI object definition (a class path, or
// a named WQL query "[QUERY_name?namespace?query]") gives the properties and methods of that class. Like
// the file-system and registry objects it plays three parts: the computer's pass-through root listing
// the instances of a chosen class (and the class itself, last, without own values) or a query's objects;
// a listed object holding one WMI object, whose properties it reads and writes and whose methods it
// calls; and the editor's definition instance, offering the management function and the chosen WMI
// objects, or a definition's properties and methods. An object is used by one thread at a time.
#pragma once

#include <QString>
#include <QStringList>

#include "outside/kesbase/wmi/wmi.h"
#include "scopeaction/objects/baseobject.h"
#include "scopeaction/objects/wmiquerydef.h"

// The CIM type of a property or parameter as a member's data type; SDT_NONE for one not offered.
SAO_DATATYPE SA_WMIDataType(std::uint16_t cimType);

class SA_ComputerWMI : public SA_baseObject {
 public:
  explicit SA_ComputerWMI(int flag);
  ~SA_ComputerWMI() override;

  HRESULT SetRuntimeParams(const char16_t* params) override;
  int mayContainsSelfAsChild() override { return 1; }
  HRESULT Bind(const char16_t* name) override;
  void declareObjectMembers() override;
  // The property members, each once however often it is called.
  int GetAttributeSetProperties(const char16_t* set, SAO_MEMBER_LIST* list) override;
  HRESULT QueryObjectProperty(SAO_MEMBER* member) override;
  HRESULT SetObjectProperty(SAO_MEMBER* member) override;
  HRESULT SetObjectPropertiesApply() override;
  // A method the held object does not have gives 0x80070648; a non-zero return value v gives
  // 0x80070000 | v with the method's own text for it.
  HRESULT ExecObjectMethod(SAO_MEMBER* member, QString* errorText) override;
  HRESULT InstanciateObjectChildMembers(const char16_t* params, SA_OBJECT_LIST* list) override;

  // Whether a member belongs to a WMI object: 1 with the key its object's members group under
  // ("\\.\namespace:Class" or "namespace:Class" of a query) and the member's value text, else 0.
  static int IsWMIObjectMember(const SAO_MEMBER* member, QString* key, QString* value);

  const CWMI_Class& wmiObject() const { return m_WMIObject; }
  QString runtimeParams() const { return m_csRuntimeParams; }

 private:
  // The class's (class form) or the query's (query form) property members onto list, uID from firstId, in
  // parentSet. The result of the step.
  HRESULT AddPropertyMembers(SAO_MEMBER_LIST* list, unsigned firstId, const QString& parentSet) const;
  void AddMethodMembers(SAO_MEMBER_LIST* list) const;
  void AddChosenObjects(SAO_MEMBER_LIST* list) const;
  // The attribute member of one property; false when its type is not offered or it is left out.
  bool MakePropertyMember(const CWMI_Property& property, const QString& runtimeParams, unsigned uID,
                          const QString& parentSet, SAO_MEMBER* out) const;

  int m_bRunInstance = 0;
  QString m_csRuntimeParams;
  CWMI_Class m_WMIObject;
  // Set once a listing or SetRuntimeParams gave the object a WMI object to answer from.
  bool m_bHoldsObject = false;
};
