// The store's openings for reading and its readers. A section that was not found has handle 0, which the
// document takes as its top level: every reader checks its section first and then reads nothing.
#include <algorithm>
#include <atomic>
#include <optional>

#include <QHash>

#include "core/textchars.h"
#include "platform/text/qstring.h"
#include "scopeaction/engine/record/database.h"
#include "scopeaction/engine/record/names.h"

namespace nsScopeActionData {

using namespace record_names;
using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;

namespace {

// Nesting deeper than any run writes is corrupt input; the readers stop there instead of recursing on.
constexpr int kMaxDepth = 64;

using W = CoreObjects::TextChars;

bool FlagSet(const LONG* flag) {
  return flag && std::atomic_ref<LONG>(*const_cast<LONG*>(flag)).load(std::memory_order_relaxed) != 0;
}

QString Attribute(const KesDOGAttributes& attributes, const char16_t* name) {
  for (const auto& [key, value] : attributes)
    if (key == QStringView(name)) return value;
  return QString();
}

// A stored stamp: 14 digits or 25 characters; anything else stays cleared.
KESTIMESTAMP StampOfText(const QString& text) {
  KESTIMESTAMP stamp;
  stamp.SetString(W(text));
  return stamp;
}

QString StampText(const KESTIMESTAMP& stamp) { return kes::text::toQString(stamp.GetString()); }

std::vector<LONG> Children(KesDOG* document, LONG parent, const char16_t* name) {
  std::vector<LONG> handles;
  if (document && parent) document->GetObjects(&handles, name, parent, 0);
  return handles;
}

// The values without children under the parent, those named name or with null every one.
void LeafValues(KesDOG* document, LONG parent, const char16_t* name, DATA_PROPERTIES& list) {
  list.clear();
  if (!document || !parent) return;
  const std::vector<LONG> handles = Children(document, parent, name);
  for (LONG child : handles) {
    DATA_PROPERTY value;
    KesDOGAttributes attributes;
    bool children = false;
    if (document->GetObjectValues(child, &value.sName, &value.sValue, &attributes, &children) == ERROR_SUCCESS &&
        !children) {
      value.sCategory = Attribute(attributes, kCategory);
      value.tsHistory = StampOfText(Attribute(attributes, kHistoricaData));
      list.push_back(std::move(value));
    }
  }
  document->CloseHandles(handles);
}

// The scope type a header names, read only from a text the writer gives a type ("unknown" for a type it has
// no name for reads as it always has). Any other text is a damaged header, whose type is not guessed.
std::optional<SCOPE_TYPE> HeaderScopeType(const QString& text) {
  for (const int type : {int{ST_USERS}, int{ST_COMPUTERS}, int{ST_GROUPS}, -1})
    if (text.compare(ScopeTypeText(type), Qt::CaseInsensitive) == 0) return CKesSA_Database::_objType(text);
  return std::nullopt;
}

// A header without a scope type reads as the cleared header; one with a text no type reads as is refused.
bool HeaderScopeTypeReadable(KesDOG* document, LONG header) {
  QString text;
  return !document->GetProperty(header, kScopeType, &text) || HeaderScopeType(text).has_value();
}

// How deep below a scope object the values read from history are looked for.
constexpr int kHistoryMaxDepth = 16;

}  // namespace

bool CKesSA_Database::feedbackIsAborted() const {
  return const_cast<CoreObjects::OSignal&>(feedback_.abortSignal).IsSet() || FlagSet(feedback_.abortFlag);
}

void CKesSA_Database::feedbackSetStatus(DWORD status, const QString& text) const {
  if (feedback_.callback) feedback_.callback(status, W(text), feedback_.userData);
}

// --- openings ------------------------------------------------------------------------------------

retcode CKesSA_Database::initializeRead(const QString& outputFolder, const QString& name,
                                        const EDO_FEEDBACK* feedback) {
  retcode rc = initializeReadReport(outputFolder, name, feedback);
  if (rc.IsSuccess()) rc = initializeReadLog(outputFolder, name, feedback);
  return rc;
}

retcode CKesSA_Database::initializeReadLog(const QString& outputFolder, const QString& name,
                                           const EDO_FEEDBACK* feedback) {
  if (feedback) feedback_ = *feedback;
  return _initializeReadLog(LogPath(outputFolder, name), name);
}

retcode CKesSA_Database::initializeReadReport(const QString& outputFolder, const QString& name,
                                              const EDO_FEEDBACK* feedback) {
  if (feedback) feedback_ = *feedback;
  return _initializeReadReport(DataPath(outputFolder, name), name);
}

retcode CKesSA_Database::_initializeReadLog(const QString& path, const QString& name) {
  readMode_ = 1;
  writeOpen_ = false;
  ForgetErrorNodes();
  log_.reset();
  hHeaderLog_ = hStatistics_ = hGoodNodes_ = hErrorNodes_ = 0;
  ClearHeader();
  name_ = name;
  logPath_ = path;
  log_ = std::make_unique<KesDOG>();
  if (const DWORD answer = log_->InitializeReadXML(W(path), 1); answer != ERROR_SUCCESS) return retcode(answer);
  log_->GetObjectW(&hHeaderLog_, kHeader, 0, 0);
  log_->GetObjectW(&hStatistics_, kStatistics, 0, 0);
  log_->GetObjectW(&hGoodNodes_, kGoodNodes, 0, 0);
  log_->GetObjectW(&hErrorNodes_, kErrorNodes, 0, 0);
  if (!hHeaderLog_ || !hGoodNodes_ || !hErrorNodes_ || !HeaderScopeTypeReadable(log_.get(), hHeaderLog_))
    return retcode::FromHRESULT(ERROR_INVALID_DATA);
  return retcode(DWORD{ERROR_SUCCESS});
}

retcode CKesSA_Database::_initializeReadReport(const QString& path, const QString& name) {
  readMode_ = 1;
  writeOpen_ = false;
  data_.reset();
  hHeaderData_ = hMetadata_ = hData_ = 0;
  ClearHeader();
  metadataCache_.clear();
  name_ = name;
  dataPath_ = path;
  data_ = std::make_unique<KesDOG>();
  if (const DWORD answer = data_->InitializeReadXML(W(path), 1); answer != ERROR_SUCCESS) return retcode(answer);
  data_->GetObjectW(&hHeaderData_, kHeader, 0, 0);
  data_->GetObjectW(&hMetadata_, kMetadata, 0, 0);
  data_->GetObjectW(&hData_, kData, 0, 0);
  if (!hHeaderData_ || !hMetadata_ || !hData_ || !HeaderScopeTypeReadable(data_.get(), hHeaderData_))
    return retcode::FromHRESULT(ERROR_INVALID_DATA);
  return retcode(DWORD{ERROR_SUCCESS});
}

// --- nodes of the log ----------------------------------------------------------------------------

bool CKesSA_Database::_getScopeObjectInfo(KesDOG* document, LONG handle, DATA_SCOPE_OBJECT& record) {
  record.Reset();
  record.hObject = handle;
  QString element;
  KesDOGAttributes attributes;
  if (!document || document->GetObjectValues(handle, &element, nullptr, &attributes, nullptr) != ERROR_SUCCESS)
    return false;
  record.sType = element;
  for (const auto& [key, value] : attributes) {
    if (key == QStringView(kName)) record.sName = value;
    else if (key == QStringView(kSource)) record.sSource = value;
    else if (key == QStringView(kBindstring)) record.sBindstring = value;
    else if (key == QStringView(kTimestamp)) record.tsTimestamp = StampOfText(value);
    else if (key == QStringView(kPartial)) record.bPartial = value == QLatin1StringView("1");
  }
  return !record.sName.isEmpty();
}

int CKesSA_Database::read_GoodNodes(DATA_SCOPE_OBJECTS& list, GNODE_QRY_TYPE filter) {
  list.clear();
  const std::vector<LONG> handles = Children(log_.get(), hGoodNodes_, nullptr);
  for (LONG handle : handles) {
    if (feedbackIsAborted()) break;
    DATA_SCOPE_OBJECT record;
    if (_getScopeObjectInfo(log_.get(), handle, record) &&
        (filter == GNQ_ALL || (filter == GNQ_NOT_PARTIAL && !record.bPartial) ||
         (filter == GNQ_PARTIAL && record.bPartial))) {
      record.hObject = 0;
      list.push_back(std::move(record));
    }
  }
  if (log_) log_->CloseHandles(handles);
  return static_cast<int>(list.size());
}

bool CKesSA_Database::read_ErrorNodes(DATA_SCOPE_OBJECTS& list, BOOL keepHandles) {
  list.clear();
  const std::vector<LONG> handles = Children(log_.get(), hErrorNodes_, nullptr);
  std::vector<LONG> release;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (feedbackIsAborted()) {
      release.insert(release.end(), handles.begin() + static_cast<std::ptrdiff_t>(i), handles.end());
      break;
    }
    DATA_SCOPE_OBJECT record;
    if (_getScopeObjectInfo(log_.get(), handles[i], record)) {
      if (!keepHandles) {
        record.hObject = 0;
        release.push_back(handles[i]);
      }
      list.push_back(std::move(record));
    } else {
      release.push_back(handles[i]);
    }
  }
  if (log_) log_->CloseHandles(release);
  return !list.empty();
}

