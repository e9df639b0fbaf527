// The demo network's generator: the root it makes opens and seeds on every computer, holds the described
// counts and special computers, and is the same to the byte for the same seed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <sstream>

#include "demo/network.h"
#include "platform/accounts/accounts.h"
#include "platform/directory/directory.h"
#include "platform/fs/root.h"
#include "platform/machine/facilities.h"
#include "platform/machine/machine.h"
#include "platform/power/power.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/testing/temp_root.h"
#include "platform/text/utf.h"

namespace {

namespace fs = std::filesystem;
using kes::demo::Network;
using kes::demo::NetworkComputer;
using kes::demo::NetworkOptions;

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file below the root by relative path, with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = readAll(entry.path());
  return files;
}

// Names compared as the stores compare them, for tables kept in their key's order.
int compareNames(void*, int aBytes, const void* a, int bBytes, const void* b) {
  const std::u16string_view x(static_cast<const char16_t*>(a), static_cast<std::size_t>(aBytes) / 2);
  const std::u16string_view y(static_cast<const char16_t*>(b), static_cast<std::size_t>(bBytes) / 2);
  return kes::text::compareNoCase(x, y);
}

// The rows of the given queries, one line a row; the registry's write times are left out.
std::string dump(const fs::path& file, const std::vector<std::string>& queries) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) out = "cannot open";
  sqlite3_create_collation_v2(db, "WIN", SQLITE_UTF16_ALIGNED, nullptr, compareNames, nullptr);
  for (const std::string& query : queries) {
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &select, nullptr) != SQLITE_OK)
      ADD_FAILURE() << file << ": " << query << ": " << sqlite3_errmsg(db);
    while (select && sqlite3_step(select) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(select); ++i) {
        const auto* text = sqlite3_column_text(select, i);
        out += text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(select, i)) : "NULL";
        out += '|';
      }
      out += '\n';
    }
    sqlite3_finalize(select);
  }
  sqlite3_close(db);
  return out;
}

std::string dumpMachine(const fs::path& host) {
  std::vector<std::string> queries;
  const std::string list = dump(host / "machine.db", {"SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"});
  std::istringstream names(list);
  for (std::string name; std::getline(names, name);)
    queries.push_back("SELECT * FROM \"" + name.substr(0, name.size() - 1) + "\"");  // in the order it is kept
  return list + dump(host / "machine.db", queries);
}

std::string dumpRegistry(const fs::path& host) {
  return dump(host / "registry.db",
              {"SELECT id, parent, hex(name) FROM keys ORDER BY id", "SELECT key, hex(name), type, hex(data) FROM vals ORDER BY id"});
}

class DemoNetworkTest : public kes::testing::TempRootTest {
 protected:
  NetworkOptions options(std::size_t computers = 0, const fs::path& root = {}) const {
    NetworkOptions o;
    o.description = KES_DEMO_DESCRIPTION;
    o.root = root.empty() ? root_ : root;
    o.computers = computers;
    o.adminComputer = "TESTHOST";
    o.adminUser = "demoadmin";
    return o;
  }
  Network make(const NetworkOptions& o) {
    Network network;
    std::string error;
    EXPECT_EQ(kes::demo::makeNetwork(o, network, error), 0u) << error;
    return network;
  }
  static const NetworkComputer& find(const Network& n, const std::string& name) {
    for (const NetworkComputer& c : n.computers)
      if (c.name == name) return c;
    ADD_FAILURE() << "no computer " << name;
    static const NetworkComputer none;
    return none;
  }
  static kes::machine::Machine open(const std::string& name) {
    kes::machine::Machine m;
    EXPECT_EQ(kes::machine::Machine::open(kes::text::toUtf16(name), m), 0u) << name;
    return m;
  }
};

TEST_F(DemoNetworkTest, EveryComputerSeedsEveryFacilityAndTheDirectoryLoads) {
  const Network network = make(options());
  ASSERT_EQ(network.computers.size(), 50u);
  EXPECT_EQ(network.users, 31u);
  for (const NetworkComputer& c : network.computers) {
    const kes::machine::Machine m = open(c.name);
    for (const kes::machine::Facility* facility : kes::machine::facilities()) {
      kes::machine::SeedError error;
      EXPECT_EQ(m.prepare(*facility, &error), 0u) << c.name << " " << facility->name << ": " << kes::text::toUtf8(error.message);
    }
  }
  const kes::directory::DirectoryLoad load = kes::directory::loadDirectory(root_ / "directory.ldif");
  ASSERT_TRUE(load) << kes::text::toUtf8(load.message);
  const auto* office = load.directory->find(u"CN=Office Printing,CN=Groups,DC=kesdemo,DC=test");
  ASSERT_NE(office, nullptr);
  // The spooler's group holds the two departments' groups, not computers.
  EXPECT_EQ(office->values(u"member"), (std::vector<std::string>{"CN=Accounting PCs,CN=Groups,DC=kesdemo,DC=test",
                                                                 "CN=Engineering PCs,CN=Groups,DC=kesdemo,DC=test"}));
  const auto* admins = load.directory->find(u"CN=Domain Admins,CN=Groups,DC=kesdemo,DC=test");
  ASSERT_NE(admins, nullptr);
  EXPECT_EQ(admins->values(u"member").back(), "CN=demoadmin,OU=People,DC=kesdemo,DC=test");
  for (const NetworkComputer& c : network.computers) EXPECT_NE(load.directory->find(kes::text::toUtf16(c.dn)), nullptr) << c.dn;
}

