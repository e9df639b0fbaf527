// Scopewright's start-up as a host program calls it: the steps of the scope-action and central-services
// libraries in their order, and the host's module settings (console receiver, central client, central
// services on the network root's SQLite database). One host thread starts and shuts down the library,
// before any other thread uses it and after the last.
#pragma once

#include <memory>

#include "core/centralservices.h"
#include "core/console.h"
#include "core/retcode.h"
#include "core/startup.h"
#include "outside/kescentral/kescentral.h"

class ScopewrightLibrary {
 public:
  ScopewrightLibrary();
  ~ScopewrightLibrary();
  ScopewrightLibrary(const ScopewrightLibrary&) = delete;
  ScopewrightLibrary& operator=(const ScopewrightLibrary&) = delete;

  // Runs every start-up step; the receiver gets every console message from then on.
  void Start(ConsoleReceiver receiver);
  // Opens the central database (created with its schema when missing), hands the library the
  // central-services record and readies the inventory and Operator services' tables. The first failure.
  retcode ConnectCentralServices();
  void Shutdown();

  IKesCentral* Central() const { return central_.get(); }
  // "<network root>/KestravaV8_DB.db".
  static std::u16string CentralDatabasePath();

 private:
  LibraryStartup startup_;
  std::unique_ptr<IKesCentral> central_;
  std::unique_ptr<Services::KCoS::IKCoS> services_;
  bool started_ = false;
};
