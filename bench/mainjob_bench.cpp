// The main job as kesconsole runs it: the demo's inventory definition over a make-network network, with
// the four central services on the network root's SQLite database, run with up to 16 nodes, its run record
// and HTML report written, and the inventory queue drained before the clock stops. Beside it, in the same
// run, a plain reader of the same facts from the same files: SQLite, prepared statements, one thread; and a
// fair reader of everything the job's records hold, writing it to a scratch database in batches, taking
// turns with the plain one computer by computer. Counters give the job and the readers per computer and
// their ratios, in wall time and in CPU time (the job's over all its threads: the engine's pause between
// started nodes costs wall time but no CPU), the wall time beyond those pauses and its ratio, the kernel's
// share of the job's CPU and its threads' context switches per computer, the job's seconds by phase, and the
// heap before and after the job: its free blocks, the bytes its arenas hold from the system and the bytes
// free in them (what a job leaves there slows the allocator of the next). The root lives under the
// temporary folder (a disk, as a network root would be) and is
// removed when the bench ends, however it ends; KESTRAVA_BENCH_NETWORKS keeps it for the next run
// (bench/benchnetwork.h).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchnetwork.h"
#include "bench/janitor.h"
#include "database/connection.h"
#include "platform/text/utf.h"
#include "scopeaction/scopewright/testing/mainjob.h"

namespace {

using kes::bench::BenchNetwork;
namespace fs = std::filesystem;

using kes::mainjob::kDefinition;

// CPU seconds of the clock given: the process's (every thread, those ended included) or the thread's.
double CpuSeconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The process's CPU split between its own code and the kernel's, and how often its threads gave way.
struct Usage {
  double user = 0, kernel = 0, switches = 0;

  static Usage now() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return {seconds(r.ru_utime), seconds(r.ru_stime), static_cast<double>(r.ru_nvcsw + r.ru_nivcsw)};
  }
  Usage operator-(const Usage& before) const {
    return {user - before.user, kernel - before.kernel, switches - before.switches};
  }
};

// The heap's state as the allocator counts it, over all its arenas.
struct Heap {
  double freeBlocks = 0, arenaBytes = 0, freeBytes = 0;

  static Heap Now() {
    const struct mallinfo2 info = ::mallinfo2();
    return {static_cast<double>(info.ordblks), static_cast<double>(info.arena), static_cast<double>(info.fordblks)};
  }
};

// --- the plain reader -------------------------------------------------------------------------------

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* operator*() const { return stmt_; }
  bool Row() { return stmt_ && sqlite3_step(stmt_) == SQLITE_ROW; }
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Every column of every row, as a reader copying them out would touch them.
std::size_t TakeRows(Statement& statement) {
  std::size_t bytes = 0;
  while (statement.Row())
    for (int i = 0; i < sqlite3_column_count(*statement); ++i) bytes += static_cast<std::size_t>(sqlite3_column_bytes(*statement, i)) + 1;
  statement.Reset();
  return bytes;
}

// The row's columns from the first given as one text, each with its length ahead of it.
std::string Columns(Statement& statement, int first) {
  std::string data;
  for (int i = first; i < sqlite3_column_count(*statement); ++i) {
    const auto* value = static_cast<const char*>(sqlite3_column_blob(*statement, i));
    const int size = sqlite3_column_bytes(*statement, i);
    data += std::to_string(size);
    data += ':';
    if (value) data.append(value, static_cast<std::size_t>(size));
  }
  return data;
}

// Key names are matched by their stored fold: lower case, UTF-16BE.
std::vector<unsigned char> Fold(std::u16string_view name) {
  std::vector<unsigned char> out;
  for (char16_t c : kes::text::toLower(name)) {
    out.push_back(static_cast<unsigned char>(c >> 8));
    out.push_back(static_cast<unsigned char>(c & 0xFF));
  }
  return out;
}

class Registry {
 public:
  explicit Registry(sqlite3* db)
      : child_(db, "SELECT id FROM keys WHERE parent = ? AND fold = ?"),
        children_(db, "SELECT id FROM keys WHERE parent = ?"),
        values_(db, "SELECT name, type, data FROM vals WHERE key = ?") {}

