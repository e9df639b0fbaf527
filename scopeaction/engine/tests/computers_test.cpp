// The run driver over real computer scope objects on the fixture network, through the real Operator
// service: a computers scope naming one computer twice under different bind strings and a report of its
// domain role.
#include <gtest/gtest.h>

#include "scopeaction/engine/tests/engine_fixture.h"
#include "scopeaction/engine/tests/operatorsession.h"
#include "scopeaction/objects/classes.h"

namespace kes::testing {
namespace {

class ComputersRunTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    StartOperatorSession();
    // The real classes and resolver in place of the scripted ones.
    realObjects_.Add(SAO_ScopeObjectsStep());
    realObjects_.Start();
  }
  void TearDown() override {
    realObjects_.Shutdown();
    RegisterNodeObjects();
    SAO_Scope::SetScopeResolver(&ResolveNodeObjects);
    StopOperatorSession();
    EngineTest::TearDown();
  }

 private:
  LibraryStartup realObjects_;
};

// One node's queries (several Operator requests, each reaching the computer) outlast the driver's pause
// between two node starts, so the second WS01 node finds the first one's key held.
TEST_F(ComputersRunTest, AComputerNamedTwiceRunsOnceAndItsValuesReachTheRecord) {
  const QString ws01 = QStringLiteral("LDAP://CN=WS01,OU=Workstations,DC=kestrava,DC=test");
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("WS01"), ws01, QStringLiteral("PC01")});
  AddModule(action, QStringLiteral("Hardware"),
            {Item(u"Number of Processors"), Item(u"Total Number of Memory Slots"), Item(u"Mainboard Model"),
             Item(u"Is Domain Machine")});
  ConsoleCapture console;
  KSAS_STATUSINFO status;
  StatusConsumer consumer(&status);
  ASSERT_EQ(RunToEnd(action, &status, 3), 0u);

  EXPECT_EQ(status.dwUpdateFlags.load(), KSAS_UPDATE_COMPLETED);
  EXPECT_EQ(status.dwNodeCountTotal.load(), 3u);
  EXPECT_EQ(status.dwNodeCountComplete.load(), 3u);
  EXPECT_EQ(status.dwNodeCountFailed.load(), 0u);
  EXPECT_EQ(console.Messages().filter(QStringLiteral("WS01 is already being processed. This instance will be ignored...")).size(), 1)
      << console.Messages().join(u'\n').toStdString();
  EXPECT_TRUE(ErrorEntries().isEmpty()) << ErrorEntries().join(u'\n').toStdString();

  nsScopeActionData::CKesSA_Database data;
  ASSERT_TRUE(data.initializeRead(QStringLiteral("C:\\Output\\Audit"), QStringLiteral("Audit"), nullptr).IsSuccess());
  nsScopeActionData::DATA_SCOPE_OBJECTS objects;
  ASSERT_TRUE(data.read_ScopeObjects(objects, 0));
  QStringList written;
  for (const auto& object : objects)
    written << object.sName + u'|' + data.read_ObjectInfoAsString(object, 0).simplified();
  written.sort();
  // Which of WS01's two names runs is whichever node takes the key first; a late thread can be the first one's.
  const auto expected = [](const std::string& ws01Name) {
    return "PC01|Computer > PC01 : Domain_Role : Standalone Workstation Computer OS Information > "
           "Number_of_Processors : 1 Memory Information > Total_Number_of_Memory_Slots : 2 Computer Identity "
           "Information > Mainboard_Model : 0MN1TX Is_Domain_Machine : False\n"
           "WS01|Computer > " + ws01Name + " : Domain_Role : Member Workstation Computer OS Information > "
           "Number_of_Processors : 1 Memory Information > Total_Number_of_Memory_Slots : 2 Computer Identity "
           "Information > Mainboard_Model : 0MN1TX Is_Domain_Machine : True";
  };
  const std::string record = written.join(u'\n').toStdString();
  EXPECT_TRUE(record == expected("WS01") || record == expected("kestrava.test/Workstations/WS01")) << record;
}

}  // namespace
}  // namespace kes::testing
