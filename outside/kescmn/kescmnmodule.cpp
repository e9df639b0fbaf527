#include "outside/kescmn/kescmnmodule.h"

#include <atomic>

namespace {
std::atomic<IKesCentral*> central{nullptr};
std::atomic<Services::KCoS::IKCoS*> record{nullptr};
}  // namespace

void CKescmnModule::SetCentralServerPointer(IKesCentral* c) { central = c; }
IKesCentral* CKescmnModule::GetCentralServerPointer() { return central; }
void CKescmnModule::SetGlobalIKCoS(Services::KCoS::IKCoS* r) { record = r; }
Services::KCoS::IKCoS* CKescmnModule::GetGlobalIKCoS() { return record; }
