#include "platform/machine/machine.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/machine/clock.h"
#include "platform/machine/facilities.h"
#include "platform/registry/registry.h"
#include "platform/sync/readingscope.h"
#include "platform/sync/storefile.h"
#include "platform/testing/network_root.h"
#include "platform/tests/outside_connection.h"
#include "platform/tests/swap_after_check.h"
#include "platform/text/utf.h"

using namespace kes::machine;
using kes::text::toUtf16;
using kes::text::toUtf8;

namespace {

constexpr Column kThingColumns[] = {
    {"name", ColumnType::Text, true, true},
    {"count", ColumnType::Integer, false, false, "7"},
    {"enabled", ColumnType::Boolean, false, false, "true"},
    {"since", ColumnType::Time},
    {"data", ColumnType::Bytes},
    {"owner", ColumnType::Sid},
};
constexpr Column kSettingColumns[] = {{"value", ColumnType::Text}};
constexpr Table kTestTables[] = {{"thing", kThingColumns}, {"setting", kSettingColumns}};
constexpr std::string_view kTestBase =
    R"({"thing": [{"name": "Alpha", "count": 1}, {"name": "Beta", "count": 2}], "setting": [{"value": "base"}]})";

DWORD seedHostRow(Transaction& tx) { return tx.prepare("INSERT INTO thing(name, count) VALUES('Live', 99)").run(); }

constexpr Facility kTest{"test", 1, kTestTables, kTestBase, seedHostRow};
// One table seeded with rows, one left empty.
constexpr Table kSparseTables[] = {{"kept", kSettingColumns}, {"note", kSettingColumns}};
constexpr Facility kSparse{"sparse", 1, kSparseTables, R"({"kept": [{"value": "base"}]})"};
constexpr Facility kTestV2{"test", 2, kTestTables, kTestBase};
// Rows kept by their key alone and listed in the order they were written.
constexpr Column kEntryColumns[] = {{"name", ColumnType::Text, true, true}, {"seq", ColumnType::Order}};
constexpr Table kListTables[] = {{"entry", kEntryColumns, true}};
constexpr Facility kList{"list", 1, kListTables,
                         R"({"entry": [{"name": "Zulu"}, {"name": "alpha"}, {"name": "Mike"}]})"};

void writeFile(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Runs fn(index) in `count` child processes; their exit codes, in order.
std::vector<int> inChildren(int count, const std::function<int(int)>& fn) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn(i));
    children.push_back(pid);
  }
  std::vector<int> codes;
  for (pid_t child : children) {
    int status = 0;
    codes.push_back(::waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

struct ThingRow {
  std::int64_t count = 0;
  bool enabled = false;
  std::int64_t since = 0;
  std::vector<BYTE> data;
  std::u16string owner;
};

class MachineTest : public kes::testing::NetworkRootTest {
 protected:
  Machine open(std::u16string_view name) {
    Machine m;
    EXPECT_EQ(Machine::open(name, m), ERROR_SUCCESS);
    return m;
  }

  std::map<std::u16string, ThingRow> things(const Machine& m) {
    std::map<std::u16string, ThingRow> out;
    EXPECT_EQ(m.read(kTest, "list", {},
                     [&](Transaction& tx) -> DWORD {
                       Statement q = tx.prepare("SELECT name, count, enabled, since, data, owner FROM thing");
                       while (q.next())
                         out[q.text(0)] = {q.integer(1), q.integer(2) != 0, q.integer(3), q.blob(4), q.text(5)};
                       return q.error();
                     }),
              ERROR_SUCCESS);
    return out;
  }

  std::vector<std::u16string> settings(const Machine& m) {
    std::vector<std::u16string> out;
    EXPECT_EQ(m.read(kTest, "settings", {},
                     [&](Transaction& tx) -> DWORD {
                       Statement q = tx.prepare("SELECT value FROM setting ORDER BY rowid");
                       while (q.next()) out.push_back(q.text(0));
                       return q.error();
                     }),
              ERROR_SUCCESS);
    return out;
  }

  DWORD setCount(const Machine& m, std::u16string_view name, std::int64_t count) {
    return m.write(kTest, "set", name, {{u"name", std::u16string(name)}}, [&](Transaction& tx) -> DWORD {
      if (const DWORD err = tx.prepare("UPDATE thing SET count = ? WHERE name = ?").bind(1, count).bind(2, name).run())
        return err;
      return tx.changes() == 1 ? ERROR_SUCCESS : ERROR_NOT_FOUND;
    });
  }

  // Runs fn on this thread while another holds the store's writing connection in an open write.
  void whileWriterHeld(const Machine& m, const std::function<void()>& fn) {
    std::promise<void> writing, done;
    std::future<void> finished = done.get_future();
    std::future_status status = std::future_status::timeout;
    std::thread holder([&] {
      m.write(kTest, "hold", {}, {}, [&](Transaction&) -> DWORD {
        writing.set_value();
        status = finished.wait_for(std::chrono::seconds(20));  // hang guard
        return ERROR_SUCCESS;
      });
    });
    writing.get_future().wait();
    fn();
    done.set_value();
    holder.join();
    EXPECT_EQ(status, std::future_status::ready);
  }

  std::vector<JournalEntry> journal(const Machine& m) {
    std::vector<JournalEntry> out;
    EXPECT_EQ(m.journal().entries(0, out), ERROR_SUCCESS);
    return out;
  }
};

}  // namespace

TEST_F(MachineTest, OpensRootsByNameAndListsTheNetwork) {
  Machine m;
  EXPECT_EQ(Machine::open(u"PC99", m), ERROR_BAD_NETPATH);
  EXPECT_FALSE(m);
  EXPECT_EQ(Machine::open(u"bad/name", m), ERROR_INVALID_NAME);

  ASSERT_EQ(Machine::open(u"\\\\pc01.kestrava.test", m), ERROR_SUCCESS);
  EXPECT_EQ(m.name(), u"PC01");
  EXPECT_EQ(m.folder(), root_ / "hosts" / "PC01");
  EXPECT_FALSE(m.live());
  EXPECT_TRUE(std::filesystem::is_regular_file(m.folder() / "machine.db"));
  EXPECT_TRUE(std::filesystem::is_directory(m.folder() / "drive_c" / "Documents and Settings" / "All Users" /
                                            "Start Menu" / "Programs" / "Startup"));

  kes::testing::ScopedEnv computer("KESTRAVA_COMPUTERNAME", "TESTHOST");
  Machine self = open(u"");  // this computer's root is made on first use
  EXPECT_EQ(self.name(), u"TESTHOST");
  std::vector<std::u16string> names;
  ASSERT_EQ(Machine::computers(names), ERROR_SUCCESS);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"DC01", u"DC02", u"PC01", u"SRV01", u"TESTHOST", u"WS01", u"WS02"}));
}

TEST_F(MachineTest, ANewRootsSystemFoldersAreMadeOnItsDriveOnly) {
  // Windows is swapped for a link out of the root after every check of a path, before its use.
  kes::testing::ScopedEnv computer("KESTRAVA_COMPUTERNAME", "TESTHOST");
  const std::filesystem::path drive = root_ / "hosts" / "TESTHOST" / "drive_c";
  const std::filesystem::path outside = root_ / "outside";
  std::filesystem::create_directories(drive / "Windows");
  std::filesystem::create_directories(outside);
  {
    kes::testing::SwapAfterCheck swap(drive / "Windows", outside);
    Machine self;
    EXPECT_NE(Machine::open(u"", self), ERROR_SUCCESS);
    EXPECT_GT(kes::testing::SwapAfterCheck::swaps(), 0);
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_FALSE(std::filesystem::exists(drive / "Windows" / "System32"));
  EXPECT_TRUE(std::filesystem::is_directory(drive / "Program Files" / "Common Files"));
  // The root is still new: the next open makes what this one could not.
  const Machine self = open(u"");
  EXPECT_TRUE(std::filesystem::is_directory(drive / "Windows" / "System32"));
}

// A new root whose system folders cannot be made is not opened as made: the open says why, leaves no store
// behind, and once the way is clear the next open makes them.
TEST_F(MachineTest, ANewRootWhoseSystemFoldersCannotBeMadeIsOpenedAgainLater) {
  const std::filesystem::path host = root_ / "hosts" / "NEWPC";
  const std::filesystem::path drive = host / "drive_c";
  for (const char* planted : {"Windows/Temp", "Documents and Settings", "Program Files/Common Files"}) {
    SCOPED_TRACE(planted);
    Machine::letGo(u"NEWPC");
    std::filesystem::remove_all(host);
    writeFile(drive / planted, "in a folder's place");
    Machine m;
    EXPECT_NE(Machine::open(u"NEWPC", m), ERROR_SUCCESS);
    EXPECT_FALSE(m);
    EXPECT_FALSE(std::filesystem::exists(host / "machine.db"));
    EXPECT_TRUE(std::filesystem::is_directory(drive / "Windows" / "System32"));

    std::filesystem::remove(drive / planted);
    m = open(u"NEWPC");
    ASSERT_TRUE(m);
    EXPECT_TRUE(std::filesystem::is_directory(drive / planted));
    EXPECT_TRUE(std::filesystem::is_directory(drive / "Documents and Settings" / "Default User"));
  }
}

TEST_F(MachineTest, FirstUseSeedsBaseRowsThenTheSeedFile) {
  writeFile(root_ / "hosts/PC01/seed/test.json", R"({
    "thing": [
      {"name": "BETA", "count": "0x10", "enabled": false, "since": "2011-02-22T18:00:00.5Z",
       "data": "01aB", "owner": "s-1-5-32-544"},
      {"name": "Gamma", "count": -3, "since": null}
    ],
    "setting": [{"value": "first"}, {"value": "second"}]
  })");
  const Machine m = open(u"PC01");
  SeedError error;
  ASSERT_EQ(m.prepare(kTest, &error), ERROR_SUCCESS) << toUtf8(error.message);

  const auto rows = things(m);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.at(u"Alpha").count, 1);
  EXPECT_TRUE(rows.at(u"Alpha").enabled);  // the column's default
  // The file's BETA replaces the base row of its key, which is compared without case.
  ASSERT_FALSE(rows.contains(u"Beta"));
  const ThingRow& beta = rows.at(u"BETA");
  EXPECT_EQ(beta.count, 16);
  EXPECT_FALSE(beta.enabled);
  EXPECT_EQ(beta.since, 129428712005000000LL);
  EXPECT_EQ(beta.data, (std::vector<BYTE>{0x01, 0xAB}));
  EXPECT_EQ(beta.owner, u"S-1-5-32-544");
  EXPECT_EQ(rows.at(u"Gamma").count, -3);
  // A table without keys is replaced whole.
  EXPECT_EQ(settings(m), (std::vector<std::u16string>{u"first", u"second"}));

  // Seeds are read once: a later change of the file does nothing.
  writeFile(root_ / "hosts/PC01/seed/test.json", R"({"setting": [{"value": "late"}]})");
  Machine again = open(u"PC01");
  EXPECT_EQ(settings(again), (std::vector<std::u16string>{u"first", u"second"}));
}

