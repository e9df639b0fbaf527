#include <gtest/gtest.h>

#include "records/configpayloads.h"

using namespace CoreObjects;
using namespace Services::KCoS::Operator;

namespace {

TEST(ORunBatch, NewBatchHoldsItsDefaults) {
  const ORunBatch batch;
  EXPECT_EQ(batch.GetInt32("ID"), 0);
  EXPECT_EQ(batch.GetPropertyType("ID"), DT_INT32);
  EXPECT_EQ(batch.GetInt32("Type"), ORunBatch::kType);
  EXPECT_TRUE(batch.GetTransfer());
  EXPECT_FALSE(batch.GetTransferFolder());
  EXPECT_EQ(batch.GetTransferPath().GetWString(), u"%TEMP%\\Batch");
  EXPECT_TRUE(batch.GetDeleteAfterTransfer());
  EXPECT_TRUE(batch.GetHideWindow());
  EXPECT_EQ(batch.GetTimeoutSeconds(), 60);
  EXPECT_FALSE(batch.GetKillOnTimeout());
  const ODataObject definition = batch.GetODefinition();
  for (const RecordKey& key : ORunBatch::DefinitionKeys()) {
    const int count = definition.CountProperty(key.name);
    EXPECT_LE(count, 1) << key.name;
    if (count) {
      EXPECT_EQ(definition.GetPropertyType(key.name), key.type) << key.name;
    }
  }
  EXPECT_EQ(definition.CountProperty("_RMode"), 0);
}

TEST(ORunBatch, DefinitionSettersChangeOneKeyThroughEveryView) {
  ORunBatch batch;
  const ORunBatch view(batch);
  batch.SetScriptPath(u"\\\\srv\\scripts\\fix.cmd");
  batch.SetTimeoutSeconds(-1);
  batch.SetTransfer(false);
  batch.SetTimeoutSeconds(30);
  ORunAsMode mode;
  mode.SetRunAsType(3);
  mode.SetRunAsUser(u"CORP\\admin");
  mode.SetRunAsPassword(nullptr);
  batch.SetRunAsMode(mode);

  EXPECT_EQ(batch.CountProperty("ODefinition"), 1);
  const ODataObject definition = view.GetODefinition();
  EXPECT_EQ(definition.CountProperty("_TOSec"), 1);
  EXPECT_EQ(view.GetTimeoutSeconds(), 30);
  EXPECT_FALSE(view.GetTransfer());
  EXPECT_EQ(view.GetScriptPath().GetWString(), u"\\\\srv\\scripts\\fix.cmd");
  EXPECT_EQ(view.GetTransferPath().GetWString(), u"%TEMP%\\Batch");  // untouched keys stay
  const ORunAsMode stored = view.GetRunAsMode();
  EXPECT_EQ(stored.GetRunAsType(), 3);
  EXPECT_EQ(stored.GetRunAsUser().GetWString(), u"CORP\\admin");
  EXPECT_EQ(stored.GetPropertyType("credp"), DT_STRINGW);
  EXPECT_TRUE(stored.GetRunAsPassword().IsEmpty());
}

TEST(OAppInstallPackage, ReadsItsDefinition) {
  OAppInstallPackage package;
  EXPECT_EQ(package.GetInt32("ID"), 0);
  EXPECT_EQ(package.GetInt32("Type"), OAppInstallPackage::kType);
  EXPECT_FALSE(package.GetDefinitionFlag("RunFromSrc"));

  OAppPackageInfo info;
  info.SetPath(u"\\\\srv\\apps\\tool.msi");
  info.SetCommandLine(u"/qn");
  info.SetAllUsers(true);
  package.SetPackageInfo(info);
  package.SetLocalFilePath(u"%windir%\\Downloaded Installations");
  package.SetInstallType(2);
  ODataObject definition = package.GetODefinition();
  definition.SetInt32("TransfPDir", 0x10000);  // a 32-bit flag: a one-byte read would see 0
  package.SetObject("ODefinition", definition);

  ODataObject wire;
  wire.Deserialize(package.Serialize().Clone());
  const OAppInstallPackage back(wire);
  EXPECT_EQ(back.GetPackageInfo().GetPath().GetWString(), u"\\\\srv\\apps\\tool.msi");
  EXPECT_TRUE(back.GetPackageInfo().GetAllUsers());
  EXPECT_EQ(back.GetLocalFilePath().GetWString(), u"%windir%\\Downloaded Installations");
  EXPECT_EQ(back.GetInstallType(), 2);
  EXPECT_EQ(back.GetInt32("Type"), OAppInstallPackage::kType);  // the record's kind, not the install type
  EXPECT_TRUE(back.GetDefinitionFlag("TransfPDir"));
}

}  // namespace
