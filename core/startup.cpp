#include "core/startup.h"

#include <memory>

#include "core/console.h"
#include "core/cryptor.h"

namespace {

std::unique_ptr<BindStringCache> gBindStrings;
// Owned, so that a second start-up alive at the same time replaces them instead of leaking them.
std::unique_ptr<CoreObjects::ODataObject> gDefaultAccount;
std::unique_ptr<CoreObjects::ODataObject> gDefaultRootGroup;

void BuildDefaultRecords() {
  gDefaultAccount = std::make_unique<CoreObjects::ODataObject>();
  gDefaultAccount->SetInt32("ID", 100000);
  gDefaultAccount->SetStringW("displayName", u"SharedUser");
  gDefaultAccount->SetStringW("Bindstring", u"");
  gDefaultAccount->SetInt32("Type", 0);
  gDefaultAccount->SetBool("isDeleted", false);
  gDefaultRootGroup = std::make_unique<CoreObjects::ODataObject>();
  gDefaultRootGroup->SetInt32("ID", 1);
  gDefaultRootGroup->SetStringW("Name", u"ROOT");
  gDefaultRootGroup->SetStringW("Bindstring", u"/ROOT");
  gDefaultRootGroup->SetStringW("Description", u"Root Service Group with all admin rights");
}

void FreeDefaultRecords() {
  gDefaultAccount.reset();
  gDefaultRootGroup.reset();
}

}  // namespace

LibraryStartup::LibraryStartup() {
  steps_ = {
      {"console", [] { SetConsoleReceiver({}); }, [] { SetConsoleReceiver({}); }},
      {"bind-string cache", [] { gBindStrings = std::make_unique<BindStringCache>(); },
       [] { gBindStrings.reset(); }},
      {"default records", BuildDefaultRecords, FreeDefaultRecords},
      {"cryptor cache", ClearCryptorCache, ClearCryptorCache},
  };
}

LibraryStartup::~LibraryStartup() { Shutdown(); }

void LibraryStartup::Add(Step step) {
  if (!ran_) steps_.push_back(std::move(step));
}

void LibraryStartup::Start() {
  if (ran_) return;
  ran_ = true;
  try {
    for (; started_ < steps_.size(); ++started_)
      if (steps_[started_].start) steps_[started_].start();
  } catch (...) {
    Shutdown();
    throw;
  }
}

void LibraryStartup::Shutdown() {
  while (started_ > 0) {
    const Step& step = steps_[--started_];
    if (step.stop) step.stop();
  }
}

std::vector<std::string> LibraryStartup::StepNames() const {
  std::vector<std::string> names;
  for (const auto& step : steps_) names.push_back(step.name);
  return names;
}

BindStringCache* GetBindStringCache() { return gBindStrings.get(); }

CoreObjects::ODataObject GetDefaultAccountRecord() {
  return gDefaultAccount ? *gDefaultAccount : CoreObjects::ODataObject();
}

CoreObjects::ODataObject GetDefaultRootGroupRecord() {
  return gDefaultRootGroup ? *gDefaultRootGroup : CoreObjects::ODataObject();
}