bool CKesSA_Database::read_ErrorNodesBindString(QStringList& list) {
  list.clear();
  const std::vector<LONG> handles = Children(log_.get(), hErrorNodes_, nullptr);
  for (LONG handle : handles) {
    if (feedbackIsAborted()) break;
    DATA_SCOPE_OBJECT record;
    if (_getScopeObjectInfo(log_.get(), handle, record)) list.append(record.sBindstring);
  }
  if (log_) log_->CloseHandles(handles);
  return !list.isEmpty();
}

DWORD CKesSA_Database::read_GetFailedNodesCount() {
  const std::vector<LONG> handles = Children(log_.get(), hErrorNodes_, nullptr);
  if (log_) log_->CloseHandles(handles);
  return static_cast<DWORD>(handles.size());
}

bool CKesSA_Database::read_HasError() {
  LONG first = 0;
  if (!log_ || !hErrorNodes_ || !log_->GetObjectW(&first, nullptr, hErrorNodes_, 0)) return false;
  log_->CloseHandle(first);
  return true;
}

// --- error entries -------------------------------------------------------------------------------

void CKesSA_Database::_getErrorObjectInfo(LONG handle, EDO_NODE_ERROR& entry) {
  entry.actionType = EDO_NONE;
  entry.sObjectPath.clear();
  entry.sProperty.clear();
  entry.sError.clear();
  entry.reserved = 0;
  QString element;
  KesDOGAttributes attributes;
  if (!log_ || log_->GetObjectValues(handle, &element, nullptr, &attributes, nullptr) != ERROR_SUCCESS) return;
  for (const ErrorEntryKind& kind : kErrorEntries)
    if (element == QStringView(kind.element)) entry.actionType = kind.type;
  entry.sError = Attribute(attributes, kError);
  entry.sProperty = Attribute(attributes, kProperty);
}

