// SA_ComputerObject: the scope object of one computer of the network. It holds the Operator service's
// handle of the computer and the KesBase computer it binds, and answers the computer's attribute rows
// (each through the Operator request its row names, with its own time limit, so the member's status
// tells a live answer from an inventory one; within an execution rows of one request share its answer),
// its extended Active Directory attributes, its settable rows and methods (computermethods.cpp) and its
// child objects (computerchildren.cpp). A bound handle is closed with the service when it is replaced or
// the object goes. One thread at a time.
#pragma once

#include <QString>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/refobject.h"
#include "outside/kesbase/objects/computer.h"
#include "records/networkhandle.h"
#include "scopeaction/objects/baseobject.h"
#include "scopeaction/objects/extendedhelper.h"

namespace Services::KCoS::Operator {
class IOperator;
}

// What one request of the computer's attribute rows answered: its result and whichever answers it fills.
struct SA_ComputerAnswer {
  Services::KCoS::Operator::OQryResult result;
  CoreObjects::ODataObject record;
  CoreObjects::ODataObjectList list;
  std::int32_t scheduled = 0;
  std::int64_t time = 0;
  std::int32_t actionType = 0;
  bool yes = false;
};

class SA_ComputerObject : public SA_baseObject {
 public:
  // How long one Operator request of the object may take before its abort signal fires.
  static constexpr DWORD kRequestTimeoutMs = 20000;

  // A definition instance (flag 0) of a network with Active Directory also offers "Manage AD
  // Attributes..." and the stored extended attributes.
  explicit SA_ComputerObject(int flag);
  ~SA_ComputerObject() override;

  HRESULT SetRuntimeParams(const char16_t*) override { return S_OK; }
  // Closes a bound handle, opens one for the bind string and binds a new KesBase computer; the object's
  // name is the computer's display name when that bind succeeds. The bind's result.
  HRESULT Bind(const char16_t* bindString) override;
  // Takes an already bound computer (a container's or a user's logged-in computers) and opens a handle
  // for its bind path.
  void FromHandle(std::unique_ptr<CKesComputer> computer);
  // The computer's NetBIOS name, else the bind string (empty before binding).
  QString GetNetworkName() const;

  // "Extended AD Properties" (exactly) on a run instance lists the extended attributes; the rest as
  // declared.
  int GetAttributeSetProperties(const char16_t* set, SAO_MEMBER_LIST* list) override;
  // Appends the extended members to the list, or to m_Members without one; their number.
  int declareADSIMembers(SAO_MEMBER_LIST* list);

  HRESULT QueryObjectProperty(SAO_MEMBER* member) override;
  HRESULT SetObjectProperty(SAO_MEMBER* member) override;
  HRESULT SetObjectPropertiesApply() override;
  HRESULT ExecObjectMethod(SAO_MEMBER* member, QString* errorText) override;
  HRESULT InstanciateObjectChildMembers(const char16_t* childParams, SA_OBJECT_LIST* list) override;
  void KeepAnswers(bool keep) override {
    m_bKeepAnswers = keep;
    m_Answers.clear();
  }

  // The KesBase computer; null until bound.
  CKesComputer* GetComputer() const { return m_pComputer.get(); }
  // The Operator handle; holds only its "id" until bound.
  const Services::KCoS::Operator::ONetworkObjectHandle& GetHandle() const { return m_Handle; }

  // The Operator service of the session record; null without one.
  static Services::KCoS::Operator::IOperator* Operator();
  // A new time limit for one Operator request, kRequestTimeoutMs: the request runs in the calling thread
  // (node threads carry no thread state of their own for it to see).
  static CoreObjects::OSignal RequestSignal();

  SA_ADSI_ExtendedHelper m_ADSIHelper{ADSIEX_COMPUTER};

 private:
  // Closes a bound handle with the service and starts a new one, with a new "id" and nothing else.
  void CloseHandle();
  // Asks the service for a computer handle of that name; its result does not matter, as each later
  // request reports its own failure.
  void OpenHandle(const QString& name);

  // The answer of the row request by that name: one that succeeded earlier in the execution, else a new one.
  SA_ComputerAnswer Answered(std::u16string_view request);
  // A change, or a method, may change what the requests answer.
  void ForgetAnswers() { m_Answers.clear(); }

  Services::KCoS::Operator::ONetworkObjectHandle m_Handle;
  std::unique_ptr<CKesComputer> m_pComputer;
  // Rows of one request read one answer: the requests that succeeded, until the execution ends or the
  // object changes.
  std::vector<std::pair<std::u16string, SA_ComputerAnswer>> m_Answers;
  bool m_bKeepAnswers = false;
};
