// The fixture run's documents byte for byte. KES_WRITE_GOLDEN=1 rewrites the golden files after a
// deliberate change of the format.
#include <cstdlib>
#include <fstream>

#include "scopeaction/engine/record/tests/record_fixture.h"

namespace {

using namespace nsScopeActionData;
using kes::testing::RecordTest;

class GoldenTest : public RecordTest {
 protected:
  void ExpectGolden(const std::filesystem::path& written, const char* golden) {
    const std::filesystem::path expected = std::filesystem::path(KES_RECORD_GOLDEN) / golden;
    const std::string bytes = ReadAll(written);
    ASSERT_FALSE(bytes.empty()) << written;
    if (std::getenv("KES_WRITE_GOLDEN")) std::ofstream(expected, std::ios::binary) << bytes;
    EXPECT_EQ(bytes, ReadAll(expected)) << golden;
  }
};

TEST_F(GoldenTest, FixtureRunWritesTheGoldenDocuments) {
  CKesSA_Database db;
  ASSERT_TRUE(WriteFixtureRun(db).IsSuccess());
  ExpectGolden(FolderPath() / "Disk Audit_log.xml", "Disk Audit_log.xml");
  ExpectGolden(FolderPath() / "Disk Audit.xml", "Disk Audit.xml");
  // A first run makes no backups and leaves none.
  EXPECT_EQ(Names(FolderPath()), (std::set<std::string>{"Disk Audit.xml", "Disk Audit_log.xml"}));
}

TEST_F(GoldenTest, ExportEndsEveryObjectWithCrLf) {
  {
    CKesSA_Database db;
    ASSERT_TRUE(WriteFixtureRun(db).IsSuccess());
  }
  CKesSA_Database reader;
  ASSERT_TRUE(reader.initializeRead(Folder(), QStringLiteral("Disk Audit"), nullptr).IsSuccess());
  ASSERT_TRUE(reader.export_ReportAsXML(QStringLiteral("C:\\Output\\export.xml"), 0).IsSuccess());
  ExpectGolden(Drive() / "Output" / "export.xml", "export.xml");
  const std::string text = ReadAll(Drive() / "Output" / "export.xml");
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  EXPECT_EQ(text.find("<Computer Name=\"SRV01\""), text.find("</Computer>\r\n") + 13);
}

}  // namespace