  // 0 when the path is missing.
  std::int64_t Key(std::initializer_list<std::u16string_view> path) {
    std::int64_t id = 0;
    for (std::u16string_view name : path) {
      const std::vector<unsigned char> fold = Fold(name);
      sqlite3_bind_int64(*child_, 1, id);
      sqlite3_bind_blob(*child_, 2, fold.data(), static_cast<int>(fold.size()), SQLITE_TRANSIENT);
      id = child_.Row() ? sqlite3_column_int64(*child_, 0) : 0;
      child_.Reset();
      if (id == 0) return 0;
    }
    return id;
  }
  std::size_t Values(std::int64_t key) {
    sqlite3_bind_int64(*values_, 1, key);
    return TakeRows(values_);
  }
  // The key's values as one text.
  std::string Copy(std::int64_t key) {
    std::string data;
    sqlite3_bind_int64(*values_, 1, key);
    while (values_.Row()) data += Columns(values_, 0);
    values_.Reset();
    return data;
  }
  std::vector<std::int64_t> Children(std::int64_t key) {
    std::vector<std::int64_t> ids;
    sqlite3_bind_int64(*children_, 1, key);
    while (children_.Row()) ids.push_back(sqlite3_column_int64(*children_, 0));
    children_.Reset();
    return ids;
  }

 private:
  Statement child_, children_, values_;
};

// Names compared as the stores compare them: tables kept in their key's order need it to be read at all.
int CompareNames(void*, int aBytes, const void* a, int bBytes, const void* b) {
  const std::u16string_view x(static_cast<const char16_t*>(a), static_cast<std::size_t>(aBytes) / 2);
  const std::u16string_view y(static_cast<const char16_t*>(b), static_cast<std::size_t>(bBytes) / 2);
  return kes::text::compareNoCase(x, y);
}

