// The store's life (opening for writing, completing, destroying), its writers and its static helpers.
#include "scopeaction/engine/record/database.h"

#include <QHash>
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "core/console.h"
#include "core/textchars.h"
#include "outside/kesbase/objects/rootobject.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/uxnet.h"
#include "outside/kesbase/uxwin32.h"
#include "platform/com/bstr.h"
#include "platform/text/qstring.h"
#include "platform/win32/errors.h"
#include "scopeaction/engine/record/names.h"
#include "scopeaction/model/member.h"

namespace nsScopeActionData {

using namespace record_names;

namespace {

using W = CoreObjects::TextChars;

// The characters of a text, without the copy utf16() makes of a literal's.
std::u16string_view V(const QString& text) {
  return {reinterpret_cast<const char16_t*>(text.constData()), static_cast<std::size_t>(text.size())};
}

using Index = KesDOGElements::Index;
constexpr Index kTop = KesDOGElements::kTop;

// Elements for one call into a document: the thread's own buffers, kept from call to call.
KesDOGElements& Scratch() {
  thread_local KesDOGElements elements;
  elements.Clear();
  return elements;
}

// The buffers a thread's last released node was built in, for its next node: the document keeps a copy
// of what waits, so a node thread keeps reusing the memory it writes in.
std::optional<KesDOGElements>& ThreadBuffers() {
  thread_local std::optional<KesDOGElements> buffers;
  return buffers;
}

// A text the record writes, with what XML cannot carry replaced: a name or value holding a control
// character is kept, not lost. Only texts the documents refused pay for the copy.
std::u16string Carriable(std::u16string_view text) { return KesDOG::CarriableText(text); }

void Attribute(KesDOGElements& elements, Index element, std::u16string_view name, std::u16string_view value) {
  if (elements.AddAttribute(element, name, value) == ERROR_INVALID_DATA)
    elements.AddAttribute(element, name, Carriable(value));
}

KesDOGElements::Written CarriableValue(std::u16string_view value) {
  KesDOGElements::Written written = KesDOGElements::Written::Value(value);
  return written.Usable() ? written : KesDOGElements::Written::Value(Carriable(value));
}

// A good node's element.
void GoodNodeElement(KesDOGElements& elements, std::u16string_view type, std::u16string_view name,
                     std::u16string_view source, std::u16string_view bindString, bool partial,
                     std::u16string_view stamp) {
  const Index element = elements.Append(type);
  Attribute(elements, element, kName, name);
  Attribute(elements, element, kSource, source);
  Attribute(elements, element, kBindstring, bindString);
  elements.AddAttribute(element, kPartial, partial ? u"1" : u"0");
  elements.AddAttribute(element, kTimestamp, stamp);
}

// A node's reduced name and source, as ReduceBindString gives them, for as long as the bind string
// lives. A plain name is its own text: many threads write the same names, and a copy of a shared text
// is a write to the count all of them share.
class Reduced {
 public:
  explicit Reduced(const QString& bindString, REDUCED_BINDSTRING* kept = nullptr) {
    if (!Uxnet::IsBindstring(bindString)) {
      name = V(bindString);
      return;
    }
    if (kept && kept->made && kept->bindString == bindString) {
      ownName_ = kept->name;
      ownSource_ = kept->source;
    } else {
      ownName_ = CKesSA_Database::ReduceBindString(bindString, &ownSource_, 0);
      if (kept) *kept = {bindString, ownName_, ownSource_, true};
    }
    name = V(ownName_);
    source = V(ownSource_);
  }
  Reduced(const Reduced&) = delete;
  Reduced& operator=(const Reduced&) = delete;

  std::u16string_view name, source;

