// KesBase's IP scanner: the computers of the network whose addresses lie in an IPv4 range, either every
// computer named there or only those that answer. Stateless; any number of scans may run at once, each on
// its caller's thread, and a scan ends early when its abort signal is set from any thread.
#pragma once

#include <QStringList>

#include <vector>

#include "core/refobject.h"
#include "platform/win32/types.h"

class CIPScanner {
 public:
  // One computer found: its address in the range, its name, and whether an agent listed for it there
  // in the address table accepted a connection (only probed when the scan must ping).
  struct FOUND {
    QString address;
    QString name;
    bool agentAnswers = false;
  };

  struct SCAN_PARAM {
    QString csIPStart;  // "a.b.c.d", the first address of the range
    QString csIPEnd;    // the last one, not below the first
    DWORD dwPingTimeOut = 0;      // ms a probe waits for its answer; 0 waits 1000 ms
    DWORD dwProbeCount = 0;       // probes per address before it counts as silent; 0 means 1
    DWORD dwParallelProbes = 0;   // probes in flight at once; 0 means 1
    DWORD dwProbeIntervalMs = 0;  // between two probes of one address
    int iNamesOnly = 0;           // carried for the callers, which pass 1
    QStringList* pNames = nullptr;  // receives the names found, in address order, each once
    std::vector<FOUND>* pFound = nullptr;  // when set, also receives every (address, name) found, in order
    CoreObjects::OSignal abort;     // set from any thread to end the scan
    int bMustPing = 0;  // only computers that answer: those that are on and reachable, and the entries of
                        // the address table whose port accepts a TCP connection
    int bMustResolveName = 0;  // every computer found has a name here, so this changes nothing
    DWORD dwReserved = 0;
  };

  // Non-zero on success, with the names appended to *pNames; otherwise 0 with the thread's last error
  // (kes::win32::getLastError): ERROR_INVALID_PARAMETER for a malformed or reversed range or no list,
  // ERROR_OPERATION_ABORTED when the abort signal was set, or the error of what the scan could not read:
  // the network's computers, a computer's store, the address table (nothing is appended then).
  static BOOL ScanIpRange(SCAN_PARAM& param);
};
