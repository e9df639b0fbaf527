// The fixed-buffer registry readers and the default value's text.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/registry/helpers.h"
#include "platform/testing/temp_root.h"

using namespace kes::registry;

namespace {

class RegistryReadersTest : public kes::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    ASSERT_EQ(Registry::open(reg_), ERROR_SUCCESS);
    ASSERT_EQ(reg_.createKey(Hive::LocalMachine, u"Software\\Readers", KEY_ALL_ACCESS, key_), ERROR_SUCCESS);
    const BYTE ten[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const BYTE three[] = {0xFF, 0xFF, 0xFF};
    ASSERT_EQ(key_.setValue(u"Minus", Value::dword(0xFFFFFFFEu)), ERROR_SUCCESS);
    ASSERT_EQ(key_.setValue(u"Big", Value::dwordBigEndian(0x80000000u)), ERROR_SUCCESS);
    ASSERT_EQ(key_.setValue(u"Q", Value::qword(0x1122334455667788ull)), ERROR_SUCCESS);
    ASSERT_EQ(key_.setValue(u"Ten", Value::binary(ten)), ERROR_SUCCESS);
    ASSERT_EQ(key_.setValue(u"Three", Value::binary(three)), ERROR_SUCCESS);
    ASSERT_EQ(key_.setValue(u"Name", Value::string(u"Zoë")), ERROR_SUCCESS);
    ASSERT_EQ(key_.setValue(u"List", Value::multiString({u"a", u"é"})), ERROR_SUCCESS);
  }

  Registry reg_;
  Key key_;
};

}  // namespace

TEST_F(RegistryReadersTest, NumbersReadAtMostEightBytes) {
  struct Case {
    const char16_t* name;
    DWORD rc;
    LONGLONG asInt64;
    ULONGLONG qword;
  } cases[] = {
      {u"Minus", 0, -2, 0xFFFFFFFEull},                  // sign-extended only as a DWORD
      {u"Big", 0, -2147483648LL, 0x00000080ull},         // its own byte order, then the raw bytes
      {u"Q", 0, 0x1122334455667788LL, 0x1122334455667788ull},
      {u"Three", 0, 0xFFFFFF, 0xFFFFFF},
      {u"Ten", ERROR_MORE_DATA, 0, 0},
      {u"Missing", ERROR_FILE_NOT_FOUND, 0, 0},
  };
  for (const Case& c : cases) {
    LONGLONG i = 99;
    ULONGLONG q = 99;
    EXPECT_EQ(RegReadDwordAsInt64(key_, c.name, i), c.rc);
    EXPECT_EQ(RegReadQword(key_, c.name, q), c.rc);
    EXPECT_EQ(i, c.asInt64);
    EXPECT_EQ(q, c.qword);
  }
}

TEST_F(RegistryReadersTest, StringBufferAlwaysEndsInAZero) {
  char16_t buffer[8];
  DWORD size = 8;
  EXPECT_EQ(RegReadStringBuffer(key_, u"Name", buffer, size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"Zoë");
  EXPECT_EQ(size, 8u);  // bytes, with the zero

  size = 3;  // "Zoë" without room for its zero
  std::memset(buffer, 0x41, sizeof buffer);
  EXPECT_EQ(RegReadStringBuffer(key_, u"Name", buffer, size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[2], 0);
  EXPECT_EQ(buffer[3], 0x4141);  // nothing past the given size is touched

  size = 4;
  EXPECT_EQ(RegReadStringBuffer(key_, u"List", buffer, size), ERROR_SUCCESS);  // "a" whole; the rest left out
  EXPECT_EQ(std::u16string(buffer), u"a");
  size = 4;
  EXPECT_EQ(RegReadStringBuffer(key_, u"Missing", buffer, size), ERROR_FILE_NOT_FOUND);
  size = 4;
  EXPECT_EQ(RegReadStringBuffer(key_, u"Name", nullptr, size), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryReadersTest, NarrowReaderGivesTextsAsUtf8) {
  char buffer[16];
  DWORD size = sizeof buffer;
  EXPECT_EQ(RegReadValueA(key_, "Name", buffer, size), ERROR_SUCCESS);
  EXPECT_EQ(size, 5u);  // "Zo", two bytes of "ë", the zero
  EXPECT_STREQ(buffer, "Zo\xC3\xAB");
  size = sizeof buffer;
  EXPECT_EQ(RegReadValueA(key_, "Minus", buffer, size), ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(static_cast<unsigned char>(buffer[0]), 0xFE);
  size = 4;
  EXPECT_EQ(RegReadValueA(key_, "Ten", buffer, size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(buffer[0], 0);
  size = sizeof buffer;
  EXPECT_EQ(RegReadValueA(key_, "missing", buffer, size), ERROR_FILE_NOT_FOUND);
}

TEST(RegistryValueText, DefaultValueFormsByType) {
  const auto bytes = [](std::initializer_list<BYTE> b) { return std::vector<BYTE>(b); };
  const std::u16string failed = u"<< failed to query default value >>";
  struct Case {
    std::vector<BYTE> data;
    DWORD type;
    std::u16string text;
  } cases[] = {
      {{}, REG_SZ, failed},
      {utf16leBytes(std::u16string(u"text\0", 5)), REG_SZ, u"text"},
      {utf16leBytes(u"%Path%"), REG_EXPAND_SZ, u"%Path%"},
      {bytes({0x01, 0xAB}), REG_BINARY, u"01AB"},
      {bytes({1, 0, 0, 0}), REG_DWORD, u"1"},
      {bytes({0, 0, 0, 1}), REG_DWORD_BIG_ENDIAN, u"1"},
      {bytes({1, 0, 0}), REG_DWORD, failed},
      {bytes({0, 0xF2, 0x05, 0x2A, 1, 0, 0, 0}), REG_QWORD, u"5000000000"},
      {bytes({1, 0, 0, 0}), REG_QWORD, failed},
      {Value::multiString({u"one", u"two"}).data, REG_MULTI_SZ, u"one\r\ntwo"},
      {bytes({7}), REG_NONE, u"<** unsupported data format **>"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRegistryValueText(c.data, c.type), c.text) << c.type;
}
