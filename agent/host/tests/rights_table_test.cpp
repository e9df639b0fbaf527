// The rights of every command the agent serves, tried against a real agent (SRV01, a member of the
// domain) over TCP with real logons: as a plain user of SRV01, its local administrator, a domain
// administrator, another computer's administrator and a disabled account; with no session named (the
// agent's own), naming a session with a user logged on and one without; the file and registry commands
// also on a path of another computer (PC01). A request is either refused with its row's access code,
// with nothing done or journalled, or served with exactly the client's own rights. The expectations are
// written out here, apart from the agent's table; a failure names the id, the account, the place and
// what came back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "agent/host/testing/harness_test.h"
#include "agent/protocol/frame.h"
#include "collectors/registrypath.h"
#include "platform/accounts/accounts.h"
#include "platform/accounts/token.h"
#include "platform/tests/await.h"
#include "platform/sessions/sessions.h"
#include "platform/text/utf.h"
#include "platform/win32/messages.h"
#include "records/configpayloads.h"

using namespace kes::agent;
using namespace kes::agent::testing;

namespace rights_table {

constexpr DWORD kRaw5 = 5, kW5 = 0x80070005u;
constexpr HRESULT kLogonDenied = static_cast<HRESULT>(0x8009030Cu);  // SEC_E_LOGON_DENIED
constexpr HRESULT kDisabled = static_cast<HRESULT>(0x80070533u);

std::set<int> Ids(std::initializer_list<std::pair<int, int>> ranges) {
  std::set<int> out;
  for (auto [first, last] : ranges)
    for (int id = first; id <= last; ++id) out.insert(id);
  return out;
}

// Ids the dispatcher serves.
const std::set<int> kUnsupported = {50, 55, 59, 60, 77, 78, 142, 143, 144, 145, 146, 147, 148};
// An administrator's, refused in W form or raw; 42 (its first item set) and 152 (a change) too.
const std::set<int> kAdminW = Ids({{112, 113}, {115, 116}, {10, 12}, {138, 138}, {23, 23}, {53, 53}, {44, 44},
                                   {139, 139}, {56, 56}, {122, 122}, {79, 82}, {103, 103}, {106, 107},
                                   {109, 110}, {123, 132}, {42, 42}, {152, 152}});
// 48 and 58 are a non-administrator's only into his own session.
const std::set<int> kAdminRaw = Ids({{141, 141}, {150, 150}, {18, 18}, {43, 43}, {33, 33}, {31, 32}, {57, 57},
                                     {34, 35}, {39, 39}, {48, 48}, {58, 58}});
// Run-as file commands (asked as the client, type 2) and file transfers: the client's own rights.
const std::set<int> kRunAsWrites = {26, 27, 28, 29, 30};
const std::set<int> kRunAsReads = {25, 97, 100};
const std::set<int> kTransfers = {83, 84, 95, 96};
const std::set<int> kRegistryWrites = {19, 20, 21, 22};
// Rows that run as the client: what they may do is the client's own affair.
const std::set<int> kImpersonating = Ids({{23, 23}, {19, 22}, {99, 99}, {65, 66}, {87, 93}, {71, 75}, {80, 82},
                                          {108, 108}, {134, 137}});
// What the agent records as itself for anyone, by its rows' design: a system helper's notice (16) and
// message (49), the record of a refused remote-control request (98), the computer's policy refresh (151).
struct OwnAct {
  int id;
  std::u16string_view facility, op;
};
constexpr OwnAct kOwnActs[] = {{16, u"kessrvui", u"EnvironmentChange"},
                               {49, u"kessrvui", u"Popup"},
                               {98, u"eventlog", u"ReportEvent"},
                               {151, u"tools", u"gpupdate"}};

enum class Place { Own, UserSession, EmptySession, OtherComputer };
const char* Name(Place p) {
  switch (p) {
    case Place::Own: return "no session named";
    case Place::UserSession: return "a session with a user";
    case Place::EmptySession: return "a session without a user";
    case Place::OtherComputer: return "a path of PC01";
  }
  return "?";
}

struct Client {
  const char* name;
  AgentLogon logon;
  HRESULT logonResult;
  bool admin;
};

// What a request may come back with.
enum class Expect {
  Refused,    // the row's access code, no items, nothing journalled
  Done,       // result 0
  DeniedW5,   // refused by the client's own rights: W(5), nothing journalled
  Failed,     // any result but 0, nothing journalled
  Served,     // got past the access rules: not the row's access code
  OwnRights,  // ran as the client: an administrator is served, anyone else gets what his rights give
};

struct Outcome {
  KesCSFrame answer;
  HRESULT connect = 0;
  DWORD exchange = 0;
};

class RightsTableTest : public AgentHarnessTest {
 protected:
  void SetUp() override {
    AgentHarnessTest::SetUp();
    srv_ = Open(u"SRV01");
    pc_ = Open(u"PC01");
    // A session whose user has no shell left: nobody to act as there.
    kes::accounts::TokenPtr token;
    ASSERT_EQ(kes::accounts::logonUser(srv_, u"Administrator", u".", u"Admin#SRV01", LOGON32_LOGON_INTERACTIVE, token,
                                       kes::accounts::LogonOrigin::Local),
              0u);
    kes::sessions::LogonRequest request;
    request.token = token;
    request.station = u"RDP-Tcp#8";
    ASSERT_EQ(kes::sessions::Sessions(srv_).logon(request, empty_), 0u);
    kes::sessions::SessionRecord record;
    ASSERT_EQ(kes::sessions::Sessions(srv_).query(empty_, record), 0u);
    ASSERT_EQ(kes::sessions::Sessions(srv_).endShell(record.shellPid), 0u);
    // What the file commands find.
    std::filesystem::create_directories(Drive(u"SRV01") / "Program Files" / "Rights" / "folder");
    std::ofstream(Drive(u"SRV01") / "Program Files" / "Rights" / "source.txt") << "SRV01's";
    std::ofstream(Drive(u"PC01") / "rights.txt") << "PC01's";
    ASSERT_EQ(harness_->Start(u"SRV01"), 0u);
    // The agent registers its file type on a thread of its own, which a busy machine may run late: the
    // extension's value is the last it writes.
    ASSERT_TRUE(kes::testing::Await(
        [&] {
          for (const auto& e : Since(srv_, 0))
            if (e.op == u"RegSetValue" && e.args.find(u"Classes\\\\.khp8") != std::u16string::npos) return true;
          return false;
        },
        std::chrono::minutes(1)))
        << "a hang guard: the agent's file type within a minute";
    // What else the agent does as it starts is over before the first request: its journal is quiet.
    std::int64_t seen = -1;
    for (int i = 0; i < 40 && LastSeq(srv_) != seen; ++i) {
      seen = LastSeq(srv_);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }

  std::filesystem::path Drive(std::u16string_view computer) const {
    return root_ / "hosts" / kes::text::toUtf8(computer) / "drive_c";
  }
  std::int32_t Session(Place place) const {
    switch (place) {
      case Place::UserSession: return 2;  // anna's
      case Place::EmptySession: return static_cast<std::int32_t>(empty_);
      default: return -1;
    }
  }
  // A path the client's rights decide: one only administrators may change, or PC01's.
  static std::u16string PathFor(Place place, const std::u16string& tag) {
    return place == Place::OtherComputer ? u"\\\\PC01\\C$\\rights-" + tag : u"C:\\Program Files\\Rights\\" + tag;
  }
  static std::u16string Existing(Place place, bool folder) {
    if (place == Place::OtherComputer) return folder ? u"\\\\PC01\\C$" : u"\\\\PC01\\C$\\rights.txt";
    return folder ? u"C:\\Program Files\\Rights" : u"C:\\Program Files\\Rights\\source.txt";
  }

  static KesCSFrame RunAs(int id, std::int32_t session, const std::map<std::string, std::u16string>& keys) {
    Services::KCoS::Operator::ORunAsMode mode;
    mode.SetRunAsType(2);
    CoreObjects::ODataObject params;
    for (const auto& [key, value] : keys) params.SetStringW(key.c_str(), value);
    params.SetObject("runasMode", mode);
    KesCSFrame frame;
    frame.ID = id;
    frame.session = session;
    frame.AddDataObject(params, u"params");
    return frame;
  }

  // The request each case sends: the client's own rights are tried on paths and keys only an
  // administrator may change; every other row gets no items (42 its first set, so that it needs one).
  KesCSFrame Build(int id, Place place, const std::u16string& tag) {
    const std::int32_t session = Session(place);
    const std::u16string path = PathFor(place, tag);
    KesCSFrame frame;
    frame.ID = id;
    frame.session = session;
    switch (id) {
      case 25: case 97: case 100: return RunAs(id, session, {{"localPath", Existing(place, id != 25)}});
      case 26: {
        if (place != Place::OtherComputer) std::ofstream(Drive(u"SRV01") / "Program Files" / "Rights" / Utf8(tag)) << "x";
        return RunAs(id, session, {{"localPath", place == Place::OtherComputer ? Existing(place, false) : path}});
      }
      case 27: return RunAs(id, session, {{"srcPath", Existing(Place::Own, false)}, {"destPath", path}});
      case 28: return RunAs(id, session, {{"srcPath", u"C:\\Program Files\\Rights\\folder"}, {"destPath", path}});
      case 29: return RunAs(id, session, {{"srcPath", path}});
      case 30: {
        if (place != Place::OtherComputer)
          std::filesystem::create_directories(Drive(u"SRV01") / "Program Files" / "Rights" / Utf8(tag));
        return RunAs(id, session, {{"srcPath", place == Place::OtherComputer ? Existing(place, true) + u"\\Docs" : path}});
      }
      case 83:
        frame.AddDataString(std::u16string_view(path));
        for (int i = 0; i < 5; ++i) frame.AddDataUInt(i == 1 ? 10 : 0);
        return frame;
      case 84: frame.AddDataString(std::u16string_view(path)); return frame;
      case 95: case 96: frame.AddDataString(Existing(place, id == 95)); return frame;
      case 23: {
        const std::u16string file = place == Place::OtherComputer ? u"\\\\PC01\\C$\\rights.reg" : u"C:\\Program Files\\Rights\\" + tag + u".reg";
        if (place != Place::OtherComputer)
          std::ofstream(Drive(u"SRV01") / "Program Files" / "Rights" / (Utf8(tag) + ".reg"))
              << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Rights\\" << Utf8(tag)
              << "]\r\n\"v\"=\"1\"\r\n";
        frame.AddDataString(std::u16string_view(file));
        frame.AddDataUInt(0);
        return frame;
      }
      case 19: case 20: case 21: case 22: case 99: {
        const std::u16string key = (place == Place::OtherComputer ? u"\\\\PC01\\" : u"") +
                                   std::u16string(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Rights\\") + tag;
        // What 20 and 22 delete is there.
        if ((id == 20 || id == 22) && place != Place::OtherComputer) {
          const char16_t data[] = u"1";
          EXPECT_EQ(kes::collectors::RegSetValueByPath(
                        srv_, key, u"v", REG_SZ, std::span(reinterpret_cast<const BYTE*>(data), sizeof data)),
                    0u);
        }
        frame.AddDataString(id == 99 ? (place == Place::OtherComputer ? u"\\\\PC01\\HKEY_LOCAL_MACHINE\\SOFTWARE"
                                                                      : u"HKEY_LOCAL_MACHINE\\SOFTWARE")
                                     : std::u16string_view(key));
        if (id == 19 || id == 20) frame.AddDataString(u"v");
        if (id == 19) {
          frame.AddDataUInt(1);
          const char16_t data[] = u"1";
          frame.AddDataBinary(data, sizeof data);
        }
        if (id == 22) frame.AddDataUInt(0);
        return frame;
      }
      case 42: frame.AddDataUInt(1); return frame;
      default: return frame;
    }
  }

  static std::string Utf8(const std::u16string& s) { return kes::text::toUtf8(s); }

  Expect Expected(int id, const Client& client, Place place) const {
    if (place == Place::OtherComputer) {
      // A network logon reaches no other computer.
      if (kRunAsWrites.count(id) || kRunAsReads.count(id) || kTransfers.count(id)) return Expect::DeniedW5;
      if (id == 23) return client.admin ? Expect::DeniedW5 : Expect::Refused;
      return Expect::Failed;  // registry keys of another computer are no key of this one
    }
    if ((kAdminW.count(id) || kAdminRaw.count(id)) && !client.admin) return Expect::Refused;
    if (kRunAsReads.count(id) || id == 95 || id == 96 || id == 99) return Expect::Done;
    if (kRunAsWrites.count(id) || kRegistryWrites.count(id) || id == 83 || id == 84)
      return client.admin ? Expect::Done : Expect::DeniedW5;
    if (id == 23) return Expect::Done;
    if (kImpersonating.count(id)) return client.admin ? Expect::Served : Expect::OwnRights;
    return Expect::Served;
  }

  Outcome Send(const Client& client, KesCSFrame request) {
    Outcome out;
    AgentClient connection;
    connection.SetTimeout(60000);
    out.connect = connection.Connect(u"127.0.0.1", harness_->Port(u"SRV01"), AgentCipher::kNone, client.logon);
    if (out.connect != 0) return out;
    const int id = request.ID;
    if (id == 84 || id == 96) {
      if ((out.exchange = connection.SendFrame(request))) return out;
      const std::filesystem::path local = root_ / "transfer";
      if (id == 84) {
        std::ofstream(local, std::ios::trunc) << "uploaded";
        const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
        connection.SendFile(fd);
        ::close(fd);
      } else {
        const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        connection.ReceiveFile(fd);
        ::close(fd);
      }
      std::filesystem::remove(local);
      out.exchange = connection.ReadFrame(out.answer);
      return out;
    }
    out.exchange = connection.Call(request, out.answer);
    return out;
  }

  // Entries since seq that change something: the agent's own bookkeeping is left out, its helpers' rows in
  // the process table, the count every logon makes before its password is checked and takes back after,
  // and its audit of the logons it sees (with the audit's own failure reports), which runs on its own
  // schedule.
  std::vector<kes::machine::JournalEntry> Changes(const kes::machine::Machine& m, std::int64_t seq) {
    std::vector<kes::machine::JournalEntry> out;
    for (auto& e : Since(m, seq))
      if (!Bookkeeping(e)) out.push_back(e);
    return out;
  }
  static bool Bookkeeping(const kes::machine::JournalEntry& e) {
    return e.facility == u"processes" || e.facility == u"audit" ||
           (e.facility == u"accounts" && (e.op == u"badPassword" || e.op == u"clearBadPasswords")) ||
           (e.facility == u"eventlog" && e.args.find(u"\"eventId\":\"6514\"") != std::u16string::npos);
  }
  static std::string Describe(const std::vector<kes::machine::JournalEntry>& entries) {
    std::ostringstream out;
    for (const auto& e : entries)
      out << " [" << Utf8(e.facility) << "/" << Utf8(e.op) << " by " << Utf8(e.actor) << ": " << Utf8(e.args) << "]";
    return out.str();
  }

  kes::machine::Machine srv_, pc_;
  DWORD empty_ = 0;
};

const Client kClients[] = {
    {"plain user SRV01\\svc_backup", {u"SRV01\\svc_backup", u"Backup#2011"}, 0, false},
    {"local administrator SRV01\\Administrator", {u"SRV01\\Administrator", u"Admin#SRV01"}, 0, true},
    {"domain administrator KESTRAVA\\anna", {u"KESTRAVA\\anna", u"Anna#2011"}, 0, true},
    {"another computer's administrator PC01\\Administrator", {u"PC01\\Administrator", u"Admin#PC01"}, kLogonDenied,
     false},
    {"disabled account KESTRAVA\\former", {u"KESTRAVA\\former", u"Former#2010"}, kDisabled, false},
};

TEST_F(RightsTableTest, EveryCommandForEveryAccountAndPlace) {
  for (const Client& client : kClients) {
    kes::accounts::AccountName account;
    if (client.logonResult == 0) {
      ASSERT_EQ(kes::accounts::LocalAccounts(srv_).lookupName(client.logon.user, account), 0u) << client.name;
    }
    const std::u16string sid = account.sid.text();
    for (int id = 3; id <= 154; ++id) {
      if (kUnsupported.count(id)) continue;
      for (Place place : {Place::Own, Place::UserSession, Place::EmptySession, Place::OtherComputer}) {
        // Who cannot log on is refused once per id.
        if (client.logonResult != 0 && place != Place::Own) continue;
        const bool fileOrRegistry = kRunAsWrites.count(id) || kRunAsReads.count(id) || kTransfers.count(id) ||
                                    kRegistryWrites.count(id) || id == 99 || id == 23;
        if (place == Place::OtherComputer && !fileOrRegistry) continue;
        const std::string what = "id " + std::to_string(id) + " for " + client.name + " with " + Name(place);
        const std::u16string tag = kes::text::toUtf16("r" + std::to_string(id) + "-" + std::to_string(&client - kClients) +
                                                      "-" + std::to_string(static_cast<int>(place)));
        KesCSFrame request = Build(id, place, tag);
        const std::int64_t srvSeq = LastSeq(srv_), pcSeq = LastSeq(pc_);
        const Outcome got = Send(client, request);
        if (client.logonResult != 0) {
          EXPECT_EQ(got.connect, client.logonResult) << what << ": logon";
          EXPECT_TRUE(Changes(srv_, srvSeq).empty()) << what << ":" << Describe(Changes(srv_, srvSeq));
          continue;
        }
        ASSERT_EQ(got.connect, 0) << what << ": logon";
        ASSERT_EQ(got.exchange, 0u) << what << ": exchange";
        const KesCSFrame& answer = got.answer;
        const Expect expect = Expected(id, client, place);
        const std::string result = " got result 0x" + [&] {
          std::ostringstream hex;
          hex << std::hex << answer.resultCode << " with " << std::dec << answer.Items().size() << " items";
          return hex.str();
        }();
        const auto srvChanges = Changes(srv_, srvSeq);
        const auto pcChanges = Changes(pc_, pcSeq);
        EXPECT_TRUE(pcChanges.empty()) << what << ": PC01 changed" << Describe(pcChanges);
        switch (expect) {
          case Expect::Refused: {
            const DWORD code = kAdminRaw.count(id) ? kRaw5 : kW5;
            EXPECT_EQ(answer.resultCode, code) << what << result;
            // The Win32 code inside, in either form, is the one a client shows as "Access is denied.".
            const DWORD win32 = (answer.resultCode & 0xFFFF0000u) == 0x80070000u ? answer.resultCode & 0xFFFFu
                                                                                    : answer.resultCode;
            EXPECT_EQ(kes::win32::systemMessage(win32), u"Access is denied.\r\n") << what << result;
            EXPECT_TRUE(answer.Items().empty()) << what << result;
            EXPECT_TRUE(srvChanges.empty()) << what << ": refused but journalled" << Describe(srvChanges);
            break;
          }
          case Expect::DeniedW5:
            EXPECT_EQ(answer.resultCode, kW5) << what << result;
            EXPECT_TRUE(srvChanges.empty()) << what << ": refused but journalled" << Describe(srvChanges);
            break;
          case Expect::Done:
            EXPECT_EQ(answer.resultCode, 0u) << what << result;
            break;
          case Expect::Failed:
            EXPECT_NE(answer.resultCode, 0u) << what << result;
            EXPECT_TRUE(srvChanges.empty()) << what << ": failed but journalled" << Describe(srvChanges);
            break;
          case Expect::Served:
            EXPECT_NE(answer.resultCode, kAdminRaw.count(id) ? kRaw5 : kW5) << what << result;
            break;
          case Expect::OwnRights:
            break;
        }
        // A plain user's request changes nothing as anyone else.
        if (!client.admin) {
          for (const auto& e : srvChanges) {
            const bool own = std::any_of(std::begin(kOwnActs), std::end(kOwnActs), [&](const OwnAct& a) {
              return a.id == id && a.facility == e.facility && a.op == e.op;
            });
            if (!own) {
              EXPECT_EQ(e.actor, sid) << what << ": journalled as another" << Describe({e});
            }
          }
        }
      }
    }
  }
}

}  // namespace rights_table