TEST_F(MachineTest, MalformedSeedsNameFileLineAndFieldAndSeedNothing) {
  struct Case {
    const char* json;
    std::size_t line;
    const char16_t* field;
  } cases[] = {
      {"{\n  \"thing\": [\n    {\"name\": \"A\",, }\n  ]\n}", 3, u""},
      {"[]", 1, u""},
      {"{\n  \"things\": []\n}", 2, u"things"},
      {"{\n  \"thing\": {}\n}", 2, u"thing"},
      {"{\n  \"thing\": [\n    7\n  ]\n}", 3, u"thing"},
      {"{\"thing\": [\n  {\"name\": \"A\",\n   \"colour\": \"red\"}]}", 3, u"colour"},
      {"{\"thing\": [\n  {\"name\": \"A\",\n   \"count\": \"twelve\"}]}", 3, u"count"},
      {"{\"thing\": [\n  {\"name\": \"A\", \"count\": 1.5}]}", 2, u"count"},
      {"{\"thing\": [\n  {\"name\": \"A\",\n   \"enabled\": 1}]}", 3, u"enabled"},
      {"{\"thing\": [\n  {\"name\": \"A\",\n\n   \"since\": \"2011-02-30T00:00:00Z\"}]}", 4, u"since"},
      {"{\"thing\": [\n  {\"name\": \"A\", \"since\": \"2011-02-22 18:00:00\"}]}", 2, u"since"},
      {"{\"thing\": [\n  {\"name\": \"A\", \"data\": \"0g\"}]}", 2, u"data"},
      {"{\"thing\": [\n  {\"name\": \"A\", \"data\": \"abc\"}]}", 2, u"data"},
      {"{\"thing\": [\n  {\"name\": \"A\", \"owner\": \"S-2-5\"}]}", 2, u"owner"},
      {"{\"thing\": [\n  {\"name\": \"A\", \"owner\": \"S-1-5-4294967296\"}]}", 2, u"owner"},
      {"{\"thing\": [\n  {\"count\": 1}]}", 2, u"name"},
      {"{\"thing\": [\n  {\"name\": null}]}", 2, u"name"},
      {"{\"thing\": [\n  {\"name\": \"A\"},\n  {\"name\": \"a\"}]}", 3, u"name"},
      {"{\"thing\": [\n  {\"name\": \"A\",\n   \"name\": \"B\"}]}", 3, u"name"},
      {"{\"thing\": [],\n \"thing\": []}", 2, u"thing"},
      {"{\"thing\": [\n  {\"name\": \"\u00c9t\u00e9\"},\n  {\"name\": \"\u00e9T\u00c9\"}]}", 3, u"name"},
      {"{\"thing\": [\n  {\"name\": \"A\", \"owner\": \"S-1-5-18\",\n   \"count\": 1, \"owner\": \"S-1-5-18\"}]}", 3, u"owner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::filesystem::path file = root_ / "hosts/PC01/seed/test.json";
    writeFile(file, c.json);
    const Machine m = open(u"PC01");
    SeedError error;
    ASSERT_EQ(m.prepare(kTest, &error), ERROR_FILE_CORRUPT);
    EXPECT_EQ(error.code, ERROR_FILE_CORRUPT);
    EXPECT_EQ(error.file, toUtf16(file.string()));
    EXPECT_EQ(error.line, c.line) << toUtf8(error.message);
    EXPECT_EQ(error.field, c.field) << toUtf8(error.message);
    EXPECT_NE(error.message.find(toUtf16(file.string())), std::u16string::npos);
    // Nothing was made: no table, no facility row.
    EXPECT_EQ(m.store().transact(m, false,
                                 [](Transaction& tx) -> DWORD {
                                   Statement q = tx.prepare(
                                       "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('thing', 'setting')");
                                   return q.next() && q.integer(0) == 0 ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
                                 }),
              ERROR_SUCCESS);
  }
  writeFile(root_ / "hosts/PC01/seed/test.json", R"({"thing": [{"name": "Fixed"}]})");
  EXPECT_EQ(things(open(u"PC01")).size(), 3u);  // a mended file seeds on the next use
}

// Each row's key and each field's name is looked up, not compared with every one before it: compared, these
// seeds took minutes; read, about two seconds. The bound only guards against that hang.
TEST(Seeds, ManyRowsAndManyFieldsAreReadInTimeOfTheirSize) {
  constexpr int kMany = 100000;
  const auto started = std::chrono::steady_clock::now();
  std::string rows = "{\"thing\": [";
  for (int i = 0; i < kMany; ++i) rows += (i ? ",\n" : "") + std::string("{\"name\": \"T") + std::to_string(i) + "\"}";
  std::vector<SeedRows> out;
  SeedError error;
  ASSERT_EQ(parseSeed(kTest, rows + "]}", u"many.json", out, &error), ERROR_SUCCESS) << toUtf8(error.message);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rows.size(), static_cast<std::size_t>(kMany));
  EXPECT_EQ(parseSeed(kTest, rows + ",\n{\"name\": \"t17\"}]}", u"many.json", out, &error), ERROR_FILE_CORRUPT);
  EXPECT_EQ(error.line, static_cast<std::size_t>(kMany + 1));

  std::string fields = "{\"thing\": [{\"name\": \"A\"";
  for (int i = 0; i < kMany; ++i) fields += ",\n\"f" + std::to_string(i) + "\": 1";
  EXPECT_EQ(parseSeed(kTest, fields + "}]}", u"wide.json", out, &error), ERROR_FILE_CORRUPT);
  EXPECT_NE(error.message.find(u"no such field"), std::u16string::npos) << toUtf8(error.message);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60))
      << "a hang guard, over twenty times the typical 2.6 s; the old reader took minutes";
}

TEST_F(MachineTest, AStoredSchemaOfAnotherVersionIsRefused) {
  ASSERT_EQ(open(u"PC01").prepare(kTestV2), ERROR_SUCCESS);
  EXPECT_EQ(open(u"PC01").prepare(kTest), ERROR_REVISION_MISMATCH);  // newer

  ASSERT_EQ(open(u"SRV01").prepare(kTest), ERROR_SUCCESS);
  EXPECT_EQ(open(u"SRV01").prepare(kTestV2), ERROR_REVISION_MISMATCH);  // older, and no upgrade
}

TEST_F(MachineTest, HostSeederRunsOnTheLinuxHostsRootOnly) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  kes::testing::ScopedEnv self("KESTRAVA_COMPUTERNAME", std::string(host));
  const Machine live = open(u"");
  EXPECT_TRUE(live.live());
  EXPECT_EQ(things(live).at(u"Live").count, 99);
  EXPECT_FALSE(things(open(u"PC01")).contains(u"Live"));
}

// The process's clock answers for whatever clock is set, and for the system's own once none is.
TEST(ProcessClock, FollowsTheClockSetAndFallsBackToTheSystemClock) {
  const auto systemNow = [] { return SystemClock().fileTime(); };
  const ULONGLONG before = systemNow();
  const ULONGLONG first = fileTimeNow();
  EXPECT_LE(before, first);
  EXPECT_LE(first, systemNow());

  auto clock = std::make_shared<ManualClock>(129428712000000000ULL, 42);
  setClock(clock);
  EXPECT_EQ(currentClock(), clock);
  EXPECT_EQ(fileTimeNow(), 129428712000000000ULL);
  EXPECT_EQ(steadyNowMs(), 42u);
  clock->advanceMs(3);
  EXPECT_EQ(fileTimeNow(), 129428712000030000ULL);
  EXPECT_EQ(steadyNowMs(), 45u);

  // A system clock set explicitly answers as the system's own.
  setClock(std::make_shared<SystemClock>());
  EXPECT_NEAR(static_cast<double>(fileTimeNow()), static_cast<double>(systemNow()), 1e7);
  setClock(nullptr);
  const ULONGLONG after = fileTimeNow();
  EXPECT_LE(first, after);
  EXPECT_LE(after, systemNow());
  EXPECT_NEAR(static_cast<double>(steadyNowMs()), static_cast<double>(SystemClock().steadyMs()), 1000.0);
}

