#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/live/host.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"
#include "platform/volumes/volumes.h"

using namespace kes::volumes;
using kes::text::toUtf8;

namespace {

class VolumesTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    ASSERT_EQ(Volumes::open(u"PC01", pc_), ERROR_SUCCESS);
    ASSERT_EQ(Volumes::open(u"SRV01", srv_), ERROR_SUCCESS);
  }
  void TearDown() override {
    setShareResolver(nullptr);
    NetworkRootTest::TearDown();
  }
  Volumes pc_, srv_;
};

TEST_F(VolumesTest, DriveStringsTypesAndFolders) {
  std::vector<std::u16string> drives;
  ASSERT_EQ(pc_.logicalDriveStrings(drives), ERROR_SUCCESS);
  EXPECT_EQ(drives, (std::vector<std::u16string>{u"C:\\", u"D:\\", u"E:\\", u"S:\\"}));
  for (const char* folder : {"drive_c", "drive_d", "drive_e", "drive_s"})
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "hosts" / "PC01" / folder)) << folder;

  struct Case {
    std::u16string_view root;
    UINT type;
  };
  const Case cases[] = {
      {u"C:\\", DRIVE_FIXED},        {u"c:", DRIVE_FIXED},        {u"C:/", DRIVE_FIXED},
      {u"D:\\", DRIVE_CDROM},        {u"E:\\", DRIVE_REMOVABLE},  {u"S:\\", DRIVE_FIXED},
      {u"Z:\\", DRIVE_NO_ROOT_DIR},  {u"C:\\Windows", DRIVE_NO_ROOT_DIR}, {u"", DRIVE_NO_ROOT_DIR},
      {u"\\\\PC01\\C$", DRIVE_NO_ROOT_DIR}, {u"1:\\", DRIVE_NO_ROOT_DIR},
      {u"\\\\SRV01\\D$\\", DRIVE_REMOTE}, {u"\\\\SRV01\\D$\\Shares", DRIVE_NO_ROOT_DIR},
      {u"\\\\PC01\\Public\\", DRIVE_NO_ROOT_DIR}, {u"\\\\NOBODY\\C$\\", DRIVE_NO_ROOT_DIR},
  };
  for (const Case& c : cases) EXPECT_EQ(pc_.driveType(c.root), c.type) << toUtf8(c.root);

  std::vector<Volume> all;
  ASSERT_EQ(pc_.list(all), ERROR_SUCCESS);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].subst, u"C:\\Data");
  EXPECT_EQ(all[1].deviceType, FILE_DEVICE_CD_ROM);
  EXPECT_EQ(all[2].bus, u"USB");
}

