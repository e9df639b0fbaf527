#include <gtest/gtest.h>

#include <algorithm>

#include "platform/accounts/token.h"
#include "platform/fs/winpath.h"
#include "platform/machine/clock.h"
#include "platform/netapi/shares.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"

using namespace kes::netapi;
using kes::text::toUtf8;

namespace {

class SharesTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    // 2013-01-07 09:00:00 UTC
    kes::machine::setClock(std::make_shared<kes::machine::ManualClock>(130020228000000000ULL));
    ASSERT_EQ(ShareServer::open(u"PC01", pc01_), ERROR_SUCCESS);
    ASSERT_EQ(ShareServer::open(u"SRV01", srv01_), ERROR_SUCCESS);
  }
  void TearDown() override {
    kes::machine::setClock(nullptr);
    NetworkRootTest::TearDown();
  }

  void makeFolder(std::u16string_view computer, std::u16string_view path) {
    std::filesystem::create_directories(kes::fs::fromWindowsPath(path, computer).path);
  }

  static std::vector<std::u16string> names(const std::vector<SHARE_INFO_2>& shares) {
    std::vector<std::u16string> out;
    for (const auto& s : shares) out.push_back(s.shi2_netname);
    return out;
  }

  ShareServer pc01_, srv01_;
};

}  // namespace

