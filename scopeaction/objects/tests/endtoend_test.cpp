// A scope action end to end on the real classes: a users scope resolved from a container, and a module
// "Account Disabled is FALSE: report Display Name and each of its Groups' NT Account Name" executed on
// every user into a run record, which is read back.
#include <gtest/gtest.h>

#include "scopeaction/engine/record/tests/record_fixture.h"
#include "scopeaction/model/scope.h"
#include "scopeaction/objects/classes.h"
#include "scopeaction/objects/extendedhelper.h"
#include "scopeaction/objects/runstate.h"
#include "scopeaction/objects/tests/record_reader.h"
#include "scopeaction/objects/tests/scope_fixture.h"
#include "scopeaction/objects/userobjects.h"

namespace kes::testing {
namespace {

class EndToEndTest : public RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    startup_.Add(SAO_DescriptorsStep());
    startup_.Add(SAO_ScopeObjectsStep());
    startup_.Start();
    SAO_RunState::ResetRun();
    ASSERT_TRUE(db_.initializeWrite(Folder(), Q(u"Audit"), Q(u"Audit run"), Q(u"op"), ST_USERS, KSAS_NORMAL, 1, 0)
                    .IsSuccess());
  }
  void TearDown() override {
    startup_.Shutdown();
    RecordTest::TearDown();
  }

  static SAO_MEMBER Find(const char16_t* path) {
    SA_UserDomainObject definition(0);
    SAO_MEMBER member;
    EXPECT_EQ(definition.Find_Property(path, SAIT_REPORT, &member), 1) << S(Q(path));
    return member;
  }
  // Stores the users' extended attributes, each with its syntax.
  static void ChooseExtended(std::initializer_list<std::pair<const char*, const char*>> attributes) {
    std::vector<ADsProperty> chosen;
    for (const auto& [name, syntax] : attributes) {
      ADsProperty& property = chosen.emplace_back();
      property.m_Name = property.m_FriendlyName = QString::fromUtf8(name);
      property.m_Syntax = QString::fromUtf8(syntax);
      property.m_PropertySet = QStringLiteral("Other");
    }
    ASSERT_EQ(SA_ADSI_ExtendedHelper(ADSIEX_USER).adexSaveDefinedAttributes(chosen), 0u);
  }

  // A section of the completed run record as indented lines, without time stamps and sources.
  QStringList Section(const char16_t* section) {
    const bool log = Q(section).endsWith(QStringLiteral("Nodes"));
    const QString path = log ? nsScopeActionData::CKesSA_Database::LogPath(Folder(), Q(u"Audit"))
                             : nsScopeActionData::CKesSA_Database::DataPath(Folder(), Q(u"Audit"));
    return RecordSection(path, section);
  }

  nsScopeActionData::CKesSA_Database db_;

 private:
  LibraryStartup startup_;
};

TEST_F(EndToEndTest, EnabledUsersReportTheirNameAndGroups) {
  SAO_Scope scope;
  scope.SetScopeType(ST_USERS);
  SAO_SCP_OBJECT staff;
  staff.Type = SOT_CONTAINER;
  staff.Name = QStringLiteral("Staff");
  staff.container.BindString = QStringLiteral("LDAP://OU=Staff,DC=kestrava,DC=test");
  staff.container.RecurseSubDirectory = 1;
  scope.AddScopeObject(staff, u"Staff");
  SAO_SCOPE_OBJECT_LIST objects;
  ASSERT_EQ(scope.GetScopeObjects(objects, nullptr), S_OK);
  ASSERT_EQ(objects.size(), 4u);

  SAO_ActionModules modules;
  auto module = std::make_unique<SAO_ActionModule>();
  module->SetName(u"Enabled users");
  SAO_MEMBER disabled = Find(u"Account Disabled");
  disabled.SetValueAsString(u"0");
  module->GetConditions()->Add(disabled, SCT_EQUAL, CS_ANY_INSTANCE);
  for (const char16_t* path : {u"Display Name", u"Groups.NT Account Name"}) {
    SAO_ACTION_ITEM item;
    static_cast<SAO_MEMBER&>(item) = Find(path);
    item.actionType = SAIT_REPORT;
    module->GetActions()->AddAction(&item);
  }
  modules.AddModule(std::move(module));

  QStringList results;
  for (SA_baseObject* object : objects) {
    SAOEXEC_PARAM param;
    param.modules = &modules;
    param.store = &db_;
    results << object->m_csObjectName + u'=' + QString::number(object->ExecuteSAO(&param, -1, nullptr, nullptr));
    delete object;
  }
  EXPECT_EQ(S(results.join(u' ')), "anna=1 former=1 polsen=1 lholm=1");
  ASSERT_TRUE(db_.complete().IsSuccess());

  const QStringList good = Section(u"Good_Nodes");
  EXPECT_EQ(good.size(), 4) << S(good.join(u'\n'));
  for (const char* name : {"Anna Berg", "Former Staff", "Per Olsen", "Lena Holm"})
    EXPECT_TRUE(good.join(u'\n').contains(QString::fromUtf8(name))) << name << "\n" << S(good.join(u'\n'));
  EXPECT_TRUE(Section(u"Error_Nodes").isEmpty()) << S(Section(u"Error_Nodes").join(u'\n'));

  const QString data = Section(u"Data").join(u'\n');
  EXPECT_TRUE(data.contains(QStringLiteral("Lena Holm (contractor)"))) << S(data);
  for (const char* group : {"Project Alpha", "Mail Recipients", "Domain Users", "Domain Admins", "RD-Lab"})
    EXPECT_TRUE(data.contains(QString::fromUtf8(group))) << group << "\n" << S(data);
  EXPECT_FALSE(data.contains(QStringLiteral("Former Staff"))) << S(data);
  // Values read from the directory are live, not inventory data.
  EXPECT_FALSE(data.contains(QStringLiteral("Historica_Data"))) << S(data);
}