TEST_F(VolumesTest, VolumeInformationAndTheEmptyDrive) {
  VolumeInformation info;
  ASSERT_EQ(pc_.volumeInformation(u"C:\\", info), ERROR_SUCCESS);
  EXPECT_EQ(info.label, u"System");
  EXPECT_EQ(info.serial, 0x5C0FFEE1u);
  EXPECT_EQ(info.fileSystem, u"NTFS");
  EXPECT_EQ(info.maxComponentLength, 255u);
  EXPECT_TRUE(info.flags & FILE_PERSISTENT_ACLS);
  ASSERT_EQ(pc_.volumeInformation(u"e:", info), ERROR_SUCCESS);
  EXPECT_EQ(info.fileSystem, u"FAT32");
  EXPECT_FALSE(info.flags & FILE_PERSISTENT_ACLS);
  ASSERT_EQ(srv_.volumeInformation(u"E:\\", info), ERROR_SUCCESS);
  EXPECT_TRUE(info.flags & FILE_READ_ONLY_VOLUME);

  EXPECT_EQ(pc_.volumeInformation(u"D:\\", info), ERROR_NOT_READY);
  EXPECT_TRUE(info.label.empty());
  EXPECT_EQ(pc_.volumeInformation(u"Z:\\", info), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(pc_.volumeInformation(u"C:\\Windows", info), ERROR_INVALID_NAME);
}

TEST_F(VolumesTest, FreeSpaceOfDrivesAndShares) {
  struct Case {
    std::u16string_view path;
    DWORD result;
    ULONGLONG available;
  };
  const Case cases[] = {
      {u"C:", ERROR_SUCCESS, 98765432832ULL},
      {u"C:\\Windows\\System32", ERROR_SUCCESS, 98765432832ULL},
      {u"\\\\PC01\\C$\\Temp", ERROR_SUCCESS, 98765432832ULL},
      {u"\\\\PC01\\admin$", ERROR_SUCCESS, 98765432832ULL},
      {u"\\\\SRV01\\D$", ERROR_SUCCESS, 10737418240ULL},
      {u"E:\\", ERROR_SUCCESS, 5368709120ULL},
      {u"D:\\", ERROR_NOT_READY, 0},
      {u"Z:\\", ERROR_PATH_NOT_FOUND, 0},
      {u"Windows\\System32", ERROR_BAD_PATHNAME, 0},
      {u"\\Windows", ERROR_BAD_PATHNAME, 0},
      {u"", ERROR_BAD_PATHNAME, 0},
      {u"\\\\PC01", ERROR_BAD_PATHNAME, 0},
      {u"\\\\PC01\\", ERROR_BAD_PATHNAME, 0},
      {u"\\\\PC01\\Public", ERROR_BAD_NET_NAME, 0},
      {u"\\\\NOBODY\\C$", ERROR_BAD_NETPATH, 0},
  };
  for (const Case& c : cases) {
    DiskSpace space;
    EXPECT_EQ(pc_.diskFreeSpace(c.path, space), c.result) << toUtf8(c.path);
    EXPECT_EQ(space.freeBytesAvailable, c.available) << toUtf8(c.path);
  }
  DiskSpace data;
  ASSERT_EQ(srv_.diskFreeSpace(u"D:\\Shares", data), ERROR_SUCCESS);
  EXPECT_EQ(data.totalFreeBytes, 1099511627776ULL);
  EXPECT_EQ(data.totalBytes, 1999844147200ULL);

  // Other shares resolve through the network-management store.
  setShareResolver([](std::u16string_view computer, std::u16string_view share, std::u16string& path) -> DWORD {
    if (computer != u"SRV01" || !kes::text::equalsNoCase(share, u"Public")) return ERROR_BAD_NET_NAME;
    path = u"D:\\Shares\\Public";
    return ERROR_SUCCESS;
  });
  ASSERT_EQ(pc_.diskFreeSpace(u"\\\\srv01\\PUBLIC\\docs", data), ERROR_SUCCESS);
  EXPECT_EQ(data.freeBytesAvailable, 10737418240ULL);
  EXPECT_EQ(pc_.diskFreeSpace(u"\\\\PC01\\Public", data), ERROR_BAD_NET_NAME);
}

TEST_F(VolumesTest, TheHostsSystemDriveIsTheFileSystemOfItsFolder) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  kes::testing::ScopedEnv self("KESTRAVA_COMPUTERNAME", std::string(name));
  Volumes host;
  ASSERT_EQ(Volumes::open({}, host), ERROR_SUCCESS);
  ASSERT_TRUE(host.machine().live());
  DiskSpace space;
  ASSERT_EQ(host.diskFreeSpace(u"C:\\", space), ERROR_SUCCESS);
  const auto statvfs = kes::live::readVolumeSpace(host.machine().folder() / "drive_c");
  ASSERT_TRUE(statvfs);
  EXPECT_EQ(space.totalBytes, statvfs->total);
  // Other processes write meanwhile: free space agrees within a few megabytes.
  EXPECT_NEAR(static_cast<double>(space.freeBytesAvailable), static_cast<double>(statvfs->available), 64.0 * 1024 * 1024);
  EXPECT_NEAR(static_cast<double>(space.totalFreeBytes), static_cast<double>(statvfs->free), 64.0 * 1024 * 1024);
  EXPECT_EQ(host.driveType(u"C:\\"), DRIVE_FIXED);
}

}  // namespace