bool CKesSA_Database::_read_NodeErrors(EDO_NODE_ERRORS& list, LONG node, const DATA_SCOPE_OBJECT* owner,
                                       const QString* path, int depth) {
  DATA_SCOPE_OBJECT self;
  if (!_getScopeObjectInfo(log_.get(), node, self)) return false;
  self.hObject = 0;
  const std::vector<LONG> children = Children(log_.get(), node, nullptr);
  bool appended = false;
  std::size_t done = 0;
  for (; done < children.size(); ++done) {
    if (feedbackIsAborted()) break;
    const LONG child = children[done];
    if (log_->GetObjectHasChild(child)) {
      DATA_SCOPE_OBJECT nested;
      _getScopeObjectInfo(log_.get(), child, nested);
      if (depth < kMaxDepth) {
        const QString at = path ? QStringLiteral("%1 > %2: %3\\%4").arg(*path, nested.sType, nested.sSource, nested.sName)
                                : QStringLiteral("%1: %2\\%3").arg(nested.sType, nested.sSource, nested.sName);
        appended = _read_NodeErrors(list, child, owner ? owner : &self, &at, depth + 1) || appended;
      }
    } else {
      EDO_NODE_ERROR entry;
      _getErrorObjectInfo(child, entry);
      if (entry.actionType != EDO_NONE && !entry.sError.isEmpty()) {
        entry.node = owner ? *owner : self;
        if (path) entry.sObjectPath = *path;
        list.push_back(std::move(entry));
        appended = true;
      }
    }
  }
  log_->CloseHandles(children);
  return appended;
}

