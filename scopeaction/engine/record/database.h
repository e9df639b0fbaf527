// nsScopeActionData::CKesSA_Database: the run record of a scope action, two XML documents in its output
// folder: the log ("<name>_log.xml": header, run statistics, good nodes, error nodes with their entries)
// and the data document ("<name>.xml": header, metadata of the stored classes, stored objects and
// values). It is written during a run, merged with the previous run's documents on a re-run, and read
// back by the reports, the history and the re-run.
//
// Threads: the run thread opens, completes and destroys a store. While it writes, node threads call the
// writers at once: they insert through KesDOG, which takes its own lock, and only metadata_AddProperty
// takes the store's metadata lock. A data node's values and child objects are held by the store, under
// small locks of its own, and go into the document in one step, in call order: when the node's handle is
// released here, before a metadata class is looked up under it, when the data document is handed out,
// and on completion. A new top-level node is held with them and takes its place among the data then;
// nodes still held when the document is handed out go in in the order each thread added them. A held
// node's or child object's handle is reserved in the document and answers there from then.
// Reading is for one thread at a time; another thread may set the feedback's abort signal or flag.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <QHash>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include "core/dataobject.h"
#include "core/retcode.h"
#include "outside/kesdog/kesdog.h"
#include "scopeaction/engine/record/reportobjects.h"
#include "scopeaction/engine/record/runrecords.h"

class SAO_MEMBER;

namespace nsScopeActionData {

class CKesSA_Database {
 public:
  using REPORT_HEADER = REPORT_HEADER_RECORD;

  CKesSA_Database();
  // Closes whatever is open, ignoring the answers; a writing store destroyed without complete() leaves
  // its backups behind and merges nothing.
  ~CKesSA_Database();
  CKesSA_Database(const CKesSA_Database&) = delete;
  CKesSA_Database& operator=(const CKesSA_Database&) = delete;

  // --- writing ----------------------------------------------------------------------------------

  // Makes the folder, backs up the previous run's documents, opens both documents and writes their
  // sections and header, then carries the previous log's statistics over. A Win32-kind result on
  // failure; a store whose opening failed writes nothing and answers that failure from complete().
  retcode initializeWrite(const QString& outputFolder, const QString& name, const QString& description,
                          const QString& creatorOwner, SCOPE_TYPE scopeType, KSAS_DATAMODE mode, BOOL hasConditions,
                          BOOL variableScope);
  void write_Header(const REPORT_HEADER& header);

  void log_RegisterGoodNode(const DATA_SCOPE_OBJECT& node);
  // With `reduced`, the name and source it keeps for the bind string, else made there for later calls.
  void log_RegisterGoodNode(SCOPE_TYPE type, const QString& bindString, BOOL partial,
                            REDUCED_BINDSTRING* reduced = nullptr);
  void log_RegisterGoodNodes(const DATA_SCOPE_OBJECTS& nodes);
  // The new error node's handle (0 when nothing was written); the caller releases it.
  LONG log_AddErrorNode(SCOPE_TYPE type, const QString& bindString, LONG parent);
  // Nodes of the run that ended well but whose output was not all written after they ended (the inventory
  // they queued): each good node of such a bind string becomes partly processed, and the reason goes
  // under an error node of its own, marked partial as well.
  struct UnwrittenNode {
    SCOPE_TYPE type;
    QString bindString;
    QString reason;
  };
  void log_RegisterUnwritten(const std::vector<UnwrittenNode>& nodes);
  // A node that failed without a word of its own in the record (its object gave up on an exception): the
  // reason goes under the error node of its bind string, else one made for it, so that the node is counted
  // and run again, once.
  void log_RegisterNodeFailure(SCOPE_TYPE type, const QString& bindString, const QString& reason);
  void log_RegisterError(LONG errorNode, EDO_ACTION_TYPE type, const char16_t* property, const char16_t* error);
  LONG data_AddNode(const QString& elementName, const QString& bindString, LONG parent,
                    REDUCED_BINDSTRING* reduced = nullptr);
  void data_RegisterProperty(LONG dataNode, const SAO_MEMBER& member);
  // The first child of that name under the parent (Metadata for 0), else a new one.
  LONG metadata_AddNode(const QString& elementName, LONG parent);
  // Appends a "Property" element on every call; one per member is the callers' duty.
  void metadata_AddProperty(LONG classNode, const SAO_MEMBER& member);

