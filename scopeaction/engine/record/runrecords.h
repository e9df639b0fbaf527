// The plain records a run record hands its callers: nodes and objects, error entries, run statistics, the
// run's header, stored property values and the feedback of a long read, with the small enumerations that
// travel with them. Value types that copy deeply; one thread at a time per record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QString>

#include "core/dataobject.h"
#include "core/retcode.h"
#include "core/timestamp.h"
#include "platform/win32/types.h"
#include "scopeaction/model/types.h"

namespace nsScopeActionData {

// The kind of an error entry; 0 is an element the readers do not recognise.
enum EDO_ACTION_TYPE : std::int32_t {
  EDO_NONE = 0,
  EDO_CRITICAL = 1,
  EDO_CONDITION = 2,
  EDO_REPORT = 3,
  EDO_SET = 4,
  EDO_EXECUTE = 5,
  EDO_QUERY_OBJECTS = 6,
};

// Which good nodes a reader takes.
enum GNODE_QRY_TYPE : std::int32_t {
  GNQ_ALL = 0,
  GNQ_NOT_PARTIAL = 1,
  GNQ_PARTIAL = 2,
};

// The current local time on the machines' clock, so a test that holds that clock fixes every stamp.
KESTIMESTAMP NowStamp();
// Its text, the thread's own until its next call.
const std::u16string& NowStampText();

// One scope node (a user, computer or group the run processed) or one object stored beneath one.
struct DATA_SCOPE_OBJECT {
  LONG hObject = 0;       // the element it was read from; the holder releases it
  QString sType;          // "User", "Computer", "Group", or the object class's node name
  QString sName;
  QString sSource;        // domain or host the name belongs to
  QString sBindstring;
  QString sOwnerName;     // of the object it was read beneath; its own for a top-level object
  QString sOwnerSource;
  KESTIMESTAMP tsTimestamp;  // cleared until read
  bool bPartial = false;
  QString sPageFile;      // the object's own report page; set only by the data-sheet report

  void Reset() { *this = DATA_SCOPE_OBJECT(); }
};

// Nodes in insertion order.
class DATA_SCOPE_OBJECTS : public std::vector<DATA_SCOPE_OBJECT> {
 public:
  // The first record with this name and source, both compared with case; null when none.
  const DATA_SCOPE_OBJECT* Find(const QString& name, const QString& source) const;
  // Removes the record at that address when it is one of the list's.
  void Remove(const DATA_SCOPE_OBJECT* entry);
};

// One error entry of a failed node.
struct EDO_NODE_ERROR {
  DATA_SCOPE_OBJECT node;  // the top-level failed node
  EDO_ACTION_TYPE actionType = EDO_NONE;
  QString sObjectPath;     // the nested object that raised it; empty for the node's own errors
  QString sProperty;
  QString sError;
  std::int32_t reserved = 0;
};
using EDO_NODE_ERRORS = std::vector<EDO_NODE_ERROR>;

// The statistics of one run.
struct SA_EXEC_RUNSTAT {
  QString sRunOperator;
  QString sAltCredentials;  // empty when the operator's own account ran it
  KSAS_DATAMODE execMode = KSAS_NORMAL;
  BOOL bScheduled = 0;
  KESTIMESTAMP tsRunTime;   // when the statistics were built, at the end of the run
  KESTIMESTAMP tsDuration;  // an interval
  retcode rcError;          // the run's overall result
  DWORD dwScopeNodeGrandCount = 0;
  DWORD dwScopeProcessedNodes = 0;
  DWORD dwGoodNodesCount = 0;
  DWORD dwPartialNodesCount = 0;
  DWORD dwBadNodesCount = 0;
  // The run took some named nodes of the scope and merged them into the record (its mode is the merge's):
  // its own counts are those nodes', the scope counts the whole record's.
  BOOL bNamedNodes = 0;

  // Clears texts, scheduled, stamps, counts and the named-nodes mark; the execution mode and the error stay.
  void Reset();
  // "Normal Run", "Re-Run - Merge Data", "Re-Run on Failed Nodes", "Run on Named Nodes" or "Unknown".
  QString GetExecutionModeName() const;
  // True when the run was cancelled.
  bool Cancelled() const;
};
using SA_EXEC_RUNSTATS = std::vector<SA_EXEC_RUNSTAT>;

// The header of a run. A new one carries the time of its construction.
struct REPORT_HEADER_RECORD {
  REPORT_HEADER_RECORD() : tsTimeStamp(NowStamp()) {}

  QString sName;
  QString sDescription;
  QString sCreatorOwner;  // "Full Name [account]"
  SCOPE_TYPE scopeType = ST_USERS;
  KSAS_DATAMODE execMode = KSAS_NORMAL;
  BOOL bVariableScope = 0;  // the node list is computed at run time
  KESTIMESTAMP tsTimeStamp;
};

// One stored value of one property of one object.
// A bind string's name and source as the record writes them (each a directory look-up), kept by whoever
// names the same node twice; empty until first made.
struct REDUCED_BINDSTRING {
  QString bindString, name, source;
  bool made = false;
};

struct DATA_PROPERTY {
  QString sName;      // the element name
  QString sValue;
  QString sCategory;
  KESTIMESTAMP tsHistory;  // the stored inventory data's time; cleared for a live value
};
using DATA_PROPERTIES = std::vector<DATA_PROPERTY>;

// Progress callback of the readers: a percentage, a message and the caller's value.
using EDO_FEEDBACK_CALLBACK = void (*)(DWORD status, const char16_t* text, std::uintptr_t userData);

// What a caller of the readers hands in to follow and stop a long read. The signal is shared.
struct EDO_FEEDBACK {
  EDO_FEEDBACK_CALLBACK callback = nullptr;
  std::uintptr_t userData = 0;
  CoreObjects::OSignal abortSignal;
  const LONG* abortFlag = nullptr;  // non-zero stops reading too
};

// "User", "Computer", "Group" for 0 to 2, "unknown" otherwise.
QString ScopeTypeText(int type);

}  // namespace nsScopeActionData
