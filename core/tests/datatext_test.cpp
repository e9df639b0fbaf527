#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/cryptor.h"
#include "core/dataobject.h"
#include "core/longarray.h"
#include "platform/fs/root.h"
#include "platform/testing/full_disk.h"
#include "platform/testing/temp_root.h"
#include "platform/text/utf.h"

using namespace CoreObjects;
namespace stdfs = std::filesystem;

namespace {

std::string SerialisedBytes(const ODataObject& bag) {
  OMemObject m = bag.Serialize();
  return m.GetSize() ? std::string(reinterpret_cast<const char*>(m.Bytes()), m.GetSize()) : std::string();
}

ODataObject Sample() {
  ODataObject bag;
  bag.AddLong("n", 42);
  bag.SetStringW("w", u"Gr\u00FC\u00DFe \U0001F600");
  ODataObject inner;
  inner.AddBool("b", true);
  bag.SetObject("o", inner);
  bag.SetRetcode("r", retcode(DWORD{5}, u"why"));
  return bag;
}

ODataObject Tagged(int n, const char16_t* category = nullptr) {
  ODataObject bag;
  bag.AddLong("n", n);
  if (category) bag.SetOString("_Cat", OString(category));
  return bag;
}

std::vector<int> Numbers(const ODataObjectList& list) {
  std::vector<int> out;
  for (int p = list.GetHeadPosition(); p != 0;) out.push_back(list.GetNext(p).GetInt32("n"));
  return out;
}

std::string ReadFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CipherState : public testing::Test {
 protected:
  void TearDown() override {
    CryptorTesting::ForceAesFailure(false);
    CryptorTesting::ResetBestAlgorithm();
  }
};

TEST(BagText, PlainHexForms) {
  ODataObject bag;
  bag.AddBool("x", true);
  EXPECT_EQ(bag.ToStringA(), "0401780100000001");
  EXPECT_EQ(bag.ToStringW(), u"0401780100000001");
  EXPECT_EQ(ODataObject().ToStringA(), "");

  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"0401780100000001", true}, {"", false},
      {"0G", false}, {"040178010000000", false},  // odd length
      {"04017801000000 1", false}, {"0401780100000001\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ODataObject target = Sample();
    const std::string before = SerialisedBytes(target);
    EXPECT_EQ(target.FromStringA(c.text), c.ok);
    EXPECT_EQ(target.FromStringW(kes::text::toUtf16(c.text)), c.ok);
    if (c.ok)
      EXPECT_EQ(SerialisedBytes(target), SerialisedBytes(bag));
    else
      EXPECT_EQ(SerialisedBytes(target), before);  // unchanged
  }
  ODataObject back;
  ASSERT_TRUE(back.FromStringW(Sample().ToStringW()));
  EXPECT_EQ(SerialisedBytes(back), SerialisedBytes(Sample()));
}

TEST_F(CipherState, EncryptedTextReadsBackOnlyWithDecryption) {
  const ODataObject bag = Sample();
  const std::u16string plain = bag.ToStringW();
  const std::u16string cipher = bag.ToStringW(true);
  ASSERT_NE(cipher, plain);
  EXPECT_EQ(cipher[2], u' ');
  EXPECT_EQ(cipher.size() % 3, 2u);

  ODataObject target;
  EXPECT_FALSE(target.FromStringW(cipher, false));  // spaced cipher text is not plain hex
  ASSERT_TRUE(target.FromStringW(cipher, true));
  EXPECT_EQ(SerialisedBytes(target), SerialisedBytes(bag));
  ODataObject fromPlain;
  ASSERT_TRUE(fromPlain.FromStringW(plain, true));  // plain text still reads with decryption asked
  EXPECT_EQ(SerialisedBytes(fromPlain), SerialisedBytes(bag));
  EXPECT_EQ(ODataObject().ToStringW(true), u"");
}

TEST_F(CipherState, WithoutAesTheEncryptedFormIsPlainHex) {
  CryptorTesting::ForceAesFailure(true);
  const ODataObject bag = Sample();
  EXPECT_EQ(bag.ToStringW(true), bag.ToStringW());
  ODataObject target;
  ASSERT_TRUE(target.FromStringW(bag.ToStringW(true), true));
  EXPECT_EQ(SerialisedBytes(target), SerialisedBytes(bag));
  // A writer that asks whether the text is encrypted is told it is not.
  std::u16string text = u"left over";
  EXPECT_FALSE(bag.ToStringW(true, text).IsSuccess());
  EXPECT_EQ(text, u"");
  EXPECT_TRUE(bag.ToStringW(false, text).IsSuccess());
  EXPECT_EQ(text, bag.ToStringW());
}