  // A run of some nodes of the recorded scope, before complete(): its merge keeps every earlier result of
  // the nodes it did not run (their objects, good and error nodes alike) and the last statistics count
  // them too, so that the record stays the whole scope's.
  void set_MergeOfSomeNodes(bool some) { someNodes_ = some; }

  // A node thread's outcome is recorded once: by the thread, once it claims it, or by the run, once it gives
  // the node up first (and records it as aborted); whatever the other does after that records nothing.
  enum WriterOutcome : int { WO_OPEN, WO_CLAIMED, WO_GIVEN_UP };
  // The calling thread's writes are refused from when *outcome is given up (null: never). Holds for the
  // thread until set again. Once *cancelled is set, the thread can no longer claim: the run's cancel gives
  // up every node that had not claimed before it.
  static void SetWriterOutcome(std::atomic<int>* outcome, const std::atomic<LONG>* cancelled = nullptr);
  // Claims the calling thread's outcome: false when the run gave it up or was cancelled first; true for a
  // thread without one.
  static bool ClaimWriterOutcome();
  // The run's side: whether it gave the node up before its thread claimed the outcome.
  static bool GiveUpWriter(std::atomic<int>& outcome);

  // Merges the previous run in the re-run modes, deletes the backups, closes both documents. The first
  // failure of the writing set-up, else the merge's, else a write's (the previous database then stays in
  // place), else the data document's closing answer, else the log's.
  retcode complete();

  static void ResetAllData(const QString& outputFolder, const QString& name);
  static bool IsDataAvailable(const QString& outputFolder, const QString& name);
  // The top-level stored objects' XML texts, each followed by "\r\n", written to the file.
  retcode export_ReportAsXML(const QString& path, int format);

  void CloseHandleReport(LONG handle);
  void CloseHandleReport(const DATA_SCOPE_OBJECTS& list);
  void CloseHandleLog(LONG handle);

  // For the scope objects, which write error entries and release their handles themselves. Null while
  // the document is not open.
  KesDOG* GetLogDocument() const { return log_.get(); }
  // Puts the held values into the document first.
  KesDOG* GetDataDocument() const;
  LONG GetMetadataSection() const { return hMetadata_; }

  static QString _objType(int type);
  // "user" gives 0, "group" 2, any other text 1 (case ignored).
  static SCOPE_TYPE _objType(const QString& type);
  static QString normalize_StringToNodeName(const QString& text);
  // The name a bind string gives a node: its leaf when it is a bind string with one, else the whole text;
  // the source goes to *source; withSource appends " from <source>" when there is one.
  static QString ReduceBindString(const QString& bindString, QString* source, int withSource);

  // --- reading ----------------------------------------------------------------------------------

  retcode initializeRead(const QString& outputFolder, const QString& name, const EDO_FEEDBACK* feedback);
  retcode initializeReadLog(const QString& outputFolder, const QString& name, const EDO_FEEDBACK* feedback);
  retcode initializeReadReport(const QString& outputFolder, const QString& name, const EDO_FEEDBACK* feedback);
  bool _hasHistoricalData(LONG handle, int depth);
  retcode _initializeReadLog(const QString& path, const QString& name);
  retcode _initializeReadReport(const QString& path, const QString& name);

