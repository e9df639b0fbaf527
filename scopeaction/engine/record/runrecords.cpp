#include "scopeaction/engine/record/runrecords.h"

#include <mutex>

#include "platform/machine/clock.h"

namespace nsScopeActionData {

namespace {

struct CachedStamp {
  ULONGLONG second = ~0ULL;
  KESTIMESTAMP stamp;
  std::u16string text;
};

// Node threads stamp every element they write; the local-time conversion (which reads the zone each
// time) and the text are made once per second for the process, since a node thread lives for one node.
const CachedStamp& CurrentStamp() {
  thread_local CachedStamp cached;
  const ULONGLONG second = kes::machine::fileTimeNow() / 10000000ULL;
  if (second != cached.second) {
    static std::mutex mutex;
    static CachedStamp shared;
    std::lock_guard lock(mutex);
    if (second != shared.second) {
      FILETIME ft;
      ft.dwLowDateTime = static_cast<DWORD>(second * 10000000ULL);
      ft.dwHighDateTime = static_cast<DWORD>((second * 10000000ULL) >> 32);
      shared.stamp.SetFileTime(ft);
      shared.text = shared.stamp.GetString();
      shared.second = second;
    }
    cached = shared;
  }
  return cached;
}

}  // namespace

KESTIMESTAMP NowStamp() { return CurrentStamp().stamp; }

const std::u16string& NowStampText() { return CurrentStamp().text; }

QString ScopeTypeText(int type) {
  switch (type) {
    case ST_USERS:
      return QStringLiteral("User");
    case ST_COMPUTERS:
      return QStringLiteral("Computer");
    case ST_GROUPS:
      return QStringLiteral("Group");
    default:
      return QStringLiteral("unknown");
  }
}

const DATA_SCOPE_OBJECT* DATA_SCOPE_OBJECTS::Find(const QString& name, const QString& source) const {
  for (const DATA_SCOPE_OBJECT& entry : *this)
    if (entry.sName == name && entry.sSource == source) return &entry;
  return nullptr;
}

void DATA_SCOPE_OBJECTS::Remove(const DATA_SCOPE_OBJECT* entry) {
  if (!entry || empty() || entry < data() || entry >= data() + size()) return;
  erase(begin() + (entry - data()));
}

void SA_EXEC_RUNSTAT::Reset() {
  sRunOperator.clear();
  sAltCredentials.clear();
  bScheduled = 0;
  tsRunTime = KESTIMESTAMP();
  tsDuration = KESTIMESTAMP();
  dwScopeNodeGrandCount = dwScopeProcessedNodes = dwGoodNodesCount = dwPartialNodesCount = dwBadNodesCount = 0;
  bNamedNodes = 0;
}

bool SA_EXEC_RUNSTAT::Cancelled() const { return rcError.ToHRESULT() == static_cast<HRESULT>(0x80004004); }

QString SA_EXEC_RUNSTAT::GetExecutionModeName() const {
  if (bNamedNodes && execMode == KSAS_RERUN_MERGE) return QStringLiteral("Run on Named Nodes");
  switch (execMode) {
    case KSAS_NORMAL:
      return QStringLiteral("Normal Run");
    case KSAS_RERUN_MERGE:
      return QStringLiteral("Re-Run - Merge Data");
    case KSAS_RERUN_FAILED:
      return QStringLiteral("Re-Run on Failed Nodes");
    default:
      return QStringLiteral("Unknown");
  }
}

}  // namespace nsScopeActionData
