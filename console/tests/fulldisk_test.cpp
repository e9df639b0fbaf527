// The demo's inventory run by kesconsole, as its own process, on a network from make-network, with what
// the run writes held back: the central database's disk full (the program's files held to a size by
// RLIMIT_FSIZE), and values set on a managed computer that the database cannot carry as they are. What the
// run exists to write is stored whole or said: a node whose inventory was not stored is no node processed,
// and the exit code is not 0; a value is stored in a form the database carries, with its computer's others.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

struct Ran {
  int exit = -1;
  std::string out;
};

// The rows a statement gives, each row's columns joined by "|", the rows by "\n"; "error: ..." when it fails.
std::string SqlRows(const fs::path& database, const std::string& statement) {
  sqlite3* db = nullptr;
  std::string rows;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    rows = std::string("error: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  char* error = nullptr;
  const int rc = sqlite3_exec(
      db, statement.c_str(),
      [](void* out, int n, char** values, char**) {
        std::string& text = *static_cast<std::string*>(out);
        if (!text.empty()) text += '\n';
        for (int i = 0; i < n; ++i) text += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
        return 0;
      },
      &rows, &error);
  if (rc != SQLITE_OK) rows = std::string("error: ") + (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
  return rows;
}

class FullDiskRunTest : public kes::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    network_ = root_ / "network";
    const Ran made = Start(MAKE_NETWORK_PROGRAM, {"--computers", "10", "--admin-computer", "TESTHOST",
                                                      "--admin-user", "demoadmin", network_.c_str()});
    ASSERT_EQ(made.exit, 0) << made.out;
    const fs::path demo = network_ / "hosts/TESTHOST/drive_c/Demo";
    fs::create_directories(demo);
    definition_ = demo / "Demo Inventory.ksa";
    fs::copy_file(fs::path(KES_DEMO_DEFINITIONS) / "Demo Inventory.ksa", definition_);
  }

  // A program run to its end with the network's environment, its output and errors together; with a limit,
  // no file it writes grows past that many bytes (a write past them fails as on a full disk).
  Ran Start(const std::string& program, const QStringList& args, rlim_t fileLimit = RLIM_INFINITY) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTRAVA_ROOT"), QString::fromStdString(network_.string()));
    env.insert(QStringLiteral("KESTRAVA_COMPUTERNAME"), QStringLiteral("TESTHOST"));
    env.insert(QStringLiteral("KESTRAVA_USER"), QStringLiteral("KESDEMO\\demoadmin"));
    env.remove(QStringLiteral("KESTRAVA_PROGRAM_DIR"));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setChildProcessModifier([fileLimit] {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{fileLimit, fileLimit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    process.start(QString::fromStdString(program), args);
    Ran outcome;
    // A hang guard only: a run takes seconds, one whose writes all fail some more for their attempts.
    if (!process.waitForFinished(600000)) {
      process.kill();
      process.waitForFinished();
      outcome.out = "(did not end) ";
    } else if (process.exitStatus() == QProcess::NormalExit) {
      outcome.exit = process.exitCode();
    }
    outcome.out += process.readAll().toStdString();
    return outcome;
  }

  Ran Run(const QStringList& extra = {}, rlim_t fileLimit = RLIM_INFINITY) {
    return Start(KESCONSOLE_PROGRAM, QStringList{QStringLiteral("run"), QString::fromStdString(definition_.string())} + extra,
                 fileLimit);
  }

  fs::path Central() const {
    return network_ / "hosts/TESTHOST/drive_c/Documents and Settings/demoadmin/Application Data/Kestrava/KestravaV8_DB.db3";
  }
  // The computer's inventory types and their stamps, "type|stamp" by type.
  std::string Stamps(const std::string& computer) {
    return SqlRows(Central(), "SELECT InventoryType, LastUpdatedOn FROM InventoryUpdateTimestamps t JOIN NetworkObjects n "
                          "ON n.ID = t.MachineID WHERE n.DisplayName = '" + computer + "' ORDER BY InventoryType");
  }
  // Every stamp a day back: every inventory type is due again.
  void MakeDue() {
    ASSERT_EQ(SqlRows(Central(), "UPDATE InventoryUpdateTimestamps SET LastUpdatedOn = LastUpdatedOn - 86400"), "");
  }

  fs::path network_, definition_;
};

// The disk of the central database full: the run's inventory is not stored, and the run says so for each
// of its nodes, in the summary and the record, and fails; with room back the next run stores it.
TEST_F(FullDiskRunTest, ARunWhoseInventoryCouldNotBeStoredNamesItsNodesAndFails) {
  const QStringList two{QStringLiteral("--on"), QStringLiteral("ACC-WS01"), QStringLiteral("ACC-WS03")};
  const Ran first = Run(two);
  ASSERT_EQ(first.exit, 0) << first.out;
  ASSERT_GT(fs::file_size(Central()), 400u * 1024) << "the inventory's pages lie past the limit below";
  MakeDue();
  const std::string stamps01 = Stamps("ACC-WS01"), stamps03 = Stamps("ACC-WS03");
  ASSERT_FALSE(stamps01.empty());

  // Every other file the run writes (the record, the report and its scripts) stays below the limit.
  const Ran full = Run(two, 330 * 1024);
  EXPECT_EQ(full.exit, 1) << full.out;
  EXPECT_NE(full.out.find("Completed: 2 nodes, 0 processed, 2 partially processed, 0 failed:\n"), std::string::npos)
      << full.out;
  for (const char* node : {"ACC-WS01", "ACC-WS03"})
    EXPECT_NE(full.out.find(std::string("\n  ") + node + ": The "), std::string::npos) << node << "\n" << full.out;
  EXPECT_NE(full.out.find(" inventory could not be stored in the central database: "), std::string::npos) << full.out;
  EXPECT_EQ(Stamps("ACC-WS01"), stamps01);
  EXPECT_EQ(Stamps("ACC-WS03"), stamps03);
  EXPECT_EQ(SqlRows(Central(), "PRAGMA integrity_check"), "ok");
  // The record's execution report names them too.
  const Ran report = Start(KESCONSOLE_PROGRAM, {QStringLiteral("report"), QString::fromStdString(definition_.string()),
                                                    QStringLiteral("--format"), QStringLiteral("execution")});
  ASSERT_EQ(report.exit, 0) << report.out;
  std::ifstream in(report.out.substr(0, report.out.find('\n')), std::ios::binary);
  const std::string execution(std::istreambuf_iterator<char>(in), {});
  for (const char* node : {"ACC-WS01", "ACC-WS03"}) EXPECT_NE(execution.find(node), std::string::npos) << execution;
  EXPECT_NE(execution.find("could not be stored in the central database"), std::string::npos) << execution;

  const Ran again = Run(two);
  EXPECT_EQ(again.exit, 0) << again.out;
  EXPECT_NE(again.out.find("Completed: 2 nodes, 2 processed, 0 failed\n"), std::string::npos) << again.out;
  EXPECT_NE(Stamps("ACC-WS01"), stamps01);
  EXPECT_NE(Stamps("ACC-WS03"), stamps03);
}

// A program name holding half of a surrogate pair (a registry string holds any UTF-16 unit) is stored with
// U+FFFD in its place, and the computer's other programs with it, on every run.
TEST_F(FullDiskRunTest, AProgramNameHoldingHalfASurrogatePairIsStoredWithTheOthers) {
  const fs::path registry = network_ / "hosts/ACC-WS01/registry.db";
  // "7-Zip 9.20 " and U+DC00, ended by NUL, over the 7-Zip key's display name.
  ASSERT_EQ(SqlRows(registry, "UPDATE vals SET data = X'37002D005A0069007000200039002E0032003000200000DC0000' WHERE name = "
                          "CAST(X'44006900730070006C00610079004E0061006D006500' AS BLOB) AND key = (SELECT id FROM keys "
                          "WHERE name = CAST(X'37002D005A0069007000200039002E0032003000' AS BLOB)); SELECT changes()"),
            "1");
  const QStringList one{QStringLiteral("--on"), QStringLiteral("ACC-WS01")};
  const std::string programs =
      "SELECT count(*), sum(p.Name = '7-Zip 9.20 ' || char(65533)) FROM NetObjToProducts p JOIN NetworkObjects n ON "
      "n.ID = p.NetObjID WHERE n.DisplayName = 'ACC-WS01'";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const Ran outcome = Run(one);
    EXPECT_EQ(outcome.exit, 0) << outcome.out;
    EXPECT_EQ(outcome.out.find("Skipping this inventory update"), std::string::npos) << outcome.out;
    EXPECT_EQ(SqlRows(Central(), programs), "5|1");
    MakeDue();
  }
}

}  // namespace