 private:
  QString ownName_, ownSource_;
};

using Written = KesDOGElements::Written;

// A member's name and category converted for the document, kept for the thread: node threads write the
// same members for every node. An entry is found by where the name's text lives, and holds while the
// texts are the same.
struct WrittenMember {
  const void* key = nullptr;
  QString nameText, categoryText;
  Written name, category;
};

bool Same(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

// Whether a text the entry keeps is the member's. A buffer the entry shares cannot change or go while it
// does, so the same buffer is the same text; a text without a buffer of its own is compared.
bool Kept(const QString& kept, const QString& text) {
  if (kept.data_ptr().isSharedWith(text.data_ptr()) && kept.constData() == text.constData() &&
      kept.size() == text.size())
    return true;
  return Same(V(kept), V(text));
}

const WrittenMember& WrittenOf(const SAO_MEMBER& member) {
  constexpr int kSlotBits = 7;
  constexpr std::size_t kSlots = std::size_t{1} << kSlotBits, kWays = 4;
  thread_local std::array<WrittenMember, kSlots> cache;
  thread_local std::size_t replaced = 0;
  const void* key = member.name.constData();
  // Texts lie a few bytes apart: the address is mixed, and a few neighbouring slots serve one key.
  const std::size_t first = (reinterpret_cast<std::uintptr_t>(key) * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits);
  WrittenMember* entry = nullptr;
  for (std::size_t way = 0; way < kWays && !entry; ++way)
    if (cache[(first + way) % kSlots].key == key) entry = &cache[(first + way) % kSlots];
  const bool taken = entry == nullptr;
  if (taken) {
    entry = &cache[(first + replaced++ % kWays) % kSlots];
    entry->key = key;
  }
  if (taken || !Kept(entry->nameText, member.name)) {
    entry->nameText = member.name;
    entry->name = Written::Name(V(entry->nameText));
  }
  if (taken || !Kept(entry->categoryText, member.parentSet)) {
    entry->categoryText = member.parentSet;
    entry->category = CarriableValue(V(entry->categoryText));
  }
  return *entry;
}

// A member's value as GetValueAsString shows it. A plain text, the common value, is read where it lies
// (trimmed as GetValueAsString trims), since a copy per value costs more than writing it; any other
// value is made into *shown.
std::u16string_view ShownValue(const SAO_MEMBER& member, QString& shown) {
  if (member.valueInitialized && !member.IsTypeDateTime() && member.value.vt == VT_BSTR) {
    const QStringView trimmed = QStringView(BstrView(member.value.bstrVal)).trimmed();
    return {trimmed.utf16(), static_cast<std::size_t>(trimmed.size())};
  }
  shown = member.GetValueAsString();
  return V(shown);
}

QString BackupPath(const QString& path) { return path + QStringLiteral(".odat"); }

// A text for SendConsoleMessage's "%s".
std::u16string Arg(const QString& text) { return text.toStdU16String(); }

// The first failure of a call that added to either document: something the files would go without.
DWORD WriteError(const std::unique_ptr<KesDOG>& log, const std::unique_ptr<KesDOG>& data) {
  const DWORD error = log ? log->WriteError() : ERROR_SUCCESS;
  return error ? error : data ? data->WriteError() : ERROR_SUCCESS;
}

}  // namespace

CKesSA_Database::CKesSA_Database() = default;

CKesSA_Database::~CKesSA_Database() {
  // A document opened for writing and never closed leaves its file as it was.
  SettleAll();
  ForgetErrorNodes();
  if (log_) log_->Close();
  if (data_) data_->Close();
}

QString CKesSA_Database::LogPath(const QString& outputFolder, const QString& name) {
  return outputFolder + u'\\' + Uxfiles::NormalizeNameForFile(name) + QStringLiteral("_log.xml");
}

QString CKesSA_Database::DataPath(const QString& outputFolder, const QString& name) {
  return outputFolder + u'\\' + Uxfiles::NormalizeNameForFile(name) + QStringLiteral(".xml");
}

void CKesSA_Database::ClearHeader() { header_ = REPORT_HEADER(); }

void CKesSA_Database::CloseDocuments() {
  KeepWritersOut();
  SettleAll();
  ForgetErrorNodes();
  if (log_) log_->Close();
  if (data_) data_->Close();
  log_.reset();
  data_.reset();
  writeOpen_ = false;
  hHeaderLog_ = hStatistics_ = hGoodNodes_ = hErrorNodes_ = 0;
  hHeaderData_ = hMetadata_ = hData_ = 0;
  LetWritersIn();
}

retcode CKesSA_Database::initializeWrite(const QString& outputFolder, const QString& name, const QString& description,
                                         const QString& creatorOwner, SCOPE_TYPE scopeType, KSAS_DATAMODE mode,
                                         BOOL hasConditions, BOOL variableScope) {
  CloseDocuments();
  hasConditions_ = hasConditions;
  name_ = name;
  readMode_ = 0;
  writeFailure_ = retcode();
  logBackup_ = dataBackup_ = false;
  ClearHeader();
  metadataCache_.clear();
  header_.sName = name;
  header_.sDescription = description;
  header_.sCreatorOwner = creatorOwner;
  header_.scopeType = scopeType;
  header_.execMode = mode;
  header_.bVariableScope = variableScope;
  header_.tsTimeStamp = NowStamp();

  if (!Uxfiles::MakeDirectory(outputFolder)) {
    writeFailure_ = retcode(kes::win32::getLastError());
    return writeFailure_;
  }
  logPath_ = LogPath(outputFolder, name);
  dataPath_ = DataPath(outputFolder, name);

  if (Uxfiles::FileExists(logPath_)) {
    logBackup_ = Uxfiles::CopyFileW(logPath_, BackupPath(logPath_), 1, 1, 1) == ERROR_SUCCESS;
    if (!logBackup_)
      SendConsoleMessage(MB_ICONERROR, u"Failed to create a copy of the previous database: %s.\nMerging data will fail...",
                         Arg(logPath_).c_str());
  }
  if (Uxfiles::FileExists(dataPath_)) {
    dataBackup_ = Uxfiles::CopyFileW(dataPath_, BackupPath(dataPath_), 1, 1, 1) == ERROR_SUCCESS;
    if (!dataBackup_) SendConsoleMessage(MB_ICONERROR, u"Failed to rename file: %s", Arg(dataPath_).c_str());
  }

  for (auto [document, path] : {std::pair{&log_, &logPath_}, std::pair{&data_, &dataPath_}}) {
    *document = std::make_unique<KesDOG>();
    KESDOG_INIT init;
    init.mode = 1;
    init.filePath = *path;
    init.prologName = kes::text::toQString(Carriable(V(name)));
    if (const DWORD answer = (*document)->InitializeWrite(init); answer != ERROR_SUCCESS) {
      // Neither document is written: the previous run's files stay as they are.
      log_.reset();
      data_.reset();
      writeFailure_ = retcode(answer);
      return writeFailure_;
    }
  }

  hHeaderLog_ = log_->InsertObject(kHeader, 0);
  hStatistics_ = log_->InsertObject(kStatistics, 0);
  hGoodNodes_ = log_->InsertObject(kGoodNodes, 0);
  hErrorNodes_ = log_->InsertObject(kErrorNodes, 0);
  hHeaderData_ = data_->InsertObject(kHeader, 0);
  hMetadata_ = data_->InsertObject(kMetadata, 0);
  hData_ = data_->InsertObject(kData, 0);
  writeOpen_ = true;
  write_Header(header_);
  if (logBackup_) import_Statistics(BackupPath(logPath_));
  return retcode(DWORD{ERROR_SUCCESS});
}

void CKesSA_Database::write_Header(const REPORT_HEADER& header) {
  if (!Writable()) return;
  for (auto [document, section] : {std::pair{log_.get(), hHeaderLog_}, std::pair{data_.get(), hHeaderData_}}) {
    document->AddProperty(section, kName, Carriable(V(header.sName)).c_str());
    document->AddProperty(section, kDescription, Carriable(V(header.sDescription)).c_str());
    document->AddProperty(section, kCreatorOwner, Carriable(V(header.sCreatorOwner)).c_str());
    document->AddProperty(section, kScopeType, W(_objType(header.scopeType)));
    document->AddProperty(section, kExecutionMode, static_cast<LONG>(header.execMode));
    document->AddProperty(section, kVariableScope, static_cast<LONG>(header.bVariableScope));
    document->AddProperty(section, kTimeStampProperty, header.tsTimeStamp.GetString().c_str());
  }
}

void CKesSA_Database::log_RegisterGoodNode(const DATA_SCOPE_OBJECT& node) {
  const auto writing = Writing();
  if (!writing || !Writable()) return;
  KesDOGElements& element = Scratch();
  GoodNodeElement(element, V(node.sType), V(node.sName), V(node.sSource), V(node.sBindstring), node.bPartial,
                  node.tsTimestamp.GetString());
  log_->AppendObjectsLater(hGoodNodes_, element, false, hGoodNodes_);
}

void CKesSA_Database::log_RegisterGoodNode(SCOPE_TYPE type, const QString& bindString, BOOL partial,
                                           REDUCED_BINDSTRING* kept) {
  const auto writing = Writing();
  if (!writing || !Writable()) return;
  const Reduced reduced(bindString, kept);
  KesDOGElements& element = Scratch();
  GoodNodeElement(element, V(_objType(type)), reduced.name, reduced.source, V(bindString), partial != 0,
                  NowStampText());
  log_->AppendObjectsLater(hGoodNodes_, element, false, hGoodNodes_);
}

void CKesSA_Database::log_RegisterGoodNodes(const DATA_SCOPE_OBJECTS& nodes) {
  for (const DATA_SCOPE_OBJECT& node : nodes) log_RegisterGoodNode(node);
}

LONG CKesSA_Database::log_AddErrorNode(SCOPE_TYPE type, const QString& bindString, LONG parent) {
  const auto writing = Writing();
  if (!writing || !Writable()) return 0;
  const Reduced reduced(bindString);
  KesDOGElements& elements = Scratch();
  const Index element = elements.Append(V(_objType(type)));
  Attribute(elements, element, kName, reduced.name);
  Attribute(elements, element, kSource, reduced.source);
  // A bind string the log cannot carry as it is is kept in another form, which no look-up by it finds.
  const bool carried = elements.AddAttribute(element, kBindstring, V(bindString)) != ERROR_INVALID_DATA;
  if (!carried) elements.AddAttribute(element, kBindstring, Carriable(V(bindString)));
  elements.AddAttribute(element, kTimestamp, NowStampText());
  LONG handle = 0;
  if (parent || !carried || bindString.isEmpty()) {
    log_->AppendObjects(parent ? parent : hErrorNodes_, elements, &handle);
    return handle;
  }
  // A top-level one is also kept by bind string, with a handle of its own: the last one added is the
  // one a failure of that node is noted in, found without reading every error node again.
  const LONG kept = log_->ReserveHandle();
  if (kept) elements.SetHandle(element, kept);
  std::shared_ptr<const KeptHandle> replaced;  // closed once the lock is let go, unless a note still holds it
  std::lock_guard lock(errorNodesLock_);
  if (log_->AppendObjects(hErrorNodes_, elements, &handle) == ERROR_SUCCESS && kept) {
    std::shared_ptr<const KeptHandle>& held = errorNodeOf_[bindString];
    replaced = std::exchange(held, std::make_shared<const KeptHandle>(log_.get(), kept));
  }
  return handle;
}

std::shared_ptr<const CKesSA_Database::KeptHandle> CKesSA_Database::ErrorNodeOf(const QString& bindString) {
  std::lock_guard lock(errorNodesLock_);
  return errorNodeOf_.value(bindString);
}

void CKesSA_Database::ForgetErrorNodes() {
  QHash<QString, std::shared_ptr<const KeptHandle>> kept;
  {
    std::lock_guard lock(errorNodesLock_);
    kept.swap(errorNodeOf_);
  }
}

void CKesSA_Database::log_RegisterUnwritten(const std::vector<UnwrittenNode>& nodes) {
  const auto writing = Writing();
  if (nodes.empty() || !writing || !Writable()) return;
  QSet<QString> unwritten;
  for (const UnwrittenNode& node : nodes) unwritten.insert(node.bindString);
  std::vector<LONG> handles;
  if (hGoodNodes_) log_->GetObjects(&handles, nullptr, hGoodNodes_, 0);
  for (const LONG handle : handles) {
    DATA_SCOPE_OBJECT record;
    if (_getScopeObjectInfo(log_.get(), handle, record) && unwritten.contains(record.sBindstring))
      log_->SetAttribute(handle, kPartial, u"1");
  }
  log_->CloseHandles(handles);
  // One error node a computer, as the failed nodes are counted and run again by them: the reasons join the
  // one it has (a partly processed node's own), else one made for it.
  QHash<QString, LONG> made;
  for (const UnwrittenNode& node : nodes) {
    const std::shared_ptr<const KeptHandle> kept = ErrorNodeOf(node.bindString);
    LONG error = kept ? kept->handle : made.value(node.bindString, 0);
    if (!error) {
      if (!(error = log_AddErrorNode(node.type, node.bindString, 0))) continue;
      made.insert(node.bindString, error);
    }
    log_->SetAttribute(error, kPartial, u"1");
    log_RegisterError(error, EDO_CRITICAL, u"", V(node.reason).data());
  }
  for (const LONG error : made) CloseHandleLog(error);
}

void CKesSA_Database::log_RegisterNodeFailure(SCOPE_TYPE type, const QString& bindString, const QString& reason) {
  const auto writing = Writing();
  if (!writing || !Writable() || bindString.isEmpty()) return;
  const std::shared_ptr<const KeptHandle> kept = ErrorNodeOf(bindString);
  const LONG made = kept ? 0 : log_AddErrorNode(type, bindString, 0);
  log_RegisterError(kept ? kept->handle : made, EDO_CRITICAL, u"", W(reason).c_str());
  CloseHandleLog(made);
}

void CKesSA_Database::log_RegisterError(LONG errorNode, EDO_ACTION_TYPE type, const char16_t* property,
                                        const char16_t* error) {
  const auto writing = Writing();
  // Handle 0 is the document's top level, where no entry belongs.
  if (!writing || !Writable() || errorNode == 0) return;
  const char16_t* name = ErrorEntryName(type);
  if (!name) return;
  KesDOGElements& elements = Scratch();
  const Index entry = elements.Append(name);
  if (property) Attribute(elements, entry, kProperty, property);
  if (error) Attribute(elements, entry, kError, error);
  log_->AppendObjects(errorNode, elements);
}

LONG CKesSA_Database::data_AddNode(const QString& elementName, const QString& bindString, LONG parent,
                                   REDUCED_BINDSTRING* kept) {
  const auto writing = Writing();
  if (!writing || !Writable()) return 0;
  const Reduced reduced(bindString, kept);
  const std::u16string_view stamp = NowStampText();
  const auto build = [&](KesDOGElements& elements, Index under) {
    const Index element = elements.Append(V(elementName), under);
    Attribute(elements, element, kName, reduced.name);
    Attribute(elements, element, kSource, reduced.source);
    elements.AddAttribute(element, kTimestamp, stamp);
    return element;
  };
  // A child object is held with its parent's values until the parent is released.
  if (parent) return Hold(parent, true, build);
  const LONG handle = data_->ReserveHandle();
  if (!handle) return 0;
  // The node is held whole, its values and child objects with it, and goes in in one piece: where the
  // data stand when it is released, or when a call needs it in.
  std::shared_ptr<HeldTree> tree = NewHeldTree(handle, hData_);
  tree->own = build(tree->content, kTop);
  tree->content.SetHandle(tree->own, handle);
  // The node's values follow from this thread.
  Last() = {this, tree};
  HeldShard& shard = ShardOf(handle);
  std::lock_guard lock(shard.mutex);
  shard.Put(handle, std::move(tree));
  return handle;
}

void CKesSA_Database::data_RegisterProperty(LONG dataNode, const SAO_MEMBER& member) {
  if (dataNode == 0) return;
  QString shown;
  const std::u16string_view text = ShownValue(member, shown);
  static const Written category = Written::Name(kCategory), historical = Written::Name(kHistoricaData);
  const WrittenMember& written = WrittenOf(member);
  Written stored;
  KesDOGElements::WrittenText attributes[2];
  std::size_t count = 0;
  if (!member.parentSet.isEmpty()) attributes[count++] = {&category, &written.category};
  if (!member.objectStatus.IsInfoLoaded()) {
    KESTIMESTAMP stamp;
    stamp.SetTime(static_cast<std::int64_t>(member.objectStatus.GetLastUpdate()));
    stored = Written::Value(stamp.GetString());
    attributes[count++] = {&historical, &stored};
  }
  const auto build = [&](KesDOGElements& elements, Index under) {
    Index added = kTop;
    if (elements.AppendWhole(under, written.name, text, {attributes, count}, &added) == ERROR_INVALID_DATA)
      elements.AppendWhole(under, written.name, Carriable(text), {attributes, count}, &added);
    return added;
  };
  // The node the thread wrote into last takes its values without a hold on the documents: a tree is
  // live only while they are open, since closing them puts every tree in first.
  if (HoldInLast(dataNode, build)) return;
  const auto writing = Writing();
  if (!writing || !Writable()) return;
  Hold(dataNode, false, build);
}

LONG CKesSA_Database::metadata_AddNode(const QString& elementName, LONG parent) {
  const auto writing = Writing();
  if (!writing || !Writable()) return 0;
  const LONG under = parent ? parent : hMetadata_;
  if (parent) Settle(parent);
  LONG found = 0;
  if (data_->GetObjectW(&found, W(elementName), under, 0)) return found;
  return data_->InsertObject(W(elementName), under);
}

void CKesSA_Database::metadata_AddProperty(LONG classNode, const SAO_MEMBER& member) {
  const auto writing = Writing();
  if (!writing || !Writable() || classNode == 0) return;
  const QString dataType = QString::number(static_cast<std::uint32_t>(member.propType));
  const QString dataName = KesDOG::normalize_StringToNodeName(W(member.name));
  const KesDOGElements::Text attributes[] = {
      {kDataType, V(dataType)}, {kCategory, V(member.parentSet)}, {kAtrDataname, V(dataName)}};
  KesDOGElements& elements = Scratch();
  if (elements.AppendWhole(kTop, kPropertyElement, V(member.name), attributes) == ERROR_INVALID_DATA) {
    const std::u16string name = Carriable(V(member.name)), category = Carriable(V(member.parentSet));
    const KesDOGElements::Text carriable[] = {{kDataType, V(dataType)}, {kCategory, category}, {kAtrDataname, V(dataName)}};
    elements.AppendWhole(kTop, kPropertyElement, name, carriable);
  }
  metadataLock_.Lock(INFINITE);
  // In at once, behind whatever the class holds: the merge reads the lines it adds. Class elements take
  // nothing for later, so that what node threads hand over stays within the data.
  Settle(classNode);
  data_->AppendObjects(classNode, elements);
  metadataLock_.Unlock();
}

retcode CKesSA_Database::complete() {
  retcode result, merged, unwritten;
  bool keepPrior = false;
  if (!readMode_) {
    if (writeOpen_) {
      SettleAll();
      if (const DWORD error = WriteError(log_, data_)) {
        // What went missing may be the history the previous run's copies still hold: no merge deletes them.
        unwritten = retcode(error);
        keepPrior = true;
      } else {
        merged = _processOldData();
      }
    } else if (!writeFailure_.IsSuccess()) {
      // Nothing was written, so the previous run's files are untouched and their copies are spare.
      Uxfiles::DeleteFileW(BackupPath(logPath_));
      Uxfiles::DeleteFileW(BackupPath(dataPath_));
    }
  }
  retcode logAnswer, dataAnswer;
  {
    KeepWritersOut();
    // What was written up to now goes in; whatever comes later is dropped.
    SettleAll();
    ForgetErrorNodes();
    if (const DWORD error = WriteError(log_, data_); error && unwritten.IsSuccess()) unwritten = retcode(error);
    if (log_) logAnswer = retcode(log_->Close());
    if (data_) dataAnswer = retcode(data_->Close());
    log_.reset();
    data_.reset();
    writeOpen_ = false;
    hHeaderLog_ = hStatistics_ = hGoodNodes_ = hErrorNodes_ = 0;
    hHeaderData_ = hMetadata_ = hData_ = 0;
    LetWritersIn();
  }
  // A merge that failed keeps its copies beside the files itself, and says so.
  if (keepPrior) KeepPriorDatabase();
  if (!writeFailure_.IsSuccess()) result = writeFailure_;
  else if (!merged.IsSuccess()) result = merged;
  else if (!unwritten.IsSuccess()) result = unwritten;
  else if (!dataAnswer.IsSuccess()) result = dataAnswer;
  else if (!logAnswer.IsSuccess()) result = logAnswer;
  else if (dataAnswer.GetKind() != RCK_NONE) result = dataAnswer;
  else result = logAnswer;
  writeFailure_ = retcode();
  return result;
}

void CKesSA_Database::KeepPriorDatabase() {
  // Files that lack part of a run are no database to start the next one from: the previous run's copies
  // take their place again.
  bool restored = true;
  for (const auto& [path, copied] : {std::pair{logPath_, logBackup_}, std::pair{dataPath_, dataBackup_}}) {
    if (!copied) continue;
    std::filesystem::path from, to;
    std::error_code ec;
    if (Uxfiles::ResolvePath(BackupPath(path), from) == ERROR_SUCCESS &&
        Uxfiles::ResolvePath(path, to) == ERROR_SUCCESS)
      std::filesystem::rename(from, to, ec);
    else
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
    restored = restored && !ec;
  }
  if (restored)
    SendConsoleMessage(MB_ICONERROR, u"Not all of '%s' could be written. The prior database stays in its place.",
                       Arg(name_).c_str());
  else
    SendConsoleMessage(MB_ICONERROR, u"Not all of '%s' could be written. The prior database is kept in '%s' and '%s'.",
                       Arg(name_).c_str(), Arg(BackupPath(logPath_)).c_str(), Arg(BackupPath(dataPath_)).c_str());
}

void CKesSA_Database::ResetAllData(const QString& outputFolder, const QString& name) {
  for (const QString& path : {LogPath(outputFolder, name), DataPath(outputFolder, name)}) {
    if (!Uxfiles::FileExists(path)) continue;
    const DWORD error = Uxfiles::DeleteFileW(path);
    if (error != ERROR_SUCCESS)
      SendConsoleMessage(MB_ICONWARNING, u"Failed to delete '%s'.\n%s", Arg(path).c_str(),
                         Arg(Uxwin32::GetErrorString(static_cast<HRESULT>(error))).c_str());
  }
}

bool CKesSA_Database::IsDataAvailable(const QString& outputFolder, const QString& name) {
  return Uxfiles::FileExists(LogPath(outputFolder, name)) && Uxfiles::FileExists(DataPath(outputFolder, name));
}

retcode CKesSA_Database::export_ReportAsXML(const QString& path, int format) {
  SettleAll();
  DATA_SCOPE_OBJECTS objects;
  read_ScopeObjects(objects, 0);
  QString text;
  for (const DATA_SCOPE_OBJECT& object : objects) {
    text += data_->GetXMLstring(object.hObject, format);
    text += QStringLiteral("\r\n");
    data_->CloseHandle(object.hObject);
  }
  return retcode(Uxfiles::fileWriteFile(path, text, Uxfiles::TEXT_ENCODING_UTF8, 1));
}

void CKesSA_Database::CloseHandleReport(LONG handle) {
  const auto writing = Writing();
  if (writing && handle && data_) Release(handle);
}

void CKesSA_Database::CloseHandleReport(const DATA_SCOPE_OBJECTS& list) {
  const auto writing = Writing();
  if (!writing || !data_) return;
  for (const DATA_SCOPE_OBJECT& entry : list)
    if (entry.hObject) Release(entry.hObject);
}

KesDOG* CKesSA_Database::GetDataDocument() const {
  SettleAll();
  return data_.get();
}

void CKesSA_Database::HeldTree::PutIn(KesDOG& document, bool release, bool keepBuffers) {
  LONG parent = node;
  if (own != kTop) {
    parent = within;
    // A released node goes in without a handle.
    if (release) content.SetHandle(own, 0);
    release = false;
  }
  if (!content.Empty() || release) document.AppendObjectsLater(parent, content, release, within);
  content.Clear();
  if (keepBuffers) ThreadBuffers() = std::move(content);
  spent = true;
  places.clear();
}

CKesSA_Database::HeldShard::Entry* CKesSA_Database::HeldShard::Find(LONG handle) {
  for (Entry& entry : trees)
    if (entry.first == handle) return &entry;
  return nullptr;
}

void CKesSA_Database::HeldShard::Put(LONG handle, std::shared_ptr<HeldTree> tree) {
  if (Entry* entry = Find(handle)) {
    entry->second = std::move(tree);
    return;
  }
  if (trees.size() >= sweepAt) {
    // A child object's handle its caller never released stays until its tree is looked at again.
    std::erase_if(trees, [](const Entry& entry) { return entry.second->spent.load(); });
    sweepAt = std::max<std::size_t>(16, 2 * trees.size());
  }
  trees.emplace_back(handle, std::move(tree));
}

void CKesSA_Database::HeldShard::Erase(Entry* entry) {
  if (entry != &trees.back()) *entry = std::move(trees.back());
  trees.pop_back();
}

CKesSA_Database::HeldShard& CKesSA_Database::ShardOf(LONG handle) const {
  // A thread's handles come in runs: its nodes and child objects share a shard other threads seldom use.
  return held_[static_cast<std::uint32_t>(handle) / KesDOG::kReservedRun % held_.size()];
}

std::shared_ptr<CKesSA_Database::HeldTree> CKesSA_Database::HeldTreeOf(LONG handle, bool create) {
  HeldShard& shard = ShardOf(handle);
  {
    std::lock_guard lock(shard.mutex);
    if (HeldShard::Entry* found = shard.Find(handle)) {
      if (!found->second->spent) return found->second;
      shard.Erase(found);
    }
  }
  // No tree: the node is in the document already, or not open at all.
  if (!create || data_->GetObjectValues(handle, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return nullptr;
  auto tree = NewHeldTree(handle, data_->IsWithin(handle, hData_) ? hData_ : 0);
  std::lock_guard lock(shard.mutex);
  if (HeldShard::Entry* found = shard.Find(handle); found && !found->second->spent) return found->second;
  shard.Put(handle, tree);
  return tree;
}

std::shared_ptr<CKesSA_Database::HeldTree> CKesSA_Database::NewHeldTree(LONG node, LONG within) {
  // The thread's last tree, put in and held nowhere else, serves again: a thread writes node after node.
  LastTree& last = Last();
  std::shared_ptr<HeldTree> tree;
  if (last.tree && last.tree.use_count() == 1 && last.tree->spent) {
    tree = std::move(last.tree);
    last = {};
    // Whoever used it last did so under its lock.
    std::lock_guard lock(tree->mutex);
    tree->spent = false;
    tree->own = kTop;
    tree->places.clear();
    tree->content.Clear();
  } else {
    tree = std::make_shared<HeldTree>();
    tree->places.reserve(4);
  }
  tree->node = node;
  tree->within = within;
  std::optional<KesDOGElements>& buffers = ThreadBuffers();
  if (buffers) {
    tree->content = std::move(*buffers);
    buffers.reset();
  }
  return tree;
}

CKesSA_Database::LastTree& CKesSA_Database::Last() {
  thread_local LastTree last;
  return last;
}

template <typename Build>
LONG CKesSA_Database::Hold(LONG node, bool reserve, Build build) {
  const LONG handle = reserve ? data_->ReserveHandle() : 0;
  if (reserve && !handle) return 0;
  LastTree& last = Last();
  // A node's values and child objects come one after another from one thread: the tree it wrote into
  // last is tried before the shards.
  bool lookUp = last.store != this || !last.tree;
  for (;;) {
    if (lookUp) {
      std::shared_ptr<HeldTree> found;
      {
        HeldShard& shard = ShardOf(node);
        std::lock_guard shardLock(shard.mutex);
        if (const HeldShard::Entry* at = shard.Find(node); at && !at->second->spent) found = at->second;
      }
      if (!found) {
        // The node is in the document and holds nothing yet (or is not open at all).
        if (!HeldTreeOf(node, true)) return 0;
        continue;
      }
      last = {this, std::move(found)};
    }
    HeldTree& tree = *last.tree;
    bool retry = false;
    {
      std::lock_guard lock(tree.mutex);
      Index under = kTop;
      if (tree.spent || !tree.Place(node, &under)) {
        // Put in meanwhile (the node has a place of its own in the document now), or not the tree the
        // node is in: the shards tell. A tree they gave that does not hold the node is not open.
        retry = tree.spent || !lookUp;
        if (!retry) return 0;
      } else {
        const Index added = build(tree.content, under);
        if (!handle || added == kTop) return 0;
        tree.content.SetHandle(added, handle);
        tree.places.emplace_back(handle, added);
      }
    }
    // The tree is let go only outside its lock, since the thread may be the last to hold it.
    if (retry) {
      last = {};
      lookUp = true;
      continue;
    }
    // A tree spent before the handle is listed is seen as such by whoever looks it up.
    HeldShard& shard = ShardOf(handle);
    std::lock_guard lock(shard.mutex);
    shard.Put(handle, last.tree);
    return handle;
  }
}

template <typename Build>
bool CKesSA_Database::HoldInLast(LONG node, Build build) {
  const LastTree& last = Last();
  if (last.store != this || !last.tree || WriterGivenUp()) return false;
  HeldTree& tree = *last.tree;
  std::lock_guard lock(tree.mutex);
  Index under = kTop;
  if (tree.spent || !tree.Place(node, &under)) return false;
  build(tree.content, under);
  return true;
}

bool CKesSA_Database::HeldTree::Place(LONG handle, KesDOGElements::Index* under) const {
  if (handle == node) {
    *under = own;
    return true;
  }
  const auto at =
      std::find_if(places.begin(), places.end(), [handle](const auto& held) { return held.first == handle; });
  if (at == places.end()) return false;
  *under = at->second;
  return true;
}

void CKesSA_Database::Settle(LONG node) {
  for (;;) {
    const std::shared_ptr<HeldTree> tree = HeldTreeOf(node, false);
    if (!tree) return;
    std::lock_guard lock(tree->mutex);
    if (tree->spent) continue;
    // A held child object goes in with the whole tree it sits in.
    tree->PutIn(*data_, false);
    return;
  }
}

void CKesSA_Database::Release(LONG handle) {
  std::shared_ptr<HeldTree> tree;
  {
    HeldShard& shard = ShardOf(handle);
    std::lock_guard lock(shard.mutex);
    if (HeldShard::Entry* found = shard.Find(handle)) {
      tree = std::move(found->second);
      shard.Erase(found);
    }
  }
  if (tree) {
    std::lock_guard lock(tree->mutex);
    if (!tree->spent) {
      if (tree->node == handle) return tree->PutIn(*data_, true, true);
      // A held child object released before it went in goes in without a handle.
      const auto at = std::find_if(tree->places.begin(), tree->places.end(),
                                   [handle](const auto& held) { return held.first == handle; });
      if (at != tree->places.end()) {
        tree->content.SetHandle(at->second, 0);
        tree->places.erase(at);
        return;
      }
    }
  }
  data_->CloseHandle(handle);
}

void CKesSA_Database::SettleAll() const {
  std::vector<std::shared_ptr<HeldTree>> trees;
  for (HeldShard& shard : held_) {
    std::lock_guard shardLock(shard.mutex);
    for (const auto& [handle, tree] : shard.trees)
      if (!tree->spent) trees.push_back(tree);
  }
  // Held nodes go in in the order they were added, as far as a thread's handles tell it.
  std::sort(trees.begin(), trees.end(),
            [](const auto& a, const auto& b) { return std::pair(a->node, a.get()) < std::pair(b->node, b.get()); });
  trees.erase(std::unique(trees.begin(), trees.end()), trees.end());
  for (const std::shared_ptr<HeldTree>& tree : trees) {
    std::lock_guard lock(tree->mutex);
    if (!tree->spent && data_) tree->PutIn(*data_, false);
  }
  // Only now: a held child object's handle, looked up meanwhile, is found in its tree until that is in.
  for (HeldShard& shard : held_) {
    std::lock_guard shardLock(shard.mutex);
    std::erase_if(shard.trees, [](const HeldShard::Entry& entry) { return entry.second->spent.load(); });
  }
}

namespace {

std::atomic<int>*& ThreadOutcome() {
  thread_local std::atomic<int>* outcome = nullptr;
  return outcome;
}

const std::atomic<LONG>*& ThreadCancelled() {
  thread_local const std::atomic<LONG>* cancelled = nullptr;
  return cancelled;
}

}  // namespace

void CKesSA_Database::SetWriterOutcome(std::atomic<int>* outcome, const std::atomic<LONG>* cancelled) {
  ThreadOutcome() = outcome;
  ThreadCancelled() = cancelled;
}

bool CKesSA_Database::ClaimWriterOutcome() {
  std::atomic<int>* outcome = ThreadOutcome();
  if (!outcome) return true;
  int open = WO_OPEN;
  // A node that ends after the cancel (on its abort signal, as a rule) is one the cancel records as aborted.
  const std::atomic<LONG>* cancelled = ThreadCancelled();
  if (cancelled && cancelled->load() != 0) return outcome->load(std::memory_order_acquire) == WO_CLAIMED;
  return outcome->compare_exchange_strong(open, WO_CLAIMED, std::memory_order_acq_rel) || open == WO_CLAIMED;
}

bool CKesSA_Database::GiveUpWriter(std::atomic<int>& outcome) {
  int open = WO_OPEN;
  return outcome.compare_exchange_strong(open, WO_GIVEN_UP, std::memory_order_acq_rel);
}

bool CKesSA_Database::WriterGivenUp() {
  const std::atomic<int>* outcome = ThreadOutcome();
  return outcome && outcome->load(std::memory_order_acquire) == WO_GIVEN_UP;
}

CKesSA_Database::WriterHold CKesSA_Database::Writing() const {
  if (closing_.load(std::memory_order_relaxed) || WriterGivenUp()) return {};
  static std::atomic<std::size_t> threads{0};
  thread_local const std::size_t mine = threads.fetch_add(1, std::memory_order_relaxed);
  WriterSlot& slot = writers_[mine % writers_.size()];
  // Counted in before closing_ is looked at, and the closer sets it before it looks at the counts
  // (both sequentially consistent): one of the two sees the other.
  slot.inside.fetch_add(1, std::memory_order_seq_cst);
  if (closing_.load(std::memory_order_seq_cst)) {
    slot.inside.fetch_sub(1, std::memory_order_release);
    return {};
  }
  return WriterHold(&slot);
}

void CKesSA_Database::KeepWritersOut() const {
  closing_.store(true, std::memory_order_seq_cst);
  for (const WriterSlot& slot : writers_)
    while (slot.inside.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void CKesSA_Database::CloseHandleLog(LONG handle) {
  const auto writing = Writing();
  if (writing && handle && log_) log_->CloseHandle(handle);
}

QString CKesSA_Database::_objType(int type) { return ScopeTypeText(type); }

SCOPE_TYPE CKesSA_Database::_objType(const QString& type) {
  const QString lower = type.toLower();
  if (lower == QLatin1StringView("user")) return ST_USERS;
  if (lower == QLatin1StringView("group")) return ST_GROUPS;
  return ST_COMPUTERS;
}

QString CKesSA_Database::normalize_StringToNodeName(const QString& text) {
  return KesDOG::normalize_StringToNodeName(W(text));
}

QString CKesSA_Database::ReduceBindString(const QString& bindString, QString* source, int withSource) {
  QString name, from;
  if (Uxnet::IsBindstring(bindString)) name = CKesRootObject::bindstring_getObjectName(bindString, &from);
  if (name.isEmpty()) {
    name = bindString;
    from.clear();
  }
  if (source) *source = from;
  if (withSource && !from.isEmpty()) name += QStringLiteral(" from ") + from;
  return name;
}

}  // namespace nsScopeActionData