bool CKesSA_Database::read_Errors(EDO_NODE_ERRORS& list, LONG errorNode) {
  list.clear();
  if (!log_) return false;
  if (errorNode) return _read_NodeErrors(list, errorNode, nullptr, nullptr);
  const std::vector<LONG> nodes = Children(log_.get(), hErrorNodes_, nullptr);
  // The step is summed in single precision and truncated, as the progress always was.
  const float step = nodes.empty() ? 0.0f : 100.0f / static_cast<float>(nodes.size());
  float sum = 0.0f;
  DWORD last = 0;
  for (LONG node : nodes) {
    if (feedbackIsAborted()) break;
    sum += step;
    const DWORD percent = static_cast<DWORD>(sum);
    if (percent != last) {
      feedbackSetStatus(percent, QStringLiteral("Importing log, please wait..."));
      last = percent;
    }
    _read_NodeErrors(list, node, nullptr, nullptr);
  }
  log_->CloseHandles(nodes);
  return !list.empty();
}

QString CKesSA_Database::_getErrorSourceString(const EDO_NODE_ERROR& entry) {
  QString action;
  for (const ErrorEntryKind& kind : kErrorEntries)
    if (kind.type == entry.actionType) action = kes::text::toQString(kind.text);
  if (!entry.sProperty.isEmpty()) {
    return entry.sObjectPath.isEmpty() ? QStringLiteral("%1 on: %2").arg(action, entry.sProperty)
                                       : QStringLiteral("%1 > %2 on: %3").arg(entry.sObjectPath, action, entry.sProperty);
  }
  return entry.sObjectPath.isEmpty() ? action : QStringLiteral("%1 > %2").arg(entry.sObjectPath, action);
}

// --- stored objects ------------------------------------------------------------------------------

bool CKesSA_Database::read_ScopeObjects(DATA_SCOPE_OBJECTS& list, LONG parent) {
  list.clear();
  if (!data_) return false;
  DATA_SCOPE_OBJECT owner;
  if (parent) {
    _getScopeObjectInfo(data_.get(), parent, owner);
  } else if (!hData_) {
    return false;
  }
  const std::vector<LONG> handles = Children(data_.get(), parent ? parent : hData_, nullptr);
  std::vector<LONG> release;
  for (LONG handle : handles) {
    DATA_SCOPE_OBJECT record;
    if (!_getScopeObjectInfo(data_.get(), handle, record)) {
      release.push_back(handle);
      continue;
    }
    record.sOwnerName = owner.sName.isEmpty() ? record.sName : owner.sName;
    record.sOwnerSource = owner.sSource.isEmpty() ? record.sSource : owner.sSource;
    list.push_back(std::move(record));
  }
  data_->CloseHandles(release);
  return !list.empty();
}

bool CKesSA_Database::_hasHistoricalData(LONG handle, int depth) {
  const std::vector<LONG> handles = Children(data_.get(), handle, nullptr);
  bool found = false;
  for (LONG child : handles) {
    if (found) break;
    bool children = false;
    if (data_->GetObjectValues(child, nullptr, nullptr, nullptr, &children) != ERROR_SUCCESS) continue;
    // The one attribute asked for, not a copy of every attribute of every value.
    QString history;
    if (!children)
      found = data_->GetAttribute(child, kHistoricaData, &history) && !history.isEmpty();
    else if (depth < kHistoryMaxDepth)
      found = _hasHistoricalData(child, depth + 1);
  }
  data_->CloseHandles(handles);
  return found;
}