class BagFile : public kes::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    drive_ = kes::fs::machineRoot().path / "drive_c";
    stdfs::create_directories(drive_);
  }
  void TearDown() override {
    CryptorTesting::ForceAesFailure(false);
    CryptorTesting::ResetBestAlgorithm();
    TempRootTest::TearDown();
  }
  std::u16string HostPath(const stdfs::path& p) const { return kes::text::toUtf16(p.string()); }

  kes::testing::ScopedEnv computer_{"KESTRAVA_COMPUTERNAME", "FILEHOST"};
  stdfs::path drive_;
};

TEST_F(BagFile, SavedBagsLoadBackEqual) {
  const ODataObject bag = Sample();
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt);
    ASSERT_EQ(bag.SaveToFile(u"C:\\bag.txt", encrypt), retcode::FromHRESULT(S_OK));
    const std::string bytes = ReadFile(drive_ / "bag.txt");
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
    const std::string text = bytes.substr(3);
    if (encrypt)
      EXPECT_EQ(text.substr(2, 1), " ");  // the spaced cipher form
    else
      EXPECT_EQ(text, bag.ToStringA());
    EXPECT_EQ(bytes.find('\n'), std::string::npos);

    ODataObject loaded;
    EXPECT_EQ(loaded.LoadFromFile(u"C:\\bag.txt", encrypt), retcode(ERROR_SUCCESS));
    EXPECT_EQ(SerialisedBytes(loaded), SerialisedBytes(bag));
  }
  ODataObject plainRead = Sample();
  EXPECT_EQ(plainRead.LoadFromFile(u"c:\\BAG.TXT", false), retcode::FromHRESULT(13));  // encrypted, read plain
  EXPECT_TRUE(plainRead.IsEmpty());
}

// A bag to be saved encrypted is not written in clear when the cipher cannot be had: the save fails and
// the file keeps what it held.
TEST_F(BagFile, AnEncryptedSaveWithoutTheCipherWritesNothing) {
  ODataObject old;
  old.AddLong("n", 1);
  ASSERT_EQ(old.SaveToFile(u"C:\\kept.txt", true), retcode::FromHRESULT(S_OK));
  const std::string before = ReadFile(drive_ / "kept.txt");
  CryptorTesting::ForceAesFailure(true);
  const ODataObject bag = Sample();
  for (const char16_t* path : {u"C:\\kept.txt", u"C:\\new.txt"}) {
    SCOPED_TRACE(kes::text::toUtf8(path));
    EXPECT_FALSE(bag.SaveToFile(path, true).IsSuccess());
  }
  EXPECT_EQ(ReadFile(drive_ / "kept.txt"), before);
  EXPECT_FALSE(stdfs::exists(drive_ / "new.txt"));
}