// A scoped clock is the process's while it lives, and the one before it is again after, the system's too.
TEST(ProcessClock, AScopedClockPutsBackTheOneBefore) {
  const auto outer = std::make_shared<ManualClock>(129428712000000000ULL, 42);
  {
    const ScopedClock first(outer);
    {
      const ScopedClock second(std::make_shared<ManualClock>(0, 7));
      EXPECT_EQ(steadyNowMs(), 7u);
    }
    EXPECT_EQ(currentClock(), outer);
  }
  EXPECT_NE(currentClock(), outer);
  EXPECT_NEAR(static_cast<double>(steadyNowMs()), static_cast<double>(SystemClock().steadyMs()), 1000.0);
}

TEST_F(MachineTest, WritesAreJournalledOnceWithPasswordsMasked) {
  const Machine m = open(u"PC01");
  ScopedActor actor(u"S-1-5-21-1-2-3-500");
  auto clock = std::make_shared<ManualClock>(129428712000000000ULL);
  setClock(clock);
  const DWORD err =
      m.write(kTest, "logon", u"Alpha", {{u"user", u"anna"}, {u"Password", u"Anna#2011"}, {u"oldPwd", u"x\"y"}},
              [](Transaction& tx) { return tx.exec("UPDATE thing SET count = 5 WHERE name = 'Alpha'"); });
  setClock(nullptr);
  ASSERT_EQ(err, ERROR_SUCCESS);
  const auto entries = journal(m);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].seq, 1);
  EXPECT_EQ(entries[0].time, 129428712000000000ULL);
  EXPECT_EQ(entries[0].facility, u"test");
  EXPECT_EQ(entries[0].op, u"logon");
  EXPECT_EQ(entries[0].args, uR"({"user":"anna","Password":"********","oldPwd":"********"})");
  EXPECT_EQ(entries[0].result, ERROR_SUCCESS);
  EXPECT_EQ(entries[0].actor, u"S-1-5-21-1-2-3-500");
  EXPECT_EQ(things(m).at(u"Alpha").count, 5);

  // Reads and failed writes leave no entry; a failed write changes nothing.
  EXPECT_EQ(setCount(m, u"Nobody", 1), ERROR_NOT_FOUND);
  EXPECT_EQ(m.write(kTest, "broken", {}, {},
                    [](Transaction& tx) -> DWORD {
                      if (const DWORD e = tx.exec("UPDATE thing SET count = 0")) return e;
                      return ERROR_ACCESS_DENIED;
                    }),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(things(m).at(u"Alpha").count, 5);
  EXPECT_EQ(journal(m).size(), 1u);
}

// SQLite takes a UTF-16 text's leading U+FEFF or U+FFFE for a byte-order mark, the unit after half a surrogate
// pair for its other half, and reads U+FFFE, U+FFFF and half a pair back as U+FFFD.
TEST_F(MachineTest, TextsAreStoredAndReadBackUnitForUnit) {
  const auto units = [](std::initializer_list<char16_t> list) { return std::u16string(list); };
  const struct {
    std::u16string text;
    std::string hex;
  } cases[] = {
      {u"\uFEFF", "EFBBBF"},
      {u"\uFEFFab", "EFBBBF6162"},
      {u"\uFFFEab", "EFBFBE6162"},
      {u"\uFEFF\uFEFFx", "EFBBBFEFBBBF78"},
      {u"a\uFEFF", "61EFBBBF"},
      {u"a\uFFFFb\uFFFE", "61EFBFBF62EFBFBE"},
      {u"\U0001F600", "F09F9880"},
      {units({0xFEFF, 0xD800, u'x'}), "EFBBBFEDA08078"},
      {units({0xFFFE, u'a', 0xDC00}), "EFBFBE61EDB080"},
      {units({u'a', 0xD800, u'b'}), "61EDA08062"},
      {units({u'a', 0xDC00, u'b'}), "61EDB08062"},
      {units({0xD83D, 0xD83D, 0xDE00}), "EDA0BDF09F9880"},
      {units({0xDE00, 0xD83D}), "EDB880EDA0BD"},
  };
  const Machine m = open(u"PC01");
  for (const auto& c : cases) {
    ASSERT_EQ(m.write(kTest, "set", {}, {},
                      [&](Transaction& tx) -> DWORD {
                        if (const DWORD e = tx.exec("DELETE FROM setting")) return e;
                        return tx.prepare("INSERT INTO setting(value) VALUES(?)").bind(1, c.text).run();
                      }),
              ERROR_SUCCESS);
    std::u16string stored, bound;
    ASSERT_EQ(m.read(kTest, "hex", {},
                     [&](Transaction& tx) -> DWORD {
                       Statement q = tx.prepare("SELECT hex(value), hex(?) FROM setting");
                       q.bind(1, c.text);
                       if (!q.next()) return q.error() ? q.error() : ERROR_NOT_FOUND;
                       stored = q.text(0);
                       bound = q.text(1);
                       return ERROR_SUCCESS;
                     }),
              ERROR_SUCCESS);
    EXPECT_EQ(toUtf8(stored), c.hex);
    EXPECT_EQ(toUtf8(bound), c.hex);
    EXPECT_EQ(settings(m), std::vector<std::u16string>{c.text}) << c.hex;
  }
}

// Names told apart only by a unit SQLite's UTF-16 gives as U+FFFD are names of their own.
TEST_F(MachineTest, NamesDifferingInAUnitSqliteReadsAsAReplacementAreKeptApart) {
  const Machine m = open(u"PC01");
  const std::u16string names[] = {u"x\uFFFD", u"x\uFFFF", u"x\uFFFE", std::u16string{u'x', 0xD800},
                                  std::u16string{u'x', 0xDC00}, std::u16string{u'x', 0xD800, u'y'},
                                  std::u16string{u'x', 0xDBFF, u'y'}};
  ASSERT_EQ(m.write(kList, "add", {}, {},
                    [&](Transaction& tx) -> DWORD {
                      for (const auto& name : names)
                        if (const DWORD err = tx.prepare("INSERT INTO entry(name) VALUES(?)").bind(1, name).run())
                          return err;
                      return ERROR_SUCCESS;
                    }),
            ERROR_SUCCESS);
  for (const auto& name : names) {
    std::vector<std::u16string> found;
    ASSERT_EQ(m.read(kList, "find", {},
                     [&](Transaction& tx) -> DWORD {
                       Statement q = tx.prepare("SELECT name FROM entry WHERE name = ?");
                       q.bind(1, name);
                       while (q.next()) found.push_back(q.text(0));
                       return q.error();
                     }),
              ERROR_SUCCESS);
    EXPECT_EQ(found, std::vector<std::u16string>{name}) << toUtf8(name);
  }
}

TEST_F(MachineTest, AFailingNestedWriteUndoesOnlyItself) {
  const Machine m = open(u"PC01");
  ASSERT_EQ(m.write(kTest, "outer", {}, {},
                    [&](Transaction&) -> DWORD {
                      if (const DWORD e = setCount(m, u"Alpha", 10)) return e;
                      EXPECT_EQ(setCount(m, u"Nobody", 11), ERROR_NOT_FOUND);
                      EXPECT_EQ(m.write(kTest, "inner", {}, {},
                                        [](Transaction& tx) -> DWORD {
                                          tx.exec("UPDATE thing SET count = 12 WHERE name = 'Beta'");
                                          return ERROR_INVALID_PARAMETER;
                                        }),
                                ERROR_INVALID_PARAMETER);
                      return ERROR_SUCCESS;
                    }),
            ERROR_SUCCESS);
  const auto rows = things(m);
  EXPECT_EQ(rows.at(u"Alpha").count, 10);
  EXPECT_EQ(rows.at(u"Beta").count, 2);
  const auto entries = journal(m);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].op, u"set");
  EXPECT_EQ(entries[1].op, u"outer");
}

// A facility made inside a transaction or savepoint that is then undone is made again on its next use.
TEST_F(MachineTest, AFacilityMadeInsideAnUndoneTransactionIsMadeAgain) {
  const Machine m = open(u"PC01");
  const auto madeThenUndone = [&](Transaction&) -> DWORD {
    EXPECT_EQ(m.prepare(kTest), ERROR_SUCCESS);
    return ERROR_INVALID_PARAMETER;
  };
  EXPECT_EQ(m.store().transact(m, true,
                               [&](Transaction& tx) -> DWORD {
                                 EXPECT_EQ(m.store().transact(m, true, madeThenUndone), ERROR_INVALID_PARAMETER);
                                 return tx.exec("SELECT 1");
                               }),
            ERROR_SUCCESS);
  EXPECT_EQ(things(m).size(), 2u);
  EXPECT_EQ(m.store().transact(m, true, madeThenUndone), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(things(m).size(), 2u);
}

TEST_F(MachineTest, AFoldedThreadsChangesWriteNoEntriesOfTheirOwn) {
  const Machine m = open(u"PC01");
  {
    const ScopedJournalFold fold;
    const ScopedJournalFold nested;
    ASSERT_EQ(setCount(m, u"Alpha", 7), ERROR_SUCCESS);
    ASSERT_EQ(m.journal().record("test", "note", {}, ERROR_SUCCESS), ERROR_SUCCESS);
    // Another thread's changes are its own.
    std::thread([&] { EXPECT_EQ(setCount(m, u"Beta", 8), ERROR_SUCCESS); }).join();
  }
  EXPECT_FALSE(journalFolded());
  ASSERT_EQ(m.journal().record("test", "whole", {}, ERROR_SUCCESS), ERROR_SUCCESS);
  EXPECT_EQ(things(m).at(u"Alpha").count, 7);
  const auto entries = journal(m);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].op, u"set");
  EXPECT_EQ(entries[0].args, uR"({"name":"Beta"})");
  EXPECT_EQ(entries[1].op, u"whole");
}

