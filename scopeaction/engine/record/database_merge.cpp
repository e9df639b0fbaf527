// Completion of a re-run: the previous run's results are merged back from the backups that
// initializeWrite made, and the backups are deleted. Nodes are matched by (name, source) through an index
// built once per step, with the first match the list order gives, so a large re-run stays linear.
// A run of some nodes of the scope keeps everything the earlier run recorded of the others.
#include <QHash>
#include <QPair>
#include <QSet>

#include "core/console.h"
#include "outside/kesbase/uxfiles.h"
#include "platform/text/qstring.h"
#include "platform/win32/errors.h"
#include "scopeaction/engine/record/database.h"
#include "scopeaction/engine/record/names.h"
#include "scopeaction/model/member.h"

namespace nsScopeActionData {

using namespace record_names;
using CoreObjects::ODataObjectList;

namespace {

constexpr int kMergeMaxDepth = 64;

using NodeKey = QPair<QString, QString>;

NodeKey KeyOf(const DATA_SCOPE_OBJECT& node) { return {node.sName, node.sSource}; }

QString MergeBackupPath(const QString& path) { return path + QStringLiteral(".odat"); }

// Keeps the first failure of a merge step: one object left behind is enough to keep the backups.
void NoteFailure(DWORD& first, DWORD error) {
  if (first == ERROR_SUCCESS) first = error;
}

// What a copy that gave no handle left as the thread's last error.
DWORD CopyFailure() {
  const DWORD error = kes::win32::getLastError();
  return error != ERROR_SUCCESS ? error : ERROR_WRITE_FAULT;
}

retcode MergeResult(DWORD failure) { return failure == ERROR_SUCCESS ? retcode() : retcode(failure); }

// Copies an element of the earlier document in under parent and lets go of the copy's handle.
DWORD CopyElement(KesDOG& to, KesDOG* from, LONG element, LONG parent) {
  const LONG copy = to.InsertObjectCopy(from, element, parent);
  if (!copy) return CopyFailure();
  to.CloseHandle(copy);
  return ERROR_SUCCESS;
}

std::vector<LONG> HandlesOf(const ODataObjectList& list) {
  std::vector<LONG> handles;
  for (int position = list.GetHeadPosition(); position;)
    handles.push_back(HMETADATAOBJ(list.GetNext(position)).GetHandle());
  return handles;
}

}  // namespace

retcode CKesSA_Database::_processOldData() {
  const KSAS_DATAMODE mode = header_.execMode;
  if (mode == KSAS_RERUN_MERGE || mode == KSAS_RERUN_FAILED) {
    const retcode rc = _mergeData();
    if (!rc.IsSuccess()) {
      std::u16string message;
      FormatRetcodeMessage(message, rc);
      SendConsoleMessage(MB_ICONERROR, u"Failed to merge '%s' data with prior database. %s",
                         name_.toStdU16String().c_str(), message.c_str());
      // The previous run's data stays in its copies, for the operator to recover.
      SendConsoleMessage(MB_ICONERROR, u"The prior database is kept in '%s' and '%s'.",
                         MergeBackupPath(logPath_).toStdU16String().c_str(), MergeBackupPath(dataPath_).toStdU16String().c_str());
      return rc;
    }
  }
  Uxfiles::DeleteFileW(MergeBackupPath(logPath_));
  Uxfiles::DeleteFileW(MergeBackupPath(dataPath_));
  return retcode();
}

retcode CKesSA_Database::_mergeData() {
  const retcode data = _mergeDataReport();
  const retcode log = _mergeDataLog();
  return log.IsSuccess() ? data : log;
}

retcode CKesSA_Database::_mergeDataLog() {
  const QString backup = MergeBackupPath(logPath_);
  if (!Uxfiles::FileExists(backup)) return retcode();
  CKesSA_Database earlier;
  if (const retcode rc = earlier._initializeReadLog(backup, name_); !rc.IsSuccess()) return rc;
  DATA_SCOPE_OBJECTS previous;
  if (earlier.read_GoodNodes(previous, GNQ_NOT_PARTIAL) == 0 && !someNodes_) return retcode();
  DATA_SCOPE_OBJECTS current;
  read_GoodNodes(current, GNQ_ALL);
  QSet<NodeKey> renewed;
  for (const DATA_SCOPE_OBJECT& node : current) renewed.insert(KeyOf(node));
  QSet<NodeKey> ran;
  if (someNodes_) {
    ran = renewed;
    DATA_SCOPE_OBJECTS failed;
    read_ErrorNodes(failed, 0);
    for (const DATA_SCOPE_OBJECT& node : failed) ran.insert(KeyOf(node));
  }
  DATA_SCOPE_OBJECTS carried;
  for (const DATA_SCOPE_OBJECT& node : previous)
    if (!renewed.contains(KeyOf(node)) && (!someNodes_ || ran.contains(KeyOf(node)))) carried.push_back(node);
  SA_EXEC_RUNSTAT last;
  const bool counted = header_.execMode == KSAS_RERUN_MERGE && get_RunStatisticsLast(last);
  DWORD failure = ERROR_SUCCESS;
  if (!carried.empty()) {
    log_RegisterGoodNodes(carried);
    NoteFailure(failure, _mergeUpdateGoodOnceBadNodes(carried));
    last.dwScopeProcessedNodes += static_cast<DWORD>(carried.size());
  }
  if (someNodes_) NoteFailure(failure, _mergeNodesNotRun(earlier, ran, last));
  if (counted && (someNodes_ || !carried.empty())) replace_LastRunStatistics(last);
  return MergeResult(failure);
}

DWORD CKesSA_Database::_mergeNodesNotRun(CKesSA_Database& earlier, const QSet<QPair<QString, QString>>& ran,
                                         SA_EXEC_RUNSTAT& last) {
  DATA_SCOPE_OBJECTS good, kept;
  earlier.read_GoodNodes(good, GNQ_ALL);
  DWORD processed = 0;
  for (const DATA_SCOPE_OBJECT& node : good) {
    if (ran.contains(KeyOf(node))) continue;
    kept.push_back(node);
    if (!node.bPartial) ++processed;
  }
  log_RegisterGoodNodes(kept);
  DATA_SCOPE_OBJECTS errors;
  earlier.read_ErrorNodes(errors, 1);
  DWORD failure = ERROR_SUCCESS;
  for (const DATA_SCOPE_OBJECT& error : errors) {
    if (!ran.contains(KeyOf(error)))
      NoteFailure(failure, CopyElement(*log_, earlier.log_.get(), error.hObject, hErrorNodes_));
    earlier.CloseHandleLog(error.hObject);
  }
  // The run's own counts stay its nodes'; only the scope's take in the nodes it kept.
  last.dwScopeProcessedNodes += processed;
  return failure;
}

DWORD CKesSA_Database::_mergeUpdateGoodOnceBadNodes(const DATA_SCOPE_OBJECTS& carried) {
  if (carried.empty()) return ERROR_SUCCESS;
  DATA_SCOPE_OBJECTS errors;
  read_ErrorNodes(errors, 1);
  DWORD failure = ERROR_SUCCESS;
  if (errors.size() < carried.size()) {
    QSet<NodeKey> wasGood;
    for (const DATA_SCOPE_OBJECT& node : carried) wasGood.insert(KeyOf(node));
    for (const DATA_SCOPE_OBJECT& error : errors)
      if (wasGood.contains(KeyOf(error))) NoteFailure(failure, log_->SetAttribute(error.hObject, kPartial, u"1"));
  } else {
    QHash<NodeKey, LONG> firstError;
    for (const DATA_SCOPE_OBJECT& error : errors)
      if (!firstError.contains(KeyOf(error))) firstError.insert(KeyOf(error), error.hObject);
    for (const DATA_SCOPE_OBJECT& node : carried)
      if (const auto found = firstError.constFind(KeyOf(node)); found != firstError.constEnd())
        NoteFailure(failure, log_->SetAttribute(*found, kPartial, u"1"));
  }
  for (const DATA_SCOPE_OBJECT& error : errors) log_->CloseHandle(error.hObject);
  return failure;
}

retcode CKesSA_Database::_mergeDataReport() {
  const QString backup = MergeBackupPath(dataPath_);
  if (!Uxfiles::FileExists(backup)) return retcode();
  CKesSA_Database earlier;
  if (const retcode rc = earlier._initializeReadReport(backup, name_); !rc.IsSuccess()) return rc;
  DATA_SCOPE_OBJECTS good, failed, previous;
  read_GoodNodes(good, GNQ_ALL);
  read_ErrorNodes(failed, 0);
  if (!earlier.read_ScopeObjects(previous, 0)) return retcode();

  // Each good node of this run replaces one earlier object of its name and source.
  QHash<NodeKey, int> renewals;
  for (const DATA_SCOPE_OBJECT& node : good) ++renewals[KeyOf(node)];
  QSet<NodeKey> failedNow, ran;
  for (const DATA_SCOPE_OBJECT& node : failed) failedNow.insert(KeyOf(node));
  if (someNodes_) {
    ran = failedNow;
    for (const DATA_SCOPE_OBJECT& node : good) ran.insert(KeyOf(node));
  }
  const bool keepAll = header_.execMode == KSAS_RERUN_FAILED || !hasConditions_ || header_.bVariableScope;

  bool kept = false;
  DWORD failure = ERROR_SUCCESS;
  for (const DATA_SCOPE_OBJECT& object : previous) {
    const NodeKey key = KeyOf(object);
    if (auto renewal = renewals.find(key); renewal != renewals.end() && *renewal > 0) {
      --*renewal;
    } else if (keepAll || failedNow.contains(key) || (someNodes_ && !ran.contains(key))) {
      if (const LONG copy = _InsertObjectCopy(earlier, object)) {
        data_->CloseHandle(copy);
        kept = true;
      } else {
        NoteFailure(failure, CopyFailure());
      }
    }
    earlier.CloseHandleReport(object.hObject);
  }
  if (kept) NoteFailure(failure, _mergeMetadata(earlier, HMETADATAOBJ(0), HMETADATAOBJ(0)));
  return MergeResult(failure);
}

DWORD CKesSA_Database::_mergeMetadata(CKesSA_Database& earlier, HMETADATAOBJ o, HMETADATAOBJ n, int depth) {
  std::vector<LONG> ownHandles, earlierHandles;
  if (o.GetHandle() == 0) {
    o = earlier.metadata_GetRootObject();
    if (o.GetHandle() == 0) return ERROR_SUCCESS;
    earlierHandles.push_back(o.GetHandle());
    n = metadata_GetRootObject();
    if (n.GetHandle() == 0) {
      const DWORD copied = CopyElement(*data_, earlier.data_.get(), o.GetHandle(), hMetadata_);
      earlier.data_->CloseHandles(earlierHandles);
      return copied;
    }
    ownHandles.push_back(n.GetHandle());
  }

  DWORD failure = ERROR_SUCCESS;
  QString name;
  BOOL hasChildren = 0;
  OReportObjPropertyList earlierProps, ownProps;
  earlier.metadata_GetObjectInfo(o, name, hasChildren, earlierProps);
  metadata_GetObjectInfo(n, name, hasChildren, ownProps);
  QSet<QPair<QString, std::int32_t>> described;
  for (int position = ownProps.GetHeadPosition(); position;) {
    const OReportObjProperty property(ownProps.GetNext(position));
    described.insert({kes::text::toQString(property.GetName().GetWString()), property.GetType()});
  }
  for (int position = earlierProps.GetHeadPosition(); position;) {
    const OReportObjProperty property(earlierProps.GetNext(position));
    const QString propertyName = kes::text::toQString(property.GetName().GetWString());
    if (described.contains({propertyName, property.GetType()})) continue;
    SAO_MEMBER member;
    member.name = propertyName;
    member.parentSet = kes::text::toQString(property.GetCat().GetWString());
    member.propType = static_cast<SAO_DATATYPE>(property.GetType());
    metadata_AddProperty(n.GetHandle(), member);
  }

  const ODataObjectList earlierChildren = earlier.metadata_GetChildObjects(o);
  const ODataObjectList ownChildren = metadata_GetChildObjects(n);
  const std::vector<LONG> ownChildHandles = HandlesOf(ownChildren);
  // The first child of a name and kind among this store's, found once per merge step.
  QHash<QPair<QString, bool>, LONG> ownByName;
  for (LONG child : ownChildHandles) {
    QString childName;
    bool children = false;
    data_->GetObjectValues(child, &childName, nullptr, nullptr, &children);
    if (!ownByName.contains({childName, children})) ownByName.insert({childName, children}, child);
  }
  for (LONG child : HandlesOf(earlierChildren)) {
    QString childName;
    BOOL children = 0;
    earlier.metadata_GetObjectInfo(HMETADATAOBJ(child), childName, children);
    const auto match = ownByName.constFind({childName, children != 0});
    if (match != ownByName.constEnd()) {
      if (depth < kMergeMaxDepth)
        NoteFailure(failure, _mergeMetadata(earlier, HMETADATAOBJ(child), HMETADATAOBJ(*match), depth + 1));
    } else {
      NoteFailure(failure, CopyElement(*data_, earlier.data_.get(), child, n.GetHandle()));
    }
    earlierHandles.push_back(child);
  }
  ownHandles.insert(ownHandles.end(), ownChildHandles.begin(), ownChildHandles.end());
  data_->CloseHandles(ownHandles);
  earlier.data_->CloseHandles(earlierHandles);
  return failure;
}

LONG CKesSA_Database::_InsertObjectCopy(CKesSA_Database& earlier, const DATA_SCOPE_OBJECT& record) {
  if (!Writable() || !earlier.data_) return 0;
  return data_->InsertObjectCopy(earlier.data_.get(), record.hObject, hData_);
}

void CKesSA_Database::_getPreviousHeader(REPORT_HEADER& header) {
  const QString backup = MergeBackupPath(logPath_);
  if (!Uxfiles::FileExists(backup)) return;
  CKesSA_Database earlier;
  if (earlier._initializeReadLog(backup, name_).IsSuccess()) earlier.read_Header(header);
}

}  // namespace nsScopeActionData
