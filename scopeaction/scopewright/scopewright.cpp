#include "scopeaction/scopewright/scopewright.h"

#include "database/messages.h"
#include "database/pool.h"
#include "database/provider.h"
#include "outside/kesbase/objects/computer.h"
#include "outside/kesbase/objects/vpro.h"
#include "outside/kescentral/kescentrallight.h"
#include "platform/fs/root.h"
#include "platform/text/utf.h"
#include "scopeaction/engine/record/module.h"
#include "scopeaction/objects/classes.h"
#include "scopeaction/objects/objectdef.h"
#include "services/accounts/accountservice.h"
#include "services/configuration/configobjects.h"
#include "services/inventory/inventoryservice.h"
#include "services/inventorystores/stores.h"
#include "services/operator/operatorservice.h"

ScopewrightLibrary::ScopewrightLibrary() {
  startup_.Add(KestravaDL::DatabaseMessagesStep());
  startup_.Add(IntelVPro::VProMessagesStep());
  startup_.Add(ComputerObjectsStep());
  startup_.Add(Services::KCoS::Operator::OperatorServiceStep());
  startup_.Add({"inventory service", [] { Services::KCoS::Datastore::RegisterInventoryService(); },
                [] { Services::KCoS::RegisterServiceFactory(Services::KCoS::ServiceKind::Inventory, nullptr); }});
  startup_.Add(Services::KCoS::Datastore::InventoryStoresStep());
  Services::KCoS::KesActManagement::AddAccountManagementStartup(startup_);
  Services::KCoS::KesConfigManagement::AddConfigurationStartup(startup_);
  startup_.Add(SAO_DescriptorsStep());
  startup_.Add(SAO_ScopeObjectsStep());
}

ScopewrightLibrary::~ScopewrightLibrary() { Shutdown(); }

void ScopewrightLibrary::Start(ConsoleReceiver receiver) {
  if (started_) return;
  startup_.Start();
  started_ = true;
  CScopewrightModule::SetModuleConsoleReceiver(std::move(receiver));
  central_ = std::make_unique<KesCentralLight>();
  CScopewrightModule::SetCentralServerPointer(central_.get());
}

std::u16string ScopewrightLibrary::CentralDatabasePath() {
  return kes::text::toUtf16((kes::fs::networkRoot() / "KestravaV8_DB.db").string());
}

retcode ScopewrightLibrary::ConnectCentralServices() {
  if (services_) return retcode::Make(2, 0);
  const KestravaDL::DBConnectionSettings settings(CentralDatabasePath(), u"", u"", u"",
                                                  static_cast<std::int32_t>(KestravaDL::DBProvider::Sqlite3));
  const retcode opened = KestravaDL::DBAdapterPool::Instance().Initialize(settings, true);
  if (!opened.IsSuccess()) return opened;
  services_ = std::make_unique<Services::KCoS::IKCoS>();
  CScopewrightModule::SetGlobalIKCoS(services_.get());
  // The schemas of the services the runs use, made or upgraded before their first request.
  if (auto* inventory = Services::KCoS::Datastore::GetInventoryService()) {
    const retcode ready = inventory->Initialize(true);
    if (!ready.IsSuccess()) return ready;
  }
  if (auto* operatorService = Services::KCoS::GetOperatorService()) {
    const retcode ready = static_cast<Services::KCoS::Operator::IOperatorImpl*>(operatorService)->Initialize(true);
    if (!ready.IsSuccess()) return ready;
  }
  return opened;
}

void ScopewrightLibrary::Shutdown() {
  if (!started_) return;
  CScopewrightModule::SetGlobalIKCoS(nullptr);
  services_.reset();
  CScopewrightModule::SetCentralServerPointer(nullptr);
  central_.reset();
  CScopewrightModule::SetModuleConsoleReceiver({});
  startup_.Shutdown();
  started_ = false;
}
