// nsScopeActionData::CKesSA_RunLock: one run at a time in a run record's folder, across processes. A
// holder takes an exclusive open-file-description lock on "<folder>\Run.lock" and writes its process id
// there; the lock goes with the holder, or with its process, so a killed run leaves none behind, and a
// holder that releases it removes the file. Within one process a host may hold the folder for the run it
// starts, whose own hold then shares it, while any further host or run is refused as another process is.
// A report holds the folder shared (a read lock): reports share it with each other, never with a run, so
// no report reads a record a run is writing. The last holder to let go removes the file.
// Holds on several threads may be taken and let go at once; one object is for one thread at a time.
#pragma once

#include <QString>
#include <filesystem>

#include "platform/win32/types.h"

namespace nsScopeActionData {

class CKesSA_RunLock {
 public:
  enum HOLDER { RLH_HOST, RLH_RUN, RLH_REPORT };

  CKesSA_RunLock() = default;
  ~CKesSA_RunLock() { Release(); }
  CKesSA_RunLock(const CKesSA_RunLock&) = delete;
  CKesSA_RunLock& operator=(const CKesSA_RunLock&) = delete;

  // 0 once the folder is held. ERROR_SHARING_VIOLATION while another holds it, with the holder's process
  // id in *holderPid when it is known (else 0); another Win32 code when the lock file cannot be had.
  DWORD Acquire(const QString& outputFolder, HOLDER holder, DWORD* holderPid = nullptr);
  void Release();
  bool IsHeld() const { return !path_.empty(); }

  static QString LockPath(const QString& outputFolder);
  // What a refused run says: the scope action, the holder's process when known, and the folder.
  static QString BusyText(const QString& name, DWORD holderPid, const QString& outputFolder);

 private:
  std::filesystem::path path_;
  HOLDER holder_ = RLH_HOST;
};

}  // namespace nsScopeActionData