TEST_F(MachineTest, FaultsAnswerTheirCodeWaitAndChangeNothing) {
  const Machine m = open(u"PC01");
  ASSERT_EQ(m.prepare(kTest), ERROR_SUCCESS);
  ASSERT_EQ(m.faults().add({u"test", u"set", u"alpha", ERROR_BUSY, 2, 1500}), ERROR_SUCCESS);
  ASSERT_EQ(m.faults().add({u"test", u"", u"", ERROR_NOT_READY, -1, 0}), ERROR_SUCCESS);
  ASSERT_EQ(m.faults().add({u"other", u"", u"", ERROR_GEN_FAILURE, -1, 0}), ERROR_SUCCESS);
  auto clock = std::make_shared<ManualClock>();
  setClock(clock);

  EXPECT_EQ(setCount(m, u"ALPHA", 1), ERROR_BUSY);  // keys match without case
  EXPECT_EQ(clock->steadyMs(), 1500u);
  EXPECT_EQ(setCount(m, u"Alpha", 1), ERROR_BUSY);
  // The keyed fault is used up; the one for every operation of the facility never runs out.
  EXPECT_EQ(setCount(m, u"Alpha", 1), ERROR_NOT_READY);
  bool ran = false;
  EXPECT_EQ(m.read(kTest, "list", {},
                   [&](Transaction&) {
                     ran = true;
                     return ERROR_SUCCESS;
                   }),
            ERROR_NOT_READY);
  EXPECT_FALSE(ran);
  setClock(nullptr);
  EXPECT_EQ(journal(m).size(), 0u);

  std::vector<Fault> faults;
  ASSERT_EQ(m.faults().list(faults), ERROR_SUCCESS);
  ASSERT_EQ(faults.size(), 3u);
  EXPECT_EQ(faults[0].remaining, 0);
  EXPECT_EQ(faults[1].remaining, -1);
  ASSERT_EQ(m.faults().clear(), ERROR_SUCCESS);
  EXPECT_EQ(things(m).at(u"Alpha").count, 1);  // as the base seed left it
}

TEST_F(MachineTest, AFaultOfCodeZeroWithADelayOnlySlowsTheOperationDown) {
  const Machine m = open(u"PC01");
  ASSERT_EQ(m.prepare(kTest), ERROR_SUCCESS);
  ASSERT_EQ(m.faults().add({u"test", u"", u"", ERROR_SUCCESS, -1, 10}), ERROR_SUCCESS);
  auto clock = std::make_shared<ManualClock>();
  setClock(clock);
  EXPECT_EQ(setCount(m, u"Alpha", 4), ERROR_SUCCESS);
  EXPECT_EQ(clock->steadyMs(), 10u);
  bool ran = false;
  EXPECT_EQ(m.read(kTest, "list", {},
                   [&](Transaction&) {
                     ran = true;
                     return ERROR_SUCCESS;
                   }),
            ERROR_SUCCESS);
  EXPECT_TRUE(ran);
  EXPECT_EQ(clock->steadyMs(), 20u);
  setClock(nullptr);
  EXPECT_EQ(things(m).at(u"Alpha").count, 4);
  // Without a delay, code 0 still stands for a failure.
  ASSERT_EQ(m.faults().clear(), ERROR_SUCCESS);
  ASSERT_EQ(m.faults().add({u"test", u"", u"", ERROR_SUCCESS, 1, 0}), ERROR_SUCCESS);
  EXPECT_EQ(setCount(m, u"Alpha", 5), ERROR_GEN_FAILURE);
}

// A transaction asks once whether the file holds any fault: a fault added after a read found none, in a
// reading scope, inside a write, or by another process, is still matched by the next operation.
TEST_F(MachineTest, AFaultAddedAfterAReadFoundNoneIsMatched) {
  const Machine m = open(u"PC01");
  ASSERT_EQ(m.prepare(kTest), ERROR_SUCCESS);
  const auto list = [&] { return m.read(kTest, "list", {}, [](Transaction&) { return ERROR_SUCCESS; }); };
  {
    kes::sync::ReadingScope scope;
    EXPECT_EQ(list(), ERROR_SUCCESS);
    ASSERT_EQ(m.faults().add({u"test", u"list", u"", ERROR_NOT_READY, -1, 0}), ERROR_SUCCESS);
    EXPECT_EQ(list(), ERROR_NOT_READY) << "in the scope that read before the fault was added";
  }
  ASSERT_EQ(m.faults().clear(), ERROR_SUCCESS);
  DWORD inside = ERROR_GEN_FAILURE;
  EXPECT_EQ(m.write(kTest, "several", {}, {}, [&](Transaction&) {
    EXPECT_EQ(list(), ERROR_SUCCESS);
    EXPECT_EQ(m.faults().add({u"test", u"list", u"", ERROR_BUSY, -1, 0}), ERROR_SUCCESS);
    inside = list();
    return ERROR_SUCCESS;
  }), ERROR_SUCCESS);
  EXPECT_EQ(inside, ERROR_BUSY) << "inside the write that added it";
  ASSERT_EQ(m.faults().clear(), ERROR_SUCCESS);
  EXPECT_EQ(list(), ERROR_SUCCESS);
  ASSERT_EQ(kes::testing::changeOutside(m.store().file(),
                                        "INSERT INTO faults(facility, op, key, code, remaining, delayMs)"
                                        " VALUES('test', 'list', '', 50, -1, 0)"),
            1);
  EXPECT_EQ(list(), ERROR_NOT_SUPPORTED) << "added by another process";
}

TEST_F(MachineTest, FaultsAreSeededFromTheRootsSeedFolder) {
  writeFile(root_ / "hosts/SRV01/seed/faults.json",
            R"({"faults": [{"facility": "test", "op": "list", "code": 50, "remaining": -1}]})");
  const Machine m = open(u"SRV01");
  EXPECT_EQ(m.read(kTest, "list", {}, [](Transaction&) { return ERROR_SUCCESS; }), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(setCount(m, u"Alpha", 3), ERROR_SUCCESS);

  writeFile(root_ / "hosts/PC01/seed/faults.json", R"({"faults": [{"facility": "test", "cod": 50}]})");
  Machine bad;
  EXPECT_EQ(Machine::open(u"PC01", bad), ERROR_FILE_CORRUPT);
}

TEST_F(MachineTest, CountersHandOutEveryIdOnce) {
  const Machine m = open(u"PC01");
  std::uint64_t id = 0;
  ASSERT_EQ(m.nextId("process", id), ERROR_SUCCESS);
  EXPECT_EQ(id, 1u);
  ASSERT_EQ(m.nextId("record", id), ERROR_SUCCESS);
  EXPECT_EQ(id, 1u);
  constexpr int kPerChild = 40;
  const auto codes = inChildren(2, [](int) {
    Machine c;
    if (Machine::open(u"PC01", c)) return 1;
    std::uint64_t n = 0;
    for (int i = 0; i < kPerChild; ++i)
      if (c.nextId("process", n)) return 2;
    return 0;
  });
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  ASSERT_EQ(m.nextId("process", id), ERROR_SUCCESS);
  EXPECT_EQ(id, 2u + 2 * kPerChild);
}

// A store this process lets go of while it runs leaves its log, emptied, and its index for the next
// connection instead of making both again; a process that ends takes them away with its last connection.
TEST_F(MachineTest, AStoreLetGoLeavesItsEmptiedLogUntilTheProcessEnds) {
  auto open = [this](int i) {
    const std::string name = "T" + std::to_string(i);
    std::filesystem::create_directories(root_ / "hosts" / name);
    Machine m;
    EXPECT_EQ(Machine::open(toUtf16(name), m), ERROR_SUCCESS) << name;
    return m;
  };
  const std::filesystem::path first = root_ / "hosts" / "T0" / "machine.db";
  auto companions = [&first] {
    std::vector<bool> there;
    for (const char* suffix : {"-wal", "-shm"}) there.push_back(std::filesystem::exists(first.string() + suffix));
    return there;
  };
  ASSERT_EQ(open(0).write(kTest, "touch", {}, {}, [](Transaction&) { return DWORD(ERROR_SUCCESS); }), ERROR_SUCCESS);
  // As many stores again as the process keeps open: the first is closed on the way.
  for (int i = 1; i <= static_cast<int>(kes::sync::KeptStores<kes::machine::Store>::kKeptOpen) + 1; ++i) open(i);
  EXPECT_EQ(companions(), (std::vector<bool>{true, true}));
  EXPECT_EQ(std::filesystem::file_size(first.string() + "-wal"), 0u) << "the log is folded into the file";
  EXPECT_EQ(inChildren(1,
                       [&](int) {
                         std::vector<JournalEntry> entries;
                         if (open(0).journal().entries(0, entries) || entries.empty()) return 1;
                         std::exit(0);  // the store is closed as the process ends
                       }),
            std::vector<int>{0});
  EXPECT_EQ(companions(), (std::vector<bool>{false, false}));
}

// Whether this process has the file open, by any descriptor.
bool openHere(const std::filesystem::path& file) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkEc;
    if (std::filesystem::read_symlink(fd.path(), linkEc) == file) return true;
  }
  return false;
}

