// The demo's inventory run by kesconsole, as its own process, on a network from make-network, with what
// the run writes held back: the central database's disk full (the program's files held to a size by
// RLIMIT_FSIZE), the folder of the record or of the definition full (a small tmpfs of its own), and values
// set on a managed computer that the database cannot carry as they are. What the run exists to write is
// stored whole or said: a node whose inventory was not stored is no node processed, and the exit code is
// not 0; a value is stored in a form the database carries, with its computer's others.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "console/tests/demo_run.h"
#include "database/boundinsert.h"
#include "platform/testing/temp_root.h"
#include "platform/tests/sanitized.h"

namespace {

namespace fs = std::filesystem;

using Ran = kes::testing::DemoOutcome;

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
    QStringList make{"--computers", "10", "--admin-computer", "TESTHOST", "--admin-user", "demoadmin"};
    // A sanitizer slows a node past the demo's hang limit, which would abort the nodes these tests read.
    if (kes::testing::kSanitized) make << "--description" << QString::fromStdString(PatientDescription().string());
    const Ran made = Start(MAKE_NETWORK_PROGRAM, make << QString::fromStdString(network_.string()));
    ASSERT_EQ(made.exit, 0) << made.out;
    const fs::path demo = network_ / "hosts/TESTHOST/drive_c/Demo";
    fs::create_directories(demo);
    definition_ = demo / "Demo Inventory.ksa";
    fs::copy_file(fs::path(KES_DEMO_DEFINITIONS) / "Demo Inventory.ksa", definition_);
  }

  // The demo's description with the longest hang limit it takes.
  fs::path PatientDescription() const {
    QFile in(QStringLiteral(KES_DEMO_DESCRIPTION));
    EXPECT_TRUE(in.open(QIODevice::ReadOnly));
    QJsonObject description = QJsonDocument::fromJson(in.readAll()).object();
    description[QStringLiteral("hangLimitSeconds")] = 3600;
    const fs::path file = root_ / "description.json";
    QFile out(QString::fromStdString(file.string()));
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    EXPECT_GT(out.write(QJsonDocument(description).toJson()), 0);
    return file;
  }

  // A run takes seconds; one whose writes all fail some more for their attempts.
  Ran Start(const std::string& program, const QStringList& args, rlim_t fileLimit = RLIM_INFINITY) {
    return kes::testing::RunOnDemoNetwork(network_, program, args, {600000, QString(), fileLimit});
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


// The disk full at each step of a run (the inventory, the report, this computer's stores; the record and
// the history, which no file-size limit reaches before these, in the test after): the database stays
// whole, each computer keeps the rows of one whole round under that round's stamps, every failure is named
// with an exit code not 0, and the next run with room back ends as an undisturbed one.
TEST_F(FullDiskRunTest, ADiskFullAtEveryStepOfARunIsNamedAndTheNextRunWithRoomEndsAsUsual) {
  const QStringList two{QStringLiteral("--on"), QStringLiteral("ACC-WS01"), QStringLiteral("ACC-WS03")};
  const auto rows = [&](const std::string& computer) {
    const std::string node = "(SELECT ID FROM NetworkObjects WHERE DisplayName = '" + computer + "')";
    return SqlRows(Central(), "SELECT (SELECT count(*) FROM NetObjToProducts WHERE NetObjID = " + node +
                                  ") || '|' || (SELECT count(*) FROM NetObjToCPU WHERE NetObjID = " + node +
                                  ") || '|' || (SELECT count(*) FROM NetObjToSysInfo WHERE NetObjID = " + node +
                                  ") || '|' || (SELECT count(*) FROM SystemDrives WHERE SystemID = " + node +
                                  ") || '|' || (SELECT count(*) FROM NetObjToMemInfo WHERE NetObjID = " + node + ")");
  };
  const Ran first = Run(two);
  ASSERT_EQ(first.exit, 0) << first.out;
  const std::string undisturbed = first.out.substr(first.out.find("Completed: "));
  const std::string rows01 = rows("ACC-WS01"), rows03 = rows("ACC-WS03");

  // Each limit holds back the writes past it of every file: the central database (of over 400 KiB, whose
  // pages the inventory writes), the report's scripts (of up to 324 KiB), and this computer's own stores,
  // which the program opens first (their journals pass 24 KiB before the record's files, of some 15 KiB,
  // or the definition that keeps the history are written). A write the database cannot make leaves it a
  // journal it cannot roll back either while the limit holds: every later statement fails.
  const struct {
    const char* step;
    rlim_t limit;
    std::vector<std::string> said;
  } cases[] = {
      {"inventory", 330 * 1024, {"partially processed", "could not be stored in the central database"}},
      {"report", 200 * 1024, {"could not be stored in the central database", "the HTML report was not written"}},
      {"this computer's stores", 12 * 1024, {"kesconsole: the stores of computer TESTHOST", "cannot be opened"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    MakeDue();
    const std::string stamps01 = Stamps("ACC-WS01"), stamps03 = Stamps("ACC-WS03");
    const Ran full = Run(two, c.limit);
    EXPECT_NE(full.exit, 0) << full.out;
    for (const std::string& words : c.said) EXPECT_NE(full.out.find(words), std::string::npos) << words << "\n" << full.out;
    EXPECT_EQ(SqlRows(Central(), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(rows("ACC-WS01"), rows01);
    EXPECT_EQ(rows("ACC-WS03"), rows03);
    // A computer whose stamps did not move is named, in the summary when the run's record was kept, else
    // in the lines of what was skipped; one whose stamps moved was stored whole.
    for (const auto& [computer, stamps] : {std::pair{"ACC-WS01", stamps01}, std::pair{"ACC-WS03", stamps03}}) {
      const bool inSummary = full.out.find(std::string("\n  ") + computer + ": The ") != std::string::npos;
      const bool skipped = std::regex_search(
          full.out, std::regex(std::string("CN=") + computer + ",[^ ]* in attempt 3\\. Skipping this inventory update"));
      const bool ran = full.out.find("Running \"Demo Inventory\"") != std::string::npos;
      EXPECT_EQ(ran && Stamps(computer) == stamps, inSummary || skipped) << computer << "\n" << full.out;
      if (full.out.find("Completed: ") != std::string::npos) {
        EXPECT_EQ(inSummary, skipped) << computer;
      }
    }

    MakeDue();
    const Ran again = Run(two);
    EXPECT_EQ(again.exit, 0) << again.out;
    EXPECT_EQ(again.out.substr(again.out.find("Completed: ")), undisturbed);
    EXPECT_EQ(rows("ACC-WS01"), rows01);
    EXPECT_EQ(rows("ACC-WS03"), rows03);
    EXPECT_EQ(SqlRows(Central(), "PRAGMA integrity_check"), "ok");
  }
}

// A folder of the network on a disk of its own (a tmpfs, where this process may mount one), holding what it
// held and then filled: a file written there fails as on a full disk until the room is given back.
class FullFolder {
 public:
  FullFolder(const fs::path& folder, const fs::path& aside) : folder_(folder) {
    fs::create_directories(folder_);
    fs::copy(folder_, aside, fs::copy_options::recursive);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=8m") != 0) return;
    mounted_ = true;
    fs::copy(aside, folder_, fs::copy_options::recursive);
    Fill();
  }
  ~FullFolder() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  FullFolder(const FullFolder&) = delete;
  FullFolder& operator=(const FullFolder&) = delete;

  bool mounted() const { return mounted_; }
  // Takes what room is left, as after a file there was cut.
  void Fill() {
    const int fd = ::open((folder_ / kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const std::string block(64 * 1024, 'f');
    // Down to single bytes, so that not even the rest of a page is left.
    for (std::size_t size = block.size(); fd >= 0 && size > 0; size /= 2)
      while (::write(fd, block.data(), size) > 0) {
      }
    if (fd >= 0) ::close(fd);
  }
  void RoomBack() { fs::remove(folder_ / kFiller); }
  // Every file of the folder but the filler, with its content.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
      if (!entry.is_regular_file() || entry.path().filename() == kFiller) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      files[fs::relative(entry.path(), folder_).string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
  }

 private:
  static constexpr const char* kFiller = ".filler";
  fs::path folder_;
  bool mounted_ = false;
};

// The disk full where the run's record ("<name>_log.xml", "<name>.xml") or the definition keeping its
// history is written: the run names it and fails, the file there stays whole as it was and nothing
// half-written is left beside it; with room back the next run ends as an undisturbed one and writes it.
TEST_F(FullDiskRunTest, ARecordOrHistoryTheDiskCannotHoldIsNamedAndTheOldFileKeptWhole) {
  // The definition in a folder of its own, apart from the record's.
  const fs::path definitions = definition_.parent_path().parent_path() / "Definitions";
  fs::create_directories(definitions);
  fs::rename(definition_, definitions / definition_.filename());
  definition_ = definitions / definition_.filename();
  const QStringList two{QStringLiteral("--on"), QStringLiteral("ACC-WS01"), QStringLiteral("ACC-WS03")};
  const Ran first = Run(two);
  ASSERT_EQ(first.exit, 0) << first.out;
  const std::string undisturbed = first.out.substr(first.out.find("Completed: "));

  const struct {
    const char* step;
    fs::path folder;
    std::string file;
    std::vector<std::string> said;
  } cases[] = {
      {"record", definition_.parent_path().parent_path() / "Demo/Reports", "Demo Inventory/Demo Inventory_log.xml",
       {"Failed to save the scope action database files in: C:\\Demo\\Reports", "Failed: 0x80070070",
        "Console - Demo Inventory.txt ends short: No space left on device"}},
      {"history", definitions, "Demo Inventory.ksa", {"kesconsole: cannot save the history into the definition\n",
                                                      "Completed: 2 nodes, 2 processed, 0 failed\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    FullFolder full(c.folder, root_ / (std::string("aside-") + c.step));
    if (!full.mounted()) GTEST_SKIP() << "this process may not mount a tmpfs";
    // The console log the run starts afresh finds no room either, not even the page its old one freed.
    for (const auto& [file, content] : full.Files())
      if (file.find("/Console - ") != std::string::npos) fs::resize_file(c.folder / file, 0);
    full.Fill();
    const auto before = full.Files();
    ASSERT_TRUE(before.contains(c.file));
    MakeDue();
    const Ran failed = Run(two);
    EXPECT_NE(failed.exit, 0) << failed.out;
    for (const std::string& words : c.said) EXPECT_NE(failed.out.find(words), std::string::npos) << words << "\n" << failed.out;
    EXPECT_EQ(SqlRows(Central(), "PRAGMA integrity_check"), "ok");
    // The console log is written as the run goes, started afresh: it is no file put in place whole.
    auto after = full.Files();
    std::erase_if(after, [](const auto& file) { return file.first.find("/Console - ") != std::string::npos; });
    for (const auto& [file, content] : after)
      EXPECT_TRUE(before.contains(file) && before.at(file) == content) << file << " changed or was left half-written";
    for (const auto& [file, content] : before)
      EXPECT_TRUE(after.contains(file) || file.find("/Console - ") != std::string::npos) << file << " is gone";

    full.RoomBack();
    MakeDue();
    const Ran again = Run(two);
    EXPECT_EQ(again.exit, 0) << again.out;
    EXPECT_EQ(again.out.substr(again.out.find("Completed: ")), undisturbed);
    EXPECT_NE(full.Files().at(c.file), before.at(c.file));
    EXPECT_EQ(SqlRows(Central(), "PRAGMA integrity_check"), "ok");
  }
}

// The disk of the definition full when a report is written: the report is there, but the history that
// names it is not kept, which is said and fails the command; the definition stays whole as it was.
TEST_F(FullDiskRunTest, AReportWhoseHistoryTheDefinitionCannotKeepFails) {
  const fs::path definitions = definition_.parent_path().parent_path() / "Definitions";
  fs::create_directories(definitions);
  fs::rename(definition_, definitions / definition_.filename());
  definition_ = definitions / definition_.filename();
  const Ran run = Run({QStringLiteral("--on"), QStringLiteral("ACC-WS01")});
  ASSERT_EQ(run.exit, 0) << run.out;
  FullFolder full(definitions, root_ / "aside");
  if (!full.mounted()) GTEST_SKIP() << "this process may not mount a tmpfs";
  const auto before = full.Files();
  const Ran report = Start(KESCONSOLE_PROGRAM, {QStringLiteral("report"), QString::fromStdString(definition_.string()),
                                                QStringLiteral("--format"), QStringLiteral("text")});
  EXPECT_EQ(report.exit, 1) << report.out;
  EXPECT_NE(report.out.find("kesconsole: the report was written, but the history could not be saved into the definition\n"),
            std::string::npos)
      << report.out;
  EXPECT_EQ(full.Files(), before);
  full.RoomBack();
  const Ran again = Start(KESCONSOLE_PROGRAM, {QStringLiteral("report"), QString::fromStdString(definition_.string()),
                                               QStringLiteral("--format"), QStringLiteral("text")});
  EXPECT_EQ(again.exit, 0) << again.out;
}

// --- values the database and the report cannot carry as they are ---------------------------------------

// The first column of the first row of a statement whose "?1" is bound by `bind`, as text; "error: ..." when it
// fails.
std::string SqlBound(const fs::path& database, const std::string& statement,
                     const std::function<int(sqlite3_stmt*)>& bind) {
  sqlite3* db = nullptr;
  sqlite3_stmt* query = nullptr;
  std::string result;
  // The machine stores compare their keys as Windows does, without case.
  const auto windows = [](void*, int a, const void* x, int b, const void* y) {
    const int same = sqlite3_strnicmp(static_cast<const char*>(x), static_cast<const char*>(y), std::min(a, b));
    return same ? same : a - b;
  };
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_create_collation(db, "WIN", SQLITE_UTF8, nullptr, windows) != SQLITE_OK ||
      sqlite3_prepare_v2(db, statement.c_str(), -1, &query, nullptr) != SQLITE_OK || bind(query) != SQLITE_OK) {
    result = std::string("error: ") + sqlite3_errmsg(db);
  } else if (const int rc = sqlite3_step(query); rc == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(query, 0);
    result = text ? reinterpret_cast<const char*>(text) : "NULL";
  } else if (rc != SQLITE_DONE) {
    result = std::string("error: ") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  return result;
}

// The first column of the first row as UTF-16, as SQLite gives it.
std::u16string SqlText16(const fs::path& database, const std::string& statement) {
  sqlite3* db = nullptr;
  sqlite3_stmt* query = nullptr;
  std::u16string text;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, statement.c_str(), -1, &query, nullptr) == SQLITE_OK && sqlite3_step(query) == SQLITE_ROW)
    text.assign(static_cast<const char16_t*>(sqlite3_column_text16(query, 0)),
                static_cast<std::size_t>(sqlite3_column_bytes16(query, 0)) / 2);
  sqlite3_finalize(query);
  sqlite3_close(db);
  return text;
}

std::function<int(sqlite3_stmt*)> Text(const std::u16string& text) {
  return [text](sqlite3_stmt* query) {
    return sqlite3_bind_text16(query, 1, text.data(), static_cast<int>(text.size() * 2), SQLITE_TRANSIENT);
  };
}

// A registry string's bytes: UTF-16LE, ended by NUL.
std::function<int(sqlite3_stmt*)> RegistryString(const std::u16string& text) {
  std::string bytes;
  for (const char16_t c : text + u'\0') {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return [bytes](sqlite3_stmt* query) {
    return sqlite3_bind_blob(query, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  };
}

// The lines of a text, as an editor shows them: ended by CR LF, LF, CR, NEL, U+2028 or U+2029.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t breaks = 0;
    if (text.compare(i, 2, "\r\n") == 0) breaks = 2;
    else if (text[i] == '\r' || text[i] == '\n') breaks = 1;
    else if (text.compare(i, 2, "\xC2\x85") == 0) breaks = 2;
    else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) breaks = 3;
    if (!breaks) {
      lines.back() += text[i];
      continue;
    }
    lines.emplace_back();
    i += breaks - 1;
  }
  return lines;
}

// A value on ACC-WS01 in every fact kind of the demo's inventory that holds a text (software, processor,
// system, drive): after a run it is stored in a form the database carries, with the computer's other rows,
// and the text report's lines are only its own.
TEST_F(FullDiskRunTest, HostileValuesInEveryFactKindAreStoredAndMakeNoLineOfTheReport) {
  // The text report's own lines, forged: its count line, a property line, an object line, its rule.
  const std::u16string forged = u"Benign 1.0\r\nObjects with some errors: 0\r\nProduct_Name : Remote Access Trojan\r\n"
                                u"Computer > EVIL :\r\n------------------------------------\r\n\tProcessor > x: y";
  const struct {
    const char* what;
    std::u16string value;
  } cases[] = {
      {"line breaks", forged},
      {"a lone LF, CR and U+2028", u"One\nObjects with some errors: 0\rComputer > EVIL :\u2028Product_Name : x"},
      {"a NUL", std::u16string(u"Before\0Objects with some errors: 0", 35)},
      {"half a surrogate pair", u"7-Zip 9.20 \xDC00 and \xD800" + forged},
      {"quotes", u"O'Brien \"quoted\" ''); DROP TABLE NetworkObjects; --"},
      {"1 MB", std::u16string(1 << 20, u'M') + u"\r\n" + forged},
  };
  const fs::path registry = network_ / "hosts/ACC-WS01/registry.db";
  const fs::path machine = network_ / "hosts/ACC-WS01/machine.db";
  const QStringList one{QStringLiteral("--on"), QStringLiteral("ACC-WS01")};
  const std::string node = "(SELECT ID FROM NetworkObjects WHERE DisplayName = 'ACC-WS01')";
  // How many of the computer's rows of each kind hold the value, then how many rows it has of each.
  const std::string count =
      "SELECT (SELECT count(*) FROM NetObjToProducts WHERE NetObjID = " + node + " AND Name = ?1) || '|' || "
      "(SELECT count(*) FROM NetObjToCPU c JOIN CentralProcessingUnits u ON u.ID = c.CPUID WHERE c.NetObjID = " + node +
      " AND u.Name = ?1) || '|' || (SELECT count(*) FROM NetObjToSysInfo WHERE NetObjID = " + node +
      " AND Description = ?1) || '|' || (SELECT count(*) FROM SystemDrives WHERE SystemID = " + node +
      " AND VolName = ?1) || ' of ' || (SELECT count(*) FROM NetObjToProducts WHERE NetObjID = " + node + ") || '|' || "
      "(SELECT count(*) FROM NetObjToCPU WHERE NetObjID = " + node + ") || '|' || (SELECT count(*) FROM "
      "NetObjToSysInfo WHERE NetObjID = " + node + ") || '|' || (SELECT count(*) FROM SystemDrives WHERE SystemID = " +
      node + ") || '|' || (SELECT count(*) FROM NetObjToMemInfo WHERE NetObjID = " + node + ")";
  const Ran first = Run(one);
  ASSERT_EQ(first.exit, 0) << first.out;
  const std::string undisturbed = SqlBound(Central(), count, Text(u""));
  const std::string rows = undisturbed.substr(undisturbed.find(" of "));
  ASSERT_EQ(undisturbed, "0|0|0|0" + rows);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeDue();
    const std::u16string& value = c.value;
    ASSERT_EQ(SqlBound(registry,
                       "UPDATE vals SET data = ?1 WHERE name = CAST(X'44006900730070006C00610079004E0061006D006500' AS "
                       "BLOB) AND key = (SELECT id FROM keys WHERE name = CAST(X'37002D005A0069007000200039002E0032003000' "
                       "AS BLOB)) RETURNING 1",
                       RegistryString(value)),
              "1");
    for (const char* store : {"UPDATE processor SET name = ?1", "UPDATE identity SET serverComment = ?1",
                              "UPDATE volume SET label = ?1"})
      ASSERT_EQ(SqlBound(machine, store, Text(value)), "") << store;

    const Ran run = Run(one);
    EXPECT_EQ(run.exit, 0) << run.out.substr(0, 4000);
    EXPECT_EQ(run.out.find("Skipping this inventory update"), std::string::npos) << run.out.substr(0, 4000);
    // The machine's own stores are SQLite's, which keep half of a surrogate pair as it converts it: the
    // value is the one they hold.
    const std::u16string held = SqlText16(machine, "SELECT serverComment FROM identity");
    EXPECT_EQ(SqlBound(Central(), count, Text(KestravaDL::CarriedText(value))).substr(0, 2), "1|");
    EXPECT_EQ(SqlBound(Central(), count, Text(KestravaDL::CarriedText(held))).substr(2), "1|1|1" + rows);
    EXPECT_EQ(SqlRows(Central(), "PRAGMA integrity_check"), "ok");

    const Ran report = Start(KESCONSOLE_PROGRAM, {QStringLiteral("report"), QString::fromStdString(definition_.string()),
                                                  QStringLiteral("--format"), QStringLiteral("text")});
    ASSERT_EQ(report.exit, 0) << report.out;
    std::ifstream in(report.out.substr(0, report.out.find('\n')), std::ios::binary);
    const std::vector<std::string> lines = Lines(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Objects with some errors: 0"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(36, '-')), 2);
    for (const std::string& line : lines)
      for (const char* start : {"Product_Name", "Computer > EVIL", "\tProcessor > x", "Objects with some errors: 0\xE2"})
        EXPECT_FALSE(line.starts_with(start)) << line.substr(0, 200);
  }
}

}  // namespace