bool CKesSA_Database::read_HistoricalObjects(DATA_SCOPE_OBJECTS& list) {
  list.clear();
  DATA_SCOPE_OBJECTS objects;
  read_ScopeObjects(objects, 0);
  for (DATA_SCOPE_OBJECT& object : objects) {
    const LONG handle = object.hObject;
    if (_hasHistoricalData(handle, 0)) {
      object.hObject = 0;
      list.push_back(object);
    }
    data_->CloseHandle(handle);
  }
  return !list.empty();
}

bool CKesSA_Database::read_ScopeObjectChilds(const char16_t* elementName, const DATA_SCOPE_OBJECT& object,
                                             DATA_SCOPE_OBJECTS& list, BOOL append, const LONG* abort) {
  if (!append) list.clear();
  if (!data_ || !object.hObject) return false;
  const std::vector<LONG> handles = Children(data_.get(), object.hObject, elementName);
  std::vector<LONG> release;
  bool appended = false;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (FlagSet(abort)) {
      release.insert(release.end(), handles.begin() + static_cast<std::ptrdiff_t>(i), handles.end());
      break;
    }
    DATA_SCOPE_OBJECT record;
    if (!_getScopeObjectInfo(data_.get(), handles[i], record)) {
      release.push_back(handles[i]);
      continue;
    }
    record.sOwnerName = object.sName;
    record.sOwnerSource = object.sSource;
    list.push_back(std::move(record));
    appended = true;
  }
  data_->CloseHandles(release);
  return appended;
}

bool CKesSA_Database::read_ScopeObjectsChilds(const char16_t* elementName, const DATA_SCOPE_OBJECTS& objects,
                                              DATA_SCOPE_OBJECTS& list, const LONG* abort) {
  list.clear();
  for (const DATA_SCOPE_OBJECT& object : objects) read_ScopeObjectChilds(elementName, object, list, 1, abort);
  return !list.empty();
}

bool CKesSA_Database::read_ScopeObjectHasChilds(const DATA_SCOPE_OBJECT& object, const char16_t* elementName) {
  if (!data_ || !object.hObject) return false;
  const std::vector<LONG> handles = Children(data_.get(), object.hObject, elementName);
  bool named = false;
  for (LONG handle : handles) {
    DATA_SCOPE_OBJECT record;
    if (_getScopeObjectInfo(data_.get(), handle, record)) {
      named = true;
      break;
    }
  }
  data_->CloseHandles(handles);
  return named;
}

bool CKesSA_Database::read_HasReportData() {
  if (!data_ || !hData_) return false;
  REPORT_HEADER header;
  read_Header(header);
  LONG first = 0;
  if (!data_->GetObjectW(&first, W(_objType(header.scopeType)), hData_, 0)) return false;
  data_->CloseHandle(first);
  return true;
}

void CKesSA_Database::_getScopeObjectProperty(LONG handle, const QString& elementName, DATA_PROPERTIES& list) {
  LeafValues(data_.get(), handle, W(elementName), list);
}

void CKesSA_Database::_getScopeObjectProperties(LONG handle, DATA_PROPERTIES& list) {
  LeafValues(data_.get(), handle, nullptr, list);
}

void CKesSA_Database::read_PropertyValues(const DATA_SCOPE_OBJECT& object, const QString& elementName,
                                          DATA_PROPERTIES& values) {
  _getScopeObjectProperty(object.hObject, elementName, values);
}

