// Scopewright's start-up as a host program calls it: the steps of the scope-action and central-services
// libraries in their order, and the host's module settings (console receiver, the central client every
// program of the computer uses, central services on the central database of settings 601 to 607, as
// every program of the suite resolves it). One host thread starts and shuts down the library, before any
// other thread uses it and after the last.
#pragma once

#include <memory>

#include "core/centralservices.h"
#include "core/console.h"
#include "core/retcode.h"
#include "core/startup.h"
#include "outside/kescentral/kescentral.h"

namespace kes::agent::central {
class KesCentral;
}

class ScopewrightLibrary {
 public:
  ScopewrightLibrary();
  ~ScopewrightLibrary();
  ScopewrightLibrary(const ScopewrightLibrary&) = delete;
  ScopewrightLibrary& operator=(const ScopewrightLibrary&) = delete;

  // Runs every start-up step and starts the central client of this computer, which looks for its
  // central servers; the receiver gets every console message from then on.
  void Start(ConsoleReceiver receiver);
  // Starts the central services on the configured database (created with its schemas when missing)
  // once the central client's first pass is done, or kCentralWaitMs have passed, so that a central
  // server's settings decide: success, kind 5 code 21 when they run on a database of a later revision,
  // or the failure, after which nothing is left running and a later call tries again. A database that
  // earlier versions kept in the network root is first moved to the configured place, with its log, when
  // none is there yet; a move that fails fails the start and leaves that database whole where it was.
  retcode ConnectCentralServices();
  void Shutdown();

  IKesCentral* Central() const;
  // "<network root>/KestravaV8_DB.db", where earlier versions kept the central database.
  static std::u16string LegacyDatabasePath();
  // How long a start waits for the central servers' settings before it goes on without them.
  static constexpr DWORD kCentralWaitMs = 3000;

 private:
  LibraryStartup startup_;
  std::unique_ptr<kes::agent::central::KesCentral> central_;
  bool connected_ = false;
  bool started_ = false;
};
