#include "outside/kescmn/favoriteitem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "outside/kescmn/consolewnd.h"
#include "core/console.h"
#include "platform/fs/winpath.h"
#include "platform/testing/temp_root.h"
#include "scopeaction/model/centralclient.h"

namespace {

namespace fs = std::filesystem;

class FavoritesTest : public kes::testing::TempRootTest {
 protected:
  fs::path StorePath() {
    return kes::fs::fromWindowsPath(CFavoriteItem::GetFavoritesPath(0).toStdU16String()).path;
  }
};

TEST_F(FavoritesTest, LegacyTreeKeepsOrderAndNesting) {
  CFavoriteItem root;
  ASSERT_TRUE(root.LoadFavoritesV7Text(QStringLiteral(
                      "<KesFavDb><FavComputer Name=\"PC01\" Description=\"desk\"/><FavFolder Name=\"Servers\">"
                      "<FavComputer Name=\"SRV01\"/></FavFolder><FavComputer Name=\"PC02\"/></KesFavDb>"))
                  .IsSuccess());
  ASSERT_EQ(root.GetChildrenCount(), 3);
  EXPECT_EQ(root.GetChild(0)->GetName(), QStringLiteral("PC01"));
  EXPECT_EQ(root.GetChild(0)->GetDescription(), QStringLiteral("desk"));
  EXPECT_EQ(root.GetChild(1)->GetType(), CFavoriteItem::Folder);
  EXPECT_EQ(root.GetChild(1)->GetChild(0)->GetName(), QStringLiteral("SRV01"));
  EXPECT_EQ(root.GetChild(2)->GetName(), QStringLiteral("PC02"));
}

TEST_F(FavoritesTest, MalformedLegacyDocumentsChangeNothing) {
  const char* cases[] = {
      "<KesFavDb><FavComputer Name=\"PC01\"></KesFavDb>",  // not well-formed
      "<Other><FavComputer Name=\"PC01\"/></Other>",        // another document
      "<KesFavDb><FavComputer/></KesFavDb>",                // a computer without a name
      "<KesFavDb><Printer Name=\"P\"/></KesFavDb>",         // an element of no favourites document
      "",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    CFavoriteItem root;
    root.AppendChild(std::make_unique<CFavoriteItem>(CFavoriteItem::Computer, QStringLiteral("kept")));
    EXPECT_FALSE(root.LoadFavoritesV7Text(QString::fromUtf8(text)).IsSuccess());
    ASSERT_EQ(root.GetChildrenCount(), 1);
  }
  std::string deep = "<KesFavDb>";
  for (int i = 0; i < 100; ++i) deep += "<FavFolder Name=\"f\">";
  for (int i = 0; i < 100; ++i) deep += "</FavFolder>";
  deep += "</KesFavDb>";
  CFavoriteItem root;
  EXPECT_FALSE(root.LoadFavoritesV7Text(QString::fromStdString(deep)).IsSuccess());
}

TEST_F(FavoritesTest, StoreRoundTripsAndAMissingStoreIsEmpty) {
  CFavoriteItem root;
  ASSERT_TRUE(root.LoadFavorites(0).IsSuccess());
  EXPECT_EQ(root.GetChildrenCount(), 0);
  CFavoriteItem* folder = root.AppendChild(std::make_unique<CFavoriteItem>(CFavoriteItem::Folder, QStringLiteral("Lab")));
  folder->AppendChild(std::make_unique<CFavoriteItem>(CFavoriteItem::Computer, QStringLiteral("LAB01"), QStringLiteral("bench")));
  root.AppendChild(std::make_unique<CFavoriteItem>(CFavoriteItem::Computer, QStringLiteral("PC01")));
  ASSERT_TRUE(root.SaveFavorites(0).IsSuccess());

  CFavoriteItem read;
  ASSERT_TRUE(read.LoadFavorites(0).IsSuccess());
  ASSERT_EQ(read.GetChildrenCount(), 2);
  EXPECT_EQ(read.GetChild(0)->GetChild(0)->GetDescription(), QStringLiteral("bench"));
  EXPECT_EQ(read.GetChild(1)->GetName(), QStringLiteral("PC01"));

  std::ofstream(StorePath(), std::ios::trunc) << "<KesDOG><Folder Name=\"x\">";
  CFavoriteItem broken;
  EXPECT_FALSE(broken.LoadFavorites(0).IsSuccess());
}

TEST(ConsoleWnd, ReceivesTheProcessMessagesWhileItIsTheReceiver) {
  {
    CConsoleWnd console;
    console.InitializeAsReceiver();
    SendConsoleMessage(48, u"failed %s", u"here");
    PostConsoleMessage(64, QStringLiteral("ready"));
    EXPECT_EQ(console.GetTexts(48), QStringList{QStringLiteral("failed here")});
    EXPECT_EQ(console.GetTexts(), (QStringList{QStringLiteral("failed here"), QStringLiteral("ready")}));
  }
  PostConsoleMessage(64, QStringLiteral("nobody listens"));
}

}  // namespace