void CKesSA_Database::read_ObjectProperties(const DATA_SCOPE_OBJECT& object, OReportObjPropertyList props,
                                            OReportObjPropertyList out, const LONG* abort) {
  out.RemoveAll();
  if (props.GetCount() == 0) {
    QString name;
    BOOL hasChildren = 0;
    if (!metadata_GetFindObject(object.sType, name, hasChildren, props, HMETADATAOBJ(0))) return;
  }
  const QString recorded = StampText(object.tsTimestamp);
  const QString owner = object.sOwnerName.isEmpty() ? object.sName : object.sOwnerName;
  const QString ownerSource = object.sOwnerSource.isEmpty() ? object.sSource : object.sOwnerSource;
  DATA_PROPERTIES values;
  for (int position = props.GetHeadPosition(); position;) {
    if (FlagSet(abort)) return;
    const OReportObjProperty property(props.GetNext(position));
    _getScopeObjectProperty(object.hObject, kes::text::toQString(property.GetAtrName().GetWString()), values);
    for (const DATA_PROPERTY& value : values) {
      if (FlagSet(abort)) return;
      // A copy per value: the caller's property list stays as the metadata described it.
      OReportObjProperty record(property.Clone());
      record.SetStringW("_Val", W(value.sValue));
      record.SetStringW("_Cat", W(value.sCategory));
      record.SetStringW("_HDTS", value.tsHistory.GetString());
      record.SetStringW("_IQTS", W(recorded));
      record.SetStringW("_Own", W(owner));
      record.SetStringW("_OwnS", W(ownerSource));
      out.AddTail(record);
    }
  }
}

void CKesSA_Database::read_ObjectsProperties(const DATA_SCOPE_OBJECTS& objects, OReportObjPropertyList props,
                                             OReportObjPropertyList out, const LONG* abort) {
  out.RemoveAll();
  for (const DATA_SCOPE_OBJECT& object : objects) {
    if (FlagSet(abort)) break;
    OReportObjPropertyList values;
    read_ObjectProperties(object, props, values, abort);
    out.AppendList(values);
  }
  out.SortByCategory();
}

void CKesSA_Database::read_ObjectInfo(const DATA_SCOPE_OBJECT& object, OReportObjInfo info,
                                      DATA_SCOPE_OBJECTS* children, QStringList& childTypes, const LONG* abort) {
  info.Clear();
  if (children) children->clear();
  childTypes.clear();
  info.SetStringW("_type", W(normalize_NodeNameToString(object.sType, 0)));
  info.SetInt32("_root", SA_IsRootObject(object.sType) ? 1 : 0);
  info.SetStringW("_LUTS", object.tsTimestamp.GetString());
  info.SetStringW("_in", W(object.sName));
  info.SetStringW("_sn", W(object.sSource));
  OReportObjPropertyList props, values;
  read_ObjectProperties(object, props, values, abort);
  info.SetList("_hProps", values);
  if (children) {
    read_ScopeObjectChilds(nullptr, object, *children, 0, abort);
    SortObjectsByName(*children);
    for (const DATA_SCOPE_OBJECT& child : *children)
      if (!childTypes.contains(child.sType, Qt::CaseSensitive)) childTypes.append(child.sType);
    info.SetInt32("_hChilds", children->empty() ? 0 : 1);
  } else {
    info.SetInt32("_hChilds", read_ScopeObjectHasChilds(object, nullptr) ? 1 : 0);
  }
}

QString CKesSA_Database::read_ObjectInfoAsString(const DATA_SCOPE_OBJECT& object, int flag) {
  if (!data_ || !object.hObject) return QString();
  return KesDOG::XMLtoText(data_.get(), object.hObject, u"", !flag, flag, u":", &_xmlToTextHelper, this);
}

QString CKesSA_Database::_xmlToTextHelper(const QString& elementName, const KesDOGAttributes& attributes, void*) {
  const QString name = Attribute(attributes, kName);
  const QString source = Attribute(attributes, kSource);
  const QString category = Attribute(attributes, kCategory);
  const KESTIMESTAMP history = StampOfText(Attribute(attributes, kHistoricaData));
  QString label = category.isEmpty() ? elementName : category + QStringLiteral(" > ") + elementName;
  if (!name.isEmpty())
    label += source.isEmpty() ? QStringLiteral(" > ") + name : QStringLiteral(" > %1/%2").arg(source, name);
  if (history.IsValid())
    label += QStringLiteral(" (data from: %1)").arg(kes::text::toQString(history.GetDisplayString(true)));
  return label + u' ';
}