TEST_F(DemoNetworkTest, TheSpecialComputersBehaveAsDescribed) {
  const Network network = make(options());
  EXPECT_FALSE(find(network, "ENG-WS02").on);
  kes::power::PowerRecord power;
  ASSERT_EQ(kes::power::Power(open("ENG-WS02")).read(power), 0u);
  EXPECT_EQ(power.state, kes::power::PowerState::Off);

  // The refusing computer turns down its first service start only, and its spooler is stopped.
  ASSERT_TRUE(find(network, "ACC-WS02").spoolerStopped);
  kes::services::ServiceManager scm;
  ASSERT_EQ(kes::services::ServiceManager::open(u"ACC-WS02", SC_MANAGER_ALL_ACCESS, scm), 0u);
  kes::services::Service spooler;
  ASSERT_EQ(scm.openService(u"Spooler", SERVICE_ALL_ACCESS, spooler), 0u);
  SERVICE_STATUS_PROCESS status{};
  ASSERT_EQ(spooler.status(status), 0u);
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(spooler.start(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(spooler.start(), 0u);

  const NetworkComputer& slow = find(network, "LT02");
  EXPECT_GT(slow.slowMs, network.hangLimitSeconds * 1000);
  std::vector<kes::machine::Fault> faults;
  ASSERT_EQ(open("LT02").faults().list(faults), 0u);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].facility, u"power");
  EXPECT_EQ(faults[0].delayMs, slow.slowMs);

  const NetworkComputer& low = find(network, "ACC-WS01");
  EXPECT_TRUE(low.lowDisk);
  ASSERT_FALSE(low.tempFiles.empty());
  for (const std::string& file : low.tempFiles) {
    ASSERT_EQ(file.rfind("C:\\Temp\\", 0), 0u) << file;
    EXPECT_TRUE(fs::is_regular_file(root_ / "hosts/ACC-WS01/drive_c/Temp" / file.substr(8))) << file;
  }

  // The admin's computer carries the demo's hang limit in its profile key.
  kes::registry::Registry registry;
  ASSERT_EQ(open("TESTHOST").registry(registry), 0u);
  kes::registry::Key key;
  ASSERT_EQ(registry.openKey(kes::registry::Hive::LocalMachine, u"SOFTWARE\\Halbrook Systems\\Kestrava v8\\Preferences",
                             KEY_READ, key),
            0u);
  DWORD seconds = 0, size = sizeof seconds;
  ASSERT_EQ(key.queryValue(u"sa_AbortHangedNodesAfterSecs", nullptr, reinterpret_cast<BYTE*>(&seconds), &size), 0u);
  EXPECT_EQ(seconds, network.hangLimitSeconds);
}

// Made stores hold times of their making; the generator's own files are compared here, unprepared.
TEST_F(DemoNetworkTest, TheSameSeedGivesTheSameBytesAndAnotherSeedOthers) {
  const auto unprepared = [this](const fs::path& root) {
    NetworkOptions o = options(0, root);
    o.prepare = false;
    return o;
  };
  make(unprepared(root_));
  const fs::path again = root_ / "again";
  const fs::path other = root_ / "other";
  make(unprepared(again));
  NetworkOptions reseeded = unprepared(other);
  reseeded.seed = 7;
  make(reseeded);
  auto first = tree(root_);
  std::erase_if(first, [](const auto& file) { return file.first.rfind("again", 0) == 0 || file.first.rfind("other", 0) == 0; });
  EXPECT_EQ(first, tree(again));
  EXPECT_NE(first, tree(other));
}

