#include "scopeaction/scopewright/scopewright.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "agent/central/facade.h"
#include "core/trace.h"
#include "database/messages.h"
#include "database/pool.h"
#include "database/provider.h"
#include "outside/kesbase/objects/computer.h"
#include "outside/kesbase/objects/vpro.h"
#include "platform/fs/descriptor.h"
#include "platform/fs/root.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"
#include "scopeaction/engine/record/module.h"
#include "scopeaction/objects/classes.h"
#include "scopeaction/objects/objectdef.h"
#include "services/accounts/accountservice.h"
#include "services/configuration/configobjects.h"
#include "services/inventory/inventoryservice.h"
#include "services/inventorystores/stores.h"
#include "services/operator/operatorservice.h"
#include "services/startup/startup.h"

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
  kes::machine::Machine computer;
  kes::machine::Machine::open({}, computer);
  central_ = std::make_unique<kes::agent::central::KesCentral>(computer);
  central_->CreateComClient();
  CScopewrightModule::SetCentralServerPointer(central_.get());
}

IKesCentral* ScopewrightLibrary::Central() const { return central_.get(); }

std::u16string ScopewrightLibrary::LegacyDatabasePath() {
  return kes::text::toUtf16((kes::fs::networkRoot() / "KestravaV8_DB.db").string());
}

namespace {

// The legacy file and its companions (a WAL and its index, or a journal to roll back) go together, once,
// and only where no database is yet. Committed rows may still be in the WAL, and a journal undoes a write
// cut short: the database goes last, so that it never stands apart from them, and a failed step moves back
// what went before it. Should a move back fail too, the database is still in the root and the next start
// moves it to them. A failed move is the start's failure: services started on a new database in its place
// would leave the old one in the root for good.
retcode MoveLegacyDatabase(const Services::KCoS::OKCoS_Ini& ini) {
  namespace fs = std::filesystem;
  const retcode moved = retcode(DWORD{ERROR_SUCCESS});
  const Services::KCoS::Datastore::ODatabaseConfig config = Services::KCoS::ResolveDatabaseConfig(ini);
  if (config.GetProvider() != static_cast<std::int32_t>(KestravaDL::DBProvider::Sqlite3)) return moved;
  const fs::path legacy(kes::text::toUtf8(ScopewrightLibrary::LegacyDatabasePath()));
  const std::u16string file = Services::KCoS::DatabaseFilePath(config);
  // No local file to move to: the start that follows reports the path.
  if (file.empty()) return moved;
  const fs::path target(kes::text::toUtf8(file));
  std::error_code error;
  if (!fs::exists(legacy, error) || fs::exists(target, error)) return moved;
  // Consoles start side by side: one moves, under the root's lock, and the others find it moved. Without
  // it, one could move the log while another moved the database without it.
  const kes::fs::Descriptor lock(::open(legacy.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (lock.get() < 0) return retcode(kes::win32::errnoToWin32(errno));
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) return retcode(kes::win32::errnoToWin32(errno));
  if (!fs::exists(legacy, error) || fs::exists(target, error)) return moved;
  // A log or journal at the new place that the database does not bring is another database's: the moved
  // one would be rolled back or forward from it.
  for (const char* suffix : {"-wal", "-journal"}) {
    const fs::path stray = target.string() + suffix;
    if (fs::exists(legacy.string() + suffix, error) || !fs::exists(fs::symlink_status(stray, error))) continue;
    const std::u16string text = u"The central database " + kes::text::toUtf16(legacy.string()) +
                                u" could not be moved to " + kes::text::toUtf16(target.string()) + u": " +
                                kes::text::toUtf16(stray.string()) +
                                u" is there already, left by another database; remove it first.";
    DebugTrace(u"ScopewrightLibrary : %s", text.c_str());
    return retcode(DWORD{ERROR_ALREADY_EXISTS}, text.c_str());
  }
  fs::create_directories(target.parent_path(), error);
  std::vector<std::pair<fs::path, fs::path>> done;
  for (const char* suffix : {"-wal", "-shm", "-journal", ""}) {
    fs::path from = legacy.string() + suffix, to = target.string() + suffix;
    if (!fs::exists(from, error)) continue;
    fs::rename(from, to, error);
    if (!error) {
      done.emplace_back(std::move(from), std::move(to));
      continue;
    }
    const std::u16string text = u"The central database " + kes::text::toUtf16(from.string()) +
                                u" could not be moved to " + kes::text::toUtf16(to.string()) + u": " +
                                kes::text::toUtf16(error.message()) + u".";
    const retcode failed(kes::win32::errnoToWin32(error.value()), text.c_str());
    DebugTrace(u"ScopewrightLibrary : %s", text.c_str());
    for (auto back = done.rbegin(); back != done.rend(); ++back) {
      fs::rename(back->second, back->first, error);
      if (error)
        DebugTrace(u"ScopewrightLibrary : %s could not be moved back to %s",
                   kes::text::toUtf16(back->second.string()).c_str(), kes::text::toUtf16(back->first.string()).c_str());
    }
    return failed;
  }
  return moved;
}

}  // namespace

// The services are set up only by a start that succeeded; a failed one leaves nothing behind, so the
// next call starts again instead of answering for services that never came up.
retcode ScopewrightLibrary::ConnectCentralServices() {
  if (connected_) return retcode::Make(RCK_HRESULT, 0);
  if (!central_) return retcode::Make(RCK_DATABASE, 3);
  central_->WaitForInitialization(kCentralWaitMs);
  const Services::KCoS::OKCoS_Ini ini = Services::KCoS::BuildIniFromCentral(*central_);
  if (const retcode moved = MoveLegacyDatabase(ini); !moved.IsSuccess()) return moved;
  const retcode rc = Services::KCoS::globalInitialize(ini, true);
  connected_ = rc.IsSuccess() || (rc.GetKind() == RCK_DATABASE && rc.GetCode() == 21);
  return rc;
}

void ScopewrightLibrary::Shutdown() {
  if (!started_) return;
  Services::KCoS::globalUninitialize();
  connected_ = false;
  CScopewrightModule::SetCentralServerPointer(nullptr);
  if (central_) central_->Shutdown();
  central_.reset();
  CScopewrightModule::SetModuleConsoleReceiver({});
  startup_.Shutdown();
  started_ = false;
}
