// Arbitrary bytes as a run record's log and data document: both openings and every reader run over
// them, and for odd first bytes a merge re-run takes them as the previous run's documents.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "scopeaction/engine/record/database.h"

namespace {

using namespace nsScopeActionData;

// A network root of its own, removed when the process ends.
struct ScratchRoot {
  ScratchRoot() {
    char pattern[] = "/tmp/kes-fuzz-runrecord-XXXXXX";
    if (!::mkdtemp(pattern)) __builtin_trap();
    root = pattern;
    ::setenv("KESTRAVA_ROOT", pattern, 1);
    ::setenv("KESTRAVA_COMPUTERNAME", "FUZZHOST", 1);
    folder = root / "hosts" / "FUZZHOST" / "drive_c" / "Run";
    std::filesystem::create_directories(folder);
  }
  ~ScratchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root, folder;
};

const std::filesystem::path& Folder() {
  static const ScratchRoot scratch;
  return scratch.folder;
}

void Write(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void ReadObjects(CKesSA_Database& db, const DATA_SCOPE_OBJECTS& objects, int depth, int& budget) {
  for (const DATA_SCOPE_OBJECT& object : objects) {
    if (--budget < 0) return;
    OReportObjInfo info;
    DATA_SCOPE_OBJECTS children;
    QStringList types;
    db.read_ObjectInfo(object, info, depth % 2 ? &children : nullptr, types, nullptr);
    db.read_ObjectInfoAsString(object, depth % 2);
    QString name;
    BOOL hasChildren = 0;
    OReportObjPropertyList props;
    db.metadata_GetFindObject(object.sType, name, hasChildren, props, HMETADATAOBJ(0));
    OReportObjPropertyList values;
    db.read_ObjectsProperties(children, props, values, nullptr);
    if (depth < 4) {
      DATA_SCOPE_OBJECTS nested;
      db.read_ScopeObjects(nested, object.hObject);
      ReadObjects(db, nested, depth + 1, budget);
      db.CloseHandleReport(nested);
    }
    db.CloseHandleReport(children);
  }
}

void ReadEverything(CKesSA_Database& db) {
  CKesSA_Database::REPORT_HEADER header;
  db.read_Header(header);
  db.read_headerIsMergeMode(-1);
  DATA_SCOPE_OBJECTS nodes;
  for (GNODE_QRY_TYPE filter : {GNQ_ALL, GNQ_NOT_PARTIAL, GNQ_PARTIAL}) db.read_GoodNodes(nodes, filter);
  QStringList binds;
  db.read_ErrorNodesBindString(binds);
  db.read_GetFailedNodesCount();
  db.read_HasError();
  EDO_NODE_ERRORS errors;
  db.read_Errors(errors, 0);
  for (const EDO_NODE_ERROR& error : errors) CKesSA_Database::_getErrorSourceString(error);
  db.read_ErrorNodes(nodes, 1);
  for (const DATA_SCOPE_OBJECT& node : nodes) {
    db.read_Errors(errors, node.hObject);
    db.CloseHandleLog(node.hObject);
  }
  SA_EXEC_RUNSTATS history;
  db.get_RunStatistics(history);
  for (const SA_EXEC_RUNSTAT& stat : history) {
    stat.GetExecutionModeName();
    stat.Cancelled();
  }

  db.read_HasReportData();
  const HMETADATAOBJ root = db.metadata_GetRootObject();
  QString name;
  BOOL hasChildren = 0;
  OReportObjPropertyList props;
  db.metadata_GetObjectInfo(root, name, hasChildren, props);
  OReportObjPropertyList::GetCategories(props);
  const CoreObjects::ODataObjectList classes = db.metadata_GetChildObjects(root);
  for (int position = classes.GetHeadPosition(); position;) db.metadata_GetProperties(HMETADATAOBJ(classes.GetNext(position)));
  DATA_SCOPE_OBJECTS objects;
  db.read_ScopeObjects(objects, 0);
  int budget = 200;
  ReadObjects(db, objects, 0, budget);
  db.CloseHandleReport(objects);
  db.export_ReportAsXML(QStringLiteral("C:\\Run\\export.txt"), 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path& folder = Folder();
  Write(folder / "f_log.xml", data, size);
  Write(folder / "f.xml", data, size);
  {
    CKesSA_Database db;
    db.initializeReadReport(QStringLiteral("C:\\Run"), QStringLiteral("f"), nullptr);
    db.initializeReadLog(QStringLiteral("C:\\Run"), QStringLiteral("f"), nullptr);
    ReadEverything(db);
    db.complete();
  }
  if (size > 0 && (data[0] & 1)) {
    CKesSA_Database db;
    db.initializeWrite(QStringLiteral("C:\\Run"), QStringLiteral("f"), {}, {}, ST_COMPUTERS,
                       (data[0] & 2) ? KSAS_RERUN_FAILED : KSAS_RERUN_MERGE, data[0] & 4, data[0] & 8);
    db.log_RegisterGoodNode(ST_COMPUTERS, QStringLiteral("PC1"), 0);
    db.log_AddErrorNode(ST_COMPUTERS, QStringLiteral("PC2"), 0);
    db.CloseHandleReport(db.data_AddNode(QStringLiteral("Computer"), QStringLiteral("PC1"), 0));
    SA_EXEC_RUNSTAT stat;
    stat.execMode = KSAS_RERUN_MERGE;
    db.add_RunStatistics(stat);
    db.complete();
  }
  return 0;
}
