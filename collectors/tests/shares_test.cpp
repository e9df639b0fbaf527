// The shares collector over the fixture network: listings of PC01 and SRV01 against golden files, shares
// added and changed in the share store with the acting account journalled, sessions and files closed.
#include <gtest/gtest.h>

#include <filesystem>

#include "collectors/shares.h"
#include "collectors/tests/collector_test.h"
#include "platform/accounts/token.h"
#include "platform/machine/faults.h"
#include "platform/netapi/shares.h"
#include "platform/text/utf.h"
#include "records/recordprinter.h"

using namespace kes::collectors;
using kes::machine::Machine;
using Services::KCoS::Operator::OMacNetSession;
using Services::KCoS::Operator::OMacOpenedFile;
using Services::KCoS::Operator::PrintRecordList;

namespace {

class ShareCollectorTest : public kes::testing::CollectorTest {
 protected:
  std::u16string SharedPath(const Machine& computer, std::u16string_view name) {
    SHARE_INFO_2 share;
    EXPECT_EQ(kes::netapi::ShareServer(computer).get(name, share), 0u);
    return share.shi2_path;
  }
};

TEST_F(ShareCollectorTest, ListsEachComputersServer) {
  for (const char* host : {"PC01", "SRV01"}) {
    const Machine computer = Open(kes::text::toUtf16(host));
    CoreObjects::ODataObjectList shares, connections, sessions, files;
    ASSERT_EQ(ListShares(computer, shares), 0u) << host;
    ASSERT_EQ(ListShareConnections(computer, {}, connections), 0u) << host;
    ASSERT_EQ(ListNetSessions(computer, sessions), 0u) << host;
    ASSERT_EQ(ListOpenFiles(computer, {}, {}, files), 0u) << host;
    const std::string listing = "shares\n" + PrintRecordList(shares) + "connections\n" + PrintRecordList(connections) +
                                "sessions\n" + PrintRecordList(sessions) + "files\n" + PrintRecordList(files);
    EXPECT_EQ(listing, kes::testing::CollectorGolden(std::string("shares_") + host + ".txt")) << host;
  }
}

TEST_F(ShareCollectorTest, FiltersConnectionsAndFiles) {
  const Machine srv = Open(u"SRV01");
  CoreObjects::ODataObjectList list;
  ASSERT_EQ(ListShareConnections(srv, u"Public", list), 0u);
  EXPECT_EQ(list.GetCount(), 2);
  EXPECT_EQ(ListShareConnections(srv, u"Nothing", list), static_cast<DWORD>(NERR_NetNameNotFound));
  ASSERT_EQ(ListOpenFiles(srv, u"C:\\Shares\\Public", u"JSmith", list), 0u);
  ASSERT_EQ(list.GetCount(), 1);
  EXPECT_EQ(OMacOpenedFile(list.GetAt(1)).GetofFilePath().GetWString(), u"C:\\Shares\\Public\\price.doc");
}

TEST_F(ShareCollectorTest, AddsSharesWithTheirRootOrFolder) {
  const Machine pc = Open(u"PC01");
  std::filesystem::create_directories(pc.folder() / "drive_c" / "Tools");
  struct Case {
    const char16_t* name;
    const char16_t* path;
    DWORD rc;
    const char16_t* shared;
  } cases[] = {
      {u"whole", u"C:", 0, u"C:\\"},
      {u"whole2", u"C:\\", 0, u"C:\\"},
      {u"tools", u"C:\\Tools\\", 0, u"C:\\Tools"},
      {u"vars", u"%SystemDrive%\\Tools", 0, u"C:\\Tools"},
      {u"", u"C:\\Tools", ERROR_INVALID_SHARENAME, nullptr},
      {u"short", u"C", ERROR_BAD_PATHNAME, nullptr},
      {u"colon", u"C:\\Tools:", ERROR_BAD_PATHNAME, nullptr},
      {u"docs", u"C:\\Tools", NERR_DuplicateShare, nullptr},
  };
  for (const Case& c : cases) {
    const std::string label = kes::text::toUtf8(c.path);
    ASSERT_EQ(AddShare(pc, c.name, c.path, u"remark"), c.rc) << label;
    if (c.shared) { EXPECT_EQ(SharedPath(pc, c.name), c.shared) << label; }
  }
  std::vector<kes::machine::JournalEntry> entries;
  ASSERT_EQ(pc.journal().entries(0, entries), 0u);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().op, u"NetShareAdd");
  EXPECT_EQ(entries.back().actor, kes::accounts::currentToken()->user().text());
}

TEST_F(ShareCollectorTest, ChangesRemarkAndUsersOnly) {
  const Machine pc = Open(u"PC01");
  ASSERT_EQ(ChangeShare(pc, u"docs", u"Desk papers", 3), 0u);
  SHARE_INFO_2 share;
  ASSERT_EQ(kes::netapi::ShareServer(pc).get(u"docs", share), 0u);
  EXPECT_EQ(share.shi2_remark, u"Desk papers");
  EXPECT_EQ(share.shi2_max_uses, 3u);
  EXPECT_EQ(share.shi2_path, u"C:\\Docs");
  EXPECT_EQ(ChangeShare(pc, u"", u"x", 1), ERROR_INVALID_SHARENAME);
  EXPECT_EQ(ChangeShare(pc, u"nothing", u"x", 1), static_cast<DWORD>(NERR_NetNameNotFound));
}