// Without the temporary files every other byte stays as it was: the files' draws are still made.
TEST_F(DemoNetworkTest, LeavingOutTheTemporaryFilesChangesNothingElse) {
  NetworkOptions first = options(20);
  first.prepare = false;
  const Network with = make(first);
  const fs::path bare = root_ / "bare";
  NetworkOptions o = options(20, bare);
  o.tempFiles = false;
  o.prepare = false;
  const Network without = make(o);
  auto full = tree(root_);
  std::erase_if(full, [](const auto& file) { return file.first.rfind("bare", 0) == 0; });
  std::size_t temporary = 0;
  std::erase_if(full, [&](const auto& file) {
    const bool isTemp = file.first.find("/Temp/~DF") != std::string::npos;
    temporary += isTemp;
    return isTemp;
  });
  EXPECT_GT(temporary, 0u);
  EXPECT_EQ(full, tree(bare));
  ASSERT_EQ(with.computers.size(), without.computers.size());
  for (std::size_t i = 0; i < with.computers.size(); ++i) {
    EXPECT_EQ(with.computers[i].name, without.computers[i].name);
    EXPECT_EQ(with.computers[i].lowDisk, without.computers[i].lowDisk);
    EXPECT_TRUE(without.computers[i].tempFiles.empty()) << without.computers[i].name;
  }
}

// A prepared root holds what its computers' first use (a read of each facility) would have seeded, and its live
// root is left to it.
// The admin's computer is left out: the account of the process that first uses it is added to it then.
// First use reads: tables that seeding leaves empty are made at their facility's first write, in either root.
// The lock-out policy make-network is given reaches every computer's accounts; without one, none locks.
TEST_F(DemoNetworkTest, EveryComputerTakesTheLockOutPolicyGiven) {
  NetworkOptions o = options(3);
  o.lockoutThreshold = 5;
  o.lockoutDurationSeconds = 900;
  o.lockoutWindowSeconds = 300;
  const Network network = make(o);
  const Network plain = make(options(3, root_ / "plain"));
  for (const NetworkComputer& c : network.computers) {
    if (kes::fs::isLocalHost(kes::text::toUtf16(c.name))) continue;
    kes::accounts::LockoutPolicy policy;
    ASSERT_EQ(kes::accounts::LocalAccounts(open(c.name)).lockoutPolicy(policy), 0u) << c.name;
    EXPECT_EQ(policy.threshold, 5u) << c.name;
    EXPECT_EQ(policy.durationSeconds, 900u) << c.name;
    EXPECT_EQ(policy.windowSeconds, 300u) << c.name;
  }
  const kes::testing::ScopedEnv atPlain("KESTRAVA_ROOT", (root_ / "plain").string());
  kes::accounts::LockoutPolicy policy;
  ASSERT_EQ(kes::accounts::LocalAccounts(open(plain.computers.back().name)).lockoutPolicy(policy), 0u);
  EXPECT_EQ(policy.threshold, 0u);
}

TEST_F(DemoNetworkTest, APreparedRootHoldsWhatFirstUseWouldSeed) {
  const fs::path plain = root_ / "plain";
  const Network network = make(options(12));
  NetworkOptions o = options(12, plain);
  o.prepare = false;
  make(o);
  const kes::testing::ScopedEnv atPlain("KESTRAVA_ROOT", plain.string());
  for (const NetworkComputer& c : network.computers) {
    const fs::path prepared = root_ / "hosts" / c.name;
    if (kes::fs::isLocalHost(kes::text::toUtf16(c.name))) {
      EXPECT_FALSE(fs::exists(prepared / "machine.db")) << c.name;
      continue;
    }
    if (c.name == network.adminComputer) continue;
    const kes::machine::Machine m = open(c.name);
    for (const kes::machine::Facility* facility : kes::machine::facilities()) ASSERT_EQ(m.prepareToRead(*facility), 0u);
    kes::registry::Registry registry;
    ASSERT_EQ(m.registry(registry), 0u);
    kes::services::ServiceManager manager;
    ASSERT_EQ(kes::services::ServiceManager::open(kes::text::toUtf16(c.name), SC_MANAGER_CONNECT, manager), 0u);
    EXPECT_EQ(dumpMachine(prepared), dumpMachine(plain / "hosts" / c.name)) << c.name;
    EXPECT_EQ(dumpRegistry(prepared), dumpRegistry(plain / "hosts" / c.name)) << c.name;
  }
}

// The bytes a store's pages take, what its process has not yet folded into the file included.
std::int64_t storeBytes(const fs::path& file) {
  const std::string count = dump(file, {"PRAGMA page_count", "PRAGMA page_size"});
  std::istringstream lines(count);
  std::int64_t pages = 0, pageSize = 0;
  char bar = 0;
  lines >> pages >> bar >> pageSize;
  return pages * pageSize;
}

// A computer's machine.db of a made network takes at most 44 KiB: a third of what it took when every
// facility's tables were made in it at once.
TEST_F(DemoNetworkTest, EveryComputersMachineStoreTakesAtMost44KiB) {
  const Network network = make(options(12));
  for (const NetworkComputer& c : network.computers) {
    const fs::path file = root_ / "hosts" / c.name / "machine.db";
    if (!fs::exists(file)) continue;  // the live root, seeded at its first use
    EXPECT_LE(storeBytes(file), 44 * 1024) << c.name;
    EXPECT_GT(storeBytes(file), 0) << c.name;
  }
}