// A computer let go of has its stores closed at once when no handle holds them, else as the last handle
// goes, their emptied logs and indexes left for the next open as while the process runs; a handle held goes
// on working, and the stores open again, with what was written, at the next open.
TEST_F(MachineTest, AComputerLetGoOfClosesItsStoresUnlessAHandleHoldsThem) {
  const std::filesystem::path folder = std::filesystem::canonical(root_ / "hosts" / "PC01");
  {
    Machine m = open(u"PC01");
    kes::registry::Registry reg;
    ASSERT_EQ(m.registry(reg), ERROR_SUCCESS);
    ASSERT_EQ(m.write(kTest, "touch", {}, {}, [](Transaction& tx) {
      return tx.prepare("INSERT INTO thing(name, count) VALUES('Gamma', 3)").run();
    }), ERROR_SUCCESS);
    Machine::letGo(u"PC01");
    EXPECT_TRUE(openHere(folder / "machine.db")) << "held by the handle";
    EXPECT_EQ(things(m).count(u"Gamma"), 1u);
  }
  EXPECT_FALSE(openHere(folder / "machine.db")) << "closed as its last handle went";
  EXPECT_FALSE(openHere(folder / "registry.db"));

  {
    kes::registry::Registry reg;
    ASSERT_EQ(open(u"PC01").registry(reg), ERROR_SUCCESS);
  }
  EXPECT_TRUE(openHere(folder / "machine.db")) << "kept open for the next use";
  EXPECT_TRUE(openHere(folder / "registry.db"));
  Machine::letGo(u"pc01");
  EXPECT_FALSE(openHere(folder / "machine.db"));
  EXPECT_FALSE(openHere(folder / "registry.db"));
  for (const char* suffix : {"-wal", "-shm"})
    EXPECT_TRUE(std::filesystem::exists(folder / (std::string("machine.db") + suffix))) << suffix << ": left for the next";
  Machine::letGo(u"NO-SUCH-PC");
  EXPECT_EQ(things(open(u"PC01")).count(u"Gamma"), 1u);
}

// A damaged machine.db is told apart from a malformed seed file (ERROR_FILE_CORRUPT) and is neither read
// as an empty store nor made over: its bytes are as they were after every attempt.
TEST_F(MachineTest, ADamagedStoreIsRefusedAndLeftAsItIs) {
  const std::filesystem::path made = root_ / "hosts" / "WS02" / "machine.db";
  ASSERT_EQ(inChildren(1,
                       [](int) {
                         {
                           Machine m;
                           if (Machine::open(u"WS02", m) || m.prepare(kTest)) return 1;
                         }
                         std::exit(0);  // the store is closed, its log folded into the file
                       }),
            std::vector<int>{0});
  std::string whole;
  {
    std::ifstream in(made, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(whole.size(), 2048u);
  struct Case {
    const char16_t* computer;
    std::string bytes;
  };
  const Case cases[] = {
      {u"PC01", "not a machine store\n"},   // shorter than a page
      {u"SRV01", std::string(5000, 'x')},  // longer than one
      {u"WS01", whole.substr(0, 50)},      // cut inside the header
      {u"WS01", whole.substr(0, 2048)},    // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toUtf8(c.computer) + ", " + std::to_string(c.bytes.size()) + " bytes");
    const std::filesystem::path file = root_ / "hosts" / toUtf8(c.computer) / "machine.db";
    writeFile(file, c.bytes);
    for (int attempt = 0; attempt < 2; ++attempt) {
      Machine m;
      EXPECT_EQ(Machine::open(c.computer, m), ERROR_DATABASE_FAILURE);
      EXPECT_FALSE(m);
    }
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), c.bytes);
  }
}

TEST_F(MachineTest, ProcessesRacingOnAFreshRootSeedItOnce) {
  writeFile(root_ / "hosts/PC01/seed/test.json", R"({"thing": [{"name": "Delta"}]})");
  const auto codes = inChildren(4, [](int) {
    Machine m;
    if (Machine::open(u"PC01", m)) return 1;
    return m.prepare(kTest) == ERROR_SUCCESS ? 0 : 2;
  });
  EXPECT_EQ(codes, (std::vector<int>{0, 0, 0, 0}));
  const Machine m = open(u"PC01");
  EXPECT_EQ(things(m).size(), 3u);
  EXPECT_EQ(settings(m), std::vector<std::u16string>{u"base"});  // base rows of a keyless table, once
}

TEST_F(MachineTest, ConcurrentJournalWritersLoseNothing) {
  constexpr int kThreads = 4, kWrites = 25;
  auto writer = [](int process) {
    Machine m;
    if (Machine::open(u"PC01", m)) return 1;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kWrites; ++i) {
          const std::u16string tag =
              toUtf16(std::to_string(process) + "/" + std::to_string(t) + "/" + std::to_string(i));
          if (m.write(kTest, "tag", tag, {{u"tag", tag}}, [](Transaction&) { return ERROR_SUCCESS; })) ++failures;
        }
      });
    for (auto& th : threads) th.join();
    return failures.load() ? 2 : 0;
  };
  EXPECT_EQ(inChildren(2, writer), (std::vector<int>{0, 0}));
  const auto entries = journal(open(u"PC01"));
  ASSERT_EQ(entries.size(), 2u * kThreads * kWrites);
  std::set<std::int64_t> seqs;
  std::set<std::u16string> tags;
  for (const auto& e : entries) {
    seqs.insert(e.seq);
    tags.insert(e.args);
  }
  EXPECT_EQ(seqs.size(), entries.size());
  EXPECT_EQ(tags.size(), entries.size());
}

TEST_F(MachineTest, AFaultsCountIsSharedAcrossProcesses) {
  const Machine m = open(u"PC01");
  ASSERT_EQ(m.prepare(kTest), ERROR_SUCCESS);
  ASSERT_EQ(m.faults().add({u"test", u"set", u"", ERROR_BUSY, 3, 0}), ERROR_SUCCESS);
  const auto failed = inChildren(2, [this](int) {
    Machine c;
    if (Machine::open(u"PC01", c)) return 100;
    int failures = 0;
    for (int i = 0; i < 5; ++i) {
      const DWORD err = setCount(c, u"Alpha", i);
      if (err == ERROR_BUSY)
        ++failures;
      else if (err)
        return 101;
    }
    return failures;
  });
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_LT(failed[0], 100);
  EXPECT_LT(failed[1], 100);
  EXPECT_EQ(failed[0] + failed[1], 3);
  EXPECT_EQ(journal(m).size(), 7u);
}

std::vector<std::u16string> values(const Machine& m, const Facility& facility, std::string_view table) {
  std::vector<std::u16string> out;
  const DWORD err = m.read(facility, "values", {}, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare("SELECT value FROM " + std::string(table) + " ORDER BY rowid");
    while (q.next()) out.push_back(q.text(0));
    return q.error();
  });
  EXPECT_EQ(err, ERROR_SUCCESS) << table;
  return out;
}

bool inFile(const Machine& m, std::string_view table) {
  bool made = false;
  m.store().transact(m, false, [&](Transaction& tx) {
    made = tx.inFile(table);
    return DWORD(ERROR_SUCCESS);
  });
  return made;
}

TEST_F(MachineTest, ATableSeededEmptyIsMadeAtItsFacilitysFirstWrite) {
  const Machine m = open(u"PC01");
  ASSERT_EQ(m.prepareToRead(kSparse), ERROR_SUCCESS);
  EXPECT_TRUE(inFile(m, "kept"));
  EXPECT_FALSE(inFile(m, "note"));
  EXPECT_EQ(values(m, kSparse, "kept"), std::vector<std::u16string>{u"base"});
  EXPECT_TRUE(values(m, kSparse, "note").empty());
  EXPECT_FALSE(inFile(m, "note"));  // a read makes nothing

  // Another process writes first; this one's readers see its rows at once.
  EXPECT_EQ(inChildren(1, [](int) {
              Machine c;
              if (Machine::open(u"PC01", c)) return 1;
              return c.write(kSparse, "add", {}, {}, [](Transaction& tx) {
                return tx.prepare("INSERT INTO note(value) VALUES('from the child')").run();
              }) == ERROR_SUCCESS ? 0 : 2;
            }),
            std::vector<int>{0});
  EXPECT_TRUE(inFile(m, "note"));
  EXPECT_EQ(values(m, kSparse, "note"), std::vector<std::u16string>{u"from the child"});
  ASSERT_EQ(m.write(kSparse, "add", {}, {}, [](Transaction& tx) {
    return tx.prepare("INSERT INTO note(value) VALUES('from here')").run();
  }), ERROR_SUCCESS);
  EXPECT_EQ(values(m, kSparse, "note"), (std::vector<std::u16string>{u"from the child", u"from here"}));
  EXPECT_EQ(values(m, kSparse, "kept"), std::vector<std::u16string>{u"base"});
}