void CKesSA_Database::SortObjectsByName(DATA_SCOPE_OBJECTS& list) {
  std::stable_sort(list.begin(), list.end(), [](const DATA_SCOPE_OBJECT& a, const DATA_SCOPE_OBJECT& b) {
    return a.sName.compare(b.sName, Qt::CaseInsensitive) < 0;
  });
}

QString CKesSA_Database::normalize_NodeNameToString(const QString& text, int capitalise) {
  QString out = text;
  out.replace(u'_', u' ');
  if (!capitalise) return out;
  out = out.toLower();
  for (qsizetype i = 0; i < out.size(); ++i)
    if (i == 0 || out[i - 1] == u' ') out[i] = out[i].toUpper();
  return out;
}

bool CKesSA_Database::SA_IsRootObject(const QString& type) {
  static const char* const kRootTypes[] = {"Scope_Container", "Scope Container", "Computer",
                                           "User",            "Local_User",      "Local User",
                                           "Group",           "Local_Group",     "Local Group"};
  for (const char* root : kRootTypes)
    if (type.compare(QLatin1StringView(root), Qt::CaseInsensitive) == 0) return true;
  return false;
}

// --- header --------------------------------------------------------------------------------------

void CKesSA_Database::read_Header(REPORT_HEADER& header) {
  if (header_.sName.isEmpty() || !header_.tsTimeStamp.IsValid()) {
    KesDOG* document = nullptr;
    LONG section = 0;
    if (log_ && hHeaderLog_) {
      document = log_.get();
      section = hHeaderLog_;
    } else if (data_ && hHeaderData_) {
      document = data_.get();
      section = hHeaderData_;
    }
    if (document) {
      QString text;
      LONG number = 0;
      if (document->GetProperty(section, kName, &text)) header_.sName = text;
      if (document->GetProperty(section, kDescription, &text)) header_.sDescription = text;
      if (document->GetProperty(section, kCreatorOwner, &text)) header_.sCreatorOwner = text;
      if (document->GetProperty(section, kExecutionMode, &number)) header_.execMode = static_cast<KSAS_DATAMODE>(number);
      if (document->GetProperty(section, kVariableScope, &number)) header_.bVariableScope = number;
      if (document->GetProperty(section, kScopeType, &text))
        if (const std::optional<SCOPE_TYPE> type = HeaderScopeType(text)) header_.scopeType = *type;
      text.clear();
      document->GetProperty(section, kTimeStampProperty, &text);
      header_.tsTimeStamp = StampOfText(text);
    }
  }
  header = header_;
}

KSAS_DATAMODE CKesSA_Database::read_headerExecMode() {
  REPORT_HEADER header;
  read_Header(header);
  return header.execMode;
}

BOOL CKesSA_Database::read_headerIsVariableScope() {
  REPORT_HEADER header;
  read_Header(header);
  return header.bVariableScope;
}

SCOPE_TYPE CKesSA_Database::read_headerScopeObjectType() {
  REPORT_HEADER header;
  read_Header(header);
  return header.scopeType;
}

bool CKesSA_Database::read_headerIsMergeMode(int mode) {
  if (mode == -1) mode = read_headerExecMode();
  return mode == KSAS_RERUN_MERGE || mode == KSAS_RERUN_FAILED;
}

// --- metadata ------------------------------------------------------------------------------------

HMETADATAOBJ CKesSA_Database::metadata_GetRootObject() {
  LONG first = 0;
  if (data_ && hMetadata_) data_->GetObjectW(&first, nullptr, hMetadata_, 0);
  return HMETADATAOBJ(first);
}

void CKesSA_Database::metadata_GetObjectInfo(const HMETADATAOBJ& object, QString& name, BOOL& hasChildren) {
  const LONG handle = object.GetHandle();
  if (!data_ || !handle) return;
  bool children = false;
  if (data_->GetObjectValues(handle, &name, nullptr, nullptr, &children) == ERROR_SUCCESS) hasChildren = children;
}