TEST_F(DemoNetworkTest, ASmallerNetworkKeepsTheSetsAndTheSpecialComputers) {
  const Network network = make(options(10));
  ASSERT_EQ(network.computers.size(), 10u);
  std::map<std::string, int> sets;
  for (const NetworkComputer& c : network.computers) ++sets[c.set];
  EXPECT_EQ(sets, (std::map<std::string, int>{{"controller", 1}, {"ACC-WS", 3}, {"ENG-WS", 2}, {"LT", 2}, {"SRV", 1}, {"admin", 1}}));
  EXPECT_TRUE(find(network, "ACC-WS02").refusesStartOnce);
  EXPECT_FALSE(find(network, "ENG-WS02").on);
  EXPECT_GT(find(network, "LT02").slowMs, 0u);
  // Hundreds of computers in a set are numbered with enough digits to sort, and the specials keep their places.
  NetworkOptions many = options(400, root_ / "big");
  many.prepare = false;  // only names and sets are looked at
  const Network big = make(many);
  EXPECT_EQ(big.computers.size(), 400u);
  EXPECT_EQ(big.computers[1].name, "ACC-WS001");
  // Slowed roots answer every facility's operations later, and still answer.
  NetworkOptions slowed = options(10, root_ / "slowed");
  slowed.delayMs = 10;
  make(slowed);
  kes::testing::ScopedEnv slowedRoot("KESTRAVA_ROOT", (root_ / "slowed").string());
  std::vector<kes::machine::Fault> faults;
  ASSERT_EQ(open("ACC-WS03").faults().list(faults), 0u);
  EXPECT_EQ(faults.size(), kes::machine::facilities().size());
  kes::power::PowerRecord power;
  EXPECT_EQ(kes::power::Power(open("ACC-WS03")).read(power), 0u);
  EXPECT_FALSE(find(big, "ENG-WS002").on);
  EXPECT_TRUE(find(big, "ENG-WS003").on);
}

TEST_F(DemoNetworkTest, AFaultyDescriptionOrAUsedRootIsRefusedWithAReason) {
  const std::string good = readAll(KES_DEMO_DESCRIPTION);
  const struct {
    const char* what;
    std::string from, to;
  } cases[] = {
      {"not JSON", "{", "["},
      {"no seed", "\"seed\": 20130107", "\"seed\": \"x\""},
      {"a set in an undescribed container", "\"container\": \"OU=Laptops\"", "\"container\": \"OU=Nowhere\""},
      {"a group naming a later group", "\"group:Accounting\", \"group:Engineering\"", "\"group:Office Printing\""},
      {"a disk letter twice", "{\"letter\": \"D\"", "{\"letter\": \"C\""},
      {"a bad domain SID", "S-1-5-21-2113311990", "X-1"},
      {"a set prefix leaving the root", "\"prefix\": \"LT\"", "\"prefix\": \"../LT\""},
      {"a controller named \"..\"", "\"name\": \"DC01\"", "\"name\": \"..\""},
      {"a share with a slash", "\"Scans\"", "\"../../Scans\""},
      // Texts go into the seed files and registry files as they are read: a control character or a line end
      // would make them unreadable, and a backslash in a program's name another key.
      {"a processor name with a control character", "Intel(R) Core(TM) i5-3470", "Intel(R)\\u0001 i5-3470"},
      {"a program name with a line end", "\"name\": \"7-Zip 9.20\"", "\"name\": \"7-Zip\\r\\n[HKEY_USERS\\\\X]\""},
      {"a program name with a backslash", "\"name\": \"7-Zip 9.20\"", "\"name\": \"..\\\\7-Zip\""},
  };
  for (const auto& c : cases) {
    std::string text = good;
    const auto at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.what;
    text.replace(at, c.from.size(), c.to);
    const fs::path file = root_ / "bad.json";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    NetworkOptions o = options(0, root_ / "bad");
    o.description = file;
    Network network;
    std::string error;
    EXPECT_EQ(kes::demo::makeNetwork(o, network, error), static_cast<DWORD>(ERROR_BAD_FORMAT)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_TRUE(network.computers.empty()) << c.what;
    fs::remove_all(root_ / "bad");
  }

  make(options());
  const std::string before = readAll(root_ / "directory.ldif");
  Network network;
  std::string error;
  EXPECT_EQ(kes::demo::makeNetwork(options(), network, error), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_NE(error.find("already holds computers"), std::string::npos) << error;
  EXPECT_EQ(readAll(root_ / "directory.ldif"), before);
}

}  // namespace
