// The file-type registration on a copy of the fixture network.
#include <gtest/gtest.h>

#include "agent/host/filetype.h"
#include "collectors/registrypath.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"

using namespace kes::agent::host;
using kes::machine::Machine;

namespace {

class FileTypeTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    ASSERT_EQ(Machine::open(u"PC01", pc01_), 0u);
  }
  std::u16string Default(std::u16string_view path) {
    std::u16string text;
    if (kes::collectors::RegReadValueTextByPath(pc01_, path, {}, text)) return u"<missing>";
    return text;
  }
  Machine pc01_;
};

constexpr char16_t kOpen[] = u"\"C:\\Program Files\\Halbrook Systems\\Kestrava v8\\KestaRMS.exe\" \"%1\"";
constexpr char16_t kIcon[] = u"\"C:\\Program Files\\Halbrook Systems\\Kestrava v8\\KestaRMS.exe\",4";

}  // namespace

TEST_F(FileTypeTest, RegistersAndRemovesTheExtension) {
  ASSERT_EQ(RegisterFileAssociation(pc01_, u".khp8", u"KestrAVA.RemoteAssistance.File.V8", kOpen, kIcon, true, false),
            0u);
  const std::u16string classes = u"HKEY_LOCAL_MACHINE\\Software\\Classes\\";
  EXPECT_EQ(Default(classes + u".khp8"), u"KestrAVA.RemoteAssistance.File.V8");
  EXPECT_EQ(Default(classes + u"KestrAVA.RemoteAssistance.File.V8\\DefaultIcon"), kIcon);
  EXPECT_EQ(Default(classes + u"KestrAVA.RemoteAssistance.File.V8\\Shell\\Open\\Command"), kOpen);

  ASSERT_EQ(DeleteFileAssociation(pc01_, u".khp8", true, false), 0u);
  EXPECT_EQ(Default(classes + u".khp8"), u"<missing>");
  EXPECT_EQ(Default(classes + u"KestrAVA.RemoteAssistance.File.V8\\DefaultIcon"), kIcon);  // the ProgID stays

  // On its own thread: 0 at once, the work done once the thread ends.
  kes::sync::Thread worker;
  ASSERT_EQ(RegisterFileAssociation(pc01_, u".khp8", u"KestrAVA.RemoteAssistance.File.V8", kOpen, kIcon, true, true,
                                    &worker),
            0u);
  ASSERT_TRUE(worker);
  ASSERT_EQ(worker.wait(10000), WAIT_OBJECT_0);
  EXPECT_EQ(Default(classes + u".khp8"), u"KestrAVA.RemoteAssistance.File.V8");
}

TEST_F(FileTypeTest, EmptyTextsAreRefused) {
  const char16_t* ext = u".khp8";
  EXPECT_EQ(RegisterFileAssociation(pc01_, u"", u"P", kOpen, kIcon, true, false), 13u);
  EXPECT_EQ(RegisterFileAssociation(pc01_, ext, u"", kOpen, kIcon, true, false), 13u);
  EXPECT_EQ(RegisterFileAssociation(pc01_, ext, u"P", u"", kIcon, true, false), 13u);
  EXPECT_EQ(RegisterFileAssociation(pc01_, ext, u"P", kOpen, u"", true, false), 13u);
  EXPECT_EQ(DeleteFileAssociation(pc01_, u"", true, true), 13u);
  EXPECT_EQ(Default(u"HKEY_LOCAL_MACHINE\\Software\\Classes\\.khp8"), u"<missing>");
}