TEST_F(SharesTest, SharesAreAddedChangedCheckedAndDeleted) {
  std::vector<SHARE_INFO_2> shares;
  ASSERT_EQ(pc01_.list(shares), ERROR_SUCCESS);
  EXPECT_EQ(names(shares), (std::vector<std::u16string>{u"ADMIN$", u"C$", u"docs", u"IPC$"}));
  EXPECT_EQ(shares[0].shi2_type, STYPE_DISKTREE | STYPE_SPECIAL);
  EXPECT_EQ(shares[0].shi2_path, u"C:\\Windows");
  EXPECT_EQ(shares[2].shi2_current_uses, 1u);
  EXPECT_EQ(shares[2].shi2_max_uses, 10u);
  EXPECT_EQ(shares[3].shi2_type, STYPE_IPC | STYPE_SPECIAL);
  EXPECT_EQ(shares[3].shi2_current_uses, 1u);

  SHARE_INFO_2 share;
  share.shi2_netname = u"Scans";
  share.shi2_path = u"C:\\Scans";
  share.shi2_remark = u"From the scanner";
  EXPECT_EQ(pc01_.add(share), NERR_UnknownDevDir);  // no such folder yet
  makeFolder(u"PC01", u"C:\\Scans");
  ASSERT_EQ(pc01_.add(share, u"Scan#1"), ERROR_SUCCESS);
  struct Case {
    const char* what;
    DWORD result;
    DWORD code;
  } cases[] = {
      {"a duplicate", pc01_.add(share), NERR_DuplicateShare},
      {"a duplicate in other case", pc01_.add({u"SCANS", 0, u"", 0, SHI_USES_UNLIMITED, 0, u"C:\\Scans"}), NERR_DuplicateShare},
      {"a bad name", pc01_.add({u"a\\b", 0, u"", 0, SHI_USES_UNLIMITED, 0, u"C:\\Scans"}), ERROR_INVALID_NAME},
      {"an unknown type", pc01_.add({u"x", 9, u"", 0, SHI_USES_UNLIMITED, 0, u"C:\\Scans"}), ERROR_INVALID_PARAMETER},
      {"a path of no drive", pc01_.add({u"y", 0, u"", 0, SHI_USES_UNLIMITED, 0, u"\\\\SRV01\\Public"}), NERR_UnknownDevDir},
      {"get a missing one", pc01_.get(u"nothing", share), NERR_NetNameNotFound},
      {"set a missing one", pc01_.set(u"nothing", share), NERR_NetNameNotFound},
      {"delete a missing one", pc01_.remove(u"nothing"), NERR_NetNameNotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.code) << c.what;

  SHARE_INFO_2 change;
  change.shi2_remark = u"Scanned mail";
  change.shi2_max_uses = 3;
  ASSERT_EQ(pc01_.set(u"scans", change), ERROR_SUCCESS);
  ASSERT_EQ(pc01_.get(u"SCANS", share), ERROR_SUCCESS);
  EXPECT_EQ(share.shi2_netname, u"Scans");
  EXPECT_EQ(share.shi2_remark, u"Scanned mail");
  EXPECT_EQ(share.shi2_max_uses, 3u);
  EXPECT_EQ(share.shi2_path, u"C:\\Scans");  // an empty path keeps the folder
  change.shi2_path = u"C:\\Elsewhere";
  EXPECT_EQ(pc01_.set(u"scans", change), NERR_UnknownDevDir);

  DWORD type = 99;
  ASSERT_EQ(pc01_.check(u"c:\\scans\\", type), ERROR_SUCCESS);
  EXPECT_EQ(type, STYPE_DISKTREE);
  ASSERT_EQ(pc01_.check(u"C:\\Windows", type), ERROR_SUCCESS);
  EXPECT_EQ(type, STYPE_DISKTREE | STYPE_SPECIAL);
  EXPECT_EQ(pc01_.check(u"C:\\Temp", type), NERR_DeviceNotShared);

  std::vector<kes::machine::JournalEntry> journal;
  ASSERT_EQ(pc01_.machine().journal().entries(0, journal), ERROR_SUCCESS);
  ASSERT_EQ(journal.size(), 2u);  // the add and the change
  EXPECT_EQ(journal[0].args.find(u"Scan#1"), std::u16string::npos);

  // Deleting a share ends the connections to it and their open files.
  ASSERT_EQ(pc01_.remove(u"Docs"), ERROR_SUCCESS);
  std::vector<CONNECTION_INFO_1> connections;
  ASSERT_EQ(pc01_.connections({}, connections), ERROR_SUCCESS);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].coni1_netname, u"IPC$");
  std::vector<FILE_INFO_3> files;
  ASSERT_EQ(pc01_.files({}, {}, files), ERROR_SUCCESS);
  EXPECT_TRUE(files.empty());

  // Only administrators change shares; anyone lists them.
  using namespace kes::accounts;
  TokenPtr pat;
  ASSERT_EQ(logonUser(pc01_.machine(), u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, pat,
                      kes::accounts::LogonOrigin::Local),
            ERROR_SUCCESS);
  ScopedImpersonation asPat(pat);
  EXPECT_EQ(pc01_.remove(u"Scans"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(pc01_.list(shares), ERROR_SUCCESS);
}

TEST_F(SharesTest, SessionsConnectionsAndOpenFiles) {
  std::vector<SESSION_INFO_502> sessions;
  ASSERT_EQ(srv01_.sessions({}, {}, sessions), ERROR_SUCCESS);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].sesi502_cname, u"WS01");
  EXPECT_EQ(sessions[0].sesi502_username, u"anna");
  EXPECT_EQ(sessions[0].sesi502_num_opens, 2u);
  EXPECT_EQ(sessions[0].sesi502_time, 80u * 60u);       // since 07:40
  EXPECT_EQ(sessions[0].sesi502_idle_time, 10u * 60u);  // idle since 08:50
  EXPECT_EQ(sessions[0].sesi502_cltype_name, u"Windows 7 Enterprise 7601 Service Pack 1");
  EXPECT_EQ(sessions[1].sesi502_num_opens, 1u);
  ASSERT_EQ(srv01_.sessions(u"\\\\ws01", {}, sessions), ERROR_SUCCESS);
  EXPECT_EQ(sessions.size(), 1u);
  ASSERT_EQ(srv01_.sessions({}, u"jsmith", sessions), ERROR_SUCCESS);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].sesi502_cname, u"10.0.0.23");
  ASSERT_EQ(pc01_.sessions({}, {}, sessions), ERROR_SUCCESS);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[1].sesi502_user_flags, SESS_GUEST);

  std::vector<CONNECTION_INFO_1> connections;
  ASSERT_EQ(srv01_.connections(u"public", connections), ERROR_SUCCESS);
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].coni1_netname, u"WS01");  // listed by share: the client
  EXPECT_EQ(connections[0].coni1_username, u"anna");
  EXPECT_EQ(connections[0].coni1_num_opens, 2u);
  ASSERT_EQ(srv01_.connections(u"\\\\10.0.0.23", connections), ERROR_SUCCESS);
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].coni1_netname, u"Public");  // listed by client: the share
  EXPECT_EQ(connections[1].coni1_netname, u"IPC$");
  EXPECT_EQ(connections[1].coni1_type, STYPE_IPC);
  EXPECT_EQ(srv01_.connections(u"Nothing", connections), NERR_NetNameNotFound);

  std::vector<FILE_INFO_3> files;
  ASSERT_EQ(srv01_.files(u"c:\\shares\\public\\", {}, files), ERROR_SUCCESS);
  EXPECT_EQ(files.size(), 3u);
  ASSERT_EQ(srv01_.files({}, u"anna", files), ERROR_SUCCESS);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].fi3_pathname, u"C:\\Shares\\Public\\report.xlsx");
  EXPECT_EQ(files[0].fi3_num_locks, 1u);
  EXPECT_EQ(files[0].fi3_permissions, PERM_FILE_READ | PERM_FILE_WRITE);
  ASSERT_EQ(srv01_.files(u"C:\\Backup", {}, files), ERROR_SUCCESS);
  EXPECT_TRUE(files.empty());

  FILE_INFO_3 file;
  ASSERT_EQ(srv01_.file(202, file), ERROR_SUCCESS);
  EXPECT_EQ(file.fi3_username, u"anna");
  ASSERT_EQ(srv01_.closeFile(202), ERROR_SUCCESS);
  EXPECT_EQ(srv01_.closeFile(202), NERR_FileIdNotFound);
  EXPECT_EQ(srv01_.file(202, file), NERR_FileIdNotFound);

  EXPECT_EQ(srv01_.deleteSessions({}, {}), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(srv01_.deleteSessions(u"\\\\LAPTOP9", {}), NERR_ClientNameNotFound);
  EXPECT_EQ(srv01_.deleteSessions({}, u"nobody"), NERR_UserNotFound);
  // A deleted session takes its connections and open files.
  ASSERT_EQ(srv01_.deleteSessions(u"\\\\WS01", {}), ERROR_SUCCESS);
  ASSERT_EQ(srv01_.sessions({}, {}, sessions), ERROR_SUCCESS);
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_EQ(srv01_.connections({}, connections), ERROR_SUCCESS);
  EXPECT_EQ(connections.size(), 2u);
  ASSERT_EQ(srv01_.files({}, {}, files), ERROR_SUCCESS);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].fi3_id, 203u);
  ASSERT_EQ(srv01_.deleteSessions({}, u"JSmith"), ERROR_SUCCESS);
  ASSERT_EQ(srv01_.files({}, {}, files), ERROR_SUCCESS);
  EXPECT_TRUE(files.empty());
  SHARE_INFO_2 share;
  ASSERT_EQ(srv01_.get(u"Public", share), ERROR_SUCCESS);
  EXPECT_EQ(share.shi2_current_uses, 0u);
}