// A read naming only the tables its facility has made stands nothing in; the first statement naming an unmade
// one finds it empty, in a read and in text run whole.
TEST_F(MachineTest, AnUnmadeTableIsStoodInForOnlyOnceAStatementNamesIt) {
  const Machine m = open(u"PC01");
  ASSERT_EQ(m.prepareToRead(kSparse), ERROR_SUCCESS);
  ASSERT_FALSE(inFile(m, "note"));
  // The rows the statement answers, and whether the connection then had the stand-ins' schema attached.
  auto read = [&](std::string_view sql, bool run) {
    std::int64_t rows = -1, attached = -1;
    EXPECT_EQ(m.read(kSparse, "read", {},
                     [&](Transaction& tx) -> DWORD {
                       rows = 0;
                       if (run) {
                         if (const DWORD err = tx.exec(sql)) return err;
                       } else {
                         Statement q = tx.prepare(sql);
                         while (q.next()) ++rows;
                         if (q.error()) return q.error();
                       }
                       Statement blank = tx.prepare("SELECT count(*) FROM pragma_database_list WHERE name = 'blank'");
                       if (blank.next()) attached = blank.integer(0);
                       return blank.error();
                     }),
              ERROR_SUCCESS)
        << sql;
    return std::pair{rows, attached};
  };
  EXPECT_EQ(read("SELECT value FROM kept", false), std::pair(std::int64_t{1}, std::int64_t{0}));
  EXPECT_EQ(read("SELECT value FROM kept", true), std::pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_EQ(read("SELECT value FROM note", false), std::pair(std::int64_t{0}, std::int64_t{1}));
  EXPECT_EQ(read("SELECT value FROM note", true), std::pair(std::int64_t{0}, std::int64_t{1}));
  const Machine other = open(u"WS01");
  ASSERT_EQ(other.prepareToRead(kSparse), ERROR_SUCCESS);
  DWORD ran = ERROR_GEN_FAILURE;
  ASSERT_EQ(other.read(kSparse, "run", {}, [&](Transaction& tx) { return ran = tx.exec("SELECT count(*) FROM note"); }),
            ERROR_SUCCESS);
  EXPECT_EQ(ran, ERROR_SUCCESS) << "text run whole stands in for what it names";
  EXPECT_FALSE(inFile(m, "note"));
}

std::int64_t fileCount(const Machine& m, std::string_view sql) {
  std::int64_t count = -1;
  EXPECT_EQ(m.store().transact(m, false,
                               [&](Transaction& tx) -> DWORD {
                                 Statement q = tx.prepare(sql);
                                 if (q.next()) count = q.integer(0);
                                 return q.error();
                               }),
            ERROR_SUCCESS);
  return count;
}

// A table that seeding leaves empty never reaches the file, so seeding leaves no free pages behind.
TEST_F(MachineTest, SeedingLeavesNoFreePages) {
  const Machine m = open(u"PC01");
  ASSERT_EQ(m.prepareToRead(kSparse), ERROR_SUCCESS);
  ASSERT_EQ(m.prepareToRead(kList), ERROR_SUCCESS);
  EXPECT_FALSE(inFile(m, "note"));
  EXPECT_EQ(fileCount(m, "PRAGMA freelist_count"), 0);
}

TEST_F(MachineTest, ATableKeptByItsKeyListsItsRowsInTheOrderTheyWereWritten) {
  // A seed row of a key already given replaces that row and comes last, as a written one does.
  writeFile(root_ / "hosts/PC01/seed/list.json", R"({"entry": [{"name": "Bravo"}, {"name": "ZULU"}]})");
  const Machine m = open(u"PC01");
  auto names = [&] {
    std::vector<std::u16string> out;
    EXPECT_EQ(m.read(kList, "names", {},
                     [&](Transaction& tx) -> DWORD {
                       Statement q = tx.prepare("SELECT name FROM entry ORDER BY seq");
                       while (q.next()) out.push_back(q.text(0));
                       return q.error();
                     }),
              ERROR_SUCCESS);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"alpha", u"Mike", u"Bravo", u"ZULU"}));
  ASSERT_EQ(m.write(kList, "add", {}, {},
                    [](Transaction& tx) {
                      return tx.prepare("INSERT INTO entry(name, seq) VALUES('Echo', "
                                        "(SELECT COALESCE(MAX(seq), 0) + 1 FROM entry))")
                          .run();
                    }),
            ERROR_SUCCESS);
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"alpha", u"Mike", u"Bravo", u"ZULU", u"Echo"}));
  // The key's b-tree is the table: no index beside it.
  EXPECT_EQ(fileCount(m, "SELECT COUNT(*) FROM sqlite_master WHERE tbl_name = 'entry'"), 1);

  // The order is the store's to give.
  writeFile(root_ / "hosts/WS02/seed/list.json", "{\"entry\": [\n  {\"name\": \"A\", \"seq\": 1}]}");
  const Machine other = open(u"WS02");
  SeedError error;
  EXPECT_EQ(other.prepare(kList, &error), ERROR_FILE_CORRUPT);
  EXPECT_EQ(error.line, 2u);
  EXPECT_EQ(error.field, u"seq");
}

// Names read without case keep the order and matches of their UTF-16 forms as SQLite makes them, whatever
// bytes they hold: malformed ones, characters past U+FFFF and those after the surrogates among them.
// A statement SQLite prepares again after the schema changed may have more columns than when its texts
// were first read: each is read into room of its own.
TEST_F(MachineTest, AStatementPreparedAgainWithMoreColumnsReadsTheirTexts) {
  const Machine m = open(u"PC01");
  std::u16string first, added;
  ASSERT_EQ(m.write(kList, "widen", {}, {},
                    [&](Transaction& tx) -> DWORD {
                      if (const DWORD err = tx.prepare("INSERT INTO entry(name, seq) VALUES('one', 1)").run()) return err;
                      Statement q = tx.prepare("SELECT * FROM entry");
                      if (!q.next()) return q.error() ? q.error() : ERROR_INVALID_DATA;
                      first = q.text(0);
                      while (q.next()) {
                      }
                      if (const DWORD err = tx.exec("ALTER TABLE entry ADD COLUMN note TEXT DEFAULT 'added'")) return err;
                      if (!q.next()) return q.error() ? q.error() : ERROR_INVALID_DATA;
                      added = q.text(2);
                      return ERROR_SUCCESS;
                    }),
            ERROR_SUCCESS);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(added, u"added");
}

TEST_F(MachineTest, NamesReadWithoutCaseOrderAsTheirUtf16FormsWhateverTheirBytes) {
  const Machine m = open(u"PC01");
  // Accented, past U+FFFF, after the surrogates, a prefix of another, U+FFFD itself; then malformed: a
  // stray continuation byte, an encoded surrogate, over-long forms, five bytes, a byte UTF-8 never has;
  // and U+FFFE, which SQLite's versions read differently.
  static constexpr std::string_view kNames[] = {
      "\xc3\xa9t\xc3\xa9", "\xc3\x89tz", "\xc3\xa9", "\xe2\x82\xac", "M\xc3\xbcnchen",
      "\xf0\x9f\x98\x80", "\xee\x80\x80", "Zul", "\xef\xbf\xbd" "b", "\x80x",
      "\xed\xa0\x80" "a", "\xe0\x81\x81q", "\xc1r", "\xf8\x88\x80\x80\x80s", "\xfft",
      "\xef\xbf\xbeu"};
  ASSERT_EQ(m.write(kList, "add", {}, {},
                    [](Transaction& tx) -> DWORD {
                      std::int64_t seq = 10;
                      for (const std::string_view name : kNames)
                        if (const DWORD err = tx.prepare("INSERT INTO entry(name, seq) VALUES(?, ?)")
                                                  .bindUtf8(1, name)
                                                  .bind(2, ++seq)
                                                  .run())
                          return err;
                      return ERROR_SUCCESS;
                    }),
            ERROR_SUCCESS);
  std::vector<std::u16string> stored;
  std::int64_t matched = 0;
  ASSERT_EQ(m.read(kList, "names", {},
                   [&](Transaction& tx) -> DWORD {
                     Statement q = tx.prepare("SELECT name FROM entry ORDER BY name");
                     while (q.next()) stored.push_back(q.text(0));
                     Statement same = tx.prepare("SELECT COUNT(*) FROM entry WHERE name = ?");
                     if (same.bind(1, u"\u00c9T\u00c9").next()) matched = same.integer(0);
                     return q.error();
                   }),
            ERROR_SUCCESS);
  ASSERT_EQ(stored.size(), std::size(kNames) + 3);
  auto sorted = stored;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return kes::text::compareNoCase(a, b) < 0; });
  EXPECT_EQ(stored, sorted);
  EXPECT_EQ(matched, 1);
}

// Another thread that took a facility for made while the write making it was still open read from tables
// its snapshot did not have ("no such table"), and a logon at a starting agent was refused.
TEST_F(MachineTest, AFacilityMadeInAnOpenWriteIsMadeForOtherThreadsOnlyOnceItCommits) {
  const Machine m = open(u"PC01");
  ASSERT_EQ(m.prepare(kSparse), ERROR_SUCCESS);
  std::promise<void> made, checked;
  std::future<void> checkedDone = checked.get_future();
  std::future_status status = std::future_status::timeout;
  std::thread writer([&] {
    EXPECT_EQ(m.write(kSparse, "outer", {}, {},
                      [&](Transaction&) -> DWORD {
                        EXPECT_EQ(m.prepare(kTest), ERROR_SUCCESS);
                        EXPECT_TRUE(m.store().ready(kTest.name, kTest.version, true)) << "the writer sees its own";
                        made.set_value();
                        status = checkedDone.wait_for(std::chrono::seconds(20));  // hang guard
                        return ERROR_SUCCESS;
                      }),
              ERROR_SUCCESS);
  });
  made.get_future().wait();
  EXPECT_FALSE(m.store().ready(kTest.name, kTest.version));
  checked.set_value();
  writer.join();
  EXPECT_EQ(status, std::future_status::ready);
  EXPECT_TRUE(m.store().ready(kTest.name, kTest.version, true));
  EXPECT_EQ(things(m).size(), 2u);
}

TEST_F(MachineTest, ReadsGoOnWhileAnotherThreadWrites) {
  const Machine m = open(u"PC01");
  ASSERT_EQ(m.prepare(kTest), ERROR_SUCCESS);
  std::promise<void> writing;
  std::promise<std::size_t> readerSaw;
  std::future<std::size_t> seen = readerSaw.get_future();
  std::future_status status = std::future_status::timeout;
  std::thread writer([&] {
    setCount(m, u"Alpha", 0);
    m.write(kTest, "set", u"Alpha", {}, [&](Transaction& tx) -> DWORD {
      tx.prepare("UPDATE thing SET count = 41 WHERE name = 'Alpha'").run();
      // A read inside the write sees its change.
      std::int64_t inside = 0;
      m.read(kTest, "get", u"Alpha", [&](Transaction& in) {
        Statement q = in.prepare("SELECT count FROM thing WHERE name = 'Alpha'");
        if (q.next()) inside = q.integer(0);
        return q.error();
      });
      EXPECT_EQ(inside, 41);
      writing.set_value();
      status = seen.wait_for(std::chrono::seconds(20));  // hang guard
      return DWORD(ERROR_SUCCESS);
    });
  });
  writing.get_future().wait();
  // The other thread's read runs while the write is open, and sees what was committed before it.
  readerSaw.set_value(things(m).size());
  writer.join();
  EXPECT_EQ(status, std::future_status::ready) << "a read waited for another thread's write";
  EXPECT_EQ(seen.get(), 2u);
  EXPECT_EQ(things(m)[u"Alpha"].count, 41);
}

