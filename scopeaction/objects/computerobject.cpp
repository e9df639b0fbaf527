#include "scopeaction/objects/computerobject.h"

#include "core/textchars.h"
#include "outside/kesbase/uxnetadsibase.h"
#include "platform/text/qstring.h"
#include "scopeaction/objects/classes.h"
#include "scopeaction/objects/userobjects.h"
#include "services/operator/operatorservice.h"

namespace {

using W = CoreObjects::TextChars;

constexpr unsigned kComputerManageAD = 89;
constexpr HRESULT kNoMemory = static_cast<HRESULT>(0x80070008u);  // ERROR_NOT_ENOUGH_MEMORY

}  // namespace

SA_ComputerObject::SA_ComputerObject(int flag) : SA_baseObject(SAO_GetObjectDef(u"SA_ComputerObject"), flag) {
  if (flag == 0 && UxNetADSI::IsActiveDirectoryEnabled()) {
    SA_AddManageADAttributes(this, kComputerManageAD);
    declareADSIMembers(nullptr);
  }
}

SA_ComputerObject::~SA_ComputerObject() {
  m_pComputer.reset();
  CloseHandle();
}

Services::KCoS::Operator::IOperator* SA_ComputerObject::Operator() { return Services::KCoS::GetOperatorService(); }

CoreObjects::OSignal SA_ComputerObject::RequestSignal() { return CoreObjects::OTimeLimit(kRequestTimeoutMs); }

void SA_ComputerObject::CloseHandle() {
  ForgetAnswers();
  if (!m_Handle.HasBindString()) return;
  if (Services::KCoS::Operator::IOperator* service = Operator()) service->closeNetworkObjectHandle(m_Handle);
  m_Handle = Services::KCoS::Operator::ONetworkObjectHandle();
}

void SA_ComputerObject::OpenHandle(const QString& name) {
  Services::KCoS::Operator::ONetworkObjectHandle handle;
  if (Services::KCoS::Operator::IOperator* service = Operator())
    service->getNetworkObjectHandle(Services::KCoS::Operator::ONetworkObjectHandle::kComputer, W(name), handle, false,
                                    true, -1);
  m_Handle = handle;
}

HRESULT SA_ComputerObject::Bind(const char16_t* bindString) {
  m_csBindString = kes::text::toQString(bindString);
  CloseHandle();
  OpenHandle(m_csBindString);
  m_csObjectName = kes::text::toQString(m_Handle.GetName().GetWString());
  m_pComputer.reset();
  m_pComputer.reset(new (std::nothrow) CKesComputer());
  if (!m_pComputer) return kNoMemory;
  const HRESULT hr = m_pComputer->Bind(W(m_csBindString));
  if (SUCCEEDED(hr)) m_csObjectName = m_pComputer->get_DisplayName();
  m_pComputer->m_BoundFlag = 1;
  return hr;
}

void SA_ComputerObject::FromHandle(std::unique_ptr<CKesComputer> computer) {
  CloseHandle();
  const QString path = computer ? computer->get_Bindstring() : QString();
  OpenHandle(path);
  m_csBindString = path;
  m_csObjectName = kes::text::toQString(m_Handle.GetName().GetWString());
  m_pComputer = std::move(computer);
  if (!m_pComputer) return;
  m_csBindString = m_pComputer->get_Bindstring();
  m_csObjectName = m_pComputer->get_DisplayName();
  m_pComputer->m_BoundFlag = 1;
}

QString SA_ComputerObject::GetNetworkName() const {
  return m_pComputer ? m_pComputer->get_NetworkName() : m_csBindString;
}

QString SA_ComputerNetworkName(const SA_baseObject* object) {
  const auto* computer = dynamic_cast<const SA_ComputerObject*>(object);
  return computer ? computer->GetNetworkName() : QString();
}

int SA_ComputerObject::declareADSIMembers(SAO_MEMBER_LIST* list) { return SA_DeclareADSIMembers(this, m_ADSIHelper, list); }

int SA_ComputerObject::GetAttributeSetProperties(const char16_t* set, SAO_MEMBER_LIST* list) {
  return SA_GetExtendedSetProperties(this, m_ADSIHelper, set, list);
}
