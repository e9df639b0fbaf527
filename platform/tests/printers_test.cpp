#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "platform/accounts/token.h"
#include "platform/netapi/shares.h"
#include "platform/netuse/netuse.h"
#include "platform/printers/printers.h"
#include "platform/services/services.h"
#include "platform/testing/network_root.h"
#include "platform/win32/devices.h"

using namespace kes::printers;
using kes::accounts::Sid;
using kes::netuse::DriveMap;
using kes::netuse::DriveMaps;

namespace {

Sid sid(std::u16string_view text) {
  Sid out;
  EXPECT_EQ(Sid::parse(text, out), ERROR_SUCCESS);
  return out;
}

class PrintersTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    ASSERT_EQ(Printers::open(u"PC01", pc01_), ERROR_SUCCESS);
    ASSERT_EQ(Printers::open(u"SRV01", srv01_), ERROR_SUCCESS);
    ASSERT_EQ(DriveMaps::open(u"PC01", maps_), ERROR_SUCCESS);
  }

  // pat, who is no administrator of PC01.
  kes::accounts::TokenPtr pat() const {
    kes::accounts::TokenPtr token;
    EXPECT_EQ(kes::accounts::logonUser(pc01_.machine(), u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, token,
                                       kes::accounts::LogonOrigin::Local),
              ERROR_SUCCESS);
    return token;
  }

  static void stopService(std::u16string_view computer, std::u16string_view name) {
    using namespace kes::services;
    ServiceManager scm;
    Service service;
    SERVICE_STATUS_PROCESS status;
    ASSERT_EQ(ServiceManager::open(computer, SC_MANAGER_ALL_ACCESS, scm), ERROR_SUCCESS);
    ASSERT_EQ(scm.openService(name, SERVICE_ALL_ACCESS, service), ERROR_SUCCESS);
    ASSERT_EQ(service.control(SERVICE_CONTROL_STOP, status), ERROR_SUCCESS);
  }

  std::vector<std::u16string> names(const std::vector<Printer>& printers) const {
    std::vector<std::u16string> out;
    for (const Printer& p : printers) out.push_back(p.name);
    return out;
  }

  const Sid patSid_ = sid(u"S-1-5-21-1004336348-1177238915-682003330-1000");
  const Sid helpdeskSid_ = sid(u"S-1-5-21-1004336348-1177238915-682003330-1001");
  Printers pc01_, srv01_;
  DriveMaps maps_;
};

}  // namespace