// Reads in a reading scope share one transaction, on whichever connection it is: they see this thread's
// writes, another thread's and another connection's at once, even on a clock that stands still, and nothing
// is held after the scope.
TEST_F(MachineTest, AReadingScopeSharesOneTransactionAndHoldsNothingAfterIt) {
  const Machine m = open(u"PC01");
  ASSERT_EQ(m.prepare(kTest), ERROR_SUCCESS);
  ASSERT_EQ(setCount(m, u"Alpha", 1), ERROR_SUCCESS);
  const std::filesystem::path file = m.store().file();
  {
    const ScopedClock frozen(std::make_shared<ManualClock>());
    kes::sync::ReadingScope scope;
    EXPECT_EQ(things(m).at(u"Alpha").count, 1);
    EXPECT_FALSE(kes::testing::noSnapshotHeld(file)) << "the scope's reads share one open transaction";

    DWORD otherThread = ERROR_GEN_FAILURE;
    std::thread([&] { otherThread = setCount(m, u"Alpha", 5); }).join();
    EXPECT_EQ(otherThread, ERROR_SUCCESS) << "another thread's write takes the connection from the scope";
    EXPECT_EQ(things(m).at(u"Alpha").count, 5);

    // While another thread holds the writing connection, the scope's read keeps its transaction on a
    // reading one; this thread's own write must still be seen by its next read.
    whileWriterHeld(m, [&] { EXPECT_EQ(things(m).at(u"Alpha").count, 5); });
    ASSERT_EQ(setCount(m, u"Alpha", 9), ERROR_SUCCESS);
    EXPECT_EQ(things(m).at(u"Alpha").count, 9);

    ASSERT_EQ(kes::testing::changeOutside(file, "UPDATE setting SET value = 'outside'"), 1);
    EXPECT_EQ(settings(m), std::vector<std::u16string>{u"outside"})
        << "another connection's commit ends the snapshot held";
  }
  EXPECT_TRUE(kes::testing::noSnapshotHeld(file)) << "the scope's transactions end with it";
}

// A scope's snapshot goes once it has been held for its time on the process's clock: the next read begins
// another, from after all the log holds, which then no longer keeps the log from being folded into the file.
TEST_F(MachineTest, AReadingScopesSnapshotIsHeldForItsTimeOnTheProcessClock) {
  const auto clock = std::make_shared<ManualClock>();
  const ScopedClock scoped(clock);
  const Machine m = open(u"PC01");
  ASSERT_EQ(m.prepare(kTest), ERROR_SUCCESS);
  ASSERT_EQ(setCount(m, u"Alpha", 1), ERROR_SUCCESS);
  const std::filesystem::path file = m.store().file();
  kes::sync::ReadingScope scope;
  EXPECT_EQ(things(m).at(u"Alpha").count, 1);
  EXPECT_FALSE(kes::testing::noSnapshotHeld(file));
  clock->advanceMs(kes::sync::ReadingScope::kHoldFor.count() - 1);
  EXPECT_EQ(things(m).at(u"Alpha").count, 1);
  EXPECT_FALSE(kes::testing::noSnapshotHeld(file)) << "held within its time";
  clock->advanceMs(1);
  EXPECT_EQ(things(m).at(u"Alpha").count, 1);
  EXPECT_TRUE(kes::testing::noSnapshotHeld(file)) << "let go once its time is up";
}

// A scope's transaction kept on a reading connection is a snapshot from before another thread made a
// facility's tables; the facility, made for this process by then, was read from tables the snapshot did not
// have ("no such table"). It reads as the snapshot has it. Only a scope whose transaction is still within
// its hold when the read comes shows the fault; a slower run passes without it.
TEST_F(MachineTest, AFacilityMadeAfterAScopesSnapshotBeganReadsAsTheSnapshotHasIt) {
  const Machine m = open(u"PC01");
  ASSERT_EQ(m.prepare(kTest), ERROR_SUCCESS);
  ASSERT_EQ(m.prepareToRead(kSparse), ERROR_SUCCESS);
  ASSERT_FALSE(inFile(m, "note"));
  kes::sync::ReadingScope scope;
  // Begins the scope's transaction on a reading connection.
  whileWriterHeld(m, [&] { EXPECT_EQ(things(m).size(), 2u); });
  std::thread([&] {
    EXPECT_EQ(m.write(kSparse, "add", {}, {}, [](Transaction& tx) {
      return tx.prepare("INSERT INTO note(value) VALUES('made')").run();
    }), ERROR_SUCCESS);
  }).join();
  ASSERT_TRUE(m.store().ready(kSparse.name, kSparse.version, true));
  const std::vector<std::u16string> notes = values(m, kSparse, "note");
  EXPECT_TRUE(notes.empty() || notes == std::vector<std::u16string>{u"made"});
}

// A read transaction reads the facility table once for every facility it asks about: what it read must not
// outlive the transaction, nor a write made inside it.
TEST_F(MachineTest, FacilityVersionsAreReadAgainByTheNextTransactionAndAfterAWriteInsideOne) {
  const Machine m = open(u"PC01");
  ASSERT_EQ(m.prepare(kTest), ERROR_SUCCESS);
  const auto look = [](Transaction& tx, std::string_view name) {
    std::int64_t version = 0;
    DWORD err = ERROR_SUCCESS;
    const bool found = tx.facilityVersion(name, version, err);
    EXPECT_EQ(err, ERROR_SUCCESS);
    return found ? version : 0;
  };
  const auto versionOf = [&](std::string_view name) {
    std::int64_t version = -1;
    EXPECT_EQ(m.store().transact(m, false, [&](Transaction& tx) {
      version = look(tx, name);
      return ERROR_SUCCESS;
    }), ERROR_SUCCESS);
    return version;
  };
  EXPECT_EQ(versionOf("test"), kTest.version);
  EXPECT_EQ(versionOf("later"), 0);
  ASSERT_EQ(kes::testing::changeOutside(m.store().file(), "INSERT INTO facility(name, version) VALUES('later', 3)"),
            1);
  EXPECT_EQ(versionOf("later"), 3) << "recorded by another process since the last transaction";

  std::int64_t before = -1, after = -1;
  EXPECT_EQ(m.store().transact(m, false, [&](Transaction& tx) {
    before = look(tx, "nested");
    const DWORD err = m.store().transact(m, true, [](Transaction& w) {
      return w.exec("INSERT INTO facility(name, version) VALUES('nested', 5)");
    });
    after = look(tx, "nested");
    return err;
  }), ERROR_SUCCESS);
  EXPECT_EQ(before, 0);
  EXPECT_EQ(after, 5) << "written inside the reading transaction";
}

namespace {

// The test setting as a number, a memo of a read on the store (owner and name its key), with how often it
// was read.
struct SettingMemo {
  const Machine& m;
  std::shared_ptr<const void> owner = std::make_shared<int>(0);
  int reads = 0;

  DWORD read(Transaction& tx, std::int64_t& value) {
    std::shared_ptr<const std::int64_t> kept;
    const DWORD err = tx.memo<std::int64_t>(owner, u"setting", [&](std::int64_t& made) -> DWORD {
      ++reads;
      Statement q = tx.prepare("SELECT value FROM setting");
      if (q.next()) made = q.integer(0);
      return q.error();
    }, kept);
    if (kept) value = *kept;
    return err;
  }

  std::int64_t operator()() {
    std::int64_t value = -1;
    EXPECT_EQ(m.store().transact(m, false, [&](Transaction& tx) { return read(tx, value); }), ERROR_SUCCESS);
    return value;
  }
};

// Holds the store's writing connection in a write that changes nothing while fn runs, so that fn's reads
// take a reading connection.
void whileWriterIdlyHeld(const Machine& m, const std::function<void()>& fn) {
  std::promise<void> holding, done;
  std::future<void> finished = done.get_future();
  std::thread holder([&] {
    m.store().transact(m, true, [&](Transaction&) -> DWORD {
      holding.set_value();
      finished.wait_for(std::chrono::seconds(20));  // hang guard
      return ERROR_CANCELLED;
    });
  });
  holding.get_future().wait();
  fn();
  done.set_value();
  holder.join();
}

DWORD writeSql(const Machine& m, const std::string& sql) {
  return m.write(kTest, "set", {}, {}, [&](Transaction& tx) { return tx.exec(sql); });
}

}  // namespace