TEST_F(SharesTest, SharePathsLandOnTheHostsDrive) {
  struct Case {
    const char16_t* path;
    DWORD code;
    const char* local;
  } cases[] = {
      {u"\\\\PC01\\docs\\a.txt", ERROR_SUCCESS, "hosts/PC01/drive_c/Docs/a.txt"},
      {u"\\\\pc01.kestrava.test\\DOCS\\Plans\\x", ERROR_SUCCESS, "hosts/PC01/drive_c/Docs/Plans/x"},
      {u"\\\\SRV01\\Public\\report.xlsx", ERROR_SUCCESS, "hosts/SRV01/drive_c/Shares/Public/report.xlsx"},
      {u"\\\\SRV01\\Backup$", ERROR_SUCCESS, "hosts/SRV01/drive_c/Backup"},
      {u"\\\\SRV01\\Public\\..\\x", ERROR_BAD_PATHNAME, ""},  // no way out of a share
      {u"\\\\SRV01\\Public\\a\\..\\b", ERROR_SUCCESS, "hosts/SRV01/drive_c/Shares/Public/b"},
      {u"\\\\PC01\\IPC$\\x", ERROR_BAD_NET_NAME, ""},
      {u"\\\\PC01\\Public\\x", ERROR_BAD_NET_NAME, ""},
      {u"\\\\PC99\\docs\\x", ERROR_BAD_NETPATH, ""},
      {u"\\\\PC01\\do:cs\\x", ERROR_INVALID_NAME, ""},
  };
  for (const auto& c : cases) {
    const kes::fs::PathResult result = kes::fs::fromWindowsPath(c.path);
    EXPECT_EQ(result.error, c.code) << toUtf8(c.path);
    if (c.code == ERROR_SUCCESS) {
      EXPECT_EQ(result.path, root_ / c.local) << toUtf8(c.path);
    }
  }
  // A share added later is found at once.
  std::filesystem::create_directories(root_ / "hosts/PC01/drive_c/Data/Sub");
  ASSERT_EQ(pc01_.add({u"data", 0, u"", 0, SHI_USES_UNLIMITED, 0, u"C:\\Data\\Sub"}), ERROR_SUCCESS);
  EXPECT_EQ(kes::fs::fromWindowsPath(u"\\\\PC01\\data\\f").path, root_ / "hosts/PC01/drive_c/Data/Sub/f");
}
