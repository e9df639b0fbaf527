#include "outside/kesbase/kesbaseapp.h"

#include <mutex>

#include "core/profile.h"

namespace {

struct Options {
  std::mutex lock;
  KESBASE_OPTIONS record;
};

Options& Shared() {
  static Options options;
  return options;
}

}  // namespace

WORD KESBASE_OPTIONS::AgentPort() const {
  const auto port = static_cast<WORD>(communicationPort & 0xFFFFu);
  return port != 0 ? port : kDefaultAgentPort;
}

void CKesBaseApp::GetKesBaseOptions(KESBASE_OPTIONS& options) {
  Options& shared = Shared();
  std::lock_guard<std::mutex> guard(shared.lock);
  options = shared.record;
}

void CKesBaseApp::SetKesBaseOptions(const KESBASE_OPTIONS& options) {
  Options& shared = Shared();
  std::lock_guard<std::mutex> guard(shared.lock);
  shared.record = options;
}

KESBASE_OPTIONS CKesBaseApp::m_KesBaseOptions() {
  KESBASE_OPTIONS options;
  GetKesBaseOptions(options);
  return options;
}

BOOL CKesBaseApp::InitializeModule(const QString& dataFolder, const QString& outputFolder,
                                   const QString& centralDataFolder, int) {
  Options& shared = Shared();
  std::lock_guard<std::mutex> guard(shared.lock);
  shared.record.dataFolder = dataFolder;
  shared.record.outputFolder = outputFolder;
  shared.record.centralDataFolder = centralDataFolder;
  return 1;
}

void CKesBaseApp::uninitializeModule() { SetKesBaseOptions(KESBASE_OPTIONS()); }

kes::registry::Key CKesBaseApp::GetAppRegKey() { return OpenProfileKey(std::u16string(), false, false); }
