// Test support for the report generator: the checked-in run records copied into the network root, report
// requests, the files of an output folder, and a generator whose inner members the tests reach.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "scopeaction/reports/generator.h"
#include "scopeaction/reports/tests/report_fixture.h"

namespace kes::testing {

// The run records: A (3 computers with services, drives and local groups with members, a partial node, a
// failed node with nested errors, 3 runs), B (one user, 40 runs), C (one run, no report data).
struct RecordFixture {
  const char* folder;
  const char* name;
};
inline constexpr RecordFixture kRecordA{"A", "Fleet Audit"};
inline constexpr RecordFixture kRecordB{"B", "Password Age"};
inline constexpr RecordFixture kRecordC{"C", "Empty Run"};

class GeneratorTest : public ReportFolderTest {
 protected:
  // Copies the record into C:\Records\<folder> and returns that folder's Windows path.
  QString CopyRecord(const RecordFixture& record) {
    const std::filesystem::path to = Drive() / "Records" / record.folder;
    std::filesystem::create_directories(to);
    std::filesystem::copy(std::filesystem::path(KES_REPORT_RECORDS) / record.folder, to,
                          std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive);
    return QStringLiteral("C:\\Records\\") + QString::fromLatin1(record.folder);
  }

  static nsScopeActionReportGenerator::OSAReportParams Params(const RecordFixture& record, const QString& source,
                                                               const QString& out, int type = -1) {
    nsScopeActionReportGenerator::OSAReportParams params;
    if (type >= 0) params.SetInt32(nsScopeActionReportGenerator::OSAReportParams::kType, type);
    params.SetStringW(nsScopeActionReportGenerator::OSAReportParams::kRName, QString::fromLatin1(record.name).toStdU16String().c_str());
    params.SetStringW(nsScopeActionReportGenerator::OSAReportParams::kDataSrc, source.toStdU16String().c_str());
    params.SetStringW(nsScopeActionReportGenerator::OSAReportParams::kOutDir, out.toStdU16String().c_str());
    return params;
  }

  // The Linux path of a Windows path on this computer's drive C:.
  std::filesystem::path Local(const QString& windowsPath) const {
    QString rest = windowsPath.mid(3);
    rest.replace(u'\\', u'/');
    return Drive() / rest.toStdString();
  }

  // The names of the files in a folder (not its sub-folders).
  static std::set<std::string> Files(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    }
    return names;
  }
};

// A generator whose inner members a test may call.
class OpenGenerator : public nsScopeActionReportGenerator::CKesSA_ReportGenerator {
 public:
  using CKesSA_ReportGenerator::dataMakeTable;
  using CKesSA_ReportGenerator::feedbackSet;
  using CKesSA_ReportGenerator::feedbackSetSubtaskPercent;
  using CKesSA_ReportGenerator::feedbackSetTotalObjectCount;
  using CKesSA_ReportGenerator::feedbackStartSystem;
  using CKesSA_ReportGenerator::feedbackStopSystem;
  using CKesSA_ReportGenerator::generateTextReport;
  using CKesSA_ReportGenerator::getDataModelDescription;
  using CKesSA_ReportGenerator::GetSessionUniqueID;
  using CKesSA_ReportGenerator::m_RunStat;
  using CKesSA_ReportGenerator::m_Database;

  // Opens the record as GenerateReport does, with the abort flag given.
  retcode Open(const QString& source, const QString& name, LONG* abort = nullptr) {
    m_pAbortFlag = abort ? abort : &ownFlag_;
    const retcode rc = m_Database.initializeRead(source, name, nullptr);
    if (rc.IsSuccess()) ReadHeaderAndStatistics();
    return rc;
  }

 private:
  LONG ownFlag_ = 0;
};

}  // namespace kes::testing