// A memo is kept while the file stays as it was, on the writing connection and on a reading one, and read
// again by the next transaction after any change of the file, whoever made it.
TEST_F(MachineTest, AMemoIsReadAgainAfterEveryChangeOfTheFile) {
  const Machine m = open(u"PC01");
  ASSERT_EQ(m.prepare(kTest), ERROR_SUCCESS);
  const std::filesystem::path file = m.store().file();
  // The same file under another name: a store of its own in this process.
  std::filesystem::create_directory_symlink(file.parent_path(), root_ / "alias");
  std::shared_ptr<kes::machine::Store> other;
  ASSERT_EQ(kes::machine::Store::open(root_ / "alias" / "machine.db", other), ERROR_SUCCESS);
  ASSERT_NE(other.get(), &m.store());
  const auto set = [](std::int64_t value) { return "UPDATE setting SET value = " + std::to_string(value); };
  struct Change {
    const char* by;
    std::function<bool(std::int64_t)> to;
  };
  const Change changes[] = {
      {"another connection", [&](std::int64_t n) { return kes::testing::changeOutside(file, set(n)) == 1; }},
      {"another store of the file",
       [&](std::int64_t n) {
         return other->transact(m, true, [&](Transaction& tx) { return tx.exec(set(n)); }) == ERROR_SUCCESS;
       }},
      {"a write of this store", [&](std::int64_t n) { return writeSql(m, set(n)) == ERROR_SUCCESS; }},
      {"another process",
       [&](std::int64_t n) {
         return inChildren(1, [&](int) {
                  Machine child;
                  return Machine::open(u"PC01", child) || writeSql(child, set(n)) ? 1 : 0;
                }) == std::vector<int>{0};
       }},
  };
  ASSERT_EQ(writeSql(m, set(1)), ERROR_SUCCESS);
  std::int64_t count = 1;
  for (const bool onReader : {false, true}) {
    SettingMemo setting{m};
    const auto read = [&] {
      std::int64_t seen = -1;
      if (onReader) whileWriterIdlyHeld(m, [&] { seen = setting(); });
      else seen = setting();
      return seen;
    };
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(change.by) + (onReader ? " on a reading connection" : " on the writing one"));
      EXPECT_EQ(read(), count);
      const int reads = setting.reads;
      EXPECT_EQ(read(), count);
      EXPECT_EQ(setting.reads, reads) << "nothing changed: kept";
      ASSERT_TRUE(change.to(++count));
      EXPECT_EQ(read(), count);
      EXPECT_EQ(setting.reads, reads + 1);
    }
  }
}

// A write sees its own rows before the file's version counts them: a transaction that has written, or may,
// neither finds a memo nor keeps one, and one undone leaves the memo made before it as true as it was.
TEST_F(MachineTest, OnlyATransactionThatHasWrittenNothingFindsOrKeepsAMemo) {
  const Machine m = open(u"PC01");
  ASSERT_EQ(m.prepare(kTest), ERROR_SUCCESS);
  ASSERT_EQ(writeSql(m, "UPDATE setting SET value = 1"), ERROR_SUCCESS);
  SettingMemo setting{m};
  ASSERT_EQ(setting(), 1);
  std::int64_t inWrite = -1, changed = -1, nestedRead = -1;
  EXPECT_EQ(m.store().transact(m, true, [&](Transaction& tx) -> DWORD {
    if (const DWORD err = setting.read(tx, inWrite)) return err;
    if (const DWORD err = tx.exec("UPDATE setting SET value = 2")) return err;
    if (const DWORD err = setting.read(tx, changed)) return err;
    if (const DWORD err = m.read(kTest, "get", {}, [&](Transaction& in) { return setting.read(in, nestedRead); }))
      return err;
    return ERROR_CANCELLED;
  }), ERROR_CANCELLED);
  EXPECT_EQ(inWrite, 1);
  EXPECT_EQ(changed, 2) << "the write's own row";
  EXPECT_EQ(nestedRead, 2) << "a read inside the write";
  EXPECT_EQ(setting.reads, 4);
  EXPECT_EQ(setting(), 1) << "the write was undone";
  EXPECT_EQ(setting.reads, 4);

  // A read that writes inside itself on the same thread: its reads after the write see it.
  std::int64_t before = -1, after = -1;
  EXPECT_EQ(m.store().transact(m, false, [&](Transaction& tx) -> DWORD {
    if (const DWORD err = setting.read(tx, before)) return err;
    if (const DWORD err = writeSql(m, "UPDATE setting SET value = 3")) return err;
    return setting.read(tx, after);
  }), ERROR_SUCCESS);
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 3);
  EXPECT_EQ(setting(), 3);
}

// Keys differ by owner, name and type, and a value read in error is not kept. A connection keeps the last
// few memos and lets go of those of an older file, owners with them.
TEST_F(MachineTest, MemosAreToldApartAndAConnectionKeepsFew) {
  const Machine m = open(u"PC01");
  ASSERT_EQ(m.prepare(kTest), ERROR_SUCCESS);
  const auto owner = std::make_shared<int>(0), another = std::make_shared<int>(0);
  int reads = 0;
  const auto memo = [&](const std::shared_ptr<const void>& by, std::u16string_view name, auto made,
                        DWORD err = ERROR_SUCCESS) {
    using T = decltype(made);
    std::shared_ptr<const T> kept;
    EXPECT_EQ(m.store().transact(m, false, [&](Transaction& tx) {
      return tx.memo<T>(by, name, [&](T& out) { ++reads; out = made; return err; }, kept);
    }), err);
    return kept ? std::optional<T>(*kept) : std::nullopt;
  };
  EXPECT_EQ(memo(owner, u"a", 1), 1);
  EXPECT_EQ(memo(owner, u"b", 2), 2);
  EXPECT_EQ(memo(another, u"a", 3), 3);
  EXPECT_EQ(memo(owner, u"a", std::string("text")), "text");
  EXPECT_EQ(memo(owner, u"c", 4, ERROR_NOT_FOUND), std::nullopt);
  EXPECT_EQ(reads, 5);
  EXPECT_EQ(memo(owner, u"a", 0), 1);
  EXPECT_EQ(memo(owner, u"b", 0), 2);
  EXPECT_EQ(memo(another, u"a", 0), 3);
  EXPECT_EQ(memo(owner, u"a", std::string()), "text");
  EXPECT_EQ(reads, 5);
  EXPECT_EQ(memo(owner, u"c", 5), 5) << "read again after an error";

  std::vector<std::weak_ptr<int>> owners;
  for (std::size_t i = 0; i < 2 * Transaction::kMemos; ++i) {
    const auto made = std::make_shared<int>(0);
    owners.push_back(made);
    memo(made, u"n", 0);
  }
  const auto held = [&] {
    std::vector<bool> out;
    for (const auto& o : owners) out.push_back(!o.expired());
    return out;
  };
  std::vector<bool> newest(owners.size(), false);
  std::fill(newest.end() - Transaction::kMemos, newest.end(), true);
  EXPECT_EQ(held(), newest) << "the last made are kept";
  ASSERT_EQ(writeSql(m, "UPDATE setting SET value = 5"), ERROR_SUCCESS);
  memo(owner, u"after", 0);
  EXPECT_EQ(held(), std::vector<bool>(owners.size(), false)) << "those of the file before go";
}

TEST(Facilities, EveryFacilityIsFoundByItsNameAndHasAWellFormedBaseSeed) {
  for (const Facility* f : facilities()) {
    SCOPED_TRACE(std::string(f->name));
    EXPECT_EQ(findFacility(f->name), f);
    std::vector<SeedRows> rows;
    SeedError error;
    EXPECT_EQ(parseSeed(*f, f->baseSeed.empty() ? "{}" : f->baseSeed, u"base", rows, &error), ERROR_SUCCESS)
        << toUtf8(error.message);
    for (const Table& t : f->tables)
      for (const Column& c : t.columns) {
        SeedValue v;
        EXPECT_EQ(fallbackValue(c, v), ERROR_SUCCESS) << c.name;
      }
  }
  EXPECT_EQ(findFacility("nothing"), nullptr);
}

// A facility registered after the list was made would be in no store: the process says so and ends.
TEST(FacilitiesDeathTest, AFacilityRegisteredAfterTheListWasMadeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_FALSE(facilities().empty());
  static const Facility late = [] {
    Facility f;
    f.name = "latecomer";
    return f;
  }();
  EXPECT_DEATH(registerFacility([]() -> const Facility& { return late; }),
               "the facility \"latecomer\" registered after the list of facilities was made");
  EXPECT_EQ(findFacility("latecomer"), nullptr);
}

// KESTRAVA_NOW sets the process's clock: running from a local time, or held there when frozen; any other
// text is refused with a message and leaves the clock alone.
TEST(ClockFromEnvironment, RunningFrozenAndRefused) {
  kes::testing::ScopedEnv tz("TZ", std::string("Europe/Berlin"));
  ::tzset();
  constexpr ULONGLONG kNoonUtc = 130022928000000000ull;  // 2013-01-10 12:00:00 UTC
  struct Case {
    const char* text;
    bool ok;
    bool frozen;
    ULONGLONG at;
  } cases[] = {
      {"2013-01-10 13:00 frozen", true, true, kNoonUtc},
      {"2013-01-10T13:00:30 frozen", true, true, kNoonUtc + 300000000ull},
      {"2013-01-10 13:00", true, false, kNoonUtc},
      {"2013-01-10 13:00 Frozen", false, false, 0},
      {"2013-01-10 13:00 frozen now", false, false, 0},
      {"2013-13-10 13:00", false, false, 0},
      // A day its month does not have is refused, not carried into the next month.
      {"2026-02-30 10:00", false, false, 0},
      {"2023-02-29 10:00", false, false, 0},
      {"2026-04-31 10:00", false, false, 0},
      {"2024-02-29 12:00", true, false, 133536780000000000ull},
      {"2013-01-10", false, false, 0},
      {"yesterday", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kes::testing::ScopedEnv now("KESTRAVA_NOW", std::string(c.text));
    kes::machine::setClock(nullptr);
    std::string error;
    EXPECT_EQ(kes::machine::setClockFromEnvironment(error), c.ok);
    if (!c.ok) {
      EXPECT_NE(error.find(c.text), std::string::npos);
      continue;
    }
    const ULONGLONG first = kes::machine::fileTimeNow();
    EXPECT_GE(first, c.at);
    EXPECT_LT(first, c.at + 600000000ull);  // within a minute of it
    if (c.frozen) {
      EXPECT_EQ(kes::machine::fileTimeNow(), first);
      kes::machine::currentClock()->sleepMs(1500);
      EXPECT_EQ(kes::machine::fileTimeNow(), first + 15000000ull);
    }
  }
  kes::machine::setClock(nullptr);
  ::tzset();
}