TEST_F(PrintersTest, APc01UserConnectsToTheServersPrinterAndMakesItDefault) {
  std::vector<Printer> printers;
  ASSERT_EQ(pc01_.printers(patSid_, printers), ERROR_SUCCESS);
  EXPECT_EQ(names(printers), (std::vector<std::u16string>{u"Fax", u"Microsoft XPS Document Writer", u"Receipt"}));
  EXPECT_TRUE(printers[0].fax);
  EXPECT_TRUE(printers[2].isDefault && printers[2].local);
  EXPECT_EQ(printers[2].server, u"PC01");

  ASSERT_EQ(pc01_.connections(patSid_, printers), ERROR_SUCCESS);
  ASSERT_EQ(names(printers), std::vector<std::u16string>{u"\\\\SRV01\\Plotter"});
  EXPECT_EQ(printers[0].model, u"HP Designjet 500");
  EXPECT_EQ(printers[0].startTime, 420u);
  EXPECT_EQ(printers[0].owner, patSid_.text());
  EXPECT_FALSE(printers[0].local || printers[0].offline);

  // helpdesk has a hive too, which pat may not change.
  kes::registry::Registry reg;
  kes::registry::Key key;
  ASSERT_EQ(pc01_.machine().registry(reg), ERROR_SUCCESS);
  ASSERT_EQ(reg.createKey(kes::registry::Hive::Users, helpdeskSid_.text(), KEY_WRITE, key), ERROR_SUCCESS);

  const kes::accounts::ScopedImpersonation asPat(pat());
  ASSERT_EQ(pc01_.connect(patSid_, u"\\\\srv01\\laserjet", false), ERROR_SUCCESS);
  ASSERT_EQ(pc01_.setDefault(patSid_, u"\\\\SRV01\\LaserJet"), ERROR_SUCCESS);
  std::u16string name;
  ASSERT_EQ(pc01_.defaultPrinter(patSid_, name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"\\\\SRV01\\LaserJet");
  ASSERT_EQ(pc01_.connections(patSid_, printers), ERROR_SUCCESS);
  ASSERT_EQ(names(printers), (std::vector<std::u16string>{u"\\\\SRV01\\LaserJet", u"\\\\SRV01\\Plotter"}));
  EXPECT_TRUE(printers[0].isDefault);
  EXPECT_EQ(printers[0].location, u"2nd floor, copy room");
  EXPECT_EQ(printers[0].jobs, 2u);
  ASSERT_EQ(pc01_.printers(patSid_, printers), ERROR_SUCCESS);
  EXPECT_FALSE(printers[2].isDefault);

  struct Case {
    const char* what;
    std::u16string_view path;
  } const unknown[] = {
      {"no such share", u"\\\\SRV01\\Colour"},
      {"a disk share", u"\\\\SRV01\\Public"},
      {"a printer not shared", u"\\\\SRV01\\Labels"},
      {"no such server", u"\\\\NOSUCH\\LaserJet"},
      {"no server part", u"SRV01\\LaserJet"},
      {"a path below the printer", u"\\\\SRV01\\LaserJet\\x"},
  };
  for (const Case& c : unknown) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pc01_.connect(patSid_, c.path, false), ERROR_INVALID_PRINTER_NAME);
    EXPECT_EQ(pc01_.setDefault(patSid_, c.path), ERROR_INVALID_PRINTER_NAME);
  }
  EXPECT_EQ(pc01_.setDefault(patSid_, u"Nothing"), ERROR_INVALID_PRINTER_NAME);
  // Another user's hive and the computer's connections are not pat's to change.
  EXPECT_EQ(pc01_.connect(helpdeskSid_, u"\\\\SRV01\\LaserJet", false), ERROR_ACCESS_DENIED);
  EXPECT_EQ(pc01_.connect(patSid_, u"\\\\SRV01\\LaserJet", true), ERROR_ACCESS_DENIED);

  // Disconnecting the default leaves pat without one.
  ASSERT_EQ(pc01_.disconnect(patSid_, u"\\\\SRV01\\LaserJet", false), ERROR_SUCCESS);
  EXPECT_EQ(pc01_.defaultPrinter(patSid_, name), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(pc01_.disconnect(patSid_, u"\\\\SRV01\\LaserJet", false), ERROR_INVALID_PRINTER_NAME);
  ASSERT_EQ(pc01_.setDefault(patSid_, u"receipt"), ERROR_SUCCESS);
  ASSERT_EQ(pc01_.defaultPrinter(patSid_, name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"Receipt");
}

TEST_F(PrintersTest, AConnectionForAllUsersShowsForEveryUser) {
  ASSERT_EQ(pc01_.connect({}, u"\\\\SRV01\\LaserJet", true), ERROR_SUCCESS);
  std::vector<Printer> printers;
  ASSERT_EQ(pc01_.connections(patSid_, printers), ERROR_SUCCESS);
  ASSERT_EQ(printers.size(), 2u);
  EXPECT_EQ(printers[1].name, u"\\\\SRV01\\LaserJet");
  EXPECT_TRUE(printers[1].perMachine);
  EXPECT_TRUE(printers[1].owner.empty());
  {
    const kes::accounts::ScopedImpersonation asPat(pat());
    ASSERT_EQ(pc01_.setDefault(patSid_, u"\\\\SRV01\\LaserJet"), ERROR_SUCCESS);
    EXPECT_EQ(pc01_.disconnect(patSid_, u"\\\\SRV01\\LaserJet", false), ERROR_INVALID_PRINTER_NAME);
  }
  ASSERT_EQ(pc01_.disconnect({}, u"\\\\SRV01\\LaserJet", true), ERROR_SUCCESS);
  ASSERT_EQ(pc01_.connections(patSid_, printers), ERROR_SUCCESS);
  EXPECT_EQ(printers.size(), 1u);

  // A connection whose server stopped sharing the printer is listed offline.
  ASSERT_EQ(srv01_.unshare(u"Plotter"), ERROR_SUCCESS);
  ASSERT_EQ(pc01_.connections(patSid_, printers), ERROR_SUCCESS);
  ASSERT_EQ(printers.size(), 1u);
  EXPECT_TRUE(printers[0].offline);
  EXPECT_EQ(printers[0].status, PRINTER_STATUS_SERVER_UNKNOWN);
}

TEST_F(PrintersTest, SharingShowsInTheShareList) {
  std::vector<Printer> printers;
  ASSERT_EQ(srv01_.printers({}, printers), ERROR_SUCCESS);
  ASSERT_EQ(names(printers).size(), 5u);
  Printer p;
  ASSERT_EQ(srv01_.printer(u"laserjet", p), ERROR_SUCCESS);
  EXPECT_TRUE(p.shared);
  EXPECT_EQ(p.shareName, u"LaserJet");
  ASSERT_EQ(srv01_.printer(u"Labels", p), ERROR_SUCCESS);
  EXPECT_FALSE(p.shared);
  EXPECT_TRUE(p.paused);
  EXPECT_EQ(p.status, PRINTER_STATUS_PAUSED | PRINTER_STATUS_PAPER_OUT);

  const kes::netapi::ShareServer shares(pc01_.machine());
  auto printShares = [&] {
    std::vector<SHARE_INFO_2> all;
    EXPECT_EQ(shares.list(all), ERROR_SUCCESS);
    std::vector<std::u16string> out;
    for (const auto& s : all)
      if (s.shi2_type == STYPE_PRINTQ) out.push_back(s.shi2_netname + u"=" + s.shi2_path);
    return out;
  };
  ASSERT_EQ(pc01_.share(u"receipt", u"Receipt"), ERROR_SUCCESS);
  EXPECT_EQ(printShares(), std::vector<std::u16string>{u"Receipt=Receipt"});
  ASSERT_EQ(pc01_.printer(u"Receipt", p), ERROR_SUCCESS);
  EXPECT_TRUE(p.shared);
  // Sharing again under another name replaces the share.
  ASSERT_EQ(pc01_.share(u"Receipt", u"FrontDesk"), ERROR_SUCCESS);
  EXPECT_EQ(printShares(), std::vector<std::u16string>{u"FrontDesk=Receipt"});
  EXPECT_EQ(pc01_.share(u"Fax", u"docs"), NERR_DuplicateShare);
  EXPECT_EQ(pc01_.share(u"Fax", u"bad/name"), ERROR_INVALID_NAME);
  EXPECT_EQ(pc01_.share(u"Nothing", u"Nothing"), ERROR_INVALID_PRINTER_NAME);
  {
    const kes::accounts::ScopedImpersonation asPat(pat());
    EXPECT_EQ(pc01_.unshare(u"Receipt"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(pc01_.remove(u"Receipt"), ERROR_ACCESS_DENIED);
  }
  ASSERT_EQ(pc01_.unshare(u"Receipt"), ERROR_SUCCESS);
  EXPECT_TRUE(printShares().empty());
  EXPECT_EQ(pc01_.unshare(u"Receipt"), ERROR_SUCCESS);

  // Deleting a shared printer takes its share along.
  ASSERT_EQ(pc01_.share(u"Receipt", u"Receipt"), ERROR_SUCCESS);
  ASSERT_EQ(pc01_.remove(u"Receipt"), ERROR_SUCCESS);
  EXPECT_TRUE(printShares().empty());
  EXPECT_EQ(pc01_.printer(u"Receipt", p), ERROR_INVALID_PRINTER_NAME);
  EXPECT_EQ(pc01_.remove(u"Receipt"), ERROR_INVALID_PRINTER_NAME);
}

TEST_F(PrintersTest, AStoppedSpoolerGives1722) {
  stopService(u"PC01", u"Spooler");
  std::vector<Printer> printers;
  Printer p;
  std::u16string name;
  const std::function<DWORD()> calls[] = {
      [&] { return pc01_.printers(patSid_, printers); },
      [&] { return pc01_.printer(u"Receipt", p); },
      [&] { return pc01_.share(u"Receipt", u"Receipt"); },
      [&] { return pc01_.unshare(u"Receipt"); },
      [&] { return pc01_.remove(u"Receipt"); },
      [&] { return pc01_.connections(patSid_, printers); },
      [&] { return pc01_.connect(patSid_, u"\\\\SRV01\\LaserJet", false); },
      [&] { return pc01_.disconnect(patSid_, u"\\\\SRV01\\Plotter", false); },
      [&] { return pc01_.setDefault(patSid_, u"Receipt"); },
      [&] { return pc01_.defaultPrinter(patSid_, name); },
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(calls[i](), RPC_S_SERVER_UNAVAILABLE) << i;

  // The server's spooler answers for its side of a connection.
  stopService(u"SRV01", u"Spooler");
  EXPECT_EQ(srv01_.printer(u"LaserJet", p), RPC_S_SERVER_UNAVAILABLE);
}

TEST_F(PrintersTest, DriveMapsPersistentAndPlain) {
  std::vector<DriveMap> maps;
  ASSERT_EQ(maps_.list(patSid_, maps), ERROR_SUCCESS);
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0].local, u"P:");
  EXPECT_EQ(maps[0].remote, u"\\\\SRV01\\Public");
  EXPECT_TRUE(maps[0].persistent);
  EXPECT_EQ(maps[1].local, u"S:");
  EXPECT_FALSE(maps[1].persistent);

  std::filesystem::create_directories(root_ / "hosts/SRV01/drive_c/Shares/Public/Reports");
  const kes::accounts::ScopedImpersonation asPat(pat());
  ASSERT_EQ(maps_.add(patSid_, {u"z:", u"\\\\SRV01\\Public", u"", false}), ERROR_SUCCESS);
  ASSERT_EQ(maps_.add(patSid_, {u"Q:", u"\\\\SRV01\\Public\\Reports", u"KESTRAVA\\anna", true}, u"Anna#2011"),
            ERROR_SUCCESS);

  // The persistent one is where the login history's server list reads it.
  kes::registry::Registry reg;
  ASSERT_EQ(pc01_.machine().registry(reg), ERROR_SUCCESS);
  kes::registry::Key key;
  ASSERT_EQ(reg.openKey(kes::registry::Hive::Users, patSid_.text() + u"\\Network\\Q", KEY_READ, key), ERROR_SUCCESS);
  EXPECT_EQ(key.readDword(u"ProviderType", 0), WNNC_NET_LANMAN);
  EXPECT_EQ(key.readString(u"RemotePath"), u"\\\\SRV01\\Public\\Reports");
  EXPECT_EQ(key.readString(u"UserName"), u"KESTRAVA\\anna");
  EXPECT_EQ(reg.openKey(kes::registry::Hive::Users, patSid_.text() + u"\\Network\\Z", KEY_READ, key), ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(maps_.list(patSid_, maps), ERROR_SUCCESS);
  ASSERT_EQ(maps.size(), 4u);
  EXPECT_EQ(maps[1].local, u"Q:");
  EXPECT_TRUE(maps[1].persistent);
  EXPECT_EQ(maps[3].local, u"Z:");
  EXPECT_FALSE(maps[3].persistent);

  struct Case {
    const char* what;
    std::u16string_view local, remote;
    DWORD code;
  } const cases[] = {
      {"a drive of the computer", u"C:", u"\\\\SRV01\\Public", ERROR_ALREADY_ASSIGNED},
      {"mapped, persistent", u"P:", u"\\\\SRV01\\Backup$", ERROR_ALREADY_ASSIGNED},
      {"mapped, plain", u"Z:", u"\\\\SRV01\\Backup$", ERROR_ALREADY_ASSIGNED},
      {"no such share", u"Y:", u"\\\\SRV01\\Nothing", ERROR_BAD_NET_NAME},
      {"a print share", u"Y:", u"\\\\SRV01\\LaserJet", ERROR_BAD_NET_NAME},
      {"no such folder", u"Y:", u"\\\\SRV01\\Public\\Missing", ERROR_BAD_NET_NAME},
      {"no share part", u"Y:", u"\\\\SRV01", ERROR_BAD_NET_NAME},
      {"no such server", u"Y:", u"\\\\NOSUCH\\Public", ERROR_BAD_NETPATH},
      {"no letter", u"YY", u"\\\\SRV01\\Public", ERROR_BAD_DEVICE},
      {"a digit", u"1:", u"\\\\SRV01\\Public", ERROR_BAD_DEVICE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool persistent : {false, true})
      EXPECT_EQ(maps_.add(patSid_, {std::u16string(c.local), std::u16string(c.remote), u"", persistent}), c.code);
  }
  EXPECT_EQ(maps_.add(helpdeskSid_, {u"Y:", u"\\\\SRV01\\Public", u"", false}), ERROR_ACCESS_DENIED);
  EXPECT_EQ(maps_.cancel(helpdeskSid_, u"Z:", false), ERROR_ACCESS_DENIED);

  ASSERT_EQ(maps_.cancel(patSid_, u"z:", false), ERROR_SUCCESS);
  ASSERT_EQ(maps_.cancel(patSid_, u"Q:", false), ERROR_SUCCESS);
  EXPECT_EQ(reg.openKey(kes::registry::Hive::Users, patSid_.text() + u"\\Network\\Q", KEY_READ, key), ERROR_FILE_NOT_FOUND);
  for (const std::u16string_view local : {u"Z:", u"Q:", u"Y:", u"", u"?:"})
    EXPECT_EQ(maps_.cancel(patSid_, local, true), ERROR_NOT_CONNECTED);
  ASSERT_EQ(maps_.list(patSid_, maps), ERROR_SUCCESS);
  EXPECT_EQ(maps.size(), 2u);
  // Unmapped, the letter is free again.
  EXPECT_EQ(maps_.add(patSid_, {u"Z:", u"\\\\SRV01\\Backup$", u"", true}), ERROR_SUCCESS);
}

TEST_F(PrintersTest, OpenFilesHoldAMapUnlessForced) {
  // pat has a file open on SRV01 through P:; anna's files of the same share are hers.
  {
    const auto seed = root_ / "hosts/SRV01/seed/shares.json";
    std::stringstream text;
    text << std::ifstream(seed).rdbuf();
    std::string json = text.str();
    auto insert = [&](const std::string& table, const std::string& row) {
      const std::string head = "\"" + table + "\": [\n";
      json.insert(json.find(head) + head.size(), row + ",\n");
    };
    insert("smb_session", R"({"id": 3, "client": "PC01", "user": "pat", "since": "2013-01-07T07:50:00Z"})");
    insert("smb_connection", R"({"id": 24, "session": 3, "share": "Public", "since": "2013-01-07T07:50:00Z"})");
    insert("smb_file", R"({"id": 204, "connection": 24, "path": "C:\\Shares\\Public\\notes.txt"})");
    std::ofstream(seed, std::ios::trunc) << json;
  }
  kes::netapi::ShareServer server;
  ASSERT_EQ(kes::netapi::ShareServer::open(u"SRV01", server), ERROR_SUCCESS);
  FILE_INFO_3 file;
  ASSERT_EQ(server.file(204, file), ERROR_SUCCESS);

  const kes::accounts::ScopedImpersonation asPat(pat());
  // S: is Backup$, where pat has nothing open.
  ASSERT_EQ(maps_.cancel(patSid_, u"S:", false), ERROR_SUCCESS);
  EXPECT_EQ(maps_.cancel(patSid_, u"P:", false), ERROR_OPEN_FILES);
  std::vector<DriveMap> maps;
  ASSERT_EQ(maps_.list(patSid_, maps), ERROR_SUCCESS);
  EXPECT_EQ(maps.size(), 1u);
  ASSERT_EQ(maps_.cancel(patSid_, u"P:", true), ERROR_SUCCESS);
  EXPECT_EQ(server.file(204, file), NERR_FileIdNotFound);
  EXPECT_EQ(server.file(201, file), ERROR_SUCCESS);
  ASSERT_EQ(maps_.list(patSid_, maps), ERROR_SUCCESS);
  EXPECT_TRUE(maps.empty());
}