TEST_F(EndToEndTest, AnAttributeThatDoesNotReadRejectsTheObjectWithTheReason) {
  // Lena's "lastLogonTimestamp" holds a text, and her "description" is one too; the stored choice then says
  // both are large integers, a time stamp and a number. Neither reads, so neither "before 2013" nor "less
  // than 100" may hold: the user is rejected with each reason, and nothing of hers is reported.
  ChooseExtended({{"lastLogonTimestamp", "2.5.5.12"}});
  {
    SA_UserDomainObject writer(1);
    ASSERT_EQ(writer.Bind(kLena), S_OK);
    SAO_MEMBER stamp = ExtendedMember(writer, "lastLogonTimestamp");
    stamp.SetValueAsString(u"yesterday");
    ASSERT_EQ(writer.SetObjectProperty(&stamp), S_OK);
    ASSERT_EQ(writer.SetObjectPropertiesApply(), S_OK);
  }
  ChooseExtended({{"lastLogonTimestamp", "2.5.5.16"}, {"description", "2.5.5.16"}});

  SA_UserDomainObject lena(1);
  ASSERT_EQ(lena.Bind(kLena), S_OK);
  SAO_ActionModules modules;
  auto module = std::make_unique<SAO_ActionModule>();
  module->SetName(u"Stale accounts");
  SAO_MEMBER logon = ExtendedMember(lena, "lastLogonTimestamp");
  ASSERT_EQ(logon.propType, SDT_DATETIME);
  logon.SetValueAsString(u"20130101000000.000000+000");
  module->GetConditions()->Add(logon, SCT_LESS, CS_ANY_INSTANCE);
  SAO_MEMBER description = ExtendedMember(lena, "description");
  ASSERT_EQ(description.propType, SDT_INT64);
  description.SetValueAsString(u"100");
  module->GetConditions()->Add(description, SCT_LESS, CS_ANY_INSTANCE);
  SAO_ACTION_ITEM name;
  static_cast<SAO_MEMBER&>(name) = Find(u"Display Name");
  name.actionType = SAIT_REPORT;
  module->GetActions()->AddAction(&name);
  modules.AddModule(std::move(module));

  SAOEXEC_PARAM param;
  param.modules = &modules;
  param.store = &db_;
  EXPECT_EQ(lena.ExecuteSAO(&param, -1, nullptr, nullptr), SAEXEC_FAILED);
  ASSERT_TRUE(db_.complete().IsSuccess());

  const QString errors = Section(u"Error_Nodes").join(u'\n');
  EXPECT_TRUE(errors.contains(QStringLiteral("could not be asserted. The object has been rejected."))) << S(errors);
  for (const char* attribute : {"lastLogonTimestamp", "description"})
    EXPECT_TRUE(errors.contains(QStringLiteral("Property=%1 Error=").arg(QString::fromUtf8(attribute))))
        << attribute << "\n" << S(errors);
  EXPECT_FALSE(Section(u"Data").join(u'\n').contains(QStringLiteral("Lena Holm (contractor)")));
}

}  // namespace
}  // namespace kes::testing