  int read_GoodNodes(DATA_SCOPE_OBJECTS& list, GNODE_QRY_TYPE filter);
  bool read_ErrorNodes(DATA_SCOPE_OBJECTS& list, BOOL keepHandles);
  bool read_ErrorNodesBindString(QStringList& list);
  DWORD read_GetFailedNodesCount();
  bool read_HasError();
  bool read_Errors(EDO_NODE_ERRORS& list, LONG errorNode);
  bool read_ScopeObjects(DATA_SCOPE_OBJECTS& list, LONG parent);
  bool read_ScopeObjectChilds(const char16_t* elementName, const DATA_SCOPE_OBJECT& object, DATA_SCOPE_OBJECTS& list,
                              BOOL append, const LONG* abort);
  bool read_ScopeObjectsChilds(const char16_t* elementName, const DATA_SCOPE_OBJECTS& objects,
                               DATA_SCOPE_OBJECTS& list, const LONG* abort);
  bool read_ScopeObjectHasChilds(const DATA_SCOPE_OBJECT& object, const char16_t* elementName);
  bool read_HasReportData();
  // The top-level objects of the data with a value answered from history (stored inventory, a computer
  // that could not be read live), without handles.
  bool read_HistoricalObjects(DATA_SCOPE_OBJECTS& list);
  void read_ObjectProperties(const DATA_SCOPE_OBJECT& object, OReportObjPropertyList props,
                             OReportObjPropertyList out, const LONG* abort);
  // The values of one property of the object, by the property's element name, in the data's order.
  void read_PropertyValues(const DATA_SCOPE_OBJECT& object, const QString& elementName, DATA_PROPERTIES& values);
  void read_ObjectsProperties(const DATA_SCOPE_OBJECTS& objects, OReportObjPropertyList props,
                              OReportObjPropertyList out, const LONG* abort);
  void read_ObjectInfo(const DATA_SCOPE_OBJECT& object, OReportObjInfo info, DATA_SCOPE_OBJECTS* children,
                       QStringList& childTypes, const LONG* abort);
  QString read_ObjectInfoAsString(const DATA_SCOPE_OBJECT& object, int flag);
  void read_Header(REPORT_HEADER& header);
  KSAS_DATAMODE read_headerExecMode();
  BOOL read_headerIsVariableScope();
  SCOPE_TYPE read_headerScopeObjectType();
  bool read_headerIsMergeMode(int mode);

  HMETADATAOBJ metadata_GetRootObject();
  void metadata_GetObjectInfo(const HMETADATAOBJ& object, QString& name, BOOL& hasChildren);
  void metadata_GetObjectInfo(const HMETADATAOBJ& object, QString& name, BOOL& hasChildren,
                              OReportObjPropertyList props);
  CoreObjects::ODataObjectList metadata_GetChildObjects(const HMETADATAOBJ& object);
  OReportObjPropertyList metadata_GetProperties(const HMETADATAOBJ& object);
  bool metadata_GetFindObject(const QString& type, QString& name, BOOL& hasChildren, OReportObjPropertyList props,
                              HMETADATAOBJ start);

  static bool _getScopeObjectInfo(KesDOG* document, LONG handle, DATA_SCOPE_OBJECT& record);
  static QString _getErrorSourceString(const EDO_NODE_ERROR& entry);
  static QString _xmlToTextHelper(const QString& elementName, const KesDOGAttributes& attributes, void* user);
  static void SortObjectsByName(DATA_SCOPE_OBJECTS& list);
  static QString normalize_NodeNameToString(const QString& text, int capitalise);
  static bool SA_IsRootObject(const QString& type);

  // --- run statistics ---------------------------------------------------------------------------

  void get_RunStatistics(SA_EXEC_RUNSTATS& list);
  bool get_RunStatisticsLast(SA_EXEC_RUNSTAT& record);
  void set_RunStatistics(const SA_EXEC_RUNSTATS& list);
  // Derives the grand and processed counts by the record's mode (the record keeps them) and appends it.
  void add_RunStatistics(SA_EXEC_RUNSTAT& record);
  void replace_LastRunStatistics(const SA_EXEC_RUNSTAT& record);
  // Marks the last run's entry of a completed log as cancelled (E_ABORT), the rest of the log as it was:
  // for a cancel that comes after the record was kept, while the report is written.
  static retcode MarkLastRunCancelled(const QString& outputFolder, const QString& name);
  void import_Statistics(const QString& logPath);
  void reset_Statistics();

  // The paths the documents of a run have: "<folder>\<file-safe name>_log.xml" and "<folder>\<...>.xml".
  static QString LogPath(const QString& outputFolder, const QString& name);
  static QString DataPath(const QString& outputFolder, const QString& name);

 private:
  bool Writable() const { return !readMode_ && writeOpen_; }