void CKesSA_Database::metadata_GetObjectInfo(const HMETADATAOBJ& object, QString& name, BOOL& hasChildren,
                                             OReportObjPropertyList props) {
  props.RemoveAll();
  name.clear();
  hasChildren = 0;
  const LONG handle = object.GetHandle();
  if (!data_ || !handle) return;
  bool children = false;
  if (data_->GetObjectValues(handle, &name, nullptr, nullptr, &children) != ERROR_SUCCESS) return;
  if (children) {
    const std::vector<LONG> handles = Children(data_.get(), handle, nullptr);
    for (LONG child : handles)
      if (data_->GetObjectHasChild(child)) hasChildren = 1;
    data_->CloseHandles(handles);
  }
  props.AppendList(metadata_GetProperties(object));
}

ODataObjectList CKesSA_Database::metadata_GetChildObjects(const HMETADATAOBJ& object) {
  ODataObjectList list;
  const std::vector<LONG> handles = Children(data_.get(), object.GetHandle(), nullptr);
  for (LONG child : handles) {
    if (data_->GetObjectHasChild(child)) list.AddTail(HMETADATAOBJ(child));
    else data_->CloseHandle(child);
  }
  return list;
}

OReportObjPropertyList CKesSA_Database::metadata_GetProperties(const HMETADATAOBJ& object) {
  OReportObjPropertyList list;
  const std::vector<LONG> handles = Children(data_.get(), object.GetHandle(), kPropertyElement);
  for (LONG child : handles) {
    QString text;
    KesDOGAttributes attributes;
    bool children = false;
    if (data_->GetObjectValues(child, nullptr, &text, &attributes, &children) != ERROR_SUCCESS || children) continue;
    OReportObjProperty property;
    property.SetStringW("_Cat", W(Attribute(attributes, kCategory)));
    property.SetInt32("_Type", Attribute(attributes, kDataType).toInt());
    property.SetStringW("_AtrName", W(Attribute(attributes, kAtrDataname)));
    property.SetStringW("_Name", W(text));
    list.AddTail(property);
  }
  if (data_) data_->CloseHandles(handles);
  return list;
}

bool CKesSA_Database::metadata_GetFindObject(const QString& type, QString& name, BOOL& hasChildren,
                                             OReportObjPropertyList props, HMETADATAOBJ start) {
  if (const auto cached = metadataCache_.find(type); cached != metadataCache_.end()) {
    name = kes::text::toQString(cached->second.GetStringW("_name"));
    hasChildren = cached->second.GetInt32("_hasc") ? 1 : 0;
    props.RemoveAll();
    props.AppendList(cached->second.GetList("_props"));
    return true;
  }
  name.clear();
  hasChildren = 0;
  LONG from = start.GetHandle();
  LONG root = 0;
  if (!from) from = root = metadata_GetRootObject().GetHandle();
  if (!from) return false;
  const bool found = MetadataFind(type, name, hasChildren, props, from, 0);
  if (root) data_->CloseHandle(root);
  if (found) {
    ODataObject entry;
    entry.SetStringW("_name", W(name));
    entry.SetInt32("_hasc", hasChildren ? 1 : 0);
    entry.SetList("_props", props);
    metadataCache_[type] = entry;
  }
  return found;
}

bool CKesSA_Database::MetadataFind(const QString& type, QString& name, BOOL& hasChildren,
                                   OReportObjPropertyList props, LONG start, int depth) {
  QString element;
  bool children = false;
  if (data_->GetObjectValues(start, &element, nullptr, nullptr, &children) != ERROR_SUCCESS) return false;
  if (element.compare(type, Qt::CaseInsensitive) == 0) {
    metadata_GetObjectInfo(HMETADATAOBJ(start), name, hasChildren, props);
    return true;
  }
  if (!children || depth >= kMaxDepth) return false;
  const ODataObjectList childList = metadata_GetChildObjects(HMETADATAOBJ(start));
  bool found = false;
  std::vector<LONG> visited;
  for (int position = childList.GetHeadPosition(); position;) {
    const LONG child = HMETADATAOBJ(childList.GetNext(position)).GetHandle();
    visited.push_back(child);
    if (!found) found = MetadataFind(type, name, hasChildren, props, child, depth + 1);
  }
  data_->CloseHandles(visited);
  return found;
}

}  // namespace nsScopeActionData