TEST_F(ShareCollectorTest, ClosesSessionsOneByOneOrAll) {
  const Machine srv = Open(u"SRV01");
  CoreObjects::ODataObjectList list;
  ASSERT_EQ(CloseNetSessions(srv, u"WS01", {}), 0u);
  ASSERT_EQ(ListNetSessions(srv, list), 0u);
  ASSERT_EQ(list.GetCount(), 1);
  EXPECT_EQ(CloseNetSessions(srv, u"WS01", {}), static_cast<DWORD>(NERR_ClientNameNotFound));
  ASSERT_EQ(CloseNetSessions(srv, {}, {}), 0u);
  ASSERT_EQ(ListNetSessions(srv, list), 0u);
  EXPECT_EQ(list.GetCount(), 0);
  ASSERT_EQ(ListOpenFiles(srv, {}, {}, list), 0u);
  EXPECT_EQ(list.GetCount(), 0);
}

TEST_F(ShareCollectorTest, ClosingAllTriesEachAndAnswersTheFirstFailure) {
  const Machine pc = Open(u"PC01");
  ASSERT_EQ(pc.faults().add({u"shares", u"NetSessionDel", u"LAPTOP7", ERROR_NOT_ENOUGH_MEMORY}), 0u);
  EXPECT_EQ(CloseNetSessions(pc, {}, {}), ERROR_NOT_ENOUGH_MEMORY);
  CoreObjects::ODataObjectList list;
  ASSERT_EQ(ListNetSessions(pc, list), 0u);
  ASSERT_EQ(list.GetCount(), 1);
  EXPECT_EQ(OMacNetSession(list.GetAt(1)).GetnsCltName().GetWString(), u"LAPTOP7");
}

TEST_F(ShareCollectorTest, ClosingAFileAnswersTheRealResult) {
  const Machine pc = Open(u"PC01");
  EXPECT_EQ(CloseOpenFile(pc, 101), 0u);
  EXPECT_EQ(CloseOpenFile(pc, 101), static_cast<DWORD>(NERR_FileIdNotFound));
  EXPECT_EQ(CloseOpenFile(pc, 999), static_cast<DWORD>(NERR_FileIdNotFound));
  CoreObjects::ODataObjectList list;
  ASSERT_EQ(ListOpenFiles(pc, {}, {}, list), 0u);
  EXPECT_EQ(list.GetCount(), 1);
}

TEST_F(ShareCollectorTest, NonAdministratorsChangeNothing) {
  using namespace kes::accounts;
  const Machine pc = Open(u"PC01");
  TokenPtr pat;
  ASSERT_EQ(logonUser(pc, u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, pat, kes::accounts::LogonOrigin::Local),
            0u);
  {
    ScopedImpersonation asPat(pat);
    EXPECT_EQ(AddShare(pc, u"whole", u"C:", u""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ChangeShare(pc, u"docs", u"x", 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CloseNetSessions(pc, {}, {}), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CloseOpenFile(pc, 101), ERROR_ACCESS_DENIED);
  }
  CoreObjects::ODataObjectList list;
  ASSERT_EQ(ListShares(pc, list), 0u);
  ASSERT_EQ(ListNetSessions(pc, list), 0u);
  EXPECT_EQ(list.GetCount(), 2);
  EXPECT_EQ(SharedPath(pc, u"docs"), u"C:\\Docs");
}

}  // namespace

namespace {

TEST_F(ShareCollectorTest, TheTemporaryFolderIsFoundBelowADriveShare) {
  const Machine pc = Open(u"PC01");
  std::u16string name;
  EXPECT_TRUE(FindShareForFolder(pc, u"C:\\", name));
  EXPECT_EQ(name, u"C$");
  EXPECT_TRUE(FindShareForFolder(pc, u"c:\\docs", name));  // paths compare without case
  EXPECT_EQ(name, u"docs");
  EXPECT_FALSE(FindShareForFolder(pc, u"C:\\Program Files", name));
  EXPECT_TRUE(name.empty());

  // A drive the caller's temporary folder is not on offers its own "tmp" or "temp" folder, when it has one.
  std::u16string folder;
  EXPECT_FALSE(GetTempFolderOnDrive(pc, u"E:\\", folder));
  std::filesystem::create_directories(root_ / "hosts" / "PC01" / "drive_e" / "temp");
  ASSERT_TRUE(GetTempFolderOnDrive(pc, u"E:\\", folder));
  EXPECT_EQ(folder, u"E:\\temp");
  ASSERT_TRUE(GetTempFolderOnDrive(pc, u"C:\\", folder));
  EXPECT_EQ(folder.substr(0, 3), u"C:\\");
  EXPECT_EQ(folder.back(), u'\\');

  // The fixed drive's share names the folder below it; without the share no drive qualifies.
  std::u16string sharePath, localPath;
  ASSERT_TRUE(FindTempFolderShare(pc, sharePath, localPath));
  EXPECT_EQ(sharePath, u"C$\\" + folder.substr(3));
  EXPECT_EQ(localPath, folder);
  ASSERT_EQ(DeleteShare(pc, u"C$"), 0u);
  EXPECT_FALSE(FindTempFolderShare(pc, sharePath, localPath));
  EXPECT_EQ(DeleteShare(pc, u""), static_cast<DWORD>(ERROR_INVALID_SHARENAME));
}

}  // namespace