TEST_F(BagFile, FoldersAreCreatedOneLevelDeep) {
  const ODataObject bag = Sample();
  EXPECT_EQ(bag.SaveToFile(u"C:\\New\\bag.txt"), retcode::FromHRESULT(S_OK));
  EXPECT_TRUE(stdfs::is_regular_file(drive_ / "New" / "bag.txt"));
  EXPECT_EQ(bag.SaveToFile(u"C:\\Missing\\Twice\\bag.txt"), retcode(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(stdfs::exists(drive_ / "Missing"));
}

TEST_F(BagFile, LoadErrorsLeaveTheBagEmpty) {
  stdfs::create_directory(drive_ / "folder");
  std::ofstream(drive_ / "empty.txt").close();
  std::ofstream(drive_ / "bom-only.txt") << "\xEF\xBB\xBF";
  std::ofstream(drive_ / "junk.txt") << "\xEF\xBB\xBFnot hex at all";
  std::ofstream(drive_ / "no-bom.txt") << Sample().ToStringA();
  struct Case {
    const char16_t* path;
    retcode expected;
    bool loads;
  } cases[] = {
      {u"C:\\missing.txt", retcode(ERROR_FILE_NOT_FOUND), false},
      {u"C:\\nowhere\\missing.txt", retcode(ERROR_PATH_NOT_FOUND), false},
      {u"C:\\folder", retcode(ERROR_ACCESS_DENIED), false},
      {u"C:\\empty.txt", retcode(ERROR_SUCCESS), false},
      {u"C:\\bom-only.txt", retcode(ERROR_SUCCESS), false},
      {u"C:\\junk.txt", retcode::FromHRESULT(13), false},
      {u"C:\\no-bom.txt", retcode(ERROR_SUCCESS), true},
      {u"\\\\NOSUCHHOST\\C$\\x.txt", retcode(ERROR_BAD_NETPATH), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kes::text::toUtf8(c.path));
    ODataObject bag = Sample();
    EXPECT_EQ(bag.LoadFromFile(c.path), c.expected);
    EXPECT_EQ(bag.IsEmpty(), !c.loads);
  }
}

TEST_F(BagFile, UnreadableFileReportsAccessDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ASSERT_EQ(Sample().SaveToFile(u"C:\\locked.txt"), retcode::FromHRESULT(S_OK));
  ::chmod((drive_ / "locked.txt").c_str(), 0);
  ODataObject bag;
  EXPECT_EQ(bag.LoadFromFile(u"C:\\locked.txt"), retcode(ERROR_ACCESS_DENIED));
}

TEST_F(BagFile, FailedWriteIsReported) {
  if (!stdfs::exists("/dev/full")) GTEST_SKIP();
  EXPECT_EQ(Sample().SaveToFile(u"/dev/full"), retcode(ERROR_DISK_FULL));
  EXPECT_EQ(Sample().SaveToFile(HostPath(drive_)), retcode(ERROR_ACCESS_DENIED));  // a folder
}

TEST_F(BagFile, SaveTheDiskRefusesKeepsTheOldFile) {
  ODataObject small;
  small.AddLong("n", 1);
  const std::u16string path = u"C:\\kept.txt";
  ASSERT_EQ(small.SaveToFile(path), retcode::FromHRESULT(S_OK));
  const std::string before = ReadFile(drive_ / "kept.txt");
  ODataObject large = Sample();
  large.SetStringW("pad", std::u16string(4096, u'x'));
  std::string said;
  const int status = kes::testing::onFullDisk(
      before.size() + 16, [&] { return large.SaveToFile(path) == retcode(ERROR_DISK_FULL) ? 0 : 1; }, said);
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(ReadFile(drive_ / "kept.txt"), before);
  ODataObject back;
  EXPECT_EQ(back.LoadFromFile(path), retcode(ERROR_SUCCESS));
  EXPECT_EQ(SerialisedBytes(back), SerialisedBytes(small));
  std::vector<stdfs::path> left;
  for (const auto& entry : stdfs::directory_iterator(drive_)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<stdfs::path>{"kept.txt"});
}

TEST_F(BagFile, HostPathsAreUsedAsTheyAre) {
  const stdfs::path file = root_ / "host.txt";
  ASSERT_EQ(Sample().SaveToFile(HostPath(file)), retcode::FromHRESULT(S_OK));
  ODataObject bag;
  EXPECT_EQ(bag.LoadFromFile(HostPath(file)), retcode(ERROR_SUCCESS));
  EXPECT_EQ(SerialisedBytes(bag), SerialisedBytes(Sample()));
}

TEST(BagText, UniqueTagsNeverRepeat) {
  std::vector<std::vector<std::string>> perThread(4);
  std::vector<std::thread> threads;
  for (auto& tags : perThread)
    threads.emplace_back([&tags] {
      for (int i = 0; i < 500; ++i) tags.push_back(ODataObject::UniqueTag());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& tags : perThread)
    for (const std::string& tag : tags) {
      EXPECT_EQ(tag.substr(0, 2), "__");
      EXPECT_EQ(tag.find_first_not_of("0123456789abcdef", 2), std::string::npos) << tag;
      all.insert(tag);
    }
  EXPECT_EQ(all.size(), 2000u);
}

// --- lists ---------------------------------------------------------------------------------

TEST(DataList, PositionsAreOneBased) {
  ODataObjectList list;
  EXPECT_EQ(list.GetHeadPosition(), 0);
  int none = 0;
  EXPECT_TRUE(list.GetNext(none).IsEmpty());
  for (int n : {1, 2, 3}) list.AddTail(Tagged(n));
  EXPECT_EQ(Numbers(list), (std::vector<int>{1, 2, 3}));
  int past = 4;
  EXPECT_TRUE(list.GetNext(past).IsEmpty());
  EXPECT_EQ(past, 0);
  EXPECT_EQ(list.GetHead().GetInt32("n"), 1);
  EXPECT_EQ(list.GetTail().GetInt32("n"), 3);
  EXPECT_TRUE(list.GetAt(0).IsEmpty());
  EXPECT_TRUE(list.GetAt(4).IsEmpty());

  list.AddHead(Tagged(0));
  list.SetAt(2, Tagged(10));
  list.SetAt(9, Tagged(99));
  EXPECT_EQ(Numbers(list), (std::vector<int>{0, 10, 2, 3}));
  EXPECT_EQ(list.RemoveAt(1), 1);
  EXPECT_EQ(list.RemoveAt(3), 0);  // the last one: nothing stands there now
  EXPECT_EQ(list.RemoveAt(5), 0);
  EXPECT_EQ(Numbers(list), (std::vector<int>{10, 2}));

  ODataObjectList three;
  for (int n : {1, 2, 3}) three.AddTail(Tagged(n));
  EXPECT_EQ(three.RemoveAt(2), 2);
  EXPECT_EQ(three.RemoveAt(2), 0);
  EXPECT_EQ(Numbers(three), (std::vector<int>{1}));
  three.AppendList(three);
  EXPECT_EQ(Numbers(three), (std::vector<int>{1, 1}));
}

TEST(DataList, StoresCopiesAndHandsOutShares) {
  ODataObjectList list;
  ODataObject bag = Tagged(1);
  EXPECT_EQ(list.AddTail(bag), 1);
  bag.SetInt32("n", 5);
  EXPECT_EQ(list.GetAt(1).GetInt32("n"), 1);
  ODataObject element = list.GetAt(1);
  element.SetInt32("n", 7);
  EXPECT_EQ(list.GetAt(1).GetInt32("n"), 7);
}

TEST(DataList, SortByCategory) {
  ODataObjectList list;
  list.AddTail(Tagged(1, u"b"));
  list.AddTail(Tagged(2, u"A"));
  list.AddTail(Tagged(3));
  list.AddTail(Tagged(4, u"a"));
  ODataObject wide = Tagged(5);
  wide.SetStringW("_Cat", u"B");  // any text form of the category counts
  list.AddTail(wide);
  list.SortByCategory();
  EXPECT_EQ(Numbers(list), (std::vector<int>{3, 2, 4, 1, 5}));
}

TEST(DataList, RoundTripsThroughBytesTextAndBags) {
  ODataObjectList list;
  for (int n : {1, 2, 3}) list.AddTail(Tagged(n));
  list.AddTail(Sample());

  ODataObjectList fromBytes;
  ASSERT_TRUE(fromBytes.Deserialize(list.Serialize()));
  EXPECT_EQ(fromBytes.GetCount(), 4);
  EXPECT_EQ(SerialisedBytes(fromBytes.GetAt(4)), SerialisedBytes(Sample()));

  ODataObject holder;
  holder.SetList("l", list);
  EXPECT_EQ(holder.GetPropertyType("l"), DT_LIST);
  ODataObject fromText;
  ASSERT_TRUE(fromText.FromStringW(holder.ToStringW(true), true));
  EXPECT_EQ(Numbers(fromText.GetList("l")), (std::vector<int>{1, 2, 3, 42}));

  ODataObjectList out;
  EXPECT_FALSE(holder.ReadList("missing", out));
  holder.AddList("l", ODataObjectList());
  EXPECT_TRUE(holder.ReadList("l", out, 1));
  EXPECT_TRUE(out.IsEmpty());

  ODataObjectList untagged;
  untagged.AddTail(Tagged(1));
  ODataObject noTag = Tagged(1);
  EXPECT_FALSE(untagged.Deserialize(noTag.Serialize()));
  EXPECT_TRUE(untagged.IsEmpty());
}

TEST_F(BagFile, ListsRoundTripThroughFiles) {
  ODataObjectList list;
  for (int n : {1, 2, 3}) list.AddTail(Tagged(n));
  ASSERT_EQ(list.SaveToFile(u"C:\\lists\\l.txt"), retcode::FromHRESULT(S_OK));
  ODataObjectList loaded;
  loaded.AddTail(Tagged(9));
  EXPECT_EQ(loaded.LoadFromFile(u"C:\\lists\\l.txt"), retcode(ERROR_SUCCESS));
  EXPECT_EQ(Numbers(loaded), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(loaded.LoadFromFile(u"C:\\lists\\none.txt"), retcode(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(loaded.IsEmpty());

  OStringList texts;
  texts.Add(OString(u"alpha"));
  texts.Add(OString(std::string("narrow")));
  ASSERT_EQ(texts.SaveToFile(u"C:\\lists\\s.txt"), retcode::FromHRESULT(S_OK));
  OStringList back;
  ASSERT_EQ(back.LoadFromFile(u"C:\\lists\\s.txt"), retcode(ERROR_SUCCESS));
  EXPECT_EQ(back.GetAt(1).GetWString(), u"alpha");
  EXPECT_EQ(back.GetAt(2).GetWString(), u"narrow");
}

TEST(StringList, AddFindAndWalk) {
  OStringList list;
  EXPECT_EQ(list.Add(OString(u"abc")), 1);
  EXPECT_EQ(list.Add(OString(u"D\u00C9F")), 2);
  EXPECT_EQ(list.Find(OString(u"ABC"), true), 1);
  EXPECT_EQ(list.Find(OString(u"ABC"), false), 0);
  EXPECT_EQ(list.Find(OString(u"d\u00E9f"), true), 2);
  EXPECT_EQ(list.Find(OString(u"abc"), false), 1);
  EXPECT_TRUE(list.GetAt(3).GetWString().empty());
  std::vector<std::u16string> seen;
  for (int p = list.GetHeadPosition(); p != 0;) seen.push_back(list.GetNext(p).GetWString());
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"abc", u"D\u00C9F"}));

  OStringList fromBytes;
  ASSERT_TRUE(fromBytes.Deserialize(list.Serialize()));
  EXPECT_EQ(fromBytes.GetAt(2).GetWString(), u"D\u00C9F");
  ODataObject holder;
  holder.SetList("texts", list);
  ODataObject fromHex;
  ASSERT_TRUE(fromHex.FromStringA(holder.ToStringA()));
  OStringList viaBag;
  ASSERT_TRUE(fromHex.ReadList("texts", viaBag));
  EXPECT_EQ(viaBag.Find(OString(u"abc"), false), 1);
}

// --- long arrays ---------------------------------------------------------------------------

TEST(LongArray, TextAndDebugForms) {
  OLongArray array;
  EXPECT_EQ(array.ToStringW(), u"");
  EXPECT_EQ(array.ToDebugStringW(), u"LongArray[0] = ");
  array.AddLong("val", 3);
  array.AddLong("val", 12);
  EXPECT_EQ(array.ToStringW(), u"090376616C0400000003000000090376616C040000000C000000");
  EXPECT_EQ(array.ToDebugStringW(), u"LongArray[2] = 3 12 ");

  OLongArray back;
  ASSERT_TRUE(back.FromStringW(array.ToStringW()));
  EXPECT_EQ(back.ToDebugStringW(), u"LongArray[2] = 3 12 ");
  EXPECT_FALSE(back.FromStringW(u"not hex"));
  EXPECT_EQ(back.ToDebugStringW(), u"LongArray[2] = 3 12 ");

  ODataObject other;
  other.AddLong("x", 1);
  EXPECT_EQ(OLongArray(other).ToDebugStringW(), u"LongArray[0] = ");
  ODataObject holder;
  holder.SetObject("deps", array);
  const OLongArray nested = holder.GetObject("deps");
  EXPECT_EQ(nested.ToDebugStringW(), u"LongArray[2] = 3 12 ");
  OLongArray shared(other);
  shared.AddLong("val", 7);
  EXPECT_EQ(other.GetInt32("val"), 7);  // the converting constructor shares the records
  OLongArray odd;
  odd.AddProperty("val", "\x01\x02\x03\x04\x05", 5, DT_INT32);
  EXPECT_EQ(odd.ToDebugStringW(), u"LongArray[1] = 0 ");
}

}  // namespace