// The definition's facts of one computer: the system's name and service pack and the installed software
// from its registry; memory, processors and drives from its machine.db. Bytes read, 0 when a file is missing.
std::size_t ReadFacts(const fs::path& host) {
  std::size_t bytes = 0;
  sqlite3* machine = nullptr;
  if (sqlite3_open_v2((host / "machine.db").c_str(), &machine, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_create_collation_v2(machine, "WIN", SQLITE_UTF16_ALIGNED, nullptr, CompareNames, nullptr);
    for (const char* sql : {"SELECT * FROM memory", "SELECT * FROM processor", "SELECT * FROM volume"}) {
      Statement statement(machine, sql);
      bytes += TakeRows(statement);
    }
  }
  sqlite3_close(machine);
  sqlite3* registry = nullptr;
  if (sqlite3_open_v2((host / "registry.db").c_str(), &registry, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    Registry keys(registry);
    bytes += keys.Values(keys.Key({u"HKEY_LOCAL_MACHINE", u"SOFTWARE", u"Microsoft", u"Windows NT", u"CurrentVersion"}));
    const std::int64_t uninstall =
        keys.Key({u"HKEY_LOCAL_MACHINE", u"SOFTWARE", u"Microsoft", u"Windows", u"CurrentVersion", u"Uninstall"});
    for (std::int64_t product : keys.Children(uninstall)) bytes += keys.Values(product);
  }
  sqlite3_close(registry);
  return bytes;
}

// --- the fair reader ---------------------------------------------------------------------------------

// Everything the job reads, from the same files, written as the job writes its inventory: the operating
// system (its registry keys, names, identity and WMI classes, the services, power and firewall settings the
// job's OS record reads), memory with its arrays, locations and modules, the processors, the drives and the
// installed products. One row per record or element, its values copied out as a reader building it would.
// The rows go to a scratch database laid out and kept as the central one is (a rollback journal, every
// commit synced), as the inventory service writes them: the computer's network object looked up (made with
// an ID from the counters' table the first time), per kind of record its time stamp looked up, its old rows
// deleted, each new row given an ID from the counters, each product looked up in a catalogue (added the first
// time), and the time stamp updated; one commit for a batch of computers, as the inventory queue takes them.
class FairReader {
 public:
  static constexpr int kBatch = 11;

  explicit FairReader(const fs::path& scratch) {
    if (sqlite3_open((scratch / "fair.db").c_str(), &out_) != SQLITE_OK) return;
    sqlite3_exec(out_,
                 "CREATE TABLE IF NOT EXISTS Max_IDs(TableName TEXT PRIMARY KEY, Max_ID INT NOT NULL);"
                 "CREATE TABLE IF NOT EXISTS NetworkObjects(ID INTEGER PRIMARY KEY, BindString TEXT NOT NULL,"
                 " Type INT NOT NULL);"
                 "CREATE INDEX IF NOT EXISTS NetworkObjectsByName ON NetworkObjects(BindString, Type);"
                 "CREATE TABLE IF NOT EXISTS Facts(ID INTEGER PRIMARY KEY, MachineID INT NOT NULL, Kind TEXT NOT NULL,"
                 " Item TEXT NOT NULL, ProductID INT, Data BLOB);"
                 "CREATE INDEX IF NOT EXISTS FactsByMachine ON Facts(MachineID, Kind);"
                 "CREATE TABLE IF NOT EXISTS Products(ID INTEGER PRIMARY KEY, Name BLOB NOT NULL);"
                 "CREATE INDEX IF NOT EXISTS ProductsByName ON Products(Name);"
                 "CREATE TABLE IF NOT EXISTS UpdateTimestamps(MachineID INT NOT NULL, InventoryType TEXT NOT NULL,"
                 " LastUpdatedOn INT NOT NULL, PRIMARY KEY(MachineID, InventoryType));"
                 "INSERT OR IGNORE INTO Max_IDs VALUES('NetworkObjects', 0), ('Facts', 0), ('Products', 0)",
                 nullptr, nullptr, nullptr);
    const std::pair<std::unique_ptr<Statement>*, const char*> statements[] = {
        {&findNode_, "SELECT ID FROM NetworkObjects WHERE BindString = ? AND Type = 1"},
        {&addNode_, "INSERT INTO NetworkObjects VALUES(?, ?, 1)"},
        {&nextId_, "UPDATE Max_IDs SET Max_ID = Max_ID + 1 WHERE TableName = ? RETURNING Max_ID"},
        {&stamp_, "SELECT LastUpdatedOn FROM UpdateTimestamps WHERE MachineID = ? AND InventoryType = ?"},
        {&stampExists_, "SELECT 1 FROM UpdateTimestamps WHERE MachineID = ? AND InventoryType = ?"},
        {&updateStamp_, "UPDATE UpdateTimestamps SET LastUpdatedOn = ? WHERE MachineID = ? AND InventoryType = ?"},
        {&addStamp_, "INSERT INTO UpdateTimestamps VALUES(?, ?, ?)"},
        {&deleteFacts_, "DELETE FROM Facts WHERE MachineID = ? AND Kind = ?"},
        {&addFact_, "INSERT INTO Facts VALUES(?, ?, ?, ?, ?, ?)"},
        {&findProduct_, "SELECT ID FROM Products WHERE Name = ?"},
        {&addProduct_, "INSERT INTO Products VALUES(?, ?)"}};
    for (const auto& [statement, sql] : statements) *statement = std::make_unique<Statement>(out_, sql);
  }
  ~FairReader() {
    for (std::unique_ptr<Statement>* statement : Statements()) statement->reset();
    sqlite3_close(out_);
  }
  FairReader(const FairReader&) = delete;
  FairReader& operator=(const FairReader&) = delete;

  bool ok() {
    for (std::unique_ptr<Statement>* statement : Statements())
      if (!*statement || !***statement) return false;
    return out_ != nullptr;
  }
  std::size_t rows() const { return rows_; }

  // Bytes read from the computer's files, 0 when one is missing.
  std::size_t Read(const std::string& computer, const fs::path& host) {
    if (pending_ == 0) sqlite3_exec(out_, "BEGIN", nullptr, nullptr, nullptr);
    std::size_t bytes = 0;
    std::vector<Record> records;
    auto add = [&](const char* kind, std::string item, std::string data) {
      bytes += data.size();
      records.push_back({kind, std::move(item), std::move(data)});
    };
    sqlite3* machine = nullptr;
    std::string settings;
    if (sqlite3_open_v2((host / "machine.db").c_str(), &machine, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_create_collation_v2(machine, "WIN", SQLITE_UTF16_ALIGNED, nullptr, CompareNames, nullptr);
      for (const char* kind : {"identity", "memory", "processor", "volume"}) {
        Statement statement(machine, (std::string("SELECT * FROM ") + kind).c_str());
        for (int item = 0; statement.Row(); ++item) add(kind, std::to_string(item), Columns(statement, 0));
      }
      // The services, power and firewall settings go into the OS record, not into rows of their own.
      for (const char* table : {"service", "power", "firewall_profile", "firewall_state"}) {
        Statement statement(machine, (std::string("SELECT * FROM ") + table).c_str());
        while (statement.Row()) settings += Columns(statement, 0);
      }
      Statement wmi(machine, "SELECT instance, property, value FROM wmi_value WHERE class = ?");
      for (const char* kind : {"Win32_BIOS", "Win32_ComputerSystem", "Win32_ComputerSystemProduct", "Win32_SystemEnclosure",
                               "Win32_PhysicalMemoryArray", "Win32_PhysicalMemoryLocation", "Win32_PhysicalMemory"}) {
        sqlite3_bind_text(*wmi, 1, kind, -1, SQLITE_STATIC);
        // Rows come in key order, so an instance's properties are together.
        std::string instance, data;
        while (wmi.Row()) {
          const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(*wmi, 0));
          if (name && instance != name) {
            if (!data.empty()) add(kind, instance, std::move(data));
            instance = name;
            data.clear();
          }
          data += Columns(wmi, 1);
        }
        if (!data.empty()) add(kind, instance, std::move(data));
        wmi.Reset();
      }
    }
    sqlite3_close(machine);
    sqlite3* registry = nullptr;
    if (sqlite3_open_v2((host / "registry.db").c_str(), &registry, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      Registry keys(registry);
      std::string system = std::move(settings);
      for (std::int64_t key : {keys.Key({u"HKEY_LOCAL_MACHINE", u"SOFTWARE", u"Microsoft", u"Windows NT", u"CurrentVersion"}),
                               keys.Key({u"HKEY_LOCAL_MACHINE", u"SOFTWARE", u"Microsoft", u"Windows", u"CurrentVersion"}),
                               keys.Key({u"HKEY_LOCAL_MACHINE", u"SOFTWARE", u"Microsoft", u"Internet Explorer"})})
        system += keys.Copy(key);
      add("system", "0", std::move(system));
      std::string names;
      for (std::int64_t key :
           {keys.Key({u"HKEY_LOCAL_MACHINE", u"SYSTEM", u"CurrentControlSet", u"Control", u"ComputerName", u"ComputerName"}),
            keys.Key({u"HKEY_LOCAL_MACHINE", u"SYSTEM", u"CurrentControlSet", u"Services", u"Tcpip", u"Parameters"})})
        names += keys.Copy(key);
      add("names", "0", std::move(names));
      const std::int64_t uninstall =
          keys.Key({u"HKEY_LOCAL_MACHINE", u"SOFTWARE", u"Microsoft", u"Windows", u"CurrentVersion", u"Uninstall"});
      int item = 0;
      for (std::int64_t product : keys.Children(uninstall)) add("product", std::to_string(item++), keys.Copy(product));
    }
    sqlite3_close(registry);
    Store(computer, records);
    if (++pending_ == kBatch) Flush();
    return bytes;
  }

  void Flush() {
    if (pending_ == 0) return;
    sqlite3_exec(out_, "COMMIT", nullptr, nullptr, nullptr);
    pending_ = 0;
  }

 private:
  std::array<std::unique_ptr<Statement>*, 11> Statements() {
    return {&findNode_, &addNode_,     &nextId_,  &stamp_,       &stampExists_, &updateStamp_,
            &addStamp_, &deleteFacts_, &addFact_, &findProduct_, &addProduct_};
  }

  struct Record {
    const char* kind;
    std::string item, data;
  };

  std::int64_t NextId(const char* table) {
    sqlite3_bind_text(**nextId_, 1, table, -1, SQLITE_STATIC);
    const std::int64_t id = nextId_->Row() ? sqlite3_column_int64(**nextId_, 0) : 0;
    nextId_->Reset();
    return id;
  }

  // The ID the statement's first row answers, 0 for none.
  static std::int64_t Found(Statement& statement) {
    const std::int64_t id = statement.Row() ? sqlite3_column_int64(*statement, 0) : 0;
    statement.Reset();
    return id;
  }

  // The product's catalogue ID, the product known by its values.
  std::int64_t Product(const std::string& values) {
    sqlite3_bind_blob(**findProduct_, 1, values.data(), static_cast<int>(values.size()), SQLITE_STATIC);
    if (const std::int64_t id = Found(*findProduct_)) return id;
    const std::int64_t id = NextId("Products");
    sqlite3_bind_int64(**addProduct_, 1, id);
    sqlite3_bind_blob(**addProduct_, 2, values.data(), static_cast<int>(values.size()), SQLITE_STATIC);
    addProduct_->Row();
    addProduct_->Reset();
    return id;
  }

  // The records of one computer, grouped by kind in the order read.
  void Store(const std::string& computer, const std::vector<Record>& records) {
    sqlite3_bind_text(**findNode_, 1, computer.data(), static_cast<int>(computer.size()), SQLITE_STATIC);
    std::int64_t machine = Found(*findNode_);
    if (machine == 0) {
      machine = NextId("NetworkObjects");
      sqlite3_bind_int64(**addNode_, 1, machine);
      sqlite3_bind_text(**addNode_, 2, computer.data(), static_cast<int>(computer.size()), SQLITE_STATIC);
      addNode_->Row();
      addNode_->Reset();
    }
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (std::size_t first = 0; first < records.size();) {
      const char* kind = records[first].kind;
      auto bindKey = [&](Statement& statement, int at) {
        sqlite3_bind_int64(*statement, at, machine);
        sqlite3_bind_text(*statement, at + 1, kind, -1, SQLITE_STATIC);
      };
      bindKey(*stamp_, 1);
      Found(*stamp_);
      bindKey(*deleteFacts_, 1);
      deleteFacts_->Row();
      deleteFacts_->Reset();
      std::size_t next = first;
      for (; next < records.size() && std::string_view(records[next].kind) == kind; ++next) {
        const Record& record = records[next];
        const std::int64_t product = std::string_view(kind) == "product" ? Product(record.data) : 0;
        Statement& insert = *addFact_;
        sqlite3_bind_int64(*insert, 1, NextId("Facts"));
        bindKey(insert, 2);
        sqlite3_bind_text(*insert, 4, record.item.data(), static_cast<int>(record.item.size()), SQLITE_STATIC);
        if (product) sqlite3_bind_int64(*insert, 5, product);
        sqlite3_bind_blob(*insert, 6, record.data.data(), static_cast<int>(record.data.size()), SQLITE_STATIC);
        insert.Row();
        insert.Reset();
        ++rows_;
      }
      bindKey(*stampExists_, 1);
      if (Found(*stampExists_)) {
        sqlite3_bind_int64(**updateStamp_, 1, now);
        bindKey(*updateStamp_, 2);
        updateStamp_->Row();
        updateStamp_->Reset();
      } else {
        bindKey(*addStamp_, 1);
        sqlite3_bind_int64(**addStamp_, 3, now);
        addStamp_->Row();
        addStamp_->Reset();
      }
      first = next;
    }
  }

  sqlite3* out_ = nullptr;
  std::unique_ptr<Statement> findNode_, addNode_, nextId_, stamp_, stampExists_, updateStamp_, addStamp_, deleteFacts_,
      addFact_, findProduct_, addProduct_;
  int pending_ = 0;
  std::size_t rows_ = 0;
};

void BM_MainJob(benchmark::State& state) {
  const auto computers = static_cast<std::size_t>(state.range(0));
  BenchNetwork net(computers, 0, KES_DEMO_DESCRIPTION);
  if (!net.ok()) return state.SkipWithError(net.message().c_str());
  ::setenv("KESTRAVA_PROGRAM_DIR", KES_PROGRAM_FOLDER, 1);
  KestravaDL::SetScriptFolder(QStringLiteral(KES_PROGRAM_FOLDER));
  const std::string admin = net.network().adminComputer;
  const fs::path folder = net.root() / "hosts" / admin / "drive_c" / "Demo";
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::copy_file(fs::path(KES_DEMO_DEFINITIONS) / kDefinition, folder / kDefinition, ec);
  if (ec) return state.SkipWithError("cannot place the definition");
  const std::vector<std::string> reached = kes::mainjob::Reached(net.network());

  std::string pattern = (fs::temp_directory_path() / "kes-bench-fair-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return state.SkipWithError("cannot make the fair reader's folder");
  const fs::path scratch(pattern);
  const kes::bench::Janitor janitor(scratch);

  using Clock = std::chrono::steady_clock;
  DWORD nodes = 0;
  kes::mainjob::Phases phases;
  double jobSeconds = 0, readerSeconds = 0, fairSeconds = 0, jobCpu = 0, readerCpu = 0, fairCpu = 0;
  Usage jobUsage;
  std::size_t bytes = 0, fairBytes = 0, fairRows = 0;
  Heap heapBefore, heapAfter;
  for (auto _ : state) {
    // The job and the readers each meet the computers' files on disk, as a scheduled run meets them, however
    // soon after the last run: a store's first opening truncates its shared-memory file, which costs a
    // discard only once that file's blocks were written.
    state.PauseTiming();
    ::sync();
    heapBefore = Heap::Now();
    state.ResumeTiming();
    const Usage usage = Usage::now();
    const double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto started = Clock::now();
    if (!kes::mainjob::RunJob(net.root(), admin, 16, nodes, phases)) return state.SkipWithError("the run did not complete");
    jobSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    jobCpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu;
    jobUsage = Usage::now() - usage;
    state.PauseTiming();
    heapAfter = Heap::Now();
    ::sync();
    FairReader fair(scratch);
    if (!fair.ok()) return state.SkipWithError("cannot open the fair reader's database");
    // Computer by computer, the two readers in turns, so that a swing of the machine's load hits both; the
    // one going first changes with each computer, since it meets the computer's files colder.
    bytes = fairBytes = 0;
    readerSeconds = fairSeconds = readerCpu = fairCpu = 0;
    auto timed = [](double& seconds, double& cpu, auto&& read) {
      const double startCpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      const auto start = Clock::now();
      read();
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
      cpu += CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - startCpu;
    };
    for (std::size_t i = 0; i < reached.size(); ++i) {
      const fs::path host = net.root() / "hosts" / reached[i];
      auto plain = [&] { bytes += ReadFacts(host); };
      auto full = [&] {
        fairBytes += fair.Read(reached[i], host);
        if (i + 1 == reached.size()) fair.Flush();
      };
      if (i % 2 == 0) {
        timed(readerSeconds, readerCpu, plain);
        timed(fairSeconds, fairCpu, full);
      } else {
        timed(fairSeconds, fairCpu, full);
        timed(readerSeconds, readerCpu, plain);
      }
    }
    fairRows = fair.rows();
    state.ResumeTiming();
  }
  if (nodes == 0 || bytes == 0 || fairBytes == 0) return state.SkipWithError("the job or a reader found no computer");
  state.counters["nodes"] = nodes;
  state.counters["job_per_computer"] =
      benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  const auto read = static_cast<double>(reached.size());
  state.counters["reader_per_computer"] = readerSeconds / read;
  state.counters["ratio"] = (jobSeconds / nodes) / (readerSeconds / read);
  state.counters["job_cpu_per_computer"] = jobCpu / nodes;
  state.counters["reader_cpu_per_computer"] = readerCpu / read;
  state.counters["cpu_ratio"] = (jobCpu / nodes) / (readerCpu / read);
  state.counters["fair_per_computer"] = fairSeconds / read;
  state.counters["fair_cpu_per_computer"] = fairCpu / read;
  state.counters["fair_cpu_ratio"] = (jobCpu / nodes) / (fairCpu / read);
  state.counters["fair_over_reader_cpu"] = fairCpu / readerCpu;
  state.counters["fair_rows_per_computer"] = static_cast<double>(fairRows) / read;
  state.counters["fair_bytes"] = static_cast<double>(fairBytes);
  // The engine pauses after each node it starts; the wall time beyond those pauses is what the work costs.
  const double pauses = nodes * KesScopeAction::kNodeStartPauseMs / 1000.0;
  state.counters["job_beyond_pauses_per_computer"] = (jobSeconds - pauses) / nodes;
  state.counters["ratio_beyond_pauses"] = ((jobSeconds - pauses) / nodes) / (readerSeconds / read);
  state.counters["reader_bytes"] = static_cast<double>(bytes);
  // The job's time in the kernel (its stores' locks, stats and page reads) and its threads' hand-offs.
  const double usedCpu = jobUsage.user + jobUsage.kernel;
  state.counters["kernel_share"] = usedCpu > 0 ? jobUsage.kernel / usedCpu : 0;
  state.counters["switches_per_computer"] = jobUsage.switches / nodes;
  state.counters["connect_s"] = phases.connect;
  state.counters["run_s"] = phases.run;
  state.counters["save_s"] = phases.save;
  state.counters["shutdown_s"] = phases.shutdown;
  for (const auto& [when, heap] : {std::pair("before", heapBefore), std::pair("after", heapAfter)}) {
    const std::string suffix = std::string("_") + when;
    state.counters["heap_free_blocks" + suffix] = heap.freeBlocks;
    state.counters["heap_arena_bytes" + suffix] = heap.arenaBytes;
    state.counters["heap_free_bytes" + suffix] = heap.freeBytes;
  }
}

BENCHMARK(BM_MainJob)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
