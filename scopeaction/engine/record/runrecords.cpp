#include "scopeaction/engine/record/runrecords.h"

#include "platform/machine/clock.h"

namespace nsScopeActionData {

KESTIMESTAMP NowStamp() {
  // Node threads stamp every element they write; the local-time conversion (which reads the zone each
  // time) is done once per second and thread.
  thread_local ULONGLONG cachedSecond = ~0ULL;
  thread_local KESTIMESTAMP cached;
  const ULONGLONG now = kes::machine::fileTimeNow();
  const ULONGLONG second = now / 10000000ULL;
  if (second != cachedSecond) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(second * 10000000ULL);
    ft.dwHighDateTime = static_cast<DWORD>((second * 10000000ULL) >> 32);
    cached.SetFileTime(ft);
    cachedSecond = second;
  }
  return cached;
}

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
}

QString SA_EXEC_RUNSTAT::GetExecutionModeName() const {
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