  // Taken for every value a node thread writes and seldom wanted by another thread: a flag, cheaper to
  // take and give back than a mutex when nobody waits. A waiter gives its time slice away.
  class FlagLock {
   public:
    void lock() {
      while (taken_.exchange(true, std::memory_order_acquire))
        while (taken_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    void unlock() { taken_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> taken_{false};
  };

  // What the store holds for one node: its values and child objects not yet in, in call order, the
  // child objects with their own, and a new top-level node's own element. Once put in, the tree is spent
  // and answers for none of its handles.
  struct HeldTree {
    FlagLock mutex;
    LONG node = 0;
    LONG within = 0;  // the part of the data document the node lies in, as the document is told
    // The node's own element in content, for a top-level node held whole; kTop for a node in the
    // document already.
    KesDOGElements::Index own = KesDOGElements::kTop;
    std::atomic<bool> spent{false};
    KesDOGElements content;
    // The held child objects that are still open: handle, and index in content.
    std::vector<std::pair<LONG, KesDOGElements::Index>> places;

    // Puts the content in, under node or, with the node's own element, under within (the node's handle
    // is released too, when asked); the caller holds mutex.
    void PutIn(KesDOG& document, bool release, bool keepBuffers = false);
    // Where an element goes under the handle; false for a handle not held here. The caller holds mutex.
    bool Place(LONG handle, KesDOGElements::Index* under) const;
  };
  // The trees of the held handles (a node's own, or the one a held child object sits in) by handle in
  // shards, so that node threads, each on its own node, keep off one another's lock.
  // A shard holds a few handles at a time (a thread's open node and its open child objects), so they are
  // kept in a list that needs no memory of its own per handle; trees put in are swept out as it grows.
  struct alignas(64) HeldShard {
    using Entry = std::pair<LONG, std::shared_ptr<HeldTree>>;
    FlagLock mutex;
    std::vector<Entry> trees;
    std::size_t sweepAt = 16;

    Entry* Find(LONG handle);
    void Put(LONG handle, std::shared_ptr<HeldTree> tree);
    void Erase(Entry* entry);
  };
  HeldShard& ShardOf(LONG handle) const;
  // The tree a thread held an element in last, with its store: the node's values and its child objects
  // with theirs go there without a look in the shards. A tree of a store gone is spent, like every tree
  // once its store has put in what it holds.
  struct LastTree {
    const CKesSA_Database* store = nullptr;
    std::shared_ptr<HeldTree> tree;
  };
  static LastTree& Last();
  // The live tree of a handle; with create, a new one for a node in the document that has none (null
  // for a handle that is not open). A spent tree is dropped on the way.
  std::shared_ptr<HeldTree> HeldTreeOf(LONG handle, bool create);
  // A tree for the node, in buffers the data document kept; within as HeldTree's.
  std::shared_ptr<HeldTree> NewHeldTree(LONG node, LONG within);
  // Holds an element under a node in the document or under a held child object: build adds it to the
  // tree's content under the index given and answers its index (kTop: nothing added). With reserve, the
  // element gets a reserved handle that is held with it (0 when none is given or the node is not open).
  template <typename Build>
  LONG Hold(LONG node, bool reserve, Build build);
  // Holds an element as Hold does, when the thread's last tree holds the node and is still live:
  // whether it did. Needs no hold on the documents.
  template <typename Build>
  bool HoldInLast(LONG node, Build build);
  // Puts in whatever is held for the node, or holds it, so that the node and its content are in.
  void Settle(LONG node);
  void Release(LONG handle);
  void SettleAll() const;
  // A handle of the log's, closed once nobody holds it. The log outlives it: every holder is in the map, which
  // is emptied before the log goes, or a writer inside, whom the log's closing waits for.
  struct KeptHandle {
    KeptHandle(KesDOG* document, LONG kept) : log(document), handle(kept) {}
    KeptHandle(const KeptHandle&) = delete;
    KeptHandle& operator=(const KeptHandle&) = delete;
    ~KeptHandle() { log->CloseHandle(handle); }
    KesDOG* const log;
    const LONG handle;
  };
  // The kept handle of the last top-level error node of the bind string; null when there is none.
  std::shared_ptr<const KeptHandle> ErrorNodeOf(const QString& bindString);
  // Lets go of the kept handles, before the log is closed or another takes its place.
  void ForgetErrorNodes();
  bool feedbackIsAborted() const;
  void feedbackSetStatus(DWORD status, const QString& text) const;
  void ClearHeader();
  void CloseDocuments();
  // After a run that could not write all it had: the previous run's copies back in place of its files.
  void KeepPriorDatabase();

  // The merge's failure: the record it leaves lacks what the earlier run had found.
  retcode _processOldData();
  retcode _mergeData();
  retcode _mergeDataReport();
  retcode _mergeDataLog();
  // The merge steps answer their first failure (ERROR_SUCCESS when there is none) and go on with the rest.
  DWORD _mergeUpdateGoodOnceBadNodes(const DATA_SCOPE_OBJECTS& carried);
  // The nodes of the earlier log this run did not run, carried whole: good nodes and error nodes,
  // counted among the scope's processed nodes.
  DWORD _mergeNodesNotRun(CKesSA_Database& earlier, const QSet<QPair<QString, QString>>& ran, SA_EXEC_RUNSTAT& last);
  DWORD _mergeMetadata(CKesSA_Database& earlier, HMETADATAOBJ o, HMETADATAOBJ n, int depth = 0);
  LONG _InsertObjectCopy(CKesSA_Database& earlier, const DATA_SCOPE_OBJECT& record);
  void _getPreviousHeader(REPORT_HEADER& header);

  void _readRunStatistics(LONG runStat, SA_EXEC_RUNSTAT& record);
  void _writeRunStatistics(LONG runStat, const SA_EXEC_RUNSTAT& record);

  void _getErrorObjectInfo(LONG handle, EDO_NODE_ERROR& entry);
  // depth: the nested objects above node, counted as the log nests them, never from their names.
  bool _read_NodeErrors(EDO_NODE_ERRORS& list, LONG node, const DATA_SCOPE_OBJECT* owner, const QString* path,
                        int depth = 0);
  void _getScopeObjectProperty(LONG handle, const QString& elementName, DATA_PROPERTIES& list);
  void _getScopeObjectProperties(LONG handle, DATA_PROPERTIES& list);
  bool MetadataFind(const QString& type, QString& name, BOOL& hasChildren, OReportObjPropertyList props, LONG start,
                    int depth);

  // Node threads left running after their node was given up still write while the run thread
  // completes the store: each writer counts itself in while it works, so the documents are closed and
  // freed only with no writer inside, and a later writer finds them closed and writes nothing. While
  // closing_ is set no writer comes in, so busy writers cannot keep the completion waiting. The counts
  // sit in slots of their own, shared by few threads, since every call of every node thread passes here.
  struct alignas(64) WriterSlot {
    std::atomic<std::uint32_t> inside{0};
  };
  class WriterHold {
   public:
    WriterHold() = default;
    explicit WriterHold(WriterSlot* slot) : slot_(slot) {}
    WriterHold(const WriterHold&) = delete;
    WriterHold& operator=(const WriterHold&) = delete;
    ~WriterHold() {
      if (slot_) slot_->inside.fetch_sub(1, std::memory_order_release);
    }
    explicit operator bool() const { return slot_ != nullptr; }

   private:
    WriterSlot* slot_ = nullptr;
  };
  // A writer's hold on the documents; holds nothing once the store is closing, or for a writer given up.
  WriterHold Writing() const;
  static bool WriterGivenUp();
  // Keeps writers out, once those inside are done, until LetWritersIn. For the run thread alone.
  void KeepWritersOut() const;
  void LetWritersIn() const { closing_.store(false, std::memory_order_seq_cst); }
  mutable std::array<WriterSlot, 16> writers_;
  mutable std::atomic<bool> closing_{false};
  EDO_FEEDBACK feedback_;
  QString name_;
  QString logPath_, dataPath_;
  REPORT_HEADER header_;
  BOOL hasConditions_ = 0;
  bool someNodes_ = false;
  CoreObjects::ULock metadataLock_;
  std::unique_ptr<KesDOG> log_, data_;
  BOOL readMode_ = 1;
  bool writeOpen_ = false;     // both documents are open for writing
  retcode writeFailure_;       // what went wrong in initializeWrite
  bool logBackup_ = false, dataBackup_ = false;
  LONG hHeaderLog_ = 0, hStatistics_ = 0, hGoodNodes_ = 0, hErrorNodes_ = 0;
  // The log's top-level error nodes, by bind string: a handle of the last one added of each. A failure note
  // that looked one up holds it on while a later node of the bind string takes its place here.
  std::mutex errorNodesLock_;
  QHash<QString, std::shared_ptr<const KeptHandle>> errorNodeOf_;
  LONG hHeaderData_ = 0, hMetadata_ = 0, hData_ = 0;
  std::map<QString, CoreObjects::ODataObject> metadataCache_;
  mutable std::array<HeldShard, 64> held_;
};

}  // namespace nsScopeActionData
